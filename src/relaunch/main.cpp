// Corvane's relaunch watcher: an updated Corvane execs into it, so that what waits for the new
// release is small. It starts the new program, and puts the earlier release back when the new one
// ends or hangs before it is up.
// Usage: corvane-relaunch PROGRAM VERSION [ARGUMENT...]
#include <cstdio>
#include <string>
#include <vector>

#include "program/ReleaseWatch.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("usage: corvane-relaunch PROGRAM VERSION [ARGUMENT...]\n", stderr);
        return 2;
    }
    std::vector<char*> args{argv[0]};
    for (int i = 3; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    return corvane::watchRelease(argv[1], argv[2], args.data(), corvane::releaseStartLimit());
}
