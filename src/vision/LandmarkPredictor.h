#pragma once

#include <string>
#include <vector>

#include <dlib/image_processing/full_object_detection.h>
#include <dlib/image_processing/shape_predictor.h>
#include <dlib/opencv/cv_image.h>

namespace corvane {

// dlib's shape predictor (a cascade of regression forests over pixel differences), evaluated from a
// flat copy of its trees. dlib walks one tree and adds its leaf before it walks the next; here every
// tree of a cascade level is walked first and the leaves are fetched ahead of being added. The
// leaves are most of the model's 100 MB and a frame touches thousands of them, so this roughly
// halves the time per face. The landmarks are the same as dlib's, bit for bit.
class LandmarkPredictor {
public:
    // Reads a model file written by dlib. Throws std::exception when it cannot.
    void load(const std::string& path);

    // The landmarks of the face in `box` of the grey image; none before a model is loaded.
    dlib::full_object_detection operator()(const dlib::cv_image<unsigned char>& image, const dlib::rectangle& box) const;

private:
    struct Split {
        unsigned long first = 0;
        unsigned long second = 0;
        float threshold = 0;
    };
    struct Tree {
        std::size_t splits = 0;      // index of its first split
        std::size_t splitCount = 0;  // the leaves follow the splits: splitCount + 1 of them
        std::size_t leaves = 0;      // index of its first leaf value in leaves_
    };
    // Leaves live in 2 MB pages where the kernel offers them: a frame reads thousands of leaves
    // spread over 45 MB, and with 4 KB pages nearly every one of those reads also misses the TLB.
    template <class T>
    struct HugePages {
        using value_type = T;
        HugePages() = default;
        template <class U>
        HugePages(const HugePages<U>&) {}
        T* allocate(std::size_t n) { return static_cast<T*>(allocateHuge(n * sizeof(T))); }
        void deallocate(T* p, std::size_t n) { freeHuge(p, n * sizeof(T)); }
        bool operator==(const HugePages&) const { return true; }
    };
    static void* allocateHuge(std::size_t bytes);
    static void freeHuge(void* p, std::size_t bytes);

    struct Level {
        std::vector<Tree> trees;
        std::vector<Split> splits;
        std::vector<unsigned long> anchors;
        std::vector<dlib::vector<float, 2>> deltas;
    };

    dlib::matrix<float, 0, 1> initialShape_;
    std::vector<Level> levels_;
    std::vector<float, HugePages<float>> leaves_;  // of every level, one block for few pages
};

}  // namespace corvane
