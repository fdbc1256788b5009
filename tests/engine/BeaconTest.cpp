/*
 * Checks how advertisement bytes become a beacon's identity text and how that text is shortened
 * for display. Three well-formed frames are built from shared parts, then cut or altered by single
 * bytes to find the edges of each format. A last test feeds random bytes through the identity
 * parser and on to the name shortener.
 */
#include <gtest/gtest.h>

#include <random>

#include "engine/Beacon.h"

using namespace corvane;
using Bytes = Beacon::Bytes;

namespace {

const Bytes uuidBytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0xAB, 0xFF};
const std::string uuidText = "01020304-0506-0708-090A-0B0C0D0EABFF";

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes truncated(Bytes b, std::size_t size) {
    b.resize(size);
    return b;
}

// 25 bytes in all. The two numbers after the UUID are big-endian, so 00 01 and 00 02 read as 1/2;
// the last byte does not appear in the identity.
const Bytes iBeacon = concat({{0x4C, 0x00, 0x02, 0x15}, uuidBytes, {0x00, 0x01, 0x00, 0x02, 0xC5}});
// Here the numbers FF FF and 01 00 read as 65535/256, a pair that would come out differently with
// the bytes swapped.
const Bytes altBeacon = concat({{0x18, 0x01, 0xBE, 0xAC}, uuidBytes, {0xFF, 0xFF, 0x01, 0x00, 0xC5, 0x00}});
// The identity is made of the ten bytes and the six bytes, joined by a slash; the two trailing
// bytes are not part of it.
const Bytes eddystoneUid = concat({{0x00, 0xE7},
                                   {0x8B, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08},
                                   {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF},
                                   {0x00, 0x00}});

}  // namespace

TEST(Beacon, Identity) {
    struct Case {
        const char* what;
        std::optional<Bytes> manufacturer;
        std::optional<Bytes> eddystone;
        std::optional<std::string> expected;
    };
    // The first byte selects the frame type, so changing it alone must make the parser refuse
    // otherwise valid data.
    auto urlFrame = truncated(eddystoneUid, 18);
    urlFrame[0] = 0x10;
    auto notIBeacon = iBeacon;
    notIBeacon[3] = 0x16;
    // The lengths probe both sides of each limit. An iBeacon may lose its last byte (24) but not
    // the one before (23), and an Eddystone frame needs 2 + 10 + 6 = 18 bytes. Manufacturer data
    // is tried first; if it gives no identity, the Eddystone data gets its turn.
    for (const auto& c : std::vector<Case>{
             {"iBeacon", iBeacon, std::nullopt, "iBeacon " + uuidText + " 1/2"},
             {"iBeacon of exactly 24 bytes", truncated(iBeacon, 24), std::nullopt, "iBeacon " + uuidText + " 1/2"},
             {"iBeacon wins over Eddystone", iBeacon, eddystoneUid, "iBeacon " + uuidText + " 1/2"},
             {"iBeacon cut to 23 bytes falls through to Eddystone", truncated(iBeacon, 23), eddystoneUid,
              "Eddystone 8B000102030405060708/AABBCCDDEEFF"},
             {"iBeacon cut to 23 bytes alone", truncated(iBeacon, 23), std::nullopt, std::nullopt},
             {"wrong iBeacon length byte", notIBeacon, std::nullopt, std::nullopt},
             {"AltBeacon", altBeacon, std::nullopt, "AltBeacon " + uuidText + " 65535/256"},
             {"Eddystone UID", std::nullopt, eddystoneUid, "Eddystone 8B000102030405060708/AABBCCDDEEFF"},
             {"Eddystone of exactly 18 bytes", std::nullopt, truncated(eddystoneUid, 18),
              "Eddystone 8B000102030405060708/AABBCCDDEEFF"},
             {"Eddystone of 17 bytes", std::nullopt, truncated(eddystoneUid, 17), std::nullopt},
             {"Eddystone URL frame", std::nullopt, urlFrame, std::nullopt},
             {"empty data", Bytes{}, Bytes{}, std::nullopt},
             {"nothing", std::nullopt, std::nullopt, std::nullopt},
         }) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Beacon::identity(c.manufacturer, c.eddystone), c.expected);
    }
}

TEST(Beacon, Formatting) {
    EXPECT_EQ(Beacon::hex(Bytes{0x00, 0x0F, 0xA0, 0xFF}), "000FA0FF");
    EXPECT_EQ(Beacon::hex(Bytes{}), "");
    EXPECT_EQ(Beacon::uuid(std::span<const std::uint8_t, 16>(uuidBytes.data(), 16)), uuidText);
}

TEST(Beacon, ShortName) {
    // The result is the first two words, with the second cut to eight characters. Text with fewer
    // than two words comes back unchanged, spaces included. The cut counts characters, not bytes:
    // "ünïcödé-" is eight characters but twelve bytes in UTF-8.
    for (const auto& [text, expected] : std::vector<std::pair<std::string, std::string>>{
             {"iBeacon " + uuidText + " 1/2", "iBeacon 01020304"},
             {"Eddystone 8B000102030405060708/AABBCCDDEEFF", "Eddystone 8B000102"},
             {"NoSpaces", "NoSpaces"},
             {"", ""},
             {"  lone  ", "  lone  "},
             {"  two   words  here", "two words"},
             {"a ünïcödé-text", "a ünïcödé-"},
         }) {
        EXPECT_EQ(Beacon::shortName(text), expected) << text;
    }
}

// The inputs come from anyone in radio range: no length may crash the parser. Runs under the
// sanitizers in the second pass of the test script.
TEST(Beacon, SurvivesArbitraryBytes) {
    // A fixed seed repeats the same inputs on each run, so a failure can be reproduced.
    std::mt19937 random(20240611);
    // Lengths from 0 to 40 fall on both sides of the 18 and 24 byte limits.
    std::uniform_int_distribution<int> byte(0, 255), length(0, 40), coin(0, 3);
    for (int round = 0; round < 20000; ++round) {
        auto make = [&]() -> std::optional<Bytes> {
            // One time in four there is no data at all, which differs from data of length zero.
            if (coin(random) == 0) return std::nullopt;
            Bytes b(static_cast<std::size_t>(length(random)));
            for (auto& x : b) x = static_cast<std::uint8_t>(byte(random));
            // Often start like a real frame so the deeper paths run too.
            int prefix = coin(random);
            if (prefix == 1 && b.size() >= 4) b[0] = 0x4C, b[1] = 0x00, b[2] = 0x02, b[3] = 0x15;
            if (prefix == 2 && b.size() >= 4) b[2] = 0xBE, b[3] = 0xAC;
            if (prefix == 3 && !b.empty()) b[0] = 0x00;
            return b;
        };
        auto m = make();
        auto e = make();
        auto id = Beacon::identity(m, e);
        if (id) {
            // An identity that was recognised must always leave something to display.
            EXPECT_FALSE(Beacon::shortName(*id).empty());
        }
        // Raw bytes make text that is often not valid UTF-8. Without data both iterators are
        // value-initialised and compare equal, so the text is empty.
        std::string text(m ? m->begin() : Bytes::const_iterator{}, m ? m->end() : Bytes::const_iterator{});
        (void)Beacon::shortName(text);
    }
}
