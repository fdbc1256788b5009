#pragma once

#include <filesystem>
#include <string>

namespace corvane {

// An installed update takes over from this process. The program it replaced stays beside the
// install until the new one is up. This process becomes the small watcher program (corvane-relaunch),
// which stays as the new one's parent: should the new one end before it is up, by any means, a
// signal included, or not be up within its start limit, the earlier release is switched back in
// and started instead, and its next start says why.
class Relaunch {
public:
    // Read once at start-up: whether this process is the new program of an update, watched by the
    // one it replaced. Child processes do not inherit it.
    static Relaunch atStart();

    // This run is up (its model is built): the watching program is told, and the replaced release
    // is no longer needed.
    void started();

    // Starts the updated `program` (release `version`) with the same arguments and watches it, as
    // the watcher program when it is installed, else in this process (see watchRelease). Once it
    // is up, waits for its end and returns the status to end with. When it is not up in time, the
    // earlier release comes back and runs in this process; returns only when that cannot be done.
    static int into(const std::filesystem::path& program, const std::string& version, char** argv);
    // What into() tries first: this process becomes the watcher program. Returns only when it
    // cannot.
    static void intoWatcher(const std::filesystem::path& program, const std::string& version, char** argv);

private:
    int upReport_ = -1;
};

}  // namespace corvane
