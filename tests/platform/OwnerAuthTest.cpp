/*
 * Drives the owner check from end to end: PAM password checks, the prompt and its queue of
 * requests, the growing delay after wrong passwords, and a fingerprint reader mocked on a private
 * D-Bus. OwnerPromptTest builds a PromptAuthenticator whose callbacks append to `answers` and
 * `suspensions`; the tests type or click in the live prompt and compare those logs. Password and
 * fingerprint results arrive through the event loop and must be awaited, whereas cancelling and
 * withdrawing answer before the call returns. Tests that need PAM skip themselves without
 * pam_wrapper, since the check would otherwise reach the machine's own PAM setup.
 */
#include <gtest/gtest.h>

#include <QDBusMessage>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <fstream>
#include <optional>

#include "fakes/FakeScheduler.h"
#include "platform/auth/OwnerPrompt.h"
#include "platform/auth/PasswordThrottle.h"
#include "platform/auth/PromptAuthenticator.h"
#include "platform/pam/PamPasswordCheck.h"
#include "TestSupport.h"

namespace corvane {
namespace {

// The made-up account of the test PAM service (see CMakeLists.txt).
const std::string kUser = "corvane-owner";
const QString kPassword = QStringLiteral("right horse battery");

bool pamWrapped() { return qEnvironmentVariable("PAM_WRAPPER") == QLatin1String("1"); }

TEST(PamPasswordCheck, AcceptsOnlyTheRightPasswordOfTheRightUser) {
    if (!pamWrapped()) GTEST_SKIP() << "needs pam_wrapper";
    PamPasswordCheck pam("corvane");
    EXPECT_TRUE(pam.check(kUser, kPassword.toStdString()));
    EXPECT_FALSE(pam.check(kUser, "wrong horse battery"));
    EXPECT_FALSE(pam.check(kUser, ""));
    EXPECT_FALSE(pam.check("someone-else", kPassword.toStdString()));
    EXPECT_FALSE(pam.check("", kPassword.toStdString()));
}

TEST(PamPasswordCheck, UsesItsOwnServiceWhenInstalledAndLoginOtherwise) {
    QTemporaryDir etc, vendor;
    const std::vector<std::string> dirs{etc.path().toStdString(), vendor.path().toStdString()};
    EXPECT_EQ(PamPasswordCheck::defaultService(dirs), "login");
    // Only the second directory gets the file, so the search must go on past a directory that
    // lacks it.
    std::ofstream(vendor.path().toStdString() + "/corvane") << "auth required pam_deny.so\n";
    EXPECT_EQ(PamPasswordCheck::defaultService(dirs), "corvane");
}

class OwnerPromptTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also skips the test body. FingerprintTest inherits this, as it has no
        // SetUp of its own.
        if (!pamWrapped()) GTEST_SKIP() << "needs pam_wrapper";
    }

    std::unique_ptr<PromptAuthenticator> make(std::optional<QDBusConnection> fingerprintBus = std::nullopt,
                                              Scheduler* scheduler = nullptr) {
        PromptAuthenticator::Options options;
        // With a FakeScheduler here, password delays pass only when the test advances it, so no
        // test has to sit through them.
        options.scheduler = scheduler;
        options.pamService = "corvane";
        options.user = kUser;
        options.fingerprintBus = fingerprintBus;
        // Captures the fixture, which therefore has to outlive the authenticator; the tests keep
        // the authenticator in a local variable.
        options.suspendHotKeys = [this](bool suspended) { suspensions.push_back(suspended); };
        return std::make_unique<PromptAuthenticator>(options);
    }
    void ask(PromptAuthenticator& auth, const std::string& reason) {
        // An answer is logged without its request, so tests tell answers apart by their order and
        // number.
        auth.authenticate(reason, [this](bool ok) { answers.push_back(ok); });
    }
    // Returns void because the ASSERT macros need it; a failed one leaves only this helper, not
    // the calling test.
    static void type(OwnerPrompt* prompt, const QString& password) {
        auto* field = prompt->findChild<QLineEdit*>(QStringLiteral("password"));
        ASSERT_TRUE(field);
        // The field can be disabled, for instance during a throttle delay, and Return would then
        // submit nothing.
        ASSERT_TRUE(test::waitUntil([&] { return field->isEnabled(); }));
        field->setText(password);
        QTest::keyClick(field, Qt::Key_Return);
    }
    static void click(OwnerPrompt* prompt, const char* button) {
        QTest::mouseClick(prompt->findChild<QPushButton*>(QString::fromLatin1(button)), Qt::LeftButton);
    }

