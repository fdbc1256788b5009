#include <gtest/gtest.h>

#include <QDBusMessage>
#include <QSignalSpy>

#include <unistd.h>
#include <xcb/xcb.h>

#include <functional>
#include <vector>

#include "platform/dbus/LinuxSystemEvents.h"
#include "TestSupport.h"

namespace corvane {
namespace {

const QString kLogin1 = QStringLiteral("org.freedesktop.login1");
const QString kMock = QStringLiteral("org.freedesktop.DBus.Mock");

// A screen locker's hold on the keyboard: another client's grab on the server.
class KeyboardHolder {
public:
    explicit KeyboardHolder(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {}
    ~KeyboardHolder() { xcb_disconnect(c_); }
    bool grab() {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
        auto* reply = xcb_grab_keyboard_reply(
            c_, xcb_grab_keyboard(c_, 0, root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC), nullptr);
        const bool ok = reply && reply->status == XCB_GRAB_STATUS_SUCCESS;
        std::free(reply);
        return ok;
    }
    void ungrab() {
        xcb_ungrab_keyboard(c_, XCB_CURRENT_TIME);
        std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));  // round trip
    }

private:
    xcb_connection_t* c_;
};

class SystemEventsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(bus.address.empty()) << "dbus-daemon did not start";
        ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
        connection = bus.connect();
        ASSERT_TRUE(connection.isConnected());
        logind = bus.mock({"--system", "--template", "logind"}, kLogin1, connection);
        screenSaver = bus.mock({"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                "org.freedesktop.ScreenSaver"},
                               QStringLiteral("org.freedesktop.ScreenSaver"), connection);
        ASSERT_TRUE(call(kLogin1, "/org/freedesktop/login1", kMock, "AddSession",
                         {QStringLiteral("c1"), QStringLiteral("seat0"), uint(getuid()), QStringLiteral("owner"), true}));

        watch(2000);
        ASSERT_EQ(events->sessionPath(), QStringLiteral("/org/freedesktop/login1/session/c1"));
    }
    // How long a screen saver's lock waits for a locker.
    void watch(int lockerWaitMilliseconds) {
        events.reset();
        LinuxSystemEvents::Options options{connection, connection, QStringLiteral("c1"), x.display, 0, {}};
        // Xvfb has no DPMS extension, so display power comes from a stand-in here.
        options.displaysAsleep = [this] { return displaysAsleep; };
        options.lockerWaitMilliseconds = lockerWaitMilliseconds;
        if (keyboardTaken) options.keyboardTaken = keyboardTaken;
        events = std::make_unique<LinuxSystemEvents>(options);
        events->observe([this](SystemEvent event) { seen.push_back(event); });
    }

    bool call(const QString& service, const QString& path, const QString& interface, const QString& method,
              const QVariantList& args) {
        auto message = QDBusMessage::createMethodCall(service, path, interface, method);
        message.setArguments(args);
        const QDBusMessage reply = connection.call(message);
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        return reply.type() == QDBusMessage::ReplyMessage;
    }
    void emitSleep(bool start) {
        call(kLogin1, "/org/freedesktop/login1", kMock, "EmitSignal",
             {QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"), QStringLiteral("b"),
              QVariantList{start}});
    }
    void setLockedHint(bool locked) {
        call(kLogin1, "/org/freedesktop/login1/session/c1", "org.freedesktop.login1.Session", "SetLockedHint",
             {locked});
    }
    void setScreenSaver(bool active) {
        // What the screen saver answers when asked, then its announcement.
        call("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", kMock, "AddMethod",
             {QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("GetActive"), QString(), QStringLiteral("b"),
              active ? QStringLiteral("ret = True") : QStringLiteral("ret = False")});
        call("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", kMock, "EmitSignal",
             {QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("ActiveChanged"), QStringLiteral("b"),
              QVariantList{active}});
    }
    bool expectSeen(const std::vector<SystemEvent>& expected) {
        test::waitUntil([&] { return seen.size() >= expected.size(); });
        return seen == expected;
    }

    test::PrivateBus bus;
    test::PrivateX x;
    QDBusConnection connection{QString()};
    test::Child logind, screenSaver;
    std::unique_ptr<LinuxSystemEvents> events;
    std::vector<SystemEvent> seen;
    std::optional<bool> displaysAsleep = false;
    std::function<std::optional<bool>()> keyboardTaken;  // empty: the watcher's own look
};

TEST_F(SystemEventsTest, SleepAndWakeComeFromLogind) {
    emitSleep(true);
    emitSleep(false);
    EXPECT_TRUE(expectSeen({SystemEvent::willSleep, SystemEvent::didWake}));
}

TEST_F(SystemEventsTest, AWakeWithoutASleepIsPassedOnAsItCame) {
    emitSleep(false);
    EXPECT_TRUE(expectSeen({SystemEvent::didWake}));
}

