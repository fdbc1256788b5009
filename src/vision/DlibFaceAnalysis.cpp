#include "vision/DlibFaceAnalysis.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <dlib/image_processing.h>
#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/opencv.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/FaceAlignment.h"
#include "vision/DataFiles.h"

namespace corvane {

namespace {

constexpr double kDegrees = 180.0 / M_PI;

// A generic head in millimetres, x to the image's right, y down, z away from the camera: nose tip,
// chin, outer eye corners and mouth corners (landmarks 30, 8, 36, 45, 48, 54).
const std::array<cv::Point3d, 6> kHeadModel{{
    {0, 0, 0},
    {0, 330, 65},
    {-225, -170, 135},
    {225, -170, 135},
    {-150, 150, 125},
    {150, 150, 125},
}};
constexpr std::array<int, 6> kHeadLandmarks{30, 8, 36, 45, 48, 54};

double ramp(double value, double low, double high) {
    return std::clamp((value - low) / (high - low), 0.0, 1.0);
}

cv::Mat wrap(const Frame& frame) {
    if (!frame.isValid()) throw FaceAnalysisError("The frame has no pixels");
    return cv::Mat(frame.height, frame.width, CV_8UC3, const_cast<std::uint8_t*>(frame.pixels->data()),
                   static_cast<std::size_t>(frame.stride));
}

// Yaw, pitch and roll in degrees from the 68 landmarks (image pixels, y down).
std::array<double, 3> headPose(const dlib::full_object_detection& shape, cv::Size image) {
    std::vector<cv::Point3d> model(kHeadModel.begin(), kHeadModel.end());
    std::vector<cv::Point2d> points;
    for (int index : kHeadLandmarks) points.emplace_back(shape.part(index).x(), shape.part(index).y());
    const double focal = image.width;
    const cv::Matx33d camera(focal, 0, image.width / 2.0, 0, focal, image.height / 2.0, 0, 0, 1);
    cv::Vec3d rvec, tvec;
    if (!cv::solvePnP(model, points, camera, cv::noArray(), rvec, tvec, false, cv::SOLVEPNP_ITERATIVE))
        return {0, 0, 0};
    cv::Matx33d r;
    cv::Rodrigues(rvec, r);
    // The direction the face points to (towards the camera when frontal) and its left-to-right axis.
    const cv::Vec3d forward(-r(0, 2), -r(1, 2), -r(2, 2));
    const cv::Vec3d across(r(0, 0), r(1, 0), r(2, 0));
    const double yaw = std::atan2(forward[0], -forward[2]) * kDegrees;
    const double pitch = std::atan2(forward[1], std::hypot(forward[0], forward[2])) * kDegrees;
    const double roll = std::atan2(across[1], across[0]) * kDegrees;
    if (!std::isfinite(yaw) || !std::isfinite(pitch) || !std::isfinite(roll)) return {0, 0, 0};
    return {yaw, pitch, roll};
}

// dlib's face detector without its two filters for rolled frontal faces: a fifth less work per
// frame. The front, left-turned and right-turned filters remain, so turned heads are still found.
dlib::object_detector<dlib::scan_fhog_pyramid<dlib::pyramid_down<6>>> makeDetector() {
    using Scanner = dlib::scan_fhog_pyramid<dlib::pyramid_down<6>>;
    const auto all = dlib::get_frontal_face_detector();
    Scanner scanner;
    scanner.copy_configuration(all.get_scanner());
    std::vector<dlib::matrix<double, 0, 1>> filters;
    for (unsigned long i = 0; i < std::min(3ul, all.num_detectors()); ++i) filters.push_back(all.get_w(i));
    return {scanner, all.get_overlap_tester(), filters};
}

std::vector<Point> range(const std::vector<Point>& landmarks, int first, int last) {
    return {landmarks.begin() + first, landmarks.begin() + last + 1};
}

}  // namespace

struct DlibFaceAnalysis::Impl {
    dlib::object_detector<dlib::scan_fhog_pyramid<dlib::pyramid_down<6>>> detector = makeDetector();
    dlib::shape_predictor landmarks;
    std::once_flag loaded;
    std::string loadError;
    cv::Mat grey, enlarged, mirrored;
};

DlibFaceAnalysis::DlibFaceAnalysis() : impl_(std::make_unique<Impl>()) {}
DlibFaceAnalysis::~DlibFaceAnalysis() = default;

std::filesystem::path DlibFaceAnalysis::landmarkModelPath() {
    const char* name = "shape_predictor_68_face_landmarks.dat";
    if (auto bundled = findDataFile(name)) return *bundled;
    return std::filesystem::path("/usr/share/dlib") / name;
}

void DlibFaceAnalysis::prepare() {
    std::call_once(impl_->loaded, [this] {
        try {
            dlib::deserialize(landmarkModelPath().string()) >> impl_->landmarks;
        } catch (const std::exception& e) {
            impl_->loadError = std::string("Could not load the face landmark model: ") + e.what();
        }
    });
    if (!impl_->loadError.empty()) throw FaceAnalysisError(impl_->loadError);
}

std::vector<FaceObservation> DlibFaceAnalysis::detectFaces(const Frame& frame, bool mirrored) {
    prepare();
    cv::Mat image = wrap(frame);
    if (mirrored) {
        cv::flip(image, impl_->mirrored, 1);
        image = impl_->mirrored;
    }
    cv::cvtColor(image, impl_->grey, cv::COLOR_BGR2GRAY);
    cv::resize(impl_->grey, impl_->enlarged, cv::Size(), kUpsample, kUpsample, cv::INTER_LINEAR);

    std::vector<dlib::rect_detection> found;
    try {
        dlib::cv_image<unsigned char> enlarged(impl_->enlarged);
        impl_->detector(enlarged, found, 0.0);
    } catch (const std::exception& e) {
        throw FaceAnalysisError(e.what());
    }
    // Reading order keeps results stable from frame to frame.
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        return a.rect.top() != b.rect.top() ? a.rect.top() < b.rect.top() : a.rect.left() < b.rect.left();
    });

    const double width = image.cols, height = image.rows;
    dlib::cv_image<unsigned char> grey(impl_->grey);
    std::vector<FaceObservation> faces;
    faces.reserve(found.size());
    for (const auto& detection : found) {
        const auto& r = detection.rect;
        const dlib::drectangle box(r.left() / kUpsample, r.top() / kUpsample, (r.right() + 1) / kUpsample,
                                   (r.bottom() + 1) / kUpsample);
        FaceObservation face;
        face.box = Rect{box.left() / width, 1 - box.bottom() / height, box.width() / width, box.height() / height};
        // The HOG margin is about −0.5 at the edge of detection and 2 to 3 for a clear face.
        face.confidence = 1 / (1 + std::exp(-2 * detection.detection_confidence));
        const auto shape = impl_->landmarks(grey, dlib::rectangle(std::lround(box.left()), std::lround(box.top()),
                                                                  std::lround(box.right()) - 1,
                                                                  std::lround(box.bottom()) - 1));
        if (shape.num_parts() == 68) {
            const auto [yaw, pitch, roll] = headPose(shape, image.size());
            face.yaw = yaw;
            face.pitch = pitch;
            face.roll = roll;
            face.landmarks.reserve(68);
            for (unsigned long i = 0; i < 68; ++i)
                face.landmarks.push_back({static_cast<double>(shape.part(i).x()), height - shape.part(i).y()});
        }
        faces.push_back(std::move(face));
    }
    return faces;
}

