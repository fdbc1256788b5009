#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace corvane {

// The descriptor on which a relaunched program says it is up; set only for the program being watched.
inline constexpr const char* kUpReportVariable = "CORVANE_UPDATE_UP_FD";

// The small program that waits for a new release in the replaced one's place, installed as a module.
inline constexpr const char* kReleaseWatcher = "corvane-relaunch";

// How long a new release may take from its start until it says it is up: 30 s, longer where the
// sanitizers slow every start. CORVANE_UPDATE_START_LIMIT_MS shortens it for tests.
std::chrono::milliseconds releaseStartLimit();

// Starts `program` (release `version`) with argv's arguments (argv[0] is not passed on) in a
// process group of its own and waits for it to say it is up, at most `limit`; passes on the
// signals that end a session meanwhile and reaps every child of this process. Once it is up,
// waits for its end and returns the status to end with. When it ends before it is up, or is not up
// in time (then its group is ended), the earlier release is switched back and runs in this process;
// returns only when that cannot be done.
int watchRelease(const std::filesystem::path& program, const std::string& version, char** argv,
                 std::chrono::milliseconds limit);

}  // namespace corvane
