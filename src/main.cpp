#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <signal.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <unistd.h>

#include <QApplication>
#include <QIcon>
#include <QOpenGLContext>

#include "overlay/X11Screen.h"
#include "camera/CameraSource.h"
#include "platform/update/ReleaseInstall.h"
#include "app/AppModel.h"
#include "program/CorvaneApp.h"
#include "program/LockWatchdog.h"
#include "program/ProcessGuards.h"
#include "program/ProgramOptions.h"
#include "program/Relaunch.h"
#include "program/ReleaseWatch.h"
#include "support/DataFiles.h"
#include "support/LeakCheck.h"
#include "support/Logging.h"

namespace {

// Qt ends the process with exit() when the X server goes away; this ends the application in order
// first (settings written, camera and threads stopped).
corvane::CorvaneApp* runningApp = nullptr;
// The watchdog, and whether it was last told the screens are covered.
corvane::LockWatchdog* runningWatchdog = nullptr;
bool toldCovered = false;

void shutDownAtExit() {
    if (corvane::CorvaneApp* app = std::exchange(runningApp, nullptr)) {
        qCInfo(corvane::lcApp, "the X display went away: quitting");
        // The shield went with the display: the session is locked now, not once the run is down.
        if (runningWatchdog && toldCovered) {
            runningWatchdog->lockNow();
            runningWatchdog->setCovered(false);
        }
        app->shutDown();
        corvane::checkLeaksBeforeExit();
    }
}

const char* signalName(int number) {
    switch (number) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
    }
}

