// The rest-locked shield on a private X server: what reaches the owner prompt, the covered windows
// and the desktop's own screen locker.
#include <gtest/gtest.h>

#include <QAction>
#include <QDBusMessage>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QLineEdit>
#include <QPushButton>
#include <QMenu>
#include <QWindow>

#include <unistd.h>

#include <cstring>

#include "app/AppModel.h"
#include "app/StoredValues.h"
#include "fakes/FakeCamera.h"
#include "fakes/FakeCameraAccess.h"
#include "fakes/FakeCpuClock.h"
#include "fakes/FakeFaceDetection.h"
#include "fakes/FakeHotKey.h"
#include "fakes/FakeIdleSource.h"
#include "fakes/FakeKeyValueStore.h"
#include "fakes/FakeNotch.h"
#include "fakes/FakeProcessControl.h"
#include "fakes/FakeProximity.h"
#include "fakes/FakeReactionSwitches.h"
#include "fakes/FakeScheduler.h"
#include "fakes/FakeSystemEvents.h"
#include "fakes/FakeUpdates.h"
#include "fakes/FakeWindows.h"
#include "overlay/OverlayController.h"
#include "overlay/ShieldPanel.h"
#include "overlay/X11Screen.h"
#include "overlay/X11OverlayPlatform.h"
#include "overlay/X11TestSupport.h"
#include "platform/TestSupport.h"
#include "platform/auth/OwnerPrompt.h"
#include "platform/auth/PromptAuthenticator.h"
#include "platform/dbus/LinuxSystemEvents.h"
#include "program/MenuBarItem.h"
#include "program/ShieldInput.h"

namespace corvane {
namespace {

using testing::ForeignWindow;
using testing::Tamperer;
using testing::twoMonitorServer;
using testing::waitUntil;
using testing::x11App;

const QString kLogin1 = QStringLiteral("org.freedesktop.login1");
const QString kMock = QStringLiteral("org.freedesktop.DBus.Mock");
const QString kSessionPath = QStringLiteral("/org/freedesktop/login1/session/c1");

bool pamWrapped() { return qEnvironmentVariable("PAM_WRAPPER") == QLatin1String("1"); }

// Another client on the same server, as a screen locker is: it grabs the keyboard and pointer.
class GrabbingClient {
public:
    GrabbingClient() : c_(xcb_connect(nullptr, nullptr)) {
        root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    }
    ~GrabbingClient() { xcb_disconnect(c_); }

    // True when it got both.
    bool grab() {
        auto* keyboard = xcb_grab_keyboard_reply(
            c_, xcb_grab_keyboard(c_, 0, root_, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC), nullptr);
        auto* pointer = xcb_grab_pointer_reply(
            c_,
            xcb_grab_pointer(c_, 0, root_, XCB_EVENT_MASK_BUTTON_PRESS, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC,
                             XCB_NONE, XCB_NONE, XCB_CURRENT_TIME),
            nullptr);
        const bool ok = keyboard && keyboard->status == XCB_GRAB_STATUS_SUCCESS && pointer &&
                        pointer->status == XCB_GRAB_STATUS_SUCCESS;
        std::free(keyboard);
        std::free(pointer);
        if (!ok) ungrab();
        return ok;
    }
    void ungrab() {
        xcb_ungrab_keyboard(c_, XCB_CURRENT_TIME);
        xcb_ungrab_pointer(c_, XCB_CURRENT_TIME);
        std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));  // round trip
    }

private:
    xcb_connection_t* c_;
    xcb_window_t root_;
};

class ShieldInputTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(x11App(), nullptr) << "no private X server";
        platform = std::make_unique<X11OverlayPlatform>();
        controller = std::make_unique<OverlayController>(*platform, hotKeys);
        controller->onEscape = [this] { ++escapes; };
        PromptAuthenticator::Options options;
        options.pamService = "corvane";
        options.user = "corvane-owner";
        options.fingerprintBus = std::nullopt;
        owner = std::make_unique<PromptAuthenticator>(options);
    }
    void TearDown() override {
        owner.reset();
        controller.reset();
        platform.reset();
    }

    // The shield up and rest-locked, holding the keyboard and pointer.
    void lockShield() {
        controller->show();
        controller->setLocked(true);
        ASSERT_TRUE(waitUntil([&] { return platform->holdsInputGrab(); }));
    }
    bool panelsShown() {
        for (const auto& [number, panel] : controller->panels()) {
            if (!panel->isOrderedIn()) return false;
        }
        return !controller->panels().empty();
    }
    void xdotool(const std::string& args) { ASSERT_TRUE(twoMonitorServer().run("xdotool " + args)); }
    // Everything Qt asked of the server has been done.
    static void qtRoundTrip() {
        xcb_connection_t* c = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }
    // Place in the stacking order, from the bottom.
    long position(std::uint32_t window) {
        const auto order = X11DisplayWatcher().viewableTopLevels();
        return std::find(order.begin(), order.end(), window) - order.begin();
    }
    std::pair<long, long> panelPlaces() {
        long lowest = 1 << 20, highest = -1;
        for (const auto& [number, panel] : controller->panels()) {
            const long at = position(std::uint32_t(static_cast<ShieldPanel&>(*panel).winId()));
            lowest = std::min(lowest, at);
            highest = std::max(highest, at);
        }
        return {lowest, highest};
    }

    FakeHotKeyFactory hotKeys;
    std::unique_ptr<X11OverlayPlatform> platform;
    std::unique_ptr<OverlayController> controller;
    std::unique_ptr<PromptAuthenticator> owner;
    int escapes = 0;
};

