#include "overlay/ScreenBackdrop.h"

#include <QLoggingCategory>
#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <opencv2/imgproc.hpp>

#include "overlay/X11Screen.h"

namespace corvane {

Q_LOGGING_CATEGORY(lcScreenBackdrop, "com.tamsivorell.Corvane.ScreenBackdrop")

namespace {

// Gaussian blur with the edge pixels repeated outward. A wide blur is made on a smaller copy and
// scaled back: the result is the same to the eye and an order of magnitude cheaper.
cv::Mat gaussian(const cv::Mat& src, double sigma) {
    cv::Mat out;
    if (sigma <= 0) return src.clone();
    const int factor = std::clamp(int(sigma / 3), 1, std::max(1, std::min(src.cols, src.rows) / 8));
    if (factor == 1) {
        cv::GaussianBlur(src, out, cv::Size(0, 0), sigma, sigma, cv::BORDER_REPLICATE);
        return out;
    }
    cv::Mat small;
    cv::resize(src, small, cv::Size(std::max(1, src.cols / factor), std::max(1, src.rows / factor)), 0, 0, cv::INTER_AREA);
    const double scaledSigma = sigma * small.cols / src.cols;
    cv::GaussianBlur(small, small, cv::Size(0, 0), scaledSigma, scaledSigma, cv::BORDER_REPLICATE);
    cv::resize(small, out, src.size(), 0, 0, cv::INTER_LINEAR);
    return out;
}

QImage toImage(const cv::Mat& bgr) {
    QImage image(bgr.cols, bgr.rows, QImage::Format_RGB32);
    cv::Mat wrapped(bgr.rows, bgr.cols, CV_8UC4, image.bits(), image.bytesPerLine());
    cv::cvtColor(bgr, wrapped, cv::COLOR_BGR2BGRA);
    return image;
}

// The heavy blur at the top edge blending linearly into the medium blur at the bottom edge, then
// saturation 1.15 around Rec. 709 luma.
cv::Mat heavyLevel(const cv::Mat& heavy, const cv::Mat& medium) {
    constexpr float kSaturation = 1.15f;
    cv::Mat out(heavy.size(), CV_8UC3);
    const int rows = heavy.rows;
    for (int y = 0; y < rows; ++y) {
        const float top = rows == 1 ? 1.f : 1.f - float(y) / float(rows - 1);
        const auto* h = heavy.ptr<cv::Vec3b>(y);
        const auto* m = medium.ptr<cv::Vec3b>(y);
        auto* o = out.ptr<cv::Vec3b>(y);
        for (int x = 0; x < heavy.cols; ++x) {
            float c[3];
            for (int k = 0; k < 3; ++k) c[k] = top * h[x][k] + (1.f - top) * m[x][k];
            const float luma = 0.0722f * c[0] + 0.7152f * c[1] + 0.2126f * c[2];  // B, G, R
            for (int k = 0; k < 3; ++k) o[x][k] = cv::saturate_cast<uchar>(luma + kSaturation * (c[k] - luma));
        }
    }
    return out;
}

X11ScreenSource* sharedSource() {
    // One connection for every capture of the run, opened on first use.
    static std::once_flag once;
    static std::unique_ptr<X11ScreenSource> source;
    static std::string failure;
    std::call_once(once, [] {
        try {
            source = std::make_unique<X11ScreenSource>();
        } catch (const X11Error& e) {
            failure = e.what();
        }
    });
    if (!source) throw X11Error(failure);
    return source.get();
}

}  // namespace

std::optional<BackdropLevels> ScreenBackdrop::blurLevels(const QImage& capture, double sigmaScale) {
    if (capture.isNull() || capture.width() < 1 || capture.height() < 1) return std::nullopt;
    const QImage argb = capture.convertToFormat(QImage::Format_RGB32);
    const cv::Mat wrapped(argb.height(), argb.width(), CV_8UC4, const_cast<uchar*>(argb.constBits()), argb.bytesPerLine());
    cv::Mat input;
    cv::cvtColor(wrapped, input, cv::COLOR_BGRA2BGR);

    const double s = blurUnit(argb.width(), sigmaScale);
    const cv::Mat medium = gaussian(input, 16 * s);
    const cv::Mat heavy = heavyLevel(gaussian(input, 36 * s), medium);
    const cv::Mat light = gaussian(input, 6 * s);
    return BackdropLevels{{argb, toImage(light), toImage(medium), toImage(heavy)}};
}

CaptureResult ScreenBackdrop::capture(double sigmaScale, std::shared_ptr<void> prepared) {
    X11ScreenSource* source = nullptr;
    try {
        source = sharedSource();
    } catch (const std::runtime_error& e) {
        qCCritical(lcScreenBackdrop, "Screen capture failed: %s", e.what());
        return {};
    }
    return capture(*source, sigmaScale, std::move(prepared));
}

std::shared_ptr<void> ScreenBackdrop::prepareCapture() {
    try {
        return sharedSource()->prepare();
    } catch (const std::runtime_error&) {
        return nullptr;  // the capture itself says why
    }
}

CaptureResult ScreenBackdrop::capture(Source& source, double sigmaScale, std::shared_ptr<void> prepared) {
    std::vector<std::pair<std::uint32_t, QImage>> pictures;
    try {
        for (const DisplayInfo& display : source.displays()) {
            if (display.number) pictures.emplace_back(*display.number, source.capture(display.frame, prepared.get()));
        }
    } catch (const std::runtime_error& e) {
        // One failed display spoils the whole picture: the others are dropped too.
        qCCritical(lcScreenBackdrop, "Screen capture failed: %s", e.what());
        return {};
    }
    prepared.reset();  // everything is read: the windows need not stay readable for the blurs
    CaptureResult result;
    for (const auto& [number, image] : pictures) {
        if (auto levels = blurLevels(image, sigmaScale)) result[number] = std::move(*levels);
    }
    return result;
}

}  // namespace corvane