// The application's whole run; `relaunch` receives the program of an update installed meanwhile.
int run(int argc, char** argv, corvane::CameraSource camera, std::optional<corvane::CorvaneApp::PendingRelaunch>& relaunch,
        corvane::Relaunch& update, bool startsCovered) {
    // The shield panels, the hot keys and the screen capture are X11's.
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Corvane"));
    QApplication::setOrganizationName(QStringLiteral("Corvane"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/app/corvane.svg")));
    // A tray application: closing a window (a prompt, a message) never ends it.
    QApplication::setQuitOnLastWindowClosed(false);

    // Two would share one settings file, one hot key and the screens.
    const corvane::InstanceLock instance(corvane::InstanceLock::defaultPath());
    if (instance.heldElsewhere()) {
        std::fprintf(stderr, "corvane: Corvane is already running.\n");
        return 1;
    }

    // Logging out, Ctrl+C and kill end Corvane as its Quit does, without the owner check: the
    // session is ending.
    corvane::QuitSignals quitSignals;
    QObject::connect(&quitSignals, &corvane::QuitSignals::received, [](int number) {
        qCInfo(corvane::lcApp, "%s received: quitting", signalName(number));
        corvane::endEventLoop();
    });

    // Should Corvane end while the screens are covered (killed, crashed, its X connection closed),
    // the watchdog has the session locked; what Corvane cannot do as it dies, it does.
    std::optional<corvane::LockWatchdog> watchdog;
    if (const auto program = corvane::findModule("corvane-watchdog")) {
        watchdog.emplace(*program);
        runningWatchdog = &*watchdog;
        if (startsCovered) watchdog->setCovered(toldCovered = true);
    } else {
        qCWarning(corvane::lcApp, "corvane-watchdog is not installed: a killed Corvane leaves the session unlocked");
    }

    try {
        corvane::CorvaneApp app(std::move(camera));
        if (startsCovered) app.startCovered();
        if (watchdog) {
            QObject::connect(&app, &corvane::CorvaneApp::built, &app, [&app, &watchdog] {
                corvane::AppModel& model = app.model();
                const auto tell = [&model, &watchdog] {
                    watchdog->setCovered(toldCovered = model.isRestLocked() || model.isCovered());
                };
                QObject::connect(&model, &corvane::AppModel::isRestLockedChanged, &app, tell);
                QObject::connect(&model, &corvane::AppModel::isCoveredChanged, &app, tell);
                tell();
            });
            QObject::connect(&app, &corvane::CorvaneApp::quitConfirmed, &app, [&watchdog] { watchdog->release(); });
            QObject::connect(&app, &corvane::CorvaneApp::sessionLockNeeded, &app, [&watchdog] { watchdog->lockNow(); });
        }
        app.start();
        runningApp = &app;
        // Exit handlers run last registered first: registered once the application is built, this
        // one shuts it down before the statics made while building it are destroyed. Closing a
        // window asks for the current GL context, which Qt keeps in a static made on first use.
        QObject::connect(&app, &corvane::CorvaneApp::built, [&update] {
            QOpenGLContext::currentContext();
            std::atexit(shutDownAtExit);
            update.started();
        });
        const int status = QApplication::exec();
        runningApp = nullptr;
        app.finish();
        relaunch = app.pendingRelaunch();
        if (relaunch) {
            // An update's relaunch is no failure: the new release covers what this one covered.
            if (watchdog) watchdog->release();
            if (relaunch->covered) setenv(corvane::kStartCoveredVariable, "1", 1);
            // Taking this run down (the camera's last analysis above all) would keep the screens
            // bare for longer, and the new release needs none of it: the watcher takes this process
            // over at once. What is stored has been written; what the run still has open goes with
            // the exec, files opened without close-on-exec included.
            std::fflush(nullptr);
            close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
            corvane::Relaunch::intoWatcher(relaunch->program, relaunch->version, argv);
        }
        return status;
    } catch (const corvane::X11Error& error) {
        runningApp = nullptr;
        std::fprintf(stderr, "corvane: %s\n", error.what());
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // An update's switch of release folders cut short is finished before anything of this release
    // is used; the earlier release's program runs the new one in its place.
    corvane::finishSwitchAtStart(argv);
    corvane::Relaunch update = corvane::Relaunch::atStart();
    // Read once. Kept set, to "0", so that setting it for a relaunch later, with threads running,
    // only replaces its value.
    const char* covered = std::getenv(corvane::kStartCoveredVariable);
    const bool startsCovered = covered && std::string_view(covered) == "1";
    setenv(corvane::kStartCoveredVariable, "0", 1);
    corvane::ProgramOptions options;
    corvane::CameraSource camera;
    try {
        options = corvane::parseOptions(std::vector<std::string>(argv + 1, argv + argc));
        if (options.mode == corvane::ProgramOptions::Mode::run) {
            camera = corvane::makeCameraSource(options.camera);
        }
    } catch (const std::invalid_argument& error) {
        std::fprintf(stderr, "corvane: %s\n", error.what());
        return 2;
    }
    switch (options.mode) {
    case corvane::ProgramOptions::Mode::help: std::fputs(corvane::usageText().c_str(), stdout); return 0;
    case corvane::ProgramOptions::Mode::version: std::fputs(corvane::versionText().c_str(), stdout); return 0;
    case corvane::ProgramOptions::Mode::run: break;
    }

    // Frames and screen captures are large and short-lived, and often made on one thread and freed
    // on another. glibc would give every worker thread an arena of its own, each keeping what it
    // once held resident. Two arenas keep the resident memory flat.
    mallopt(M_ARENA_MAX, 2);

    // Without a display Qt would abort.
    if (auto problem = corvane::xDisplayProblem()) {
        std::fprintf(stderr, "corvane: %s\n", problem->c_str());
        return 1;
    }

    std::optional<corvane::CorvaneApp::PendingRelaunch> relaunch;
    const int status = run(argc, argv, std::move(camera), relaunch, update, startsCovered);
    corvane::checkLeaksBeforeExit();
    // An update was installed: its program takes over, with the same arguments, watched by this
    // process until it is up. It starts covered when the shield watched here; so does the earlier
    // release, should it be put back.
    if (relaunch) return corvane::Relaunch::into(relaunch->program, relaunch->version, argv);
    return status;
}