    std::vector<bool> suspensions;
    std::vector<bool> answers;
};

TEST_F(OwnerPromptTest, RightPasswordAfterAWrongOneAuthenticates) {
    auto auth = make();
    ask(*auth, "show your screen");
    OwnerPrompt* prompt = auth->currentPrompt();
    ASSERT_TRUE(prompt);
    EXPECT_TRUE(prompt->isVisible());
    EXPECT_EQ(prompt->message(), QStringLiteral("Corvane is trying to show your screen."));
    EXPECT_EQ(prompt->hint(), QStringLiteral("Enter your password to allow this."));
    EXPECT_EQ(suspensions, (std::vector<bool>{true}));  // Esc and the shortcut are let go meanwhile

    type(prompt, QStringLiteral("wrong horse battery"));
    ASSERT_TRUE(test::waitUntil([&] { return prompt->status() == QStringLiteral("Wrong password. Try again."); }));
    EXPECT_TRUE(answers.empty());
    EXPECT_TRUE(prompt->findChild<QLineEdit*>(QStringLiteral("password"))->text().isEmpty());

    type(prompt, kPassword);
    ASSERT_TRUE(test::waitUntil([&] { return !answers.empty(); }));
    EXPECT_EQ(answers, (std::vector<bool>{true}));
    // The keys are handed back by the time the answer is seen, with one true and one false for the
    // prompt however many passwords it took.
    EXPECT_EQ(suspensions, (std::vector<bool>{true, false}));
    EXPECT_EQ(auth->currentPrompt(), nullptr);
}

TEST_F(OwnerPromptTest, CancelEscapeAndTooManyWrongPasswordsAnswerFalse) {
    auto auth = make();
    ask(*auth, "switch the shield off");
    click(auth->currentPrompt(), "cancel");
    ask(*auth, "switch the shield off");
    QTest::keyClick(auth->currentPrompt(), Qt::Key_Escape);
    ask(*auth, "quit Corvane");
    for (int i = 0; i < OwnerPrompt::kMaxPasswordAttempts; ++i) {
        // The last attempt destroys the prompt, which turns a QPointer null where a plain pointer
        // would dangle. The wait below ends when the prompt is gone or its status has moved on
        // from checking, so each password gets its verdict before the next is typed.
        QPointer<OwnerPrompt> prompt = auth->currentPrompt();
        ASSERT_TRUE(prompt);
        type(prompt, QStringLiteral("not it %1").arg(i));
        // The last wrong password closes the prompt.
        ASSERT_TRUE(test::waitUntil([&] { return !prompt || !prompt->status().startsWith(QStringLiteral("Checking")); }));
    }
    ASSERT_TRUE(test::waitUntil([&] { return answers.size() == 3; }));
    EXPECT_EQ(answers, (std::vector<bool>{false, false, false}));
}

TEST_F(OwnerPromptTest, RequestsAreAskedOneAtATimeInOrder) {
    auto auth = make();
    ask(*auth, "show your screen");
    // This one only joins the queue. Its prompt opens inside the click that cancels the first,
    // which is why the test can look at it without waiting.
    ask(*auth, "quit Corvane");
    EXPECT_EQ(auth->currentPrompt()->message(), QStringLiteral("Corvane is trying to show your screen."));
    click(auth->currentPrompt(), "cancel");
    ASSERT_TRUE(auth->currentPrompt());
    EXPECT_EQ(auth->currentPrompt()->message(), QStringLiteral("Corvane is trying to quit Corvane."));
    type(auth->currentPrompt(), kPassword);
    ASSERT_TRUE(test::waitUntil([&] { return answers.size() == 2; }));
    EXPECT_EQ(answers, (std::vector<bool>{false, true}));
    EXPECT_EQ(suspensions, (std::vector<bool>{true, false}));  // held across both prompts
}

