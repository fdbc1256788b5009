#include "program/Relaunch.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "platform/update/ReleaseInstall.h"
#include "support/Logging.h"

namespace corvane {

namespace {

constexpr const char* kUpdatedVariable = "CORVANE_UPDATED";

std::filesystem::path runningProgram() {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/self/exe", error);
}

// The earlier release takes the install's place and runs with the same arguments.
void goBack(const std::filesystem::path& program, char** argv) {
    const auto root = installRootOf(program);
    if (!root) return;
    if (auto failed = switchBack(*root)) {
        std::fprintf(stderr, "corvane: %s\n", failed->message.c_str());
        return;
    }
    std::fprintf(stderr, "corvane: the updated program did not start; the earlier version is back\n");
    std::vector<char*> args(argv, argv + 1);
    for (char** a = argv + 1; *a; ++a) args.push_back(*a);
    args.push_back(nullptr);
    const std::string path = (*root / kReleaseProgram).string();
    args[0] = const_cast<char*>(path.c_str());
    execv(path.c_str(), args.data());
    std::perror("corvane: could not start the earlier version either");
}

}  // namespace

Relaunch Relaunch::atStart() {
    Relaunch relaunch;
    relaunch.afterUpdate_ = std::getenv(kUpdatedVariable) != nullptr;
    unsetenv(kUpdatedVariable);
    return relaunch;
}

void Relaunch::started() {
    if (!afterUpdate_) return;
    afterUpdate_ = false;
    if (const auto root = installRootOf(runningProgram())) {
        removePreviousRelease(*root);
        qCInfo(lcApp, "The update has started; the earlier version in %s is removed.",
               previousReleaseOf(*root).c_str());
    }
}

void Relaunch::endedEarly(int status, char** argv) {
    if (!afterUpdate_ || status == 0) return;
    afterUpdate_ = false;
    goBack(runningProgram(), argv);
}

void Relaunch::into(const std::filesystem::path& program, char** argv) {
    std::vector<char*> args;
    for (char** a = argv; *a; ++a) args.push_back(*a);
    args.push_back(nullptr);
    args[0] = const_cast<char*>(program.c_str());
    setenv(kUpdatedVariable, "1", 1);
    execv(program.c_str(), args.data());
    std::perror("corvane: could not start the updated program");
    unsetenv(kUpdatedVariable);
    goBack(program, argv);
}

}  // namespace corvane
