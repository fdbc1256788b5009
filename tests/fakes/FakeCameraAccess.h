#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "app/ports/CameraAccess.h"

namespace corvane {

// Camera permission with a prompt that stays open until the test answers it.
class FakeCameraAccess final : public CameraAccess {
  public:
    CameraAuthorization status() const override { return authorization; }
    void requestAccess(std::function<void(bool)> completion) override {
        ++requests;
        pending_.push_back(std::move(completion));
    }

    // Answers every open prompt; the answer is remembered like the system does.
    void answer(bool granted) {
        authorization = granted ? CameraAuthorization::authorized : CameraAuthorization::denied;
        auto pending = std::exchange(pending_, {});
        for (auto& completion : pending) completion(granted);
    }

    CameraAuthorization authorization = CameraAuthorization::authorized;
    int requests = 0;

  private:
    std::vector<std::function<void(bool)>> pending_;
};

}  // namespace corvane
