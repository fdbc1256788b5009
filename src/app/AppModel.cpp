/*
 * Turns camera frames, system events, Bluetooth reports and user requests into a covered or
 * uncovered screen. Work from other threads is handed to the scheduler through mainExecutor, and
 * frames then pass through receive into enrolment, calibration or evaluate, where the engine's
 * answer goes to applyShield. The camera status, the pause reasons, the engine and the rest lock
 * are the shared state: startCamera reads them afresh when it runs, while stopCamera and rest take
 * them down in a fixed order. Once the rest lock is set, uncovering, switching off and quitting go
 * through authenticate first. Store writes are followed by noteSaving, so that a failed save shows
 * up in the status text.
 */
#include "app/AppModel.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include <QCoreApplication>
#include <QPointer>

#include "app/StoredValues.h"

namespace corvane {

namespace {

// The literal is both the lookup key in the "AppModel" context and the fallback: Qt returns it
// unchanged when no translation is found. Changing a literal therefore detaches it from its
// translations.
std::string text(const char* source) { return QCoreApplication::translate("AppModel", source).toStdString(); }

// The placeholder is filled after translation, so a translator may move %1 within the sentence.
// For example, "Following %1" with "Phone" gives "Following Phone".
std::string format(const char* source, const std::string& argument) {
    return QCoreApplication::translate("AppModel", source).arg(QString::fromStdString(argument)).toStdString();
}

// Stores an observed field and notifies only when the value changed.
template <class T, class Signal>
void assign(AppModel* model, T& field, T value, Signal signal) {
    if (field == value) return;
    // The field is written before the signal goes out, so a directly connected slot that reads the
    // model already sees the new value.
    field = std::move(value);
    emit(model->*signal)();
}

// Takes the shortest idle time of the four kinds of input, so one recent event is enough. With the
// last key 40 s ago, the mouse moved 3 s ago and a window of 5 s, least is 3 and the user counts
// as active; at exactly 5 s they would not.
bool activeWithin(const IdleSource& idle, double seconds) {
    double least = idle.secondsSinceLastEvent(InputEventKind::keyDown);
    for (auto kind : {InputEventKind::mouseMoved, InputEventKind::leftMouseDown, InputEventKind::scrollWheel}) {
        least = std::min(least, idle.secondsSinceLastEvent(kind));
    }
    return least < seconds;
}

// Rethrowing is how the message inside an exception_ptr is reached. The pointer must not be null,
// which startAuthorisedCamera checks before calling.
std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return text("The camera could not be set up.");
    }
}

}  // namespace

// Shared by the model and every executor handed out, so it can outlive the model. The mutex covers
// the scheduler pointer, because executors may be called from other threads while the destructor
// clears it.
struct AppModel::MainThreadPost {
    explicit MainThreadPost(Scheduler& scheduler) : scheduler(&scheduler) {}
    std::mutex mutex;
    Scheduler* scheduler;  // none once the model is gone
};

// ---------------------------------------------------------------------------------------------
// Start-up

AppModel::AppModel(AppServices services, QObject* parent)
    : QObject(parent),
      mainPost_(std::make_shared<MainThreadPost>(services.scheduler)),
      services_(std::move(services)),
      scheduler_(services_.scheduler),
      store_(services_.store),
      calibration_(loadCalibration(store_)),
      preferences_(loadUsablePreferences(store_)),
      reactionsEnabled_(services_.reactions.reactionEffectsEnabled()),
      gesturesEnabled_(services_.reactions.reactionGesturesEnabled()),
      proximity_(services_.proximity),
      overlay_(services_.overlay),
      detector_(services_.detector) {
    // Every input of the derived texts also tells their readers.
    for (auto signal : {&AppModel::isEnabledChanged, &AppModel::cameraStatusChanged, &AppModel::shieldStateChanged,
                        &AppModel::calibrationStepChanged, &AppModel::preferencesChanged,
                        &AppModel::isRestLockedChanged, &AppModel::enrolmentChanged}) {
        connect(this, signal, this, &AppModel::statusChanged);
    }

    // Frames are analysed on the camera's video queue and reach the main thread in order, unbounded.
    Stream<FrameRecord> frames;
    // The frame callback captures the detector and the stream but not the model, since it runs on
    // the video queue and must not touch state that belongs to the main thread.
    camera_ = services_.makeCamera(fastDetectionRate, [detector = detector_, frames](const Frame& frame) {
        FrameRecord record{detector->detect(frame),
                           Size{static_cast<double>(frame.width), static_cast<double>(frame.height)}};
        frames.yield(std::move(record));
    });

    watchDeliveries();

    // A QPointer turns null when the model is destroyed. A task may still be queued at that
    // moment, so each callback tests self when it runs and not when it is posted.
    QPointer<AppModel> self(this);
    camera_->failures().consume(mainExecutor(), [self](std::string failure) {
        if (self) self->cameraFailed(failure);
    });
    camera_->arrivals().consume(mainExecutor(), [self](std::string) {
        if (self) self->cameraReturned();
    });
    frames.consume(mainExecutor(), [self](FrameRecord frame) {
        if (self) self->receive(frame);
    });
    // The report is only copied here and handled in a posted task, so facePrintsStored changes
    // model state on the main thread whichever thread the detector reports from.
    detector_->setStoreReports([post = mainExecutor(), self](FaceDetection::StoreReport report) {
        post([self, report] {
            if (self) self->facePrintsStored(report);
        });
    });
    // A "Forget" that never reached the keyring is carried out before anything could load the prints.
    if (store_.boolean(storedKey::forgetFacePrints).value_or(false)) detector_->forgetEnrolment();
    // Has to come after the forget above, because the read runs in the background and would
    // otherwise compete with it.
    loadFacePrints();

    observeSystemEvents();
    overlay_.setOnEscape([self] {
        if (self) self->showScreen();
    });
    proximity_.onStateChange = [self](ProximityState state) {
        if (self) self->proximityChanged(state);
    };
    // A report replaces the stored device as a whole. updatePairedDevice drops it when the id is
    // no longer that of the paired device.
    proximity_.onDeviceChanged = [self](const PairedDevice& device) {
        if (self) self->updatePairedDevice(device.id, [device](PairedDevice& stored) { stored = device; });
    };
    proximity_.isOwnerPresent = [self, &idle = services_.idle] {
        // Activity counts even once the model is gone.
        return activeWithin(idle, activityWindow) || (self && self->isOwnerPresent());
    };
    proximity_.onAvailabilityChange = [self] {
        if (self) emit self->statusChanged();
    };

    // The shortcut is flagged as changed so that the stored hot key gets registered for the first
    // time. Mode and shield are not, as there is neither a running camera nor an engine to adapt
    // yet.
    applyPreferences(true, false, false);

    // Posted instead of called, so that the notch and the welcome window receive a model whose
    // constructor has finished.
    scheduler_.post([self] {
        if (!self) return;
        self->notch_ = self->services_.makeNotch(*self, self->preferences_.showInNotch);
        // The welcome is for someone with no stored calibration who has not been through it yet.
        // The key is written in the callback given to show, so quitting before that callback runs
        // brings the window back at the next start.
        if (!self->calibration_ && !self->store_.boolean(storedKey::hasSeenWelcome).value_or(false)) {
            self->welcomeWindow().show(*self,
                                       [self] {
                                           if (!self) return;
                                           self->store_.setBool(storedKey::hasSeenWelcome, true);
                                           self->noteSaving();
                                       });
        }
    });
    updater().start();
    // The stored switch is replayed through setEnabled, so a restart takes the same path as a user
    // switching the shield on.
    scheduler_.post([self] {
        if (self && self->store_.boolean(storedKey::isEnabled).value_or(false)) self->setEnabled(true);
    });
}

