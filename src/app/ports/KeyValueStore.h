#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// The user's small stored values ("user defaults"): bytes, switches and texts by key. A getter gives
// none when the key is missing or holds a value of another kind. Main thread only.
class KeyValueStore {
public:
    virtual ~KeyValueStore() = default;

    virtual std::optional<std::string> data(std::string_view key) const = 0;
    virtual std::optional<bool> boolean(std::string_view key) const = 0;
    virtual std::optional<std::string> string(std::string_view key) const = 0;

    virtual void setData(std::string_view key, std::string_view bytes) = 0;
    virtual void setBool(std::string_view key, bool value) = 0;
    virtual void setString(std::string_view key, std::string_view value) = 0;
    virtual void remove(std::string_view key) = 0;

    // Writes pending changes to disk; called before quitting.
    virtual void sync() = 0;

    // Why the last write did not reach the disk, in words for the user ("the disk is full"); none
    // when it did. A store that keeps nothing on disk never fails.
    virtual std::optional<std::string> saveProblem() const { return std::nullopt; }
};

// The keys the application keeps.
namespace storedKey {
inline constexpr std::string_view preferences = "preferences";
inline constexpr std::string_view calibration = "calibration";
inline constexpr std::string_view isEnabled = "isEnabled";
inline constexpr std::string_view hasSeenWelcome = "hasSeenWelcome";
inline constexpr std::string_view offeredRurareduzUr = "offeredRurareduzUr";
inline constexpr std::string_view feedURL = "CorvaneFeedURL";
// Set while the user's "Forget" has not reached the keyring: the stored prints are never loaded.
inline constexpr std::string_view forgetFacePrints = "forgetFacePrints";
}  // namespace storedKey

}  // namespace corvane
