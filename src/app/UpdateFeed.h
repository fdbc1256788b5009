#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace corvane {

// The newest release an update feed offers.
struct UpdateFeed {
    std::string version;  // short version, dotted numbers: "0.2.0"
    std::string build;    // build number, digits: "2"
    std::string url;      // address of the release archive
    std::uint64_t size = 0;
    std::string sha256;  // of the archive, lower-case hex

    bool operator==(const UpdateFeed&) const = default;
};

// Why an update step refused to go on, in words for the person using the computer.
struct UpdateError {
    std::string message;
    bool operator==(const UpdateError&) const = default;
};

using PublicKey = std::array<std::uint8_t, 32>;

// A base64 Ed25519 public key (32 bytes); none when the text is anything else.
std::optional<PublicKey> parsePublicKey(std::string_view base64);

// Dotted numeric versions compared number by number ("0.10" is after "0.9"; "1.0" equals "1").
// None when either is not such a version.
std::optional<int> compareVersions(std::string_view a, std::string_view b);

enum class UpdateOffer { newer, same, older };
// The offered release against the running one: by version, then by build number.
UpdateOffer compareOffer(const UpdateFeed& feed, std::string_view version, std::string_view build);

// The feed's signed entry, a JSON object with the fields of UpdateFeed.
std::variant<UpdateFeed, UpdateError> parseFeedEntry(std::string_view json);

// A feed document: {"entry": "<the entry's JSON text>", "signature": "<base64 Ed25519 signature of
// that text>"}. The entry is read only once its signature checks out with `key`.
std::variant<UpdateFeed, UpdateError> readSignedFeed(std::string_view document, const PublicKey& key);

// The feed document for `feed`, signed with a 64-byte Ed25519 secret key (the release maker's tool).
std::string signFeed(const UpdateFeed& feed, const std::array<std::uint8_t, 64>& secretKey);

// Addresses the updater may fetch from: https, or plain http to this computer only.
std::optional<UpdateError> checkFeedAddress(std::string_view address);

// The downloaded archive against what the signed feed promised.
std::optional<UpdateError> checkDownload(const UpdateFeed& feed, std::uint64_t size, std::string_view sha256Hex);

std::string sha256Hex(std::string_view bytes);

// One member of a release archive, as the unpacker sees it before writing anything.
struct ArchiveEntry {
    enum class Type { file, directory, symlink, hardlink, other };
    std::string path;
    Type type = Type::file;
    std::string linkTarget;  // symlinks: as stored; hard links: an archive path
};
// Refuses a member that would write or point outside the folder the archive is unpacked into:
// absolute paths, ".." steps, links leading out, devices and other special files.
std::optional<UpdateError> checkArchiveEntry(const ArchiveEntry& entry);

}  // namespace corvane
