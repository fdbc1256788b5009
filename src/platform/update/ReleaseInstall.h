#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "app/UpdateFeed.h"

namespace corvane {

// A release is an installed tree in one folder (bin/corvane, share/...) whose .corvane-release
// lists every file in it. The updater replaces only such a folder, as a whole.
inline constexpr const char* kReleaseFileList = ".corvane-release";
inline constexpr const char* kReleaseProgram = "bin/corvane";

// The files a release folder lists as its own; none when it has no list.
std::optional<std::set<std::string>> releaseFiles(const std::filesystem::path& folder);

// The folder of the install that `program` belongs to: <root>/bin/corvane gives <root>.
std::optional<std::filesystem::path> installRootOf(const std::filesystem::path& program);

// Why the install at `root` may not be replaced, in plain words; none when it may.
std::optional<std::string> whyNotReplaceable(const std::filesystem::path& root);

// How long the new program may take to say its version, from its start until it has ended.
inline constexpr std::chrono::milliseconds kReleaseCheckLimit{10'000};

// Unpacks the release archive (a gzip-compressed tar with one top-level folder) beside `root`,
// checking every member before it is written, checks that its program starts (its --version says
// exactly `version`, within `checkLimit`), then puts it on trial beside `root` (see
// trialReleaseOf). `root` itself is not changed: it stays the earlier release until the new one has
// come up under watch. On failure nothing of `root` has changed. Blocks for as long as the
// unpacking takes: not for the main thread. Setting `cancelled` ends it soon, as a failure.
std::optional<UpdateError> installRelease(const std::filesystem::path& archive, const std::filesystem::path& root,
                                          const std::string& version,
                                          std::chrono::milliseconds checkLimit = kReleaseCheckLimit,
                                          const std::atomic<bool>* cancelled = nullptr);

// Whether `output` of `corvane --version` names exactly `version`: "Corvane <version>", then the
// end of the line or " (<build>)".
bool saysVersion(std::string_view output, std::string_view version);

// A new release waits on trial in "<parent>/.<name>-trial" until it has come up under watch; only
// then does it take the install's place. A login, which starts <root>/bin/corvane, never runs it
// unwatched. Its note beside it names its version and which folder it is; a watch holds the note
// locked for as long as it runs.
std::filesystem::path trialReleaseOf(const std::filesystem::path& root);
// Where the earlier release goes for a moment when the one on trial takes its place.
std::filesystem::path previousReleaseOf(const std::filesystem::path& root);

// Moves the unpacked release folder `unpacked` (same file system) to the trial place, with its
// note. Whatever an earlier trial left is removed first; a trial a watch holds is not.
std::optional<UpdateError> putOnTrial(const std::filesystem::path& unpacked, const std::filesystem::path& root,
                                      const std::string& version);

struct TrialRelease {
    std::string version;
    std::filesystem::path program;
    bool operator==(const TrialRelease&) const = default;
};
// The release on trial beside `root` that no watch holds: to be started under watch again, as a
// watch cut short (a logout, a kill) left it. What a cut left half done (an unpacking, the tidying
// after a switch) is tidied away, never run; a switch under way is left to finishSwitch. None while
// a watch holds it.
std::optional<TrialRelease> pendingTrial(const std::filesystem::path& root);

// A watch's hold on the release on trial: while it is held, no start runs it a second time and no
// install replaces it. It ends with the holding process, however that ends.
class TrialHold {
public:
    // Empty when there is no release on trial or another watch holds it.
    static TrialHold take(const std::filesystem::path& root);
    TrialHold() = default;
    TrialHold(TrialHold&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    TrialHold& operator=(TrialHold&& other) noexcept;
    TrialHold(const TrialHold&) = delete;
    TrialHold& operator=(const TrialHold&) = delete;
    ~TrialHold();
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// How a switch is made, changed by tests only: whether the file system's exchange of two folders is
// used, and a call after each step, where a cut (a kill, a power cut) may come.
struct SwitchSteps {
    bool canExchange = true;
    std::function<void()> afterStep;
};

// The release on trial has come up under watch: it takes the install's place and the earlier release
// is removed. Where the file system can, the two folders are exchanged in one step. Elsewhere (NFS and
// others) the switch is noted first, then the new release's entries are moved in one by one, with
// <root>/bin/corvane in place throughout; a switch cut short there is finished by finishSwitch.
std::optional<UpdateError> acceptTrial(const std::filesystem::path& root, const SwitchSteps& steps = {});

// A switch of entries to a proven release that was cut short is finished: the new release is the
// install, whole, and the earlier one is gone. Returns the version switched to, none when there was
// nothing to finish (or it could not be finished; a later start tries again). After an exchange
// only leftovers can be left, which pendingTrial tidies away.
std::optional<std::string> finishSwitch(const std::filesystem::path& root);

// What a start does before it uses anything of its release: finishes a cut switch of the install
// this program belongs to (finishSwitch) and, when this program is then not the installed one (the
// earlier release's), runs the installed one with `argv` in its place.
void finishSwitchAtStart(char** argv);

// The release on trial did not come up: it is removed; the install stays the earlier release.
void dropTrial(const std::filesystem::path& root);

// Why an update was undone, kept beside the install until the earlier release's next start.
struct UndoneUpdate {
    std::string version;  // the release that did not start
    std::string reason;   // in plain words, for the user
    bool operator==(const UndoneUpdate&) const = default;
};
void noteUndoneUpdate(const std::filesystem::path& root, const UndoneUpdate& undone);
// The note, once: it is removed as it is read.
std::optional<UndoneUpdate> takeUndoneUpdate(const std::filesystem::path& root);

}  // namespace corvane