// Taking the mutex lets a post already under way on another thread finish first. Later posts find
// no scheduler and drop their task; tasks already queued still run and stop at their check of
// self.
AppModel::~AppModel() {
    std::lock_guard lock(mainPost_->mutex);
    mainPost_->scheduler = nullptr;
}

// The executor owns a share of the post object and not a pointer to the model, so it can be called
// after the model is gone. The lock is held across the post itself, otherwise the scheduler could
// be cleared between the test and the call.
Executor AppModel::mainExecutor() const {
    return [post = mainPost_](std::function<void()> task) {
        std::lock_guard lock(post->mutex);
        if (post->scheduler) post->scheduler->post(std::move(task));
    };
}

// The settings, welcome and debug windows are each built at the first request and then kept, so
// later calls return the same window.
SettingsWindow& AppModel::settingsWindow() {
    if (!settingsWindow_) settingsWindow_ = services_.windows.settings();
    return *settingsWindow_;
}

WelcomeWindow& AppModel::welcomeWindow() {
    if (!welcomeWindow_) welcomeWindow_ = services_.windows.welcome();
    return *welcomeWindow_;
}

DebugWindow& AppModel::debugWindow() {
    if (!debugWindow_) debugWindow_ = services_.windows.debug();
    return *debugWindow_;
}

// ---------------------------------------------------------------------------------------------
// Frame loop

void AppModel::receive(const FrameRecord& frame) {
    // Frames wait in a queue, so some still arrive after the camera was stopped or put to rest.
    // The status tells them apart, and they are dropped before they can change the shield.
    if (cameraStatus_.kind != CameraStatus::Kind::watching) return;
    setFrameSize(frame.size);
    // Counted before the snapshot is checked, so frames whose analysis failed still count as
    // delivered.
    ++framesSinceLastStat_;
    // An empty snapshot means that the analysis gave no result, not that nobody is there. The
    // engine never sees such a frame, so it neither starts nor ends an absence.
    if (!frame.snapshot) {
        ++detectionFailures_;
        emit detectionFailuresChanged();
        return;
    }
    setLatestSnapshot(frame.snapshot);
    // Placed ahead of the branches below, so a recording also holds the snapshots taken during
    // enrolment and calibration.
    if (recording_) recording_->snapshots.push_back(*frame.snapshot);

    setEnrolledPrintCount(static_cast<int>(detector_->enrolledCount()));

    // While a face is being enrolled, snapshots reach neither the engine nor the calibration, and
    // only the detector's progress is copied. Once that progress comes back empty, the next frame
    // is handled normally again.
    if (enrolment_) {
        auto progress = detector_->enrolment();
        if (progress != enrolment_) setEnrolment(std::move(progress));
        return;
    }

    if (!calibrationStep_) {
        evaluate(*frame.snapshot);
        return;
    }
    coverWhileNobodyIsInView(*frame.snapshot);
    // Snapshots are passed to calibrate in these two steps only. In the other steps the frame
    // still serves to cover the screens when nobody is in view.
    if (calibrationStep_->kind == CalibrationStep::Kind::measuring ||
        calibrationStep_->kind == CalibrationStep::Kind::retrying) {
        calibrate(*frame.snapshot);
    }
}

