#pragma once

#include <string>
#include <vector>

namespace corvane {

// The program's command line.
struct ProgramOptions {
    enum class Mode { run, help, version };
    Mode mode = Mode::run;
    std::string camera;  // the --camera value; empty for the system's camera

    bool operator==(const ProgramOptions&) const = default;
};

// From the arguments after the program name. Throws std::invalid_argument with a message for the
// user on an unknown option or a missing value.
ProgramOptions parseOptions(const std::vector<std::string>& args);

std::string usageText();
std::string versionText();

}  // namespace corvane
