#include "engine/NaturalOrder.h"

#include <utility>

namespace corvane {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Decodes one UTF-8 sequence; a malformed byte stands for itself (as U+DC80 + byte, never a letter).
char32_t decode(std::string_view s, std::size_t& i) {
    auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return 0xDC00 + static_cast<unsigned char>(s[i++]);
    char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0xDC00 + static_cast<unsigned char>(s[i++]);
        cp = (cp << 6) | (b & 0x3F);
    }
    i += len;
    return cp;
}

// Latin-1 letters folded to their base letter (lower case); 0 where there is none.
char latin1Base(char32_t cp) {
    using namespace std::string_view_literals;
    static constexpr std::string_view table =
        "aaaaaaaceeeeiiiidnooooo\0ouuuuy\0s"     // U+00C0 … U+00DF
        "aaaaaaaceeeeiiiidnooooo\0ouuuuy\0y"sv;  // U+00E0 … U+00FF
    static_assert(table.size() == 64);
    if (cp < 0xC0 || cp > 0xFF) return 0;
    return table[cp - 0xC0];
}

// Primary weight: (class, value). Spaces and punctuation, then digits, then letters, then the rest.
std::pair<int, char32_t> weight(char32_t cp) {
    if (cp < 0x80) {
        if (isDigit(static_cast<char>(cp))) return {2, cp};
        if (cp >= 'A' && cp <= 'Z') return {3, cp - 'A' + 'a'};
        if (cp >= 'a' && cp <= 'z') return {3, cp};
        return {1, cp};
    }
    if (char base = latin1Base(cp)) return {3, static_cast<char32_t>(base)};
    return {4, cp};
}

std::strong_ordering compareDigitRuns(std::string_view a, std::string_view b) {
    auto stripped = [](std::string_view s) {
        auto first = s.find_first_not_of('0');
        return first == std::string_view::npos ? std::string_view{} : s.substr(first);
    };
    auto x = stripped(a), y = stripped(b);
    if (x.size() != y.size()) return x.size() <=> y.size();
    return x.compare(y) <=> 0;
}

std::strong_ordering primary(std::string_view a, std::string_view b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            std::size_t ei = i, ej = j;
            while (ei < a.size() && isDigit(a[ei])) ++ei;
            while (ej < b.size() && isDigit(b[ej])) ++ej;
            if (auto c = compareDigitRuns(a.substr(i, ei - i), b.substr(j, ej - j)); c != 0) return c;
            i = ei;
            j = ej;
            continue;
        }
        if (auto c = weight(decode(a, i)) <=> weight(decode(b, j)); c != 0) return c;
    }
    return (a.size() - i == 0 ? 0 : 1) <=> (b.size() - j == 0 ? 0 : 1);
}

// Tie-break between names equal at the primary level, a total order: each character as (itself with
// ASCII letters lower-cased, upper case after lower case).
std::strong_ordering tieBreak(std::string_view a, std::string_view b) {
    auto key = [](char32_t c) {
        return c >= 'A' && c <= 'Z' ? std::pair{static_cast<char32_t>(c - 'A' + 'a'), 1} : std::pair{c, 0};
    };
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size())
        if (auto c = key(decode(a, i)) <=> key(decode(b, j)); c != 0) return c;
    return a.size() - i <=> b.size() - j;
}

}  // namespace

std::strong_ordering naturalCompare(std::string_view a, std::string_view b) {
    if (auto c = primary(a, b); c != 0) return c;
    return tieBreak(a, b);
}

}  // namespace corvane
