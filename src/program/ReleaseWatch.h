#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace corvane {

// The descriptor on which a relaunched program says it is up; set only for the program being watched.
inline constexpr const char* kUpReportVariable = "CORVANE_UPDATE_UP_FD";

// "1" for a release an update relaunches into while the shield watches: it starts covered, and
// until it is up the watch covers the screens too.
inline constexpr const char* kStartCoveredVariable = "CORVANE_START_COVERED";

// The small program that waits for a new release in the replaced one's place, installed as a module.
inline constexpr const char* kReleaseWatcher = "corvane-relaunch";

// How long a new release may take from its start until it says it is up: 30 s, longer where the
// sanitizers slow every start. CORVANE_UPDATE_START_LIMIT_MS shortens it for tests.
std::chrono::milliseconds releaseStartLimit();

// Starts `program`, the release `version` on trial beside the install (see trialReleaseOf), with
// argv's arguments (argv[0] is not passed on) in a process group of its own, holding the trial, and
// waits for it to say it is up, at most `limit`; reaps every child of this process. Should this
// process end first, killed outright included, the new program is killed with it. Once it is up, it
// is switched in; then this waits for its end and returns the status to end with. When it ends
// before it is up, or is not up in time (then its group is ended), it is removed and the earlier
// release runs in this process; returns only when that cannot be done. A session ending meanwhile
// (SIGTERM, SIGINT, SIGHUP) is passed on and ends it whole; it stays on trial for a later start.
int watchRelease(const std::filesystem::path& program, const std::string& version, char** argv,
                 std::chrono::milliseconds limit);

}  // namespace corvane
