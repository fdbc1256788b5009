// The release folders beside an install: the new release on trial until it is up under watch, the
// switch to it, and the note of why an update was undone. Apart from the unpacking, so the relaunch
// watcher needs no more.
#include "platform/update/ReleaseInstall.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string_view>
#include <vector>

namespace corvane {

namespace fs = std::filesystem;

namespace {

UpdateError systemFailure(const std::string& what, int error) {
    return {"Corvane could not " + what + ": " + std::strerror(error) + ". The installed version is unchanged."};
}

// The switch has begun; the next start finishes it.
UpdateError switchUnfinished(int error) {
    return {"Corvane could not finish the switch to the new version: " + std::string(std::strerror(error)) +
            ". It is finished when Corvane next starts."};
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

std::optional<std::set<std::string>> releaseFiles(const fs::path& folder) {
    std::ifstream in(folder / kReleaseFileList);
    if (!in) return std::nullopt;
    std::set<std::string> files;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) files.insert(line);
    return files;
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

// The note's last line while the proven release is being moved into the install entry by entry.
constexpr std::string_view kSwitchingMark = "switching in place";

struct TrialNote {
    std::string version;
    Identity folder;
    bool switching = false;
};

std::optional<TrialNote> readTrialNote(const fs::path& root) {
    std::ifstream in(trialNoteOf(root));
    TrialNote note;
    unsigned long long device = 0, inode = 0;
    if (!std::getline(in, note.version) || !(in >> device >> inode) || note.version.empty() ||
        note.version.size() > 64)
        return std::nullopt;
    note.folder = {dev_t(device), ino_t(inode)};
    std::string mark;
    in >> std::ws;
    std::getline(in, mark);
    note.switching = mark == kSwitchingMark;
    return note;
}

// 0 once what `path` names is on disk, else the errno. A file system that keeps no such promise
// says EINVAL: there is nothing to wait for.
int syncPath(const fs::path& path, int flags = 0) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
    if (fd < 0) return errno;
    const int failed = fsync(fd) == 0 || errno == EINVAL ? 0 : errno;
    close(fd);
    return failed;
}

// Written whole under another name and on disk before it is put in place: a note is there complete
// or not at all. Returns its descriptor, locked before it is in place so that no other start takes
// it meanwhile, or -1 with errno set.
int writeTrialNote(const fs::path& root, const TrialNote& note) {
    const fs::path path = trialNoteOf(root), part = path.string() + ".part";
    std::string text = note.version + '\n' + std::to_string(note.folder.device) + ' ' +
                       std::to_string(note.folder.inode) + '\n';
    if (note.switching) text += std::string(kSwitchingMark) + '\n';
    const int fd = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return -1;
    int failed = flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
    for (std::size_t done = 0; !failed && done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) failed = n < 0 ? errno : EIO;
        else done += std::size_t(n);
    }
    if (!failed && fsync(fd) != 0) failed = errno;
    if (!failed && rename(part.c_str(), path.c_str()) != 0) failed = errno;
    if (!failed) failed = syncPath(root.parent_path(), O_DIRECTORY);
    if (failed) {
        close(fd);
        unlink(part.c_str());
        errno = failed;
        return -1;
    }
    return fd;
}

// The note of a switch under way, which a start finishes and nothing tidies away: the new release
// is partly in the install already.
std::optional<TrialNote> switchUnderWay(const fs::path& root) {
    auto note = readTrialNote(root);
    if (!note || !note->switching || identityOf(trialReleaseOf(root)) != note->folder) return std::nullopt;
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
    if (switchUnderWay(root)) return;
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
    const int note = identity ? writeTrialNote(root, {version, *identity}) : -1;
    if (note < 0) {
        const int failed = identity ? errno : ENOENT;
        fs::remove_all(trial, error);
        return systemFailure("set the new version aside", failed);
    }
    close(note);
    return std::nullopt;
}

std::optional<TrialRelease> pendingTrial(const fs::path& root) {
    bool held = false;
    const int lock = lockTrialNote(root, held);
    if (held) return std::nullopt;
    std::optional<TrialRelease> pending;
    const auto note = lock >= 0 ? readTrialNote(root) : std::nullopt;
    if (note && !note->switching && identityOf(trialReleaseOf(root)) == note->folder) {
        pending = TrialRelease{note->version, trialReleaseOf(root) / kReleaseProgram};
        std::error_code ignored;
        fs::remove_all(previousReleaseOf(root), ignored);
    } else {
        // A switch cut short after the exchange leaves the earlier release under the trial name; an
        // unpacking cut short leaves a folder without its note. Neither is ever run. A switch under
        // way is left as it is.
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
    if (!note || note->switching || identityOf(trialReleaseOf(root)) != note->folder) return {};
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

namespace {

// The new release is on disk, every file and folder of it, before anything of the install is
// changed: a power cut never leaves the install holding files whose content was not yet written.
int syncTree(const fs::path& folder) {
    std::error_code error;
    std::vector<fs::path> paths{folder};
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        if (!it->is_symlink(error)) paths.push_back(it->path());
    if (error) return error.value();
    for (const fs::path& path : paths)
        if (const int failed = syncPath(path)) return failed;
    return 0;
}

bool isThere(const fs::path& path) {
    struct stat st{};
    return lstat(path.c_str(), &st) == 0;
}

bool isFolder(const fs::path& path) {
    struct stat st{};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folders on the way to the program (bin): they are merged entry by entry, never moved aside.
bool leadsToProgram(const fs::path& relative) {
    for (fs::path folder = fs::path(kReleaseProgram).parent_path(); !folder.empty(); folder = folder.parent_path())
        if (folder == relative) return true;
    return false;
}

// The names a file list holds directly in `level` ("" for the release's top).
std::set<std::string> namesIn(const std::set<std::string>& files, const fs::path& level) {
    std::set<std::string> names;
    for (const std::string& file : files) {
        const fs::path path(file);
        auto part = path.begin();
        bool below = true;
        for (const fs::path& component : level) {
            if (part == path.end() || *part != component) {
                below = false;
                break;
            }
            ++part;
        }
        if (below && part != path.end()) names.insert(part->string());
    }
    return names;
}

// Moves the proven release on trial into the install entry by entry, as its note says. A file takes
// the earlier one's place in one rename; any other entry goes aside to the previous folder, then the
// new one is moved in; the folders on the way to the program are merged alike, and the program
// comes last, so <root>/bin/corvane is there at every moment. The file list comes very last: until
// then the install's list is the earlier release's, and only what it lists of its own goes aside.
// Every step can be made again: a start finishes what a cut left.
class InPlaceSwitch {
public:
    InPlaceSwitch(const fs::path& root, const std::function<void()>& afterStep)
        : root_(root), trial_(trialReleaseOf(root)), previous_(previousReleaseOf(root)), afterStep_(afterStep) {
        earlier_ = releaseFiles(root).value_or(std::set<std::string>{});
        proven_ = releaseFiles(trial_).value_or(earlier_);
    }

    // The errno of the failure, or 0 once the switch is done and its note gone.
    int run() {
        if (const int failed = moveIn({})) return failed;
        const fs::path list = trial_ / kReleaseFileList;
        if (isThere(list) && rename(list.c_str(), (root_ / kReleaseFileList).c_str()) != 0) return errno;
        step();
        if (const int failed = syncPath(root_, O_DIRECTORY)) return failed;
        // Done: what is left beside the install is no more than leftovers, whoever tidies them.
        if (unlink(trialNoteOf(root_).c_str()) != 0 && errno != ENOENT) return errno;
        step();
        std::error_code ignored;
        fs::remove_all(trial_, ignored);
        step();
        fs::remove_all(previous_, ignored);
        step();
        return 0;
    }

private:
    void step() const {
        if (afterStep_) afterStep_();
    }

    int moveIn(const fs::path& level) {
        std::vector<fs::path> names;
        std::error_code error;
        for (fs::directory_iterator it(trial_ / level, error), end; !error && it != end; it.increment(error))
            if (!(level.empty() && it->path().filename() == kReleaseFileList)) names.push_back(it->path().filename());
        if (error) return error.value();
        // What only the earlier release has here goes first; what it does not list is not its own.
        const auto proven = namesIn(proven_, level);
        for (const std::string& name : namesIn(earlier_, level)) {
            const fs::path entry = level / name;
            if (proven.contains(name) || isThere(trial_ / entry)) continue;
            if (const int failed = putAside(entry)) return failed;
        }
        std::stable_partition(names.begin(), names.end(), [&](const fs::path& name) {
            return !leadsToProgram(level / name) && level / name != kReleaseProgram;
        });
        for (const fs::path& name : names) {
            const fs::path entry = level / name;
            const bool merged = leadsToProgram(entry) && isFolder(trial_ / entry) && isFolder(root_ / entry);
            if (const int failed = merged ? moveIn(entry) : replace(entry)) return failed;
        }
        return level.empty() ? 0 : syncPath(root_ / level, O_DIRECTORY);
    }

    int replace(const fs::path& entry) {
        const fs::path fresh = trial_ / entry, installed = root_ / entry;
        if (isFolder(installed) || isFolder(fresh))
            if (const int failed = putAside(entry)) return failed;
        if (rename(fresh.c_str(), installed.c_str()) != 0) return errno;
        step();
        return 0;
    }

    int putAside(const fs::path& entry) {
        const fs::path installed = root_ / entry, aside = previous_ / entry;
        if (!isThere(installed)) return 0;
        std::error_code error;
        fs::remove_all(aside, error);
        fs::create_directories(aside.parent_path(), error);
        if (error) return error.value();
        if (rename(installed.c_str(), aside.c_str()) != 0) return errno;
        step();
        return 0;
    }

    fs::path root_, trial_, previous_;
    std::function<void()> afterStep_;
    std::set<std::string> earlier_, proven_;
};

}  // namespace

std::optional<UpdateError> acceptTrial(const fs::path& root, const SwitchSteps& steps) {
    const fs::path trial = trialReleaseOf(root), previous = previousReleaseOf(root);
    const auto step = [&] {
        if (steps.afterStep) steps.afterStep();
    };
    std::error_code error;
    fs::remove_all(previous, error);
    if (const int failed = syncTree(trial)) return systemFailure("switch to the new version", failed);
    if (steps.canExchange) {
        if (renameat2(AT_FDCWD, trial.c_str(), AT_FDCWD, root.c_str(), RENAME_EXCHANGE) == 0) {
            // On disk before the note goes.
            if (const int failed = syncPath(root.parent_path(), O_DIRECTORY)) return switchUnfinished(failed);
            step();
            // The earlier release, now under the trial name, leaves it before the note goes: a
            // folder of that name is never taken for the one on trial. Whatever a cut leaves from
            // here on, a start tidies away (pendingTrial).
            if (rename(trial.c_str(), previous.c_str()) != 0) fs::remove_all(trial, error);
            step();
            fs::remove(trialNoteOf(root), error);
            step();
            fs::remove_all(previous, error);
            step();
            return std::nullopt;
        }
        // NFS, ecryptfs and other file systems without the exchange say so with these.
        if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
            return systemFailure("switch to the new version", errno);
    }
    const auto onTrial = readTrialNote(root);
    const auto identity = identityOf(trial);
    if (!onTrial || identity != onTrial->folder) return systemFailure("switch to the new version", ENOENT);
    const int note = writeTrialNote(root, {onTrial->version, *identity, true});
    if (note < 0) return systemFailure("switch to the new version", errno);
    step();
    const int failed = InPlaceSwitch(root, steps.afterStep).run();
    close(note);
    if (failed) return switchUnfinished(failed);
    return std::nullopt;
}

std::optional<std::string> finishSwitch(const fs::path& root) {
    bool held = false;
    const int lock = lockTrialNote(root, held);
    if (lock < 0) return std::nullopt;
    // After an exchange, nothing but the tidying is left, which the start does (pendingTrial).
    std::optional<std::string> finished;
    if (const auto note = switchUnderWay(root); note && InPlaceSwitch(root, {}).run() == 0) finished = note->version;
    close(lock);
    return finished;
}

void finishSwitchAtStart(char** argv) {
    std::error_code error;
    const fs::path program = fs::read_symlink("/proc/self/exe", error);
    const auto root = error ? std::nullopt : installRootOf(program);
    const auto version = root ? finishSwitch(*root) : std::nullopt;
    if (!version) return;
    std::fprintf(stderr, "corvane: the switch to Corvane %s had been cut short; it is finished\n", version->c_str());
    const std::string installed = (*root / kReleaseProgram).string();
    struct stat running{}, current{};
    if (stat("/proc/self/exe", &running) == 0 && stat(installed.c_str(), &current) == 0 &&
        running.st_dev == current.st_dev && running.st_ino == current.st_ino)
        return;
    // This is the earlier release's program, and its release is gone.
    std::vector<char*> args{const_cast<char*>(installed.c_str())};
    for (char** a = argv + 1; *a; ++a) args.push_back(*a);
    args.push_back(nullptr);
    execv(installed.c_str(), args.data());
    std::perror("corvane: could not start the new version");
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
