#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// Folders that may hold the application's data files, most specific first: the build tree's
// `data` folder next to (or up to two levels above) the running executable, the user's own data
// folder (for models the user installs), then the installed data directory.
std::vector<std::filesystem::path> dataDirectories();

// The first existing regular file `relative` below one of dataDirectories().
std::optional<std::filesystem::path> findDataFile(std::string_view relative);

// A module the program loads at run time: in the build tree next to (or up to two levels above)
// the running executable, else where it is installed, beside a moved install's root too.
std::optional<std::filesystem::path> findModule(std::string_view name);

// The entry point `symbol` of the module at `path`, which stays loaded for good (the code it makes
// stays in use); null, with `problem` said, when the module cannot be loaded or lacks the symbol.
void* moduleEntry(const std::filesystem::path& path, const char* symbol, std::string& problem);

}  // namespace corvane
