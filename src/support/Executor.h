#pragma once

#include <functional>

namespace corvane {

// Somewhere to run a task later: a serial queue, the main thread (Scheduler::post), or inline in tests.
using Executor = std::function<void(std::function<void()>)>;

}  // namespace corvane
