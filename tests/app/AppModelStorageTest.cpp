/*
 * Checks what the model tells the user when its settings can't be saved, when stored numbers are
 * out of range, and when the keyring refuses to save or delete face prints. A test puts a failure
 * into the fake store, or hands a store report to the fake detector, then compares the model's
 * texts with what is left in the store. Stored values have to be set before make() or watching(),
 * because the model acts on them while it starts. Timers and queued work move when the test runs
 * the scheduler.
 */
#include <QLoggingCategory>
#include <QStringList>

#include "AppModelHarness.h"

namespace corvane {
namespace {

// A Qt message handler is a plain function and can't capture a local list, so the list is reached
// through this pointer. While it is null, messages are dropped.
QStringList* capturedLines = nullptr;
void captureLine(QtMsgType, const QMessageLogContext&, const QString& message) {
    if (capturedLines) capturedLines->append(message);
}

class SettingsStorage : public ModelHarness {};

TEST_F(SettingsStorage, ASaveThatFailsIsSaidWithItsReasonUntilAChangeIsSavedAgain) {
    make();
    scheduler.runPending();
    EXPECT_EQ(model->statusText(), std::nullopt);
    EXPECT_EQ(model->menuBarSymbol(), "eye.slash.circle");

    // Counts signals, to show that the problem is announced when it changes: 1 for the first
    // failure, 2 for the new reason, 3 when it is gone.
    int notified = 0;
    QObject::connect(model.get(), &AppModel::settingsProblemChanged, [&] { ++notified; });
    store.failing = "the disk is full";
    model->updatePreferences([](Preferences& p) { p.dimming = 0.2; });
    EXPECT_EQ(model->settingsProblem(), "the disk is full");
    EXPECT_FALSE(model->settingsSavedAgain());
    EXPECT_EQ(model->statusText(), "Settings can’t be saved: the disk is full");
    EXPECT_EQ(model->menuBarSymbol(), "eye.trianglebadge.exclamationmark");

    // Every change tries again; the same reason is not said again.
    store.failing = "the disk is read-only";
    model->updatePreferences([](Preferences& p) { p.dimming = 0.3; });
    EXPECT_EQ(model->settingsProblem(), "the disk is read-only");
    EXPECT_EQ(notified, 2);

    // Ending the failure is not enough. The model learns of it from the next save, so a change has
    // to follow.
    store.failing.reset();
    model->updatePreferences([](Preferences& p) { p.dimming = 0.35; });
    EXPECT_EQ(model->settingsProblem(), std::nullopt);
    EXPECT_TRUE(model->settingsSavedAgain());
    EXPECT_EQ(model->statusText(), std::nullopt);
    EXPECT_EQ(model->menuBarSymbol(), "eye.slash.circle");
    EXPECT_EQ(notified, 3);
}

TEST_F(SettingsStorage, WhileWatchingTheStatusKeepsSayingWhatTheShieldDoes) {
    watching();
    store.failing = "the disk is full";
    // Any change would do here, since it is the save it causes that fails. The problem is then
    // added after "Watching." and doesn't replace it.
    model->updatePreferences([](Preferences& p) { p.onlookersEnabled = false; });
    EXPECT_EQ(model->statusText(), "Watching. Settings can’t be saved: the disk is full");
}

// Numbers the settings window could never have written are brought into its ranges before the
// model and the engine see them; the stored bytes stay as they were until the user changes something.
TEST_F(SettingsStorage, StoredNumbersOutsideTheWindowsRangesAreLimitedAndSaidOnce) {
    // Both ends of the ranges are crossed: 1e308 is cut to 10 and -5 raised to 10. The 45 for
    // lookUpAllowance is within its range and has to come through untouched and without a log
    // line.
    store.setData(storedKey::preferences,
                  R"({"absentDelay":1e308,"lookAwayDelay":0,"headTurnAllowance":-5,"lockAfterAbsent":1e9,)"
                  R"("onlookerReach":100,"dimming":1,"lookUpAllowance":45})");
    // Taken before the model exists, so that the later comparison shows that loading wrote nothing
    // back.
    const auto stored = store.data(storedKey::preferences);

    QStringList lines;
    capturedLines = &lines;
    // The handler has to be in place before watching(), where the stored numbers are read and the
    // lines are logged.
    const auto previous = qInstallMessageHandler(captureLine);
    watching();
    // Undone before the first check: a failing ASSERT leaves the test at once, and the pointer
    // would then outlive the local list.
    qInstallMessageHandler(previous);
    capturedLines = nullptr;

    const Preferences& p = model->preferences();
    EXPECT_EQ(p.absentDelay, 10);
    EXPECT_EQ(p.lookAwayDelay, 0.1);
    EXPECT_EQ(p.headTurnAllowance, 10);
    EXPECT_EQ(p.lockAfterAbsent, 120);
    EXPECT_EQ(p.onlookerReach, 4);
    EXPECT_EQ(p.dimming, 0.6);
    EXPECT_EQ(p.lookUpAllowance, 45);
    ASSERT_TRUE(probe().engine());
    EXPECT_EQ(probe().engine()->settings.absentDelay, 10);
    EXPECT_EQ(overlay.dimming, 0.6);
    EXPECT_EQ(store.data(storedKey::preferences), stored);

    // Counts the lines that name the field. The " is " after the name makes the whole name match,
    // not just its beginning.
    const auto said = [&](const char* field) {
        return lines.filter(QStringLiteral("The stored setting %1 is ").arg(QLatin1String(field))).size();
    };
    for (const char* field : {"absentDelay", "lookAwayDelay", "headTurnAllowance", "lockAfterAbsent", "onlookerReach",
                              "dimming"})
        EXPECT_EQ(said(field), 1) << field << "\n" << lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(said("lookUpAllowance"), 0);

    // A change to an unrelated field saves the preferences, and absentDelay then reads back as 10.
    model->updatePreferences([](Preferences& prefs) { prefs.onlookersEnabled = false; });
    EXPECT_EQ(Preferences::fromStored(*store.data(storedKey::preferences)).absentDelay, 10);
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

using StoreReport = FaceDetection::StoreReport;

class FacePrintStorage : public ModelHarness {
  public:
    // A flag that was never written counts as not remembered.
    bool forgetRemembered() { return store.boolean(storedKey::forgetFacePrints).value_or(false); }
    // Runs the scheduler after the report, so the checks that follow see the model after it has
    // dealt with it.
    void report(StoreReport::Kind kind, bool left) {
        detector->reportStore({kind, left});
        scheduler.runPending();
    }
};

TEST_F(FacePrintStorage, AForgetTheKeyringRefusesIsSaidRememberedAndTriedAgainUntilItIsDone) {
    make();
    scheduler.runPending();
    model->forgetFaceEnrolment();
    // The flag is stored before any answer comes, so the wish to forget is kept if the program
    // ends in between.
    EXPECT_TRUE(forgetRemembered()) << "written before the keyring is asked";
    EXPECT_EQ(detector->forgets, 1);

    report(StoreReport::Kind::notForgotten, true);
    ASSERT_TRUE(model->facePrintsProblem());
    EXPECT_NE(model->facePrintsProblem()->find("couldn’t be deleted"), std::string::npos);
    // Stops 0.1 short of the interval to show that no retry comes early. The next 0.1 completes it
    // and brings the first one.
    scheduler.advance(AppModel::forgetRetryInterval - 0.1);
    EXPECT_EQ(detector->forgetRetries, 0);
    scheduler.advance(0.1);
    EXPECT_EQ(detector->forgetRetries, 1);
    // A second refusal starts the wait again, so the second retry comes one full interval later.
    report(StoreReport::Kind::notForgotten, true);
    scheduler.advance(AppModel::forgetRetryInterval);
    EXPECT_EQ(detector->forgetRetries, 2);
    EXPECT_TRUE(forgetRemembered());

    report(StoreReport::Kind::forgotten, false);
    EXPECT_EQ(model->facePrintsProblem(), std::nullopt);
    EXPECT_FALSE(forgetRemembered());
    // Ten more intervals leave the count at 2, so success has ended the retries.
    scheduler.advance(10 * AppModel::forgetRetryInterval);
    EXPECT_EQ(detector->forgetRetries, 2);
}

// The prints of a forget that never reached the keyring must not end a rest lock after a restart.
TEST_F(FacePrintStorage, ARememberedForgetIsCarriedOutBeforeTheStoredPrintsCouldLoad) {
    store.setBool(storedKey::forgetFacePrints, true);
    // Gives the detector prints that a load in the wrong order could bring back.
    detector->storedPrints = 36;
    make();
    EXPECT_EQ(detector->forgets, 1) << "forgotten while the model is built";
    EXPECT_EQ(detector->loads, 0);
    // Background work is run by hand here, so a load waiting in it would show up in the print
    // count.
    for (auto& task : background) task();
    background.clear();
    scheduler.runPending();
    EXPECT_EQ(model->enrolledPrintCount(), 0);
    report(StoreReport::Kind::forgotten, false);
    EXPECT_FALSE(forgetRemembered());
}

TEST_F(FacePrintStorage, AnEnrolmentTheKeyringDidNotTakeIsSaidAndAnEarlierOwnerIsForgotten) {
    make();
    scheduler.runPending();
    struct Case {
        bool left;
        bool remembered;
    };
    // Both cases use one model and one retry counter, so the case that expects 0 retries has to
    // come before the one that expects 1.
    for (const Case c : {Case{false, false}, Case{true, true}}) {
        report(StoreReport::Kind::notSaved, c.left);
        ASSERT_TRUE(model->facePrintsProblem());
        EXPECT_NE(model->facePrintsProblem()->find("couldn’t be saved"), std::string::npos);
        EXPECT_EQ(forgetRemembered(), c.remembered);
        scheduler.advance(AppModel::forgetRetryInterval);
        EXPECT_EQ(detector->forgetRetries, c.left ? 1 : 0);
    }
    // A saved enrolment also clears the remembered forget, which would otherwise go on to delete
    // the new prints.
    report(StoreReport::Kind::saved, false);
    EXPECT_EQ(model->facePrintsProblem(), std::nullopt);
    EXPECT_FALSE(forgetRemembered());
}

}  // namespace
}  // namespace corvane
