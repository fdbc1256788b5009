#include "program/CorvaneApp.h"

#include <cstdlib>
#include <functional>
#include <string_view>
#include <utility>

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QWidget>
#include <opencv2/core/utility.hpp>

#include "app/AppModel.h"
#include "app/QSettingsStore.h"
#include "app/SecureStore.h"
#include "app/Updater.h"
#include "app/StoredValues.h"
#include "bluetooth/ProximityMonitor.h"
#include "bluetooth/bluez/BluezClassicPoller.h"
#include "bluetooth/bluez/BluezLowEnergyScanner.h"
#include "diagnostics/DebugWindowController.h"
#include "diagnostics/FileReveal.h"
#include "notch/NotchController.h"
#include "notch/X11NotchPlatform.h"
#include "onboarding/EnrolmentView.h"
#include "onboarding/WelcomeView.h"
#include "overlay/OverlayController.h"
#include "overlay/ScreenBackdrop.h"
#include "overlay/X11OverlayPlatform.h"
#include "platform/QtScheduler.h"
#include "platform/RusageCpuClock.h"
#include "platform/auth/OwnerPrompt.h"
#include "platform/auth/PromptAuthenticator.h"
#include "platform/autostart/XdgAutostart.h"
#include "platform/dbus/LinuxSystemEvents.h"
#include "platform/update/StandardUpdaterController.h"
#include "platform/x11/X11HotKeys.h"
#include "platform/x11/X11IdleSource.h"
#include "platform/x11/X11PointerSource.h"
#include "program/MenuBarItem.h"
#include "program/ProcessGuards.h"
#include "program/ShieldInput.h"
#include "settings/SettingsWindowController.h"
#include "program/BuiltInUpdates.h"
#include "support/Version.h"
#include "vision/FaceDetector.h"
#include "ui/WarmUp.h"

Q_LOGGING_CATEGORY(corvaneApp, "com.tamsivorell.Corvane.App", QtInfoMsg)

