#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/UpdateFeed.h"

namespace corvane {

// A release is an installed tree in one folder (bin/corvane, share/...) whose .corvane-release
// lists every file in it. The updater replaces only such a folder, as a whole.
inline constexpr const char* kReleaseFileList = ".corvane-release";
inline constexpr const char* kReleaseProgram = "bin/corvane";

// The folder of the install that `program` belongs to: <root>/bin/corvane gives <root>.
std::optional<std::filesystem::path> installRootOf(const std::filesystem::path& program);

// Why the install at `root` may not be replaced, in plain words; none when it may.
std::optional<std::string> whyNotReplaceable(const std::filesystem::path& root);

// How long the new program may take to say its version, from its start until it has ended.
inline constexpr std::chrono::milliseconds kReleaseCheckLimit{10'000};

// Unpacks the release archive (a gzip-compressed tar with one top-level folder) beside `root`,
// checking every member before it is written, checks that its program starts (its --version says
// exactly `version`, within `checkLimit`), then swaps it for `root` in one step. The old tree is
// kept as previousReleaseOf(root) until the new program has started. On failure nothing of `root`
// has changed. Blocks for as long as the unpacking takes: not for the main thread. Setting
// `cancelled` ends it soon, as a failure.
std::optional<UpdateError> installRelease(const std::filesystem::path& archive, const std::filesystem::path& root,
                                          const std::string& version,
                                          std::chrono::milliseconds checkLimit = kReleaseCheckLimit,
                                          const std::atomic<bool>* cancelled = nullptr);

// Whether `output` of `corvane --version` names exactly `version`: "Corvane <version>", then the
// end of the line or " (<build>)".
bool saysVersion(std::string_view output, std::string_view version);

// Where the replaced release waits beside the install: "<parent>/.<name>-previous".
std::filesystem::path previousReleaseOf(const std::filesystem::path& root);
// The relaunched program has started: the replaced release goes.
void removePreviousRelease(const std::filesystem::path& root);
// The relaunch failed: the replaced release takes the install's place again and the new one goes.
std::optional<UpdateError> switchBack(const std::filesystem::path& root);

// Why an update was undone, kept beside the install until the earlier release's next start.
struct UndoneUpdate {
    std::string version;  // the release that did not start
    std::string reason;   // in plain words, for the user
    bool operator==(const UndoneUpdate&) const = default;
};
void noteUndoneUpdate(const std::filesystem::path& root, const UndoneUpdate& undone);
// The note, once: it is removed as it is read.
std::optional<UndoneUpdate> takeUndoneUpdate(const std::filesystem::path& root);

// Swaps two folders of one file system in one step where the file system can (renameat2 with
// RENAME_EXCHANGE), else by a pair of renames through `aside`, undone if the second fails.
// Returns the errno of the failure, or 0.
int exchangeTrees(const std::filesystem::path& a, const std::filesystem::path& b, const std::filesystem::path& aside,
                  bool canExchange = true);

}  // namespace corvane
