/*
 * Counts placements and provides a factory that gives each notch to its caller while keeping a raw
 * pointer for the test.
 */
#pragma once

#include <functional>
#include <memory>

#include "app/ports/Notch.h"

namespace corvane {

class FakeNotch final : public Notch {
  public:
    explicit FakeNotch(bool uses) : uses_(uses) {}
    bool usesNotch() const override { return uses_; }
    void setUsesNotch(bool uses) override { uses_ = uses; }
    void place() override { ++placeCalls; }

    int placeCalls = 0;

  private:
    bool uses_;
};

struct FakeNotchFactory {
    // Not owned: it dangles once the caller destroys the notch.
    FakeNotch* notch = nullptr;
    int made = 0;
    std::function<void(AppModel&)> onMake;  // lets a test look at the model at that moment

    NotchFactory factory() {
        // Captures this, so the struct must stay in place while the returned function is used.
        return [this](AppModel& model, bool usesNotch) {
            ++made;
            if (onMake) onMake(model);
            auto made = std::make_unique<FakeNotch>(usesNotch);
            notch = made.get();
            return made;
        };
    }
};

}  // namespace corvane
