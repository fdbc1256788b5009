#pragma once

#include <string>

namespace corvane {

// The update feed and the release maker's key this program was built with. Alone in its file of the
// program library, so that a test build of the program can define it over the library's and name a
// key of its own.
struct BuiltInUpdates {
    std::string feedURL;
    std::string publicKey;  // base64; empty when the build has none
};
BuiltInUpdates builtInUpdates();

}  // namespace corvane
