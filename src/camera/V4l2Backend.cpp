/*
 * Captures camera frames through libv4l2 into memory-mapped buffers and offers them to a sink as
 * deferred conversions to BGR. Setup runs in order: openInput, addInput, optionally
 * preferHighDefinition, addOutput, then startRunning. Format fields are settled before the capture
 * thread starts, so it reads them without a lock; the mutex covers the output size and last
 * timestamp, which change while it runs. A second thread turns udev events into appeared and
 * disconnected callbacks. Each thread sleeps in poll and is woken for shutdown through its own
 * eventfd.
 */
#include "camera/V4l2Backend.h"

#include <fcntl.h>
#include <libudev.h>
#include <libv4l2.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <QCoreApplication>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <stdexcept>

#include "camera/CameraLog.h"
#include "camera/BgrFrame.h"
#include "camera/JpegImage.h"
#include "camera/V4l2Devices.h"

namespace corvane {

namespace {

// A request only: VIDIOC_REQBUFS writes back the count the driver granted, and beginStreaming maps
// that many.
constexpr unsigned kBufferCount = 4;

// Retries calls cut short by a signal, so callers see only real failures, with errno still set.
// Going through libv4l2 also makes its emulated formats, such as BGR24, available.
int xioctl(int fd, unsigned long request, void* argument) {
    int result;
    do {
        result = v4l2_ioctl(fd, request, argument);
    } while (result == -1 && errno == EINTR);
    return result;
}

// The node's capabilities when it is a capture device with streaming I/O.
bool isStreamingCapture(const v4l2_capability& caps) {
    // With V4L2_CAP_DEVICE_CAPS, `capabilities` covers the whole physical device and `device_caps`
    // just this node. Reading the former would accept a camera's metadata node as a capture node.
    unsigned device = (caps.capabilities & V4L2_CAP_DEVICE_CAPS) ? caps.device_caps : caps.capabilities;
    return (device & V4L2_CAP_VIDEO_CAPTURE) && (device & V4L2_CAP_STREAMING);
}

// Needs no format conversion, so it uses the plain system calls. A node that cannot be opened, for
// lack of permission for instance, counts as no camera and findCamera moves on.
bool probeCapture(const std::string& node) {
    int fd = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    v4l2_capability caps{};
    bool capture = ::ioctl(fd, VIDIOC_QUERYCAP, &caps) == 0 && isStreamingCapture(caps);
    ::close(fd);
    return capture;
}

// The camera formats decoded here, best first: cameras send their larger sizes as MJPEG.
constexpr std::uint32_t kOwnFormats[] = {V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_YUYV};

// Must name the same formats as kOwnFormats. addOutput uses it to decide whether falling back to
// BGR24 is still an option.
bool decodedHere(std::uint32_t pixelFormat) {
    return pixelFormat == V4L2_PIX_FMT_MJPEG || pixelFormat == V4L2_PIX_FMT_YUYV;
}

// One captured buffer's bytes and how to read them.
struct RawFrame {
    std::uint32_t pixelFormat = 0;
    int width = 0;
    int height = 0;
    // Distance between row starts; it can exceed the pixel bytes when the driver pads rows. Not
    // used for MJPEG.
    int bytesPerLine = 0;
    std::vector<std::uint8_t> data;
};

// BGR at `size` (the camera's own size when none). JPEG is decoded at a half or a quarter of its
// size when that still covers the output: libjpeg then skips most of the work.
Frame convert(const RawFrame& raw, std::optional<std::pair<int, int>> size, std::atomic<bool>& saidTooLarge) {
    const cv::Size target = size ? cv::Size(size->first, size->second) : cv::Size(raw.width, raw.height);
    cv::Mat bgr;
    switch (raw.pixelFormat) {
    case V4L2_PIX_FMT_MJPEG: {
        int scale = 1;
        // Both dimensions must still cover the target, or the picture would have to be enlarged
        // again. From 1280×720, a 320×180 output decodes at a quarter, 640×360 at a half, and
        // 800×450 at full size because 800 × 2 exceeds 1280.
        if (target.width * 4 <= raw.width && target.height * 4 <= raw.height) {
            scale = 4;
        } else if (target.width * 2 <= raw.width && target.height * 2 <= raw.height) {
            scale = 2;
        }
        // A damaged frame decodes to nothing and is dropped; warnings keep what was decoded. A frame
        // larger than the format the camera agreed to is damaged too, and never allocated.
        JpegImage jpeg = decodeJpeg(raw.data.data(), raw.data.size(), scale, cv::Size(raw.width, raw.height));
        // exchange returns the previous value, so only the first oversized frame is logged, even
        // if conversions run on several threads.
        if (jpeg.tooLarge && !saidTooLarge.exchange(true))
            qCWarning(lcCamera, "Dropping camera frames that claim more than the agreed size: one %s",
                      jpeg.problem.c_str());
        bgr = std::move(jpeg.image);
        break;
    }
    case V4L2_PIX_FMT_YUYV:
        // The Mat is a header over raw.data, not a copy. Its constructor wants a non-const
        // pointer, but cvtColor only reads the source.
        cv::cvtColor(cv::Mat(raw.height, raw.width, CV_8UC2, const_cast<std::uint8_t*>(raw.data.data()),
                             std::size_t(raw.bytesPerLine)),
                     bgr, cv::COLOR_YUV2BGR_YUYV);
        break;
    default:
        // BGR24 is already in the right layout, so this too only wraps the bytes, with the stride
        // that skips any row padding.
        bgr = cv::Mat(raw.height, raw.width, CV_8UC3, const_cast<std::uint8_t*>(raw.data.data()),
                      std::size_t(raw.bytesPerLine));
        break;
    }
    if (bgr.empty()) return {};
    return bgrFrame(bgr, size);
}

// The clock that V4L2's monotonic buffer timestamps use, so the two can be compared; setting the
// wall clock does not move it.
double monotonicNow() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec + now.tv_nsec / 1e9;
}

}  // namespace

