/*
 * Turns the command line into a ProgramOptions value and supplies the texts for help and version.
 * Parsing prints nothing and reports bad input by throwing.
 */
#include "program/ProgramOptions.h"

#include <stdexcept>

#include "support/Version.h"

namespace corvane {

// The whole list is read even after --help, so a later unknown option still throws. When --camera
// is repeated, the last value wins.
ProgramOptions parseOptions(const std::vector<std::string>& args) {
    ProgramOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            options.mode = ProgramOptions::Mode::help;
        } else if (arg == "--version") {
            // Help wins over version in either order: "--version --help" and "--help --version"
            // both end in help mode.
            if (options.mode != ProgramOptions::Mode::help) options.mode = ProgramOptions::Mode::version;
        } else if (arg == "--camera" || arg.starts_with("--camera=")) {
            std::string value;
            if (arg == "--camera") {
                if (i + 1 == args.size()) throw std::invalid_argument("--camera needs a value (try --help)");
                // The next argument is taken whatever it looks like: "--camera --help" sets the
                // camera to "--help" and shows no help.
                value = args[++i];
            } else {
                value = arg.substr(std::string("--camera=").size());
            }
            // Catches "--camera=" and an empty separate argument; an empty camera in the result
            // has to keep meaning that none was chosen.
            if (value.empty()) throw std::invalid_argument("--camera needs a value (try --help)");
            options.camera = value;
        } else {
            throw std::invalid_argument("unknown option '" + arg + "' (try --help)");
        }
    }
    return options;
}

std::string usageText() {
    return "Usage: corvane [--help] [--version] [--camera SOURCE]\n\n"
           "Corvane covers your screens when you look away, leave, or someone looks on.\n"
           "It runs in the system tray of an X11 session.\n\n"
           "  --camera v4l2               the system's first camera (the default)\n"
           "  --camera replay:PATH        play a video file or a folder of images once\n"
           "  --camera replay-loop:PATH   play it over and over\n"
           "  --version                   print the version and exit\n"
           "  --help                      print this help and exit\n";
}

std::string versionText() {
    return std::string("Corvane ") + kShortVersion + " (" + kBuildNumber + ")\n";
}

}  // namespace corvane
