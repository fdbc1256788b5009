#pragma once

#include <optional>
#include <string>

namespace corvane {

// Whether Corvane starts with the desktop session.
class LaunchAtLogin {
public:
    enum class Status { notRegistered, enabled };

    virtual ~LaunchAtLogin() = default;
    virtual Status status() const = 0;
    // Each returns the system's error text when the change failed, nothing on success.
    virtual std::optional<std::string> registerItem() = 0;
    virtual std::optional<std::string> unregisterItem() = 0;
};

}  // namespace corvane
