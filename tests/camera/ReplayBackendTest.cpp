/*
 * Plays video clips, image folders and numbered sequences through a ReplayBackend inside a
 * CameraService, and checks the order, size, grey level and time stamp of the frames that arrive.
 * The tests write their sources into a temporary folder, often with a different grey level per
 * frame, so that the level at the centre tells which source frame was shown. Replay collects the
 * frames on the handler's side under a mutex; a test starts it, waits for a number of frames or
 * the end, and then reads a copy. The later tests add damaged or oversized pictures and check the
 * log as well.
 */
#include "camera/ReplayBackend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>
#include <thread>
#include <vector>

#include <QLoggingCategory>
#include <cstdio>
#include <unistd.h>

#include "CapturedLog.h"
#include "camera/CameraService.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// A temporary folder removed with the test.
struct TempDir {
    fs::path path;
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "corvane-replay-XXXXXX").string();
        // mkdtemp creates the folder, fills in the X's in place and returns a pointer into
        // `pattern`, which `path` copies before the string goes away.
        path = mkdtemp(pattern.data());
    }
    ~TempDir() { fs::remove_all(path); }
};

// All three channels are equal, so reading any one of them gives the level, whatever the channel
// order.
cv::Mat grey(int width, int height, int level) { return cv::Mat(height, width, CV_8UC3, cv::Scalar::all(level)); }

// Writes a Motion-JPEG clip whose frame i has the grey level `level(i)`.
fs::path writeClip(const fs::path& dir, int width, int height, double fps, int frames, int step) {
    fs::path file = dir / "clip.avi";
    cv::VideoWriter writer(file.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), fps, cv::Size(width, height));
    EXPECT_TRUE(writer.isOpened());
    // The level is i * step and must stay within 255, or the last frames would look alike: 16
    // frames with step 15 end at 225, 30 frames with step 8 at 232.
    for (int i = 0; i < frames; ++i) writer.write(grey(width, height, i * step));
    // Closes the file, so that it is complete before a replay opens it.
    writer.release();
    return file;
}

struct Seen {
    double time;
    int width;
    int height;
    int level;  // grey level at the centre
};

// A camera service over a replay, collecting what reaches the frame handler.
class Replay {
public:
    // The default of 8 frames a second is where the 0.125 second spacing in the expected times
    // comes from.
    explicit Replay(ReplayBackend::Options options, double frameRate = 8) {
        auto backend = std::make_unique<ReplayBackend>(std::move(options));
        // The service takes ownership of the backend on the next line, so the plain pointer is
        // fetched first. It is valid only as long as `service` is.
        replay = backend.get();
        service = std::make_unique<CameraService>(std::move(backend), frameRate, [this](const Frame& frame) {
            // Whole rows are skipped by stride, then three bytes per pixel: in a 640×360 frame the
            // centre is row 180, 960 bytes in.
            const auto* centre = frame.pixels->data() + (frame.height / 2) * frame.stride + (frame.width / 2) * 3;
            std::size_t count;
            {
                std::lock_guard lock(mutex);
                seen.push_back({frame.timestamp, frame.width, frame.height, centre[0]});
                count = seen.size();
                changed.notify_all();
            }
            // Waits after the lock is released, so a test can still call waitForFrames() and
            // frames() while the handler is held. `count` is at least 1 here, so a `holdAfter` of
            // 0 never holds.
            if (count == holdAfter) hold.wait();
        });
    }

    // Makes the asynchronous start blocking and returns its error, or null on success. The
    // callback refers to the local promise, which stays alive because the function waits for the
    // value.
    std::exception_ptr start() {
        std::promise<std::exception_ptr> result;
        service->start([&](std::exception_ptr error) { result.set_value(error); });
        return result.get_future().get();
    }

    // Counts all frames since the object was made, not since the last start. It returns at once if
    // they are already there, and false after 20 seconds.
    bool waitForFrames(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 20s, [&] { return seen.size() >= count; });
    }

    // Polls the backend for its end and then drains the service, because the tests expect the last
    // frames to have reached the handler when this returns. False means that the end did not come
    // within 20 seconds.
    bool waitForEnd() {
        for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
            if (replay->hasEnded()) {
                service->drain();
                return true;
            }
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }

    // Returns a copy, since the handler may still be adding frames.
    std::vector<Seen> frames() {
        std::lock_guard lock(mutex);
        return seen;
    }

    ReplayBackend* replay = nullptr;
    std::unique_ptr<CameraService> service;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Seen> seen;
    // The handler waits for `hold` after this many frames, keeping the video queue busy.
    std::size_t holdAfter = 0;
    // Set this before start() whenever `holdAfter` is not 0: waiting on a future without a shared
    // state is undefined.
    std::shared_future<void> hold;
};

