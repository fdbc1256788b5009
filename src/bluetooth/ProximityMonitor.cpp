/*
 * Merges the ticks of the LE scanner with polls of the paired Classic devices into one catalogue,
 * and follows one chosen device through it to judge how near it is. A tick enters at receive,
 * passes through take, which updates the catalogue, the published list and a running recording,
 * and reaches followOnTick, which finds the device again, steps its tracker and publishes distance
 * and state. The scan reasons decide whether the radio runs and how much of this is done.
 * Callbacks to the owner may follow another device or stop scanning, so state is checked again
 * after them.
 */
#include "bluetooth/ProximityMonitor.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <QCoreApplication>

#include "app/RecordingFile.h"
#include "engine/NaturalOrder.h"

namespace corvane {

namespace {

constexpr double keptWithoutSignal = 60;  // s a device stays catalogued after it was last heard
// At one tick a second this comes to about 900 samples, or fifteen minutes.
constexpr double followLogSpan = 900;     // s
constexpr double twinSearchInterval = 30; // s

// Radio ids carry their transport as a prefix, "classic:" or "le:". It decides whether following
// needs the poller or a link of the LE scanner.
bool isClassic(const std::string& radioID) { return radioID.starts_with("classic:"); }

// Strips spaces and tabs only: " desk 1 " becomes "desk 1". A label of nothing else becomes empty;
// without that check the npos positions would reach substr.
std::string trimmed(const std::string& label) {
    const auto first = label.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const auto last = label.find_last_not_of(" \t");
    return label.substr(first, last - first + 1);
}

}  // namespace

// The scheduler's address is copied into the stream's callbacks, so the scheduler has to outlive
// the monitor and its scanner.
ProximityMonitor::ProximityMonitor(Scheduler& scheduler, std::unique_ptr<LowEnergyScanner> scanner,
                                   std::unique_ptr<ClassicPoller> classic, QObject* parent)
    : QObject(parent), scheduler_(scheduler), scanner_(std::move(scanner)), classic_(std::move(classic)) {
    // The stream outlives nothing it needs: the scanner goes with the monitor, and a tick already
    // posted when the monitor goes is skipped.
    scanner_->ticks().consume([scheduler = &scheduler_](std::function<void()> task) { scheduler->post(std::move(task)); },
                              [alive = std::weak_ptr<ProximityMonitor*>(self_)](BluetoothTick tick) {
                                  if (auto self = alive.lock()) (*self)->receive(tick);
                              });
}

ProximityMonitor::~ProximityMonitor() = default;

// ---------------------------------------------------------------------------------------------
// Scan reasons

bool ProximityMonitor::hasListReason() const {
    // Only these two reasons need the full device list. Following alone neither asks the scanner
    // for every device nor builds the sorted list.
    return scanReasons_.contains(ScanReason::debug) || scanReasons_.contains(ScanReason::settings);
}

std::optional<std::string> ProximityMonitor::followedRadioID() const {
    // The finder comes first because refind stores its new radio id before followed_ is updated,
    // and linkFollowedDevice, called in between, must already link the new one.
    if (finder_) return finder_->radioID;
    if (followed_) return followed_->radioID;
    return std::nullopt;
}

// Without a list reason the poller is needed only for a followed Classic device; once following
// has moved to an "le:" id, receive no longer polls.
bool ProximityMonitor::pollsClassic() const {
    if (hasListReason()) return true;
    const auto radioID = followedRadioID();
    return radioID && isClassic(*radioID);
}

void ProximityMonitor::startScanning(ScanReason reason) {
    // Reasons form a set, not a count: starting twice for one reason needs only one stop.
    if (scanReasons_.contains(reason)) return;
    if (scanReasons_.empty()) scanner_->start();
    auto reasons = scanReasons_;
    reasons.insert(reason);
    setScanReasons(std::move(reasons));
    // Reads the stored reasons, so it has to come after setScanReasons; a second reason can widen
    // a scan that is already running.
    scanner_->setNeedsAllDevices(hasListReason());
}

void ProximityMonitor::stopScanning(ScanReason reason) {
    if (!scanReasons_.contains(reason)) return;
    // Ending the debug reason also ends a running recording and tries earlier failed saves again,
    // even when another reason keeps the scan going.
    if (reason == ScanReason::debug) stopRecording();
    auto reasons = scanReasons_;
    reasons.erase(reason);
    setScanReasons(std::move(reasons));
    scanner_->setNeedsAllDevices(hasListReason());
    // Judged after the reason is gone. unfollow clears the followed device before it gets here, so
    // a Classic device no longer followed does not keep paging connections open.
    if (!pollsClassic()) classic_->stop();
    // With the last reason gone the catalogue is emptied along with the published list, so the
    // next scan starts afresh and not with old signals.
    if (scanReasons_.empty()) {
        scanner_->stop();
        setDevices({});
        setLastHeard({});
        known_.clear();
        heardAt_.clear();
    }
}

// ---------------------------------------------------------------------------------------------
// One tick

void ProximityMonitor::receive(const BluetoothTick& tick) {
    // Ticks are posted, so one sent before scanning stopped can still arrive afterwards; taking it
    // would refill the catalogue just emptied.
    if (scanReasons_.empty()) return;
    if (!pollsClassic()) return take(tick, {});
    auto classicDevices = classic_->poll(tick.time);
    // A listing of the paired devices that BlueZ answered with an error hears none of them: that is
    // said as its error, never taken for the followed device gone silent.
    if (auto error = classic_->error(); error && tick.availability == BluetoothAvailability::on) {
        // Only a tick that reports the radio as on is rewritten; one that reports an outage keeps
        // its own cause. followOnTick still steps the tracker for this combination.
        BluetoothTick refused = tick;
        refused.availability = BluetoothAvailability::unsupported;
        refused.service = BluetoothService::answeredWithError;
        refused.serviceError = std::move(error);
        return take(refused, std::move(classicDevices));
    }
    take(tick, std::move(classicDevices));
}

void ProximityMonitor::take(const BluetoothTick& tick, std::vector<BluetoothDevice> classicDevices) {
    const double t = tick.time;
    // Goes first because its callback may stop scanning, and nothing has been merged yet at this
    // point.
    setAvailability(tick.availability, tick.service, tick.serviceError);
    if (scanReasons_.empty()) return;  // the availability report stopped scanning
    setScanError(tick.scanError);
    setSignalError(tick.signalError);

    std::vector<BluetoothDevice> heard = tick.devices;
    heard.insert(heard.end(), std::make_move_iterator(classicDevices.begin()),
                 std::make_move_iterator(classicDevices.end()));

    // Merge into the catalogue: what this tick leaves out is kept from before.
    for (const BluetoothDevice& d : heard) {
        // Starts from the new record and fills only its gaps from the old one, so fresh values
        // win. A device once heard with a name keeps it when a later tick brings only a signal.
        BluetoothDevice merged = d;
        if (auto old = known_.find(d.id); old != known_.end()) {
            const BluetoothDevice& o = old->second;
            if (!merged.name) merged.name = o.name;
            if (!merged.companyID) merged.companyID = o.companyID;
            if (!merged.appleType) merged.appleType = o.appleType;
            if (!merged.beacon) merged.beacon = o.beacon;
            if (merged.serviceUUIDs.empty()) merged.serviceUUIDs = o.serviceUUIDs;
            if (!merged.rssi) merged.rssi = o.rssi;
        }
        const bool hasSignal = merged.rssi.has_value();
        known_.insert_or_assign(d.id, std::move(merged));
        if (hasSignal) heardAt_[d.id] = t;
    }

    // This tick's own readings; the first listing of an id counts.
    std::map<std::string, std::optional<double>> readings;
    for (const BluetoothDevice& d : heard) readings.try_emplace(d.id, d.rssi);

    const std::optional<std::string> recorded = recordingDeviceID_;
    const std::optional<std::string> followedID = followedRadioID();
    // Paired, recorded and followed devices stay however long they are silent. Others go once
    // their time is more than 60 s old: with a time of 100 a device stays at tick 160 and goes at
    // the next tick after it. One without a time goes at once.
    std::erase_if(known_, [&](const auto& entry) {
        const auto& [id, device] = entry;
        if (device.isPaired || id == recorded || id == followedID) return false;
        const auto heardAt = heardAt_.find(id);
        return heardAt == heardAt_.end() || t - heardAt->second > keptWithoutSignal;
    });
    // Drops the times of devices just removed, so this map does not outgrow the catalogue.
    std::erase_if(heardAt_, [&](const auto& entry) { return !known_.contains(entry.first); });

    if (hasListReason()) {
        // Display names are built once per device, not once per comparison.
        std::vector<std::pair<std::string, const BluetoothDevice*>> order;
        order.reserve(known_.size());
        // These pointers lead into known_, which must not change until the list has been copied
        // below.
        for (const auto& [id, device] : known_) order.emplace_back(device.displayName(), &device);
        // Equal names fall back to the id, which gives devices of the same name a fixed order from
        // tick to tick.
        std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
            const auto byName = naturalCompare(a.first, b.first);
            if (byName != 0) return byName < 0;
            return a.second->id < b.second->id;
        });
        std::vector<BluetoothDevice> list;
        list.reserve(order.size());
        for (const auto& entry : order) list.push_back(*entry.second);
        setDevices(std::move(list));
        setLastHeard(heardAt_);
        // The tick's time is on the same clock as the heard times, so an age is the difference of
        // the two.
        setNow(t);
    }

    // The catalogue's records with this tick's own readings.
    std::vector<BluetoothDevice> current;
    current.reserve(heard.size());
    for (const BluetoothDevice& d : heard) {
        const auto known = known_.find(d.id);
        // A device listed without a signal may have been removed from the catalogue just above;
        // its own record is used then.
        current.push_back(known != known_.end() ? known->second : d);
        // The merged record may carry a signal from an earlier tick. Putting back this tick's
        // reading, even when there is none, keeps refind from taking an old signal for a new
        // sighting.
        current.back().rssi = d.rssi;
    }

    followOnTick(tick, current, readings);

    // Checked after followOnTick, whose callbacks may have ended the recording.
    if (recordingDeviceID_ && recording_) {
        const auto reading = readings.find(*recordingDeviceID_);
        // A tick that did not hear the device still adds a sample, with no signal, so gaps show in
        // the recording. The owner's presence is left empty here; only the follow log notes it.
        recording_->samples.push_back(
            SignalSample{t, reading != readings.end() ? reading->second : std::nullopt, std::nullopt});
    }
}

