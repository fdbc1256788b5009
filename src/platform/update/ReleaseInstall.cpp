/*
 * Unpacks a downloaded release beside the installed one, tries its program and leaves it waiting
 * on trial, without changing the install. installRelease drives the steps in a fixed order: unpack
 * fills a fresh staging folder, checkStarts runs the program from there, and putOnTrial takes the
 * folder over. A failure on the way removes the staging folder and comes back as an UpdateError.
 * The cancel flag is polled between archive members, between data blocks and in the short waits on
 * the tried program, so another thread can end the work soon.
 */
#include "platform/update/ReleaseInstall.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>

namespace corvane {

namespace fs = std::filesystem;

namespace {

UpdateError notARelease() { return {"The downloaded update is not a Corvane release, so it was not installed."}; }

// The error number is passed in rather than read from errno here, so a caller can save it before
// clean-up calls overwrite it, as checkStarts does before closing its pipe.
UpdateError systemFailure(const std::string& what, int error) {
    return {"Corvane could not " + what + ": " + std::strerror(error) + ". The installed version is unchanged."};
}

// "./a/b" and "a//b/" name the same member as "a/b".
std::string normalised(std::string path) {
    while (path.starts_with("./")) path.erase(0, 2);
    // Slashes are dropped at the start, when doubled and at the end: "./a//b/" loses its "./",
    // then becomes "a/b/" and then "a/b". A lone "./" gives an empty string, which unpack skips.
    std::string out;
    for (char c : path) {
        if (c == '/' && (out.empty() || out.back() == '/')) continue;
        out.push_back(c);
    }
    if (!out.empty() && out.back() == '/') out.pop_back();
    return out;
}

struct ArchiveReader {
    archive* a = archive_read_new();
    ~ArchiveReader() { archive_read_free(a); }
};
struct DiskWriter {
    archive* a = archive_write_disk_new();
    ~DiskWriter() { archive_write_free(a); }
};

// Unpacks into `staging`; the one top-level folder's name goes to `top`.
UpdateError cancelledInstall() { return {"The update was stopped before it was installed."}; }

bool isSet(const std::atomic<bool>* flag) { return flag && flag->load(); }

std::optional<UpdateError> unpack(const fs::path& archivePath, const fs::path& staging, std::string& top,
                                  const std::atomic<bool>* cancelled) {
    ArchiveReader reader;
    archive_read_support_filter_gzip(reader.a);
    archive_read_support_format_tar(reader.a);
    if (archive_read_open_filename(reader.a, archivePath.c_str(), 64 * 1024) != ARCHIVE_OK) return notARelease();
    DiskWriter writer;
    // Owners are never taken from the archive and set-id bits are dropped; links are not followed.
    archive_write_disk_set_options(writer.a, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                 ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_NO_OVERWRITE);
    archive_entry* entry = nullptr;
    bool any = false;
    while (true) {
        if (isSet(cancelled)) return cancelledInstall();
        const int status = archive_read_next_header(reader.a, &entry);
        if (status == ARCHIVE_EOF) break;
        // Even a libarchive warning is not ARCHIVE_OK, so a member read with doubts refuses the
        // whole archive.
        if (status != ARCHIVE_OK) return notARelease();
        const char* name = archive_entry_pathname(entry);
        ArchiveEntry member{.path = name ? name : ""};
        if (const char* target = archive_entry_hardlink(entry)) {
            member.type = ArchiveEntry::Type::hardlink;
            member.linkTarget = target;
        } else {
            switch (archive_entry_filetype(entry)) {
            case AE_IFREG: member.type = ArchiveEntry::Type::file; break;
            case AE_IFDIR: member.type = ArchiveEntry::Type::directory; break;
            case AE_IFLNK:
                member.type = ArchiveEntry::Type::symlink;
                member.linkTarget = archive_entry_symlink(entry) ? archive_entry_symlink(entry) : "";
                break;
            default: member.type = ArchiveEntry::Type::other; break;
            }
        }
        if (auto refused = checkArchiveEntry(member)) return refused;
        const std::string path = normalised(member.path);
        if (path.empty()) continue;  // "./" itself
        // "rel/bin/x" and "./rel/share/y" both give "rel"; a member under another first name
        // refuses the archive.
        const std::string first = path.substr(0, path.find('/'));
        if (!any) top = first;
        any = true;
        if (first != top) return notARelease();
        // Written below the staging folder only; the checks above keep it there.
        archive_entry_copy_pathname(entry, (staging / path).c_str());
        // A tar names a hard link's target from the archive's root, so it gets the same staging
        // prefix as the paths; without it the link would be looked up from the process's working
        // directory.
        if (member.type == ArchiveEntry::Type::hardlink)
            archive_entry_copy_hardlink(entry, (staging / normalised(member.linkTarget)).c_str());
        if (archive_write_header(writer.a, entry) != ARCHIVE_OK) return notARelease();
        if (archive_entry_size(entry) > 0 && member.type == ArchiveEntry::Type::file) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            while (true) {
                if (isSet(cancelled)) return cancelledInstall();
                const int read = archive_read_data_block(reader.a, &block, &size, &offset);
                if (read == ARCHIVE_EOF) break;
                if (read != ARCHIVE_OK) return notARelease();
                // errno can be 0 when libarchive fails for a reason of its own; EIO then stands
                // in, so the message does not report success.
                if (archive_write_data_block(writer.a, block, size, offset) != ARCHIVE_OK)
                    return systemFailure("write the update", errno ? errno : EIO);
            }
        }
        if (archive_write_finish_entry(writer.a) != ARCHIVE_OK) return systemFailure("write the update", errno ? errno : EIO);
    }
    // libarchive puts off some work, such as folder times, until the close, so a failure here
    // still counts.
    if (archive_write_close(writer.a) != ARCHIVE_OK) return systemFailure("write the update", errno ? errno : EIO);
    if (!any) return notARelease();
    return std::nullopt;
}

}  // namespace

