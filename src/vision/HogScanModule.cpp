// The AVX2 build of the face scan, loaded only on processors that have it.
#include "vision/HogScanDetector.h"

extern "C" __attribute__((visibility("default"))) corvane::HogScan* corvane_make_hog_scan(unsigned long levels) {
    return new corvane::HogScanDetector(levels);
}