std::vector<double> times(const std::vector<Seen>& frames) {
    std::vector<double> result;
    for (const auto& f : frames) result.push_back(f.time);
    return result;
}

std::vector<int> levels(const std::vector<Seen>& frames) {
    std::vector<int> result;
    for (const auto& f : frames) result.push_back(f.level);
    return result;
}

// Multiplies instead of adding up, so no rounding error builds up. Steps of 0.125 and 0.25 are
// exact in binary, which lets the tests compare times for equality.
std::vector<double> spaced(int count, double step, double from = 0) {
    std::vector<double> result;
    for (int i = 0; i < count; ++i) result.push_back(from + i * step);
    return result;
}

// Motion-JPEG is lossy, so levels from clips are compared with a tolerance. It is small beside the
// 8 or 15 levels between neighbouring frames.
MATCHER_P(NearLevel, level, "") { return std::abs(arg - level) <= 4; }

TEST(ReplayBackendTest, VideoClipReachesTheHandlerAtTheThrottledRateScaledTo640) {
    TempDir dir;
    auto clip = writeClip(dir.path, 1280, 720, 8, 16, 15);
    // The options are the source, whether it loops, and the pace.
    Replay replay({clip.string(), false, ReplayBackend::Pace::asConsumed});
    ASSERT_EQ(replay.start(), nullptr);
    ASSERT_TRUE(replay.waitForEnd());

    auto frames = replay.frames();
    ASSERT_EQ(frames.size(), 16u);
    EXPECT_THAT(times(frames), ElementsAreArray(spaced(16, 0.125)));
    for (const auto& f : frames) {
        EXPECT_EQ(f.width, 640);
        EXPECT_EQ(f.height, 360);
    }
    for (int i = 0; i < 16; ++i) EXPECT_THAT(frames[i].level, NearLevel(i * 15)) << i;

    // At half the detection rate every other frame passes.
    Replay halved({clip.string(), false, ReplayBackend::Pace::asConsumed});
    // The clip has a frame every 0.125 seconds; at 4 a second those at 0, 0.25 and so on up to
    // 1.75 remain, 8 of the 16.
    halved.service->setFrameRate(4);
    ASSERT_EQ(halved.start(), nullptr);
    ASSERT_TRUE(halved.waitForEnd());
    EXPECT_THAT(times(halved.frames()), ElementsAreArray(spaced(8, 0.25)));
}

TEST(ReplayBackendTest, VideoIsSampledOnItsOwnTimeline) {
    TempDir dir;
    auto clip = writeClip(dir.path, 320, 240, 30, 30, 8);  // one second at 30 frames a second
    Replay replay({clip.string(), false, ReplayBackend::Pace::asConsumed});
    ASSERT_EQ(replay.start(), nullptr);
    ASSERT_TRUE(replay.waitForEnd());

    // 8 frames a second show source frames 0, 3.75, 7.5, ... rounded down.
    auto frames = replay.frames();
    ASSERT_EQ(frames.size(), 8u);
    std::vector<::testing::Matcher<int>> expected;
    // Shown frame n falls at n / 8 seconds, which is source frame n * 30 / 8 rounded down: n = 3
    // gives 11.25, so 11, and n = 5 gives 18.75, so 18. n = 8 would be frame 30, past the last
    // one, which is why 8 frames come out.
    for (int source : {0, 3, 7, 11, 15, 18, 22, 26}) expected.push_back(NearLevel(source * 8));
    EXPECT_THAT(levels(frames), ElementsAreArray(expected));
    // A clip narrower than 640 keeps its size and is not enlarged.
    EXPECT_EQ(frames[0].width, 320);
    EXPECT_EQ(frames[0].height, 240);
}