V4l2Backend::V4l2Backend() : V4l2Backend(Options{}) {}

V4l2Backend::V4l2Backend(Options options) : options_(std::move(options)) {}

V4l2Backend::~V4l2Backend() {
    // Capture is stopped and the device closed before the watcher is woken and joined. The eventfd
    // is closed last because the watcher polls it until it returns.
    removeInputsAndOutputs();
    if (udevThread_.joinable()) {
        std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(udevStop_, &one, sizeof one);
        udevThread_.join();
    }
    if (udevStop_ >= 0) ::close(udevStop_);
}

void V4l2Backend::observe(Events events) {
    // Stored before the thread is created, so the watcher sees the callbacks from its start. A
    // later call does not start a second watcher.
    events_ = std::move(events);
    if (!options_.watchUnplugging || udevThread_.joinable()) return;
    udevStop_ = ::eventfd(0, EFD_CLOEXEC);
    // Without the eventfd the watcher could never be told to stop, so it is not started at all.
    if (udevStop_ < 0) {
        qCWarning(lcCamera, "Cannot watch for unplugged cameras: %s", std::strerror(errno));
        return;
    }
    udevThread_ = std::thread([this] { watchUnplugging(); });
}

// Gives the first node, in the order videoNodes lists them, that passes the probe. The probe
// closes the node again, so openInput can still fail on it.
std::optional<std::string> V4l2Backend::findCamera() {
    for (const auto& node : v4l2::videoNodes(options_.deviceDirectory)) {
        if (probeCapture(node)) return node;
    }
    return std::nullopt;
}

bool V4l2Backend::isConnected(const std::string& deviceID) {
    // Answers for the open camera only: any other ID gives false, even when that camera is plugged
    // in.
    if (fd_ < 0 || deviceID != device_ || ::access(device_.c_str(), F_OK) != 0) return false;
    // An unplugged camera's open node answers ENODEV, even if another one took its name since.
    v4l2_capability caps{};
    return xioctl(fd_, VIDIOC_QUERYCAP, &caps) == 0;
}