namespace corvane {

namespace {

class QuitProcess final : public ProcessControl {
public:
    // Queued, so the operation that asked returns first.
    void terminate() override {
        if (confirmed) confirmed();
        QMetaObject::invokeMethod(qApp, &endEventLoop, Qt::QueuedConnection);
    }
    // The model ends the run: unlocked, or locked and the owner said so.
    std::function<void()> confirmed;
};

// The debug window comes later; until then it shows nothing.
// What the settings window shows of the monitor.
settings::ProximityView proximityView(const ProximityMonitor& monitor) {
    return {.followedDeviceID = monitor.followedDeviceID(),
            .deviceState = monitor.deviceState(),
            .estimatedDistance = monitor.estimatedDistance(),
            .lastHeard = monitor.lastHeard(),
            .now = monitor.now(),
            .devices = monitor.devices(),
            .availability = monitor.availability()};
}

void observe(ProximityMonitor& monitor, QObject* context, const std::function<void()>& changed) {
    for (auto signal : {&ProximityMonitor::followedDeviceIDChanged, &ProximityMonitor::deviceStateChanged,
                        &ProximityMonitor::estimatedDistanceChanged, &ProximityMonitor::lastHeardChanged,
                        &ProximityMonitor::nowChanged, &ProximityMonitor::devicesChanged,
                        &ProximityMonitor::availabilityChanged})
        QObject::connect(&monitor, signal, context, changed);
}

// Runs `then` once a shield panel has been painted, its picture gone to the server with the next
// turn of the event loop; after a second at most.
void afterShieldPainted(QObject* context, std::function<void()> then) {
    class Painted final : public QObject {
    public:
        Painted(QObject* parent, std::function<void()> then) : QObject(parent), then_(std::move(then)) {
            qApp->installEventFilter(this);
            QTimer::singleShot(1000, this, &Painted::fire);
        }
        bool eventFilter(QObject* object, QEvent* event) override {
            if (event->type() == QEvent::Paint && object->isWidgetType() &&
                static_cast<QWidget*>(object)->window()->windowTitle() == QLatin1String("Corvane Shield"))
                QTimer::singleShot(0, this, &Painted::fire);
            return false;
        }

    private:
        void fire() {
            if (!then_) return;
            qApp->removeEventFilter(this);
            std::exchange(then_, {})();
            deleteLater();
        }
        std::function<void()> then_;
    };
    new Painted(context, std::move(then));
}

// What the camera saw end a shield that showed `reason`, for the terminal.
const char* seenCause(std::optional<ShieldReason> reason) {
    if (!reason) return "nothing to cover";  // not reached: a shield always shows a reason
    switch (*reason) {
    case ShieldReason::lookAway: return "you looked back";
    case ShieldReason::absent: return "you are back";
    case ShieldReason::onlooker: return "the onlooker is gone";
    case ShieldReason::deviceAway: return "your device is back";
    }
    return "nothing to cover";
}

}  // namespace

const char* uncoverText(AppModel::UncoverCause cause, std::optional<ShieldReason> shown, bool isEnabled) {
    switch (cause) {
    case AppModel::UncoverCause::engine: return seenCause(shown);
    case AppModel::UncoverCause::request: return "shown on request";
    case AppModel::UncoverCause::owner: return "unlocked by the owner";
    case AppModel::UncoverCause::stop: return isEnabled ? "camera stopped" : "shield switched off";
    }
    return "nothing to cover";
}

namespace {

const char* reasonName(std::optional<ShieldReason> reason) {
    if (!reason) return "none";
    switch (*reason) {
    case ShieldReason::lookAway: return "lookAway";
    case ShieldReason::absent: return "absent";
    case ShieldReason::onlooker: return "onlooker";
    case ShieldReason::deviceAway: return "deviceAway";
    }
    return "none";
}

const char* stepName(const std::optional<AppModel::CalibrationStep>& step) {
    if (!step) return "ended";
    switch (step->kind) {
    case AppModel::CalibrationStep::Kind::countdown: return "countdown";
    case AppModel::CalibrationStep::Kind::measuring: return "measuring";
    case AppModel::CalibrationStep::Kind::retrying: return "retrying";
    case AppModel::CalibrationStep::Kind::done: return "done";
    case AppModel::CalibrationStep::Kind::offeringRurareduzUr: return "offering face recognition";
    }
    return "ended";
}

}  // namespace

struct CorvaneApp::Services {
    Services()
        : owner({.suspendHotKeys = [this](bool suspended) { hotKeys.setGrabsSuspended(suspended); },
                 .scheduler = &scheduler}),
          overlayController(overlayPlatform, hotKeys), overlay(overlayController) {
        connectShieldInput(overlayPlatform, owner, &systemEvents);
    }

    // Loading the detection models takes most of a second: made after the shield when it covers first.
    void makeDetector() {
        detector = std::make_shared<FaceDetectionAdapter<FaceDetector>>(
            std::shared_ptr<FaceDetector>(FaceDetector::create(std::make_shared<SecretServiceStore>())));
        // For measuring what repeating the snapshots of a still picture saves.
        if (const char* every = std::getenv("CORVANE_ANALYSE_EVERY_FRAME"); every && std::string_view(every) == "1")
            std::static_pointer_cast<FaceDetectionAdapter<FaceDetector>>(detector)->detector().analyseEveryFrame = true;
    }

