#include "camera/ReplayBackend.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <stdexcept>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "camera/BgrFrame.h"
#include "camera/CameraLog.h"
#include "camera/ImageHeader.h"
#include "camera/JpegImage.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

bool isImageFile(const fs::path& path) {
    std::string ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const char* known : {".png", ".jpg", ".jpeg", ".bmp", ".tif", ".tiff", ".webp", ".ppm", ".pgm"}) {
        if (ext == known) return true;
    }
    return false;
}

// Frames are BGR with three channels whatever the file holds.
cv::Mat toBgr(const cv::Mat& image) {
    cv::Mat bgr;
    if (image.channels() == 1) {
        cv::cvtColor(image, bgr, cv::COLOR_GRAY2BGR);
    } else if (image.channels() == 4) {
        cv::cvtColor(image, bgr, cv::COLOR_BGRA2BGR);
    } else {
        bgr = image;
    }
    if (bgr.depth() != CV_8U) bgr.convertTo(bgr, CV_8U);
    return bgr;
}

// Reads the images of a folder; shared with the frames that decode their image when taken, on the
// camera's video thread. Each damaged or unreadable file is said once, however often a loop comes
// back to it.
class ImageReader {
public:
    // The image at `path` in BGR, or an empty one when it cannot be read. A picture larger than any
    // camera frame is refused from its header, before anything its size is allocated.
    cv::Mat read(const std::string& path) {
        cv::Mat image;
        std::string problem;
        try {
            const ImageHeader header = readImageHeader(path);
            if (header.format == ImageHeader::Format::jpeg) {
                JpegImage jpeg = readJpeg(path, cv::Size(kLargestFileFrame, kLargestFileFrame));
                image = jpeg.image;
                problem = jpeg.problem;
            } else if (problem = refusalFromHeader(header); problem.empty()) {
                image = cv::imread(path, cv::IMREAD_UNCHANGED);
            }
            if (!image.empty()) image = toBgr(image);
        } catch (const std::exception& error) {
            // The image library throws for pictures it will not read: that picture is skipped.
            image.release();
            problem = error.what();
        }
        std::lock_guard lock(mutex_);
        if (image.empty()) {
            if (reported_.insert(path).second) {
                qCWarning(lcCamera, "Replay skips %s: %s", path.c_str(), problem.empty() ? "not a readable image" : problem.c_str());
            }
            return image;
        }
        if (!problem.empty() && reported_.insert(path).second) {
            qCWarning(lcCamera, "Replay shows what could be read of %s: %s", path.c_str(), problem.c_str());
        }
        return image;
    }

private:
    std::mutex mutex_;
    std::set<std::string> reported_;
};

// The files of an image sequence named by a pattern with one number in it ("frames/%03d.png"),
// from 0 or 1 on while they follow each other; none for any other pattern.
std::vector<std::string> sequenceFiles(const std::string& pattern) {
    const std::size_t percent = pattern.find('%');
    std::size_t end = percent + 1;
    while (end < pattern.size() && std::isdigit(static_cast<unsigned char>(pattern[end]))) ++end;
    if (end >= pattern.size() || pattern[end] != 'd' || end - percent > 3 ||
        pattern.find('%', end) != std::string::npos) {
        return {};
    }
    const std::string format = pattern.substr(percent, end + 1 - percent);
    auto name = [&](long number) {
        char digits[32];
        std::snprintf(digits, sizeof digits, format.c_str(), static_cast<int>(number));  // format is "%d" or "%0Nd", N < 100
        return pattern.substr(0, percent) + digits + pattern.substr(end + 1);
    };
    std::vector<std::string> files;
    std::error_code error;
    long number = fs::exists(name(0), error) ? 0 : 1;
    for (; fs::is_regular_file(name(number), error); ++number) files.push_back(name(number));
    return files;
}

}  // namespace

// Reads frames in order from a folder of images or through OpenCV's video capture.
class ReplayBackend::Source {
public:
    explicit Source(std::string path) : path_(std::move(path)) {}

    bool open() {
        images_.clear();
        index_ = -1;
        current_.release();
        capture_.release();
        std::error_code error;
        if (fs::is_directory(path_, error)) {
            for (const auto& entry : fs::directory_iterator(path_, error)) {
                if (entry.is_regular_file() && isImageFile(entry.path())) images_.push_back(entry.path().string());
            }
            std::sort(images_.begin(), images_.end());
            if (images_.empty()) return false;
        } else if (path_.find('%') != std::string::npos) {
            // Each picture of a sequence is read, and its header checked, like a folder's.
            images_ = sequenceFiles(path_);
            if (images_.empty()) return false;
        } else {
            if (!capture_.open(path_, cv::CAP_FFMPEG)) return false;
            double fps = capture_.get(cv::CAP_PROP_FPS);
            sourceFps_ = std::isfinite(fps) && fps > 0 ? fps : 0;
            const double width = capture_.get(cv::CAP_PROP_FRAME_WIDTH);
            const double height = capture_.get(cv::CAP_PROP_FRAME_HEIGHT);
            if (width > kLargestFileFrame || height > kLargestFileFrame) {
                qCWarning(lcCamera, "Replay refuses %s: its pictures are %.0f×%.0f, more than the %d×%d allowed",
                          path_.c_str(), width, height, kLargestFileFrame, kLargestFileFrame);
                capture_.release();
                return false;
            }
        }
        return advanceTo(0);
    }

