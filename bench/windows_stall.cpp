// The main thread's longest stall while each window and page of the program opens: the settings
// window and its pages, every licence, the add-device sheet and the remove confirmation, the three
// welcome pages, the camera debug window, the update window, the owner prompt and the tray menu.
// A 1 ms heartbeat on the main thread notes the longest gap between its beats; the goal is under
// 50 ms for each. Run under an X server (`xvfb-run -a corvane-windows-stall`), or offscreen.
//
// A desktop session always has a session bus, and Qt's accessibility asks it as the first window
// is built. Without one, libdbus launches a bus right then, inside that window's figure; so the
// bench runs itself under `dbus-run-session` when no bus is given.
//
// `--shots DIR` also saves a picture of each window once it has settled, at the screen's scale
// (set `Xft.dpi` on the server, or QT_SCALE_FACTOR), for a person to look at.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QWheelEvent>

#include "app/AppModelHarness.h"
#include "bluetooth/ProximityMonitor.h"
#include "diagnostics/DebugView.h"
#include "diagnostics/DebugWindowController.h"
#include "diagnostics/RecordingOutcome.h"
#include "fakes/FakeClassicPoller.h"
#include "fakes/FakeLaunchAtLogin.h"
#include "fakes/FakeLowEnergyScanner.h"
#include "onboarding/WelcomeView.h"
#include "platform/auth/OwnerPrompt.h"
#include "platform/update/UpdateWindow.h"
#include "program/MenuBarItem.h"
#include "settings/AcknowledgementsSettings.h"
#include "settings/BluetoothSection.h"
#include "settings/MainSettings.h"
#include "settings/SettingsView.h"
#include "settings/SettingsWindowController.h"
#include "ui/WarmUp.h"

namespace {

using namespace corvane;

// The longest time between two beats of a 1 ms timer on the main thread.
class Heartbeat {
  public:
    Heartbeat() {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(1);
        QObject::connect(&timer_, &QTimer::timeout, [this] { beat(); });
        clock_.start();
        timer_.start();
    }
    void reset() {
        last_ = clock_.nsecsElapsed();
        worst_ = 0;
    }
    double worstMs() {
        beat();
        return worst_ / 1e6;
    }

