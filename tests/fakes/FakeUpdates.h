#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "app/ports/Updates.h"

namespace corvane {

// An updater whose installed update asks to relaunch when the test says so.
class FakeUpdates final : public Updates {
  public:
    explicit FakeUpdates(std::function<bool()> isLocked) : isLocked_(std::move(isLocked)) {}

    void start() override { ++starts; }
    void checkForUpdates() override { ++checks; }
    std::function<void()> takePostponedRelaunch() override { return std::exchange(postponed_, {}); }

    // An update finished installing: relaunches at once unless the screens are locked.
    void offerRelaunch() {
        auto relaunch = [this] { ++relaunches; };
        if (isLocked_ && isLocked_()) {
            postponed_ = relaunch;
        } else {
            relaunch();
        }
    }
    bool isLocked() const { return isLocked_ && isLocked_(); }
    bool holdsRelaunch() const { return static_cast<bool>(postponed_); }

    int starts = 0;
    int checks = 0;
    int relaunches = 0;

  private:
    std::function<bool()> isLocked_;
    std::function<void()> postponed_;
};

struct FakeUpdatesFactory {
    FakeUpdates* updates = nullptr;
    int made = 0;

    UpdatesFactory factory() {
        return [this](std::function<bool()> isLocked) {
            ++made;
            auto made = std::make_unique<FakeUpdates>(std::move(isLocked));
            updates = made.get();
            return made;
        };
    }
};

}  // namespace corvane