void V4l2Backend::openInput(const std::string& deviceID) {
    // O_NONBLOCK matters later: capture relies on VIDIOC_DQBUF answering EAGAIN instead of waiting
    // when no buffer is filled.
    int fd = v4l2_open(deviceID.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Saved at once, because logging may change errno before the message is chosen.
        int error = errno;
        qCWarning(lcCamera, "Cannot open %s: %s", deviceID.c_str(), std::strerror(error));
        const char* text = (error == EACCES || error == EPERM)
                               ? "Corvane is not allowed to use the camera."
                               : (error == EBUSY ? "The camera is in use by another application."
                                                 : "The camera could not be opened.");
        // Thrown before fd_ and device_ are assigned, so a failed open leaves both as they were.
        throw std::runtime_error(QCoreApplication::translate("CameraService", text).toStdString());
    }
    fd_ = fd;
    device_ = deviceID;
}

// On failure the device stays open, and removeInputsAndOutputs closes it. The later setup steps do
// nothing useful until this has returned true.
bool V4l2Backend::addInput() {
    if (fd_ < 0) return false;
    v4l2_capability caps{};
    inputAdded_ = xioctl(fd_, VIDIOC_QUERYCAP, &caps) == 0 && isStreamingCapture(caps);
    return inputAdded_;
}

bool V4l2Backend::supportsSize(std::uint32_t pixelFormat, int width, int height) {
    v4l2_frmsizeenum size{};
    size.pixel_format = pixelFormat;
    // The driver ends the list by failing the call for the first index past it. A camera that
    // lists no sizes therefore supports none here.
    for (size.index = 0; xioctl(fd_, VIDIOC_ENUM_FRAMESIZES, &size) == 0; ++size.index) {
        if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
            if (int(size.discrete.width) == width && int(size.discrete.height) == height) return true;
        } else {
            // A stepwise or continuous answer is a single entry describing the full range, so it
            // decides at once. With a minimum of 160 and a step of 16, width 1280 fits because
            // 1120 is a multiple of 16. The zero check avoids dividing by a step of 0.
            const auto& s = size.stepwise;
            bool fitsWidth = unsigned(width) >= s.min_width && unsigned(width) <= s.max_width &&
                             (s.step_width == 0 || (width - s.min_width) % s.step_width == 0);
            bool fitsHeight = unsigned(height) >= s.min_height && unsigned(height) <= s.max_height &&
                              (s.step_height == 0 || (height - s.min_height) % s.step_height == 0);
            return fitsWidth && fitsHeight;
        }
    }
    return false;
}

// Only chooses width_, height_ and pixelFormat_; the camera is not switched until addOutput
// applies them.
void V4l2Backend::preferHighDefinition() {
    if (!inputAdded_) return;
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd_, VIDIOC_G_FMT, &format) == 0) {
        width_ = int(format.fmt.pix.width);
        height_ = int(format.fmt.pix.height);
    }
    // 1280 × 720 in a format decoded here, else through libv4l2's conversion, else the current size.
    for (std::uint32_t own : kOwnFormats) {
        if (supportsSize(own, 1280, 720)) {
            width_ = 1280;
            height_ = 720;
            pixelFormat_ = own;
            return;
        }
    }
    if (supportsSize(V4L2_PIX_FMT_BGR24, 1280, 720)) {
        width_ = 1280;
        height_ = 720;
    }
    pixelFormat_ = V4L2_PIX_FMT_BGR24;
    // After a BGR24 match at 1280×720 this finds nothing new, since both own formats have just
    // failed at that size. It matters for the current size: a camera at 640×480 with YUYV there,
    // and no 1280×720, gets YUYV at 640×480.
    for (std::uint32_t own : kOwnFormats) {
        if (supportsSize(own, width_, height_)) {
            pixelFormat_ = own;
            return;
        }
    }
}

