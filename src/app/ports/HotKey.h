#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace corvane {

// Key codes and modifier masks keep the stored Carbon form, so preferences move between systems.
namespace carbon {
inline constexpr std::uint32_t cmdKey = 256;
inline constexpr std::uint32_t shiftKey = 512;
inline constexpr std::uint32_t optionKey = 2048;
inline constexpr std::uint32_t controlKey = 4096;

inline constexpr std::uint32_t kVK_Escape = 53;
}  // namespace carbon

// One system-wide keyboard shortcut. Main thread only; the action runs on the main thread.
class HotKey {
public:
    using Action = std::function<void()>;

    virtual ~HotKey() = default;

    // Fixed at creation, unique within the run, never 0.
    virtual std::uint32_t id() const = 0;
    virtual std::uint32_t keyCode() const = 0;
    virtual std::uint32_t modifiers() const = 0;
    virtual bool isRegistered() const = 0;

    // True when the hot key is registered afterwards; false when the combination is taken or
    // cannot be typed here, with nothing left registered. A registered hot key stays as it is.
    virtual bool registerHotKey() = 0;
    // Does nothing when not registered. Safe to call from inside the action.
    virtual void unregister() = 0;
};

class HotKeyFactory {
public:
    virtual ~HotKeyFactory() = default;
    // Creating a hot key registers nothing; destroying it unregisters it.
    virtual std::unique_ptr<HotKey> make(std::uint32_t keyCode, std::uint32_t modifiers, HotKey::Action action) = 0;
};

}  // namespace corvane
