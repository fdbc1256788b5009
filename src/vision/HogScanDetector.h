#pragma once

#include <algorithm>

#include <dlib/image_processing.h>
#include <dlib/image_processing/frontal_face_detector.h>

#include "vision/HogScan.h"

namespace corvane {

// A grey picture in someone else's memory, as dlib's generic image interface reads it.
struct GreyPicture {
    const unsigned char* pixels;
    long rows, columns, stride;
};
inline long num_rows(const GreyPicture& p) { return p.rows; }
inline long num_columns(const GreyPicture& p) { return p.columns; }
inline const void* image_data(const GreyPicture& p) { return p.pixels; }
inline long width_step(const GreyPicture& p) { return p.stride; }

}  // namespace corvane

namespace dlib {
template <>
struct image_traits<corvane::GreyPicture> {
    typedef unsigned char pixel_type;
};
}  // namespace dlib

namespace corvane {

// The scan itself; compiled into the program, and again for AVX2 into the module.
class HogScanDetector final : public HogScan {
public:
    using Detector = dlib::object_detector<dlib::scan_fhog_pyramid<dlib::pyramid_down<6>>>;

    // dlib's face detector without its two filters for rolled frontal faces: a fifth less work per
    // frame. The front, left-turned and right-turned filters remain, so turned heads are still found.
    explicit HogScanDetector(unsigned long levels) {
        using Scanner = dlib::scan_fhog_pyramid<dlib::pyramid_down<6>>;
        // Decoding dlib's detector takes a third of a second: once for every scan made.
        static const auto all = dlib::get_frontal_face_detector();
        Scanner scanner;
        scanner.copy_configuration(all.get_scanner());
        if (levels > 0) scanner.set_max_pyramid_levels(levels);
        std::vector<dlib::matrix<double, 0, 1>> filters;
        for (unsigned long i = 0; i < std::min(3ul, all.num_detectors()); ++i) filters.push_back(all.get_w(i));
        detector_ = Detector(scanner, all.get_overlap_tester(), filters);
    }

    void detect(const unsigned char* pixels, long rows, long columns, long stride, std::vector<Hit>& hits) override {
        detections_.clear();
        detector_(GreyPicture{pixels, rows, columns, stride}, detections_, 0.0);
        hits.clear();
        for (const auto& d : detections_)
            hits.push_back({d.rect.left(), d.rect.top(), d.rect.right(), d.rect.bottom(), d.detection_confidence});
    }

private:
    Detector detector_;
    std::vector<dlib::rect_detection> detections_;
};

}  // namespace corvane