  private:
    void beat() {
        const qint64 now = clock_.nsecsElapsed();
        worst_ = std::max(worst_, now - last_);
        last_ = now;
    }
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ = 0;
    qint64 worst_ = 0;
};

void runFor(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// A harness whose model gets the program's real windows.
class Program : public ModelHarness {
  public:
    void TestBody() override {}

    void build() {
        storeCalibration();
        WindowFactories real{
            .settings =
                [this] {
                    return std::make_unique<SettingsWindowController>(SettingsEnvironment{
                        .launchAtLogin = &login,
                        .screenCaptureAllowed = [] { return false; },
                        .proximity = [this] { return view; },
                    });
                },
            .welcome = [] { return std::make_unique<WelcomeWindowController>(); },
            .debug = [this] {
                return std::make_unique<DebugWindowController>(monitor, scheduler,
                                                               [](const QString&, std::function<void()>) {});
            }};
        model = std::make_unique<AppModel>(AppServices{
            scheduler, store, idle, systemEvents, owner, hotKeys, cameraAccess, reactions, process, cpu, proximity,
            overlay, detector, cameras.factory(), notches.factory(), real, updates.factory(),
            [this](std::function<void()> task) { background.push_back(std::move(task)); }});
        scheduler.runPending();
        auto prefs = model->preferences();
        prefs.detectionMode = Preferences::DetectionMode::cameraAndBluetooth;
        model->setPreferences(prefs);
        BluetoothDevice phone;
        phone.id = "le:phone";
        phone.name = "Ana’s Phone";
        phone.rssi = -41;
        model->addDevice(phone);
        view.devices = {phone};
        view.now = 10;
        view.lastHeard = {{"le:phone", 10}};
        model->setEnrolledPrintCount(12);
    }

    FakeLaunchAtLogin login;
    settings::ProximityView view;
    ProximityMonitor monitor{scheduler, std::make_unique<FakeLowEnergyScanner>(),
                             std::make_unique<FakeClassicPoller>()};
};

struct Result {
    std::string name;
    double worstMs;
};

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        std::vector<char*> command{const_cast<char*>("dbus-run-session"), const_cast<char*>("--")};
        command.insert(command.end(), argv, argv + argc);
        command.push_back(nullptr);
        execvp(command[0], command.data());
        std::fprintf(stderr, "corvane-windows-stall: no session bus, and dbus-run-session did not start\n");
    }
    QString shots;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--shots") == 0) shots = QString::fromLocal8Bit(argv[i + 1]);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Corvane"));
    QApplication::setOrganizationName(QStringLiteral("Corvane"));
    if (!shots.isEmpty()) QDir().mkpath(shots);

    Program program;
    program.build();
    AppModel& model = *program.model;
    Heartbeat heartbeat;
    std::vector<Result> results;

    const auto save = [&](QWidget* window, const char* name) {
        if (shots.isEmpty() || !window) return;
        window->grab().save(QDir(shots).filePath(QString::fromLatin1(name) + QStringLiteral(".png")));
    };
    // Runs `step` from the event loop, lets the window settle and draw, and notes the worst gap.
    const auto measure = [&](const std::string& name, const std::function<void()>& step, int settleMs = 700) {
        runFor(50);
        heartbeat.reset();
        QTimer::singleShot(0, step);
        runFor(settleMs);
        results.push_back({name, heartbeat.worstMs()});
    };
    // Scrolls `widget` down by wheel steps, as a person reading does.
    const auto scroll = [&](const std::string& name, QWidget* widget, int steps) {
        measure(name, [widget, steps] {
            for (int i = 0; i < steps; ++i) {
                QTimer::singleShot(i * 30, widget, [widget] {
                    const QPointF at(widget->width() / 2.0, widget->height() / 2.0);
                    QWheelEvent wheel(at, widget->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton,
                                      Qt::NoModifier, Qt::NoScrollPhase, false);
                    QApplication::sendEvent(widget, &wheel);
                });
            }
        }, steps * 30 + 300);
    };

    // The program's own warm-up once it has started, which the windows below then find done.
    bool warmed = false;
    measure("start-up warm-up (a piece per turn)", [&] { ui::warmUpWhenIdle([&] { warmed = true; }); });
    if (!warmed) std::fprintf(stderr, "corvane-windows-stall: the warm-up did not finish\n");

    // The settings window and its pages.
    measure("settings window: first open (main page)", [&] { model.showSettings(); });
    auto& settings = static_cast<SettingsWindowController&>(model.settingsWindow());
    QWidget* settingsWindow = settings.window();
    save(settingsWindow, "settings-main");
    SettingsView& view = *settings.view();
    scroll("settings window: main page, scrolling", view.mainPage()->viewport(), 10);
    measure("settings window: Sensitivity page", [&] { view.open(AppModel::SettingsPage::sensitivity); });
    save(settingsWindow, "settings-sensitivity");
    measure("settings window: back to the main page", [&] { view.back(); });
    measure("settings window: Acknowledgements page", [&] { view.open(AppModel::SettingsPage::acknowledgements); });
    save(settingsWindow, "settings-acknowledgements");
    scroll("settings window: Acknowledgements, scrolling", view.acknowledgementsPage()->viewport(), 20);
    AcknowledgementsSettings& acknowledgements = *view.acknowledgementsPage();
    double worstLicence = 0;
    std::string worstLicenceName;
    for (const auto& part : AcknowledgementsSettings::parts()) {
        measure("licence: " + part.name.toStdString(), [&] { acknowledgements.showLicence(part); }, 400);
        if (results.back().worstMs > worstLicence) {
            worstLicence = results.back().worstMs;
            worstLicenceName = results.back().name;
        }
        results.pop_back();
    }
    results.push_back({"licence windows, worst (" + worstLicenceName + ")", worstLicence});
    const auto& qt = AcknowledgementsSettings::parts()[3];
    measure("licence window: " + qt.name.toStdString(), [&] { acknowledgements.showLicence(qt); });
    save(acknowledgements.licenceWindow(), "licence");
    scroll("licence window: scrolling", acknowledgements.licenceWindow()->textView()->viewport(), 20);
    measure("licence window: to the end", [&] {
        QScrollBar* bar = acknowledgements.licenceWindow()->textView()->verticalScrollBar();
        bar->setValue(bar->maximum());
    });
    acknowledgements.licenceWindow()->close();
    measure("settings window: back to the main page", [&] { view.back(); });

    auto* bluetooth = view.mainPage()->parts().bluetooth;
    measure("add-device sheet", [&] { bluetooth->add(); });
    save(bluetooth->sheet(), "add-device");
    if (bluetooth->sheet()) bluetooth->sheet()->reject();
    measure("remove confirmation", [&] { bluetooth->confirmRemove(); });
    save(bluetooth->removal(), "remove-device");
    if (bluetooth->removal()) bluetooth->removal()->reject();
    settingsWindow->close();

    // The welcome window, page by page.
    measure("welcome window: first page", [&] { model.welcomeWindow().show(model, [] {}); });
    auto& welcome = static_cast<WelcomeWindowController&>(model.welcomeWindow());
    save(welcome.window(), "welcome-1");
    measure("welcome window: second page", [&] { welcome.view()->prominentButton()->click(); });
    save(welcome.window(), "welcome-2");
    measure("welcome window: third page", [&] { welcome.view()->prominentButton()->click(); });
    save(welcome.window(), "welcome-3");
    welcome.window()->close();

    // The camera debug window, with a two-line status, a calibration and a recording's outcome.
    program.probe().setCameraStatus(AppModel::CameraStatus::unavailable(
        "The camera has stopped sending pictures. Unplug it and plug it in again, or choose another."));
    measure("debug window", [&] { model.debugWindow().show(model); });
    auto& debug = static_cast<DebugWindowController&>(model.debugWindow());
    debug.view()->outcome()->set(std::string("/home/ana/.local/share/Corvane/Recordings/"
                                             "snapshots-2026-12-17-031500-evening-light-with-glasses.json"),
                                 std::string("No space left on device"));
    runFor(200);
    save(debug.window(), "debug");
    debug.window()->close();

    // The update window at its failure, the owner prompt and the tray menu.
    UpdateWindow update([] {}, [] {});
    measure("update window", [&] {
        update.show({.phase = UpdatePhase::failed, .current = "1.0", .message = "Could not connect to the server."});
    });
    save(&update, "update-failed");
    update.hide();
    OwnerPrompt prompt(QStringLiteral("show your screen"), nullptr, "ana", nullptr);
    measure("owner prompt", [&] { prompt.open(); });
    save(&prompt, "owner-prompt");
    prompt.cancel();
    MenuBarItem tray([] { return MenuState{.isEnabled = true, .statusText = "Watching", .canCalibrate = true,
                                           .hasSettingsWindow = true, .hasDebugWindow = true, .hasUpdater = true}; },
                     [](MenuAction, bool) {});
    measure("tray menu", [&] { tray.menu().popup(QPoint(100, 100)); });
    save(&tray.menu(), "tray-menu");
    tray.menu().close();

    std::printf("Main thread's longest stall while each opens (1 ms heartbeat; goal under 50 ms):\n");
    double worst = 0;
    for (const Result& r : results) {
        std::printf("  %-56s %7.1f ms%s\n", r.name.c_str(), r.worstMs, r.worstMs >= 50 ? "  over" : "");
        worst = std::max(worst, r.worstMs);
    }
    std::printf("  %-56s %7.1f ms\n", "worst of all", worst);
    std::fflush(stdout);
    // The windows hold the monitor, which the harness's model outlives.
    program.model.reset();
    return 0;
}