TEST_F(ShieldInputTest, APromptOpenedFromTheMenuTakesTheTypedTextAndTheCoveredWindowNone) {
    ForeignWindow window(100, 100, 400, 400, 0x2040e0);
    window.focus();
    connectShieldInput(*platform, *owner, nullptr);
    lockShield();

    std::vector<bool> answers;
    MenuState state;
    state.isEnabled = true;
    state.isShielded = true;
    state.isRestLocked = true;
    state.statusText = "Asleep while you are away. The screen stays blurred.";
    MenuBarItem item([&] { return state; },
                     [&](MenuAction action, bool) {
                         if (action != MenuAction::showScreen) return;
                         owner->authenticate("show your screen", [&](bool ok) { answers.push_back(ok); });
                     });
    QMenu& menu = item.menu();
    menu.popup(QPoint(1300, 300));
    ASSERT_TRUE(waitUntil([&] { return menu.windowHandle() && menu.windowHandle()->isExposed(); }));
    QAction* showScreen = nullptr;
    for (QAction* action : menu.actions()) {
        if (action->text() == QStringLiteral("Show Screen")) showScreen = action;
    }
    ASSERT_TRUE(showScreen);
    const QPoint at = menu.mapToGlobal(menu.actionGeometry(showScreen).center());
    xdotool("mousemove " + std::to_string(at.x()) + " " + std::to_string(at.y()) + " click 1");
    ASSERT_TRUE(waitUntil([&] { return owner->currentPrompt() && owner->currentPrompt()->isVisible(); }));
    OwnerPrompt* prompt = owner->currentPrompt();
    auto* field = prompt->findChild<QLineEdit*>(QStringLiteral("password"));

    // The shield takes its grab again (it does so every quarter second): the keys stay the prompt's.
    platform->setGrabYielded(true);
    platform->setGrabYielded(false);
    ASSERT_TRUE(waitUntil([&] { return platform->holdsInputGrab(); }));
    xdotool("type 'right horse'");
    EXPECT_TRUE(waitUntil([&] { return field->text() == QStringLiteral("right horse"); }, 10000)) << field->text().toStdString();
    xdotool("key Escape");  // the prompt's, not the shield's
    ASSERT_TRUE(waitUntil([&] { return !answers.empty(); }, 10000));
    EXPECT_EQ(answers, std::vector<bool>{false});
    EXPECT_EQ(escapes, 0) << "no request to uncover queued behind the prompt";

    window.focusedWindow();  // a round trip: whatever was sent has arrived
    window.pump();
    EXPECT_EQ(window.keyPresses, 0);
    EXPECT_EQ(window.buttonPresses, 0);

    // A prompt opened by Esc on the shield takes the keys as well, and the right password is taken.
    if (!pamWrapped()) GTEST_SKIP() << "needs pam_wrapper";
    ASSERT_TRUE(waitUntil([&] { return platform->holdsInputGrab(); }));
    xdotool("key Escape");
    ASSERT_TRUE(waitUntil([&] { return escapes == 1; }));
    owner->authenticate("show your screen", [&](bool ok) { answers.push_back(ok); });
    ASSERT_TRUE(waitUntil([&] { return owner->currentPrompt() && owner->currentPrompt()->isVisible(); }));
    prompt = owner->currentPrompt();
    ASSERT_TRUE(waitUntil([&] { return QGuiApplication::focusWindow() == prompt->windowHandle(); }));
    const QString shot = QDir::temp().filePath("corvane-lock-prompt.png");
    twoMonitorServer().run("import -window root " + shot.toStdString());
    xdotool("type 'right horse battery'");
    xdotool("key Return");
    ASSERT_TRUE(waitUntil([&] { return answers.size() == 2; }));
    EXPECT_EQ(answers.back(), true);
    window.focusedWindow();
    window.pump();
    EXPECT_EQ(window.keyPresses, 0);
}