void AppModel::evaluate(const FaceSnapshot& snapshot) {
    // The camera can be watching without an engine: startDetection leaves it so while the rest
    // lock holds and nothing is calibrated.
    if (!engine_) return;
    // The durations below are differences between frame timestamps and not clock readings, so they
    // advance only as frames arrive.
    const double t = snapshot.timestamp;
    const bool active = userIsActive();
    const ShieldState state = engine_->process(snapshot, active);
    const bool settled = engine_->isSettled();
    // Read after process and on each frame, because the engine may have moved its neutral pose.
    // The smallest face follows from the same pose: a height of 0.4 with a relative minimum of 0.5
    // gives 0.2.
    detector_->setNeutral(engine_->calibration);
    // The whole frame need not be searched for new faces too small to count as onlookers.
    detector_->setSmallestFace(engine_->calibration.height * engine_->settings.onlookerMinRelativeHeight);

    // The owner's face is in this frame: their absence, and what was vouched for during it, is over.
    const bool ownerInView = engine_->ownerLastSeen == t;
    if (ownerInView) authenticatedSinceCovered_ = false;

    // Handled before applyShield, so a state that asks for a pause is never shown as such. Here
    // the user is at the computer but the camera finds no face.
    if (state.shouldPauseDetection) {
        // Keys typed at covered screens prove nobody's identity: without the owner's word since the
        // covering, that is someone at an unattended computer, and the camera rests instead.
        if (isRestLocked_ || authenticatedSinceCovered_) {
            // This pause is only a status and is not entered in pauseReasons_, so it does not hold
            // back the next startCamera.
            stopCamera(CameraStatus::paused(PauseReason::noFaceSeen));
        } else {
            restCovered();
        }
        // Both branches can drop the engine, which the code below dereferences.
        return;
    }
    applyShield(state, UncoverCause::engine);
    adaptDetectionRate(settled, t);

    // The count toward the rest runs from the first absent frame until the owner's face is back (or
    // the owner authenticates): a show-screen request only hides the shield, and an onlooker shown
    // on top of the absence does not end it.
    if (engine_->active.contains(ShieldReason::absent)) {
        if (!absentSince_) absentSince_ = t;
        // Were lockAfterAbsent 60, an absence first seen at t = 100 would lead to the rest with
        // the first frame at t = 160 or later. The return is needed because resting drops the
        // engine.
        if (t - *absentSince_ >= preferences_.lockAfterAbsent) {
            restCovered();
            return;
        }
    } else if (ownerInView) {
        absentSince_.reset();
    }

    // The first frame only starts the clock, so the pose is stored at most once per
    // neutralSaveInterval. stopCamera and rest save it themselves and clear this time.
    if (!neutralSavedAt_) neutralSavedAt_ = t;
    if (t - *neutralSavedAt_ >= neutralSaveInterval) {
        saveNeutralPose();
        neutralSavedAt_ = t;
    }
}

// Slowing down takes an unbroken settled stretch of settledBeforeSlowRate, while a single
// unsettled frame clears the count and restores the fast rate at once.
void AppModel::adaptDetectionRate(bool isSettled, double time) {
    double rate = fastDetectionRate;
    if (isSettled) {
        if (!settledSince_) settledSince_ = time;
        if (time - *settledSince_ >= settledBeforeSlowRate) rate = slowDetectionRate;
    } else {
        settledSince_.reset();
    }
    // The camera is told only when the rate differs from the one last set, not on each frame.
    if (rate != detectionRate_) {
        detectionRate_ = rate;
        camera_->setFrameRate(rate);
    }
}

// Carries the neutral pose the engine has arrived at into the model and the store, so that the
// next engine starts from there. It reads the engine, so callers that drop or rebuild it have to
// call this first.
void AppModel::saveNeutralPose() {
    if (!engine_) return;
    const Calibration pose = engine_->calibration;
    if (calibration_ == pose) return;
    setCalibration(pose);
    saveCalibration(store_, pose);
    noteSaving();
}

bool AppModel::userIsActive() const { return activeWithin(services_.idle, activityWindow); }

// ---------------------------------------------------------------------------------------------
// Switching on and off, camera lifecycle

void AppModel::setEnabled(bool enabled) {
    if (enabled == isEnabled_) return;
    if (!enabled) {
        // Switching off uncovers the screens, so under the rest lock the owner must authenticate
        // first. Until then isEnabled_ stays true, and a refused prompt changes nothing.
        if (!isRestLocked_) return switchOff();
        // The camera may have been refused (and the switch turned off) while the prompt was up: the
        // owner's answer still ends in a switched-off, unlocked, uncovered state.
        authenticate(text("switch the shield off"), [](AppModel& model) {
            // The lock goes first: stopCamera keeps a shown shield in place for as long as the
            // lock is set.
            model.setRestLocked(false);
            model.switchOff();
        });
        return;
    }
    setIsEnabled(true);
    store_.setBool(storedKey::isEnabled, true);
    noteSaving();
    postStartCamera();
    updateBluetooth();
}

// The switch is cleared before the two calls below, since updateBluetooth reads it to decide
// whether to go on following the device.
void AppModel::switchOff() {
    setIsEnabled(false);
    store_.setBool(storedKey::isEnabled, false);
    noteSaving();
    stopCamera(CameraStatus::off());
    updateBluetooth();
}

// The start is judged by the switch, the pauses and the mode as they are when the task runs. A
// request overtaken by switching off simply ends in startCamera.
void AppModel::postStartCamera() {
    QPointer<AppModel> self(this);
    scheduler_.post([self] {
        if (self) self->startCamera();
    });
}

void AppModel::startCamera() {
    if (!isEnabled_) return;
    // The set is ordered, so its first element is the one to show. If the computer sleeps with a
    // locked screen, the status names the sleep; after waking, resume calls for another start,
    // which then finds the lock still there and shows that instead.
    if (!pauseReasons_.empty()) {
        // The deepest condition in force: sleep, then displays asleep, then the lock.
        setCameraStatus(CameraStatus::paused(*pauseReasons_.begin()));
        return;
    }
    // The switch stays on while the camera is off. isBluetoothOnly is what tells this "off" from a
    // shield that is switched off.
    if (preferences_.detectionMode == Preferences::DetectionMode::bluetooth) {
        setCameraStatus(CameraStatus::off());
        return;
    }
    switch (services_.cameraAccess.status()) {
        case CameraAuthorization::authorized:
            startAuthorisedCamera();
            return;
        case CameraAuthorization::notDetermined: {
            QPointer<AppModel> self(this);
            // The answer may come much later, so it is posted to the main thread and the grant
            // leads to startAuthorisedCamera, which checks all conditions again.
            services_.cameraAccess.requestAccess([self, post = mainExecutor()](bool granted) {
                post([self, granted] {
                    if (!self) return;
                    if (granted) {
                        self->startAuthorisedCamera();
                    } else {
                        self->accessDenied();
                    }
                });
            });
            return;
        }
        case CameraAuthorization::denied:
        case CameraAuthorization::restricted:
            accessDenied();
            return;
    }
}

