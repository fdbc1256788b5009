/*
 * Checks the rules an update offer has to pass: its version against the running one, the form of
 * its fields, the signature over its entry, the address it is fetched from, the size and checksum
 * of the archive, and the paths inside that archive. The tests share one sample offer and make
 * their own signing keys, so no key is stored here. Functions that can fail return either a value
 * or an error, and the tests look for a telling word in the error, so that a refusal for the wrong
 * reason does not pass.
 */
#include <gtest/gtest.h>

#include <sodium.h>

#include <nlohmann/json.hpp>

#include "app/UpdateFeed.h"

namespace corvane {
namespace {

// Makes a new signing pair each time, so two instances stand for two different signers.
// sodium_init returns 0 the first time and 1 when it has already run, so only a negative result is
// a failure. The check is an EXPECT because gtest's ASSERT cannot be used in a constructor.
struct KeyPair {
    KeyPair() {
        EXPECT_GE(sodium_init(), 0);
        crypto_sign_keypair(publicKey.data(), secretKey.data());
    }
    PublicKey publicKey{};
    std::array<std::uint8_t, 64> secretKey{};
};

// The size and checksum both belong to the five bytes "hello", so a download of exactly that text
// matches the offer.
UpdateFeed offer() {
    return {.version = "0.2.0",
            .build = "7",
            .url = "https://updates.example/corvane-0.2.0.tar.gz",
            .size = 5,
            .sha256 = sha256Hex("hello")};
}

// An accepted result gives an empty string, in which no word can be found, so the checks that
// search for a word also fail when a bad input is accepted.
std::string errorOf(const std::variant<UpdateFeed, UpdateError>& result) {
    return std::holds_alternative<UpdateError>(result) ? std::get<UpdateError>(result).message : "";
}

TEST(UpdateFeed, VersionsCompareNumberByNumber) {
    struct Case {
        const char* a;
        const char* b;
        // Empty when either side is not a plain dotted number and the two cannot be ordered;
        // otherwise 1 means a is later and -1 means b is.
        std::optional<int> order;
    };
    // Parts compare as numbers, so 0.10 is later than 0.9 although text order says the reverse.
    // Missing parts count as zero: 1 equals 1.0.0, and 1.2 comes before 1.2.1. A suffix, a prefix
    // letter or an empty part gives no order at all.
    for (const Case& c : {Case{"0.1.0", "0.1.0", 0}, Case{"0.10", "0.9", 1}, Case{"1", "1.0.0", 0},
                          Case{"1.2", "1.2.1", -1}, Case{"2.0", "10.0", -1}, Case{"0.1.0", "0.1.0-beta", std::nullopt},
                          Case{"", "1", std::nullopt}, Case{"1..2", "1", std::nullopt}, Case{"v1", "1", std::nullopt},
                          Case{"1.", "1", std::nullopt}}) {
        EXPECT_EQ(compareVersions(c.a, c.b), c.order) << c.a << " vs " << c.b;
    }
    UpdateFeed feed = offer();
    // The build decides only between equal versions, so build 99 of 0.1.9 is still older than the
    // offer. Builds compare as numbers too: the offered 7 is older than 10.
    EXPECT_EQ(compareOffer(feed, "0.1.9", "99"), UpdateOffer::newer);
    EXPECT_EQ(compareOffer(feed, "0.2.0", "6"), UpdateOffer::newer) << "same version, later build";
    EXPECT_EQ(compareOffer(feed, "0.2.0", "7"), UpdateOffer::same);
    EXPECT_EQ(compareOffer(feed, "0.2.0", "10"), UpdateOffer::older);
    EXPECT_EQ(compareOffer(feed, "0.3", "1"), UpdateOffer::older);
}

TEST(UpdateFeed, EntriesNeedEveryFieldInItsForm) {
    const nlohmann::json good = {{"version", "0.2.0"}, {"build", "7"}, {"url", "https://u/a.tar.gz"},
                                 {"size", 5},          {"sha256", sha256Hex("hello")}};
    // The unchanged entry must parse first; each refusal below is then due to the one field that
    // was altered.
    const auto parsed = parseFeedEntry(good.dump());
    ASSERT_TRUE(std::holds_alternative<UpdateFeed>(parsed)) << errorOf(parsed);
    EXPECT_EQ(std::get<UpdateFeed>(parsed).size, 5u);

    struct Case {
        const char* field;
        nlohmann::json value;  // null: left out
        const char* says;
    };
    // The checksum cases fail for different reasons: "ABC" is too short, while 64 times "g" has
    // the right length but is not hexadecimal. A size must be a positive number, so 0, -5 and the
    // text "5" are all refused.
    for (const Case& c : {Case{"version", nullptr, "version"}, Case{"version", "two", "version"},
                          Case{"version", 2, "version"}, Case{"build", "1.2", "build number"},
                          Case{"build", nullptr, "build number"}, Case{"url", "", "archive address"},
                          Case{"size", nullptr, "size"}, Case{"size", -5, "size"}, Case{"size", 0, "size"},
                          Case{"size", "5", "size"}, Case{"sha256", "ABC", "checksum"},
                          Case{"sha256", std::string(64, 'g'), "checksum"}}) {
        nlohmann::json entry = good;
        if (c.value.is_null()) {
            entry.erase(c.field);
        } else {
            entry[c.field] = c.value;
        }
        EXPECT_NE(errorOf(parseFeedEntry(entry.dump())).find(c.says), std::string::npos) << c.field << " " << c.value;
    }
    EXPECT_NE(errorOf(parseFeedEntry("[1]")), "");
    EXPECT_NE(errorOf(parseFeedEntry("{not json")), "");
}

TEST(UpdateFeed, OnlyTheMakersSignatureOverTheExactEntryIsAccepted) {
    KeyPair maker;
    KeyPair other;
    const std::string document = signFeed(offer(), maker.secretKey);
    const auto read = readSignedFeed(document, maker.publicKey);
    ASSERT_TRUE(std::holds_alternative<UpdateFeed>(read)) << errorOf(read);
    EXPECT_EQ(std::get<UpdateFeed>(read), offer());

    EXPECT_NE(errorOf(readSignedFeed(document, other.publicKey)).find("signature"), std::string::npos) << "wrong key";

    // The entry travels as a string inside the document, so it can be edited without breaking the
    // JSON. With 0.9.0 in place of 0.2.0 it is still a well-formed entry, and only the signature
    // can give the change away.
    nlohmann::json tampered = nlohmann::json::parse(document);
    std::string entry = tampered["entry"];
    entry.replace(entry.find("0.2.0"), 5, "0.9.0");
    tampered["entry"] = entry;
    EXPECT_NE(errorOf(readSignedFeed(tampered.dump(), maker.publicKey)).find("signature"), std::string::npos);

    nlohmann::json unsigned_ = nlohmann::json::parse(document);
    unsigned_.erase("signature");
    EXPECT_NE(errorOf(readSignedFeed(unsigned_.dump(), maker.publicKey)).find("not signed"), std::string::npos);
    // A signature that is present but does not fit is reported differently from one that is
    // missing.
    unsigned_["signature"] = "bm90IGEgc2lnbmF0dXJl";
    EXPECT_NE(errorOf(readSignedFeed(unsigned_.dump(), maker.publicKey)).find("signature"), std::string::npos);
    EXPECT_NE(errorOf(readSignedFeed("<html>", maker.publicKey)), "");

    // The key is given as base64 at build time.
    std::string text(sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), maker.publicKey.data(), 32, sodium_base64_VARIANT_ORIGINAL);
    // The encoded length counts the closing zero byte: 32 bytes make 44 characters plus that zero.
    // It has to go before the text is parsed.
    text.pop_back();
    EXPECT_EQ(parsePublicKey(text), maker.publicKey);
    EXPECT_EQ(parsePublicKey(""), std::nullopt);
    // Eight base64 characters hold at most 6 bytes, too few for a key of 32.
    EXPECT_EQ(parsePublicKey("c2hvcnQ="), std::nullopt);
}

TEST(UpdateFeed, TheArchiveMustHaveTheSignedSizeAndChecksum) {
    const UpdateFeed feed = offer();
    EXPECT_EQ(checkDownload(feed, 5, sha256Hex("hello")), std::nullopt);
    // "jello" is as long as "hello", so the size matches and only the checksum can refuse it.
    EXPECT_NE(checkDownload(feed, 5, sha256Hex("jello")), std::nullopt) << "tampered archive";
    EXPECT_NE(checkDownload(feed, 6, sha256Hex("hello")), std::nullopt) << "wrong size";
    // A fixed digest ties the function to standard SHA-256 in lower-case hexadecimal; the other
    // checks compare its output only with itself.
    EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(UpdateFeed, PlainHttpOnlyToThisComputer) {
    // Without encryption, only loopback hosts are accepted: any address starting with 127, the
    // IPv6 ::1, and localhost. The scheme may be in capitals.
    for (const char* good : {"https://updates.example/feed.json", "http://127.0.0.1:8000/feed.json",
                             "http://127.3.4.5/feed.json", "http://[::1]:9/feed.json", "http://localhost/feed.json",
                             "HTTPS://updates.example/feed.json"}) {
        EXPECT_EQ(checkFeedAddress(good), std::nullopt) << good;
    }
    for (const char* bad : {"http://updates.example/feed.json", "http://10.0.0.1/feed.json", "ftp://x/feed.json",
                            "file:///etc/passwd", "feed.json", "", "http://127.0.0.1.example.com/feed.json"}) {
        EXPECT_NE(checkFeedAddress(bad), std::nullopt) << bad;
    }
}

TEST(UpdateFeed, ArchiveMembersStayInsideTheirFolder) {
    using Type = ArchiveEntry::Type;
    struct Case {
        ArchiveEntry entry;
        bool accepted;
    };
    // A symlink target is taken from the folder holding the link, a hard link target from the top
    // of the archive: libx.so.1 means corvane/lib/libx.so.1, while corvane/share/x is already
    // complete. From corvane/up, ../other lands beside corvane, and from corvane/a/b, ../../..
    // climbs above the top of the archive; both are refused.
    for (const Case& c : {
             Case{{"corvane/bin/corvane", Type::file}, true},
             Case{{"corvane/", Type::directory}, true},
             Case{{"./corvane/share", Type::directory}, true},
             Case{{"corvane/lib/libx.so", Type::symlink, "libx.so.1"}, true},
             Case{{"corvane/share/y", Type::hardlink, "corvane/share/x"}, true},
             Case{{"/etc/passwd", Type::file}, false},
             Case{{"corvane/../../x", Type::file}, false},
             Case{{"..", Type::directory}, false},
             Case{{"", Type::file}, false},
             Case{{"corvane/bin/sh", Type::symlink, "/bin/sh"}, false},
             Case{{"corvane/up", Type::symlink, "../other"}, false},
             Case{{"corvane/a/b", Type::symlink, "../../.."}, false},
             Case{{"corvane", Type::symlink, "."}, false},
             Case{{"corvane/h", Type::hardlink, "/etc/shadow"}, false},
             Case{{"corvane/h", Type::hardlink, "corvane/../../x"}, false},
             Case{{"corvane/dev", Type::other}, false},
         }) {
        EXPECT_EQ(checkArchiveEntry(c.entry) == std::nullopt, c.accepted) << c.entry.path << " -> " << c.entry.linkTarget;
    }
}

}  // namespace
}  // namespace corvane