TEST_F(ShieldInputTest, KeysTypedWhilePromptsAndTheMenuComeAndGoNeverReachTheCoveredWindow) {
    // A window manager, which hands the focus back to the covered window whenever ours lets go of it.
    test::Child windowManager({"openbox", "--sm-disable"});
    ForeignWindow window(100, 100, 400, 400, 0x2040e0);
    window.focus();
    ASSERT_TRUE(waitUntil([&] { return window.focusedWindow() == window.id(); }));
    connectShieldInput(*platform, *owner, nullptr);
    controller->onEscape = [&] { owner->authenticate("show your screen", [](bool) {}); };
    lockShield();
    window.pump();
    const int focusBefore = window.focusIns;

    // Another program types all the while.
    test::Child flood({"xdotool", "key", "--delay", "1", "--repeat", "1000000", "w"});
    auto promptUp = [&] { return owner->currentPrompt() && owner->currentPrompt()->isVisible(); };
    for (int cycle = 0; cycle < 80; ++cycle) {
        xdotool("key Escape");  // the shield's: the prompt opens
        ASSERT_TRUE(waitUntil(promptUp)) << "cycle " << cycle;
        xdotool("key Escape");  // the prompt's: it closes
        ASSERT_TRUE(waitUntil([&] { return !owner->currentPrompt(); })) << "cycle " << cycle;
        window.pump();
    }

    QMenu menu;
    menu.addAction(QStringLiteral("Show Screen"));
    for (int cycle = 0; cycle < 20; ++cycle) {
        menu.popup(QPoint(1300, 300));
        ASSERT_TRUE(waitUntil([&] { return menu.windowHandle() && menu.windowHandle()->isExposed(); }));
        xdotool("key Escape");  // the menu's
        ASSERT_TRUE(waitUntil([&] { return !menu.isVisible(); })) << "cycle " << cycle;
        window.pump();
    }
    flood.stop();

    window.focusedWindow();  // a round trip: whatever was sent has arrived
    window.pump();
    EXPECT_EQ(window.keyPresses, 0);
    EXPECT_EQ(window.focusIns, focusBefore) << "the covered window never had the focus";
    EXPECT_NE(window.focusedWindow(), window.id());
    EXPECT_TRUE(platform->holdsInputGrab());
}

// Each change another client makes to a shield window is undone at once, covered or rest-locked:
// the covered window shows no sharp pixel and, while locked, gets no key or click, and the shield
// holds the keyboard again.
TEST_F(ShieldInputTest, WhatAnotherClientDoesToTheShieldsWindowsIsUndoneAtOnce) {
    test::Child windowManager({"openbox", "--sm-disable"});
    constexpr std::uint32_t kStripeA = 0xff00ff, kStripeB = 0x00ff00;
    ForeignWindow window(100, 100, 400, 400, 0x2040e0);
    window.drawStripes(400, 400, 2, kStripeA, kStripeB);
    window.focus();
    connectShieldInput(*platform, *owner, nullptr);
    Tamperer tamperer;
    ForeignWindow other(1200, 600, 100, 100, 0x808080);  // a window of another program to put ours into
    const QRect covered(100, 100, 400, 400);

    struct Attack {
        const char* name;
        std::function<void(std::uint32_t)> run;
    };
    const std::vector<Attack> attacks{
        {"unmap", [&](std::uint32_t id) { xdotool("windowunmap " + std::to_string(id)); }},
        {"move", [&](std::uint32_t id) { xdotool("windowmove " + std::to_string(id) + " 3000 3000"); }},
        {"resize", [&](std::uint32_t id) { xdotool("windowsize " + std::to_string(id) + " 1 1"); }},
        {"reparent", [&](std::uint32_t id) { other.adopt(id, 0, 0); }},
        {"destroy", [&](std::uint32_t id) { tamperer.destroy(id); }},
    };
    for (const bool locked : {false, true}) {
        controller->show();
        if (locked) lockShield();
        ASSERT_TRUE(waitUntil([&] { return panelsShown(); }));
        for (const Attack& attack : attacks) {
            for (const auto& [number, panel] : controller->panels()) {
                auto& shield = static_cast<ShieldPanel&>(*panel);
                const std::string what = std::string(attack.name) + (locked ? " while locked" : " while covered");
                attack.run(std::uint32_t(shield.winId()));
                EXPECT_TRUE(waitUntil([&] {
                    return tamperer.isInPlace(std::uint32_t(shield.winId()), shield.nativeFrame());
                })) << what;
                if (locked) {
                    EXPECT_TRUE(waitUntil([&] { return platform->holdsInputGrab(); })) << what;
                    EXPECT_FALSE(tamperer.keyboardFree()) << what;
                    xdotool("mousemove 300 300 click 1");
                    xdotool("type ab");
                }
                qtRoundTrip();
                EXPECT_TRUE(waitUntil([&] { return tamperer.pixelsOf(covered, {kStripeA, kStripeB}) == 0; })) << what;
            }
        }
        window.focusedWindow();  // a round trip: whatever was sent has arrived
        window.pump();
        EXPECT_EQ(window.keyPresses, 0);
        EXPECT_EQ(window.buttonPresses, 0);
        EXPECT_TRUE(panelsShown());
        controller->setLocked(false);
        controller->hide();
        ASSERT_TRUE(waitUntil([&] { return !panelsShown(); }));
    }
}