void AppModel::startAuthorisedCamera() {
    // Switched off, paused or moved to Bluetooth only while the prompt was up: that stands.
    if (!isEnabled_ || !pauseReasons_.empty() || preferences_.detectionMode == Preferences::DetectionMode::bluetooth) {
        return;
    }
    setCameraStatus(CameraStatus::starting());
    // stopCamera raises this number, so a completion can be matched to its start. If the start
    // notes 4 and a stop makes it 5, the completion still arrives with 4 and can be recognised as
    // outdated.
    const std::uint64_t started = stopGeneration_;
    QPointer<AppModel> self(this);
    camera_->start([self, post = mainExecutor(), started](std::exception_ptr error) {
        std::optional<std::string> failure;
        // The exception is turned into text right here, so only a plain string crosses to the main
        // thread. A null error means success and leaves failure empty.
        if (error) failure = describe(error);
        post([self, started, failure] {
            if (self) self->cameraStarted(started, failure);
        });
    });
}

void AppModel::stopCamera(const CameraStatus& status) {
    // Marks a start that is still under way as overtaken.
    ++stopGeneration_;
    // Without this, a pending rest watch would keep ticking for a camera that was stopped on
    // purpose.
    restWatchTask_.cancel();
    restWatchTask_ = {};
    resumingFromRest_ = false;
    // The rest lock survives every stop: only the owner ends it.
    absentSince_.reset();
    camera_->stop();
    // Must precede the reset of the engine, which holds the pose to be saved.
    saveNeutralPose();
    neutralSavedAt_.reset();
    // Dropped before the enrolment ends, because endFaceEnrolment builds a new engine whenever it
    // still finds one.
    engine_.reset();
    if (calibrationStep_) endCalibration();
    if (enrolment_) endFaceEnrolment();
    authenticatedSinceCovered_ = false;
    // While locked the shield keeps the reason it shows (absent unless it shows one).
    applyShield(isRestLocked_ && shieldState_.isShielded ? shieldState_ : ShieldState::unshielded(),
                UncoverCause::stop);
    settledSince_.reset();
    // The next start begins at the fast rate again, with the settled time cleared along with it.
    if (detectionRate_ != fastDetectionRate) {
        detectionRate_ = fastDetectionRate;
        camera_->setFrameRate(fastDetectionRate);
    }
    // Once the status is no longer watching, receive drops the frames still queued, so they cannot
    // bring back the snapshot cleared next.
    setCameraStatus(status);
    setLatestSnapshot(std::nullopt);
    stopStats();
    setMeasuredFPS(0);
    setCpuPercent(0);
}

// A refusal also turns the stored switch off, so the next launch does not try the camera again by
// itself.
void AppModel::accessDenied() {
    setIsEnabled(false);
    store_.setBool(storedKey::isEnabled, false);
    noteSaving();
    stopCamera(CameraStatus::denied());
}

// A camera appeared (plugged in again, a replay readable again): one that failed watches again.
void AppModel::cameraReturned() {
    // Only a camera that failed is restarted here. Paused, resting and switched-off states each
    // have their own way back.
    if (!isEnabled_ || cameraStatus_.kind != CameraStatus::Kind::unavailable) return;
    // Locked, the screens stay covered with the absence shown until the owner unlocks.
    resumingFromRest_ = isRestLocked_;
    postStartCamera();
}

void AppModel::restCovered() {
    // rest changes no shield itself and has to go first: it sets the rest lock, whereas the
    // unshielded state passed on below asks for no cover of its own.
    rest();
    // A rest that comes while the screens are shown on request covers them again.
    if (!shieldState_.isShielded) applyShield(shieldState_);
}

// ---------------------------------------------------------------------------------------------
// Rest lock and owner authentication

void AppModel::rest() {
    // Unlike stopCamera, resting leaves the shield as it stands, sets the rest lock and starts the
    // watch that brings the camera back when the user returns.
    if (!isEnabled_) return;
    absentSince_.reset();
    // As in stopCamera, the pose has to be saved before the engine is dropped.
    saveNeutralPose();
    neutralSavedAt_.reset();
    camera_->stop();
    engine_.reset();
    setCameraStatus(CameraStatus::resting());
    setLatestSnapshot(std::nullopt);
    stopStats();
    setMeasuredFPS(0);
    setCpuPercent(0);
    settledSince_.reset();
    if (detectionRate_ != fastDetectionRate) {
        detectionRate_ = fastDetectionRate;
        camera_->setFrameRate(fastDetectionRate);
    }
    // The owner's word covers one absence only. With the lock set next, uncovering takes a new
    // authentication.
    authenticatedSinceCovered_ = false;
    setRestLocked(true);
    scheduleRestWatch();
}

void AppModel::scheduleRestWatch() {
    QPointer<AppModel> self(this);
    // Each tick fires once and either wakes the camera or arms the next tick, until wake or
    // stopCamera cancels it. Input is noticed only if it is less than activityWindow old when a
    // tick runs.
    restWatchTask_ = scheduler_.after(restWatchInterval, [self] {
        if (!self) return;
        if (self->userIsActive()) {
            // Activity proves nobody's identity, so the camera starts again while the shield and
            // the rest lock stay.
            self->wake(true);
        } else {
            self->scheduleRestWatch();
        }
    });
}

// With resumeShielded the cover stays and startDetection later puts the absence into the new
// engine; without it the screens are uncovered at once, before the camera runs. The flag is set
// before the start is posted because startDetection reads it.
void AppModel::wake(bool resumeShielded, UncoverCause cause) {
    restWatchTask_.cancel();
    restWatchTask_ = {};
    if (!isEnabled_ || cameraStatus_.kind != CameraStatus::Kind::resting) return;
    resumingFromRest_ = resumeShielded;
    if (!resumeShielded) applyShield(ShieldState::unshielded(), cause);
    postStartCamera();
}