bool V4l2Backend::addOutput(FrameSink& sink) {
    if (!inputAdded_) return false;
    // Zero means no format was chosen since the last teardown, as when preferHighDefinition was
    // not called.
    if (pixelFormat_ == 0) pixelFormat_ = V4L2_PIX_FMT_BGR24;
    // VIDIOC_S_FMT can succeed while changing the request, and writes what the driver will really
    // use into `format`. That is why the results are compared below.
    auto setFormat = [&](std::uint32_t pixelFormat, v4l2_format& format) {
        format = {};
        format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        format.fmt.pix.width = unsigned(width_);
        format.fmt.pix.height = unsigned(height_);
        format.fmt.pix.pixelformat = pixelFormat;
        format.fmt.pix.field = V4L2_FIELD_ANY;
        return xioctl(fd_, VIDIOC_S_FMT, &format) == 0;
    };
    v4l2_format format{};
    if (!setFormat(pixelFormat_, format)) {
        qCWarning(lcCamera, "Cannot set the capture format of %s: %s", device_.c_str(), std::strerror(errno));
        return false;
    }
    if (format.fmt.pix.pixelformat != pixelFormat_ && decodedHere(pixelFormat_)) {
        // The camera would not send its own format after all: libv4l2 converts whatever it sends.
        pixelFormat_ = V4L2_PIX_FMT_BGR24;
        if (!setFormat(pixelFormat_, format)) return false;
    }
    if (format.fmt.pix.pixelformat != pixelFormat_ || format.fmt.pix.width == 0 || format.fmt.pix.height == 0) {
        return false;
    }
    // The driver may have picked a nearby size; everything after this must use the size it
    // reported.
    width_ = int(format.fmt.pix.width);
    height_ = int(format.fmt.pix.height);
    // MJPEG has no fixed row length, hence 0. For the others the width sets a minimum, which
    // covers drivers that report no stride: YUYV at 1280 gives at least 2560 bytes, BGR24 at least
    // 3840.
    const int pixelBytes = pixelFormat_ == V4L2_PIX_FMT_YUYV ? 2 : pixelFormat_ == V4L2_PIX_FMT_MJPEG ? 0 : 3;
    bytesPerLine_ = std::max(int(format.fmt.pix.bytesperline), width_ * pixelBytes);

    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    canSetFrameRate_ = xioctl(fd_, VIDIOC_G_PARM, &parm) == 0 && (parm.parm.capture.capability & V4L2_CAP_TIMEPERFRAME);
    // Must follow the final format and size, because the driver lists intervals for exactly that
    // combination.
    frameRates_ = queryFrameRates();
    // Kept as a pointer, so the sink must outlive capture, until removeInputsAndOutputs clears it.
    sink_ = &sink;
    std::lock_guard lock(mutex_);
    // A size set before this call is dropped, so setOutputSize has to come after addOutput.
    outputSize_.reset();
    return true;
}

std::vector<FrameRateRange> V4l2Backend::queryFrameRates() {
    std::vector<FrameRateRange> ranges;
    v4l2_frmivalenum interval{};
    interval.pixel_format = pixelFormat_;
    interval.width = unsigned(width_);
    interval.height = unsigned(height_);
    for (interval.index = 0; xioctl(fd_, VIDIOC_ENUM_FRAMEINTERVALS, &interval) == 0; ++interval.index) {
        if (interval.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
            // V4L2 gives intervals in seconds per frame, not rates: 1/30 means 30 frames per
            // second.
            ranges.push_back(v4l2::discreteRange(interval.discrete.numerator, interval.discrete.denominator));
        } else {
            const auto& s = interval.stepwise;
            ranges.push_back(v4l2::steppedRange(s.min.numerator, s.min.denominator, s.max.numerator, s.max.denominator));
            // A stepwise or continuous answer describes the whole range in one entry.
            break;
        }
    }
    return ranges;
}

