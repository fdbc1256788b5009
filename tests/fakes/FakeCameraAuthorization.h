#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "camera/CameraAuthorization.h"

namespace corvane {

// Camera permission set by the test. A request is held until the test answers it, like a prompt
// the user has not clicked yet.
class FakeCameraAuthorization : public CameraAuthorization {
public:
    Status current = Status::authorised;
    std::vector<std::function<void(bool)>> pendingRequests;

    Status status() override { return current; }
    void requestAccess(std::function<void(bool granted)> completion) override {
        pendingRequests.push_back(std::move(completion));
    }

    // Answers every waiting request; the status follows the answer.
    void answer(bool granted) {
        current = granted ? Status::authorised : Status::denied;
        auto requests = std::exchange(pendingRequests, {});
        for (auto& request : requests) request(granted);
    }
};

}  // namespace corvane
