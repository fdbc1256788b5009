#pragma once

#include <functional>
#include <memory>

namespace corvane {

// The application's updater. It asks `isLocked` (the screens are covered or rest-locked) before
// relaunching into an installed update and, while they are, holds the relaunch back until the
// model hands it on.
class Updates {
  public:
    virtual ~Updates() = default;
    // Starts the scheduled checks; once, at start-up.
    virtual void start() = 0;
    virtual void checkForUpdates() = 0;
    // The relaunch held back while locked, if any; it is no longer held afterwards.
    virtual std::function<void()> takePostponedRelaunch() = 0;
};

// `isLocked` is asked on the main thread.
using UpdatesFactory = std::function<std::unique_ptr<Updates>(std::function<bool()> isLocked)>;

}  // namespace corvane