// ---------------------------------------------------------------------------------------------
// Following

void ProximityMonitor::follow(const PairedDevice& device, const ProximitySettings& settings) {
    // For the device already followed only the settings are taken over; the finder, the tracker
    // and the log go on, and the rest of the given record is not read.
    if (followed_ && followed_->id == device.id) {
        if (tracker_->settings != settings) tracker_->update(settings);
        return;
    }
    // The count changes with each new follow and each unfollow. Code that calls out compares it
    // afterwards to learn whether the callback changed what is followed.
    const auto generation = ++followGeneration_;
    followed_ = device;
    setFollowedDeviceID(device.id);
    finder_.emplace(device.radioID, device.signature);
    tracker_.emplace(settings);
    followLog_.clear();
    lastTwinSearch_.reset();
    stateBeforeOutage_.reset();
    // Reported only once the new finder and tracker are in place, because the callback may call
    // back into the monitor.
    setDeviceState(ProximityState::unknown);
    if (generation != followGeneration_) return;  // the report started over or stopped following
    // Does nothing when switching from one followed device to another, as the reason is already
    // there; the link below has to be renewed either way.
    startScanning(ScanReason::following);
    linkFollowedDevice();
}

void ProximityMonitor::unfollow() {
    if (!followed_) return;
    const auto generation = ++followGeneration_;
    followed_.reset();
    setFollowedDeviceID(std::nullopt);
    finder_.reset();
    tracker_.reset();
    stateBeforeOutage_.reset();
    // With followed_ and finder_ both cleared this passes none, which makes the scanner drop its
    // link.
    linkFollowedDevice();
    followLog_.clear();
    setDeviceState(ProximityState::unknown);
    if (generation != followGeneration_) return;  // the report followed a device again
    setEstimatedDistance(std::nullopt);
    stopScanning(ScanReason::following);
}

