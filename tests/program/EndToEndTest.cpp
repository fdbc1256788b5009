// The whole program under a private X desktop with a tray, driven by a replayed camera.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <QString>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "Desktop.h"
#include "fakes/FakeSecureStore.h"
#include "app/QSettingsStore.h"
#include "app/StoredValues.h"
#include "engine/Calibration.h"
#include "vision/FaceDetector.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::Desktop;

constexpr int kFaceFrames = 40;     // 5 s at 8 frames a second
constexpr int kAbsentFrames = 32;   // 4 s without anyone
constexpr int kReturnFrames = 120;  // the owner back for 15 s

// The owner's photo centred on a plain background, as the camera would see them sitting.
cv::Mat ownerFrame() {
    cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(178, 184, 190));
    cv::Mat face = cv::imread(CORVANE_TEST_DATA "/johns/John_Salley/000179_02159509.jpg");
    cv::resize(face, face, {240, 240}, 0, 0, cv::INTER_CUBIC);
    face.copyTo(frame(cv::Rect((640 - 240) / 2, (480 - 240) / 2, 240, 240)));
    return frame;
}

cv::Mat emptyFrame() { return cv::Mat(480, 640, CV_8UC3, cv::Scalar(178, 184, 190)); }

// Sharpness of the screen: the variance of its Laplacian. A checkered desktop is sharp; under the
// shield's blur it is not.
double sharpness(const cv::Mat& image) {
    cv::Mat grey, laplacian;
    cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
    cv::Laplacian(grey, laplacian, CV_64F);
    cv::Scalar mean, deviation;
    cv::meanStdDev(laplacian, mean, deviation);
    return deviation[0] * deviation[0];
}

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(desktop.running()) << "Xvfb did not start";
        folder = fs::temp_directory_path() / ("corvane-e2e-" + std::to_string(getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder);
        fs::create_directories(folder / "frames");
        fs::create_directories(folder / "config" / "Corvane");

        // A window of fine checks on the desktop: a blur over it is plain to see.
        cv::Mat checks(480, 800, CV_8UC3);
        for (int y = 0; y < checks.rows; ++y) {
            for (int x = 0; x < checks.cols; ++x) checks.at<cv::Vec3b>(y, x) = ((x / 8 + y / 8) % 2) ? cv::Vec3b(255, 255, 255) : cv::Vec3b(0, 0, 0);
        }
        cv::imwrite((folder / "checks.png").string(), checks);
        picture = testing::Child({"display", "-geometry", "+240+120", (folder / "checks.png").string()}, desktop.env());
        ASSERT_TRUE(testing::waitFor([&] { return screenSharpness() > 0; }, 20)) << "the picture did not show";

        const cv::Mat owner = ownerFrame(), empty = emptyFrame();
        int index = 0;
        auto write = [&](const cv::Mat& image, int count) {
            for (int i = 0; i < count; ++i) {
                char name[32];
                std::snprintf(name, sizeof name, "%05d.png", index++);
                cv::imwrite((folder / "frames" / name).string(), image);
            }
        };
        write(owner, kFaceFrames);
        write(empty, kAbsentFrames);
        write(owner, kReturnFrames);

        // The calibration the owner would have measured, from the detector itself.
        auto detector = FaceDetector::create(std::make_shared<FakeSecureStore>());
        std::vector<FaceSnapshot> snapshots;
        for (int i = 0; i < 8; ++i) {
            auto pixels = std::make_shared<std::vector<std::uint8_t>>(owner.data, owner.data + owner.total() * 3);
            Frame frame{owner.cols, owner.rows, static_cast<int>(owner.step), pixels, i * 0.125};
            if (auto snapshot = detector->detect(frame, frame.timestamp)) snapshots.push_back(*snapshot);
        }
        const auto calibration = Calibration::fromSnapshots(snapshots);
        ASSERT_TRUE(calibration) << "no face found in the composed frame";
        QSettingsStore store(QString::fromStdString((folder / "config" / "Corvane" / "Corvane.conf").string()));
        saveCalibration(store, *calibration);
        store.setBool("isEnabled", true);
        store.sync();
    }

    void TearDown() override {
        program.stop();
        picture.stop();
        if (!HasFailure()) fs::remove_all(folder);
    }

    void start() {
        log = (folder / "corvane.log").string();
        auto env = desktop.env();
        env["XDG_CONFIG_HOME"] = (folder / "config").string();
        // No session bus: no Secret Service (nothing enrolled), and the tray is the X11 one.
        env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (folder / "no-bus").string();
        program = testing::Child({CORVANE_PROGRAM, "--camera", "replay-loop:" + (folder / "frames").string()}, env, log);
    }

    std::string output() const {
        std::ifstream in(log);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    bool logged(const std::string& line) const { return output().find(line) != std::string::npos; }

    // Whether a window of ours sits inside the tray.
    bool trayHoldsOurIcon() const {
        const std::string tree = desktop.x("xwininfo -root -tree");
        const auto tray = tree.find("\"panel\"");
        return tray != std::string::npos && tree.find("(\"corvane\" \"Corvane\")", tray) != std::string::npos;
    }

    double screenSharpness() const {
        const std::string shot = (folder / "screen.png").string();
        desktop.x("import -window root " + shot);
        const cv::Mat image = cv::imread(shot);
        if (image.empty()) return -1;
        // The middle of the screen, away from the tray.
        return sharpness(image(cv::Rect(image.cols / 4, image.rows / 4, image.cols / 2, image.rows / 2)));
    }

    Desktop desktop{1280, 720};
    fs::path folder;
    std::string log;
    testing::Child picture;
    testing::Child program;
};

TEST_F(EndToEnd, LeavingCoversTheScreensAndComingBackUncoversThem) {
    const double open = screenSharpness();
    ASSERT_GT(open, 0);
    start();
    ASSERT_TRUE(testing::waitFor([&] { return trayHoldsOurIcon(); }, 30)) << output();
    ASSERT_TRUE(testing::waitFor([&] { return logged("status: Watching"); }, 60)) << output();

    ASSERT_TRUE(testing::waitFor([&] { return logged("screens covered (reason absent)"); }, 30)) << output();
    EXPECT_TRUE(testing::waitFor([&] { return screenSharpness() < open / 4; }, 10)) << screenSharpness() << " vs " << open;

    ASSERT_TRUE(testing::waitFor([&] { return logged("screens uncovered"); }, 30)) << output();
    EXPECT_TRUE(testing::waitFor([&] { return screenSharpness() > open * 0.9; }, 10)) << screenSharpness() << " vs " << open;
    EXPECT_TRUE(program.running());
}

TEST_F(EndToEnd, ToggleShortcutSwitchesTheShieldOff) {
    start();
    ASSERT_TRUE(testing::waitFor([&] { return logged("status: Watching"); }, 60)) << output();
    desktop.x("xdotool key ctrl+alt+p");
    ASSERT_TRUE(testing::waitFor([&] { return logged("shield switched off"); }, 10)) << output();
    EXPECT_TRUE(program.running());
}

}  // namespace
}  // namespace corvane
