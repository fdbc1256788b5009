#include "vision/DlibFaceAnalysis.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include <dlib/image_processing.h>
#include <dlib/opencv.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/FaceAlignment.h"
#include "support/DataFiles.h"
#include "vision/HogScan.h"
#include "vision/LandmarkPredictor.h"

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

// The HOG window in pixels, and the size ratio of consecutive pyramid levels.
constexpr double kWindow = 80;
constexpr double kPyramidStep = 5.0 / 6.0;
// A tracked face is scanned on three pyramid levels around its own size: found again after
// shrinking or growing by about a fifth between two frames.
constexpr unsigned long kRegionLevels = 3;
// The picture counts as changed where an 8 × 8 block's mean grey level moved by more than this.
constexpr int kCell = 8;
constexpr double kChangeThreshold = 12;

// A face found by a scan, in frame pixels (y down).
struct Found {
    dlib::drectangle box;
    double score = 0;
};

// Whole-frame scans skip the finest pyramid levels when even the smallest face of interest fills
// the window without them. Every scale lies on the pyramid of the largest enlargement, so whole and
// regional scans measure a face in the same steps.
double wholeScale(double minimumPixels) {
    double scale = DlibFaceAnalysis::kUpsample;
    while (minimumPixels > 0 && scale * kPyramidStep * minimumPixels >= kWindow) scale *= kPyramidStep;
    return scale;
}

// The tracked box just fills the window on the first level of a region scan. HOG finds a face on
// the level where its box is about a fifth larger than the window: the middle of the three.
double regionScale(double height) {
    double scale = DlibFaceAnalysis::kUpsample;
    while (scale * kPyramidStep * height >= kWindow) scale *= kPyramidStep;
    while (scale * height < kWindow && scale < 2 * DlibFaceAnalysis::kUpsample) scale /= kPyramidStep;
    return scale;
}

// Where a face can be in the next frame: its box grown by half its height on every side.
cv::Rect regionAround(const dlib::drectangle& box, cv::Size size, double unit = 1) {
    const double margin = 0.5 * box.height();
    const cv::Rect area(cv::Point(static_cast<int>(std::floor((box.left() - margin) / unit)),
                                  static_cast<int>(std::floor((box.top() - margin) / unit))),
                        cv::Point(static_cast<int>(std::ceil((box.right() + margin) / unit)),
                                  static_cast<int>(std::ceil((box.bottom() + margin) / unit))));
    return area & cv::Rect(0, 0, size.width, size.height);
}

dlib::drectangle mirror(const dlib::drectangle& box, double width) {
    return {width - box.right(), box.top(), width - box.left(), box.bottom()};
}

double overlap(const dlib::drectangle& a, const dlib::drectangle& b) {
    const double shared = a.intersect(b).area();
    const double all = a.area() + b.area() - shared;
    return all > 0 ? shared / all : 0;
}

// Regions of neighbouring faces overlap; one face found twice keeps its better score.
void addFound(std::vector<Found>& all, const Found& face) {
    for (auto& kept : all) {
        if (overlap(kept.box, face.box) > 0.4) {
            if (face.score > kept.score) kept = face;
            return;
        }
    }
    all.push_back(face);
}

// Whether the picture changed anywhere but where `faces` (frame pixels) and the bodies below them
// move: someone typing or shifting in the chair is no reason to search the whole frame.
bool changedOutside(const cv::Mat& now, const cv::Mat& before, const std::vector<dlib::drectangle>& faces) {
    if (now.size() != before.size()) return true;
    cv::Mat difference;
    cv::absdiff(now, before, difference);
    for (const auto& face : faces) {
        cv::Rect own = regionAround(face, difference.size(), kCell);
        own.height = difference.rows - own.y;
        difference(own).setTo(0);
    }
    double largest = 0;
    cv::minMaxLoc(difference, nullptr, &largest);
    return largest > kChangeThreshold;
}

// Whether no block of the picture changed beyond the camera's noise.
bool withinNoise(const cv::Mat& now, const cv::Mat& before) {
    if (before.empty() || now.size() != before.size()) return false;
    cv::Mat difference;
    cv::absdiff(now, before, difference);
    double largest = 0;
    cv::minMaxLoc(difference, nullptr, &largest);
    return largest <= DlibFaceAnalysis::kStillThreshold;
}

