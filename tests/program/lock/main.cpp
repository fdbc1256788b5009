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
        execv("/proc/self/exe", argv);
        return 127;
    }
#endif
    // Each test makes the application on the private X server of this process.
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