TEST_F(OwnerPromptTest, WithdrawingAReasonDropsItsRequestsAndKeepsTheOthers) {
    auto auth = make();
    std::vector<QWidget*> shown;
    QObject::connect(auth.get(), &PromptAuthenticator::promptChanged, [&](QWidget* p) { shown.push_back(p); });
    ask(*auth, "show your screen");
    ask(*auth, "show your screen");
    ask(*auth, "quit Corvane");
    ask(*auth, "show your screen");
    OwnerPrompt* first = auth->currentPrompt();
    // Three of the four requests carry this reason: the one on screen and two waiting, one on
    // either side of the quit request. All three are answered false within the call.
    auth->withdraw("show your screen");
    EXPECT_EQ(answers, (std::vector<bool>{false, false, false}));
    ASSERT_TRUE(auth->currentPrompt());
    EXPECT_NE(auth->currentPrompt(), first);
    EXPECT_EQ(auth->currentPrompt()->message(), QStringLiteral("Corvane is trying to quit Corvane."));
    // Exactly two changes: from the first prompt straight to the quit prompt, with no null between
    // them and no prompt for a withdrawn request.
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0], first);
    EXPECT_EQ(shown[1], auth->currentPrompt());

    auth->withdraw("show your screen");  // nothing left of it: the quit prompt stays
    ASSERT_TRUE(auth->currentPrompt());
    click(auth->currentPrompt(), "cancel");
    EXPECT_EQ(answers, (std::vector<bool>{false, false, false, false}));
    EXPECT_EQ(auth->currentPrompt(), nullptr);
    EXPECT_EQ(shown.back(), nullptr);
    EXPECT_EQ(suspensions, (std::vector<bool>{true, false}));
}

TEST(PasswordThrottle, AfterThreeWrongAnswersEachTryWaitsTwiceAsLongUpToHalfAMinute) {
    // From the third wrong answer the wait is 2 to the power of (wrong - 3) seconds, capped at 30:
    // 7 gives 16, and 8 would give 32 but gives 30. The count of 5000 checks that a huge exponent
    // still ends at the cap.
    const std::vector<std::pair<int, double>> waits = {{0, 0}, {1, 0}, {2, 0},  {3, 1},   {4, 2},    {5, 4},
                                                       {6, 8}, {7, 16}, {8, 30}, {9, 30}, {100, 30}, {5000, 30}};
    for (const auto& [wrong, wait] : waits) EXPECT_EQ(PasswordThrottle::waitAfter(wrong), wait) << wrong;

    PasswordThrottle throttle;
    // Four wrong answers at time 10 mean a wait of 2 seconds, ending at 12. At 11.5 half a second
    // is left, and at 13 the result is 0 and not negative.
    for (int i = 0; i < 4; ++i) throttle.wrongAnswer(10);
    EXPECT_EQ(throttle.remaining(10), 2);
    EXPECT_EQ(throttle.remaining(11.5), 0.5);
    EXPECT_EQ(throttle.remaining(13), 0);
    throttle.rightAnswer();
    throttle.wrongAnswer(20);
    EXPECT_EQ(throttle.remaining(20), 0) << "a right answer starts the count again";
}