    QtScheduler scheduler;
    X11IdleSource idle;
    LinuxSystemEvents systemEvents{LinuxSystemEvents::Options{}};
    X11HotKeyFactory hotKeys;
    PromptAuthenticator owner;
    NoReactionSwitches reactions;
    QuitProcess process;
    RusageCpuClock cpu;
    // One set of kernel sockets for both radios: the LE link's signal and Classic paging.
    std::shared_ptr<HciLinks> links = std::make_shared<SocketHciLinks>();
    ProximityMonitor proximity{scheduler,
                               std::make_unique<BluezLowEnergyScanner>(links, BluezLowEnergyScanner::Options{}),
                               std::make_unique<BluezClassicPoller>(links)};
    XdgAutostart launchAtLogin{QCoreApplication::applicationFilePath().toStdString()};
    X11OverlayPlatform overlayPlatform;
    X11PointerSource pointer;
    X11NotchPlatform notchPlatform{pointer};
    OverlayController overlayController;
    OverlayAdapter<OverlayController> overlay;
    std::shared_ptr<FaceDetection> detector;
};

CorvaneApp::CorvaneApp(CameraSource camera, QObject* parent)
    : QObject(parent), camera_(std::move(camera)) {
    // Frames are analysed one at a time on the video thread and each step is small: OpenCV's
    // worker threads would only add wake-ups.
    cv::setNumThreads(1);
}

CorvaneApp::~CorvaneApp() { shutDown(); }

// The model and the tray item go before the services they use.
void CorvaneApp::shutDown() {
    finish();
    menuBarItem_.reset();
    model_.reset();
    services_.reset();
}

void CorvaneApp::start() {
    // Only the settings and the tray item before the icon shows; the model and everything it
    // starts (the camera, the detection models, the X11 and D-Bus adapters) once the icon is drawn:
    // building them holds the event loop, which draws the icon, for most of a second.
    if (!store_) store_ = std::make_unique<QSettingsStore>();
    menuBarItem_ = std::make_unique<MenuBarItem>([this] { return menuState(); },
                                                 [this](MenuAction action, bool altHeld) { choose(action, altHeld); });
    // What the model shows until it has restored the switch: off, and no camera running.
    menuBarItem_->setSymbol("eye.slash.circle");
    menuBarItem_->setShown(loadPreferences(*store_).showInMenuBar);
    if (startsCovered_) {
        // Until the shield is up nothing covers the screens: it comes first, before the icon and
        // the model, as soon as the event loop runs.
        QTimer::singleShot(0, this, [this] { coverFirst(); });
        return;
    }
    menuBarItem_->whenDrawn([this] { model(); });
}

void CorvaneApp::coverFirst() {
    if (model_) return;
    if (!store_) store_ = std::make_unique<QSettingsStore>();
    services_ = std::make_unique<Services>();
    // The model, once built, keeps it up or takes it down (the shield may be switched off).
    services_->overlay.show();
    afterShieldPainted(this, [this] { model(); });
}

AppModel& CorvaneApp::model() {
    Q_ASSERT(QThread::currentThread() == qApp->thread());
    if (model_) return *model_;
    if (!store_) store_ = std::make_unique<QSettingsStore>();
    if (!services_) services_ = std::make_unique<Services>();
    Services& s = *services_;
    if (!s.detector) s.makeDetector();
    AppServices services{
        .scheduler = s.scheduler,
        .store = *store_,
        .idle = s.idle,
        .systemEvents = s.systemEvents,
        .owner = s.owner,
        .hotKeys = s.hotKeys,
        .cameraAccess = *camera_.access,
        .reactions = s.reactions,
        .process = s.process,
        .cpu = s.cpu,
        .proximity = s.proximity,
        .overlay = s.overlay,
        .detector = s.detector,
        .makeCamera = camera_.cameraFactory(),
        .makeNotch = [&s](AppModel& model, bool usesNotch) -> std::unique_ptr<Notch> {
            auto notch = std::make_unique<NotchController>(
                model, usesNotch,
                NotchServices{s.notchPlatform, s.scheduler, s.hotKeys,
                              [] { return QGuiApplication::queryKeyboardModifiers().testFlag(Qt::AltModifier); }});
            notch->setEnrolmentViewFactory([&s](AppModel& model, QWidget* parent) -> QWidget* {
                return new EnrolmentView(model, parent, &s.hotKeys);
            });
            return notch;
        },
        .windows = {.settings =
                        [&s] {
                            return std::make_unique<SettingsWindowController>(SettingsEnvironment{
                                .launchAtLogin = &s.launchAtLogin,
                                .screenCaptureAllowed = [] { return ScreenBackdrop::hasAccess(); },
                                .requestScreenCapture = [] { ScreenBackdrop::requestAccess(); },
                                .proximity = [&s] { return proximityView(s.proximity); },
                                .observeProximity = [&s](QObject* context, std::function<void()> changed) {
                                    observe(s.proximity, context, std::move(changed));
                                },
                            });
                        },
                    .welcome = [] { return std::make_unique<WelcomeWindowController>(); },
                    .debug = [&s] {
                        return std::make_unique<DebugWindowController>(
                            s.proximity, s.scheduler, [](const QString& path, std::function<void()> notShown) { revealInFiles(path, std::move(notShown)); });
                    }},
        .makeUpdates = [this](std::function<bool()> isLocked) -> std::unique_ptr<Updates> {
            return std::make_unique<Updater>(std::move(isLocked), *store_, [this](UpdaterDelegate& delegate) {
                return std::make_unique<StandardUpdaterController>(delegate, updaterSettings());
            });
        },
        .background = [](std::function<void()> task) { QThreadPool::globalInstance()->start(std::move(task)); },
    };
    s.process.confirmed = [this] { emit quitConfirmed(); };
    s.overlayPlatform.onKeyboardLost = [this](const std::string&) { emit sessionLockNeeded(); };
    s.overlayPlatform.onShieldUnseen = [this](const std::string&) { emit sessionLockNeeded(); };
    model_ = std::make_unique<AppModel>(std::move(services));
    showModel();
    if (startsCovered_) model_->startCovered();
    // What Qt does only once, done now while the windows are closed rather than by the first one.
    ui::warmUpWhenIdle();
    emit built();
    return *model_;
}

void CorvaneApp::showModel() {
    AppModel& model = *model_;
    if (!menuBarItem_) {
        menuBarItem_ = std::make_unique<MenuBarItem>([this] { return menuState(); },
                                                     [this](MenuAction action, bool altHeld) { choose(action, altHeld); });
    }
    auto update = [this, &model] {
        menuBarItem_->setSymbol(model.menuBarSymbol());
        menuBarItem_->setShown(model.preferences().showInMenuBar);
        menuBarItem_->refresh();
    };
    // statusChanged follows every input of the status texts and the symbol.
    connect(&model, &AppModel::statusChanged, menuBarItem_.get(), update);
    update();
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        qCWarning(corvaneApp, "no system tray: the Corvane menu cannot be shown; the shield still works, and the "
                              "toggle shortcut switches it");
    }

