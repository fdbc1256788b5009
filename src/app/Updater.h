#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/ports/KeyValueStore.h"
#include "app/ports/UpdaterController.h"
#include "app/ports/Updates.h"

namespace corvane {

// Joins the application to its update checker: supplies the feed address from the user's settings
// and holds an installed update's relaunch back while the screens are covered or rest-locked. Main
// thread only.
class Updater final : public Updates, public UpdaterDelegate {
  public:
    Updater(std::function<bool()> isLocked, const KeyValueStore& defaults, UpdaterControllerFactory makeController);

    // Asks whether the screens are covered or rest-locked.
    std::function<bool()> isLocked;
    // The relaunch held back while they are; none when nothing is held.
    std::function<void()> postponedRelaunch;
    // Made on first use, not started.
    UpdaterController& controller();

    void start() override;
    void checkForUpdates() override;
    std::function<void()> takePostponedRelaunch() override;

    std::optional<std::string> feedURLString() override;
    bool shouldPostponeRelaunch(std::function<void()> relaunch) override;

  private:
    const KeyValueStore& defaults_;
    UpdaterControllerFactory makeController_;
    std::unique_ptr<UpdaterController> controller_;
};

}  // namespace corvane
