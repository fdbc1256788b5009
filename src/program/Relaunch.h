#pragma once

#include <filesystem>

namespace corvane {

// An installed update takes over this process. The program it replaced stays beside the install
// until the new one has started; if the new one cannot be started, or ends before it has, the
// earlier release is switched back in and started instead.
class Relaunch {
public:
    // Read once at start-up: whether this process is the new program of an update, started by
    // the one it replaced. Child processes do not inherit it.
    static Relaunch atStart();

    // This run is up: the replaced release is no longer needed.
    void started();
    // This run ended with `status` before it was up; after an update that means the earlier
    // release comes back and runs. Returns only when there is nothing to go back to.
    void endedEarly(int status, char** argv);

    // Replaces this process with the updated `program`; on failure the earlier release comes back
    // and runs. Returns only when neither can be started.
    static void into(const std::filesystem::path& program, char** argv);

private:
    bool afterUpdate_ = false;
};

}  // namespace corvane