// Compares the folder with its own list, then checks that both it and its parent can be written.
// The first file outside the list ends the walk with a refusal, since replacing the folder as a
// whole would lose it.
std::optional<std::string> whyNotReplaceable(const fs::path& root) {
    const auto files = releaseFiles(root);
    if (!files)
        return "This copy of Corvane in " + root.string() +
               " was not installed from a release archive, so it cannot replace itself.";
    std::error_code error;
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        if (it->is_directory(error) && !it->is_symlink(error)) continue;
        if (!files->contains(fs::relative(it->path(), root, error).string()))
            return "The folder " + root.string() +
                   " holds files that are not part of Corvane, so Corvane does not replace it.";
    }
    // An error ends the loop just as the end of the folder does, so it is told apart here.
    if (error) return "Corvane could not read its folder " + root.string() + ".";
    if (access(root.c_str(), W_OK) != 0 || access(root.parent_path().c_str(), W_OK) != 0)
        return "Corvane is installed in " + root.string() + ", which you cannot change.";
    return std::nullopt;
}

namespace {

using Clock = std::chrono::steady_clock;

// Rounds up, so 0 comes back only once the deadline is reached: 0.4 ms left gives 1, 250 ms gives
// 100, and callers loop for the rest.
int millisecondsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : int(std::min<long long>(left, 100));  // short slices: a cancel is noticed
}

