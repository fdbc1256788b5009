/*
 * Decides whether an update may be used, in stages: the feed's address, its signature and fields,
 * its version against the present one, then the downloaded archive's size and checksum and each
 * entry in it. The signature covers the exact text of the inner entry, so that text is verified
 * before it is parsed. The stages share no state but the one-time start of libsodium. Refusals
 * come back as an UpdateError holding a sentence, and the check functions return none when they
 * have no objection.
 */
#include "app/UpdateFeed.h"

#include <sodium.h>

#include <QUrl>
#include <charconv>
#include <nlohmann/json.hpp>
#include <vector>

namespace corvane {

namespace {

// The static makes sodium_init run once, even with several threads calling. It returns 1 when the
// library was already started, which counts as ready; only a negative result is a failure.
bool initSodium() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Splits at the dots, so "1.10.2" gives {1, 10, 2}. One bad part makes the whole text no version:
// "", "1.", ".5", "1..2" and "-1" all give none.
std::optional<std::vector<std::uint64_t>> versionParts(std::string_view text) {
    std::vector<std::uint64_t> parts;
    if (text.empty()) return std::nullopt;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        const std::string_view part = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
        std::uint64_t value = 0;
        const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
        // from_chars stops at the first character that is no digit, so "3b" is caught by comparing
        // the end; a number beyond 64 bits is caught by the error.
        if (part.empty() || error != std::errc() || end != part.data() + part.size()) return std::nullopt;
        parts.push_back(value);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

// Upper case is refused because checkDownload compares checksums as text, and sha256Hex writes
// lower case.
bool isLowerHex(std::string_view text, std::size_t length) {
    if (text.size() != length) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Decoded bytes are fewer than the characters they came from, so a buffer of the text's size is
// enough. The null arguments for ignored characters and for the end make libsodium refuse spaces,
// line breaks and anything left over after the encoding.
std::optional<std::string> decodeBase64(std::string_view text) {
    std::string bytes(text.size(), '\0');
    std::size_t length = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(),
                          nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    bytes.resize(length);
    return bytes;
}

std::string encodeBase64(const unsigned char* bytes, std::size_t size) {
    // The length macro counts the terminating zero: 64 bytes need 88 characters, so 89 are
    // reserved and the last is dropped below.
    std::string text(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1);  // the terminating zero
    return text;
}

bool isLoopbackHost(const QString& host) {
    if (host == QLatin1String("localhost") || host == QLatin1String("::1")) return true;
    const QStringList parts = host.split(QLatin1Char('.'));
    if (parts.size() != 4) return false;
    for (const QString& part : parts) {
        bool ok = false;
        const uint value = part.toUInt(&ok);
        // toUInt would accept a leading plus sign or space, so the first character must itself be
        // a digit.
        if (!ok || part.isEmpty() || value > 255 || !part.front().isDigit()) return false;
    }
    return parts.front().toUInt() == 127;
}

UpdateError invalidFeed(std::string_view what) {
    return {"The update feed cannot be read: " + std::string(what) + "."};
}

}  // namespace

std::optional<PublicKey> parsePublicKey(std::string_view base64) {
    if (!initSodium()) return std::nullopt;
    const auto bytes = decodeBase64(base64);
    // The length must be exact before the copy below, which does not look at how much room the key
    // has.
    if (!bytes || bytes->size() != crypto_sign_PUBLICKEYBYTES) return std::nullopt;
    PublicKey key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

std::optional<int> compareVersions(std::string_view a, std::string_view b) {
    auto left = versionParts(a);
    auto right = versionParts(b);
    if (!left || !right) return std::nullopt;
    // Missing parts count as zero, so "1.2" equals "1.2.0". Parts compare as numbers from the
    // left, which puts 1.10 above 1.9.
    const std::size_t n = std::max(left->size(), right->size());
    left->resize(n, 0);
    right->resize(n, 0);
    if (*left < *right) return -1;
    if (*left > *right) return 1;
    return 0;
}

UpdateOffer compareOffer(const UpdateFeed& feed, std::string_view version, std::string_view build) {
    // The build counts only when the versions tie: 1.4.0 build 12 is newer than 1.4 build 10, but
    // 1.3 build 99 is older than both. A pair that cannot be compared counts as a tie, so
    // unreadable text alone never makes an offer newer.
    int order = compareVersions(feed.version, version).value_or(0);
    if (order == 0) order = compareVersions(feed.build, build).value_or(0);
    return order > 0 ? UpdateOffer::newer : order < 0 ? UpdateOffer::older : UpdateOffer::same;
}

// Checks the form of the fields only; the signature is readSignedFeed's part. Keys not named here
// are ignored.
std::variant<UpdateFeed, UpdateError> parseFeedEntry(std::string_view json) {
    const auto entry = nlohmann::json::parse(json, nullptr, false);
    if (entry.is_discarded() || !entry.is_object()) return invalidFeed("its entry is not a JSON object");
    UpdateFeed feed;
    auto text = [&](const char* key, std::string& into) {
        const auto it = entry.find(key);
        if (it == entry.end() || !it->is_string()) return false;
        into = it->get<std::string>();
        return true;
    };
    if (!text("version", feed.version) || !versionParts(feed.version)) return invalidFeed("the version is missing or wrong");
    // A build is one whole number, so "12" passes and "1.2", though a valid version, does not.
    if (!text("build", feed.build) || !versionParts(feed.build) || feed.build.find('.') != std::string::npos)
        return invalidFeed("the build number is missing or wrong");
    if (!text("url", feed.url) || feed.url.empty()) return invalidFeed("the archive address is missing");
    const auto size = entry.find("size");
    // The parser marks only whole numbers from zero up that fit 64 bits as unsigned, so -5, 5.0
    // and larger numbers are refused here.
    if (size == entry.end() || !size->is_number_unsigned() || size->get<std::uint64_t>() == 0)
        return invalidFeed("the archive size is missing or wrong");
    feed.size = size->get<std::uint64_t>();
    if (!text("sha256", feed.sha256) || !isLowerHex(feed.sha256, 64))
        return invalidFeed("the archive checksum is missing or wrong");
    return feed;
}

// The entry is JSON text held inside a JSON string. Its unescaped characters are exactly what was
// signed, so spacing and key order in the outer document do not affect the check.
std::variant<UpdateFeed, UpdateError> readSignedFeed(std::string_view document, const PublicKey& key) {
    if (!initSodium()) return UpdateError{"The update’s signature cannot be checked on this computer."};
    const auto outer = nlohmann::json::parse(document, nullptr, false);
    if (outer.is_discarded() || !outer.is_object()) return invalidFeed("it is not a JSON object");
    const auto entry = outer.find("entry");
    const auto signature = outer.find("signature");
    if (entry == outer.end() || !entry->is_string()) return invalidFeed("it has no entry");
    if (signature == outer.end() || !signature->is_string())
        return UpdateError{"The update feed is not signed, so it was not used."};
    const auto bytes = decodeBase64(signature->get_ref<const std::string&>());
    const auto& text = entry->get_ref<const std::string&>();
    // The verification reads a full signature from the pointer whatever the string's length, so
    // the length is tested first.
    if (!bytes || bytes->size() != crypto_sign_BYTES ||
        crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(bytes->data()),
                                    reinterpret_cast<const unsigned char*>(text.data()), text.size(), key.data()) != 0)
        return UpdateError{"The update feed’s signature is not Corvane’s, so it was not used."};
    return parseFeedEntry(text);
}

// Builds what readSignedFeed takes apart. The entry is dumped once and that same string is both
// signed and embedded; dumping it again in another layout would break the signature. The fields
// are not checked here, and dump throws on text that is not UTF-8.
std::string signFeed(const UpdateFeed& feed, const std::array<std::uint8_t, 64>& secretKey) {
    initSodium();
    const std::string entry = nlohmann::json{{"version", feed.version},
                                             {"build", feed.build},
                                             {"url", feed.url},
                                             {"size", feed.size},
                                             {"sha256", feed.sha256}}
                                  .dump();
    std::array<unsigned char, crypto_sign_BYTES> signature{};
    crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(entry.data()), entry.size(),
                         secretKey.data());
    return nlohmann::json{{"entry", entry}, {"signature", encodeBase64(signature.data(), signature.size())}}.dump(2) +
           "\n";
}

std::optional<UpdateError> checkFeedAddress(std::string_view address) {
    const QUrl url(QString::fromUtf8(address.data(), static_cast<qsizetype>(address.size())), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return UpdateError{"The update address “" + std::string(address) + "” is not a web address."};
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https")) return std::nullopt;
    if (scheme == QLatin1String("http")) {
        // Plain http only where nothing crosses a network: this computer's own loopback address.
        if (isLoopbackHost(url.host())) return std::nullopt;
        return UpdateError{"The update address “" + std::string(address) +
                           "” is not secure. Corvane only fetches updates over https."};
    }
    return UpdateError{"The update address “" + std::string(address) + "” is not a web address."};
}

// The checksum must be in lower-case hex as sha256Hex gives it, since the comparison is by
// character.
std::optional<UpdateError> checkDownload(const UpdateFeed& feed, std::uint64_t size, std::string_view sha256Hex) {
    if (size != feed.size)
        return UpdateError{"The downloaded update has " + std::to_string(size) + " bytes instead of the " +
                           std::to_string(feed.size) + " its feed names, so it was not installed."};
    if (sha256Hex != feed.sha256)
        return UpdateError{"The downloaded update does not match the checksum its feed names, so it was not installed."};
    return std::nullopt;
}

std::string sha256Hex(std::string_view bytes) {
    initSodium();
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    // Two characters for each of the 32 bytes plus the zero sodium_bin2hex writes make 65;
    // dropping the zero leaves the 64 that isLowerHex asks for.
    std::string hex(digest.size() * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
    hex.pop_back();
    return hex;
}

// Judges one entry by its texts and type alone, without looking at the disk or at other entries.
std::optional<UpdateError> checkArchiveEntry(const ArchiveEntry& entry) {
    auto refused = [&](std::string_view why) {
        return UpdateError{"The update archive contains “" + entry.path + "”, " + std::string(why) +
                           ", so it was not installed."};
    };
    // Relative, and never a ".." step: such a path can only lead downwards from where it starts.
    auto downwards = [](std::string_view path) {
        // The empty test comes first because front() needs a character. A zero byte is refused
        // because C file calls would end the path there and use a different one from the path
        // checked.
        if (path.empty() || path.front() == '/' || path.find('\0') != path.npos) return false;
        std::size_t start = 0;
        while (true) {
            const std::size_t slash = path.find('/', start);
            // Whole steps are compared, so "a/..b" passes while "a/../b" and "a/.." do not. The
            // last step is tested before the missing slash ends the loop.
            if (path.substr(start, slash == path.npos ? path.npos : slash - start) == "..") return false;
            if (slash == path.npos) return true;
            start = slash + 1;
        }
    };
    if (!downwards(entry.path)) return refused("which leads out of its folder");
    switch (entry.type) {
    case ArchiveEntry::Type::file:
    case ArchiveEntry::Type::directory: return std::nullopt;
    case ArchiveEntry::Type::hardlink:
        if (!downwards(entry.linkTarget)) return refused("a link that leads out of its folder");
        return std::nullopt;
    case ArchiveEntry::Type::symlink: {
        // Resolved from the link's own folder, which must lie inside the release's top folder.
        const std::size_t slash = entry.path.find('/');
        // Something other than a slash must follow the first slash: "app/link" qualifies, "app"
        // and "app/" do not.
        const bool belowTop = slash != std::string::npos && entry.path.find_first_not_of('/', slash) != std::string::npos;
        if (!belowTop || !downwards(entry.linkTarget)) return refused("a link that leads out of its folder");
        return std::nullopt;
    }
    case ArchiveEntry::Type::other: break;
    }
    // Type other ends here, as would a value that no case names, so a new type is refused until it
    // gets a case.
    return refused("which is not an ordinary file");
}

}  // namespace corvane
