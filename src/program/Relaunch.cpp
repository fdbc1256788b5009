#include "program/Relaunch.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "program/ReleaseCover.h"
#include "program/ReleaseWatch.h"
#include "support/DataFiles.h"

namespace corvane {

namespace {

// The descriptor the environment's `variable` names, kept from the program this one replaced or
// was started by; -1 when there is none. Nothing this program starts holds it: its end would no
// longer be seen.
int inherited(const char* variable) {
    int kept = -1;
    if (const char* value = std::getenv(variable)) {
        char* end = nullptr;
        const long fd = std::strtol(value, &end, 10);
        if (end != value && *end == '\0' && fd > STDERR_FILENO && fd <= INT_MAX && fcntl(int(fd), F_GETFD) >= 0) {
            fcntl(int(fd), F_SETFD, FD_CLOEXEC);
            kept = int(fd);
        }
    }
    unsetenv(variable);
    return kept;
}

}  // namespace

Relaunch Relaunch::atStart() {
    Relaunch relaunch;
    relaunch.upReport_ = inherited(kUpReportVariable);
    relaunch.cover_ = inherited(kCoverVariable);
    return relaunch;
}

void Relaunch::started() {
    // The watch's cover lies under this run's shield, or this run does not cover.
    if (cover_ >= 0) close(std::exchange(cover_, -1));
    if (upReport_ < 0) return;
    // The watching program made this process end with it until now; up, it runs on without it.
    prctl(PR_SET_PDEATHSIG, 0);
    const char up = 'u';
    while (write(upReport_, &up, 1) < 0 && errno == EINTR) {
    }
    close(upReport_);
    upReport_ = -1;
}

void Relaunch::intoWatcher(const std::filesystem::path& program, const std::string& version, char** argv) {
    // A small program waits in this one's place, for as long as the new one runs: nothing of this
    // one stays resident. Found beside this release, the earlier one.
    if (const auto watcher = findModule(kReleaseWatcher)) {
        const std::string watcherPath = watcher->string();
        const std::string programPath = program.string();
        std::vector<char*> args{const_cast<char*>(watcherPath.c_str()), const_cast<char*>(programPath.c_str()),
                                const_cast<char*>(version.c_str())};
        for (char** a = argv + 1; *a; ++a) args.push_back(*a);
        args.push_back(nullptr);
        execv(watcherPath.c_str(), args.data());
        std::fprintf(stderr, "corvane: %s could not be started (%s); this process waits instead\n",
                     watcherPath.c_str(), std::strerror(errno));
    }
}

int Relaunch::into(const std::filesystem::path& program, const std::string& version, char** argv) {
    intoWatcher(program, version, argv);
    // This process stays for as long as the new one runs: it gives back what it no longer uses.
    malloc_trim(0);
    return watchRelease(program, version, argv, releaseStartLimit());
}

}  // namespace corvane
