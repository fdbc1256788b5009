#include <cstdio>
#include <cstring>

#include "support/Version.h"

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("Corvane %s (%s)\n", corvane::kShortVersion, corvane::kBuildNumber);
            return 0;
        }
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::printf("Usage: corvane [--help] [--version]\n\n"
                        "Corvane covers your screens when you look away, leave, or someone looks on.\n");
            return 0;
        }
        std::fprintf(stderr, "corvane: unknown option '%s' (try --help)\n", argv[i]);
        return 2;
    }
    std::printf("Corvane %s: the shield itself is not built yet.\n", corvane::kShortVersion);
    return 0;
}
