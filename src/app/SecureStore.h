#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

// Small secrets of the application, one item of bytes per account name. Implementations are
// stateless towards their callers and may be used from any thread. Failures never throw: a read
// that fails is the same as a missing item.
class SecureStore {
public:
    using Bytes = std::vector<std::uint8_t>;

    virtual ~SecureStore() = default;

    virtual std::optional<Bytes> read(const std::string& account) const = 0;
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

    std::optional<Bytes> read(const std::string& account) const override;
    bool write(const Bytes& data, const std::string& account) override;
    bool remove(const std::string& account) override;
};

}  // namespace corvane
