/*
 * Turns launch at login on and off by writing or deleting one desktop entry in the user's
 * autostart directory, and reads that entry back to report the status. No state is cached: the
 * file is the only record, so changes made by the desktop's own settings show up in the next
 * status() call. Registering and unregistering return nothing on success and a path with the
 * system's error text on failure.
 */
#include "platform/autostart/XdgAutostart.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace corvane {
namespace {

std::string defaultConfigHome() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && xdg[0] == '/') return xdg;
    const char* home = std::getenv("HOME");
    std::string base = home && home[0] == '/' ? home : "";
    if (base.empty()) {
        if (const passwd* pw = getpwuid(getuid())) base = pw->pw_dir;
    }
    return base + "/.config";
}

std::string failure(const std::string& path, int error) { return path + ": " + std::strerror(error); }

// Creates the directory and its missing parents, like mkdir -p.
int makeDirectories(const std::string& path) {
    // Each prefix that ends before a slash or at the end of the path is created in turn: "/a/b"
    // gives "/a" at pos 2 and "/a/b" at pos 4. Starting at 1 skips the root slash.
    for (std::size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/') continue;
        const std::string part = path.substr(0, pos);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    }
    // EEXIST is also what mkdir reports for a plain file of that name, so the final path is
    // checked to be a directory.
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

std::string trim(const std::string& text) {
    const auto begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return {};
    // A carriage return is stripped at the end, so files with CRLF line ends parse too.
    return text.substr(begin, text.find_last_not_of(" \t\r") - begin + 1);
}

}  // namespace

XdgAutostart::XdgAutostart(std::string executable, std::string configHome)
    : executable_(std::move(executable)),
      autostartDir_((configHome.empty() ? defaultConfigHome() : configHome) + "/autostart") {}

std::string XdgAutostart::entryPath() const { return autostartDir_ + "/corvane.desktop"; }

std::string XdgAutostart::execValue(const std::string& executable) {
    // Quote the whole argument, escaping what stays special inside quotes; then apply the
    // string-value escapes of the file format. A percent sign is a field code unless doubled.
    std::string quoted = "\"";
    // A dollar sign becomes \$ here and \\$ after the second pass; a single backslash ends up as
    // four. The passes must keep this order, since the second has to double the backslashes the
    // first one adds.
    for (char c : executable) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string value;
    for (char c : quoted) {
        switch (c) {
            case '\\': value += "\\\\"; break;
            case '\n': value += "\\n"; break;
            case '\t': value += "\\t"; break;
            case '\r': value += "\\r"; break;
            case '%': value += "%%"; break;
            default: value += c;
        }
    }
    return value;
}

LaunchAtLogin::Status XdgAutostart::status() const {
    std::ifstream file(entryPath());
    // An entry that cannot be opened counts the same as a missing one.
    if (!file) return Status::notRegistered;
    // An entry that desktops are told to skip does not start anything.
    bool inMainGroup = false;
    std::string line;
    while (std::getline(file, line)) {
        line = trim(line);
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            // Keys in other groups, such as desktop actions, say nothing about autostart and are
            // skipped.
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        if (!inMainGroup) continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = trim(line.substr(0, eq));
        const std::string value = trim(line.substr(eq + 1));
        if ((key == "Hidden" && value == "true") || (key == "X-GNOME-Autostart-enabled" && value == "false")) {
            return Status::notRegistered;
        }
    }
    // Neither key is required: an entry without them counts as enabled. Its Exec line is not
    // compared with executable_.
    return Status::enabled;
}

std::optional<std::string> XdgAutostart::registerItem() {
    if (int error = makeDirectories(autostartDir_)) return failure(autostartDir_, error);

    std::ostringstream entry;
    entry << "[Desktop Entry]\n"
          << "Type=Application\n"
          << "Name=Corvane\n"
          << "Comment=Covers your screens when you look away\n"
          << "Exec=" << execValue(executable_) << "\n"
          << "Icon=corvane\n"
          << "Terminal=false\n"
          << "X-GNOME-Autostart-enabled=true\n";
    const std::string text = entry.str();

    // Write beside the entry and rename over it, so a failed write never leaves half a file.
    const std::string path = entryPath();
    // The temporary file sits in the same directory because rename() cannot cross file systems.
    // mkstemp() fills in the X's in place, so temp then holds the real name for the cleanup below.
    std::string temp = autostartDir_ + "/.corvane.desktop.XXXXXX";
    const int fd = mkstemp(temp.data());
    if (fd < 0) return failure(autostartDir_, errno);
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // errno is saved first, as close() and unlink() may overwrite it. A write of zero
            // bytes sets no errno and is reported as EIO.
            const int error = n < 0 ? errno : EIO;
            close(fd);
            unlink(temp.c_str());
            return failure(path, error);
        }
        written += static_cast<std::size_t>(n);
    }
    // mkstemp() creates the file as 0600, hence the wider mode. The data is synced before the
    // rename, so a crash does not leave the final name on an empty file.
    if (fchmod(fd, 0644) != 0 || fsync(fd) != 0) {
        const int error = errno;
        close(fd);
        unlink(temp.c_str());
        return failure(path, error);
    }
    // The rename replaces an existing entry whole, so registering again also drops a Hidden=true
    // left in it.
    if (close(fd) != 0 || rename(temp.c_str(), path.c_str()) != 0) {
        const int error = errno;
        unlink(temp.c_str());
        return failure(path, error);
    }
    return std::nullopt;
}

std::optional<std::string> XdgAutostart::unregisterItem() {
    const std::string path = entryPath();
    // An entry that is already gone is the wanted result, so unregistering twice succeeds.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return failure(path, errno);
    return std::nullopt;
}

}  // namespace corvane
