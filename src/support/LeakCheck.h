#pragma once

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace corvane {

// A sanitized build looks for leaks here, once the program's own work is over, rather than in
// the exit handlers: Qt ends its D-Bus thread there, and a look that meets that thread ending
// takes the thread's own data for lost. Nothing in other builds.
inline void checkLeaksBeforeExit() {
#if defined(__SANITIZE_ADDRESS__)
    __lsan_do_leak_check();
#endif
}

}  // namespace corvane
