/*
 * Makes random identifiers and converts them to and from hyphenated hexadecimal text. JSON uses
 * the same text form, so a JSON string is read as an identifier only when parse accepts it.
 */
#include "engine/Uuid.h"

#include <random>

#include "engine/Json.h"

namespace corvane {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isHyphenPosition(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

Uuid Uuid::random() {
    // One engine per thread, seeded on first use, so concurrent calls need no lock.
    static thread_local std::mt19937_64 engine{std::random_device{}()};
    Uuid u;
    for (std::size_t i = 0; i < u.bytes.size(); i += 8) {
        auto v = engine();
        for (std::size_t k = 0; k < 8; ++k) u.bytes[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
    }
    u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);  // version 4
    u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return u;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    Uuid u;
    std::size_t byte = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (isHyphenPosition(i)) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        int hi = hexValue(text[i]);
        // i + 1 stays inside the text: every group between hyphens has an even number of digits,
        // so a pair never straddles a hyphen or the end.
        int lo = hexValue(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // For "3f", hi is 3 and lo is 15: 3 << 4 | 15 gives 63, or 0x3F.
        u.bytes[byte++] = static_cast<std::uint8_t>(hi << 4 | lo);
        i += 2;
    }
    return u;
}

std::string Uuid::toString() const {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // These are byte indices: the hyphens land at characters 8, 13, 18 and 23, where parse
        // expects them.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0F]);
    }
    return out;
}

void to_json(nlohmann::json& j, const Uuid& u) { j = u.toString(); }

void from_json(const nlohmann::json& j, Uuid& u) {
    auto parsed = Uuid::parse(jsonio::string(j));
    if (!parsed) throw jsonio::DecodingError("not a UUID");
    u = *parsed;
}

}  // namespace corvane