TEST(ReplayBackendTest, ImageSequencePlaysOneImagePerFrameAndLoops) {
    TempDir dir;
    // PNG is lossless, so levels only one apart can be told from each other exactly.
    for (int i = 0; i < 4; ++i) cv::imwrite((dir.path / ("frame-" + std::to_string(i) + ".png")).string(), grey(320, 240, 10 + i));
    // A file of another kind in the folder must not add a frame or end the replay.
    std::ofstream(dir.path / "notes.txt") << "not an image";

    Replay once({dir.path.string(), false, ReplayBackend::Pace::asConsumed});
    ASSERT_EQ(once.start(), nullptr);
    ASSERT_TRUE(once.waitForEnd());
    EXPECT_THAT(levels(once.frames()), ElementsAre(10, 11, 12, 13));
    EXPECT_THAT(times(once.frames()), ElementsAreArray(spaced(4, 0.125)));

    Replay pattern({(dir.path / "frame-%d.png").string(), false, ReplayBackend::Pace::asConsumed});
    ASSERT_EQ(pattern.start(), nullptr);
    ASSERT_TRUE(pattern.waitForEnd());
    EXPECT_THAT(levels(pattern.frames()), ElementsAre(10, 11, 12, 13));

    Replay looping({dir.path.string(), true, ReplayBackend::Pace::asConsumed});
    ASSERT_EQ(looping.start(), nullptr);
    // Ten frames are more than two rounds of the four images, so the seam between rounds is
    // crossed twice.
    ASSERT_TRUE(looping.waitForFrames(10));
    looping.service->stop();
    looping.service->drain();
    auto frames = looping.frames();
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // The level starts over with each round while the time runs on: frame 5 has level 11 and
        // time 0.625.
        EXPECT_EQ(frames[i].level, 10 + int(i % 4)) << i;
        EXPECT_DOUBLE_EQ(frames[i].time, i * 0.125) << i;
    }
}

TEST(ReplayBackendTest, PlaybackAndTimestampsContinueAcrossStopAndStart) {
    TempDir dir;
    for (int i = 0; i < 12; ++i) {
        char name[32];
        // Two digits keep the order of the names the same as that of the numbers; without them
        // 10.png would sort before 2.png.
        std::snprintf(name, sizeof name, "%02d.png", i);
        cv::imwrite((dir.path / name).string(), grey(64, 48, i));
    }
    Replay replay({dir.path.string(), false, ReplayBackend::Pace::asConsumed});
    std::promise<void> release;
    // Both are set before the start because the handler reads them without the lock.
    replay.holdAfter = 4;
    replay.hold = release.get_future().share();
    ASSERT_EQ(replay.start(), nullptr);
    ASSERT_TRUE(replay.waitForFrames(4));
    // Stopped while the fourth frame is being handled, then started again.
    replay.service->stop();
    // The handler is still held at this point, so the restart has to succeed without waiting for
    // it. Releasing it first would lose the overlap this test is about.
    ASSERT_EQ(replay.start(), nullptr);
    release.set_value();

    ASSERT_TRUE(replay.waitForEnd());
    auto frames = replay.frames();
    // Exactly twelve frames, with levels and times in step, show that the stop neither lost nor
    // repeated one and that the clock did not start again from 0.
    ASSERT_EQ(frames.size(), 12u);
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(frames[i].level, i);
        EXPECT_DOUBLE_EQ(frames[i].time, i * 0.125);
    }
}

TEST(ReplayBackendTest, RealTimeReplayIsStampedWithTheMonotonicClock) {
    TempDir dir;
    cv::imwrite((dir.path / "only.png").string(), grey(64, 48, 50));
    // Read before the start, so that it is a lower bound for the first stamp; `after` is read once
    // the service is stopped and drained.
    const double before = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    Replay replay({dir.path.string(), true, ReplayBackend::Pace::realTime});
    ASSERT_EQ(replay.start(), nullptr);
    ASSERT_TRUE(replay.waitForFrames(3));
    replay.service->stop();
    replay.service->drain();
    const double after = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();

    auto frames = replay.frames();
    ASSERT_GE(frames.size(), 3u);
    EXPECT_GE(frames.front().time, before);
    EXPECT_LE(frames.back().time, after);
    // Delivery times vary with thread scheduling, so spacing this even means that the stamps
    // follow the frame schedule and not the moment of arrival.
    for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_NEAR(frames[i].time - frames[i - 1].time, 0.125, 1e-6);
}

