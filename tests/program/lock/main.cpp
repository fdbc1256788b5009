#include <gtest/gtest.h>

#include <QString>

#include <stdlib.h>
#include <unistd.h>

int main(int argc, char** argv) {
#ifdef CORVANE_TEST_PAM_WRAPPER
    // The owner prompt checks passwords through pam_wrapper, which must be preloaded.
    if (qEnvironmentVariable("PAM_WRAPPER") != QLatin1String("1")) {
        setenv("LD_PRELOAD", CORVANE_TEST_PAM_WRAPPER, 1);
        setenv("PAM_WRAPPER", "1", 1);
        setenv("PAM_WRAPPER_SERVICE_DIR", CORVANE_TEST_PAM_DIR, 1);
#ifdef __SANITIZE_ADDRESS__
        // The sanitizers refuse libraries opened with RTLD_DEEPBIND, which pam_wrapper uses unless
        // told not to (its 1.1.4 release reads the variable under uid_wrapper's name).
        setenv("PAM_WRAPPER_DISABLE_DEEPBIND", "1", 1);
        setenv("UID_WRAPPER_DISABLE_DEEPBIND", "1", 1);
#endif
        execv("/proc/self/exe", argv);
        return 127;
    }
    // Loaded now. The X server and the tools the tests start load neither it nor a sanitizer's runtime.
    unsetenv("LD_PRELOAD");
#endif
    // Each test makes the application on the private X server of this process.
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