void ProximityMonitor::linkFollowedDevice() {
    std::optional<Uuid> peripheral;
    // The three characters of "le:" are cut off and the rest is read as a UUID. A Classic id
    // leaves the peripheral empty, which also ends an earlier link.
    if (const auto radioID = followedRadioID(); radioID && radioID->starts_with("le:"))
        peripheral = Uuid::parse(std::string_view(*radioID).substr(3));
    scanner_->link(peripheral);
}

void ProximityMonitor::followOnTick(const BluetoothTick& tick, const std::vector<BluetoothDevice>& current,
                                    const std::map<std::string, std::optional<double>>& readings) {
    // A Bluetooth service that does not answer, or answers with an error, hears nothing: the device
    // is silent, as it would be if it had gone, and its silence counts. Any other outage leaves its
    // state unknown.
    const bool unheard = tick.availability == BluetoothAvailability::unsupported &&
                         (tick.service == BluetoothService::notAnswering ||
                          tick.service == BluetoothService::answeredWithError);
    if (tick.availability != BluetoothAvailability::on && !unheard) {
        // Only the first tick of an outage gets in here. The next one finds the tracker unknown,
        // so it cannot overwrite the remembered state with unknown.
        if (tracker_ && tracker_->state != ProximityState::unknown) {
            stateBeforeOutage_ = tracker_->state;
            // The settings are copied first because emplace destroys the old tracker before it
            // builds the new one, and a reference into the old one would dangle.
            tracker_.emplace(ProximitySettings(tracker_->settings));
            setEstimatedDistance(std::nullopt);
            setDeviceState(ProximityState::unknown);
        }
        return;
    }
    if (!tracker_) return;
    // The exchange empties the remembered state, so it is restored once per outage. It goes to the
    // tracker only; the published state stays unknown until the end of this step.
    if (const auto resumed = std::exchange(stateBeforeOutage_, std::nullopt)) {
        // Back from an outage: silence counts from now, as if the device had just been heard.
        tracker_->state = *resumed;
        tracker_->lastHeard = tick.time;
    }

    // Each callback below may follow another device or stop following; the step then ends.
    const auto generation = followGeneration_;
    const auto still = [&] { return generation == followGeneration_ && tracker_; };
    const double t = tick.time;

    // The bonded link counts only if it belongs to the radio id now followed.
    if (finder_ && tick.bondedLink && *tick.bondedLink == finder_->radioID) finder_->bonded = true;
    // May move to another radio id and tell the owner, so following is checked again, and the
    // reading is looked up under the returned id.
    const auto radioID = refind(current, t);
    if (!still() || !radioID) return;
    findLowEnergyTwin(t);
    const auto found = readings.find(*radioID);
    // A device this tick did not hear gives an empty reading, and the tracker is stepped all the
    // same: this is how silence comes to count.
    const std::optional<double> reading = found != readings.end() ? found->second : std::nullopt;
    // Without a presence callback the owner counts as absent.
    const bool present = isOwnerPresent && isOwnerPresent();
    if (!still()) return;

    // The step runs on a copy, which is stored whole before any of the callbacks further down can
    // look at or replace the tracker.
    ProximityTracker stepped = *tracker_;
    const ProximityState state = stepped.process(reading, present, t);
    appendToFollowLog(t, reading, present);
    tracker_ = std::move(stepped);

    std::optional<DeskMeasurement> knowledge;
    if (!tracker_->settings.isConnectionOnly) {
        // Quality learned in this run wins over the stored one. While neither exists, knowledge
        // stays empty and nothing is saved.
        std::optional<SignalQuality> quality = tracker_->learnedQuality;
        if (!quality && tracker_->settings.desk) quality = tracker_->settings.desk->quality;
        if (quality) knowledge = DeskMeasurement{tracker_->deskLevel, *quality};
    }
    saveKnowledge(knowledge);
    if (!still()) return;

    // Set before the state, so that a state handler already reads the distance that belongs to it.
    setEstimatedDistance(roundedDistance(tracker_->estimatedDistance));
    setDeviceState(state);
}