std::vector<dlib::drectangle> boxesOf(const std::vector<Found>& found) {
    std::vector<dlib::drectangle> boxes;
    for (const auto& face : found) boxes.push_back(face.box);
    return boxes;
}

std::vector<Point> range(const std::vector<Point>& landmarks, int first, int last) {
    return {landmarks.begin() + first, landmarks.begin() + last + 1};
}

}  // namespace

struct DlibFaceAnalysis::Impl {
    std::unique_ptr<HogScan> detector = HogScan::make(0);
    std::unique_ptr<HogScan> regionDetector = HogScan::make(kRegionLevels);
    std::vector<HogScan::Hit> hits;
    LandmarkPredictor landmarks;
    std::once_flag loaded;
    std::string loadError;
    cv::Mat grey, scaled, mirrored;
    // Which frame `grey` holds, unmirrored, and its thumbnail once made: a frame compared with the
    // last analysed one and then analysed is converted once.
    std::shared_ptr<const std::vector<std::uint8_t>> greyPixels;
    double greyTime = 0;
    cv::Mat greyThumbnail;
    // The picture of the last frame the normal pass analysed.
    cv::Mat analysed;

    // The normal pass of the latest frame: its faces, and which frame it was (its pixels held so
    // that no other frame can reuse their address).
    std::vector<dlib::drectangle> tracked;
    std::optional<double> lastTime;
    cv::Size lastSize;
    std::shared_ptr<const std::vector<std::uint8_t>> lastPixels;
    // The latest whole-frame scan: when, the picture then (one grey level per cell) and its faces.
    double wholeScanAt = 0;
    cv::Mat reference;
    std::vector<dlib::drectangle> referenceFaces;
    ScanCounts counts;

    void convert(const Frame& frame) {
        if (greyPixels && greyPixels == frame.pixels && greyTime == frame.timestamp) return;
        cv::cvtColor(wrap(frame), grey, cv::COLOR_BGR2GRAY);
        greyPixels = frame.pixels;
        greyTime = frame.timestamp;
        greyThumbnail.release();
    }
    void convertMirrored(const Frame& frame) {
        cv::flip(wrap(frame), mirrored, 1);
        cv::cvtColor(mirrored, grey, cv::COLOR_BGR2GRAY);
        greyPixels.reset();
        greyThumbnail.release();
    }
    const cv::Mat& picture() {
        if (greyThumbnail.empty()) greyThumbnail = DlibFaceAnalysis::thumbnail(grey);
        return greyThumbnail;
    }

    // Faces in `area` of the grey frame, enlarged by `scale` for the scan.
    void scan(HogScan& scanner, cv::Rect area, double scale, std::vector<Found>& found) {
        cv::resize(grey(area), scaled, cv::Size(), scale, scale, cv::INTER_LINEAR);
        const double sx = static_cast<double>(scaled.cols) / area.width;
        const double sy = static_cast<double>(scaled.rows) / area.height;
        scanner.detect(scaled.data, scaled.rows, scaled.cols, static_cast<long>(scaled.step), hits);
        for (const auto& r : hits) {
            addFound(found, {dlib::drectangle(area.x + r.left / sx, area.y + r.top / sy, area.x + (r.right + 1) / sx,
                                              area.y + (r.bottom + 1) / sy),
                             r.confidence});
        }
    }

    std::vector<Found> scanWhole(double minimumHeight) {
        ++counts.whole;
        std::vector<Found> found;
        scan(*detector, cv::Rect(0, 0, grey.cols, grey.rows), wholeScale(minimumHeight * grey.rows), found);
        return found;
    }

    // Scans around each box; false when one of them holds no face any more.
    bool scanAround(const std::vector<dlib::drectangle>& boxes, std::vector<Found>& found) {
        for (const auto& box : boxes) {
            const cv::Rect area = regionAround(box, grey.size());
            if (area.empty()) return false;
            ++counts.regions;
            std::vector<Found> inRegion;
            scan(*regionDetector, area, regionScale(box.height()), inRegion);
            if (inRegion.empty()) return false;
            for (const auto& face : inRegion) addFound(found, face);
        }
        return true;
    }

