#pragma once

#include <memory>
#include <string>
#include <vector>

namespace corvane {

// One of dlib's HOG face detectors run over a grey picture. The scan is most of the detector's
// cost, so it also comes built for AVX2 as a module of its own, used where the processor has it
// (the same boxes; confidences differ in the last digits from the order of the sums).
class HogScan {
public:
    struct Hit {
        long left = 0, top = 0, right = 0, bottom = 0;  // inclusive, in picture pixels
        double confidence = 0;
    };

    virtual ~HogScan() = default;
    virtual void detect(const unsigned char* pixels, long rows, long columns, long stride,
                        std::vector<Hit>& hits) = 0;

    // `levels` limits the pyramid to its finest levels (0: all). From the AVX2 module where the
    // processor has AVX2 and the module loads, else built without processor-specific code.
    static std::unique_ptr<HogScan> make(unsigned long levels);
    static std::unique_ptr<HogScan> makePortable(unsigned long levels);
    // From the AVX2 module at `module`; null when the processor lacks AVX2 or the module won't load.
    static std::unique_ptr<HogScan> makeFromModule(const std::string& module, unsigned long levels);
};

}  // namespace corvane
