/*
 * Checks how the command line becomes a mode and a camera source, and that bad arguments are
 * refused with an exception.
 */
#include "program/ProgramOptions.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace corvane {
namespace {

using Mode = ProgramOptions::Mode;

// Help wins over version in either order, and of two cameras the last counts.
TEST(ProgramOptions, ParsesTheCommandLine) {
    struct Case {
        std::vector<std::string> args;
        ProgramOptions expected;
    };
    const Case cases[] = {
        {{}, {Mode::run, ""}},
        {{"--help"}, {Mode::help, ""}},
        {{"-h"}, {Mode::help, ""}},
        {{"--version"}, {Mode::version, ""}},
        {{"--version", "--help"}, {Mode::help, ""}},
        {{"--help", "--version"}, {Mode::help, ""}},
        {{"--camera", "replay:/tmp/clip.mp4"}, {Mode::run, "replay:/tmp/clip.mp4"}},
        {{"--camera=replay-loop:frames"}, {Mode::run, "replay-loop:frames"}},
        {{"--camera", "v4l2", "--camera", "replay:x"}, {Mode::run, "replay:x"}},
    };
    for (const auto& c : cases) EXPECT_EQ(parseOptions(c.args), c.expected) << ::testing::PrintToString(c.args);
}

TEST(ProgramOptions, RejectsBadInputWithAMessage) {
    // In turn: a missing value, an empty one, an unknown option, a bare argument and an unknown
    // short option.
    const std::vector<std::vector<std::string>> bad = {
        {"--camera"}, {"--camera="}, {"--frobnicate"}, {"replay:x"}, {"-v"},
    };
    for (const auto& args : bad) {
        try {
            parseOptions(args);
            ADD_FAILURE() << "accepted " << ::testing::PrintToString(args);
        } catch (const std::invalid_argument& error) {
            // The message has to name an option, even for "replay:x" and "-v", which contain no
            // double dash themselves.
            EXPECT_NE(std::string(error.what()).find("--"), std::string::npos) << error.what();
        }
    }
}

}  // namespace
}  // namespace corvane
