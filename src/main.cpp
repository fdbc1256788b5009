#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "camera/CameraSource.h"
#include "program/ProgramOptions.h"
#include "support/Version.h"

int main(int argc, char** argv) {
    corvane::ProgramOptions options;
    corvane::CameraSource camera;
    try {
        options = corvane::parseOptions(std::vector<std::string>(argv + 1, argv + argc));
        if (options.mode == corvane::ProgramOptions::Mode::run) camera = corvane::makeCameraSource(options.camera);
    } catch (const std::invalid_argument& error) {
        std::fprintf(stderr, "corvane: %s\n", error.what());
        return 2;
    }
    switch (options.mode) {
    case corvane::ProgramOptions::Mode::help: std::fputs(corvane::usageText().c_str(), stdout); return 0;
    case corvane::ProgramOptions::Mode::version: std::fputs(corvane::versionText().c_str(), stdout); return 0;
    case corvane::ProgramOptions::Mode::run: break;
    }
    std::printf("Corvane %s: the shield itself is not built yet.\n", corvane::kShortVersion);
    return 0;
}