// Matches this tick's signals against the followed device's signature and returns the radio id to
// read, moved or not. It works on copies and stores the finder, the link and the record before it
// tells the owner.
std::optional<std::string> ProximityMonitor::refind(const std::vector<BluetoothDevice>& list, double at) {
    if (!followed_ || !finder_) return std::nullopt;
    std::vector<DeviceSighting> sightings;
    for (const BluetoothDevice& d : list) {
        // A listing without a signal is no sighting; paired devices may be listed while out of
        // reach.
        if (!d.rssi) continue;
        sightings.push_back({d.id, DeviceSignature{d.name, d.companyID, d.serviceUUIDs, d.beacon}, *d.rssi});
    }

    DeviceFinder finder = *finder_;
    PairedDevice record = *followed_;
    if (finder.process(sightings, at)) {
        record.radioID = finder.radioID;
        setLastMove(Move{record.name, currentDate()});
    }

    // Whatever the stored record lacks is learned from the device now followed; nothing is replaced.
    const auto heard = std::find_if(list.begin(), list.end(), [&](const BluetoothDevice& d) { return d.id == finder.radioID; });
    if (heard != list.end()) {
        DeviceSignature& signature = record.signature;
        if (!signature.name) signature.name = heard->name;
        if (!signature.companyID) signature.companyID = heard->companyID;
        if (signature.serviceUUIDs.empty()) signature.serviceUUIDs = heard->serviceUUIDs;
        if (!signature.beacon) signature.beacon = heard->beacon;
        // The finder gets the completed signature too, so what was just learned helps it at the
        // next move.
        finder.signature = signature;
    }

    // Has to be read before the finder is moved from on the next line.
    const std::string result = finder.radioID;
    finder_ = std::move(finder);
    if (record.radioID != followed_->radioID) linkFollowedDevice();
    // The owner hears of a change only when the id moved or a gap was filled, not at every tick.
    if (record != *followed_) {
        followed_ = record;
        if (onDeviceChanged) onDeviceChanged(record);
    }
    return result;
}

