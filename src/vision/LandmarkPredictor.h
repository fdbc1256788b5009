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
        std::size_t leaves = 0;      // index of its first leaf value
    };
    struct Level {
        std::vector<Tree> trees;
        std::vector<Split> splits;
        std::vector<float> leaves;
        std::vector<unsigned long> anchors;
        std::vector<dlib::vector<float, 2>> deltas;
    };

    dlib::matrix<float, 0, 1> initialShape_;
    std::vector<Level> levels_;
};

}  // namespace corvane
