#include <QApplication>
#include <QThreadPool>

#include <gtest/gtest.h>

#include "ui/WarmUp.h"

namespace corvane::ui {
namespace {

// The warm-up never holds its caller: the font list is read on a worker, and the rest follows on
// the main thread one piece per turn of the event loop, so whatever else waits gets its turn.
TEST(WarmUpTest, RunsOnePiecePerTurnAfterTheCallReturns) {
    bool done = false;
    warmUpWhenIdle([&] { done = true; });
    EXPECT_FALSE(done);
    QThreadPool::globalInstance()->waitForDone();
    int turns = 0;
    while (!done && turns < 100) {
        QApplication::processEvents();
        ++turns;
    }
    EXPECT_TRUE(done);
    EXPECT_GT(turns, 5);  // in pieces, not all at once
}

}  // namespace
}  // namespace corvane::ui
