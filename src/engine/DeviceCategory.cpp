/*
 * Maps device categories to their stored text, icon name and title, and works out a category from
 * a device name or a Bluetooth class of device. The name path folds ASCII case, decodes the UTF-8
 * text into words and takes the first row of the keyword table that matches. The class path is a
 * plain switch over the major and minor numbers. Both return nothing when no rule applies, and
 * neither calls the other, so combining them is up to the caller. JSON uses the raw text, and
 * reading an unknown one throws.
 */
#include "engine/DeviceCategory.h"

#include <string>

#include "engine/Json.h"

namespace corvane {

namespace {

// The views point at string literals, so rawValue, symbol and title can return them after the
// struct itself is gone. Since raw is also the JSON text, changing an entry makes values stored
// under the old spelling unreadable.
struct CategoryInfo {
    std::string_view raw;
    std::string_view symbol;
    std::string_view title;
};

CategoryInfo info(DeviceCategory c) {
    switch (c) {
        case DeviceCategory::phone:
            return {"phone", "iphone", "Phone"};
        case DeviceCategory::tablet:
            return {"tablet", "ipad", "Tablet"};
        case DeviceCategory::computer:
            return {"computer", "desktopcomputer", "Computer"};
        case DeviceCategory::watch:
            return {"watch", "applewatch", "Watch"};
        case DeviceCategory::band:
            return {"band", "applewatch.side.right", "Fitness band"};
        case DeviceCategory::earphones:
            return {"earphones", "airpods", "Earphones"};
        case DeviceCategory::headphones:
            return {"headphones", "headphones", "Headphones"};
        case DeviceCategory::speaker:
            return {"speaker", "hifispeaker", "Speaker"};
        case DeviceCategory::mouse:
            return {"mouse", "computermouse", "Mouse"};
        case DeviceCategory::keyboard:
            return {"keyboard", "keyboard", "Keyboard"};
        case DeviceCategory::gameController:
            return {"gameController", "gamecontroller", "Game controller"};
        case DeviceCategory::tv:
            return {"tv", "tv", "TV"};
        case DeviceCategory::other:
            return {"other", "dot.radiowaves.left.and.right", "Device"};
    }
    // Reached only when the enum holds a value outside its enumerators. With no default label in
    // the switch, a compiler can still warn about an enumerator that was left out.
    return {"other", "dot.radiowaves.left.and.right", "Device"};
}

// Decodes one UTF-8 sequence at `i`; a malformed byte decodes as itself so nothing is skipped twice.
char32_t decode(std::string_view s, std::size_t& i) {
    auto b0 = static_cast<unsigned char>(s[i]);
    // The high bits of the lead byte give the sequence length; 0 marks a byte that cannot start a
    // sequence, such as a stray continuation byte.
    std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
    // The length check also catches a sequence cut off by the end of the text, so the loop below
    // never reads past it. Callers must pass an `i` inside the text, because s[i] is read before
    // this check.
    if (len == 0 || i + len > s.size()) {
        ++i;
        return 0xFFFD;
    }
    // Keeps the payload bits of the lead byte; each continuation byte then adds six. For E2 80 99
    // the value goes 0x2, 0x80, 0x2019, the curly apostrophe.
    char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            // Moves on by one byte, not by len, so the byte that broke the sequence is read again
            // as a possible start. In E2 followed by "a", the "a" is still seen as a letter.
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    i += len;
    return cp;
}

// Letters and numbers form words. Beyond ASCII, the punctuation, symbol, space and emoji blocks
// separate words (so "Anna’s iPhone" splits at the apostrophe); other scripts count as letters.
bool isWordCharacter(char32_t cp) {
    // Hyphens and spaces are separators here, so "wh-1000" becomes the words "wh" and "1000". That
    // is why categoryFromName looks for keywords containing either one in the whole text.
    if (cp < 0x80) return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
    if (cp <= 0xBF) {  // Latin-1 controls and signs, except ª ² ³ µ ¹ º ¼ ½ ¾
        for (char32_t c : {0xAA, 0xB2, 0xB3, 0xB5, 0xB9, 0xBA, 0xBC, 0xBD, 0xBE})
            if (cp == c) return true;
        return false;
    }
    if (cp == 0xD7 || cp == 0xF7) return false;        // × ÷
    if (cp >= 0x2000 && cp <= 0x2BFF) return false;    // punctuation, symbols, arrows, shapes
    if (cp >= 0x3000 && cp <= 0x303F) return false;    // CJK punctuation
    if (cp >= 0xFE00 && cp <= 0xFE0F) return false;    // variation selectors
    if (cp >= 0xFF00 && cp <= 0xFF0F) return false;    // full-width punctuation
    if (cp >= 0x1F000 && cp <= 0x1FAFF) return false;  // emoji and pictographs
    // The value decode returns for malformed input, so broken bytes end a word instead of joining
    // it.
    if (cp == 0xFFFD) return false;
    return true;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

}  // namespace

std::string_view rawValue(DeviceCategory category) { return info(category).raw; }

template <>
std::optional<DeviceCategory> fromRawValue<DeviceCategory>(std::string_view text) {
    return findRawValue<DeviceCategory>(allDeviceCategories, text);
}

std::string_view symbol(DeviceCategory category) { return info(category).symbol; }
std::string_view title(DeviceCategory category) { return info(category).title; }

// Row order decides between overlapping keywords, because categoryFromName stops at the first
// match. "galaxy tab" must come before the phone row's "galaxy", and "headphone" before "phone",
// which it ends with. Likewise "Galaxy Watch" and "Galaxy Buds" rely on their rows preceding
// phone.
const std::vector<DeviceCategoryKeywords>& deviceCategoryKeywords() {
    // A function-local static is initialised once, safely under concurrent first use.
    static const std::vector<DeviceCategoryKeywords> table{
        {DeviceCategory::tablet, {"ipad", "galaxy tab", "tablet"}},
        {DeviceCategory::computer, {"macbook", "imac", "mac mini", "mac studio", "mac pro", "laptop", "thinkpad"}},
        {DeviceCategory::band, {"fitbit", "band", "whoop", "oura", "amazfit"}},
        {DeviceCategory::watch, {"watch", "garmin", "forerunner", "fenix"}},
        {DeviceCategory::earphones, {"airpods", "buds", "in-ear", "earbuds", "earphones", "wf-"}},
        {DeviceCategory::headphones, {"headphones", "headphone", "headset", "beats", "wh-", "bose", "sennheiser"}},
        {DeviceCategory::phone,
         {"iphone", "phone", "pixel", "galaxy", "oneplus", "xperia", "fairphone", "nokia", "motorola"}},
        {DeviceCategory::mouse, {"mouse", "mx anywhere", "mx master", "trackpad", "trackball"}},
        {DeviceCategory::keyboard, {"keyboard", "keys"}},
        {DeviceCategory::speaker, {"speaker", "homepod", "soundlink", "jbl", "sonos", "boom"}},
        {DeviceCategory::gameController, {"controller", "dualsense", "dualshock", "xbox", "joy-con"}},
        {DeviceCategory::tv, {"tv"}},
    };
    return table;
}

std::optional<DeviceCategory> categoryFromName(const std::optional<std::string>& name) {
    if (!name) return std::nullopt;
    // Keywords are ASCII, so folding ASCII letters is all the lower-casing matching needs.
    std::string lower = *name;
    for (auto& ch : lower)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');

    // These views, like text, point into lower, which must not change from here on.
    std::vector<std::string_view> words;
    std::string_view text = lower;
    std::size_t wordStart = 0;
    bool inWord = false;
    for (std::size_t i = 0; i < text.size();) {
        // Remembers where the character starts, since decode moves i past it. A word begins at its
        // first character's offset and ends just before the separator's.
        std::size_t at = i;
        bool word = isWordCharacter(decode(text, i));
        if (word && !inWord) wordStart = at;
        if (!word && inWord) words.push_back(text.substr(wordStart, at - wordStart));
        inWord = word;
    }
    // A name that ends in a word character has no separator to close its last word.
    if (inWord) words.push_back(text.substr(wordStart));

    for (const auto& row : deviceCategoryKeywords()) {
        for (auto keyword : row.keywords) {
            bool matched = false;
            if (keyword.find_first_of(" -") != std::string_view::npos) {
                // Matches anywhere in the name, even in the middle of a word, unlike the
                // single-word keywords below.
                matched = text.find(keyword) != std::string_view::npos;
            } else {
                // Only the start or end of a word counts: "smartwatch" matches "watch", but
                // "mytvbox" does not match "tv".
                for (auto w : words)
                    if (startsWith(w, keyword) || endsWith(w, keyword)) {
                        matched = true;
                        break;
                    }
            }
            if (matched) return row.category;
        }
    }
    return std::nullopt;
}

std::optional<DeviceCategory> categoryFromClass(std::uint32_t major, std::uint32_t minor) {
    switch (major) {
        case 1:
            return minor == 5 ? DeviceCategory::tablet : DeviceCategory::computer;
        case 2:
            return DeviceCategory::phone;
        case 4:
            switch (minor) {
                case 1:
                case 2:
                case 6:
                    return DeviceCategory::headphones;
                case 5:
                case 10:
                    return DeviceCategory::speaker;
                case 15:
                case 16:
                case 17:
                    return DeviceCategory::tv;
                case 18:
                    return DeviceCategory::gameController;
                default:
                    return std::nullopt;
            }
        case 5:
            // For peripherals the minor number is a set of bits, not a list of values. The two
            // high bits are tested first, so the low four matter only when neither is set: 0x02
            // gives gameController, while 0x12 gives keyboard.
            if (minor & 0x20) return DeviceCategory::mouse;
            if (minor & 0x10) return DeviceCategory::keyboard;
            if ((minor & 0x0F) == 1 || (minor & 0x0F) == 2) return DeviceCategory::gameController;
            return std::nullopt;
        case 7:
            return minor == 1 ? std::optional{DeviceCategory::watch} : std::nullopt;
        case 9:
            return DeviceCategory::band;
        default:
            return std::nullopt;
    }
}

void to_json(nlohmann::json& j, DeviceCategory c) { j = std::string(rawValue(c)); }

void from_json(const nlohmann::json& j, DeviceCategory& c) {
    auto text = jsonio::string(j);
    auto value = fromRawValue<DeviceCategory>(text);
    // Thrown before c is assigned, so a failed read leaves the caller's category unchanged.
    if (!value) throw jsonio::DecodingError("unknown device category \"" + text + "\"");
    c = *value;
}

}  // namespace corvane