// Another client that unmaps the window holding the grab and takes the keyboard in the same
// breath keeps it: after a second the session is to be locked by the system's own locker.
// The owner prompt holds the keyboard while it is up: unmapped by another client, it is back at
// once and still takes what is typed; the covered window gets nothing.
TEST_F(ShieldInputTest, AnOwnerPromptAnotherClientUnmapsIsBackAndKeepsTheKeys) {
    ForeignWindow window(100, 100, 400, 400, 0x2040e0);
    window.focus();
    connectShieldInput(*platform, *owner, nullptr);
    lockShield();
    owner->authenticate("show your screen", [](bool) {});
    ASSERT_TRUE(waitUntil([&] { return owner->currentPrompt() && owner->currentPrompt()->isVisible(); }));
    OwnerPrompt* prompt = owner->currentPrompt();
    ASSERT_TRUE(waitUntil([&] { return QGuiApplication::focusWindow() == prompt->windowHandle(); }));
    Tamperer tamperer;
    const auto id = std::uint32_t(prompt->winId());
    xdotool("windowunmap " + std::to_string(id));
    ASSERT_TRUE(waitUntil([&] { return tamperer.isInPlace(id); }));
    ASSERT_TRUE(waitUntil([&] { return platform->holdsInputGrab(); }));
    EXPECT_FALSE(tamperer.keyboardFree());
    auto* field = prompt->findChild<QLineEdit*>(QStringLiteral("password"));
    xdotool("type 'right'");
    EXPECT_TRUE(waitUntil([&] { return field->text() == QStringLiteral("right"); })) << field->text().toStdString();
    window.focusedWindow();
    window.pump();
    EXPECT_EQ(window.keyPresses, 0);
}

TEST_F(ShieldInputTest, AKeyboardTakenAwayFromTheRestLockIsToldAfterASecond) {
    std::vector<std::string> told;
    platform->onKeyboardLost = [&](const std::string& why) { told.push_back(why); };
    lockShield();
    auto& holder = static_cast<ShieldPanel&>(*controller->panels().begin()->second);
    Tamperer tamperer;
    ASSERT_TRUE(tamperer.unmapAndGrab(std::uint32_t(holder.winId())));
    ASSERT_TRUE(waitUntil([&] { return tamperer.isInPlace(std::uint32_t(holder.winId()), holder.nativeFrame()); }));
    ASSERT_TRUE(waitUntil([&] { return !told.empty(); }));
    EXPECT_NE(told.front().find("another program holds the keyboard"), std::string::npos) << told.front();
    EXPECT_FALSE(platform->holdsInputGrab());
    tamperer.ungrab();
    ASSERT_TRUE(waitUntil([&] { return platform->holdsInputGrab(); }));
    EXPECT_EQ(told.size(), 1u);
}

// Input made up by another client and sent to our windows (XSendEvent), as opposed to the input
// the server takes from the person at the keyboard.
class MadeUpInput {
public:
    MadeUpInput() : c_(xcb_connect(nullptr, nullptr)) {}
    ~MadeUpInput() { xcb_disconnect(c_); }

