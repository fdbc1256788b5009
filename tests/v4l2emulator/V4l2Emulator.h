#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

// A Video4Linux2 camera in memory, for tests and benchmarks without camera hardware. Loaded with
// LD_PRELOAD (or linked), it answers the open, ioctl, mmap, poll and close calls of one fake device
// node, also when libv4l2 makes them through syscall(), and lists the node in its folder. Every other
// file goes to the system as usual.
//
// A program started with the library preloaded takes its device from the environment variable
// CORVANE_V4L2_EMULATOR, in the form `parse` reads.
namespace corvane::v4l2emulator {

struct FrameSize {
    unsigned width = 0;
    unsigned height = 0;
    std::vector<unsigned> rates;  // frames per second, discrete
};

struct PixelFormat {
    std::uint32_t fourcc = 0;  // V4L2_PIX_FMT_MJPEG or V4L2_PIX_FMT_YUYV
    std::vector<FrameSize> sizes;
};

struct Device {
    std::string node = "/dev/video0";
    std::vector<PixelFormat> formats;
    // BGR pictures the camera films in turn, one per frame, scaled to the frame size; a grey
    // gradient when empty.
    std::vector<cv::Mat> images;
    // Another program streams from the camera: it opens, but refuses a format and buffers.
    bool busy = false;
    // Many drivers refuse a new frame rate while streaming (EBUSY); this one does unless set.
    bool changesRateWhileStreaming = false;
};

// What the camera was asked to do, for checks.
struct Status {
    int openHandles = 0;
    bool streaming = false;
    std::uint32_t fourcc = 0;
    unsigned width = 0;
    unsigned height = 0;
    unsigned rate = 0;
    long framesFilled = 0;  // buffers the camera filled
    long framesTaken = 0;   // buffers the program dequeued
    int streamStarts = 0;
    int refusedRateChanges = 0;
};

// The node appears with this device; an earlier device goes away as if unplugged.
void install(Device device);
// The camera is unplugged: the node disappears and every call on an open handle answers ENODEV.
void unplug();
void setBusy(bool busy);
Status status();

// "node=/dev/video0;format=MJPG 1280x720@30/15 640x480@30;format=YUYV 640x480@30/15;image=a.jpg"
// (images are file paths). Throws std::invalid_argument.
Device parse(const std::string& text);

}  // namespace corvane::v4l2emulator
