#pragma once

#include <filesystem>
#include <string>

namespace corvane {

// An installed update takes over from this process. The new release waits on trial beside the
// install, which stays the earlier release until the new one is up. This process becomes the small
// watcher program (corvane-relaunch), which stays as the new one's parent: once it is up, it becomes
// the install; should it end before that, by any means, a signal included, or not be up within its
// start limit, it is removed and the earlier release started again, and its next start says why.
// Should the session end the watch first, the new release ends with it and a later start tries it
// again, under watch.
class Relaunch {
public:
    // Read once at start-up: whether this process is the new program of an update, watched by the
    // one it replaced, or the earlier release put back with the watch's cover still up. Child
    // processes do not inherit either.
    static Relaunch atStart();

    // This run is up (its model is built; started covered, its shield shows): the watching program
    // is told, and switches it in. The cover a failed watch kept up for it is taken away.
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
    int cover_ = -1;
};

}  // namespace corvane