FaceDetails DlibFaceAnalysis::details(const Frame& frame, const FaceObservation& face) {
    FaceDetails details;
    if (face.landmarks.size() != 68) return details;
    FaceLandmarkRegions regions{range(face.landmarks, 36, 41), range(face.landmarks, 42, 47),
                                range(face.landmarks, 27, 30), range(face.landmarks, 48, 59)};
    const auto transform = FaceAlignment::transform(regions.leftEye, regions.rightEye, regions.noseCrest, regions.outerLips);
    details.landmarks = std::move(regions);
    if (!transform) return details;

    cv::Mat image = wrap(frame);
    const double h = image.rows, s = 112;
    const auto& t = *transform;
    // The transform works y-up on both sides; OpenCV wants y-down.
    const cv::Matx23d m(t.a, -t.c, t.c * h + t.tx, -t.b, t.d, s - t.d * h - t.ty);
    cv::Mat crop, grey;
    cv::warpAffine(image, crop, m, cv::Size(112, 112), cv::INTER_LINEAR, cv::BORDER_CONSTANT);
    cv::cvtColor(crop, grey, cv::COLOR_BGR2GRAY);
    const double turn = std::max(std::abs(face.yaw), std::abs(face.pitch));
    details.quality = captureQuality(grey, turn, face.box.height * h);
    return details;
}

double DlibFaceAnalysis::captureQuality(const cv::Mat& alignedGrey, double turn, double heightPixels) {
    // The inner face only: the template's corners hold background and hair.
    const cv::Mat inner = alignedGrey(cv::Rect(24, 24, 64, 72));
    cv::Scalar mean, deviation;
    cv::meanStdDev(inner, mean, deviation);
    cv::Mat laplacian;
    cv::Laplacian(inner, laplacian, CV_64F);
    cv::Scalar lapMean, lapDeviation;
    cv::meanStdDev(laplacian, lapMean, lapDeviation);
    const double sharpness = lapDeviation[0] * lapDeviation[0];

    const double exposure = ramp(mean[0], 25, 70) * ramp(255 - mean[0], 15, 60);
    const double contrast = ramp(deviation[0], 6, 20);
    const double sharp = ramp(sharpness, 8, 60);
    const double pose = 1 - ramp(turn, 25, 60);
    const double size = ramp(heightPixels, 24, 64);
    return std::clamp(exposure * contrast * sharp * pose * size, 0.0, 1.0);
}

}  // namespace corvane
