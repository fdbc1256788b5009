// The watchdog Corvane starts, against a stand-in logind on a private system bus.
#include <sys/wait.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <QDBusMessage>
#include <QDBusMetaType>

#include <gtest/gtest.h>

#include "platform/TestSupport.h"
#include "program/CorvaneApp.h"
#include "program/LockWatchdog.h"

namespace corvane {
namespace {

const QString kLogin1 = QStringLiteral("org.freedesktop.login1");

struct Ending {
    const char* name;
    std::vector<char> said;  // L covered, U uncovered, R the owner quit (or a relaunch), N lock now
    int locks;
};

// Covered means covered, rest-locked or not. Also asked to lock while Corvane goes on: when the
// rest lock cannot keep the keyboard.
TEST(LockWatchdog, CorvaneEndingWhileCoveredHasLogindLockTheSession) {
    test::PrivateBus bus;
    ASSERT_FALSE(bus.address.empty()) << "dbus-daemon did not start";
    QDBusConnection connection = bus.connect();
    test::Child logind = bus.mock({"--system", "--template", "logind"}, kLogin1, connection);
    const auto lockCalls = [&] {
        return test::mockCalls(connection, kLogin1, QStringLiteral("/org/freedesktop/login1"),
                               QStringLiteral("LockSession"));
    };
    // The watchdog inherits these.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address.c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    setenv("XDG_SESSION_ID", "c1", 1);

    const std::vector<Ending> endings = {
        {"never covered", {}, 0},
        {"ended while covered", {'L'}, 1},
        {"covered, then uncovered", {'L', 'U'}, 0},
        {"uncovered, covered again", {'L', 'U', 'L'}, 1},
        {"the owner quit while covered, or an update relaunched", {'L', 'R'}, 0},
        {"asked to lock at once, then uncovered", {'L', 'N', 'U'}, 1},
        {"asked to lock at once, then ended while covered", {'L', 'N'}, 2},
    };
    int expected = 0;
    for (const auto& ending : endings) {
        SCOPED_TRACE(ending.name);
        auto watchdog = std::make_optional<LockWatchdog>(CORVANE_WATCHDOG);
        ASSERT_TRUE(watchdog->isRunning());
        const pid_t pid = watchdog->pid();
        for (char said : ending.said) {
            if (said == 'R') {
                watchdog->release();
            } else if (said == 'N') {
                watchdog->lockNow();
            } else {
                watchdog->setCovered(said == 'L');
            }
        }
        watchdog.reset();  // as the kernel closes the socket of a killed Corvane
        waitpid(pid, nullptr, 0);  // done (or already reaped)
        expected += ending.locks;
        EXPECT_EQ(lockCalls(), expected);
    }
    unsetenv("XDG_SESSION_ID");
}

struct Line {
    AppModel::UncoverCause cause;
    std::optional<ShieldReason> shown;
    bool isEnabled;
    const char* text;
};

TEST(TerminalLines, EachUncoverNamesItsRealCause) {
    using Cause = AppModel::UncoverCause;
    const std::vector<Line> lines = {
        {Cause::request, ShieldReason::absent, true, "shown on request"},
        {Cause::engine, ShieldReason::absent, true, "you are back"},
        {Cause::engine, ShieldReason::lookAway, true, "you looked back"},
        {Cause::engine, ShieldReason::onlooker, true, "the onlooker is gone"},
        {Cause::owner, ShieldReason::absent, true, "unlocked by the owner"},
        {Cause::stop, ShieldReason::absent, true, "camera stopped"},
        {Cause::stop, ShieldReason::absent, false, "shield switched off"},
    };
    for (const auto& line : lines) EXPECT_STREQ(uncoverText(line.cause, line.shown, line.isEnabled), line.text);
}

}  // namespace
}  // namespace corvane