    std::vector<Found> find(const Frame& frame, bool mirroredPass, double minimumHeight) {
        std::vector<Found> found;
        if (mirroredPass) {
            // Only the faces of the normal pass matter to the mirrored one.
            const bool sameFrame = frame.pixels == lastPixels && lastTime == frame.timestamp;
            std::vector<dlib::drectangle> boxes;
            for (const auto& box : tracked) boxes.push_back(mirror(box, grey.cols));
            if (sameFrame && !boxes.empty()) {
                scanAround(boxes, found);
                return found;
            }
            return scanWhole(minimumHeight);
        }

        const double t = frame.timestamp;
        const bool continuous = lastTime && t > *lastTime && grey.size() == lastSize;
        // An empty scene is scanned again as soon as anything in it changes: someone stepping
        // into view is found on that frame.
        const bool empty = tracked.empty();
        bool whole = !continuous || t - wholeScanAt >= (empty ? kEmptyScanInterval : kFullScanInterval);
        // A picture that only the camera's noise changed since the last whole scan holds no face
        // that scan missed: the periodic scans wait for the picture to change, however faintly.
        if (whole && continuous && withinNoise(picture(), reference)) whole = false;
        if (!whole && (empty || t - wholeScanAt >= kChangeScanInterval)) {
            std::vector<dlib::drectangle> faces = tracked;
            faces.insert(faces.end(), referenceFaces.begin(), referenceFaces.end());
            whole = changedOutside(picture(), reference, faces);
        }
        if (!whole && !scanAround(tracked, found)) whole = true;
        if (whole) {
            found = scanWhole(minimumHeight);
            wholeScanAt = t;
            reference = picture();
            referenceFaces = boxesOf(found);
        }
        analysed = picture();
        tracked = boxesOf(found);
        lastTime = t;
        lastSize = grey.size();
        lastPixels = frame.pixels;
        return found;
    }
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
            impl_->landmarks.load(landmarkModelPath().string());
        } catch (const std::exception& e) {
            impl_->loadError = std::string("Could not load the face landmark model: ") + e.what();
        }
    });
    if (!impl_->loadError.empty()) throw FaceAnalysisError(impl_->loadError);
}

cv::Mat DlibFaceAnalysis::thumbnail(const cv::Mat& grey) {
    cv::Mat small;
    cv::resize(grey, small, cv::Size(std::max(1, grey.cols / kCell), std::max(1, grey.rows / kCell)), 0, 0,
               cv::INTER_AREA);
    return small;
}

DlibFaceAnalysis::ScanCounts DlibFaceAnalysis::scanCounts() const { return impl_->counts; }

std::vector<FaceObservation> DlibFaceAnalysis::detectFaces(const Frame& frame, bool mirrored, double minimumHeight) {
    prepare();
    const cv::Mat image = wrap(frame);
    if (mirrored) {
        impl_->convertMirrored(frame);
    } else {
        impl_->convert(frame);
    }

    std::vector<Found> found;
    try {
        found = impl_->find(frame, mirrored, minimumHeight);
    } catch (const std::exception& e) {
        throw FaceAnalysisError(e.what());
    }
    // Reading order keeps results stable from frame to frame.
    std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        return a.box.top() != b.box.top() ? a.box.top() < b.box.top() : a.box.left() < b.box.left();
    });

    const double width = image.cols, height = image.rows;
    dlib::cv_image<unsigned char> grey(impl_->grey);
    std::vector<FaceObservation> faces;
    faces.reserve(found.size());
    for (const auto& [box, score] : found) {
        FaceObservation face;
        face.box = Rect{box.left() / width, 1 - box.bottom() / height, box.width() / width, box.height() / height};
        // The HOG margin is about −0.5 at the edge of detection and 2 to 3 for a clear face.
        face.confidence = 1 / (1 + std::exp(-2 * score));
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

bool DlibFaceAnalysis::unchangedSinceAnalysed(const Frame& frame) {
    if (!frame.isValid() || impl_->analysed.empty()) return false;
    impl_->convert(frame);
    return withinNoise(impl_->picture(), impl_->analysed);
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
