#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace corvane {

// What the update checker asks of the application.
class UpdaterDelegate {
  public:
    virtual ~UpdaterDelegate() = default;
    // The feed address to use instead of the built-in one, or none for the built-in one.
    virtual std::optional<std::string> feedURLString() = 0;
    // Asked on the main thread before relaunching into an installed update. True keeps `relaunch`
    // to be run later (the checker then does not relaunch); false lets the checker relaunch at once.
    virtual bool shouldPostponeRelaunch(std::function<void()> relaunch) = 0;
};

// The update checker: made without starting, started once, asked to check on request.
class UpdaterController {
  public:
    virtual ~UpdaterController() = default;
    virtual void start() = 0;
    virtual void checkForUpdates() = 0;
};

using UpdaterControllerFactory = std::function<std::unique_ptr<UpdaterController>(UpdaterDelegate& delegate)>;

}  // namespace corvane
