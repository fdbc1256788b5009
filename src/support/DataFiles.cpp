#include "support/DataFiles.h"

#include <dlfcn.h>

#include <cstdlib>
#include <system_error>

#include "support/Version.h"

namespace corvane {

namespace {

// Folders by the running executable: `installed` below the install's root (an unpacked release
// archive: <root>/bin/corvane beside <root>/share/corvane), then the build tree's `inBuildTree`
// next to the executable or up to two levels above it.
std::vector<std::filesystem::path> besideProgram(std::string_view installed, std::string_view inBuildTree) {
    std::vector<std::filesystem::path> dirs;
    std::error_code error;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return dirs;
    auto dir = exe.parent_path();
    dirs.push_back(dir.parent_path() / installed);
    for (int level = 0; level < 3 && !dir.empty(); ++level) {
        dirs.push_back(dir / inBuildTree);
        if (dir == dir.root_path()) break;
        dir = dir.parent_path();
    }
    return dirs;
}

std::optional<std::filesystem::path> firstFile(const std::vector<std::filesystem::path>& dirs,
                                               std::string_view relative) {
    for (const auto& dir : dirs) {
        std::error_code error;
        auto path = dir / relative;
        if (std::filesystem::is_regular_file(path, error)) return path;
    }
    return std::nullopt;
}

}  // namespace

std::vector<std::filesystem::path> dataDirectories() {
    std::vector<std::filesystem::path> dirs = besideProgram(kRelativeDataDir, "data");
    // Models the user installs (such as SFace) go to their own data folder.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/')
        dirs.push_back(std::filesystem::path(xdg) / "corvane");
    else if (const char* home = std::getenv("HOME"); home && *home == '/')
        dirs.push_back(std::filesystem::path(home) / ".local/share/corvane");
    dirs.emplace_back(kDataDir);
    return dirs;
}

std::optional<std::filesystem::path> findDataFile(std::string_view relative) {
    return firstFile(dataDirectories(), relative);
}

std::optional<std::filesystem::path> findModule(std::string_view name) {
    std::vector<std::filesystem::path> dirs = besideProgram(kRelativeModuleDir, "");
    dirs.emplace_back(kModuleDir);
    return firstFile(dirs, name);
}

void* moduleEntry(const std::filesystem::path& path, const char* symbol, std::string& problem) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    void* entry = handle ? dlsym(handle, symbol) : nullptr;
    if (!entry) {
        const char* why = dlerror();
        problem = why ? why : path.string() + " has no " + symbol;
        if (handle) dlclose(handle);
    }
    return entry;
}

}  // namespace corvane
