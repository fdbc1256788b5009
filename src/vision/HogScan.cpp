/*
 * Chooses which build of the face scan a caller gets. The AVX2 module is tried first, and a
 * missing file, an unsuitable processor or a failed load each lead to the portable scan.
 */
#include "vision/HogScan.h"

#include <map>
#include <mutex>

#include "support/DataFiles.h"
#include "vision/HogScanDetector.h"
#include "vision/VisionLogging.h"

namespace corvane {

namespace {

using Make = HogScan* (*)(unsigned long);

// The module stays loaded for the life of the program: the scans it made live as long.
Make moduleFactory(const std::string& module) {
    // Failures are cached too, as a null factory: a module that won't load is tried and logged
    // once per path. The lock covers the load, so two threads can't both start it.
    static std::mutex lock;
    static std::map<std::string, Make> loaded;
    std::lock_guard guard(lock);
    if (auto known = loaded.find(module); known != loaded.end()) return known->second;
    std::string problem;
    const auto make = reinterpret_cast<Make>(moduleEntry(module, "corvane_make_hog_scan", problem));
    if (!make) qCWarning(lcFaceDetector, "Scanning without the AVX2 face scan: %s", problem.c_str());
    loaded[module] = make;
    return make;
}

}  // namespace

std::unique_ptr<HogScan> HogScan::makePortable(unsigned long levels) {
    return std::make_unique<HogScanDetector>(levels);
}

std::unique_ptr<HogScan> HogScan::makeFromModule(const std::string& module, unsigned long levels) {
    __builtin_cpu_init();
    // Tested before the module is touched, since its code may use instructions this processor
    // lacks.
    if (!__builtin_cpu_supports("avx2")) return nullptr;
    const Make make = moduleFactory(module);
    return make ? std::unique_ptr<HogScan>(make(levels)) : nullptr;
}

std::unique_ptr<HogScan> HogScan::make(unsigned long levels) {
    static const auto module = findModule("corvane-hog-avx2.so");
    if (module) {
        if (auto scan = makeFromModule(module->string(), levels)) return scan;
    }
    return makePortable(levels);
}

}  // namespace corvane