TEST_F(OwnerPromptTest, WrongPasswordsSlowTheNextTriesAcrossPromptsUntilTheRightOne) {
    FakeScheduler scheduler;
    auto auth = make(std::nullopt, &scheduler);
    // Looked up afresh on each use, because the field belongs to a prompt that is replaced during
    // the test.
    auto field = [&] { return auth->currentPrompt()->findChild<QLineEdit*>(QStringLiteral("password")); };
    // Submits a bad password and waits for its outcome: the expected status, or a different
    // current prompt if the attempt closed this one. The prompts are compared first so that the
    // status of a closed prompt is not read. When the prompt closes the status does not matter,
    // hence the empty string for the third try.
    auto wrong = [&](const QString& expectedStatus) {
        OwnerPrompt* prompt = auth->currentPrompt();
        type(prompt, QStringLiteral("guess"));
        ASSERT_TRUE(test::waitUntil([&] { return auth->currentPrompt() != prompt || prompt->status() == expectedStatus; }))
            << prompt->status().toStdString();
    };
    // Three free tries close the first prompt; the next prompt makes the fourth wait a second.
    ask(*auth, "show your screen");
    wrong(QStringLiteral("Wrong password. Try again."));
    wrong(QStringLiteral("Wrong password. Try again."));
    wrong(QString());
    ASSERT_TRUE(test::waitUntil([&] { return answers.size() == 1; }));
    ask(*auth, "show your screen");
    EXPECT_EQ(auth->currentPrompt()->status(), QStringLiteral("Try again in 1 second."));
    EXPECT_FALSE(field()->isEnabled());
    QTest::keyClick(field(), Qt::Key_Return);  // nothing to submit while waiting
    // Stops just short of the second and then lands on it, pinning down the moment the field opens
    // again.
    scheduler.advance(0.9);
    EXPECT_FALSE(field()->isEnabled());
    scheduler.advance(0.1);
    EXPECT_TRUE(field()->isEnabled());
    EXPECT_EQ(auth->currentPrompt()->status(), QString());

    // Each further wrong answer doubles the wait, counted down in the prompt.
    wrong(QStringLiteral("Try again in 2 seconds."));
    scheduler.advance(1);
    EXPECT_EQ(auth->currentPrompt()->status(), QStringLiteral("Try again in 1 second."));
    scheduler.advance(1);
    ASSERT_TRUE(field()->isEnabled());
    // The fifth wrong password since the count began, three of them in the first prompt, so the
    // wait is 2 to the power of 2, or 4 seconds.
    wrong(QStringLiteral("Try again in 4 seconds."));
    scheduler.advance(3);
    EXPECT_FALSE(field()->isEnabled());
    scheduler.advance(1);
    // This prompt has now used two of its three tries; another wrong password would close it, so
    // the right one comes next.
    ASSERT_TRUE(field()->isEnabled());

    // The right one is taken and starts the count again.
    type(auth->currentPrompt(), kPassword);
    ASSERT_TRUE(test::waitUntil([&] { return answers.size() == 2; }));
    EXPECT_EQ(answers.back(), true);
    ask(*auth, "quit Corvane");
    EXPECT_TRUE(field()->isEnabled());
    // With the count back at zero, a first wrong answer brings the plain message and no delay.
    wrong(QStringLiteral("Wrong password. Try again."));
    EXPECT_TRUE(field()->isEnabled());
}

class FingerprintTest : public OwnerPromptTest {
protected:
    // Call this first in a test: it opens the connection that make(), verifyStatus() and calls()
    // depend on. `fingers` is JSON handed to the mock's template and sets which fingers are
    // enrolled.
    void start(const char* fingers) {
        ASSERT_FALSE(bus.address.empty());
        connection = bus.connect();
        const std::string stub = CORVANE_TEST_FPRINT_TEMPLATE;
        fprintd = bus.mock({"--system", "--template", stub, "--parameters", fingers},
                           QStringLiteral("net.reactivated.Fprint"), connection);
    }
    // Has the mock send the reader's signal. The second value, true, says this verification is
    // finished, so another touch needs a new VerifyStart. The prompt reacts only when the event
    // loop runs, so callers wait for the effect.
    void verifyStatus(const char* result) {
        auto message = QDBusMessage::createMethodCall("net.reactivated.Fprint", kDevice, "org.freedesktop.DBus.Mock",
                                                      "EmitSignal");
        message << QStringLiteral("net.reactivated.Fprint.Device") << QStringLiteral("VerifyStatus")
                << QStringLiteral("sb") << QVariantList{QString::fromLatin1(result), true};
        EXPECT_EQ(connection.call(message).type(), QDBusMessage::ReplyMessage);
    }
    // How often the reader was asked for `method`.
    int calls(const char* method) {
        return test::mockCalls(connection, QStringLiteral("net.reactivated.Fprint"), kDevice, QString::fromLatin1(method));
    }

