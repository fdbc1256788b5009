/*
 * Puts a make-believe V4L2 capture camera at a configured path by standing in front of the C
 * library's file calls; calls for other files go on to the system. The exported functions at the
 * end ask one shared Emulator whether a path or descriptor is its own. A program then opens a
 * handle, sets a format, requests, maps and queues buffers and starts the stream, and a producer
 * thread fills queued buffers with prepared pictures on a clock. One mutex guards the camera's
 * state, and one condition variable links producer, waiting readers and shutdown.
 */
#include "v4l2emulator/V4l2Emulator.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace corvane::v4l2emulator {

namespace {

template <typename F>
F real(const char* name) {
    // RTLD_NEXT finds the next definition after this library's own. A plain call by name would
    // land in the interposed function again and recurse.
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

using SyscallFn = long (*)(long, ...);
using OpenFn = int (*)(const char*, int, ...);
using OpenatFn = int (*)(int, const char*, int, ...);
using CloseFn = int (*)(int);
using IoctlFn = int (*)(int, unsigned long, ...);
using MmapFn = void* (*)(void*, size_t, int, int, int, off_t);
using MunmapFn = int (*)(void*, size_t);
using AccessFn = int (*)(const char*, int);
using OpendirFn = DIR* (*)(const char*);
using FdopendirFn = DIR* (*)(int);
using ReaddirFn = dirent* (*)(DIR*);
using Readdir64Fn = dirent64* (*)(DIR*);
using ClosedirFn = int (*)(DIR*);

// One capture buffer. Its pages live in a memfd so that they can be mapped twice: once for the
// emulator, which writes pictures, and again for the program, which reads the same pages.
struct Buffer {
    int memfd = -1;
    void* memory = nullptr;
    std::size_t length = 0;
    // Counted up by mmap and down by unmapped; while it is above zero, REQBUFS refuses to free or
    // replace the buffers.
    int mappings = 0;  // the program's
    v4l2_buffer info{};
};

// The flags given to open. DQBUF looks here for O_NONBLOCK, because the eventfd behind the handle
// is nonblocking whatever the program asked for.
struct Handle {
    int flags = 0;
};

// Set while the emulator itself works (encoding pictures loads codecs, which open files): its own
// calls go to the system.
thread_local bool working = false;

class Emulator {
public:
    // Cheap check for every intercepted call: nothing is emulated until a device is installed.
    std::atomic<bool> active = false;

    // Replaces the current camera, if there is one, and resets the counters. The old stream is
    // stopped first, since its thread reads the device state that is about to change.
    void install(Device device) {
        std::unique_lock lock(mutex_);
        goAway(lock);
        device_ = std::move(device);
        unplugged_ = false;
        status_ = {};
        if (device_->formats.empty() || device_->formats[0].sizes.empty() || device_->formats[0].sizes[0].rates.empty())
            throw std::invalid_argument("an emulated camera needs a format with a size and a rate");
        // The first format, its first size and that size's first rate are the state a program
        // finds before it sets anything, so their order in the Device matters.
        const auto& first = device_->formats[0];
        fourcc_ = first.fourcc;
        width_ = first.sizes[0].width;
        height_ = first.sizes[0].height;
        rate_ = first.sizes[0].rates[0];
        // "/dev/video7" splits into the folder "/dev" and the name "video7". For a node directly
        // under the root the slash is at 0, and the folder is kept as "/" rather than becoming
        // empty.
        const auto slash = device_->node.rfind('/');
        folder_ = device_->node.substr(0, slash == 0 ? 1 : slash);
        name_ = device_->node.substr(slash + 1);
        // Set last, so that intercepted calls start asking about the node once its path, folder
        // and format are in place.
        active = true;
    }

    // The device description stays stored; the unplugged flag alone hides the node from open,
    // access and folder listings.
    void unplug() {
        std::unique_lock lock(mutex_);
        goAway(lock);
    }

    // A busy camera refuses S_FMT, S_PARM and REQBUFS with EBUSY. Queries, TRY_FMT and a stream
    // that is already running go on as before.
    void setBusy(bool busy) {
        std::lock_guard lock(mutex_);
        if (device_) device_->busy = busy;
    }

    // Joins the counters, which run since the last install, with the live state, all under one
    // lock so that the values belong together.
    Status status() {
        std::lock_guard lock(mutex_);
        Status s = status_;
        s.openHandles = static_cast<int>(handles_.size());
        s.streaming = streaming_;
        s.fourcc = fourcc_;
        s.width = width_;
        s.height = height_;
        s.rate = rate_;
        return s;
    }

    // Matches the path as text, so another spelling of the same file is not recognised. The
    // working test must come before the lock: a thread inside ioctl already holds this
    // non-recursive mutex and would block on itself.
    bool isNode(const char* path) {
        if (!active || working || !path) return false;
        std::lock_guard lock(mutex_);
        return device_ && !unplugged_ && device_->node == path;
    }
    // Does not look at the unplugged state: handles opened earlier must still reach the emulator
    // to be told ENODEV.
    bool isFake(int fd) {
        if (!active || working) return false;
        std::lock_guard lock(mutex_);
        return handles_.count(fd) > 0;
    }
    bool listsNodeIn(const char* folder) {
        if (!active || working || !folder) return false;
        std::lock_guard lock(mutex_);
        return device_ && !unplugged_ && std::string(folder) == folder_;
    }
    std::string nodeName() {
        std::lock_guard lock(mutex_);
        return name_;
    }

    // The handle is an eventfd: poll on it works as on a real node, readable while a filled buffer
    // waits or after the camera went away.
    int open(int flags) {
        std::lock_guard lock(mutex_);
        if (!device_ || unplugged_) return fail(ENOENT);
        // Nonblocking because the emulator reads and writes it while holding the mutex, where a
        // blocking call would stall the producer and the other callers.
        const int fd = ::eventfd(0, EFD_NONBLOCK | ((flags & O_CLOEXEC) ? EFD_CLOEXEC : 0));
        if (fd < 0) return -1;
        handles_[fd] = {flags};
        return fd;
    }

    // Closing the handle that owns the buffers ends the stream and frees them; closing another
    // handle leaves the stream alone.
    int close(int fd) {
        std::unique_lock lock(mutex_);
        if (owner_ == fd) {
            // The producer must be gone before the buffers are, because it copies pictures into
            // their memory.
            stopStreaming(lock);
            freeBuffers();
        }
        // Forgotten before the descriptor is really closed. In the other order, another thread
        // could open a file, get the same number and have it taken for a camera handle.
        handles_.erase(fd);
        lock.unlock();
        return real<CloseFn>("close")(fd);
    }

    // Maps a buffer into the program. The offset is not a file position but the token QUERYBUF
    // reported, and it must match a buffer exactly; the length may be shorter than the buffer.
    void* mmap(std::size_t length, int prot, int flags, int fd, off_t offset) {
        std::lock_guard lock(mutex_);
        if (unplugged_) return failPointer(ENODEV);
        for (auto& buffer : buffers_) {
            if (buffer.info.m.offset == offset && length <= buffer.length && owner_ == fd) {
                // The buffer's own memfd is mapped from its start, in place of the eventfd the
                // program named. The producer's writes to those pages then show up in the program.
                void* address = real<MmapFn>("mmap")(nullptr, length, prot, flags, buffer.memfd, 0);
                if (address != MAP_FAILED) {
                    ++buffer.mappings;
                    mappings_[address] = buffer.info.index;
                }
                return address;
            }
        }
        return failPointer(EINVAL);
    }

    // The program's mappings of buffers: a buffer still mapped cannot be freed.
    void unmapped(void* address) {
        if (!active) return;
        std::lock_guard lock(mutex_);
        auto it = mappings_.find(address);
        // Looked up by start address. Addresses that mmap did not hand out, which is the case for
        // ordinary memory, are left alone.
        if (it == mappings_.end()) return;
        if (it->second < buffers_.size()) --buffers_[it->second].mappings;
        mappings_.erase(it);
    }

    // Runs one request under the mutex. The guard object clears the working flag on each way out,
    // including an exception from the picture code.
    int ioctl(int fd, unsigned long request, void* argument) {
        std::unique_lock lock(mutex_);
        // Must be set before handle runs: STREAMON encodes pictures, and files opened on the way
        // would otherwise come back into isNode and wait for the mutex held here.
        working = true;
        struct Done {
            ~Done() { working = false; }
        } done;
        const int result = handle(fd, request, argument, lock);
        if (std::getenv("CORVANE_V4L2_EMULATOR_TRACE"))
            std::fprintf(stderr, "emulator: ioctl %d %#lx -> %d (%s)\n", fd, request, result, result ? std::strerror(errno) : "");
        return result;
    }

private:
    int handle(int fd, unsigned long request, void* argument, std::unique_lock<std::mutex>& lock) {
        // Tested ahead of the request, so after an unplug even a plain query fails with ENODEV.
        if (unplugged_ || !device_) return fail(ENODEV);
        switch (request) {
        case VIDIOC_QUERYCAP: return queryCapabilities(static_cast<v4l2_capability*>(argument));
        case VIDIOC_ENUM_FMT: return enumerateFormats(static_cast<v4l2_fmtdesc*>(argument));
        case VIDIOC_ENUM_FRAMESIZES: return enumerateSizes(static_cast<v4l2_frmsizeenum*>(argument));
        case VIDIOC_ENUM_FRAMEINTERVALS: return enumerateIntervals(static_cast<v4l2_frmivalenum*>(argument));
        case VIDIOC_G_FMT: return getFormat(static_cast<v4l2_format*>(argument));
        // TRY_FMT and S_FMT share the same matching; the last argument decides whether the answer
        // is also stored.
        case VIDIOC_TRY_FMT: return setFormat(static_cast<v4l2_format*>(argument), false);
        case VIDIOC_S_FMT: return setFormat(static_cast<v4l2_format*>(argument), true);
        case VIDIOC_G_PARM: return getParameters(static_cast<v4l2_streamparm*>(argument));
        case VIDIOC_S_PARM: return setParameters(static_cast<v4l2_streamparm*>(argument));
        case VIDIOC_REQBUFS: return requestBuffers(fd, static_cast<v4l2_requestbuffers*>(argument), lock);
        case VIDIOC_QUERYBUF: return queryBuffer(fd, static_cast<v4l2_buffer*>(argument));
        case VIDIOC_QBUF: return queueBuffer(fd, static_cast<v4l2_buffer*>(argument));
        case VIDIOC_DQBUF: return dequeueBuffer(fd, static_cast<v4l2_buffer*>(argument), lock);
        case VIDIOC_STREAMON: return streamOn(fd, static_cast<int*>(argument));
        case VIDIOC_STREAMOFF: return streamOff(fd, static_cast<int*>(argument), lock);
        case VIDIOC_G_INPUT: *static_cast<int*>(argument) = 0; return 0;
        case VIDIOC_S_INPUT: return *static_cast<int*>(argument) == 0 ? 0 : fail(EINVAL);
        case VIDIOC_ENUMINPUT: {
            auto* input = static_cast<v4l2_input*>(argument);
            if (input->index != 0) return fail(EINVAL);
            // Saved because the struct is cleared next and the index is the program's input, which
            // must be returned with the answer.
            const unsigned index = input->index;
            *input = {};
            input->index = index;
            std::snprintf(reinterpret_cast<char*>(input->name), sizeof input->name, "Camera");
            input->type = V4L2_INPUT_TYPE_CAMERA;
            return 0;
        }
        // The control calls are known but there are no controls, hence EINVAL. ENOTTY below is for
        // requests the camera does not implement at all.
        case VIDIOC_QUERYCTRL:
        case VIDIOC_QUERY_EXT_CTRL:
        case VIDIOC_G_CTRL:
        case VIDIOC_S_CTRL:
        case VIDIOC_G_EXT_CTRLS:
        case VIDIOC_S_EXT_CTRLS:
        case VIDIOC_TRY_EXT_CTRLS:
        case VIDIOC_QUERYMENU: return fail(EINVAL);
        default: return fail(ENOTTY);
        }
    }

    static int fail(int error) {
        errno = error;
        return -1;
    }
    static void* failPointer(int error) {
        errno = error;
        return MAP_FAILED;
    }

    const PixelFormat* format(std::uint32_t fourcc) const {
        for (const auto& f : device_->formats)
            if (f.fourcc == fourcc) return &f;
        return nullptr;
    }
    // Exact match of format, width and height; null if the format is unknown or lacks that size.
    const FrameSize* size(std::uint32_t fourcc, unsigned width, unsigned height) const {
        if (const auto* f = format(fourcc))
            for (const auto& s : f->sizes)
                if (s.width == width && s.height == height) return &s;
        return nullptr;
    }
    // Two bytes per pixel, which is exact for YUYV and serves as the room given to a JPEG picture.
    // 640x480 gives 614400 bytes.
    std::size_t imageSize() const { return std::size_t(width_) * height_ * 2; }

    int queryCapabilities(v4l2_capability* caps) const {
        *caps = {};
        std::snprintf(reinterpret_cast<char*>(caps->driver), sizeof caps->driver, "corvane-emulator");
        std::snprintf(reinterpret_cast<char*>(caps->card), sizeof caps->card, "Emulated camera");
        std::snprintf(reinterpret_cast<char*>(caps->bus_info), sizeof caps->bus_info, "platform:emulator");
        caps->version = 0x060100;
        caps->device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
        // The DEVICE_CAPS bit tells the program that the device_caps field is filled in.
        caps->capabilities = caps->device_caps | V4L2_CAP_DEVICE_CAPS;
        return 0;
    }

    // Programs count the index up from 0 until EINVAL ends the list; the sizes and intervals below
    // work the same way.
    int enumerateFormats(v4l2_fmtdesc* description) const {
        if (description->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || description->index >= device_->formats.size())
            return fail(EINVAL);
        const auto& f = device_->formats[description->index];
        const unsigned index = description->index;
        *description = {};
        description->index = index;
        description->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        description->pixelformat = f.fourcc;
        description->flags = f.fourcc == V4L2_PIX_FMT_MJPEG ? V4L2_FMT_FLAG_COMPRESSED : 0;
        std::snprintf(reinterpret_cast<char*>(description->description), sizeof description->description, "%s",
                      f.fourcc == V4L2_PIX_FMT_MJPEG ? "Motion-JPEG" : "YUYV 4:2:2");
        return 0;
    }

    int enumerateSizes(v4l2_frmsizeenum* sizes) const {
        const auto* f = format(sizes->pixel_format);
        if (!f || sizes->index >= f->sizes.size()) return fail(EINVAL);
        sizes->type = V4L2_FRMSIZE_TYPE_DISCRETE;
        sizes->discrete = {f->sizes[sizes->index].width, f->sizes[sizes->index].height};
        return 0;
    }

    // Lists the rates of one exact size; a size that ENUM_FRAMESIZES does not report gets EINVAL
    // at once.
    int enumerateIntervals(v4l2_frmivalenum* intervals) const {
        const auto* s = size(intervals->pixel_format, intervals->width, intervals->height);
        if (!s || intervals->index >= s->rates.size()) return fail(EINVAL);
        intervals->type = V4L2_FRMIVAL_TYPE_DISCRETE;
        // V4L2 speaks of time per frame, not frames per second, so a rate of 30 is reported as
        // 1/30.
        intervals->discrete = {1, s->rates[intervals->index]};
        return 0;
    }

    // Fills the answer shared by G_FMT, TRY_FMT and S_FMT, overwriting whatever the program passed
    // in.
    void describe(v4l2_pix_format& pix, std::uint32_t fourcc, unsigned width, unsigned height) const {
        pix = {};
        pix.width = width;
        pix.height = height;
        pix.pixelformat = fourcc;
        pix.field = V4L2_FIELD_NONE;
        // A compressed picture has no fixed line length, so it reports 0. A YUYV line of 640
        // pixels takes 1280 bytes.
        pix.bytesperline = fourcc == V4L2_PIX_FMT_YUYV ? width * 2 : 0;
        pix.sizeimage = width * height * 2;
        pix.colorspace = fourcc == V4L2_PIX_FMT_MJPEG ? V4L2_COLORSPACE_JPEG : V4L2_COLORSPACE_SRGB;
    }

    int getFormat(v4l2_format* f) const {
        if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
        describe(f->fmt.pix, fourcc_, width_, height_);
        return 0;
    }

    // Like a driver: an unknown format becomes the first, a size the nearest the format has.
    int setFormat(v4l2_format* f, bool apply) {
        if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
        // The buffers were sized for the current format, so it cannot change until they are freed.
        // TRY_FMT changes nothing and is answered regardless.
        if (apply && (device_->busy || !buffers_.empty())) return fail(EBUSY);
        const PixelFormat* chosen = format(f->fmt.pix.pixelformat);
        if (!chosen) chosen = &device_->formats[0];
        const FrameSize* best = nullptr;
        long bestDistance = 0;
        for (const auto& s : chosen->sizes) {
            // Distance is the width difference plus the height difference. Asked for 1000x700 with
            // 640x480 and 1280x720 on offer, the sums are 580 and 300, so 1280x720 wins. On a tie
            // the size listed first stays, because the comparison is strict.
            const long distance = std::labs(long(s.width) - long(f->fmt.pix.width)) + std::labs(long(s.height) - long(f->fmt.pix.height));
            if (!best || distance < bestDistance) {
                best = &s;
                bestDistance = distance;
            }
        }
        describe(f->fmt.pix, chosen->fourcc, best->width, best->height);
        if (apply) {
            fourcc_ = chosen->fourcc;
            width_ = best->width;
            height_ = best->height;
            // The rate survives a format change if the new size offers it; otherwise it falls back
            // to that size's first rate, so that rate_ stays one the size has.
            if (std::find(best->rates.begin(), best->rates.end(), rate_) == best->rates.end()) rate_ = best->rates[0];
        }
        return 0;
    }

    int getParameters(v4l2_streamparm* parm) const {
        if (parm->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
        parm->parm.capture = {};
        parm->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
        parm->parm.capture.timeperframe = {1, rate_};
        parm->parm.capture.readbuffers = 2;
        return 0;
    }

    // Picks the offered rate nearest to the one asked for and writes the choice back, so the
    // program must read the struct to learn what it got.
    int setParameters(v4l2_streamparm* parm) {
        if (parm->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
        if (device_->busy) return fail(EBUSY);
        // Depends on the device description: some cameras take a new rate during a stream, others
        // refuse. Refusals are counted for status().
        if (streaming_ && !device_->changesRateWhileStreaming) {
            ++status_.refusedRateChanges;
            return fail(EBUSY);
        }
        const auto& asked = parm->parm.capture.timeperframe;
        // Turns the interval back into a rate: 1/25 becomes 25, and from 15 and 30 the nearer 30
        // is chosen. A zero numerator would divide by zero, so it counts as 0, which selects the
        // lowest rate.
        const double wanted = asked.numerator ? double(asked.denominator) / asked.numerator : 0;
        if (const auto* s = size(fourcc_, width_, height_)) {
            unsigned best = s->rates[0];
            for (unsigned r : s->rates)
                if (std::abs(r - wanted) < std::abs(best - wanted)) best = r;
            // The producer reads the rate anew for each frame, so a change during a stream takes
            // effect without a restart.
            rate_ = best;
        }
        return getParameters(parm);
    }

    // Allocates the buffers and makes this handle their owner, or with a count of 0 ends the
    // stream and frees them. While one handle owns buffers, others get EBUSY.
    int requestBuffers(int fd, v4l2_requestbuffers* request, std::unique_lock<std::mutex>& lock) {
        if (request->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || request->memory != V4L2_MEMORY_MMAP) return fail(EINVAL);
        if (device_->busy) return fail(EBUSY);
        if (owner_ >= 0 && owner_ != fd) return fail(EBUSY);
        if (request->count == 0) {
            for (const auto& buffer : buffers_)
                if (buffer.mappings > 0) return fail(EBUSY);
            stopStreaming(lock);
            freeBuffers();
            return 0;
        }
        if (streaming_) return fail(EBUSY);
        if (!buffers_.empty()) {
            for (const auto& buffer : buffers_)
                if (buffer.mappings > 0) return fail(EBUSY);
            freeBuffers();
        }
        // Written back to the request, so the program sees what it really got: asking for 1 gives
        // 2, asking for 20 gives 8.
        request->count = std::clamp(request->count, 2u, 8u);
        // Rounded up to whole 4096-byte pages. 320x180 needs 115200 bytes, a little over 28 pages,
        // so the buffer gets 29, or 118784 bytes.
        const std::size_t pages = (imageSize() + 4095) / 4096 * 4096;
        for (unsigned i = 0; i < request->count; ++i) {
            Buffer buffer;
            buffer.memfd = ::memfd_create("emulated-camera-buffer", MFD_CLOEXEC);
            if (buffer.memfd < 0 || ::ftruncate(buffer.memfd, off_t(pages)) != 0) return fail(ENOMEM);
            buffer.memory = real<MmapFn>("mmap")(nullptr, pages, PROT_READ | PROT_WRITE, MAP_SHARED, buffer.memfd, 0);
            buffer.length = pages;
            buffer.info.index = i;
            buffer.info.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            buffer.info.memory = V4L2_MEMORY_MMAP;
            buffer.info.length = unsigned(pages);
            // Offsets are spaced by the buffer size, so they differ between buffers and mmap can
            // tell from the offset alone which one is meant.
            buffer.info.m.offset = i * unsigned(pages);
            buffers_.push_back(buffer);
        }
        owner_ = fd;
        return 0;
    }

    // Drops the buffers and what refers to them by index, and leaves no owner. The producer must
    // already be stopped. Pages the program still has mapped stay valid, since a mapping outlives
    // the descriptor it was made from.
    void freeBuffers() {
        for (auto& buffer : buffers_) {
            real<MunmapFn>("munmap")(buffer.memory, buffer.length);
            real<CloseFn>("close")(buffer.memfd);
        }
        buffers_.clear();
        mappings_.clear();
        queued_.clear();
        filled_.clear();
        owner_ = -1;
    }

    int queryBuffer(int fd, v4l2_buffer* buffer) const {
        if (fd != owner_ || buffer->index >= buffers_.size()) return fail(EINVAL);
        *buffer = describe(buffer->index);
        return 0;
    }

    // Works out the state flags from the queues at the moment of asking, rather than storing them
    // where they could go stale. The rest comes from the info the producer last wrote.
    v4l2_buffer describe(unsigned index) const {
        v4l2_buffer info = buffers_[index].info;
        info.flags &= ~(V4L2_BUF_FLAG_MAPPED | V4L2_BUF_FLAG_QUEUED | V4L2_BUF_FLAG_DONE);
        if (buffers_[index].mappings > 0) info.flags |= V4L2_BUF_FLAG_MAPPED;
        if (std::count(queued_.begin(), queued_.end(), index)) info.flags |= V4L2_BUF_FLAG_QUEUED;
        if (std::count(filled_.begin(), filled_.end(), index)) info.flags |= V4L2_BUF_FLAG_DONE;
        return info;
    }

    int queueBuffer(int fd, v4l2_buffer* buffer) {
        if (fd != owner_ || buffer->index >= buffers_.size()) return fail(EINVAL);
        const unsigned index = buffer->index;
        // A buffer is either queued, filled or with the program. Queueing it twice would let the
        // producer overwrite a picture still waiting to be taken.
        if (std::count(queued_.begin(), queued_.end(), index) || std::count(filled_.begin(), filled_.end(), index))
            return fail(EINVAL);
        queued_.push_back(index);
        wake_.notify_all();
        return 0;
    }

    // Hands out the oldest filled buffer. The handle's open flags decide between waiting for one
    // and failing with EAGAIN.
    int dequeueBuffer(int fd, v4l2_buffer* buffer, std::unique_lock<std::mutex>& lock) {
        if (fd != owner_ || !streaming_) return fail(EINVAL);
        if (filled_.empty() && !(handles_[fd].flags & O_NONBLOCK)) {
            // Waiting releases the mutex, so the producer can fill a buffer and other threads can
            // queue, stop or unplug meanwhile. That is why the state is tested again afterwards.
            wake_.wait(lock, [&] { return !filled_.empty() || !streaming_ || unplugged_; });
            // Tested before streaming_, because unplugging stops the stream too and the program
            // should learn the real cause, ENODEV.
            if (unplugged_) return fail(ENODEV);
            if (!streaming_) return fail(EINVAL);
        }
        if (filled_.empty()) return fail(EAGAIN);
        const unsigned index = filled_.front();
        // Removed before describe runs, so the returned flags no longer say DONE: the buffer now
        // belongs to the program.
        filled_.pop_front();
        *buffer = describe(index);
        ++status_.framesTaken;
        // The producer adds 1 to the eventfd per filled buffer, and one read sets the whole count
        // back to 0. Reading after the last buffer alone keeps poll readable while others wait.
        if (filled_.empty()) {
            std::uint64_t count;
            [[maybe_unused]] auto n = ::read(fd, &count, sizeof count);
        }
        return 0;
    }

    int streamOn(int fd, const int* type) {
        if (*type != V4L2_BUF_TYPE_VIDEO_CAPTURE || fd != owner_ || buffers_.empty()) return fail(EINVAL);
        // A second STREAMON succeeds without effect. Starting another thread here would assign
        // over a running std::thread, which terminates the program.
        if (streaming_) return 0;
        // Done before the thread exists, so the producer finds a finished list and has just a copy
        // to make per frame.
        encodeFrames();
        streaming_ = true;
        ++status_.streamStarts;
        // The new thread first waits for the mutex this call still holds, so it begins once
        // STREAMON is done.
        producer_ = std::thread([this] { produce(); });
        return 0;
    }

    int streamOff(int fd, const int* type, std::unique_lock<std::mutex>& lock) {
        if (*type != V4L2_BUF_TYPE_VIDEO_CAPTURE || fd != owner_) return fail(EINVAL);
        // Comes before the queues are emptied; a producer still running could put another buffer
        // into the filled queue.
        stopStreaming(lock);
        // Every buffer returns to the program.
        queued_.clear();
        filled_.clear();
        return 0;
    }

    // Ends the producer and returns once its thread has finished. It may be called with no stream
    // running. The caller's lock is given up during the join, so state read earlier may have
    // changed on return.
    void stopStreaming(std::unique_lock<std::mutex>& lock) {
        streaming_ = false;
        wake_.notify_all();
        if (producer_.joinable()) {
            // Moved to a local while still locked, so that a second caller arriving during the
            // join finds nothing to join.
            std::thread producer = std::move(producer_);
            // The producer needs the mutex to wake from its wait and see that it should stop;
            // joining with the lock held would deadlock.
            lock.unlock();
            producer.join();
            lock.lock();
        }
    }

    // Unplugged or replaced: open handles answer ENODEV and wake their pollers.
    void goAway(std::unique_lock<std::mutex>& lock) {
        if (!device_) return;
        // Set before the stream stops, so that a DQBUF woken by the stop already sees the camera
        // as gone.
        unplugged_ = true;
        stopStreaming(lock);
        for (const auto& [fd, handle] : handles_) {
            std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
        }
    }

    // The pictures in the current format, once per stream.
    void encodeFrames() {
        // The producer reads this list, so it may be rebuilt only while no stream runs; streamOn
        // is the one caller and sees to that.
        frames_.clear();
        std::vector<cv::Mat> pictures = device_->images;
        if (pictures.empty()) {
            cv::Mat gradient(int(height_), int(width_), CV_8UC3);
            // Without configured images a vertical gradient is made. In OpenCV's blue, green, red
            // order the top row is (0, 128, 255), and blue rises as red falls on the way down.
            for (int y = 0; y < gradient.rows; ++y)
                gradient.row(y).setTo(cv::Scalar(255.0 * y / gradient.rows, 128, 255 - 255.0 * y / gradient.rows));
            pictures.push_back(gradient);
        }
        for (const auto& picture : pictures) {
            cv::Mat scaled;
            // Brings the picture to exactly the stream's size, without keeping its proportions.
            cv::resize(picture, scaled, cv::Size(int(width_), int(height_)), 0, 0, cv::INTER_AREA);
            std::vector<std::uint8_t> data;
            if (fourcc_ == V4L2_PIX_FMT_MJPEG) {
                cv::imencode(".jpg", scaled, data, {cv::IMWRITE_JPEG_QUALITY, 90});
            } else {
                data = toYuyv(scaled);
            }
            frames_.push_back(std::move(data));
        }
    }

    // BT.601 studio range, two pixels in four bytes: Y0 U Y1 V.
    static std::vector<std::uint8_t> toYuyv(const cv::Mat& bgr) {
        std::vector<std::uint8_t> out(bgr.total() * 2);
        std::size_t o = 0;
        for (int y = 0; y < bgr.rows; ++y) {
            const auto* row = bgr.ptr<cv::Vec3b>(y);
            for (int x = 0; x + 1 < bgr.cols; x += 2) {
                int u = 0, v = 0, luma[2];
                for (int k = 0; k < 2; ++k) {
                    const int b = row[x + k][0], g = row[x + k][1], r = row[x + k][2];
                    // Integer arithmetic in 1/256 steps; adding 128 rounds. White gives (220 * 255
                    // + 128) >> 8 = 219, plus 16 is 235; black gives 16.
                    luma[k] = ((66 * r + 129 * g + 25 * b + 128) >> 8) + 16;
                    // Both pixels share one U and one V, so the two values are summed here and
                    // halved when stored. Two white pixels sum to 256, which stores the neutral
                    // 128.
                    u += ((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128;
                    v += ((112 * r - 94 * g - 18 * b + 128) >> 8) + 128;
                }
                out[o++] = std::uint8_t(luma[0]);
                out[o++] = std::uint8_t(u / 2);
                out[o++] = std::uint8_t(luma[1]);
                out[o++] = std::uint8_t(v / 2);
            }
        }
        return out;
    }

    // The camera's clock: one frame per period into the oldest queued buffer; with none queued
    // the frame is lost, as on a real camera.
    void produce() {
        std::unique_lock lock(mutex_);
        auto next = std::chrono::steady_clock::now();
        long sequence = 0;
        while (streaming_) {
            // True means the stream was stopped. A timeout gives false and a frame is due; a
            // notification meant for a DQBUF waiter just goes back to waiting.
            if (wake_.wait_until(lock, next, [&] { return !streaming_; })) break;
            const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(1.0 / rate_));
            // The frame carries the time it was due, not the time the thread woke, so timestamps
            // stay evenly spaced despite scheduling delays.
            const auto stamp = next;
            next += period;
            const auto now = std::chrono::steady_clock::now();
            // With a period of 100 ms and a frame due at 1000, next is now 1100. Waking at 1150
            // keeps that and catches up; waking at 1250 is past 1200, so the clock restarts from
            // 1250.
            if (now > next + period) next = now;  // fell behind: skip frames rather than burst
            // Counted before the check for a free buffer, so a lost frame leaves a gap in the
            // numbers the program sees.
            ++sequence;
            if (queued_.empty() || frames_.empty()) continue;
            const unsigned index = queued_.front();
            queued_.pop_front();
            Buffer& buffer = buffers_[index];
            // The pictures repeat in a circle by frame number: with three of them, frame 3 shows
            // index 0 and frame 4 index 1. A lost frame skips its picture too.
            const auto& data = frames_[std::size_t(sequence) % frames_.size()];
            std::memcpy(buffer.memory, data.data(), std::min(data.size(), buffer.length));
            const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(stamp.time_since_epoch()).count();
            // Tells the program how much of the buffer is picture; a JPEG usually fills just part
            // of it. The cap at the buffer's length matches the copy above.
            buffer.info.bytesused = unsigned(std::min(data.size(), buffer.length));
            buffer.info.flags = V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC;
            buffer.info.field = V4L2_FIELD_NONE;
            // Splits microseconds into seconds and remainder: 12345678 becomes 12 s and 345678 us.
            buffer.info.timestamp = {micros / 1000000, micros % 1000000};
            buffer.info.sequence = unsigned(sequence);
            filled_.push_back(index);
            ++status_.framesFilled;
            std::uint64_t one = 1;
            // Makes the owner's handle readable for poll; the notification below serves threads
            // blocked in DQBUF instead.
            [[maybe_unused]] auto n = ::write(owner_, &one, sizeof one);
            wake_.notify_all();
        }
    }

    // Not recursive: the private methods expect it to be held and must not call the public ones,
    // which lock it themselves.
    std::mutex mutex_;
    std::condition_variable wake_;
    std::optional<Device> device_;
    std::string folder_, name_;
    bool unplugged_ = false;
    std::map<int, Handle> handles_;
    std::uint32_t fourcc_ = 0;
    unsigned width_ = 0, height_ = 0, rate_ = 0;
    // The handle that requested the buffers, or -1 when there are none. Queueing, dequeueing and
    // streaming are refused on other handles.
    int owner_ = -1;
    std::vector<Buffer> buffers_;
    std::map<void*, unsigned> mappings_;
    // Buffer indexes, oldest first. QBUF appends to the first, the producer moves them to the
    // second, and DQBUF takes them from there.
    std::deque<unsigned> queued_, filled_;
    bool streaming_ = false;
    std::vector<std::vector<std::uint8_t>> frames_;
    std::thread producer_;
    Status status_;
};

Emulator& emulator() {
    static auto* instance = new Emulator;  // never destroyed: calls may come during exit
    return *instance;
}

// Directory streams of the node's folder, and whether the node was listed yet.
std::mutex listingMutex;
std::map<DIR*, bool> listings;

template <typename Entry>
Entry* listedNode(DIR* dir) {
    // readdir returns a pointer that must outlive the call. One entry per thread and type keeps
    // threads from overwriting each other's.
    static thread_local Entry entry;
    std::lock_guard lock(listingMutex);
    auto it = listings.find(dir);
    if (it == listings.end() || it->second) return nullptr;
    it->second = true;
    entry = {};
    entry.d_ino = 1;
    entry.d_type = DT_CHR;
    // Takes the emulator's mutex while holding listingMutex. The reverse order elsewhere could
    // deadlock.
    std::snprintf(entry.d_name, sizeof entry.d_name, "%s", emulator().nodeName().c_str());
    return &entry;
}

// Passes the real entries through and adds the node once they run out. After that the stream is
// marked as done, and the next call returns the null that ends the listing.
template <typename Entry>
Entry* readListing(DIR* dir, Entry* (*next)(DIR*)) {
    Entry* entry = next(dir);
    if (entry) {
        std::lock_guard lock(listingMutex);
        auto it = listings.find(dir);
        // A real node of the same name is the emulated one; it is listed once.
        if (it != listings.end() && !it->second && emulator().nodeName() == entry->d_name) it->second = true;
        return entry;
    }
    return listedNode<Entry>(dir);
}

// "30/15" becomes 30 and 15, in that order. Text that is no number makes stoul throw, which fails
// the whole configuration.
std::vector<unsigned> parseRates(const std::string& text) {
    std::vector<unsigned> rates;
    std::stringstream in(text);
    for (std::string rate; std::getline(in, rate, '/');) rates.push_back(unsigned(std::stoul(rate)));
    return rates;
}

}  // namespace

void install(Device device) { emulator().install(std::move(device)); }
void unplug() { emulator().unplug(); }
void setBusy(bool busy) { emulator().setBusy(busy); }
Status status() { return emulator().status(); }

// Reads items separated by semicolons, such as "node=/dev/video7;format=MJPG 640x480@30/15
// 320x240@30". Format and image may be repeated and keep their order. Anything not understood
// throws; whether the camera is complete is checked later, by install.
Device parse(const std::string& text) {
    Device device;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ';');) {
        // Split at the first equals sign, so a value may contain further ones; a semicolon cannot
        // appear in a value.
        const auto equals = item.find('=');
        if (equals == std::string::npos) throw std::invalid_argument("expected key=value: " + item);
        const std::string key = item.substr(0, equals), value = item.substr(equals + 1);
        if (key == "node") {
            device.node = value;
        } else if (key == "busy") {
            device.busy = value == "1";
        } else if (key == "image") {
            cv::Mat image = cv::imread(value);
            if (image.empty()) throw std::invalid_argument("cannot read the image " + value);
            device.images.push_back(image);
        } else if (key == "format") {
            std::stringstream words(value);
            std::string name;
            words >> name;
            PixelFormat format;
            if (name == "MJPG") format.fourcc = V4L2_PIX_FMT_MJPEG;
            else if (name == "YUYV") format.fourcc = V4L2_PIX_FMT_YUYV;
            else throw std::invalid_argument("unknown pixel format " + name);
            for (std::string size; words >> size;) {
                unsigned width = 0, height = 0;
                char rates[128] = {};
                // The width 127 leaves room for the terminating zero in the 128-byte array. Fewer
                // than three fields read means the size, the @ or the rates are missing.
                if (std::sscanf(size.c_str(), "%ux%u@%127s", &width, &height, rates) != 3)
                    throw std::invalid_argument("expected WIDTHxHEIGHT@RATE/RATE: " + size);
                format.sizes.push_back({width, height, parseRates(rates)});
            }
            device.formats.push_back(format);
        } else {
            throw std::invalid_argument("unknown key " + key);
        }
    }
    return device;
}

}  // namespace corvane::v4l2emulator

using namespace corvane::v4l2emulator;

namespace {

// Runs when the library is loaded, so a program can get a camera without calling install itself.
__attribute__((constructor)) void installFromEnvironment() {
    const char* text = std::getenv("CORVANE_V4L2_EMULATOR");
    if (!text || !*text) return;
    try {
        corvane::v4l2emulator::install(corvane::v4l2emulator::parse(text));
    } catch (const std::exception& e) {
        // Reported rather than passed on: an exception leaving a load-time constructor would end
        // the host program before main.
        std::fprintf(stderr, "v4l2 emulator: %s\n", e.what());
    }
}

int openNode(int flags) { return emulator().open(flags); }

}  // namespace

// The system calls, for the emulated node and its handles only.
extern "C" {

int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(args, mode_t) : 0;
    va_end(args);
    if (emulator().isNode(path)) return openNode(flags);
    return real<OpenFn>("open")(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(args, mode_t) : 0;
    va_end(args);
    if (emulator().isNode(path)) return openNode(flags);
    return real<OpenFn>("open64")(path, flags, mode);
}

// glibc's fortified headers turn an open without a mode into a call of these two, so without them
// such programs would miss the camera.
int __open_2(const char* path, int flags) { return open(path, flags); }
int __open64_2(const char* path, int flags) { return open64(path, flags); }

int openat(int dirfd, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(args, mode_t) : 0;
    va_end(args);
    // An absolute path makes dirfd irrelevant, so it can be compared with the node directly.
    // Relative paths go to the system.
    if (path && path[0] == '/' && emulator().isNode(path)) return openNode(flags);
    return real<OpenatFn>("openat")(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(args, mode_t) : 0;
    va_end(args);
    if (path && path[0] == '/' && emulator().isNode(path)) return openNode(flags);
    return real<OpenatFn>("openat64")(dirfd, path, flags, mode);
}

int close(int fd) {
    if (emulator().isFake(fd)) return emulator().close(fd);
    return real<CloseFn>("close")(fd);
}

int ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void* argument = va_arg(args, void*);
    va_end(args);
    if (emulator().isFake(fd)) return emulator().ioctl(fd, request, argument);
    return real<IoctlFn>("ioctl")(fd, request, argument);
}

void* mmap(void* address, size_t length, int prot, int flags, int fd, off_t offset) {
    // Anonymous mappings usually pass -1 and skip the lookup with its lock. For a camera handle
    // the wished address is dropped and the kernel chooses one.
    if (fd >= 0 && emulator().isFake(fd)) return emulator().mmap(length, prot, flags, fd, offset);
    return real<MmapFn>("mmap")(address, length, prot, flags, fd, offset);
}

void* mmap64(void* address, size_t length, int prot, int flags, int fd, off_t offset) {
    return mmap(address, length, prot, flags, fd, offset);
}

int munmap(void* address, size_t length) {
    // Recorded before the real unmapping, since afterwards the kernel may give the same address to
    // another thread's mapping.
    emulator().unmapped(address);
    return real<MunmapFn>("munmap")(address, length);
}

int access(const char* path, int mode) {
    // Succeeds for whatever mode is asked while the camera is plugged in; after an unplug the
    // system answers.
    if (emulator().isNode(path)) return 0;
    return real<AccessFn>("access")(path, mode);
}

DIR* opendir(const char* path) {
    // The real folder is opened in either case; the node is merely added while it is read, so the
    // folder must exist.
    DIR* dir = real<OpendirFn>("opendir")(path);
    if (dir && emulator().listsNodeIn(path)) {
        std::lock_guard lock(listingMutex);
        listings[dir] = false;
    }
    return dir;
}

// libstdc++ lists a folder through openat and fdopendir.
DIR* fdopendir(int fd) {
    DIR* dir = real<FdopendirFn>("fdopendir")(fd);
    if (dir && emulator().active) {
        char path[4096];
        // A descriptor does not tell its path, so it is read from the link the kernel keeps under
        // /proc. readlink adds no terminating zero, hence the byte held back and the zero set
        // afterwards.
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t length = ::readlink(link.c_str(), path, sizeof path - 1);
        if (length > 0) {
            path[length] = '\0';
            if (emulator().listsNodeIn(path)) {
                std::lock_guard lock(listingMutex);
                listings[dir] = false;
            }
        }
    }
    return dir;
}

dirent* readdir(DIR* dir) {
    return readListing<dirent>(dir, real<ReaddirFn>("readdir"));
}

dirent64* readdir64(DIR* dir) {
    return readListing<dirent64>(dir, real<Readdir64Fn>("readdir64"));
}

int closedir(DIR* dir) {
    {
        std::lock_guard lock(listingMutex);
        // Forgotten before the stream is closed, because a later opendir may return the same
        // pointer for another folder.
        listings.erase(dir);
    }
    return real<ClosedirFn>("closedir")(dir);
}

// libv4l2 reaches the device through syscall(); the six arguments are read whatever the call,
// as the kernel does.
long syscall(long number, ...) {
    va_list args;
    va_start(args, number);
    long a[6];
    for (long& value : a) value = va_arg(args, long);
    va_end(args);
    auto& e = emulator();
    if (e.active) {
        // Arguments stand where the kernel expects them: openat has its path second and its flags
        // third, mmap its descriptor fifth. Cases that break fall through to the real call below.
        switch (number) {
        case SYS_open:
            if (e.isNode(reinterpret_cast<const char*>(a[0]))) return openNode(int(a[1]));
            break;
        case SYS_openat:
            if (e.isNode(reinterpret_cast<const char*>(a[1]))) return openNode(int(a[2]));
            break;
        case SYS_close:
            if (e.isFake(int(a[0]))) return e.close(int(a[0]));
            break;
        case SYS_ioctl:
            if (e.isFake(int(a[0]))) return e.ioctl(int(a[0]), static_cast<unsigned long>(a[1]), reinterpret_cast<void*>(a[2]));
            break;
        case SYS_mmap:
            if (e.isFake(int(a[4]))) {
                return reinterpret_cast<long>(e.mmap(std::size_t(a[1]), int(a[2]), int(a[3]), int(a[4]), off_t(a[5])));
            }
            break;
        case SYS_munmap:
            // Only the record is updated here; the unmapping itself is done by the real call after
            // the switch.
            e.unmapped(reinterpret_cast<void*>(a[0]));
            break;
        case SYS_read:
        case SYS_write:
            // The camera offers streaming, not read and write. Passed on, these calls would reach
            // the eventfd and disturb the count that poll depends on.
            if (e.isFake(int(a[0]))) {
                errno = EINVAL;
                return -1;
            }
            break;
        default: break;
        }
    }
    return real<SyscallFn>("syscall")(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

}  // extern "C"
