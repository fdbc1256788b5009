#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QString>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "app/QSettingsStore.h"
#include "app/StoredValues.h"
#include "engine/Calibration.h"
#include "fakes/FakeSecureStore.h"
#include "vision/FaceDetector.h"

namespace corvane::testing {

// A replayed camera scene in a folder of frames: a photo of the owner centred on a plain background,
// as the camera would see them sitting, and frames of the background alone.
class ReplayScene {
public:
    // `extension` picks the file format: "png" is lossless, "jpg" costs a replay about what a
    // camera's MJPEG costs to decode.
    explicit ReplayScene(std::filesystem::path folder, std::string extension = "png")
        : folder_(std::move(folder)), extension_(std::move(extension)) {
        std::filesystem::create_directories(folder_);
    }

    static cv::Mat background() { return cv::Mat(480, 640, CV_8UC3, cv::Scalar(178, 184, 190)); }
    static cv::Mat owner(const std::string& photo) {
        cv::Mat frame = background();
        cv::Mat face = cv::imread(photo);
        if (face.empty()) return {};
        cv::resize(face, face, {240, 240}, 0, 0, cv::INTER_CUBIC);
        face.copyTo(frame(cv::Rect((640 - 240) / 2, (480 - 240) / 2, 240, 240)));
        return frame;
    }

    // Appends `count` copies of `image`; the camera plays them in name order, one per frame.
    void add(const cv::Mat& image, int count) {
        for (int i = 0; i < count; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "%05d.%s", next_++, extension_.c_str());
            cv::imwrite((folder_ / name).string(), image);
        }
    }

    const std::filesystem::path& folder() const { return folder_; }

    // The neutral pose the owner would have calibrated, measured by the detector itself.
    static std::optional<Calibration> calibrationFor(const cv::Mat& image) {
        auto detector = FaceDetector::create(std::make_shared<FakeSecureStore>());
        std::vector<FaceSnapshot> snapshots;
        for (int i = 0; i < 8; ++i) {
            auto pixels = std::make_shared<std::vector<std::uint8_t>>(image.data, image.data + image.total() * 3);
            Frame frame{image.cols, image.rows, static_cast<int>(image.step), pixels, i * 0.125};
            if (auto snapshot = detector->detect(frame, frame.timestamp)) snapshots.push_back(*snapshot);
        }
        return Calibration::fromSnapshots(snapshots);
    }

    // Stored values under `configHome` (as XDG_CONFIG_HOME) of a user who calibrated and left the
    // shield on at the last run.
    static void storeCalibratedAndOn(const std::filesystem::path& configHome, const Calibration& calibration) {
        QSettingsStore store(settingsFile(configHome));
        saveCalibration(store, calibration);
        store.setBool("isEnabled", true);
        store.sync();
    }
    // ... of a user who switched the shield on and has not calibrated yet.
    static void storeOn(const std::filesystem::path& configHome) {
        QSettingsStore store(settingsFile(configHome));
        store.setBool("isEnabled", true);
        store.sync();
    }

    // ... with these settings, the welcome already seen.
    static void storeSettingsAndWelcomed(const std::filesystem::path& configHome, const Preferences& preferences) {
        QSettingsStore store(settingsFile(configHome));
        savePreferences(store, preferences);
        store.setBool("hasSeenWelcome", true);
        store.sync();
    }

    static QString settingsFile(const std::filesystem::path& configHome) {
        std::filesystem::create_directories(configHome / "Corvane");
        return QString::fromStdString((configHome / "Corvane" / "Corvane.conf").string());
    }

private:

    std::filesystem::path folder_;
    std::string extension_;
    int next_ = 0;
};

}  // namespace corvane::testing
