// The release folders beside an install: the new release on trial until it is up under watch, the
// switch to it, and the note of why an update was undone. Apart from the unpacking, so the relaunch
// watcher needs no more.
#include "platform/update/ReleaseInstall.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string_view>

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
    const fs::path folder = bin.parent_path();
    // A release on trial belongs to the install beside it, where it goes once it is up.
    const std::string name = folder.filename().string();
    constexpr std::string_view trial = "-trial";
    if (name.size() > trial.size() + 1 && name.starts_with('.') && name.ends_with(trial)) {
        const fs::path root = folder.parent_path() / name.substr(1, name.size() - trial.size() - 1);
        if (trialReleaseOf(root) == folder) return root;
    }
    return folder;
}

fs::path previousReleaseOf(const fs::path& root) {
    return root.parent_path() / ("." + root.filename().string() + "-previous");
}

fs::path trialReleaseOf(const fs::path& root) {
    return root.parent_path() / ("." + root.filename().string() + "-trial");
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

namespace {

fs::path trialNoteOf(const fs::path& root) {
    return root.parent_path() / ("." + root.filename().string() + "-trial-note");
}

// Which folder is on trial: the switch moves folders, not names, so a folder found under the trial
// name is the noted one only while its identity says so.
struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const Identity&) const = default;
};

std::optional<Identity> identityOf(const fs::path& folder) {
    struct stat st{};
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return Identity{st.st_dev, st.st_ino};
}

struct TrialNote {
    std::string version;
    Identity folder;
};

std::optional<TrialNote> readTrialNote(const fs::path& root) {
    std::ifstream in(trialNoteOf(root));
    TrialNote note;
    unsigned long long device = 0, inode = 0;
    if (!std::getline(in, note.version) || !(in >> device >> inode) || note.version.empty() ||
        note.version.size() > 64)
        return std::nullopt;
    note.folder = {dev_t(device), ino_t(inode)};
    return note;
}

// A lock on the trial's note, taken without waiting: -1 when there is no note or another holds it.
int lockTrialNote(const fs::path& root, bool& heldElsewhere) {
    heldElsewhere = false;
    const int fd = open(trialNoteOf(root).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return -1;
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        heldElsewhere = true;
        close(fd);
        return -1;
    }
    return fd;
}

void removeTrialLeftovers(const fs::path& root) {
    std::error_code ignored;
    fs::remove_all(trialReleaseOf(root), ignored);
    fs::remove_all(previousReleaseOf(root), ignored);
    fs::remove(trialNoteOf(root), ignored);
    fs::remove(trialNoteOf(root).string() + ".part", ignored);
}

}  // namespace

std::optional<UpdateError> putOnTrial(const fs::path& unpacked, const fs::path& root, const std::string& version) {
    bool held = false;
    const int lock = lockTrialNote(root, held);
    if (held) return systemFailure("make room beside " + root.string(), EBUSY);
    removeTrialLeftovers(root);
    if (lock >= 0) close(lock);
    const fs::path trial = trialReleaseOf(root);
    std::error_code error;
    if (fs::exists(trial, error) || fs::exists(previousReleaseOf(root), error))
        return systemFailure("make room beside " + root.string(), EEXIST);
    if (rename(unpacked.c_str(), trial.c_str()) != 0) return systemFailure("set the new version aside", errno);
    const auto identity = identityOf(trial);
    // Written whole under another name first: a note is there complete or not at all.
    const fs::path note = trialNoteOf(root), part = note.string() + ".part";
    {
        std::ofstream out(part, std::ios::trunc);
        if (identity)
            out << version << '\n'
                << static_cast<unsigned long long>(identity->device) << ' '
                << static_cast<unsigned long long>(identity->inode) << '\n';
        out.close();
        if (!identity || !out || rename(part.c_str(), note.c_str()) != 0) {
            const int failed = identity ? (errno ? errno : EIO) : ENOENT;
            fs::remove(part, error);
            fs::remove_all(trial, error);
            return systemFailure("set the new version aside", failed);
        }
    }
    return std::nullopt;
}

std::optional<TrialRelease> pendingTrial(const fs::path& root) {
    bool held = false;
    const int lock = lockTrialNote(root, held);
    if (held) return std::nullopt;
    std::optional<TrialRelease> pending;
    const auto note = lock >= 0 ? readTrialNote(root) : std::nullopt;
    if (note && identityOf(trialReleaseOf(root)) == note->folder) {
        pending = TrialRelease{note->version, trialReleaseOf(root) / kReleaseProgram};
        std::error_code ignored;
        fs::remove_all(previousReleaseOf(root), ignored);
    } else {
        // A switch cut short after the exchange leaves the earlier release under the trial name; an
        // unpacking cut short leaves a folder without its note. Neither is ever run.
        removeTrialLeftovers(root);
    }
    if (lock >= 0) close(lock);
    return pending;
}

TrialHold TrialHold::take(const fs::path& root) {
    bool held = false;
    TrialHold hold;
    hold.fd_ = lockTrialNote(root, held);
    const auto note = hold ? readTrialNote(root) : std::nullopt;
    if (!note || identityOf(trialReleaseOf(root)) != note->folder) return {};
    return hold;
}

TrialHold& TrialHold::operator=(TrialHold&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

TrialHold::~TrialHold() {
    if (fd_ >= 0) close(fd_);
}

std::optional<UpdateError> acceptTrial(const fs::path& root) {
    const fs::path trial = trialReleaseOf(root), previous = previousReleaseOf(root);
    std::error_code error;
    fs::remove_all(previous, error);
    if (const int failed = exchangeTrees(trial, root, previous))
        return systemFailure("switch to the new version", failed);
    // The earlier release, now under the trial name, leaves it before the note goes: a folder of
    // that name is never taken for the one on trial.
    if (rename(trial.c_str(), previous.c_str()) != 0) fs::remove_all(trial, error);
    fs::remove(trialNoteOf(root), error);
    fs::remove_all(previous, error);
    return std::nullopt;
}

void dropTrial(const fs::path& root) { removeTrialLeftovers(root); }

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