// The rest lock is tested first, so no request uncovers locked screens without the owner.
// Otherwise a resting camera is woken, and a running one keeps watching with its shield
// suppressed.
void AppModel::showScreen() {
    if (isRestLocked_) {
        authenticate(text("show your screen"), [](AppModel& model) { model.unlockAfterAuthentication(); });
        return;
    }
    if (cameraStatus_.kind == CameraStatus::Kind::resting) {
        wake(false, UncoverCause::request);
        return;
    }
    suppressAndApply(UncoverCause::request);
}

void AppModel::unlockAfterAuthentication() {
    // The lock may have been lifted while the prompt was up; the late answer then has nothing left
    // to do.
    if (!isRestLocked_) return;
    setRestLocked(false);
    // The camera may already be starting again after activity, and with the flag still set
    // startDetection would cover the screens with the old absence.
    resumingFromRest_ = false;
    // The owner vouched for the absence so far: its count starts again.
    authenticatedSinceCovered_ = true;
    absentSince_.reset();
    if (cameraStatus_.kind == CameraStatus::Kind::resting) {
        wake(false, UncoverCause::owner);
        return;
    }
    suppressAndApply(UncoverCause::owner);
    // Locked with nothing calibrated, the camera watched without an engine: calibrate now.
    if (cameraStatus_.kind == CameraStatus::Kind::watching && !engine_ && !calibrationStep_ && !enrolment_) {
        startDetection();
    }
}

// The engine is told to suppress before its state is read, so the state applied already reflects
// the request. With no engine there is nothing to suppress and the screens are uncovered directly.
void AppModel::suppressAndApply(UncoverCause cause) {
    if (engine_) {
        engine_->suppress();
        applyShield(engine_->state, cause);
    } else {
        applyShield(ShieldState::unshielded(), cause);
    }
}

void AppModel::quit() {
    // Quitting would take the cover away with the process, so under the rest lock it needs the
    // owner too.
    if (!isRestLocked_) {
        services_.process.terminate();
        return;
    }
    authenticate(text("quit Corvane"), [](AppModel& model) { model.services_.process.terminate(); });
}

void AppModel::checkForUpdates() {
    if (isRestLocked_) return;
    updater().checkForUpdates();
}

// A refused or failed prompt ends silently, and then runs only while the model still exists. State
// can change while the prompt is up, so then has to check what it relies on. It receives the model
// as an argument, which spares callers from capturing it.
void AppModel::authenticate(const std::string& reason, std::function<void(AppModel&)> then) {
    QPointer<AppModel> self(this);
    services_.owner.authenticate(reason, [self, then = std::move(then)](bool authenticated) {
        if (authenticated && self) then(*self);
    });
}

// ---------------------------------------------------------------------------------------------
// System pauses

void AppModel::observeSystemEvents() {
    QPointer<AppModel> self(this);
    // Each pair of events has its own reason because the conditions overlap: a computer can be
    // woken while its screen is still locked.
    services_.systemEvents.observe([self](SystemEvent event) {
        if (!self) return;
        switch (event) {
            case SystemEvent::willSleep:
                self->pause(PauseReason::sleep);
                break;
            case SystemEvent::didWake:
                self->resume(PauseReason::sleep);
                break;
            case SystemEvent::screensDidSleep:
                self->pause(PauseReason::displaysAsleep);
                break;
            case SystemEvent::screensDidWake:
                self->resume(PauseReason::displaysAsleep);
                break;
            case SystemEvent::screenIsLocked:
                self->pause(PauseReason::screenLocked);
                break;
            case SystemEvent::screenIsUnlocked:
                self->resume(PauseReason::screenLocked);
                break;
        }
    });
}

void AppModel::resume(PauseReason reason) {
    // An end without a matching beginning is ignored, so a stray wake event cannot restart the
    // camera. Other reasons may remain, which startCamera checks for itself.
    if (pauseReasons_.erase(reason) == 0) return;
    if (isEnabled_) postStartCamera();
    updateBluetooth();
}

// ---------------------------------------------------------------------------------------------
// Derived texts and symbols

bool AppModel::isBluetoothOnly() const {
    return isEnabled_ && preferences_.detectionMode == Preferences::DetectionMode::bluetooth;
}

bool AppModel::canCalibrate() const {
    // No calibration while the screens are locked or a face enrolment runs.
    return !calibrationStep_ && cameraStatus_.kind != CameraStatus::Kind::denied &&
           preferences_.detectionMode != Preferences::DetectionMode::bluetooth && !isRestLocked_ && !enrolment_;
}

std::string AppModel::deviceName() const {
    if (preferences_.pairedDevice) return preferences_.pairedDevice->name;
    return text("your device");
}

std::optional<std::string> AppModel::statusText() const {
    auto status = shieldStatusText();
    if (!settingsProblem_) return status;
    //: %1 says why, e.g. "the disk is full".
    const std::string problem = format("Settings can’t be saved: %1", *settingsProblem_);
    // Both parts are kept when there is a status, for example "Watching. Settings can’t be saved:
    // the disk is full".
    return status ? *status + ". " + problem : problem;
}

std::string AppModel::menuBarSymbol() const {
    // The symbols are compared below as exact strings, so one renamed in shieldSymbol has to be
    // renamed here as well.
    std::string symbol = shieldSymbol();
    // A covered or resting shield keeps saying so; otherwise the warning shows.
    if (settingsProblem_ && (symbol == "eye.slash.circle" || symbol == "eye.slash.circle.fill" || symbol == "eye.circle"))
        return "eye.trianglebadge.exclamationmark";
    return symbol;
}