void V4l2Backend::removeInputsAndOutputs() {
    // Comes first because the capture thread uses the descriptor, the sink and the format fields
    // cleared below.
    stopRunning();
    sink_ = nullptr;
    inputAdded_ = false;
    pixelFormat_ = 0;
    frameRates_.clear();
    if (fd_ >= 0) v4l2_close(fd_);
    fd_ = -1;
    device_.clear();
}

// Stays true after the capture thread has ended by itself on an error, until stopRunning joins it.
// startRunning does nothing before then.
bool V4l2Backend::isRunning() { return captureThread_.joinable(); }

// May fail with some buffers already mapped; the caller then runs endStreaming, which undoes
// whatever was done.
bool V4l2Backend::beginStreaming() {
    v4l2_requestbuffers request{};
    request.count = kBufferCount;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    if (xioctl(fd_, VIDIOC_REQBUFS, &request) != 0 || request.count == 0) return false;
    for (unsigned i = 0; i < request.count; ++i) {
        v4l2_buffer buffer{};
        buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buffer.memory = V4L2_MEMORY_MMAP;
        buffer.index = i;
        if (xioctl(fd_, VIDIOC_QUERYBUF, &buffer) != 0) return false;
        void* start = v4l2_mmap(nullptr, buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, buffer.m.offset);
        if (start == MAP_FAILED) return false;
        // Recorded before queueing, so endStreaming unmaps it even if the next call fails. Its
        // position equals the driver's buffer index, which capture uses for lookup.
        buffers_.push_back({start, buffer.length});
        if (xioctl(fd_, VIDIOC_QBUF, &buffer) != 0) return false;
    }
    v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    return xioctl(fd_, VIDIOC_STREAMON, &type) == 0;
}

// Results are ignored because this also cleans up after a partial start. Streaming stops before
// the memory is unmapped, and unmapping precedes the request for 0 buffers that frees them, since
// a driver may refuse to free mapped ones.
void V4l2Backend::endStreaming() {
    v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    xioctl(fd_, VIDIOC_STREAMOFF, &type);
    for (const auto& buffer : buffers_) v4l2_munmap(buffer.start, buffer.length);
    buffers_.clear();
    v4l2_requestbuffers request{};
    request.count = 0;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    xioctl(fd_, VIDIOC_REQBUFS, &request);
}

void V4l2Backend::startRunning() {
    if (captureThread_.joinable() || fd_ < 0 || !sink_) return;
    if (!beginStreaming()) {
        // Saved before endStreaming, whose own calls can overwrite errno.
        int error = errno;
        endStreaming();
        reportRuntimeError("Cannot start capture", error);
        return;
    }
    captureStop_ = ::eventfd(0, EFD_CLOEXEC);
    if (captureStop_ < 0) {
        int error = errno;
        endStreaming();
        reportRuntimeError("Cannot start capture", error);
        return;
    }
    captureThread_ = std::thread([this] { capture(); });
}

// Must not be called on the capture thread, which includes the sink's offer and callbacks made
// from capture, because a thread cannot join itself. The join precedes endStreaming so that no
// mapped buffer is still being read.
void V4l2Backend::stopRunning() {
    if (!captureThread_.joinable()) return;
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(captureStop_, &one, sizeof one);
    captureThread_.join();
    ::close(captureStop_);
    captureStop_ = -1;
    endStreaming();
}

// Runs on the thread that called startRunning or on the capture thread, and so does the callback.
void V4l2Backend::reportRuntimeError(const char* what, int error) {
    qCWarning(lcCamera, "%s on %s: %s", what, device_.c_str(), std::strerror(error));
    if (events_.runtimeError) events_.runtimeError(std::nullopt);
}

CameraFormat V4l2Backend::activeFormat() { return {width_, height_, frameRates_}; }