    // A line per change, for whoever runs Corvane from a terminal.
    connect(&model, &AppModel::isEnabledChanged, this,
            [&model] { qCInfo(corvaneApp, "shield switched %s", model.isEnabled() ? "on" : "off"); });
    // Queued: an operation that passes through a status on its way (watching, then calibrating)
    // prints only where it ends.
    connect(
        &model, &AppModel::statusChanged, this,
        [&model, last = std::optional<std::string>()]() mutable {
            if (auto text = model.statusText(); text != last) {
                last = text;
                qCInfo(corvaneApp, "status: %s", text ? text->c_str() : "off");
            }
        },
        Qt::QueuedConnection);
    connect(
        &model, &AppModel::statusChanged, this,
        [&model, last = std::string()]() mutable {
            if (std::string symbol = model.menuBarSymbol(); symbol != last) {
                last = symbol;
                qCInfo(corvaneApp, "symbol: %s", symbol.c_str());
            }
        },
        Qt::QueuedConnection);
    connect(&services_->proximity, &ProximityMonitor::deviceStateChanged, this, [this] {
        qCInfo(corvaneApp, "paired device: %s", std::string(rawValue(services_->proximity.deviceState())).c_str());
    });
    // Every few seconds while a phone moves: a debug line.
    connect(&services_->proximity, &ProximityMonitor::estimatedDistanceChanged, this, [this] {
        if (const auto distance = services_->proximity.estimatedDistance())
            qCDebug(corvaneApp, "paired device at about %.1f m", *distance);
    });
    connect(&model, &AppModel::calibrationStepChanged, this,
            [&model] { qCInfo(corvaneApp, "calibration: %s", stepName(model.calibrationStep())); });
    connect(&model, &AppModel::enrolmentChanged, this, [&model, running = false]() mutable {
        if (model.enrolment().has_value() == running) return;
        running = !running;
        qCInfo(corvaneApp, "face enrolment: %s", running ? "started" : "ended");
    });
    // Only a change of what the screens show is a line: the state has more than that in it.
    connect(&model, &AppModel::shieldStateChanged, this,
            [this, &model, last = std::pair(model.shieldState().isShielded, model.shieldState().reason)]() mutable {
                const ShieldState& state = model.shieldState();
                if (std::pair(state.isShielded, state.reason) == last) return;
                const auto was = std::exchange(last, std::pair(state.isShielded, state.reason)).second;
                if (state.isShielded) {
                    qCInfo(corvaneApp, "screens covered (reason %s)", reasonName(state.reason));
                    return;
                }
                qCInfo(corvaneApp, "screens uncovered (%s)", uncoverText(model.uncoverCause(), was, model.isEnabled()));
            });
}

