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
// checking every member before it is written, then swaps it for `root` in one step and removes the
// old tree. On failure nothing of `root` has changed.
std::optional<UpdateError> installRelease(const std::filesystem::path& archive, const std::filesystem::path& root);

}  // namespace corvane
