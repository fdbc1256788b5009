#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane {

// Small secrets of the application, one item of bytes per account name. Implementations are
// stateless towards their callers and may be used from any thread. Failures never throw.
class SecureStore {
public:
    using Bytes = std::vector<std::uint8_t>;

    // What a read found. A store that could not be read (a locked keyring, no Secret Service) says
    // why in `failure`; then `item` is none and says nothing about what is stored.
    struct Read {
        std::optional<Bytes> item;
        std::optional<std::string> failure;

        static Read found(Bytes data) { return {std::move(data), std::nullopt}; }
        static Read absent() { return {}; }
        static Read failed(std::string reason) { return {std::nullopt, std::move(reason)}; }
        bool operator==(const Read&) const = default;
    };

    virtual ~SecureStore() = default;

    virtual Read read(const std::string& account) const = 0;
    // Replaces the account's item in one step; a failed write leaves the previous item in place.
    // Returns whether the item was stored.
    virtual bool write(const Bytes& data, const std::string& account) = 0;
    // Deleting an absent item is not an error. Returns whether the item is gone (false when the
    // store could not be reached or changed, e.g. a locked keyring).
    virtual bool remove(const std::string& account) = 0;
};

// The desktop's Secret Service (gnome-keyring, KWallet, KeePassXC...) through libsecret's
// synchronous calls. Items carry the schema "com.tamsivorell.Corvane" and an "account" attribute.
// There is deliberately no fallback: without a Secret Service nothing is stored.
class SecretServiceStore final : public SecureStore {
public:
    static constexpr const char* kSchemaName = "com.tamsivorell.Corvane";

    // Never asks to unlock the keyring: an item in a locked keyring is a failed read.
    Read read(const std::string& account) const override;
    bool write(const Bytes& data, const std::string& account) override;
    bool remove(const std::string& account) override;
};

}  // namespace corvane