void ProximityMonitor::findLowEnergyTwin(double at) {
    if (!followed_ || !isClassic(followed_->radioID)) return;
    // After a search at 100 the next one runs at 130 at the earliest.
    if (lastTwinSearch_ && at - *lastTwinSearch_ < twinSearchInterval) return;
    lastTwinSearch_ = at;
    // The answer comes from the scanner's queue and continues here on a later turn of the loop.
    scanner_->systemConnectedDevices([alive = std::weak_ptr<ProximityMonitor*>(self_), scheduler = &scheduler_,
                                      searched = *followed_](std::vector<LowEnergyScanner::ConnectedPeripheral> list) {
        // The monitor is looked up only inside the posted task, so the scanner's queue neither
        // touches it nor keeps it alive.
        scheduler->post([alive, searched, list = std::move(list)] {
            if (auto self = alive.lock()) (*self)->twinSearchAnswered(searched, list);
        });
    });
}

void ProximityMonitor::twinSearchAnswered(const PairedDevice& searched,
                                          const std::vector<LowEnergyScanner::ConnectedPeripheral>& peripherals) {
    std::vector<std::string> texts;
    texts.reserve(peripherals.size());
    for (const auto& peripheral : peripherals) texts.push_back(connectedText(peripheral));
    // Published whatever comes of the search, even when the followed device has changed since.
    setSystemConnected(std::move(texts));

    // The answer may be late. It is dropped when another device is followed by now, or when this
    // one has already moved to an LE id.
    if (!followed_ || followed_->id != searched.id || !isClassic(followed_->radioID) || peripherals.empty()) return;
    // The names must be exactly equal; unnamed peripherals cannot match, and the first match is
    // taken.
    const auto twin = std::find_if(peripherals.begin(), peripherals.end(),
                                   [&](const auto& p) { return p.name && *p.name == followed_->name; });
    if (twin == peripherals.end()) return;

    PairedDevice record = *followed_;
    record.radioID = "le:" + twin->id.toString();
    followed_ = record;
    // A new finder starts on the LE id. The record's own id stays the same, so follow still sees
    // the same device.
    finder_.emplace(record.radioID, record.signature);
    setLastMove(Move{record.name, currentDate()});
    linkFollowedDevice();
    if (onDeviceChanged) onDeviceChanged(record);
}

void ProximityMonitor::saveKnowledge(const std::optional<DeskMeasurement>& desk) {
    // An empty measurement means nothing is known yet; it does not erase a stored one.
    if (!followed_ || !desk) return;
    const auto& stored = followed_->desk;
    // Drift below 1 dB is not worth rewriting the preferences for.
    if (stored && stored->quality == desk->quality && std::abs(stored->rssi - desk->rssi) < 1.0) return;
    PairedDevice record = *followed_;
    record.desk = desk;
    followed_ = record;
    if (onDeviceChanged) onDeviceChanged(record);
}