// Applies from the next captured frame; frames already offered keep the size they were captured
// with.
void V4l2Backend::setOutputSize(int width, int height) {
    std::lock_guard lock(mutex_);
    outputSize_ = {width, height};
}

FrameDurations V4l2Backend::activeFrameDurations() {
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (fd_ < 0 || xioctl(fd_, VIDIOC_G_PARM, &parm) != 0 || parm.parm.capture.timeperframe.denominator == 0) return {};
    double seconds = double(parm.parm.capture.timeperframe.numerator) / parm.parm.capture.timeperframe.denominator;
    // The driver reports one current interval, so it fills both values: 1/30 gives about 0.033
    // twice. An empty result means the interval is unknown.
    return {seconds, seconds};
}

bool V4l2Backend::setFrameDuration(double seconds) {
    // Written as a negation so that NaN is refused too.
    if (fd_ < 0 || !canSetFrameRate_ || !(seconds > 0)) return false;
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // Sixtieths of a tenth of a second keep common rates whole: 30 frames per second becomes
    // 20/600, 25 becomes 24/600 and 24 becomes 25/600.
    parm.parm.capture.timeperframe.numerator = unsigned(std::lround(seconds * 600));
    parm.parm.capture.timeperframe.denominator = 600;
    if (xioctl(fd_, VIDIOC_S_PARM, &parm) == 0) return true;
    if (errno != EBUSY || !isRunning()) return false;
    // Many drivers refuse a new rate while streaming: pause capture around the change.
    stopRunning();
    bool applied = xioctl(fd_, VIDIOC_S_PARM, &parm) == 0;
    // Runs even when the change was refused, so capture resumes at the old rate. A failed restart
    // is reported through runtimeError, not through the return value.
    startRunning();
    return applied;
}

void V4l2Backend::capture() {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {captureStop_, POLLIN, 0}};
    for (;;) {
        // A timeout just polls again: a camera that sends nothing for a second is not treated as
        // an error.
        int ready = ::poll(fds, 2, 1000);
        if (ready < 0) {
            if (errno == EINTR) continue;
            reportRuntimeError("Capture failed", errno);
            return;
        }
        // Checked before any frame, so a stop request wins over waiting pictures.
        if (fds[1].revents) return;
        if (ready == 0) continue;

        // Take the newest filled buffer and give the older ones straight back: late frames are dropped.
        std::optional<v4l2_buffer> newest;
        for (;;) {
            v4l2_buffer buffer{};
            buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            buffer.memory = V4L2_MEMORY_MMAP;
            if (xioctl(fd_, VIDIOC_DQBUF, &buffer) == 0) {
                // With three filled buffers, the first two are queued again here and the third is
                // kept.
                if (newest) xioctl(fd_, VIDIOC_QBUF, &*newest);
                newest = buffer;
                // Another only while one is ready: libv4l2 reports every EAGAIN on stderr.
                pollfd more{fd_, POLLIN, 0};
                if (::poll(&more, 1, 0) == 1 && (more.revents & POLLIN)) continue;
                break;
            }
            if (errno == EAGAIN) break;
            int error = errno;
            // The held buffer will not be delivered, so it goes back to the driver before the
            // thread ends.
            if (newest) xioctl(fd_, VIDIOC_QBUF, &*newest);
            if (error == ENODEV) {
                qCInfo(lcCamera, "%s went away", device_.c_str());
                if (events_.disconnected) events_.disconnected(device_);
            } else {
                reportRuntimeError("Capture failed", error);
            }
            return;
        }
        if (!newest) continue;

        std::optional<std::pair<int, int>> size;
        double last;
        {
            // Held only for the copies, so setOutputSize never waits for a capture or a
            // conversion.
            std::lock_guard lock(mutex_);
            size = outputSize_;
            last = lastTimestamp_;
        }
        bool monotonic = (newest->flags & V4L2_BUF_FLAG_TIMESTAMP_MASK) == V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC;
        double driverTime = newest->timestamp.tv_sec + newest->timestamp.tv_usec / 1e6;
        double timestamp = v4l2::frameTimestamp(monotonic, driverTime, monotonicNow(), last);

        // The bytes are copied as they are and the buffer goes straight back to the camera;
        // decoding waits until the service takes the frame. A damaged buffer goes on without
        // pixels, and is dropped there.
        auto raw = std::make_shared<RawFrame>();
        raw->pixelFormat = pixelFormat_;
        raw->width = width_;
        raw->height = height_;
        raw->bytesPerLine = bytesPerLine_;
        const auto& buffer = buffers_[newest->index];
        // Limits the copy to the mapped length, whatever byte count the driver reports.
        const std::size_t used = std::min<std::size_t>(newest->bytesused, buffer.length);
        // The last row needs no padding. YUYV at 1280×720 with a 2624-byte stride needs 2624 × 719
        // + 2560 = 1889216 bytes. Compressed data has no expected length, so one byte is enough to
        // try.
        const std::size_t needed = pixelFormat_ == V4L2_PIX_FMT_MJPEG
                                       ? 1
                                       : std::size_t(bytesPerLine_) * (height_ - 1) +
                                             std::size_t(width_) * (pixelFormat_ == V4L2_PIX_FMT_YUYV ? 2 : 3);
        const bool intact = used >= needed && !(newest->flags & V4L2_BUF_FLAG_ERROR);
        if (intact) raw->data.assign(static_cast<const std::uint8_t*>(buffer.start), static_cast<const std::uint8_t*>(buffer.start) + used);
        // Only after the copy, since the driver may overwrite the buffer as soon as it is queued.
        xioctl(fd_, VIDIOC_QBUF, &*newest);
        {
            std::lock_guard lock(mutex_);
            lastTimestamp_ = timestamp;
        }
        // Captures no `this`: the bytes, the size and the shared counters travel with the frame,
        // so converting it reads no backend fields. The counter rises only for intact frames that
        // are actually taken.
        sink_->offer({timestamp, [raw, size, intact, converted = converted_, said = saidTooLarge_] {
                          if (!intact) return Frame{};
                          ++*converted;
                          return convert(*raw, size, *said);
                      }});
    }
}

