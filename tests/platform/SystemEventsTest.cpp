#include <gtest/gtest.h>

#include <QDBusMessage>

#include <unistd.h>

#include <vector>

#include "platform/dbus/LinuxSystemEvents.h"
#include "TestSupport.h"

namespace corvane {
namespace {

const QString kLogin1 = QStringLiteral("org.freedesktop.login1");
const QString kMock = QStringLiteral("org.freedesktop.DBus.Mock");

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

        LinuxSystemEvents::Options options{connection, connection, QStringLiteral("c1"), x.display, 0, {}};
        // Xvfb has no DPMS extension, so display power comes from a stand-in here.
        options.displaysAsleep = [this] { return displaysAsleep; };
        events = std::make_unique<LinuxSystemEvents>(options);
        events->observe([this](SystemEvent event) { seen.push_back(event); });
        ASSERT_EQ(events->sessionPath(), QStringLiteral("/org/freedesktop/login1/session/c1"));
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