std::optional<std::string> AppModel::shieldStatusText() const {
    using Kind = CameraStatus::Kind;
    // An empty result means there is nothing to say, as when the shield is switched off.
    switch (cameraStatus_.kind) {
        case Kind::unavailable:
            //: %1 is the camera's error text from the system.
            return format("Camera unavailable: %1", cameraStatus_.reason);
        case Kind::paused:
            switch (cameraStatus_.pause) {
                case PauseReason::sleep:
                    return text("Paused while the computer is asleep");
                case PauseReason::displaysAsleep:
                    return text("Paused while the displays are asleep");
                case PauseReason::screenLocked:
                    return text("Paused while the screen is locked");
                case PauseReason::noFaceSeen:
                    return text("Paused: no face seen for a minute while you were working");
            }
            return std::nullopt;
        case Kind::off: {
            // Bluetooth only, or nothing to say.
            if (!isBluetoothOnly()) return std::nullopt;
            // The order matters: a fault of Bluetooth itself comes before a fault of the device,
            // and the shield state is reported only after both are ruled out.
            if (auto problem = bluetoothProblem()) return problem;
            if (auto problem = deviceAwayProblem()) return problem;
            // Nothing is known of the device before the Bluetooth service has answered.
            if (proximity_.availability() == BluetoothAvailability::unknown) return std::nullopt;
            //: %1 is the phone or watch's name.
            if (shieldState_.isShielded) return format("Locked: %1 moved away", deviceName());
            return format("Following %1", deviceName());
        }
        case Kind::starting:
            return text("Starting camera…");
        case Kind::watching: {
            // Calibration takes precedence over the shield, since the screens can be covered
            // during it when nobody is in view.
            if (calibrationStep_) return text("Calibrating");
            if (!shieldState_.reason) {
                //: %1 is a Bluetooth problem.
                if (auto problem = bluetoothProblem()) return format("Watching. %1", *problem);
                return text("Watching");
            }
            switch (*shieldState_.reason) {
                case ShieldReason::lookAway:
                    return text("Shielded: you looked away");
                case ShieldReason::absent:
                    return text("Shielded: you left");
                case ShieldReason::onlooker:
                    return text("Shielded: someone is looking");
                case ShieldReason::deviceAway:
                    if (auto problem = deviceAwayProblem()) return problem;
                    //: %1 is the phone or watch's name.
                    return format("Shielded: %1 moved away", deviceName());
            }
            return std::nullopt;
        }
        case Kind::denied:
            return text("Camera access denied");
        case Kind::resting:
            return text("Asleep while you are away. The screen stays blurred.");
    }
    return std::nullopt;
}

std::string AppModel::shieldSymbol() const {
    using Kind = CameraStatus::Kind;
    switch (cameraStatus_.kind) {
        case Kind::unavailable:
        case Kind::paused:
        case Kind::denied:
            return "eye.trianglebadge.exclamationmark";
        case Kind::off:
            if (!isBluetoothOnly()) return "eye.slash.circle";
            if (bluetoothProblem() || deviceAwayProblem()) return "eye.trianglebadge.exclamationmark";
            return shieldState_.isShielded ? "eye.slash.fill" : "eye.slash.circle.fill";
        case Kind::starting:
            return "eye.slash.circle.fill";
        case Kind::watching:
            if (calibrationStep_) return "eye.circle";
            return shieldState_.isShielded ? "eye.slash.fill" : "eye.slash.circle.fill";
        case Kind::resting:
            return "eye.slash.fill";
    }
    return "eye.slash.circle";
}

// A null string stands for "no status" on the Qt side.
QString AppModel::statusTextQ() const {
    auto status = statusText();
    return status ? QString::fromStdString(*status) : QString();
}

QString AppModel::menuBarSymbolQ() const { return QString::fromStdString(menuBarSymbol()); }

// ---------------------------------------------------------------------------------------------
// Preferences

void AppModel::setPreferences(const Preferences& preferences) {
    if (preferences == preferences_) return;
    // The old value is kept for preferencesDidChange, which works out from the difference what has
    // to be applied again.
    const Preferences old = std::exchange(preferences_, preferences);
    emit preferencesChanged();
    preferencesDidChange(old);
}

// Edits in place, so the signal goes out even if change altered nothing. preferencesDidChange then
// finds both values equal and neither saves nor applies anything.
void AppModel::updatePreferences(const std::function<void(Preferences&)>& change) {
    const Preferences old = preferences_;
    change(preferences_);
    emit preferencesChanged();
    preferencesDidChange(old);
}

void AppModel::preferencesDidChange(const Preferences& old) {
    if (preferences_ == old) return;
    savePreferences(store_, preferences_);
    noteSaving();
    const bool changedShortcut = preferences_.toggleShortcut != old.toggleShortcut;
    const bool changedMode = preferences_.detectionMode != old.detectionMode;
    const bool changedShield = !(preferences_.shieldSettings() == old.shieldSettings());
    applyPreferences(changedShortcut, changedMode, changedShield);
}

// The overlay and Bluetooth settings are simply applied again on every call. The flags guard the
// steps that would disturb something running: the camera, the engine and the registered hot key.
void AppModel::applyPreferences(bool changedShortcut, bool changedMode, bool changedShield) {
    if (changedMode && isEnabled_) {
        if (preferences_.detectionMode == Preferences::DetectionMode::bluetooth) {
            // Moving to Bluetooth only stops the camera, and moving back starts it only from
            // "off". A paused or denied status is left as it is.
            if (cameraStatus_.kind != CameraStatus::Kind::off) stopCamera(CameraStatus::off());
        } else if (cameraStatus_.kind == CameraStatus::Kind::off) {
            postStartCamera();
        }
    }
    updateBluetooth();
    overlay_.setBlurScale(preferences_.blurStrength == Preferences::BlurStrength::strong ? 1.5 : 1.0);
    overlay_.setDimming(preferences_.dimming);
    if (notch_ && notch_->usesNotch() != preferences_.showInNotch) {
        notch_->setUsesNotch(preferences_.showInNotch);
        notch_->place();
    }
    // calibration_ must hold the engine's latest pose before the next line builds a new engine
    // from it, or the pose would fall back to the last saved one.
    saveNeutralPose();
    if (changedShield && calibration_ && engine_) engine_.emplace(preferences_.shieldSettings(), *calibration_);
    if (changedShortcut) {
        // The old key is released before the new one is registered, so the two never hold a
        // combination at the same time.
        if (toggleHotKey_) toggleHotKey_->unregister();
        toggleHotKey_.reset();
        if (const auto& shortcut = preferences_.toggleShortcut) {
            QPointer<AppModel> self(this);
            toggleHotKey_ = services_.hotKeys.make(shortcut->keyCode, shortcut->modifiers, [self] {
                if (self) self->setEnabled(!self->isEnabled_);
            });
            setToggleShortcutActive(toggleHotKey_->registerHotKey());
        } else {
            // Having no shortcut counts as active, so that it is not taken for a shortcut that
            // failed to register.
            setToggleShortcutActive(true);
        }
    }
}

