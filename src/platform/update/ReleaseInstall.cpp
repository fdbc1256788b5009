#include "platform/update/ReleaseInstall.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>

namespace corvane {

namespace fs = std::filesystem;

namespace {

UpdateError notARelease() { return {"The downloaded update is not a Corvane release, so it was not installed."}; }

UpdateError systemFailure(const std::string& what, int error) {
    return {"Corvane could not " + what + ": " + std::strerror(error) + ". The installed version is unchanged."};
}

// "./a/b" and "a//b/" name the same member as "a/b".
std::string normalised(std::string path) {
    while (path.starts_with("./")) path.erase(0, 2);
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
std::optional<UpdateError> unpack(const fs::path& archivePath, const fs::path& staging, std::string& top) {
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
        const int status = archive_read_next_header(reader.a, &entry);
        if (status == ARCHIVE_EOF) break;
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
        const std::string first = path.substr(0, path.find('/'));
        if (!any) top = first;
        any = true;
        if (first != top) return notARelease();
        // Written below the staging folder only; the checks above keep it there.
        archive_entry_copy_pathname(entry, (staging / path).c_str());
        if (member.type == ArchiveEntry::Type::hardlink)
            archive_entry_copy_hardlink(entry, (staging / normalised(member.linkTarget)).c_str());
        if (archive_write_header(writer.a, entry) != ARCHIVE_OK) return notARelease();
        if (archive_entry_size(entry) > 0 && member.type == ArchiveEntry::Type::file) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            while (true) {
                const int read = archive_read_data_block(reader.a, &block, &size, &offset);
                if (read == ARCHIVE_EOF) break;
                if (read != ARCHIVE_OK) return notARelease();
                if (archive_write_data_block(writer.a, block, size, offset) != ARCHIVE_OK)
                    return systemFailure("write the update", errno ? errno : EIO);
            }
        }
        if (archive_write_finish_entry(writer.a) != ARCHIVE_OK) return systemFailure("write the update", errno ? errno : EIO);
    }
    if (archive_write_close(writer.a) != ARCHIVE_OK) return systemFailure("write the update", errno ? errno : EIO);
    if (!any) return notARelease();
    return std::nullopt;
}

std::optional<std::set<std::string>> readFileList(const fs::path& root) {
    std::ifstream in(root / kReleaseFileList);
    if (!in) return std::nullopt;
    std::set<std::string> files;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) files.insert(line);
    return files;
}

}  // namespace

std::optional<fs::path> installRootOf(const fs::path& program) {
    const fs::path bin = program.parent_path();
    if (bin.filename() != "bin" || program.filename() != fs::path(kReleaseProgram).filename()) return std::nullopt;
    return bin.parent_path();
}

std::optional<std::string> whyNotReplaceable(const fs::path& root) {
    const auto files = readFileList(root);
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
    if (error) return "Corvane could not read its folder " + root.string() + ".";
    if (access(root.c_str(), W_OK) != 0 || access(root.parent_path().c_str(), W_OK) != 0)
        return "Corvane is installed in " + root.string() + ", which you cannot change.";
    return std::nullopt;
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

// Runs the unpacked program with --version, bounded in time: a release that cannot even say its
// version would leave nothing running after the relaunch.
std::optional<UpdateError> checkStarts(const fs::path& program, const std::string& version) {
    const UpdateError broken{"The new version of Corvane does not start on this computer, so it was not installed."};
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
        dup2(pipeFds[1], STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) dup2(null, STDERR_FILENO);
        execl(program.c_str(), program.c_str(), "--version", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pipeFds[1]);
    std::string output;
    char buffer[512];
    // The answer is a line; ten seconds is far more than any start needs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool timedOut = false;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd waiting{pipeFds[0], POLLIN, 0};
        const int ready = poll(&waiting, 1, int(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            timedOut = ready == 0;
            break;
        }
        const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (output.size() < 4096) output.append(buffer, std::size_t(n));
    }
    close(pipeFds[0]);
    if (timedOut) kill(child, SIGKILL);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (timedOut || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || output.find(version) == std::string::npos)
        return broken;
    return std::nullopt;
}

}  // namespace

std::optional<UpdateError> installRelease(const fs::path& archivePath, const fs::path& root, const std::string& version) {
    // Beside the install, so the switch is a rename within one file system.
    std::string pattern = (root.parent_path() / ".corvane-update-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return systemFailure("prepare the update beside " + root.string(), errno);
    const fs::path staging = pattern;
    auto cleanUp = [&] {
        std::error_code ignored;
        fs::remove_all(staging, ignored);
    };

    std::string top;
    if (auto failed = unpack(archivePath, staging, top)) {
        cleanUp();
        return failed;
    }
    const fs::path fresh = staging / top;
    struct stat program{};
    if (top.empty() || lstat((fresh / kReleaseProgram).c_str(), &program) != 0 || !S_ISREG(program.st_mode) ||
        !(program.st_mode & S_IXUSR) || !fs::is_regular_file(fresh / kReleaseFileList)) {
        cleanUp();
        return notARelease();
    }
    chmod(fresh.c_str(), 0755);
    if (auto refused = checkStarts(fresh / kReleaseProgram, version)) {
        cleanUp();
        return refused;
    }

    // An earlier update's tree that was never removed makes room.
    const fs::path previous = previousReleaseOf(root);
    std::error_code error;
    fs::remove_all(previous, error);
    if (error) {
        cleanUp();
        return systemFailure("make room beside " + root.string(), error.value());
    }
    // The new tree takes the install's name and the old one the staging name, then the name of
    // the previous release, where it stays until the new program has started.
    if (const int failed = exchangeTrees(fresh, root, previous)) {
        cleanUp();
        return systemFailure("switch to the new version", failed);
    }
    if (fs::exists(fresh) && rename(fresh.c_str(), previous.c_str()) != 0) {
        const int failed = errno;
        exchangeTrees(fresh, root, previous);
        cleanUp();
        return systemFailure("switch to the new version", failed);
    }
    cleanUp();
    return std::nullopt;
}

}  // namespace corvane
