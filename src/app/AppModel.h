#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <QObject>

#include "app/ports/Camera.h"
#include "app/ports/CameraAccess.h"
#include "app/ports/CpuClock.h"
#include "app/ports/FaceDetection.h"
#include "app/ports/HotKey.h"
#include "app/ports/IdleSource.h"
#include "app/ports/KeyValueStore.h"
#include "app/ports/Notch.h"
#include "app/ports/Overlay.h"
#include "app/ports/OwnerAuthenticator.h"
#include "app/ports/ProcessControl.h"
#include "app/ports/Proximity.h"
#include "app/ports/ReactionSwitches.h"
#include "app/ports/Scheduler.h"
#include "app/ports/SystemEvents.h"
#include "app/ports/Updates.h"
#include "app/ports/Windows.h"
#include "engine/Calibration.h"
#include "engine/FaceEnrolment.h"
#include "engine/FaceSnapshot.h"
#include "engine/Geometry.h"
#include "engine/Preferences.h"
#include "engine/ShieldEngine.h"
#include "engine/ShieldState.h"
#include "engine/SnapshotRecording.h"
#include "support/Executor.h"
#include "support/Stream.h"

namespace corvane {

// Everything the model reaches outside itself. The referenced objects outlive the model.
struct AppServices {
    Scheduler& scheduler;
    KeyValueStore& store;
    IdleSource& idle;
    SystemEvents& systemEvents;
    OwnerAuthenticator& owner;
    HotKeyFactory& hotKeys;
    CameraAccess& cameraAccess;
    ReactionSwitches& reactions;
    ProcessControl& process;
    CpuClock& cpu;
    Proximity& proximity;
    Overlay& overlay;
    std::shared_ptr<FaceDetection> detector;
    CameraFactory makeCamera;
    NotchFactory makeNotch;
    WindowFactories windows;
    UpdatesFactory makeUpdates;
    // Background work at low priority (loading the stored face prints).
    Executor background;
};

// The one application model: wires the camera, the face detector and the shield engine to the
// overlay, runs the camera lifecycle, the pauses and the rest lock. Main thread only; every observed
// field notifies only when it changes (an in-place change always notifies).
class AppModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isEnabled READ isEnabled NOTIFY isEnabledChanged)
    Q_PROPERTY(CameraStatus cameraStatus READ cameraStatus NOTIFY cameraStatusChanged)
    Q_PROPERTY(std::optional<FaceSnapshot> latestSnapshot READ latestSnapshot NOTIFY latestSnapshotChanged)
    Q_PROPERTY(Size frameSize READ frameSize NOTIFY frameSizeChanged)
    Q_PROPERTY(double measuredFPS READ measuredFPS NOTIFY measuredFPSChanged)
    Q_PROPERTY(double cpuPercent READ cpuPercent NOTIFY cpuPercentChanged)
    Q_PROPERTY(int detectionFailures READ detectionFailures NOTIFY detectionFailuresChanged)
    Q_PROPERTY(std::optional<double> recordingEndsAt READ recordingEndsAt NOTIFY recordingEndsAtChanged)
    Q_PROPERTY(std::optional<std::string> lastRecordingURL READ lastRecordingURL NOTIFY lastRecordingURLChanged)
    Q_PROPERTY(std::optional<std::string> recordingError READ recordingError NOTIFY recordingErrorChanged)
    Q_PROPERTY(ShieldState shieldState READ shieldState NOTIFY shieldStateChanged)
    Q_PROPERTY(std::optional<CalibrationStep> calibrationStep READ calibrationStep NOTIFY calibrationStepChanged)
    Q_PROPERTY(std::optional<Calibration> calibration READ calibration NOTIFY calibrationChanged)
    Q_PROPERTY(bool isToggleShortcutActive READ isToggleShortcutActive NOTIFY isToggleShortcutActiveChanged)
    Q_PROPERTY(Preferences preferences READ preferences WRITE setPreferences NOTIFY preferencesChanged)
    Q_PROPERTY(bool isRestLocked READ isRestLocked NOTIFY isRestLockedChanged)
    Q_PROPERTY(bool isCovered READ isCovered NOTIFY isCoveredChanged)
    Q_PROPERTY(std::optional<SettingsPage> requestedSettingsPage READ requestedSettingsPage WRITE
                   setRequestedSettingsPage NOTIFY requestedSettingsPageChanged)
    Q_PROPERTY(bool reactionsEnabled READ reactionsEnabled NOTIFY reactionsEnabledChanged)
    Q_PROPERTY(bool gesturesEnabled READ gesturesEnabled NOTIFY gesturesEnabledChanged)
    Q_PROPERTY(
        int enrolledPrintCount READ enrolledPrintCount WRITE setEnrolledPrintCount NOTIFY enrolledPrintCountChanged)
    Q_PROPERTY(std::optional<FaceEnrolment> enrolment READ enrolment NOTIFY enrolmentChanged)
    Q_PROPERTY(std::optional<std::string> settingsProblem READ settingsProblem NOTIFY settingsProblemChanged)
    Q_PROPERTY(bool settingsSavedAgain READ settingsSavedAgain NOTIFY settingsProblemChanged)
    Q_PROPERTY(std::optional<std::string> facePrintsProblem READ facePrintsProblem NOTIFY facePrintsProblemChanged)
    Q_PROPERTY(QString statusText READ statusTextQ NOTIFY statusChanged)
    Q_PROPERTY(QString menuBarSymbol READ menuBarSymbolQ NOTIFY statusChanged)

  public:
    enum class PauseReason { sleep, displaysAsleep, screenLocked, noFaceSeen };

    struct CameraStatus {
        enum class Kind { unavailable, paused, off, starting, watching, denied, resting };
        Kind kind = Kind::off;
        std::string reason;                      // unavailable only
        PauseReason pause = PauseReason::sleep;  // paused only

        static CameraStatus unavailable(std::string text) { return {Kind::unavailable, std::move(text)}; }
        static CameraStatus paused(PauseReason reason) { return {Kind::paused, {}, reason}; }
        static CameraStatus off() { return {Kind::off}; }
        static CameraStatus starting() { return {Kind::starting}; }
        static CameraStatus watching() { return {Kind::watching}; }
        static CameraStatus denied() { return {Kind::denied}; }
        static CameraStatus resting() { return {Kind::resting}; }

        bool operator==(const CameraStatus& other) const {
            if (kind != other.kind) return false;
            if (kind == Kind::unavailable) return reason == other.reason;
            if (kind == Kind::paused) return pause == other.pause;
            return true;
        }
    };

    struct CalibrationStep {
        enum class Kind { countdown, measuring, retrying, done, offeringRurareduzUr };
        Kind kind = Kind::countdown;
        int secondsLeft = 0;  // countdown only

        static CalibrationStep countdown(int seconds) { return {Kind::countdown, seconds}; }
        static CalibrationStep measuring() { return {Kind::measuring}; }
        static CalibrationStep retrying() { return {Kind::retrying}; }
        static CalibrationStep done() { return {Kind::done}; }
        static CalibrationStep offeringRurareduzUr() { return {Kind::offeringRurareduzUr}; }

        bool operator==(const CalibrationStep& other) const {
            return kind == other.kind && (kind != Kind::countdown || secondsLeft == other.secondsLeft);
        }
    };

    // One analysed camera frame on its way from the video queue to the main thread.
    struct FrameRecord {
        std::optional<FaceSnapshot> snapshot;
        Size size;
    };

    enum class SettingsPage { main, sensitivity, acknowledgements };

    // What last uncovered the screens: what the camera saw (the owner back, looking again, the
    // onlooker gone), a show-screen request, the owner's authentication, or a stop of the camera
    // (switching off, a pause, a failure).
    enum class UncoverCause { engine, request, owner, stop };

    static constexpr double fastDetectionRate = 8;
    static constexpr double slowDetectionRate = 4;
    static constexpr double settledBeforeSlowRate = 10;
    static constexpr double neutralSaveInterval = 30;
    static constexpr double activityWindow = 5.0;
    static constexpr double restWatchInterval = 1.0;
    // A camera that sends no picture for this long while watching has failed.
    static constexpr double cameraSilenceLimit = 5.0;

    explicit AppModel(AppServices services, QObject* parent = nullptr);
    ~AppModel() override;

    // Observed state.
    bool isEnabled() const { return isEnabled_; }
    const CameraStatus& cameraStatus() const { return cameraStatus_; }
    const std::optional<FaceSnapshot>& latestSnapshot() const { return latestSnapshot_; }
    Size frameSize() const { return frameSize_; }
    double measuredFPS() const { return measuredFPS_; }
    double cpuPercent() const { return cpuPercent_; }
    int detectionFailures() const { return detectionFailures_; }
    const std::optional<double>& recordingEndsAt() const { return recordingEndsAt_; }
    const std::optional<std::string>& lastRecordingURL() const { return lastRecordingURL_; }
    const std::optional<std::string>& recordingError() const { return recordingError_; }
    const ShieldState& shieldState() const { return shieldState_; }
    const std::optional<CalibrationStep>& calibrationStep() const { return calibrationStep_; }
    const std::optional<Calibration>& calibration() const { return calibration_; }
    bool isToggleShortcutActive() const { return isToggleShortcutActive_; }
    const Preferences& preferences() const { return preferences_; }
    bool isRestLocked() const { return isRestLocked_; }
    // The shield is up, or hidden only on request while the engine still has a reason for it.
    bool isCovered() const;
    const std::optional<SettingsPage>& requestedSettingsPage() const { return requestedSettingsPage_; }
    bool reactionsEnabled() const { return reactionsEnabled_; }
    bool gesturesEnabled() const { return gesturesEnabled_; }
    int enrolledPrintCount() const { return enrolledPrintCount_; }
    const std::optional<FaceEnrolment>& enrolment() const { return enrolment_; }
    // Read when shieldState changes to uncovered.
    UncoverCause uncoverCause() const { return uncoverCause_; }
    // Why the last change of the settings did not reach the disk ("the disk is full"); none when
    // it did. Every change tries again.
    const std::optional<std::string>& settingsProblem() const { return settingsProblem_; }
    // True once saving works again after it failed, until it fails again.
    bool settingsSavedAgain() const { return settingsSavedAgain_; }
    // Why the face prints of the last enrolment are not in the keyring, why forgotten ones are
    // still there, or why the stored ones could not be read; none when the keyring holds what it
    // should.
    const std::optional<std::string>& facePrintsProblem() const { return facePrintsProblem_; }
    // A refused delete, and a refused read of the stored prints, are tried again this often.
    static constexpr double forgetRetryInterval = 30;
    // The stored face prints could not be read yet: the owner may be enrolled all the same.
    bool facePrintsUnread() const { return unreadProblem_.has_value(); }

    // What views write.
    void setPreferences(const Preferences& preferences);
    // Changes fields in place; always notifies, then saves and applies when something changed.
    void updatePreferences(const std::function<void(Preferences&)>& change);
    void setRequestedSettingsPage(std::optional<SettingsPage> page);
    void setEnrolledPrintCount(int count);

    // Derived texts and symbols; computed on every read.
    std::optional<std::string> statusText() const;
    std::string menuBarSymbol() const;
    bool isBluetoothOnly() const;
    std::optional<std::string> bluetoothProblem() const;
    // Why the screens are covered for the paired device when it was not heard because Bluetooth
    // failed, not because it moved away: the failure while it lasts, then that it happened; none
    // otherwise.
    std::optional<std::string> deviceAwayProblem() const;
    std::string deviceName() const;
    bool canCalibrate() const;

    // Objects reached by the views.
    Camera& camera() { return *camera_; }
    FaceDetection& detector() { return *detector_; }
    Proximity& proximity() { return proximity_; }
    Notch* notch() { return notch_.get(); }
    SettingsWindow& settingsWindow();
    WelcomeWindow& welcomeWindow();
    DebugWindow& debugWindow();
    Updates& updater();

    // Operations.
    void setEnabled(bool enabled);
    void showScreen();
    void quit();
    void refreshReactions();
    // "Check for Updates…": does nothing while rest-locked.
    void checkForUpdates();
    // Whether the release an update relaunches into is to start covered: the camera watches here,
    // or is starting to, so an owner who leaves during its start must not find the screens open.
    bool coversRelaunch() const;
    // Called once, right after construction, in a release that an update relaunched into with
    // coversRelaunch(): the screens are covered until the owner's face is seen, as after a rest.
    // Unless the stored switch starts the camera: then the overlay is hidden.
    void startCovered();

    // Bluetooth proximity and the settings window.
    void addDevice(const BluetoothDevice& device);
    void removeDevice();
    void showSettings(std::optional<SettingsPage> page = std::nullopt);

    // Calibration and enrolment flows.
    void calibrate();
    void startDetection();
    void endCalibration();
    void startFaceEnrolment();
    void endFaceEnrolment();
    // Deletes the enrolled face prints.
    void forgetFaceEnrolment();

    // Snapshot recording for the debug window: 30 seconds, then saved as a file.
    void startRecording(const std::string& label);
    static constexpr double recordingDuration = 30;
    // At quit: recordings whose save failed are tried once more, so nothing recorded is lost that
    // the disk would now take.
    void saveUnsavedRecordings();

    // True when the user typed, moved the pointer, clicked or scrolled in the last 5 seconds.
    bool userIsActive() const;

  signals:
    void isEnabledChanged();
    void cameraStatusChanged();
    void latestSnapshotChanged();
    void frameSizeChanged();
    void measuredFPSChanged();
    void cpuPercentChanged();
    void detectionFailuresChanged();
    void recordingEndsAtChanged();
    void lastRecordingURLChanged();
    void recordingErrorChanged();
    void shieldStateChanged();
    void calibrationStepChanged();
    void calibrationChanged();
    void isToggleShortcutActiveChanged();
    void preferencesChanged();
    void isRestLockedChanged();
    void isCoveredChanged();
    void requestedSettingsPageChanged();
    void reactionsEnabledChanged();
    void gesturesEnabledChanged();
    void enrolledPrintCountChanged();
    void enrolmentChanged();
    void settingsProblemChanged();
    void facePrintsProblemChanged();
    // Any input of the derived texts and symbols changed.
    void statusChanged();

  private:
    friend class AppModelProbe;  // tests read the unobserved fields

    QString statusTextQ() const;
    QString menuBarSymbolQ() const;
    std::optional<std::string> shieldStatusText() const;
    std::string shieldSymbol() const;

    // After every write of the stored values: whether they reached the disk.
    void noteSaving();
    // The keyring's answer to a write or delete of the face prints.
    void facePrintsStored(FaceDetection::StoreReport report);
    void facePrintsRead(const FaceDetection::StoreReport& report);
    // Reads the stored face prints off the main thread and publishes the count.
    void loadFacePrints();
    void setFacePrintsProblem(std::optional<std::string> value);

    // Frame loop.
    void receive(const FrameRecord& frame);
    void evaluate(const FaceSnapshot& snapshot);
    void applyShield(const ShieldState& state, UncoverCause cause = UncoverCause::engine);
    void adaptDetectionRate(bool isSettled, double time);
    void saveNeutralPose();

    // Camera lifecycle.
    void startCamera();
    void startAuthorisedCamera();
    void cameraStarted(std::uint64_t generation, std::optional<std::string> error);
    void stopCamera(const CameraStatus& status);
    void switchOff();
    void accessDenied();
    void cameraFailed(const std::string& text);
    void cameraReturned();
    // Tells isCoveredChanged when what isCovered() answers has changed.
    void noteCovered();
    // The owner's face is in the frame the engine took last.
    bool isOwnerInView() const;
    void restCovered();
    void postStartCamera();
    void watchDeliveries();
    void watchForSilence();

    // Rest lock.
    void rest();
    void scheduleRestWatch();
    void wake(bool resumeShielded, UncoverCause cause = UncoverCause::request);
    void unlockAfterAuthentication();
    void suppressAndApply(UncoverCause cause);
    void authenticate(const std::string& reason, std::function<void(AppModel&)> then);

    // Pauses.
    void observeSystemEvents();
    void pause(PauseReason reason);
    void resume(PauseReason reason);

    // Preferences, Bluetooth, calibration and statistics.
    void preferencesDidChange(const Preferences& old);
    void applyPreferences(bool changedShortcut, bool changedMode, bool changedShield);
    void updateBluetooth();
    void proximityChanged(ProximityState state);
    void updatePairedDevice(const Uuid& id, const std::function<void(PairedDevice&)>& update);
    bool isOwnerPresent() const;
    void startCalibration();
    void coverWhileNobodyIsInView(const FaceSnapshot& snapshot);
    void countDown(int secondsLeft);
    void calibrate(const FaceSnapshot& snapshot);
    void calibrationDone();
    void startStats();
    void measureStats(double lastTime, double lastCPU);
    void stopStats();
    void finishRecording();
    void saveRecordings(std::optional<SnapshotRecording> next);

    // Setters of observed fields: store, and notify only on change.
    void setIsEnabled(bool value);
    void setCameraStatus(const CameraStatus& value);
    void setLatestSnapshot(std::optional<FaceSnapshot> value);
    void setFrameSize(Size value);
    void setMeasuredFPS(double value);
    void setCpuPercent(double value);
    void setShieldState(const ShieldState& value);
    void setCalibrationStep(std::optional<CalibrationStep> value);
    void setCalibration(std::optional<Calibration> value);
    void setToggleShortcutActive(bool value);
    void setRestLocked(bool value);
    // An update's relaunch held back while the screens were covered or rest-locked runs once they
    // are neither.
    void releaseHeldRelaunch();
    void setReactionsEnabled(bool value);
    void setGesturesEnabled(bool value);
    void setEnrolment(std::optional<FaceEnrolment> value);
    void setRecordingEndsAt(std::optional<double> value);
    void setLastRecordingURL(std::optional<std::string> value);
    void setRecordingError(std::optional<std::string> value);

    Executor mainExecutor() const;

    // How work on other threads reaches the main thread: closed when the model goes, so nothing
    // that outlives the model (a blocked keyring read, a camera callback) posts through it.
    struct MainThreadPost;
    std::shared_ptr<MainThreadPost> mainPost_;

    AppServices services_;
    Scheduler& scheduler_;
    KeyValueStore& store_;

    // Observed.
    bool isEnabled_ = false;
    CameraStatus cameraStatus_;
    std::optional<FaceSnapshot> latestSnapshot_;
    Size frameSize_{640, 480};
    double measuredFPS_ = 0;
    double cpuPercent_ = 0;
    int detectionFailures_ = 0;
    std::optional<double> recordingEndsAt_;
    std::optional<std::string> lastRecordingURL_;
    std::optional<std::string> recordingError_;
    ShieldState shieldState_;
    std::optional<CalibrationStep> calibrationStep_;
    std::optional<Calibration> calibration_;
    bool isToggleShortcutActive_ = true;
    Preferences preferences_;
    bool isRestLocked_ = false;
    bool isCoveredNoted_ = false;
    std::optional<SettingsPage> requestedSettingsPage_;
    bool reactionsEnabled_ = false;
    bool gesturesEnabled_ = false;
    int enrolledPrintCount_ = 0;
    std::optional<FaceEnrolment> enrolment_;
    std::optional<std::string> settingsProblem_;
    bool settingsSavedAgain_ = false;
    std::optional<std::string> facePrintsProblem_;
    // What the problem says while the stored prints are unread.
    std::optional<std::string> unreadProblem_;

    // Collaborators.
    std::unique_ptr<Updates> updater_;
    Proximity& proximity_;
    Overlay& overlay_;
    std::shared_ptr<FaceDetection> detector_;
    std::unique_ptr<Camera> camera_;
    std::unique_ptr<SettingsWindow> settingsWindow_;
    std::unique_ptr<DebugWindow> debugWindow_;
    std::unique_ptr<WelcomeWindow> welcomeWindow_;
    std::unique_ptr<Notch> notch_;
    std::unique_ptr<HotKey> toggleHotKey_;

    // Unobserved.
    std::optional<ShieldEngine> engine_;
    std::vector<FaceSnapshot> calibrationSnapshots_;
    // Since when a running calibration has seen no face.
    std::optional<double> calibrationAbsentSince_;
    Scheduler::Handle calibrationTask_;
    bool calibrationRequested_ = false;
    std::optional<double> neutralSavedAt_;
    std::optional<double> absentSince_;
    Scheduler::Handle restWatchTask_;
    bool isSettingsOpen_ = false;
    // The paired device went unheard while the Bluetooth service did not answer or answered with
    // an error (which of the two): the lock that followed is Bluetooth's failure, not the device
    // moving away.
    std::optional<BluetoothService> awayUnheard_;
    bool resumingFromRest_ = false;
    // The owner authenticated after the screens were covered and has not been seen since.
    bool authenticatedSinceCovered_ = false;
    UncoverCause uncoverCause_ = UncoverCause::engine;
    std::optional<double> settledSince_;
    double detectionRate_ = fastDetectionRate;
    std::set<PauseReason> pauseReasons_;
    int framesSinceLastStat_ = 0;
    Scheduler::Handle statsTask_;
    std::optional<SnapshotRecording> recording_;
    std::vector<SnapshotRecording> unsavedRecordings_;
    // When watching began, and when the camera last handed over a picture (written on its thread).
    double watchingSince_ = 0;
    std::shared_ptr<std::atomic<double>> lastDeliveryAt_ =
        std::make_shared<std::atomic<double>>(-std::numeric_limits<double>::infinity());
    Scheduler::Handle silenceWatch_;
    Scheduler::Handle forgetRetry_;
    Scheduler::Handle loadRetry_;
    // Bumped by every stop of the camera, so a start that finishes afterwards knows it is stale.
    std::uint64_t stopGeneration_ = 0;
};

}  // namespace corvane
