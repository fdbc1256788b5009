/*
 * Runs the app model together with the real proximity monitor, with only the radios, clock, camera
 * and other services faked. A test sets what the scanner hears, ticks it, and then runs the
 * pending tasks of the scheduler so that the monitor's report reaches the model; only after that
 * are the lock, the shield and the status text checked. The tests cover the phone leaving and
 * returning, with and without the camera, and a Bluetooth service that fails and recovers, which
 * must be named as the reason in place of the phone.
 */
#include "../app/AppModelHarness.h"
#include "MonitorHarness.h"

namespace corvane {
namespace {

using Status = AppModel::CameraStatus;
using Mode = Preferences::DetectionMode;

// How the Bluetooth service fails, and what is said of it while it does and once it is over.
struct Failure {
    const char* name;
    BluetoothService service;
    std::optional<std::string> error;
    std::string said;
    std::string happened;
};

// gtest finds this by its name and prints the failure's short name in its messages instead of the
// raw bytes of the struct.
void PrintTo(const Failure& failure, std::ostream* out) { *out << failure.name; }

// The real model over the real monitor, whose radios are fakes.
class ModelWithMonitor : public ModelHarness {
public:
    ModelWithMonitor() {
        auto s = std::make_unique<FakeLowEnergyScanner>();
        // The pointer is taken before ownership moves into the monitor; it stays valid as long as
        // the monitor does.
        scanner = s.get();
        monitor = std::make_unique<ProximityMonitor>(scheduler, std::move(s), std::make_unique<FakeClassicPoller>());
    }
    // The model refers to the monitor, but it is a member of the base class and would be destroyed
    // after the monitor. Resetting it here ends the model while the monitor still exists.
    ~ModelWithMonitor() override { model.reset(); }

    // The preferences, and the calibration for modes that use the camera, are stored before the
    // model is made, so that it finds them when it starts. Tasks for the background are only
    // collected, not run.
    AppModel& makeWithMonitor(Mode mode, PairedDevice phone = pairedPhone()) {
        Preferences preferences;
        preferences.detectionMode = mode;
        preferences.pairedDevice = std::move(phone);
        storePreferences(preferences);
        if (mode != Mode::bluetooth) storeCalibration();
        model = std::make_unique<AppModel>(AppServices{
            scheduler, store, idle, systemEvents, owner, hotKeys, cameraAccess, reactions, process, cpu, *monitor,
            overlay, detector, cameras.factory(), notches.factory(), windows.factories(), updates.factory(),
            [this](std::function<void()> task) { background.push_back(std::move(task)); }});
        scheduler.runPending();
        return *model;
    }

    // The phone heard once a second at `rssi` until the monitor reports `until`.
    void heardUntil(double rssi, ProximityState until) {
        // Gives up after 30 simulated seconds, so a state that is never reached fails the check
        // below instead of looping forever.
        for (int i = 0; i < 30 && monitor->deviceState() != until; ++i) {
            advanceWithPictures(1);  // a camera in use keeps sending pictures
            scanner->tick(scheduler.uptime(), {lowEnergy(phoneID, "Ada’s Phone", rssi)});
            scheduler.runPending();
        }
        ASSERT_EQ(monitor->deviceState(), until);
    }