    // The frame shown `clipTime` seconds (or, without a timeline, `frameNumber` frames) into the
    // clip: a video's picture, or the path of a folder's image, which is read only when its frame
    // is taken (a camera's frames are decoded only then, too). False past the end.
    bool frameAt(double clipTime, long frameNumber, cv::Mat& frame, std::string& imagePath) {
        long wanted = sourceFps_ > 0 ? static_cast<long>(std::floor(clipTime * sourceFps_ + 1e-6)) : frameNumber;
        if (!advanceTo(wanted)) return false;
        if (images_.empty()) {
            frame = current_;
        } else {
            imagePath = images_[index_];
        }
        return true;
    }

    const std::shared_ptr<ImageReader>& reader() const { return reader_; }

    int width() const { return current_.cols; }
    int height() const { return current_.rows; }
    double sourceFps() const { return sourceFps_; }

private:
    bool advanceTo(long wanted) {
        while (index_ < wanted) {
            if (!images_.empty()) {
                if (index_ + 1 >= static_cast<long>(images_.size())) return false;
                ++index_;
                // Only the first image is read here, for the camera's size.
                if (index_ == wanted && current_.empty()) {
                    cv::Mat image = reader_->read(images_[index_]);
                    if (image.empty()) {
                        // One bad file does not end the replay: the next image takes its place.
                        images_.erase(images_.begin() + index_);
                        --index_;
                        continue;
                    }
                    current_ = image;
                }
            } else if (index_ + 1 < wanted) {
                if (!capture_.grab()) return false;  // skipped frames are not decoded
                ++index_;
            } else {
                cv::Mat image;
                if (!capture_.read(image) || image.empty()) return false;
                ++index_;
                current_ = toBgr(image);
            }
        }
        return !current_.empty();
    }

    std::string path_;
    std::shared_ptr<ImageReader> reader_ = std::make_shared<ImageReader>();
    std::vector<std::string> images_;
    cv::VideoCapture capture_;
    double sourceFps_ = 0;
    long index_ = -1;
    cv::Mat current_;
};

ReplayBackend::ReplayBackend(Options options)
    : options_(std::move(options)), id_("replay:" + options_.path) {}

ReplayBackend::~ReplayBackend() {
    stopRunning();
    if (watchThread_.joinable()) {
        std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(watchStop_, &one, sizeof one);
        watchThread_.join();
    }
    if (watchStop_ >= 0) ::close(watchStop_);
}

void ReplayBackend::observe(Events events) {
    events_ = std::move(events);
    if (options_.path.empty() || watchThread_.joinable()) return;
    watchStop_ = ::eventfd(0, EFD_CLOEXEC);
    if (watchStop_ < 0) return;
    watchThread_ = std::thread([this] { watchSource(); });
}

// The file or folder replayed; for a pattern, the folder it names.
static fs::path sourcePath(const std::string& path) {
    return path.find('%') == std::string::npos ? fs::path(path) : fs::path(path).parent_path();
}

bool ReplayBackend::isReadable() const {
    const fs::path path = sourcePath(options_.path);
    return !path.empty() && ::access(path.c_str(), R_OK) == 0;
}

std::optional<std::string> ReplayBackend::findCamera() {
    if (options_.path.empty() || !isReadable()) return std::nullopt;
    return id_;
}

bool ReplayBackend::isConnected(const std::string& deviceID) {
    return deviceID == id_ && source_ != nullptr && isReadable();
}

// Watches the folder holding the source for it to be made, moved in or allowed again.
void ReplayBackend::watchSource() {
    fs::path path = sourcePath(options_.path);
    if (path.filename().empty()) path = path.parent_path();  // "frames/" names "frames"
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const std::string name = path.filename().string();
    const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0 || ::inotify_add_watch(fd, folder.c_str(), IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_CLOSE_WRITE) < 0) {
        qCWarning(lcCamera, "Cannot watch %s for the replay coming back", folder.c_str());
        if (fd >= 0) ::close(fd);
        return;
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {watchStop_, POLLIN, 0}};
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents) break;
        const ssize_t length = ::read(fd, buffer, sizeof buffer);
        bool ours = false;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if (event->len > 0 && name == event->name) ours = true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
        if (ours && isReadable() && events_.appeared) events_.appeared(id_);
    }
    ::close(fd);
}

