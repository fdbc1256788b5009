#pragma once

#include <filesystem>
#include <optional>
#include <string>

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

// Unpacks the release archive (a gzip-compressed tar with one top-level folder) beside `root`,
// checking every member before it is written, checks that its program starts (its --version names
// `version`), then swaps it for `root` in one step. The old tree is kept as previousReleaseOf(root)
// until the new program has started. On failure nothing of `root` has changed.
std::optional<UpdateError> installRelease(const std::filesystem::path& archive, const std::filesystem::path& root,
                                          const std::string& version);

// Where the replaced release waits beside the install: "<parent>/.<name>-previous".
std::filesystem::path previousReleaseOf(const std::filesystem::path& root);
// The relaunched program has started: the replaced release goes.
void removePreviousRelease(const std::filesystem::path& root);
// The relaunch failed: the replaced release takes the install's place again and the new one goes.
std::optional<UpdateError> switchBack(const std::filesystem::path& root);

// Swaps two folders of one file system in one step where the file system can (renameat2 with
// RENAME_EXCHANGE), else by a pair of renames through `aside`, undone if the second fails.
// Returns the errno of the failure, or 0.
int exchangeTrees(const std::filesystem::path& a, const std::filesystem::path& b, const std::filesystem::path& aside,
                  bool canExchange = true);

}  // namespace corvane