    // A Bluetooth service that stops answering, or answers with an error, hears nothing of the
    // phone: the screens are covered once it has been silent long enough, but the reason is
    // Bluetooth's while it lasts.
    void stopsAnswering(Mode mode, const Failure& failure) {
        // The same text is expected at three moments: while the phone still counts as near, once
        // it counts as away, and when the service fails again later.
        const std::string& unanswered = failure.said;
        makeWithMonitor(mode);
        model->setEnabled(true);
        scheduler.runPending();
        // In this mode the camera has to finish starting, or there would be no watching camera to
        // put to rest later.
        if (mode == Mode::cameraAndBluetooth) {
            camera().finishStart();
            scheduler.runPending();
        }
        // The phone must first count as near, so that the silence that follows is a change the
        // monitor can report.
        heardUntil(-60, near);
        // The scanner's state is set before the tick, because the tick is what makes the monitor
        // look at it.
        scanner->service = failure.service;
        scanner->serviceError = failure.error;
        for (int i = 0; i < 30 && monitor->deviceState() != away; ++i) {
            advanceWithPictures(1);
            scanner->tick(scheduler.uptime(), {}, BluetoothAvailability::unsupported);
            scheduler.runPending();
            // Without the camera, the status names the failing service from the very first silent
            // tick, well before the phone counts as away and the screens lock.
            if (mode == Mode::bluetooth) {
                EXPECT_EQ(model->statusText(), unanswered);
            }
        }
        ASSERT_EQ(monitor->deviceState(), away);
        EXPECT_TRUE(model->isRestLocked());
        EXPECT_EQ(model->shieldState(), (ShieldState{true, ShieldReason::deviceAway, false}));
        EXPECT_EQ(model->deviceAwayProblem(), unanswered);
        if (mode == Mode::bluetooth) {
            EXPECT_EQ(model->statusText(), unanswered);
            EXPECT_EQ(model->menuBarSymbol(), "eye.trianglebadge.exclamationmark");
        } else {
            // With the camera the status is that of the resting camera; the Bluetooth reason is
            // then found only in deviceAwayProblem.
            EXPECT_EQ(status(), Status::resting());
        }
        // The recovery below is followed only in the mode without a camera.
        if (mode != Mode::bluetooth) return;

        // It answers again: from that tick on nothing says it does not, and the lock stands, still
        // said as Bluetooth's doing.
        bool told = false;
        QObject::connect(model.get(), &AppModel::statusChanged, [&told] { told = true; });
        scanner->service = BluetoothService::running;
        scanner->serviceError.reset();
        advanceWithPictures(1);
        // The service answers but the phone is not in the list yet, so the new text can only be
        // due to the service having come back.
        scanner->tick(scheduler.uptime(), {}, BluetoothAvailability::on);
        scheduler.runPending();
        EXPECT_TRUE(told) << "views are told";
        EXPECT_TRUE(model->isRestLocked());
        const std::string& happened = failure.happened;
        // The reason changes from what is wrong now to what happened: "Bluetooth is unavailable:
        // ..." becomes "Locked: the Bluetooth service did not answer".
        EXPECT_EQ(model->deviceAwayProblem(), happened);
        EXPECT_EQ(model->statusText(), happened);
        // Even the phone being near again neither unlocks nor changes the reason for the lock.
        heardUntil(-60, near);
        EXPECT_TRUE(model->isRestLocked());
        EXPECT_EQ(model->statusText(), happened);

        // Silent again while still locked: said again.
        scanner->service = failure.service;
        scanner->serviceError = failure.error;
        advanceWithPictures(1);
        scanner->tick(scheduler.uptime(), {}, BluetoothAvailability::unsupported);
        scheduler.runPending();
        EXPECT_EQ(model->deviceAwayProblem(), unanswered);
        EXPECT_EQ(model->statusText(), unanswered);
    }