void ReplayBackend::openInput(const std::string& deviceID) {
    if (deviceID != id_) throw std::invalid_argument("unknown replay source " + deviceID);
    auto source = std::make_unique<Source>(options_.path);
    if (!source->open()) throw std::runtime_error("Could not read frames from " + options_.path + ".");
    source_ = std::move(source);
    clipTime_ = 0;
    frameNumber_ = 0;
    std::lock_guard lock(mutex_);
    ended_ = false;
    if (source_->sourceFps() > 0) frameDuration_ = 1.0 / source_->sourceFps();
}

bool ReplayBackend::addInput() { return source_ != nullptr; }

bool ReplayBackend::addOutput(FrameSink& sink) {
    if (!source_) return false;
    sink_ = &sink;
    std::lock_guard lock(mutex_);
    outputSize_.reset();
    return true;
}

void ReplayBackend::removeInputsAndOutputs() {
    stopRunning();
    source_.reset();
    sink_ = nullptr;
}

bool ReplayBackend::isRunning() { return thread_.joinable(); }

void ReplayBackend::startRunning() {
    if (thread_.joinable() || !source_ || !sink_) return;
    {
        std::lock_guard lock(mutex_);
        stopRequested_ = false;
    }
    thread_ = std::thread([this] { play(); });
}

void ReplayBackend::stopRunning() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        stopRequested_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

CameraFormat ReplayBackend::activeFormat() {
    if (!source_) return {};
    // Any rate a file can be sampled at; the service picks its own.
    return {source_->width(), source_->height(), {{1, 60}}};
}

void ReplayBackend::setOutputSize(int width, int height) {
    std::lock_guard lock(mutex_);
    outputSize_ = {width, height};
}

FrameDurations ReplayBackend::activeFrameDurations() {
    std::lock_guard lock(mutex_);
    return {frameDuration_, frameDuration_};
}

bool ReplayBackend::setFrameDuration(double seconds) {
    if (!(seconds > 0)) return false;
    std::lock_guard lock(mutex_);
    frameDuration_ = seconds;
    return true;
}

bool ReplayBackend::hasEnded() {
    std::lock_guard lock(mutex_);
    return ended_;
}

void ReplayBackend::play() {
    using Clock = std::chrono::steady_clock;
    auto due = Clock::now();
    for (;;) {
        double duration;
        std::optional<std::pair<int, int>> size;
        {
            std::lock_guard lock(mutex_);
            if (stopRequested_ || ended_) return;
            duration = frameDuration_;
            size = outputSize_;
        }

        cv::Mat image;
        std::string imagePath;
        if (!source_->frameAt(clipTime_, frameNumber_, image, imagePath)) {
            if (!options_.loop || !source_->open() || !source_->frameAt(0, 0, image, imagePath)) {
                qCInfo(lcCamera, "Replay of %s reached its end", options_.path.c_str());
                std::lock_guard lock(mutex_);
                ended_ = true;
                return;
            }
            clipTime_ = 0;
            frameNumber_ = 0;
        }
        clipTime_ += duration;
        ++frameNumber_;

        double timestamp;
        if (options_.pace == Pace::realTime) {
            timestamp = std::chrono::duration<double>(due.time_since_epoch()).count();
        } else {
            timestamp = lastTimestamp_ ? *lastTimestamp_ + duration : 0.0;
        }
        if (lastTimestamp_ && timestamp <= *lastTimestamp_) timestamp = *lastTimestamp_ + duration;
        lastTimestamp_ = timestamp;
        if (imagePath.empty()) {
            // Scaled when taken, as a camera's frames are converted.
            sink_->offer({timestamp, [image, size, timestamp] {
                              Frame frame = bgrFrame(image, size);
                              frame.timestamp = timestamp;
                              return frame;
                          }});
        } else {
            sink_->offer({timestamp, [reader = source_->reader(), imagePath, size, timestamp] {
                              const cv::Mat read = reader->read(imagePath);
                              if (read.empty()) return Frame{};
                              Frame frame = bgrFrame(read, size);
                              frame.timestamp = timestamp;
                              return frame;
                          }});
        }

        if (options_.pace == Pace::realTime) {
            due += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(duration));
            auto now = Clock::now();
            if (due < now - std::chrono::seconds(1)) due = now;  // fell far behind: do not burst to catch up
            std::unique_lock lock(mutex_);
            wake_.wait_until(lock, due, [&] { return stopRequested_; });
        } else {
            while (!sink_->waitUntilIdle(std::chrono::milliseconds(100))) {
                std::lock_guard lock(mutex_);
                if (stopRequested_) return;
            }
        }
    }
}

}  // namespace corvane