    void click(QWidget& widget) {
        const QPoint at = widget.rect().center();
        for (std::uint8_t type : {XCB_BUTTON_PRESS, XCB_BUTTON_RELEASE}) {
            xcb_button_press_event_t event{};
            event.response_type = type;
            event.detail = 1;
            event.event = xcb_window_t(widget.winId());
            event.root = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
            const QPoint global = widget.mapToGlobal(at);
            event.root_x = std::int16_t(global.x());
            event.root_y = std::int16_t(global.y());
            event.event_x = std::int16_t(at.x());
            event.event_y = std::int16_t(at.y());
            event.state = type == XCB_BUTTON_RELEASE ? XCB_BUTTON_MASK_1 : 0;
            event.same_screen = 1;
            send(event.event, &event);
        }
    }
    void escape(QWidget& widget) {
        for (std::uint8_t type : {XCB_KEY_PRESS, XCB_KEY_RELEASE}) {
            xcb_key_press_event_t event{};
            event.response_type = type;
            event.detail = 9;  // Escape in the server's default keymap
            event.event = xcb_window_t(widget.winId());
            event.root = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
            event.same_screen = 1;
            send(event.event, &event);
        }
    }

private:
    template <class Event>
    void send(xcb_window_t window, const Event* event) {
        char bytes[32] = {};
        std::memcpy(bytes, event, sizeof(Event));
        xcb_send_event(c_, 0, window, XCB_EVENT_MASK_NO_EVENT, bytes);
        std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    }

    xcb_connection_t* c_;
};