    static inline const QString kDevice = QStringLiteral("/net/reactivated/Fprint/Device/0");
    // Declared before the mock process, so the bus is still there when the mock is torn down.
    test::PrivateBus bus;
    // An unconnected placeholder until start() replaces it.
    QDBusConnection connection{QString()};
    test::Child fprintd;
};

TEST_F(FingerprintTest, AMatchingFingerAuthenticatesAfterOneThatDidNotMatch) {
    start(R"({"fingers": ["right-index-finger"]})");
    auto auth = make(connection);
    ask(*auth, "show your screen");
    OwnerPrompt* prompt = auth->currentPrompt();
    // The hint mentions the reader only once it has reported an enrolled finger, which happens
    // after the prompt is already open.
    ASSERT_TRUE(test::waitUntil([&] {
        return prompt->hint() == QStringLiteral("Touch the fingerprint reader or enter your password to allow this.");
    }));
    EXPECT_EQ(calls("Claim"), 1);

    verifyStatus("verify-no-match");
    // One start came from opening the prompt and the second follows the failed match.
    ASSERT_TRUE(test::waitUntil([&] { return calls("VerifyStart") == 2; }));  // the reader waits again
    EXPECT_EQ(prompt->status(), QStringLiteral("Fingerprint not recognised. Try again."));
    EXPECT_TRUE(answers.empty());

    verifyStatus("verify-match");
    ASSERT_TRUE(test::waitUntil([&] { return !answers.empty(); }));
    EXPECT_EQ(answers, (std::vector<bool>{true}));
    // The answer does not wait for the reader to be let go, so the release is awaited separately.
    EXPECT_TRUE(test::waitUntil([&] { return calls("Release") == 1; }));
}

TEST_F(FingerprintTest, WithoutEnrolledFingersOnlyThePasswordIsAsked) {
    start(R"({"fingers": []})");
    auto auth = make(connection);
    ask(*auth, "show your screen");
    OwnerPrompt* prompt = auth->currentPrompt();
    // Without this wait, the zero claims checked at the end could just mean that the reader had
    // not been asked yet.
    ASSERT_TRUE(test::waitUntil([&] { return calls("ListEnrolledFingers") == 1; }));
    type(prompt, kPassword);
    ASSERT_TRUE(test::waitUntil([&] { return !answers.empty(); }));
    EXPECT_EQ(answers, (std::vector<bool>{true}));
    EXPECT_EQ(calls("Claim"), 0);
}

TEST_F(FingerprintTest, CancellingReleasesTheReader) {
    start(R"({"fingers": ["left-thumb"]})");
    auto auth = make(connection);
    ask(*auth, "quit Corvane");
    OwnerPrompt* prompt = auth->currentPrompt();
    // Cancelling before the reader is in use would leave nothing to release, so the test waits for
    // the verification to begin.
    ASSERT_TRUE(test::waitUntil([&] { return calls("VerifyStart") == 1; }));
    click(prompt, "cancel");
    EXPECT_EQ(answers, (std::vector<bool>{false}));
    EXPECT_TRUE(test::waitUntil([&] { return calls("Release") == 1; }));
    verifyStatus("verify-match");  // too late: the answer stays
    // Lets the late signal be delivered; if it still counted, a second answer, true, would show up
    // in the log.
    QCoreApplication::processEvents();
    EXPECT_EQ(answers, (std::vector<bool>{false}));
}

}  // namespace
}  // namespace corvane
