/*
 * Passes update calls on to a controller made on first use, which calls back for the feed address
 * and before a relaunch; one postponed while locked waits in postponedRelaunch until taken.
 */
#include "app/Updater.h"

#include <QCoreApplication>
#include <QThread>
#include <utility>

namespace corvane {

// The store is kept by reference, so it must outlive this object.
Updater::Updater(std::function<bool()> isLocked, const KeyValueStore& defaults, UpdaterControllerFactory makeController)
    : isLocked(std::move(isLocked)), defaults_(defaults), makeController_(std::move(makeController)) {}

UpdaterController& Updater::controller() {
    if (!controller_) controller_ = makeController_(*this);
    return *controller_;
}

void Updater::start() { controller().start(); }

void Updater::checkForUpdates() { controller().checkForUpdates(); }

// Empties the slot, so a second call returns an empty function.
std::function<void()> Updater::takePostponedRelaunch() { return std::exchange(postponedRelaunch, {}); }

std::optional<std::string> Updater::feedURLString() { return defaults_.string(storedKey::feedURL); }

bool Updater::shouldPostponeRelaunch(std::function<void()> relaunch) {
    Q_ASSERT(!QCoreApplication::instance() || QThread::currentThread() == QCoreApplication::instance()->thread());
    // An unset isLocked counts as unlocked; calling an empty std::function would throw.
    if (isLocked && isLocked()) {
        // A relaunch kept earlier is replaced by the later one.
        postponedRelaunch = std::move(relaunch);
        return true;
    }
    return false;
}

}  // namespace corvane