TEST_F(SystemEventsTest, LockAndUnlockComeFromTheSessionsLockedHint) {
    setLockedHint(true);
    ASSERT_TRUE(expectSeen({SystemEvent::screenIsLocked}));
    setLockedHint(true);  // no change, no event
    setLockedHint(false);
    EXPECT_TRUE(expectSeen({SystemEvent::screenIsLocked, SystemEvent::screenIsUnlocked}));
}

TEST_F(SystemEventsTest, ScreenSaverAndLockedHintTogetherMakeOneLockCycle) {
    KeyboardHolder locker(x.display);
    ASSERT_TRUE(locker.grab());
    setScreenSaver(true);
    ASSERT_TRUE(expectSeen({SystemEvent::screenIsLocked}));
    setLockedHint(true);
    setScreenSaver(false);  // still locked by the session
    setLockedHint(false);
    EXPECT_TRUE(expectSeen({SystemEvent::screenIsLocked, SystemEvent::screenIsUnlocked}));
}

// Signals anyone on the bus could send: the names and paths of the real services, or none at all.
TEST_F(SystemEventsTest, ForgedSignalsFromAnotherConnectionChangeNothing) {
    QDBusConnection intruder = bus.connect();
    ASSERT_TRUE(intruder.isConnected());
    const auto forge = [&](const QString& path, const QString& interface, const QString& member, QVariantList args) {
        auto signal = QDBusMessage::createSignal(path, interface, member);
        signal.setArguments(args);
        EXPECT_TRUE(intruder.send(signal));
        // Also sent straight to us, as a unicast signal.
        signal = QDBusMessage::createTargetedSignal(connection.baseService(), path, interface, member);
        signal.setArguments(args);
        EXPECT_TRUE(intruder.send(signal));
    };
    forge("/fake", "org.freedesktop.ScreenSaver", "ActiveChanged", {true});
    forge("/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "ActiveChanged", {true});
    forge("/org/gnome/ScreenSaver", "org.gnome.ScreenSaver", "ActiveChanged", {true});
    forge("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", {true});
    forge("/org/freedesktop/login1/session/c1", "org.freedesktop.login1.Session", "Lock", {});
    forge("/org/freedesktop/login1/session/c1", "org.freedesktop.DBus.Properties", "PropertiesChanged",
          {QStringLiteral("org.freedesktop.login1.Session"), QVariantMap{{QStringLiteral("LockedHint"), true}},
           QStringList()});
    // A signal from the real screen saver that says it is active, while asked it says it is not.
    call("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", kMock, "AddMethod",
         {QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("GetActive"), QString(), QStringLiteral("b"),
          QStringLiteral("ret = False")});
    call("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", kMock, "EmitSignal",
         {QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("ActiveChanged"), QStringLiteral("b"),
          QVariantList{true}});
    // The intruder's signals reached the bus before this call answers; then a real sleep follows.
    EXPECT_TRUE(intruder.interface()->isServiceRegistered(kLogin1).value());
    emitSleep(false);
    EXPECT_TRUE(expectSeen({SystemEvent::didWake}));
    EXPECT_FALSE(events->isSessionLocking());
}

// Any program may own a screen saver's name nobody holds, and say it is active when asked.
TEST_F(SystemEventsTest, AScreenSaversLockCountsOnlyOnceALockerHoldsTheKeyboard) {
    watch(300);
    QSignalSpy awaited(events.get(), &LinuxSystemEvents::lockerAwaited);
    QSignalSpy locking(events.get(), &LinuxSystemEvents::sessionLockingChanged);
    setScreenSaver(true);
    ASSERT_TRUE(test::waitUntil([&] { return awaited.count() == 2; }));
    EXPECT_EQ(awaited.at(0).at(0).toBool(), true) << "the keyboard is offered";
    EXPECT_EQ(awaited.at(1).at(0).toBool(), false) << "and taken back when nobody took it";
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(locking.count(), 0);
    EXPECT_FALSE(events->isSessionLocking());

    // The same owner saying it again is not asked about again.
    setScreenSaver(true);
    emitSleep(false);
    ASSERT_TRUE(expectSeen({SystemEvent::didWake}));
    EXPECT_EQ(awaited.count(), 2);

    // A locker that takes the keyboard under the name: the lock is believed.
    screenSaver.stop();
    ASSERT_TRUE(test::waitUntil([&] {
        return !connection.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.ScreenSaver")).value();
    }));
    screenSaver = bus.mock({"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver"},
                           QStringLiteral("org.freedesktop.ScreenSaver"), connection);
    setScreenSaver(true);
    ASSERT_TRUE(test::waitUntil([&] { return events->isAwaitingLocker(); }));
    KeyboardHolder locker(x.display);
    ASSERT_TRUE(locker.grab());
    ASSERT_TRUE(expectSeen({SystemEvent::didWake, SystemEvent::screenIsLocked}));
    EXPECT_TRUE(events->isSessionLocking());
    EXPECT_FALSE(events->isAwaitingLocker());
    setScreenSaver(false);
    EXPECT_TRUE(expectSeen({SystemEvent::didWake, SystemEvent::screenIsLocked, SystemEvent::screenIsUnlocked}));
}

// A grab that passed for a locker while the keyboard was offered (a window manager's Alt+Tab) ends
// soon after; a locker's lasts as long as the lock.
TEST_F(SystemEventsTest, AScreenSaversLockEndsOnceNoLockerHoldsTheKeyboard) {
    KeyboardHolder prober(x.display);
    int looks = 0;
    keyboardTaken = [&]() -> std::optional<bool> {
        ++looks;
        if (!prober.grab()) return true;
        prober.ungrab();
        return false;
    };
    watch(2000);
    KeyboardHolder locker(x.display);
    ASSERT_TRUE(locker.grab());
    setScreenSaver(true);
    ASSERT_TRUE(expectSeen({SystemEvent::screenIsLocked}));

    // Held on: the lock stays however often it is looked at.
    const int lockedAt = looks;
    ASSERT_TRUE(test::waitUntil([&] { return looks >= lockedAt + 10; }));
    EXPECT_TRUE(expectSeen({SystemEvent::screenIsLocked}));
    EXPECT_TRUE(events->isSessionLocking());

    // Let go while the screen saver still says it is active: the lock is over, and its word is
    // not taken again.
    locker.ungrab();
    ASSERT_TRUE(expectSeen({SystemEvent::screenIsLocked, SystemEvent::screenIsUnlocked}));
    EXPECT_FALSE(events->isSessionLocking());
    const int unlockedAt = looks;
    setScreenSaver(true);
    emitSleep(false);
    ASSERT_TRUE(expectSeen({SystemEvent::screenIsLocked, SystemEvent::screenIsUnlocked, SystemEvent::didWake}));
    EXPECT_FALSE(events->isAwaitingLocker());
    EXPECT_EQ(looks, unlockedAt) << "nothing is looked at any more";
}

// A real unlock: the locker lets go as the screen saver turns inactive, before it says so.
TEST_F(SystemEventsTest, ALockerLettingGoAsTheScreenSaverEndsIsAnUnlockLikeAnyOther) {
    KeyboardHolder locker(x.display);
    for (int cycle = 0; cycle < 2; ++cycle) {
        // Our side may still be looking at who holds the keyboard after the last cycle, and hold it
        // for that moment: a locker tries again, as this one does.
        ASSERT_TRUE(test::waitUntil([&] { return locker.grab(); })) << "cycle " << cycle;
        setScreenSaver(true);
        ASSERT_TRUE(test::waitUntil([&] { return events->isSessionLocking(); })) << "cycle " << cycle;
        call("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", kMock, "AddMethod",
             {QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("GetActive"), QString(),
              QStringLiteral("b"), QStringLiteral("ret = False")});
        locker.ungrab();
        ASSERT_TRUE(test::waitUntil([&] { return !events->isSessionLocking(); })) << "cycle " << cycle;
    }
    EXPECT_TRUE(expectSeen({SystemEvent::screenIsLocked, SystemEvent::screenIsUnlocked, SystemEvent::screenIsLocked,
                            SystemEvent::screenIsUnlocked}));
}

TEST_F(SystemEventsTest, DisplaySleepAndWakeAreReportedOnChangesOfPower) {
    events->checkDisplayPower();
    EXPECT_TRUE(seen.empty());  // the state at start is no change
    displaysAsleep = true;
    events->checkDisplayPower();
    events->checkDisplayPower();
    displaysAsleep = std::nullopt;  // unreadable: nothing is concluded
    events->checkDisplayPower();
    displaysAsleep = false;
    events->checkDisplayPower();
    EXPECT_EQ(seen, (std::vector<SystemEvent>{SystemEvent::screensDidSleep, SystemEvent::screensDidWake}));
}

TEST(SystemEventsWithoutPeers, NothingIsReportedAndNothingFails) {
    test::PrivateBus bus;
    test::PrivateX x;  // no DPMS here
    auto connection = bus.connect();
    LinuxSystemEvents events({connection, connection, QString(), x.display, 0, {}});
    int seen = 0;
    events.observe([&](SystemEvent) { ++seen; });
    events.checkDisplayPower();
    EXPECT_TRUE(events.sessionPath().isEmpty());
    EXPECT_EQ(seen, 0);
}

}  // namespace
}  // namespace corvane