// Waits until `deadline` for `child` to end, leaving it unreaped (its process group cannot be
// taken by another meanwhile); true once it has ended.
bool endsBy(pid_t child, Clock::time_point deadline, const std::atomic<bool>* cancelled) {
    const int pidfd = int(syscall(SYS_pidfd_open, child, 0));
    bool ended = false;
    while (true) {
        // Cleared each time, because with WNOHANG waitid also returns 0 when the child still runs,
        // and only si_pid, then 0, tells the two apart.
        siginfo_t info{};
        const int seen = waitid(P_PID, id_t(child), &info, WEXITED | WNOHANG | WNOWAIT);
        if (seen < 0 && errno == EINTR) continue;
        if (seen < 0 || info.si_pid == child) {
            ended = seen == 0;
            break;
        }
        // Comes after the look at the child, so one that ended just before the deadline still
        // counts as ended.
        const int slice = millisecondsUntil(deadline);
        if (slice == 0 || isSet(cancelled)) break;
        if (pidfd >= 0) {
            pollfd exited{pidfd, POLLIN, 0};
            poll(&exited, 1, slice);
        } else {
            usleep(10'000);  // kernels before 5.3 have no process descriptors
        }
    }
    if (pidfd >= 0) close(pidfd);
    return ended;
}

// Runs the unpacked program with --version; the whole run, its end included, is bounded in time. A
// release that cannot even say its version would leave nothing running after the relaunch, and one
// that does not end would hold the install forever.
std::optional<UpdateError> checkStarts(const fs::path& program, const std::string& version,
                                       std::chrono::milliseconds limit, const std::atomic<bool>* cancelled) {
    const UpdateError broken{"The new version of Corvane does not start on this computer, so it was not installed."};
    const auto deadline = Clock::now() + limit;
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return systemFailure("try the new version", errno);
    const pid_t child = fork();
    if (child < 0) {
        const int error = errno;
        close(pipeFds[0]);
        close(pipeFds[1]);
        return systemFailure("try the new version", error);
    }
    if (child == 0) {
        // A group of its own: whatever it starts ends with it.
        setpgid(0, 0);
        dup2(pipeFds[1], STDOUT_FILENO);
        const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, STDIN_FILENO);
            dup2(null, STDERR_FILENO);
        }
        execl(program.c_str(), program.c_str(), "--version", static_cast<char*>(nullptr));
        // Ends the forked copy without the parent's exit handlers or buffered output. The non-zero
        // status makes the check fail.
        _exit(127);
    }
    setpgid(child, child);  // also here: the group exists before anything is killed
    // While the parent held the writing end open, the read below would never see the end of
    // output.
    close(pipeFds[1]);
    std::string output;
    char buffer[512];
    // Stops at the end of output, at the deadline or on a cancel. A process left behind with the
    // output open keeps it waiting until the deadline.
    while (!isSet(cancelled)) {
        const int slice = millisecondsUntil(deadline);
        if (slice == 0) break;
        pollfd waiting{pipeFds[0], POLLIN, 0};
        const int ready = poll(&waiting, 1, slice);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Past 4096 bytes the output is still read but thrown away, so the program does not block
        // on a full pipe.
        if (output.size() < 4096) output.append(buffer, std::size_t(n));
    }
    close(pipeFds[0]);
    const bool ended = endsBy(child, deadline, cancelled);
    // Whatever is left of it goes, and is reaped: nothing of an untried release keeps running.
    kill(-child, SIGKILL);
    // In case the group could not be made. The child is still unreaped, so its number cannot
    // belong to another process.
    kill(child, SIGKILL);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (isSet(cancelled)) return cancelledInstall();
    // The ended flag is tested as well as the status, so a program that had to be killed, or ended
    // too late, does not pass.
    if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || !saysVersion(output, version)) return broken;
    return std::nullopt;
}

}  // namespace

// Looks at the first line only. For version 1.2, "Corvane 1.2" and "Corvane 1.2 (345)" pass;
// "Corvane 1.20" leaves "0" and fails, and "Corvane 1.2 (3) (4)" fails because its first ")" is
// not the last character.
bool saysVersion(std::string_view output, std::string_view version) {
    const std::string_view line = output.substr(0, output.find('\n'));
    const std::string expected = "Corvane " + std::string(version);
    if (!line.starts_with(expected)) return false;
    const std::string_view rest = line.substr(expected.size());
    return rest.empty() || (rest.starts_with(" (") && rest.ends_with(")") && rest.find(')') == rest.size() - 1);
}

std::optional<UpdateError> installRelease(const fs::path& archivePath, const fs::path& root, const std::string& version,
                                          std::chrono::milliseconds checkLimit, const std::atomic<bool>* cancelled) {
    // Beside the install, so the switch is a rename within one file system.
    std::string pattern = (root.parent_path() / ".corvane-update-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return systemFailure("prepare the update beside " + root.string(), errno);
    const fs::path staging = pattern;
    auto cleanUp = [&] {
        std::error_code ignored;
        fs::remove_all(staging, ignored);
    };

    std::string top;
    if (auto failed = unpack(archivePath, staging, top, cancelled)) {
        cleanUp();
        return failed;
    }
    const fs::path fresh = staging / top;
    // lstat does not follow links, so the program must itself be a regular file that its owner may
    // run.
    struct stat program{};
    if (top.empty() || lstat((fresh / kReleaseProgram).c_str(), &program) != 0 || !S_ISREG(program.st_mode) ||
        !(program.st_mode & S_IXUSR) || !fs::is_regular_file(fresh / kReleaseFileList)) {
        cleanUp();
        return notARelease();
    }
    chmod(fresh.c_str(), 0755);
    if (auto refused = checkStarts(fresh / kReleaseProgram, version, checkLimit, cancelled)) {
        cleanUp();
        return refused;
    }

    // Beside the install, which stays as it is: the new release is started from there, under watch,
    // and takes the install's place only once it is up.
    if (auto failed = putOnTrial(fresh, root, version)) {
        cleanUp();
        return failed;
    }
    // By now the release folder has been moved out, so this removes just the emptied staging
    // folder.
    cleanUp();
    return std::nullopt;
}

}  // namespace corvane