TEST(ReplayBackendTest, MissingOrUnreadableSourcesFailToStart) {
    TempDir dir;
    // Turns a null pointer into "no error", so a start that wrongly succeeds shows up as a
    // readable mismatch.
    auto describe = [](std::exception_ptr error) -> std::string {
        try {
            if (error) std::rethrow_exception(error);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no error";
    };
    Replay missing({(dir.path / "absent.avi").string()});
    EXPECT_EQ(describe(missing.start()), "No camera found.");

    auto garbage = dir.path / "garbage.avi";
    // The file exists but holds no video, which must give a different message from the missing
    // file above.
    std::ofstream(garbage) << "this is not a video";
    Replay unreadable({garbage.string()});
    EXPECT_EQ(describe(unreadable.start()), "Could not read frames from " + garbage.string() + ".");

    // By now the folder holds garbage.avi, which does not count as an image.
    Replay empty({dir.path.string()});  // a folder with no images
    EXPECT_THAT(describe(empty.start()), ::testing::StartsWith("Could not read frames"));
}

TEST(ReplayBackendTest, ASourceThatGoesIsDisconnectedAndItsReturnIsReported) {
    TempDir dir;
    const fs::path frames = dir.path / "frames";
    fs::create_directories(frames);
    for (int i = 0; i < 3; ++i) cv::imwrite((frames / ("f" + std::to_string(i) + ".png")).string(), grey(64, 48, 100));
    // Only the source is given. The wait for the end below relies on the default being not to
    // loop.
    Replay replay({frames.string()});
    ASSERT_EQ(replay.start(), nullptr);
    ASSERT_TRUE(replay.waitForEnd());

    // Taken away: the next start finds no camera.
    fs::rename(frames, dir.path / "elsewhere");
    // The camera's id is "replay:" followed by the source path; the same id is expected below when
    // the source returns.
    EXPECT_FALSE(replay.replay->isConnected("replay:" + frames.string()));
    replay.service->stop();
    const std::exception_ptr error = replay.start();
    ASSERT_TRUE(error);
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "No camera found.");
    }

    // Back again: said as a camera that appeared, and it plays from the start.
    fs::rename(dir.path / "elsewhere", frames);
    EXPECT_EQ(replay.service->arrivals().next(20s), "replay:" + frames.string());
    ASSERT_EQ(replay.start(), nullptr);
    EXPECT_TRUE(replay.waitForFrames(replay.frames().size() + 1));
}

// Reads what the process writes to its stderr while `work` runs.
template <class Work>
std::string stderrDuring(Work work) {
    // Empties the buffer first, so that text written earlier is not counted as coming from `work`.
    std::fflush(stderr);
    // Redirects descriptor 2 itself instead of a C++ stream, which also catches what C libraries
    // write directly. The copy in `saved` is what brings the real stderr back.
    const int saved = dup(2);
    FILE* capture = std::tmpfile();
    dup2(fileno(capture), 2);
    work();
    // Must come before descriptor 2 is restored, or text still buffered would go to the real
    // stderr and be missed.
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    // The redirected descriptor shares its position with `capture`, which therefore stands at the
    // end of what was written.
    std::rewind(capture);
    std::string text;
    char buffer[512];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, capture)) text.append(buffer, n);
    std::fclose(capture);
    return text;
}

