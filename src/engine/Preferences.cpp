/*
 * Reads, migrates and writes the user's settings as JSON text and derives the tuning of the
 * engines from them. On reading, fromStored replaces oversized numbers, parses without exceptions,
 * then takes each key through lenient, which turns a strict decoder's throw into "no value", so
 * one bad key costs only its own setting. toStored is all or nothing instead. limitToSettingRanges
 * is a separate step after reading; shieldSettings and proximitySettings copy the fields as they
 * stand at the call, so limiting has to come first to affect them.
 */
#include "engine/Preferences.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/Json.h"

namespace corvane {

using nlohmann::json;

std::string Shortcut::displayString(std::string_view spaceName) const {
    // The keys as this keyboard names them: Option is Alt, Command is the Super key.
    std::string text;
    if (modifiers & control) text += "Ctrl+";
    if (modifiers & option) text += "Alt+";
    if (modifiers & shift) text += "Shift+";
    if (modifiers & command) text += "Super+";
    // Only the exact key "Space" is replaced by the localized name; other keys appear as recorded.
    // Control and option with "P" give "Ctrl+Alt+P".
    text += key == "Space" ? std::string(spaceName) : key;
    return text;
}

void to_json(json& j, const Shortcut& shortcut) {
    j = json{{"keyCode", shortcut.keyCode}, {"modifiers", shortcut.modifiers}, {"key", shortcut.key}};
}

// Fills a local value and moves it over at the end, so a throw halfway leaves the caller's
// shortcut unchanged. Negative codes and codes beyond 32 bits are refused by the integer reader.
void from_json(const json& j, Shortcut& shortcut) {
    Shortcut out;
    out.keyCode = jsonio::integer<std::uint32_t>(jsonio::required(j, "keyCode"));
    out.modifiers = jsonio::integer<std::uint32_t>(jsonio::required(j, "modifiers"));
    out.key = jsonio::requiredString(j, "key");
    shortcut = std::move(out);
}

void to_json(json& j, const PairedDevice& device) {
    // Built aside and moved in at the end: when encoding throws inside a json constructor, nothing
    // destroys what was already put into `j`.
    json out = json::object();
    out["id"] = device.id;
    out["name"] = device.name;
    out["radioID"] = device.radioID;
    out["signature"] = device.signature;
    // An empty category or desk leaves its key out, which from_json reads back as no value.
    if (device.category) out["category"] = *device.category;
    if (device.desk) out["desk"] = *device.desk;
    j = std::move(out);
}

void from_json(const json& j, PairedDevice& device) {
    PairedDevice out;
    out.id = jsonio::required(j, "id").get<Uuid>();
    out.name = jsonio::requiredString(j, "name");
    out.radioID = jsonio::requiredString(j, "radioID");
    out.signature = jsonio::required(j, "signature").get<DeviceSignature>();
    // Null counts as absent here, but a present value that cannot be decoded throws and so rejects
    // the whole device.
    if (auto* v = jsonio::optional(j, "category")) out.category = v->get<DeviceCategory>();
    if (auto* v = jsonio::optional(j, "desk")) out.desk = v->get<DeskMeasurement>();
    device = std::move(out);
}

// These spellings are the stored form: changing one makes settings already saved with it fall back
// to the default. The return after the switch covers a value outside the enumerators.
std::string_view rawValue(Preferences::DetectionMode mode) {
    switch (mode) {
        case Preferences::DetectionMode::camera: return "camera";
        case Preferences::DetectionMode::bluetooth: return "bluetooth";
        case Preferences::DetectionMode::cameraAndBluetooth: return "cameraAndBluetooth";
    }
    return "camera";
}

std::string_view rawValue(Preferences::BlurStrength strength) {
    switch (strength) {
        case Preferences::BlurStrength::standard: return "standard";
        case Preferences::BlurStrength::strong: return "strong";
    }
    return "standard";
}

template <>
std::optional<Preferences::DetectionMode> fromRawValue<Preferences::DetectionMode>(std::string_view text) {
    using M = Preferences::DetectionMode;
    // Compares against rawValue, so each spelling exists in one place. A new mode must also join
    // this list, or it would be written but not recognized when read back.
    for (M mode : {M::camera, M::bluetooth, M::cameraAndBluetooth})
        if (rawValue(mode) == text) return mode;
    return std::nullopt;
}

template <>
std::optional<Preferences::BlurStrength> fromRawValue<Preferences::BlurStrength>(std::string_view text) {
    using B = Preferences::BlurStrength;
    // As with the detection modes, a strength missing from this list could be stored but not read
    // back.
    for (B strength : {B::standard, B::strong})
        if (rawValue(strength) == text) return strength;
    return std::nullopt;
}

// Designated initializers must follow the order in which ShieldSettings declares its members. The
// reach is turned into a height ratio by its reciprocal: 2.5 gives 0.4, and the limits 1.5 and 4
// give about 0.67 and 0.25, so a longer reach admits smaller relative heights.
ShieldSettings Preferences::shieldSettings() const {
    // The fixed tuning of the engine lives here, beside the seven values the user can change.
    return ShieldSettings{
        .lookAwayYaw = headTurnAllowance,
        .lookAwayPitchUp = lookUpAllowance,
        .lookAwayPitchDown = lookDownAllowance,
        .lookAwayDelay = lookAwayDelay,
        .lookBackMargin = 5,
        .lookBackDelay = 0.2,
        .absentDelay = absentDelay,
        .lowConfidenceDelay = 60,
        .onlookerEnabled = onlookersEnabled,
        .onlookerMinRelativeHeight = 1 / onlookerReach,
        .onlookerMaxYaw = 25,
        .onlookerDelay = 0.3,
        .onlookerMinSightings = 3,
        .onlookerClearDelay = 1.0,
        .onlookerDropoutTolerance = 0.5,
        .onlookerEdgeLingerClearDelay = 10,
        .onlookerLingerMinimum = 1.0,
        .edgeMargin = 0.03,
        .trackingMinOverlap = 0.3,
        .trackingMaxSizeChange = 1.5,
        .ownerGracePeriod = 1.0,
        .reacquireMaxDistance = 0.15,
        .reacquireMinHeightRatio = 0.6,
        .neutralAdaptationTime = 30,
        .strangerMatchDistance = 0.6,
        .ownerMatchDistance = 0.55,
        .minimumMatchQuality = 0.3,
        .matchTurnLimit = 15,
        .manualSuppression = 3,
        .gapReset = 1.0,
    };
}

// Without a paired device the desk measurement is empty and isConnectionOnly is false. The
// "classic:" prefix of radioID alone decides the latter, so stored identifiers must keep it.
ProximitySettings Preferences::proximitySettings() const {
    return ProximitySettings{
        .desk = pairedDevice ? pairedDevice->desk : std::nullopt,
        .deskDistance = 0.6,
        .awayDistance = proximityDistance,
        .nearShare = 0.7,
        .medianWindow = 8,
        .deskAdaptationTime = 120,
        .awayDelay = 3,
        .nearDelay = 2,
        .regularSilence = 20,
        .quietSilence = 60,
        .connectionLostSilence = 10,
        // A Classic device's distance cannot be measured, only whether it is connected.
        .isConnectionOnly = pairedDevice && pairedDevice->radioID.starts_with("classic:"),
        .gapReset = 5,
    };
}

namespace {

constexpr double kDefaultDistance = 4.0;
// Applied by fromStored when it reads the distance. limitToSettingRanges repeats the bounds 2 and
// 8 in its table, so the two places must change together.
constexpr double kMinDistance = 2.0;
constexpr double kMaxDistance = 8.0;

// True for a key holding null as well, which lets fromStored tell "set to nothing" from "never
// written"; lenient reports both as no value.
bool has(const json& object, std::string_view key) { return object.find(key) != object.end(); }

// The value under `key` read by `read`; none when the key is missing, null or unreadable.
template <class Read>
auto lenient(const json& object, std::string_view key, Read read) -> std::optional<decltype(read(object))> {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    // The strict readers signal a wrong form by throwing; catching it here confines the damage to
    // this one key.
    try {
        return read(*it);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Lets only finite numbers into the settings, since a single non-finite one would make toStored
// refuse to write the rest.
double readNumber(const json& value) {
    double number = jsonio::number(value);
    if (!std::isfinite(number)) throw jsonio::DecodingError("number out of range");
    return number;
}

template <class E>
E readCase(const json& value) {
    auto parsed = fromRawValue<E>(jsonio::string(value));
    // A spelling that matches no case throws, so that lenient reports none and the field keeps its
    // default.
    if (!parsed) throw jsonio::DecodingError("unknown case");
    return *parsed;
}

template <class T>
T readValue(const json& value) {
    return value.get<T>();
}

// One unreadable element throws and thereby discards the whole list; migratePairedDevice then
// treats it as empty.
std::vector<PairedDevice> readDeviceList(const json& value) {
    if (!value.is_array()) throw jsonio::DecodingError("expected a list");
    std::vector<PairedDevice> devices;
    for (const auto& element : value) devices.push_back(element.get<PairedDevice>());
    return devices;
}

// The single device of the oldest stored form, known only by its radio identifier.
PairedDevice readLegacyDevice(const json& value) {
    PairedDevice device;
    // In this form "id" is the radio identifier and goes into radioID, so the device's own id has
    // to be created here.
    device.id = Uuid::random();
    device.radioID = jsonio::requiredString(value, "id");
    device.name = jsonio::requiredString(value, "name");
    // The old form has no signature, so the name is the only part of it that can be filled in.
    device.signature.name = device.name;
    if (auto* desk = jsonio::optional(value, "desk")) device.desk = desk->get<DeskMeasurement>();
    return device;
}

// Reduces older forms to one device, newest form first: the list entry whose id equals
// activeDeviceID, else the first entry of the list, else the single "proximityDevice". An active
// id that matches nothing therefore still yields the first entry.
std::optional<PairedDevice> migratePairedDevice(const json& object) {
    const auto devices = lenient(object, "pairedDevices", readDeviceList).value_or(std::vector<PairedDevice>{});
    const auto activeID = lenient(object, "activeDeviceID", readValue<Uuid>);
    if (activeID) {
        auto active = std::find_if(devices.begin(), devices.end(), [&](const PairedDevice& d) { return d.id == *activeID; });
        if (active != devices.end()) return *active;
    }
    if (!devices.empty()) return devices.front();
    return lenient(object, "proximityDevice", readLegacyDevice);
}

// Whether a JSON number token is too large for a double (underflow reads as zero, as the parser has it).
bool overflows(std::string_view token) {
    double value;
    const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
    // Tokens that convert, and malformed ones, are left for the parser to judge.
    if (error != std::errc::result_out_of_range) return false;
    // Out of range either way: the power of ten of the first significant digit tells which.
    std::size_t i = token.starts_with('-') ? 1 : 0;
    long place = -1;  // that power, before the exponent
    bool found = false;
    long integerDigits = 0;
    for (; i < token.size() && token[i] >= '0' && token[i] <= '9'; ++i, ++integerDigits) {
        if (!found && token[i] != '0') found = true, place = -integerDigits;
    }
    // The loop stored minus the index of the first significant digit; adding the digit count less
    // one gives its power. In "0012" the index is 2 and the count 4, so -2 + 3 = 1, the tens
    // place.
    if (found) place += integerDigits - 1;
    if (i < token.size() && token[i] == '.') {
        // Runs even when the first significant digit is already found, because `i` must reach the
        // exponent.
        for (long k = 1; ++i < token.size() && token[i] >= '0' && token[i] <= '9'; ++k) {
            if (!found && token[i] != '0') found = true, place = -k;
        }
    }
    long exponent = 0;
    if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
        const bool negative = ++i < token.size() && token[i] == '-';
        if (i < token.size() && (token[i] == '-' || token[i] == '+')) ++i;
        // The cap keeps a very long exponent from overflowing `exponent`.
        for (; i < token.size() && token[i] >= '0' && token[i] <= '9'; ++i) exponent = std::min(exponent * 10 + (token[i] - '0'), 100000L);
        if (negative) exponent = -exponent;
    }
    // A sign test is enough because from_chars has already ruled out every value within the range
    // of a double.
    return found && place + exponent >= 0;
}

// The stored text with every number too large for a double turned into null: the parser would
// otherwise refuse the whole text, where only that key is unreadable.
std::string withoutOverflowingNumbers(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        // Strings are skipped whole so that a device named "Phone 1e999" keeps its name. A
        // backslash advances by two, so an escaped quote does not end the string.
        if (c == '"') {  // copied as is, escapes included
            std::size_t end = i + 1;
            while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
            // With an unterminated string or a trailing backslash, `end` can run past the text;
            // clipping it keeps substr and the loop in range, and the parser then refuses the
            // text.
            end = std::min(end + 1, text.size());
            out.append(text.substr(i, end - i));
            i = end;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            // Gathers any run of number characters without checking the grammar.
            std::size_t end = i + 1;
            while (end < text.size() && std::string_view("0123456789+-.eE").find(text[end]) != std::string_view::npos) ++end;
            const auto token = text.substr(i, end - i);
            out.append(overflows(token) ? std::string_view("null") : token);
            i = end;
        } else {
            out.push_back(c);
            ++i;
        }
    }
    return out;
}

// Maps the older named reach to metres; the results lie within the 2 to 8 range that fromStored
// enforces.
double distanceForReach(const std::string& reach) {
    if (reach == "fewSteps") return 2;
    if (reach == "further") return 7;
    return kDefaultDistance;  // "acrossTheRoom" and anything unknown
}

}  // namespace

// Uses the same replacement and parse as fromStored, so both agree on what counts as an object.
// With exceptions off, malformed or empty text gives a discarded value, which is not an object.
bool Preferences::isStoredForm(std::string_view bytes) {
    return json::parse(withoutOverflowingNumbers(bytes), nullptr, /*allow_exceptions=*/false).is_object();
}

Preferences Preferences::fromStored(std::string_view bytes) {
    Preferences p;
    const json object = json::parse(withoutOverflowingNumbers(bytes), nullptr, /*allow_exceptions=*/false);
    // Text that is no object gives plain defaults, which the result alone does not reveal;
    // isStoredForm tells the two cases apart.
    if (!object.is_object()) return p;

    // Assigns only when a value was read, so the member default stands otherwise. No range is
    // applied: a stored dimming of 0.9 stays 0.9 until limitToSettingRanges runs.
    auto number = [&](std::string_view key, double& field) {
        if (auto v = lenient(object, key, readNumber)) field = *v;
    };
    auto flag = [&](std::string_view key, bool& field) {
        if (auto v = lenient(object, key, jsonio::boolean)) field = *v;
    };

    number("headTurnAllowance", p.headTurnAllowance);
    number("lookUpAllowance", p.lookUpAllowance);
    number("lookDownAllowance", p.lookDownAllowance);
    number("lookAwayDelay", p.lookAwayDelay);
    number("absentDelay", p.absentDelay);
    number("lockAfterAbsent", p.lockAfterAbsent);
    flag("onlookersEnabled", p.onlookersEnabled);
    number("onlookerReach", p.onlookerReach);
    if (auto v = lenient(object, "blurStrength", readCase<BlurStrength>)) p.blurStrength = *v;
    number("dimming", p.dimming);
    flag("showInMenuBar", p.showInMenuBar);
    flag("showInNotch", p.showInNotch);
    if (auto v = lenient(object, "detectionMode", readCase<DetectionMode>)) p.detectionMode = *v;

    // An unreadable or null "pairedDevice" means no device; only its absence consults older forms.
    if (has(object, "pairedDevice"))
        p.pairedDevice = lenient(object, "pairedDevice", readValue<PairedDevice>);
    else
        p.pairedDevice = migratePairedDevice(object);

    // As with the device, presence decides: an unreadable distance becomes 4 without a look at the
    // older "proximityReach". Only when the new key is absent does a reach of "further" give 7.
    if (has(object, "proximityDistance")) {
        p.proximityDistance = lenient(object, "proximityDistance", readNumber).value_or(kDefaultDistance);
    } else {
        auto reach = lenient(object, "proximityReach", jsonio::string);
        p.proximityDistance = reach ? distanceForReach(*reach) : kDefaultDistance;
    }
    // A stored 12 becomes 8. The value is finite here, since readNumber lets nothing else through.
    p.proximityDistance = std::clamp(p.proximityDistance, kMinDistance, kMaxDistance);

    // A present key decides: null or unreadable means the user has no shortcut.
    if (has(object, "toggleShortcut")) p.toggleShortcut = lenient(object, "toggleShortcut", readValue<Shortcut>);

    return p;
}

std::optional<std::string> Preferences::toStored() const {
    try {
        // ordered_json keeps the keys in the order they are assigned here, where plain json would
        // sort them.
        nlohmann::ordered_json j = nlohmann::ordered_json::object();
        j["headTurnAllowance"] = jsonio::finite(headTurnAllowance);
        j["lookUpAllowance"] = jsonio::finite(lookUpAllowance);
        j["lookDownAllowance"] = jsonio::finite(lookDownAllowance);
        j["lookAwayDelay"] = jsonio::finite(lookAwayDelay);
        j["absentDelay"] = jsonio::finite(absentDelay);
        j["lockAfterAbsent"] = jsonio::finite(lockAfterAbsent);
        j["onlookersEnabled"] = onlookersEnabled;
        j["onlookerReach"] = jsonio::finite(onlookerReach);
        j["blurStrength"] = rawValue(blurStrength);
        j["dimming"] = jsonio::finite(dimming);
        j["showInMenuBar"] = showInMenuBar;
        j["showInNotch"] = showInNotch;
        j["detectionMode"] = rawValue(detectionMode);
        // Leaving the key out for no device reads back as none: the lookup then turns to the older
        // forms, and their keys are not written here.
        if (pairedDevice) j["pairedDevice"] = json(*pairedDevice);
        j["proximityDistance"] = jsonio::finite(proximityDistance);
        // Always written: a missing key would read back as the default shortcut.
        j["toggleShortcut"] = toggleShortcut ? nlohmann::ordered_json(json(*toggleShortcut)) : nullptr;
        return j.dump();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Changes the settings in place and returns one entry per changed field, in table order. A stored
// dimming of 0.9 is set to 0.6 and reported as 0.9 stored, 0.6 used. Calling toStored afterwards
// writes the limited values.
std::vector<Preferences::Limited> Preferences::limitToSettingRanges() {
    const Preferences defaults;
    struct Range {
        // Views a string literal, so the names handed out in Limited stay valid after this object
        // is gone.
        std::string_view field;
        // A pointer to member lets the one loop below read and write each field, on this object
        // and on the defaults alike.
        double Preferences::*value;
        double lowest;
        double highest;
    };
    static constexpr Range kRanges[] = {
        {"headTurnAllowance", &Preferences::headTurnAllowance, 10, 90},
        {"lookUpAllowance", &Preferences::lookUpAllowance, 10, 90},
        {"lookDownAllowance", &Preferences::lookDownAllowance, 10, 90},
        {"lookAwayDelay", &Preferences::lookAwayDelay, 0.1, 10},
        {"absentDelay", &Preferences::absentDelay, 0.1, 10},
        {"lockAfterAbsent", &Preferences::lockAfterAbsent, 15, 120},
        {"onlookerReach", &Preferences::onlookerReach, 1.5, 4},
        {"dimming", &Preferences::dimming, 0, 0.6},
        {"proximityDistance", &Preferences::proximityDistance, 2, 8},
    };
    std::vector<Limited> limited;
    for (const Range& range : kRanges) {
        double& value = this->*range.value;
        // NaN must be caught before clamp, whose comparisons would all be false and pass it
        // through. Infinities need no such care: they land on the nearer bound.
        const double used = std::isnan(value) ? defaults.*range.value : std::clamp(value, range.lowest, range.highest);
        // NaN equals nothing, so a replaced NaN does not count as unchanged and is reported too.
        if (used == value) continue;
        limited.push_back({range.field, value, used});
        value = used;
    }
    return limited;
}

}  // namespace corvane
