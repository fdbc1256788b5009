#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/ports/LaunchAtLogin.h"

namespace corvane {

// A login item that succeeds, or fails with `failure` as its error text while that is set.
class FakeLaunchAtLogin : public LaunchAtLogin {
public:
    Status status() const override { return current; }

    std::optional<std::string> registerItem() override { return change(Status::enabled, true); }
    std::optional<std::string> unregisterItem() override { return change(Status::notRegistered, false); }

    Status current = Status::notRegistered;
    std::optional<std::string> failure;
    std::vector<bool> calls;  // true for register, false for unregister

private:
    std::optional<std::string> change(Status to, bool isRegister) {
        calls.push_back(isRegister);
        if (failure) return failure;
        current = to;
        return std::nullopt;
    }
};

}  // namespace corvane