void AppModel::refreshReactions() {
    setReactionsEnabled(services_.reactions.reactionEffectsEnabled());
    setGesturesEnabled(services_.reactions.reactionGesturesEnabled());
}

void AppModel::setRequestedSettingsPage(std::optional<SettingsPage> page) {
    if (page == requestedSettingsPage_) return;
    requestedSettingsPage_ = page;
    emit requestedSettingsPageChanged();
}

// ---------------------------------------------------------------------------------------------
// Bluetooth proximity

void AppModel::updateBluetooth() {
    // Works everything out anew from the current state, so it can be called after any change, but
    // only once that change has been made. Scanning for settings and following the paired device
    // are independent of each other.
    const bool usesBluetooth = preferences_.detectionMode != Preferences::DetectionMode::camera;
    if (isSettingsOpen_ && usesBluetooth) {
        proximity_.startScanning(Proximity::ScanReason::settings);
    } else {
        proximity_.stopScanning(Proximity::ScanReason::settings);
    }
    // Following needs all four conditions. Since preference changes lead here too, follow is also
    // called for a device that is already being followed.
    if (usesBluetooth && isEnabled_ && pauseReasons_.empty() && preferences_.pairedDevice) {
        proximity_.follow(*preferences_.pairedDevice, preferences_.proximitySettings());
    } else {
        proximity_.unfollow();
    }
}

void AppModel::updatePairedDevice(const Uuid& id, const std::function<void(PairedDevice&)>& update) {
    if (!preferences_.pairedDevice || preferences_.pairedDevice->id != id) return;
    // The update works on a copy, so a report that changes nothing causes no signal and no save.
    PairedDevice copy = *preferences_.pairedDevice;
    update(copy);
    if (copy == *preferences_.pairedDevice) return;
    updatePreferences([&copy](Preferences& preferences) { preferences.pairedDevice = copy; });
}

bool AppModel::isOwnerPresent() const {
    // Presence takes an engine that has seen the owner at least once and has no absence running. A
    // fresh engine therefore answers false until the first sighting.
    if (!engine_) return false;
    return engine_->ownerLastSeen.has_value() && !engine_->absentSince.has_value();
}

// ---------------------------------------------------------------------------------------------
// Calibration and enrolment

void AppModel::startDetection() {
    if (isRestLocked_) {
        // No calibration while locked: it would lower the shield. A request made before the lock is
        // dropped; with nothing stored the camera watches without an engine until the owner unlocks.
        calibrationRequested_ = false;
        if (!calibration_) {
            resumingFromRest_ = false;
            return;
        }
    } else if (!calibration_ || calibrationRequested_) {
        startCalibration();
        return;
    }
    // Every start gets a new engine built from the stored calibration, so nothing observed before
    // the stop carries over.
    engine_.emplace(preferences_.shieldSettings(), *calibration_);
    if (resumingFromRest_) {
        resumingFromRest_ = false;
        // A fresh engine knows of no absence and would uncover the screens. Inserting the reason
        // and publishing it before the state is read keeps them covered after a rest.
        engine_->active.insert(ShieldReason::absent);
        engine_->publish();
        applyShield(engine_->state);
    }
}

void AppModel::endCalibration() {
    // Cancelled before the snapshots are cleared, so the task cannot run on emptied data.
    calibrationTask_.cancel();
    calibrationTask_ = {};
    setCalibrationStep(std::nullopt);
    calibrationSnapshots_.clear();
    calibrationAbsentSince_.reset();
}

void AppModel::endFaceEnrolment() {
    detector_->cancelEnrolment();
    setEnrolment(std::nullopt);
    // The engine received no frames during the enrolment, so it starts over from the calibration
    // instead of going on with its state from before the gap.
    if (calibration_ && engine_) engine_.emplace(preferences_.shieldSettings(), *calibration_);
}

// ---------------------------------------------------------------------------------------------
// Statistics

void AppModel::stopStats() {
    statsTask_.cancel();
    statsTask_ = {};
}

// ---------------------------------------------------------------------------------------------
// Observed setters