void ProximityMonitor::setDeviceState(ProximityState state) {
    // Repeats end here, so handlers run only on a change; the field is set before they run.
    if (state == deviceState_) return;
    deviceState_ = state;
    emit deviceStateChanged();
    if (onStateChange) onStateChange(state);
}

std::optional<double> ProximityMonitor::roundedDistance(std::optional<double> metres) {
    if (!metres) return std::nullopt;
    // Rounds to a tenth of a metre, 1.26 to 1.3, so that small wavering does not count as a change
    // of the published distance.
    return std::round(*metres * 10) / 10;
}

std::string ProximityMonitor::connectedText(const LowEnergyScanner::ConnectedPeripheral& peripheral) {
    const std::string name =
        peripheral.name ? *peripheral.name : QCoreApplication::translate("ProximityMonitor", "Unnamed").toStdString();
    // The first eight characters of the id tell peripherals of the same name apart, as in "Watch
    // (le:12345678)".
    return name + " (le:" + peripheral.id.toString().substr(0, 8) + ")";
}

// ---------------------------------------------------------------------------------------------
// Recordings and the follow log

void ProximityMonitor::appendToFollowLog(double at, std::optional<double> rssi, bool ownerPresent) {
    // Silent ticks are logged too. At 1000 s a first sample from 99 s is dropped, being 901 s old,
    // while one from 100 s stays.
    followLog_.push_back(SignalSample{at, rssi, ownerPresent});
    // One sample leaves per tick, so after a gap the old ones go gradually.
    if (at - followLog_.front().timestamp > followLogSpan) followLog_.pop_front();
}

void ProximityMonitor::startRecording(const std::string& deviceID, const std::string& label) {
    // One recording runs at a time, and only during a scan.
    if (scanReasons_.empty() || recording_) return;
    // The device has to be in the catalogue, which supplies its name and kind. From then on its
    // recording id protects it from removal there.
    const auto device = known_.find(deviceID);
    if (device == known_.end()) return;
    setRecordingError(std::nullopt);
    const Date startedAt = currentDate();
    setRecordingDeviceID(deviceID);
    setRecordingStartedAt(startedAt);
    recording_ = SignalRecording{
        .label = trimmed(label),
        .recordedAt = startedAt,
        .deviceName = device->second.displayName(),
        .deviceKind = std::string(rawValue(device->second.kind)),
    };
}

void ProximityMonitor::stopRecording() {
    // Goes on without a recording if earlier saves failed, to try those again.
    if (!recording_ && unsaved_.empty()) return;
    std::optional<PendingSave> finished;
    if (recording_) {
        finished = PendingSave{std::move(*recording_), "signal"};
        // Cleared before the signals below, so their handlers no longer find a recording running.
        recording_.reset();
        setRecordingDeviceID(std::nullopt);
        setRecordingStartedAt(std::nullopt);
    }
    saveRecordings(std::move(finished));
}

void ProximityMonitor::saveFollowLog(const std::string& label) {
    // A followed device also means a tracker, which the log below reads without a check of its
    // own.
    if (!followed_ || followLog_.empty()) return;
    setRecordingError(std::nullopt);
    // Earlier failed saves are tried first, so the last recording URL ends up naming this log if
    // it is saved.
    saveRecordings(std::nullopt);
    const SignalRecording log{
        .label = trimmed(label),
        .recordedAt = currentDate(),
        .deviceName = followed_->name,
        .deviceKind = std::string(
            rawValue(isClassic(followed_->radioID) ? BluetoothDevice::Kind::classic : BluetoothDevice::Kind::lowEnergy)),
        .samples = std::vector<SignalSample>(followLog_.begin(), followLog_.end()),
        .desk = tracker_->settings.desk,
        .awayDistance = tracker_->settings.awayDistance,
    };
    // The log stays in memory, so a failed save loses nothing.
    try {
        setLastRecordingURL(RecordingFile::save(log, "following", log.label, log.recordedAt).toStdString());
    } catch (const std::exception& error) {
        setRecordingError(error.what());
    }
}