TEST_F(ShieldInputTest, InputSentByAnotherClientDrivesNoneOfOurWindowsWhileLocked) {
    QPushButton button(QStringLiteral("Open the menu"));
    button.setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint);
    button.setGeometry(1200, 300, 200, 60);
    int clicks = 0;
    QObject::connect(&button, &QPushButton::clicked, [&] { ++clicks; });
    button.show();
    ASSERT_TRUE(waitUntil([&] { return button.windowHandle()->isExposed(); }));
    MadeUpInput sender;

    // Not locked, Qt takes such input like any other: the sender works.
    sender.click(button);
    ASSERT_TRUE(waitUntil([&] { return clicks == 1; }));

    lockShield();
    button.raise();  // above the panels, as the tray icon and the notch are
    qtRoundTrip();
    auto& panel = static_cast<ShieldPanel&>(*controller->panels().begin()->second);
    for (int i = 0; i < 3; ++i) {
        sender.click(button);
        sender.escape(panel);
    }
    // Real input comes after the made-up input on the same connection: once it is seen, the
    // made-up input has been read too.
    xdotool("key Escape");
    ASSERT_TRUE(waitUntil([&] { return escapes == 1; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(escapes, 1);
    const QPoint at = button.mapToGlobal(button.rect().center());
    xdotool("mousemove " + std::to_string(at.x()) + " " + std::to_string(at.y()) + " click 1");
    EXPECT_TRUE(waitUntil([&] { return clicks == 2; })) << "a real click still works";

    controller->setLocked(false);
    sender.click(button);
    EXPECT_TRUE(waitUntil([&] { return clicks == 3; }));
}

// The real model over fakes, but with the real shield, prompt and PAM on the X server.
class LockedModelTest : public ShieldInputTest {
protected:
    void SetUp() override {
        ShieldInputTest::SetUp();
        if (HasFatalFailure()) return;
        if (!pamWrapped()) GTEST_SKIP() << "needs pam_wrapper";
        connectShieldInput(*platform, *owner, nullptr);
        saveCalibration(store, Calibration{0, 0, Point{0.5, 0.5}, 0.3});
        overlay = std::make_unique<OverlayAdapter<OverlayController>>(*controller);
        model = std::make_unique<AppModel>(AppServices{
            scheduler, store, idle, systemEvents, *owner, hotKeys, cameraAccess, reactions, process, cpu, proximity,
            *overlay, detector, cameras.factory(), notches.factory(), windows.factories(), updates.factory(),
            [](std::function<void()>) {}});
        scheduler.runPending();
        model->setEnabled(true);
        scheduler.runPending();
        cameras.camera->finishStart();
        scheduler.runPending();
    }
    void TearDown() override {
        model.reset();
        ShieldInputTest::TearDown();
    }
    void frame(double t, std::vector<DetectedFace> faces) {
        detector->snapshot = FaceSnapshot{t, std::move(faces), std::nullopt};
        cameras.camera->deliver(t);
        scheduler.runPending();
    }
    // Someone sat down and left for good: the model rests and locks.
    void restLocked() {
        DetectedFace face;
        face.box = Rect{0.35, 0.35, 0.3, 0.3};
        face.confidence = 0.9;
        frame(0, {face});
        for (double t = 0.5; t <= 70 && !model->isRestLocked(); t += 0.5) frame(t, {});
        ASSERT_TRUE(model->isRestLocked());
        ASSERT_TRUE(waitUntil([&] { return platform->holdsInputGrab(); }));
    }
    bool anyPromptShown() {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (qobject_cast<OwnerPrompt*>(widget) && widget->isVisible()) return true;
        }
        return false;
    }
    void click(QWidget* widget) {
        const QPoint at = widget->mapToGlobal(widget->rect().center());
        xdotool("mousemove " + std::to_string(at.x()) + " " + std::to_string(at.y()) + " click 1");
    }

    FakeScheduler scheduler;
    FakeKeyValueStore store;
    FakeIdleSource idle;
    FakeSystemEvents systemEvents;
    FakeCameraAccess cameraAccess;
    FakeReactionSwitches reactions;
    FakeProcessControl process;
    FakeCpuClock cpu;
    FakeProximity proximity;
    std::shared_ptr<FakeFaceDetection> detector = std::make_shared<FakeFaceDetection>();
    FakeCameraFactory cameras;
    FakeNotchFactory notches;
    FakeWindows windows;
    FakeUpdatesFactory updates;
    std::unique_ptr<OverlayAdapter<OverlayController>> overlay;
    std::unique_ptr<AppModel> model;
};

TEST_F(LockedModelTest, RequestsQueuedBehindAPromptLeaveNothingOnScreenOnceTheOwnerUnlocks) {
    ForeignWindow window(100, 100, 400, 400, 0x2040e0);
    restLocked();
    xdotool("key Escape");
    ASSERT_TRUE(waitUntil([&] { return owner->currentPrompt() && owner->currentPrompt()->isVisible(); }));
    // Two more asks to uncover while it is up (the menu's and the panel's), then Cancel.
    model->showScreen();
    model->showScreen();
    OwnerPrompt* first = owner->currentPrompt();
    click(first->findChild<QPushButton*>(QStringLiteral("cancel")));
    ASSERT_TRUE(waitUntil([&] { return owner->currentPrompt() && owner->currentPrompt() != first; }));
    ASSERT_TRUE(waitUntil([&] { return owner->currentPrompt()->isVisible(); }));
    ASSERT_TRUE(model->isRestLocked());

    xdotool("type 'right horse battery'");
    xdotool("key Return");
    ASSERT_TRUE(waitUntil([&] { return !model->isRestLocked(); }));
    scheduler.runPending();
    EXPECT_EQ(owner->currentPrompt(), nullptr);
    EXPECT_FALSE(anyPromptShown());
    ASSERT_TRUE(waitUntil([&] { return !panelsShown(); }));
    const QString shot = QDir::temp().filePath("corvane-lock-ended.png");
    twoMonitorServer().run("import -window root " + shot.toStdString());
    EXPECT_EQ(QImage(shot).pixelColor(300, 300), QColor(QRgb(0x2040e0))) << "the desktop shows as it is";
    EXPECT_FALSE(anyPromptShown());
}

class SessionLockTest : public ShieldInputTest {
protected:
    void SetUp() override {
        ShieldInputTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_FALSE(bus.address.empty()) << "dbus-daemon did not start";
        connection = bus.connect();
        logind = bus.mock({"--system", "--template", "logind"}, kLogin1, connection);
        ASSERT_TRUE(call("/org/freedesktop/login1", kMock, "AddSession",
                         {QStringLiteral("c1"), QStringLiteral("seat0"), uint(getuid()), QStringLiteral("owner"), true}));
        watchSession(10000);
    }
    // How long a lock request counts without the session locking, and a screen saver's lock waits
    // for its locker.
    void watchSession(int lockRequestMilliseconds, int lockerWaitMilliseconds = 500) {
        events.reset();
        LinuxSystemEvents::Options options{connection, connection, QStringLiteral("c1"),
                                           twoMonitorServer().display(), 0, [] { return std::optional<bool>(false); }};
        options.lockRequestMilliseconds = lockRequestMilliseconds;
        options.lockerWaitMilliseconds = lockerWaitMilliseconds;
        events = std::make_unique<LinuxSystemEvents>(options);
        connectShieldInput(*platform, *owner, events.get());
    }
    void TearDown() override {
        events.reset();
        ShieldInputTest::TearDown();
    }

    bool call(const QString& path, const QString& interface, const QString& method, const QVariantList& args) {
        auto message = QDBusMessage::createMethodCall(kLogin1, path, interface, method);
        message.setArguments(args);
        const QDBusMessage reply = connection.call(message);
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        return reply.type() == QDBusMessage::ReplyMessage;
    }
    void emitSignal(const QString& path, const QString& interface, const char* name, const QString& signature,
                    const QVariantList& args) {
        call(path, kMock, "EmitSignal", {interface, QString::fromLatin1(name), signature, args});
    }
    void requestLock() { emitSignal(kSessionPath, "org.freedesktop.login1.Session", "Lock", "", {}); }
    void setLockedHint(bool locked) {
        call(kSessionPath, "org.freedesktop.login1.Session", "SetLockedHint", {locked});
    }
    void prepareForSleep(bool start) {
        emitSignal("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", "b", {start});
    }
    // A program that takes a screen saver's name, says it is active when asked and announces it.
    test::Child screenSaverSayingActive(const QString& name) {
        const QString path = QLatin1Char('/') + QString(name).replace(QLatin1Char('.'), QLatin1Char('/'));
        test::Child saver = bus.mock({name.toStdString(), path.toStdString(), name.toStdString()}, name, connection);
        auto ask = [&](const char* method, const QVariantList& args) {
            auto message = QDBusMessage::createMethodCall(name, path, kMock, QString::fromLatin1(method));
            message.setArguments(args);
            const QDBusMessage reply = connection.call(message);
            EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        };
        ask("AddMethod", {name, QStringLiteral("GetActive"), QString(), QStringLiteral("b"), QStringLiteral("ret = True")});
        ask("EmitSignal", {name, QStringLiteral("ActiveChanged"), QStringLiteral("b"), QVariantList{true}});
        return saver;
    }

    test::PrivateBus bus;
    QDBusConnection connection{QString()};
    test::Child logind;
    std::unique_ptr<LinuxSystemEvents> events;
};

TEST_F(SessionLockTest, TheGrabGivesWayToTheSessionsLockerAndComesBackAfterIt) {
    lockShield();
    GrabbingClient locker;
    EXPECT_FALSE(locker.grab()) << "the shield holds the keyboard and pointer";

    requestLock();
    ASSERT_TRUE(waitUntil([&] { return !platform->holdsInputGrab(); }));
    EXPECT_TRUE(locker.grab()) << "the locker gets them";
    ForeignWindow lockScreen(200, 200, 300, 300, 0x20a040);  // mapped above everything, as lockers do
    setLockedHint(true);
    ASSERT_TRUE(waitUntil([&] { return events->isSessionLocking(); }));
    platform->keepPanelsOnTop();  // as a change of the stacking order calls it
    qtRoundTrip();
    EXPECT_GT(position(lockScreen.id()), panelPlaces().second) << "the locker's window stays on top";
    locker.ungrab();
    // Locked: nothing is taken back while the locker's screen is up.
    EXPECT_TRUE(locker.grab());
    EXPECT_TRUE(panelsShown());
    locker.ungrab();
    setLockedHint(false);
    ASSERT_TRUE(waitUntil([&] { return platform->holdsInputGrab(); }));
    EXPECT_FALSE(locker.grab());
    EXPECT_TRUE(panelsShown());
    EXPECT_TRUE(waitUntil([&] { return position(lockScreen.id()) < panelPlaces().first; })) << "then the panels are";
}

// A program that owns a screen saver's name nobody held and says the screen is locked, with no
// locker taking the keyboard: the rest lock keeps the keyboard, and keys typed all the while never
// reach the covered window. A stand-in locker that does take the keyboard is let have it.
TEST_F(SessionLockTest, AMadeUpScreenSaverGetsNothingAndALockerThatTakesTheKeyboardDoes) {
    ForeignWindow window(100, 100, 400, 400, 0x2040e0);
    window.focus();
    lockShield();
    Tamperer tamperer;
    for (const QString& name : {QStringLiteral("org.gnome.ScreenSaver"), QStringLiteral("org.freedesktop.ScreenSaver")}) {
        test::Child saver = screenSaverSayingActive(name);
        ASSERT_TRUE(waitUntil([&] { return events->isAwaitingLocker(); })) << name.toStdString();
        EXPECT_TRUE(platform->isKeyboardOffered());
        xdotool("type ab");
        ASSERT_TRUE(waitUntil([&] { return !events->isAwaitingLocker(); })) << name.toStdString();
        EXPECT_FALSE(events->isSessionLocking());
        EXPECT_FALSE(platform->isGrabYielded());
        ASSERT_TRUE(waitUntil([&] { return platform->holdsInputGrab(); })) << name.toStdString();
        EXPECT_FALSE(tamperer.keyboardFree());
        EXPECT_TRUE(panelsShown());
        saver.stop();
        ASSERT_TRUE(waitUntil([&] { return !connection.interface()->isServiceRegistered(name).value(); }));
    }
    window.focusedWindow();
    window.pump();
    EXPECT_EQ(window.keyPresses, 0);

    // The stand-in locker: it claims the name and takes the keyboard once it is let go.
    test::Child saver = screenSaverSayingActive(QStringLiteral("org.gnome.ScreenSaver"));
    GrabbingClient locker;
    ASSERT_TRUE(waitUntil([&] { return locker.grab(); }));
    ASSERT_TRUE(waitUntil([&] { return events->isSessionLocking(); }));
    EXPECT_TRUE(platform->isGrabYielded());
    EXPECT_FALSE(platform->holdsInputGrab());
    locker.ungrab();
}

// While the keyboard is offered to a made-up screen saver's locker, another program holds Alt and
// presses Tab: the window manager's grab for its window cycling passes for a locker. Once Alt is let
// go that grab ends and the covered window gets the focus: the rest lock takes the keyboard back
// before any typed key reaches it.
TEST_F(SessionLockTest, AWindowManagersGrabPassingForALockerEndsTheLockWhenItEnds) {
    watchSession(10000, 10000);
    test::Child windowManager({"openbox", "--sm-disable"});
    ForeignWindow window(100, 100, 400, 400, 0x2040e0);
    window.focus();
    ASSERT_TRUE(waitUntil([&] { return window.focusedWindow() == window.id(); }));
    // Openbox is up (it takes in the focused window) before it is asked to cycle.
    ASSERT_TRUE(waitUntil([&] {
        return twoMonitorServer().run("xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'");
    })) << "openbox manages the screen";
    lockShield();
    window.pump();

    test::Child saver = screenSaverSayingActive(QStringLiteral("org.freedesktop.ScreenSaver"));
    ASSERT_TRUE(waitUntil([&] { return events->isAwaitingLocker(); }));
    xdotool("keydown alt");
    // Tab until openbox has the keyboard: a Tab that arrives while the shield's probe holds it is the shield's.
    ASSERT_TRUE(waitUntil([&] {
        xdotool("key Tab");
        return waitUntil([&] { return events->isSessionLocking(); }, 300);
    })) << "the window manager's grab passed";
    xdotool("keyup alt");
    ASSERT_TRUE(waitUntil([&] { return !events->isSessionLocking(); }));
    ASSERT_TRUE(waitUntil([&] { return platform->holdsInputGrab(); }));
    xdotool("type ab");
    xdotool("key Return");
    window.focusedWindow();  // a round trip: whatever was sent has arrived
    window.pump();
    EXPECT_EQ(window.keyPresses, 0);
    EXPECT_FALSE(Tamperer().keyboardFree());
    EXPECT_TRUE(panelsShown());
}

// A real screen locker from the distribution, started as a screen saver's lock is announced.
TEST_F(SessionLockTest, XSecureLockStartedUnderAScreenSaversLockGetsTheKeyboard) {
    if (access("/usr/bin/xsecurelock", X_OK) != 0) GTEST_SKIP() << "xsecurelock is not installed";
    watchSession(10000, 5000);
    lockShield();
    test::Child saver = screenSaverSayingActive(QStringLiteral("org.freedesktop.ScreenSaver"));
    ASSERT_TRUE(waitUntil([&] { return events->isAwaitingLocker(); }));
    test::Child locker({"xsecurelock"}, {{"XSECURELOCK_SAVER", "saver_blank"}, {"XSECURELOCK_NO_COMPOSITE", "1"}});
    ASSERT_TRUE(waitUntil([&] { return events->isSessionLocking(); }));
    EXPECT_TRUE(platform->isGrabYielded());
    EXPECT_FALSE(platform->holdsInputGrab());
    EXPECT_FALSE(Tamperer().keyboardFree()) << "xsecurelock holds it";
    locker.stop();
}

TEST_F(SessionLockTest, SleepAndALockRequestNobodyAnswersGiveTheGrabBackAfterwards) {
    watchSession(300);
    lockShield();
    GrabbingClient locker;
    prepareForSleep(true);
    ASSERT_TRUE(waitUntil([&] { return !platform->holdsInputGrab(); }));
    EXPECT_TRUE(locker.grab());
    locker.ungrab();
    prepareForSleep(false);
    ASSERT_TRUE(waitUntil([&] { return platform->holdsInputGrab(); }));
    EXPECT_FALSE(locker.grab());

    // No locker takes the session: after a while the shield holds the keyboard again.
    requestLock();
    ASSERT_TRUE(waitUntil([&] { return !platform->holdsInputGrab(); }));
    ASSERT_TRUE(waitUntil([&] { return platform->holdsInputGrab(); }));
    EXPECT_FALSE(locker.grab());

    // Unlocked by the owner while rest-locked no more: nothing is grabbed after the session's lock.
    controller->setLocked(false);
    EXPECT_FALSE(platform->holdsInputGrab());
    requestLock();
    ASSERT_TRUE(waitUntil([&] { return events->isSessionLocking(); }));
    setLockedHint(true);
    setLockedHint(false);
    ASSERT_TRUE(waitUntil([&] { return !events->isSessionLocking(); }));
    EXPECT_FALSE(platform->holdsInputGrab());
    EXPECT_TRUE(locker.grab());
    locker.ungrab();
}

}  // namespace
}  // namespace corvane