TEST(ReplayBackendTest, BadImagesAreSkippedAndDamagedOnesShownEachSaidOnce) {
    TempDir dir;
    for (int i = 0; i < 4; ++i) cv::imwrite((dir.path / ("frame-" + std::to_string(i) + ".png")).string(), grey(64, 48, 10 + i));
    // An image that is no image at all, and a JPEG cut off half way.
    std::ofstream(dir.path / "frame-1b.png") << "not a picture";
    // Noise compresses badly, so the file is long and half of it reaches well into the picture
    // data.
    cv::Mat noisy(240, 320, CV_8UC3);
    cv::randu(noisy, 0, 255);
    std::vector<unsigned char> jpeg;
    cv::imencode(".jpg", noisy, jpeg);
    std::ofstream(dir.path / "frame-2b.jpg", std::ios::binary).write(reinterpret_cast<const char*>(jpeg.data()), jpeg.size() / 2);

    // Installed before the replay is made, so that messages from its start are collected too.
    CapturedLog log;
    std::vector<Seen> frames;
    // The replay lives entirely inside the lambda, so output during its shutdown is captured as
    // well. A failing ASSERT in there leaves only the lambda, and stderr is still restored.
    const std::string terminal = stderrDuring([&] {
        Replay looping({dir.path.string(), true, ReplayBackend::Pace::asConsumed});
        ASSERT_EQ(looping.start(), nullptr);
        ASSERT_TRUE(looping.waitForFrames(15));  // three rounds
        looping.service->stop();
        looping.service->drain();
        frames = looping.frames();
    });
    // frame-0, frame-1, (frame-1b skipped), frame-2, frame-2b (its top half), frame-3, and again.
    ASSERT_GE(frames.size(), 15u);
    for (std::size_t i = 0; i < 15; ++i) {
        // Five frames are shown per round. The -1 stands for frame-2b, whose noise has no
        // predictable level: i = 8 is index 3 and is not compared, while i = 9 must be 13.
        const int expected[] = {10, 11, 12, -1, 13};
        if (expected[i % 5] >= 0) {
            EXPECT_EQ(frames[i].level, expected[i % 5]) << i << " in " << ::testing::PrintToString(levels(frames));
        }
    }
    EXPECT_EQ(terminal, "") << "the image library wrote to the terminal";

    const auto lines = log.take();
    const auto count = [&](const std::string& part) {
        // Checks the category as well as the text, so the same words logged elsewhere would not
        // count.
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(part) != std::string::npos && line.starts_with("com.tamsivorell.Corvane.Camera: ");
        });
    };
    // Three rounds met the bad file three times, yet it may be reported only once.
    EXPECT_EQ(count("Replay skips " + (dir.path / "frame-1b.png").string()), 1) << ::testing::PrintToString(lines);
    EXPECT_EQ(count("Replay shows what could be read of " + (dir.path / "frame-2b.jpg").string()), 1)
        << ::testing::PrintToString(lines);
}

// The bitwise CRC-32 that PNG requires for its chunks.
std::uint32_t crc32(const std::string& bytes) {
    std::uint32_t crc = 0xFFFFFFFF;
    for (unsigned char byte : bytes) {
        crc ^= byte;
        // 0u - (crc & 1) is all ones when the lowest bit is set and 0 otherwise, so the polynomial
        // is applied only for a set bit, without a branch.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320 & (0u - (crc & 1)));
    }
    return ~crc;
}