    FakeLowEnergyScanner* scanner = nullptr;
    std::unique_ptr<ProximityMonitor> monitor;
};

TEST_F(ModelWithMonitor, InBluetoothModeThePhoneWalkingAwayLocksTheScreens) {
    makeWithMonitor(Mode::bluetooth);
    model->setEnabled(true);
    scheduler.runPending();
    EXPECT_TRUE(scanner->isActive);
    // The stored id has a prefix of three characters before the UUID, while the scanner is given
    // the bare UUID.
    EXPECT_EQ(scanner->linked, Uuid::parse(phoneID.substr(3)));

    heardUntil(-60, near);
    EXPECT_FALSE(model->isRestLocked());
    // Signal strength is negative, and -95 is far weaker than -60; heard steadily, it makes the
    // monitor report the phone as away although it never falls silent.
    heardUntil(-95, away);
    EXPECT_TRUE(model->isRestLocked());
    EXPECT_EQ(model->shieldState(), (ShieldState{true, ShieldReason::deviceAway, false}));
    EXPECT_EQ(model->statusText(), "Locked: Ada’s Phone moved away");

    // The camera stays off in this mode, so coming back does not unlock: the owner authenticates.
    heardUntil(-60, near);
    EXPECT_EQ(status(), Status::off());
    EXPECT_TRUE(model->isRestLocked());
}

// Before the Bluetooth service has said anything, nothing is known of the phone: no "Following".
TEST_F(ModelWithMonitor, NothingIsSaidOfTheDeviceBeforeTheBluetoothServiceAnswers) {
    makeWithMonitor(Mode::bluetooth);
    model->setEnabled(true);
    scheduler.runPending();
    EXPECT_EQ(monitor->availability(), BluetoothAvailability::unknown);
    EXPECT_EQ(model->statusText(), std::nullopt);
    // A service that is not running gives its reason at once, without the phone ever having been
    // heard.
    scanner->service = BluetoothService::notRunning;
    scanner->tick(1, {}, BluetoothAvailability::unsupported);
    scheduler.runPending();
    EXPECT_EQ(model->statusText(), "Bluetooth is unavailable: the Bluetooth service is not running");
    scanner->service = BluetoothService::running;
    // The list is still empty: an answering service is enough for "Following", even before the
    // phone is heard.
    scanner->tick(2, {}, BluetoothAvailability::on);
    scheduler.runPending();
    EXPECT_EQ(model->statusText(), "Following Ada’s Phone");
}

// Joins the fixture with gtest's parameter interface, so each test below runs once for every
// Failure listed further down.
class ModelWithFailingBluetooth : public ModelWithMonitor, public ::testing::WithParamInterface<Failure> {};

TEST_P(ModelWithFailingBluetooth, ABluetoothServiceThatStopsAnsweringLocksWithItsOwnReason) {
    stopsAnswering(Mode::bluetooth, GetParam());
}

TEST_P(ModelWithFailingBluetooth, WithTheCameraABluetoothServiceThatStopsAnsweringRestsWithItsOwnReason) {
    stopsAnswering(Mode::cameraAndBluetooth, GetParam());
}

// The last argument turns each failure's name into the test's name, so the names must be unique
// and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Failures, ModelWithFailingBluetooth,
    ::testing::Values(Failure{"notAnswering", BluetoothService::notAnswering, std::nullopt,
                              "Bluetooth is unavailable: the Bluetooth service is not answering",
                              "Locked: the Bluetooth service did not answer"},
                      Failure{"answeredWithError", BluetoothService::answeredWithError, "org.bluez.Error.Failed",
                              "Bluetooth is unavailable: the Bluetooth service answered with an error "
                              "(org.bluez.Error.Failed)",
                              "Locked: the Bluetooth service answered with an error"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModelWithMonitor, WithTheCameraThePhoneComingBackWakesTheRestingCamera) {
    makeWithMonitor(Mode::cameraAndBluetooth);
    model->setEnabled(true);
    scheduler.runPending();
    camera().finishStart();
    scheduler.runPending();
    ASSERT_EQ(status(), Status::watching());

    heardUntil(-60, near);
    heardUntil(-95, away);
    EXPECT_EQ(status(), Status::resting());
    EXPECT_TRUE(model->isRestLocked());
    // Unlike in Bluetooth mode, the return of the phone starts the camera again. The status stays
    // at starting because finishStart is not called a second time.
    heardUntil(-60, near);
    EXPECT_EQ(status(), Status::starting());
}

TEST_F(ModelWithMonitor, WhatTheMonitorLearnsIsStoredAndFollowedAgain) {
    PairedDevice phone = pairedPhone();
    // The company id is removed so that there is something left to learn; the device heard below
    // has the same id and carries the missing value.
    phone.signature.companyID.reset();
    makeWithMonitor(Mode::bluetooth, phone);
    model->setEnabled(true);
    scheduler.runPending();

    BluetoothDevice heard = lowEnergy(phoneID, "Ada’s Phone", -60);
    heard.companyID = 0x004C;
    scheduler.advance(1);
    scanner->tick(scheduler.uptime(), {heard});
    scheduler.runPending();
    ASSERT_TRUE(model->preferences().pairedDevice);
    EXPECT_EQ(model->preferences().pairedDevice->signature.companyID, 0x004C);
    // Loading from the store again shows that the learned value was written and does not only live
    // in the model.
    EXPECT_EQ(loadPreferences(store).pairedDevice, model->preferences().pairedDevice) << "saved";
    // Storing what was learned makes the model follow the device again; the id must stay the same
    // and the state from this tick must not be lost.
    EXPECT_EQ(monitor->followedDeviceID(), phone.id);
    EXPECT_EQ(monitor->deviceState(), near) << "the tick went on after the model followed again";

    // Removing the device stops following and scanning.
    model->removeDevice();
    EXPECT_FALSE(monitor->followedDeviceID());
    EXPECT_FALSE(scanner->isActive);
}

}  // namespace
}  // namespace corvane
