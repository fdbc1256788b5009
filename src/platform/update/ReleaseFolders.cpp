// The release folders beside an install: the replaced release kept until the new one is up, going
// back to it, and the note of why. Apart from the unpacking, so the relaunch watcher needs no more.
#include "platform/update/ReleaseInstall.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace corvane {

namespace fs = std::filesystem;

namespace {

UpdateError systemFailure(const std::string& what, int error) {
    return {"Corvane could not " + what + ": " + std::strerror(error) + ". The installed version is unchanged."};
}

}  // namespace

std::optional<fs::path> installRootOf(const fs::path& program) {
    const fs::path bin = program.parent_path();
    if (bin.filename() != "bin" || program.filename() != fs::path(kReleaseProgram).filename()) return std::nullopt;
    return bin.parent_path();
}

fs::path previousReleaseOf(const fs::path& root) {
    return root.parent_path() / ("." + root.filename().string() + "-previous");
}

int exchangeTrees(const fs::path& a, const fs::path& b, const fs::path& aside, bool canExchange) {
    if (canExchange) {
        if (renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return 0;
        // NFS, ecryptfs and other file systems without the exchange say so with these.
        if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
    }
    if (rename(b.c_str(), aside.c_str()) != 0) return errno;
    if (rename(a.c_str(), b.c_str()) != 0) {
        const int error = errno;
        rename(aside.c_str(), b.c_str());
        return error;
    }
    if (rename(aside.c_str(), a.c_str()) != 0) {
        // `b` holds the new tree already; the old one stays reachable under `aside`.
        return 0;
    }
    return 0;
}

void removePreviousRelease(const fs::path& root) {
    std::error_code ignored;
    fs::remove_all(previousReleaseOf(root), ignored);
}

std::optional<UpdateError> switchBack(const fs::path& root) {
    const fs::path previous = previousReleaseOf(root);
    std::error_code error;
    if (!fs::is_directory(previous, error)) return UpdateError{"There is no earlier version of Corvane to go back to."};
    const fs::path aside = root.parent_path() / ("." + root.filename().string() + "-failed");
    fs::remove_all(aside, error);
    if (const int failed = exchangeTrees(previous, root, aside))
        return systemFailure("go back to the earlier version", failed);
    fs::remove_all(previous, error);
    fs::remove_all(aside, error);
    return std::nullopt;
}

namespace {

fs::path undoneNoteOf(const fs::path& root) {
    return root.parent_path() / ("." + root.filename().string() + "-undone-update");
}

}  // namespace

void noteUndoneUpdate(const fs::path& root, const UndoneUpdate& undone) {
    std::ofstream(undoneNoteOf(root), std::ios::trunc) << undone.version << '\n' << undone.reason << '\n';
}

std::optional<UndoneUpdate> takeUndoneUpdate(const fs::path& root) {
    const fs::path note = undoneNoteOf(root);
    std::ifstream in(note);
    if (!in) return std::nullopt;
    UndoneUpdate undone;
    std::getline(in, undone.version);
    std::getline(in, undone.reason);
    in.close();
    std::error_code ignored;
    fs::remove(note, ignored);
    // Written by an earlier Corvane; anything longer than a line of words is not its note.
    if (undone.version.empty() || undone.version.size() > 64 || undone.reason.size() > 1024) return std::nullopt;
    return undone;
}

}  // namespace corvane