MenuState CorvaneApp::menuState() {
    AppModel& model = this->model();
    return {
        .isEnabled = model.isEnabled(),
        .cameraDenied = model.cameraStatus().kind == AppModel::CameraStatus::Kind::denied,
        .isShielded = model.shieldState().isShielded,
        .isRestLocked = model.isRestLocked(),
        .statusText = model.statusText(),
        .canCalibrate = model.canCalibrate(),
        .screenCaptureAllowed = ScreenBackdrop::hasAccess(),
        .hasSettingsWindow = true,
        .hasDebugWindow = true,
        .hasUpdater = true,
    };
}

void CorvaneApp::choose(MenuAction action, bool altHeld) {
    AppModel& model = this->model();
    const MenuState state = menuState();
    switch (action) {
    case MenuAction::toggle: model.setEnabled(!model.isEnabled()); break;
    case MenuAction::openCameraSettings: {
        // No settings pane on Linux: camera access is the permission on the device file.
        auto* box = new QMessageBox(QMessageBox::Information, tr("Camera access"),
                                    tr("Corvane reads the camera through its device file (such as /dev/video0). "
                                       "Access is granted by the file’s permissions: usually by adding your "
                                       "account to the “video” group (sudo usermod -aG video $USER) and logging "
                                       "in again. Then switch Corvane off and on."));
        box->setTextFormat(Qt::PlainText);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->show();
        break;
    }
    case MenuAction::allowScreenRecording: ScreenBackdrop::requestAccess(); break;
    case MenuAction::showScreen: model.showScreen(); break;
    case MenuAction::calibrate:
        if (state.canCalibrate && !state.isRestLocked) model.calibrate();
        break;
    case MenuAction::settings:
        if (altHeld && canOpenDebugWindow(state)) {
            model.debugWindow().show(model);
        } else if (canOpenSettings(state)) {
            model.showSettings();
        }
        break;
    case MenuAction::checkForUpdates:
        model.checkForUpdates();
        break;
    case MenuAction::quit: model.quit(); break;
    case MenuAction::none: break;
    }
}

UpdaterSettings CorvaneApp::updaterSettings() {
    std::error_code error;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    // An update that did not start was undone before this run: said once.
    std::optional<UndoneUpdate> undone;
    if (const auto root = installRootOf(program)) undone = takeUndoneUpdate(*root);
    const BuiltInUpdates updates = builtInUpdates();
    return {.feedURL = updates.feedURL,
            .publicKey = parsePublicKey(updates.publicKey),
            .version = kShortVersion,
            .build = kBuildNumber,
            .program = program,
            .relaunch =
                [this](const std::filesystem::path& program, const std::string& version) {
                    // The new version starts once the event loop has ended.
                    relaunch_ = PendingRelaunch{program, version, model_ && model_->coversRelaunch()};
                    QMetaObject::invokeMethod(qApp, &endEventLoop, Qt::QueuedConnection);
                },
            .undoneUpdate = undone};
}

void CorvaneApp::finish() {
    if (model_) model_->saveUnsavedRecordings();
    if (store_) store_->sync();
}

}  // namespace corvane