// PNG stores numbers with the highest byte first: 4097, or 0x1001, becomes 00 00 10 01. Built from
// a list of characters, the string keeps its zero bytes.
std::string bigEndian(std::uint32_t value) {
    return {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
}

// A few hundred bytes of PNG whose header declares width×height pixels.
std::string pngDeclaring(std::uint32_t width, std::uint32_t height) {
    // The length counts the data alone, while the checksum covers the type and the data. With a
    // wrong checksum the picture could be refused for that and not for its size.
    auto chunk = [](const std::string& type, const std::string& data) {
        return bigEndian(std::uint32_t(data.size())) + type + data + bigEndian(crc32(type + data));
    };
    // The length of 5 is needed because the literal contains zero bytes.
    const std::string header = bigEndian(width) + bigEndian(height) + std::string("\x08\x02\x00\x00\x00", 5);
    const std::string deflated("\x78\x9c\x03\x00\x00\x00\x00\x01", 8);  // an empty zlib stream
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", deflated) + chunk("IEND", "");
}

// A small progressive JPEG whose frame header is changed to declare width×height pixels.
std::string progressiveJpegDeclaring(int width, int height) {
    std::vector<unsigned char> bytes;
    cv::imencode(".jpg", grey(64, 48, 90), bytes, {cv::IMWRITE_JPEG_PROGRESSIVE, 1});
    // Starts after the two-byte start marker, and the bound keeps at + 8, the last byte changed,
    // inside the data.
    for (std::size_t at = 2; at + 9 < bytes.size(); ++at) {
        if (bytes[at] == 0xFF && bytes[at + 1] == 0xC2) {
            // After the marker come two bytes of length and one of precision, so height is at 5
            // and 6 and width, which follows it, at 7 and 8. A height of 8192, or 0x2000, is
            // written as 20 00.
            bytes[at + 5] = static_cast<unsigned char>(height >> 8);
            bytes[at + 6] = static_cast<unsigned char>(height);
            bytes[at + 7] = static_cast<unsigned char>(width >> 8);
            bytes[at + 8] = static_cast<unsigned char>(width);
            return {bytes.begin(), bytes.end()};
        }
    }
    // Reports the failure here, since the empty result would otherwise only show up later as a
    // confusing mismatch in the log.
    ADD_FAILURE() << "no progressive frame header";
    return {};
}

// Pictures whose headers claim more than any camera sends are skipped, said once, and never
// decoded, whatever their format; the pictures around them play on.
TEST(ReplayBackendTest, APictureDeclaringHugeSizeIsSkippedAndTheReplayGoesOn) {
    struct Case {
        const char* file;
        std::string bytes;
        const char* said;
    };
    const std::ifstream bomb(std::string(CORVANE_TEST_DATA) + "/jpeg-bomb.jpg", std::ios::binary);
    const std::string jpegBomb((std::ostringstream() << bomb.rdbuf()).str());
    // The cases cover both JPEG kinds, a width just one over the limit, and PNG bytes in a .tif
    // file, where the size must be found from the content and not the extension.
    for (const Case& c : {Case{"frame-0b.jpg", jpegBomb, "declares 20000×20000"},
                          Case{"frame-0b.png", pngDeclaring(100000, 100000), "declares 100000×100000"},
                          Case{"frame-0b.jpg", progressiveJpegDeclaring(8192, 8192), "declares 8192×8192"},
                          Case{"frame-0b.png", pngDeclaring(4097, 16), "declares 4097×16"},
                          Case{"frame-0b.tif", pngDeclaring(100000, 100000), "declares 100000×100000"}}) {
        SCOPED_TRACE(c.said);
        TempDir dir;
        for (int i = 0; i < 2; ++i) cv::imwrite((dir.path / ("frame-" + std::to_string(i) + ".png")).string(), grey(64, 48, 10 + i));
        // The name sorts between frame-0.png and frame-1.png, so the replay has to get past this
        // file to show the second picture.
        std::ofstream(dir.path / c.file, std::ios::binary) << c.bytes;

        CapturedLog log;
        Replay looping({dir.path.string(), true, ReplayBackend::Pace::asConsumed});
        ASSERT_EQ(looping.start(), nullptr);
        // Six frames are three rounds of the two good pictures, so the bad file is passed more
        // than once while the log may name it once.
        ASSERT_TRUE(looping.waitForFrames(6));
        looping.service->stop();
        looping.service->drain();
        const auto frames = looping.frames();
        for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(frames[i].level, 10 + int(i % 2)) << i;  // the bomb never shows

        const auto lines = log.take();
        EXPECT_EQ(countContaining(lines, "Replay skips " + (dir.path / c.file).string() + ": " + c.said), 1)
            << ::testing::PrintToString(lines);
    }
}

// A numbered sequence is read picture by picture like a folder, each header checked.
TEST(ReplayBackendTest, ANumberedSequenceSkipsItsBombsToo) {
    TempDir dir;
    // The numbering starts at 1, so the sequence must also be found when there is no picture 000.
    cv::imwrite((dir.path / "001.png").string(), grey(64, 48, 10));
    std::ofstream(dir.path / "002.png", std::ios::binary) << pngDeclaring(100000, 100000);
    cv::imwrite((dir.path / "003.png").string(), grey(64, 48, 11));

    CapturedLog log;
    Replay once({(dir.path / "%03d.png").string(), false, ReplayBackend::Pace::asConsumed});
    ASSERT_EQ(once.start(), nullptr);
    ASSERT_TRUE(once.waitForEnd());
    // Level 11 comes from 003.png: the refused picture is stepped over and does not end the
    // sequence.
    EXPECT_THAT(levels(once.frames()), ElementsAre(10, 11));
    EXPECT_EQ(countContaining(log.take(), "Replay skips " + (dir.path / "002.png").string() + ": declares 100000×100000"), 1);
}

}  // namespace
}  // namespace corvane
