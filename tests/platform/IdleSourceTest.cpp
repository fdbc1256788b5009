#include <gtest/gtest.h>

#include <cmath>

#include "platform/x11/X11IdleSource.h"
#include "TestSupport.h"

namespace corvane {
namespace {

class IdleSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
        idle = std::make_unique<X11IdleSource>(x.display);
        ASSERT_TRUE(idle->isAvailable());
    }
    double since(InputEventKind kind) const { return idle->secondsSinceLastEvent(kind); }
    // Sends input and waits until the given kind of event has been seen since `before`.
    bool input(std::vector<std::string> xdotool, InputEventKind kind) {
        const double before = since(kind);
        xdotool.insert(xdotool.begin(), "xdotool");
        if (x.run(xdotool) != 0) return false;
        return test::waitUntil([&] { return since(kind) < before; });
    }

    test::PrivateX x;
    std::unique_ptr<X11IdleSource> idle;
};

TEST_F(IdleSourceTest, EachKindOfInputResetsOnlyItsOwnIdleTime) {
    for (auto kind : {InputEventKind::keyDown, InputEventKind::mouseMoved, InputEventKind::leftMouseDown,
                      InputEventKind::scrollWheel}) {
        EXPECT_TRUE(std::isinf(since(kind)));
    }

    ASSERT_TRUE(input({"key", "a"}, InputEventKind::keyDown));
    EXPECT_TRUE(std::isinf(since(InputEventKind::mouseMoved)));
    EXPECT_TRUE(std::isinf(since(InputEventKind::leftMouseDown)));

    ASSERT_TRUE(input({"mousemove_relative", "--", "-20", "15"}, InputEventKind::mouseMoved));
    // A right click is not looked at; the scroll after it shows it was delivered.
    ASSERT_TRUE(input({"click", "3", "click", "4"}, InputEventKind::scrollWheel));
    EXPECT_TRUE(std::isinf(since(InputEventKind::leftMouseDown)));
    ASSERT_TRUE(input({"click", "1"}, InputEventKind::leftMouseDown));

    // Later input of the same kind starts the count again.
    ASSERT_TRUE(input({"key", "b"}, InputEventKind::keyDown));
    ASSERT_TRUE(input({"mousemove_relative", "30", "10"}, InputEventKind::mouseMoved));
    ASSERT_TRUE(input({"click", "5"}, InputEventKind::scrollWheel));
}

TEST(IdleSourceWithoutDisplay, SeesNothing) {
    X11IdleSource idle(":9999");
    EXPECT_FALSE(idle.isAvailable());
    EXPECT_TRUE(std::isinf(idle.secondsSinceLastEvent(InputEventKind::keyDown)));
}

}  // namespace
}  // namespace corvane