void V4l2Backend::watchUnplugging() {
    udev* context = udev_new();
    // The "udev" source delivers events after udev has handled them, so a new node normally has
    // its permissions set when it is reported.
    udev_monitor* monitor = context ? udev_monitor_new_from_netlink(context, "udev") : nullptr;
    if (!monitor || udev_monitor_filter_add_match_subsystem_devtype(monitor, "video4linux", nullptr) < 0 ||
        udev_monitor_enable_receiving(monitor) < 0) {
        qCWarning(lcCamera, "Cannot watch for unplugged cameras through udev");
        if (monitor) udev_monitor_unref(monitor);
        if (context) udev_unref(context);
        return;
    }
    pollfd fds[2] = {{udev_monitor_get_fd(monitor), POLLIN, 0}, {udevStop_, POLLIN, 0}};
    for (;;) {
        // No timeout: the thread sleeps until a device event or the stop eventfd wakes it.
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents) break;
        udev_device* device = udev_monitor_receive_device(monitor);
        if (!device) continue;
        const char* action = udev_device_get_action(device);
        const char* node = udev_device_get_devnode(device);
        // Called on this thread. A camera unplugged while streaming can be reported here and by
        // capture, so the receiver may hear of it twice.
        if (action && node && std::strcmp(action, "remove") == 0 && events_.disconnected) events_.disconnected(node);
        // Nodes are not probed here, so one that cannot capture is reported as well.
        if (action && node && std::strcmp(action, "add") == 0 && events_.appeared) events_.appeared(node);
        // Comes after the callbacks because `action` and `node` point into the device object.
        udev_device_unref(device);
    }
    udev_monitor_unref(monitor);
    udev_unref(context);
}

}  // namespace corvane