void ProximityMonitor::saveRecordings(std::optional<PendingSave> next) {
    // The queue is emptied before the loop, so failed items can be put back into it while the loop
    // walks its own list. Older items come first.
    std::vector<PendingSave> waiting = std::exchange(unsaved_, {});
    if (next) waiting.push_back(std::move(*next));
    for (PendingSave& item : waiting) {
        try {
            const QString path = RecordingFile::save(item.recording, item.prefix, item.recording.label,
                                                     item.recording.recordedAt);
            setLastRecordingURL(path.toStdString());
        } catch (const std::exception& error) {
            // One failure does not stop the others: the item goes back to the queue and waits for
            // the next save.
            setRecordingError(error.what());
            unsaved_.push_back(std::move(item));
        }
    }
}

Date ProximityMonitor::currentDate() const {
    // The scheduler gives fractional seconds; the cast cuts them off at the resolution of Date.
    return Date(std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(scheduler_.now())));
}

// ---------------------------------------------------------------------------------------------
// Observed fields

void ProximityMonitor::setScanReasons(std::set<ScanReason> value) {
    // The setters from here on share one rule: an equal value emits nothing, and the field is
    // assigned before its signal, so a slot reads the new value.
    if (value == scanReasons_) return;
    scanReasons_ = std::move(value);
    emit scanReasonsChanged();
}

void ProximityMonitor::setAvailability(BluetoothAvailability value, BluetoothService service,
                                       std::optional<std::string> serviceError) {
    // The three are compared as one, so a different error text alone is reported, and a change of
    // several gives a single signal.
    if (value == availability_ && service == service_ && serviceError == serviceError_) return;
    availability_ = value;
    service_ = service;
    serviceError_ = std::move(serviceError);
    emit availabilityChanged();
    if (onAvailabilityChange) onAvailabilityChange();
}

void ProximityMonitor::setScanError(std::optional<std::string> value) {
    if (value == scanError_) return;
    scanError_ = std::move(value);
    emit scanErrorChanged();
}

void ProximityMonitor::setSignalError(std::optional<std::string> value) {
    if (value == signalError_) return;
    signalError_ = std::move(value);
    emit signalErrorChanged();
}

void ProximityMonitor::setDevices(std::vector<BluetoothDevice> value) {
    if (value == devices_) return;
    devices_ = std::move(value);
    emit devicesChanged();
}

void ProximityMonitor::setLastHeard(const HeardTimes& value) {
    if (value == lastHeard_) return;
    // A copy, because take goes on using its own map of times.
    lastHeard_ = value;
    emit lastHeardChanged();
}

void ProximityMonitor::setNow(double value) {
    if (value == now_) return;
    now_ = value;
    emit nowChanged();
}

void ProximityMonitor::setFollowedDeviceID(std::optional<Uuid> value) {
    if (value == followedDeviceID_) return;
    followedDeviceID_ = value;
    emit followedDeviceIDChanged();
}

void ProximityMonitor::setEstimatedDistance(std::optional<double> value) {
    if (value == estimatedDistance_) return;
    estimatedDistance_ = value;
    emit estimatedDistanceChanged();
}

void ProximityMonitor::setLastMove(std::optional<Move> value) {
    // A move carries its time, so a second move of the same device counts as a change unless the
    // times are equal.
    if (value == lastMove_) return;
    lastMove_ = std::move(value);
    emit lastMoveChanged();
}

void ProximityMonitor::setSystemConnected(std::vector<std::string> value) {
    if (value == systemConnected_) return;
    systemConnected_ = std::move(value);
    emit systemConnectedChanged();
}

void ProximityMonitor::setRecordingDeviceID(std::optional<std::string> value) {
    if (value == recordingDeviceID_) return;
    recordingDeviceID_ = std::move(value);
    emit recordingDeviceIDChanged();
}

void ProximityMonitor::setRecordingStartedAt(std::optional<Date> value) {
    if (value == recordingStartedAt_) return;
    recordingStartedAt_ = value;
    emit recordingStartedAtChanged();
}

void ProximityMonitor::setLastRecordingURL(std::optional<std::string> value) {
    if (value == lastRecordingURL_) return;
    lastRecordingURL_ = std::move(value);
    emit lastRecordingURLChanged();
}

void ProximityMonitor::setRecordingError(std::optional<std::string> value) {
    // The same error twice in a row is signalled once. startRecording and saveFollowLog clear it
    // first, so a repeated failure after them shows again.
    if (value == recordingError_) return;
    recordingError_ = std::move(value);
    emit recordingErrorChanged();
}

}  // namespace corvane
