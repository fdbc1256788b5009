#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "camera/CameraSource.h"
#include "support/Version.h"

int main(int argc, char** argv) {
    std::string cameraOption;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--camera") == 0 || std::strncmp(argv[i], "--camera=", 9) == 0) {
            if (argv[i][8] == '=') {
                cameraOption = argv[i] + 9;
            } else if (i + 1 < argc) {
                cameraOption = argv[++i];
            } else {
                std::fprintf(stderr, "corvane: --camera needs a value (try --help)\n");
                return 2;
            }
            continue;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("Corvane %s (%s)\n", corvane::kShortVersion, corvane::kBuildNumber);
            return 0;
        }
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::printf("Usage: corvane [--help] [--version] [--camera SOURCE]\n\n"
                        "Corvane covers your screens when you look away, leave, or someone looks on.\n\n"
                        "  --camera v4l2               the system's first camera (the default)\n"
                        "  --camera replay:PATH        play a video file or a folder of images once\n"
                        "  --camera replay-loop:PATH   play it over and over\n");
            return 0;
        }
        std::fprintf(stderr, "corvane: unknown option '%s' (try --help)\n", argv[i]);
        return 2;
    }
    corvane::CameraSource camera;
    try {
        camera = corvane::makeCameraSource(cameraOption);
    } catch (const std::invalid_argument& error) {
        std::fprintf(stderr, "corvane: %s\n", error.what());
        return 2;
    }
    std::printf("Corvane %s: the shield itself is not built yet.\n", corvane::kShortVersion);
    return 0;
}