void AppModel::setIsEnabled(bool value) { assign(this, isEnabled_, value, &AppModel::isEnabledChanged); }
void AppModel::setCameraStatus(const CameraStatus& value) {
    assign(this, cameraStatus_, value, &AppModel::cameraStatusChanged);
}
void AppModel::setLatestSnapshot(std::optional<FaceSnapshot> value) {
    assign(this, latestSnapshot_, std::move(value), &AppModel::latestSnapshotChanged);
}
void AppModel::setFrameSize(Size value) { assign(this, frameSize_, value, &AppModel::frameSizeChanged); }
void AppModel::setMeasuredFPS(double value) { assign(this, measuredFPS_, value, &AppModel::measuredFPSChanged); }
void AppModel::setCpuPercent(double value) { assign(this, cpuPercent_, value, &AppModel::cpuPercentChanged); }
void AppModel::setShieldState(const ShieldState& value) {
    assign(this, shieldState_, value, &AppModel::shieldStateChanged);
}
void AppModel::setCalibrationStep(std::optional<CalibrationStep> value) {
    assign(this, calibrationStep_, value, &AppModel::calibrationStepChanged);
}
void AppModel::setCalibration(std::optional<Calibration> value) {
    assign(this, calibration_, value, &AppModel::calibrationChanged);
}
void AppModel::setToggleShortcutActive(bool value) {
    assign(this, isToggleShortcutActive_, value, &AppModel::isToggleShortcutActiveChanged);
}
void AppModel::setReactionsEnabled(bool value) {
    assign(this, reactionsEnabled_, value, &AppModel::reactionsEnabledChanged);
}
void AppModel::setGesturesEnabled(bool value) {
    assign(this, gesturesEnabled_, value, &AppModel::gesturesEnabledChanged);
}
// Translates the detector's reports into a message for the user and a stored marker. The marker
// depends on earlierPrintsLeft and not on the kind of report, so a successful save can still leave
// older prints to delete.
void AppModel::facePrintsStored(FaceDetection::StoreReport report) {
    using Kind = FaceDetection::StoreReport::Kind;
    // A read says nothing about what a write or delete left behind.
    if (report.kind == Kind::loaded || report.kind == Kind::notLoaded) {
        facePrintsRead(report);
        return;
    }
    const std::string notSaved = text(
        "Your face prints couldn’t be saved in the keyring. They work until Corvane quits; set up again once the "
        "keyring can be changed.");
    const std::string notForgotten = text(
        "Your face prints couldn’t be deleted from the keyring. They are never used again, and deleted as soon as "
        "the keyring can be changed.");
    switch (report.kind) {
        case Kind::saved: setFacePrintsProblem(std::nullopt); break;
        case Kind::notSaved: setFacePrintsProblem(notSaved); break;
        case Kind::forgotten:
            // A successful delete withdraws only its own message; one about a failed save stays.
            // The texts themselves are compared, so both branches have to use the same string.
            if (facePrintsProblem_ == notForgotten) setFacePrintsProblem(std::nullopt);
            break;
        case Kind::notForgotten: setFacePrintsProblem(notForgotten); break;
        case Kind::loaded:
        case Kind::notLoaded: break;
    }
    if (!report.earlierPrintsLeft) {
        forgetRetry_.cancel();
        forgetRetry_ = {};
        // The marker is removed only if it exists, which avoids a needless write on each report.
        if (store_.boolean(storedKey::forgetFacePrints)) {
            store_.remove(storedKey::forgetFacePrints);
            noteSaving();
        }
        return;
    }
    // Remembered across a restart, and tried again until the keyring takes it.
    if (!store_.boolean(storedKey::forgetFacePrints).value_or(false)) {
        store_.setBool(storedKey::forgetFacePrints, true);
        noteSaving();
    }
    // One retry at a time: further reports while it is waiting do not add timers.
    if (forgetRetry_.isPending()) return;
    QPointer<AppModel> self(this);
    forgetRetry_ = scheduler_.after(forgetRetryInterval, [self] {
        if (!self) return;
        // The handle is cleared before the retry, so that a report of another failure finds
        // nothing pending and can schedule the next attempt.
        self->forgetRetry_ = {};
        self->detector_->retryForget();
    });
}

void AppModel::loadFacePrints() {
    if (!services_.background) return;
    QPointer<AppModel> self(this);
    // Reads on the background executor with the detector alone; the count is taken there as well,
    // and only the number is posted back to the model.
    services_.background([detector = detector_, post = mainExecutor(), self] {
        detector->loadStoredPrints();
        const auto count = static_cast<int>(detector->enrolledCount());
        post([self, count] {
            if (self) self->setEnrolledPrintCount(count);
        });
    });
}

void AppModel::facePrintsRead(const FaceDetection::StoreReport& report) {
    if (report.kind == FaceDetection::StoreReport::Kind::loaded) {
        // A successful read makes a retry that is still waiting pointless.
        loadRetry_.cancel();
        loadRetry_ = {};
        // Only the read's own problem goes; a later write or delete may have said something newer.
        if (unreadProblem_ && facePrintsProblem_ == unreadProblem_) setFacePrintsProblem(std::nullopt);
        unreadProblem_.reset();
        return;
    }
    // The exact text is kept apart from facePrintsProblem_, so that a later successful read can
    // tell whether the message on show is still its own.
    unreadProblem_ = format(
        "Your face prints couldn’t be read from the keyring: %1. Your face isn’t recognised until they can be read; "
        "Corvane keeps trying.",
        report.reason);
    setFacePrintsProblem(unreadProblem_);
    if (loadRetry_.isPending()) return;
    QPointer<AppModel> self(this);
    loadRetry_ = scheduler_.after(forgetRetryInterval, [self] {
        if (!self) return;
        // Cleared first, so that another failed read can schedule the next attempt. Each attempt
        // goes through loadFacePrints, and its report comes back here.
        self->loadRetry_ = {};
        self->loadFacePrints();
    });
}

void AppModel::setFacePrintsProblem(std::optional<std::string> value) {
    assign(this, facePrintsProblem_, std::move(value), &AppModel::facePrintsProblemChanged);
}

// To be called after each write to the store, since this is how a failed save, or the end of one,
// becomes visible.
void AppModel::noteSaving() {
    auto problem = store_.saveProblem();
    if (problem == settingsProblem_) return;
    // Only a change gets this far, so this is true exactly when a problem has just gone: "disk
    // full" to none gives true, none to "disk full" gives false.
    settingsSavedAgain_ = !problem;
    settingsProblem_ = std::move(problem);
    emit settingsProblemChanged();
    // Sent by hand because settingsProblemChanged is not among the signals the constructor links
    // to statusChanged, although the status text and symbol depend on it.
    emit statusChanged();
}

void AppModel::setEnrolledPrintCount(int count) {
    assign(this, enrolledPrintCount_, count, &AppModel::enrolledPrintCountChanged);
}
void AppModel::setEnrolment(std::optional<FaceEnrolment> value) {
    assign(this, enrolment_, std::move(value), &AppModel::enrolmentChanged);
}

}  // namespace corvane
