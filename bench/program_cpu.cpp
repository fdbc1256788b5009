// Processor time, memory and start-up of the running program on a private desktop, in one run:
//   - start to tray icon: embedded in the tray and drawn (looked at every 10 ms over X);
//   - a replayed owner sitting still (JPEG frames, decoded like a camera's MJPEG) at 8 frames a
//     second (the first seconds of watching) and once the shield has settled at 4;
//   - the owner moving beside their face;
//   - nobody in view (the screens covered);
//   - resident memory while watching, and at most;
//   - the same program on an emulated V4L2 camera sending 1280 × 720 MJPEG at 30 frames a second.
// Processor figures are the program's own CPU time (user + system) over wall time, in percent of
// one core, so other load on the machine changes them little; they are printed per thread too.
//
// Every replayed frame carries sensor-like noise of its own, as a camera's frames do.
//
//   corvane-program-cpu [SECONDS]         (each measured phase; 30 by default)
//   corvane-program-cpu --every-frame     the program analyses every frame, still picture or not
//   corvane-program-cpu --soak MINUTES    the replay covers and uncovers the screens every 20 s
//                                         (owner there, then gone); resident memory every minute
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "program/Desktop.h"
#include "program/ReplayScene.h"

namespace {

using namespace corvane::testing;
namespace fs = std::filesystem;

// User and system seconds from a /proc stat line.
double statSeconds(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Processor seconds of the whole process and of each of its threads by name.
struct Usage {
    double total = 0;
    std::map<std::string, double> threads;
};

Usage usage(pid_t pid) {
    const fs::path proc = "/proc/" + std::to_string(pid);
    Usage u{statSeconds(proc / "stat"), {}};
    std::error_code error;
    for (const auto& task : fs::directory_iterator(proc / "task", error)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        u.threads[name] += statSeconds(task.path() / "stat");
    }
    return u;
}

// "VmRSS" or "VmHWM" in megabytes.
double memoryMB(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
    }
    return 0;
}

double wall() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double loadAverage() {
    std::ifstream in("/proc/loadavg");
    double load = 0;
    in >> load;
    return load;
}

// Percent of one core over `seconds`, with the threads that used at least a tenth of a percent.
double measure(pid_t pid, double seconds, const std::string& title) {
    const Usage before = usage(pid);
    const double t0 = wall();
    usleep(static_cast<useconds_t>(seconds * 1e6));
    const Usage after = usage(pid);
    const double elapsed = wall() - t0;
    const double percent = 100.0 * (after.total - before.total) / elapsed;
    std::printf("%s: %.1f %% of one core\n", title.c_str(), percent);
    for (const auto& [name, cpu] : after.threads) {
        const auto earlier = before.threads.find(name);
        const double share = 100.0 * (cpu - (earlier == before.threads.end() ? 0 : earlier->second)) / elapsed;
        if (share >= 0.1) std::printf("    %-16s %.1f %%\n", name.c_str(), share);
    }
    std::fflush(stdout);
    return percent;
}

std::string contents(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// Looks into the desktop's tray over an X connection of its own: a look is a few round trips and
// no process, so it can be taken every 10 ms and the start-up figure carries at most that much delay.
class TrayWatch {
public:
    explicit TrayWatch(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {}
    ~TrayWatch() { xcb_disconnect(c_); }
    TrayWatch(const TrayWatch&) = delete;
    TrayWatch& operator=(const TrayWatch&) = delete;

    bool trayUp() { return panel() != XCB_NONE; }
    // A window of ours embedded in the tray, or none.
    xcb_window_t ourIcon() {
        const xcb_window_t tray = panel();
        if (tray == XCB_NONE) return XCB_NONE;
        const auto found = below({tray}, XCB_ATOM_WM_CLASS, std::string("corvane\0Corvane\0", 16));
        return found.empty() ? XCB_NONE : found.front();
    }
    // Whether the window shows a picture: more than the one colour of the tray's background.
    bool drawn(xcb_window_t window) {
        auto* image = xcb_get_image_reply(c_, xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0, 16, 16, ~0u), nullptr);
        if (!image) return false;
        const auto* pixels = reinterpret_cast<const std::uint32_t*>(xcb_get_image_data(image));
        const int count = xcb_get_image_data_length(image) / 4;
        bool varied = false;
        for (int i = 1; i < count && !varied; ++i) varied = (pixels[i] & 0xffffff) != (pixels[0] & 0xffffff);
        std::free(image);
        return varied;
    }

private:
    // The tray's own window, named "panel", wherever the window manager framed it.
    xcb_window_t panel() {
        if (panel_ == XCB_NONE && !xcb_connection_has_error(c_)) {
            const auto found = below({xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root}, XCB_ATOM_WM_NAME, "panel");
            if (!found.empty()) panel_ = found.front();
        }
        return panel_;
    }

    // The windows below `tops` whose string property `atom` is `value`, level by level, each
    // level's requests sent at once.
    std::vector<xcb_window_t> below(std::vector<xcb_window_t> level, xcb_atom_t atom, const std::string& value) {
        std::vector<xcb_window_t> found;
        while (!level.empty() && !xcb_connection_has_error(c_)) {
            std::vector<xcb_query_tree_cookie_t> trees;
            for (xcb_window_t window : level) trees.push_back(xcb_query_tree(c_, window));
            std::vector<xcb_window_t> next;
            for (auto cookie : trees) {
                if (xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c_, cookie, nullptr)) {
                    const xcb_window_t* children = xcb_query_tree_children(tree);
                    next.insert(next.end(), children, children + xcb_query_tree_children_length(tree));
                    std::free(tree);
                }
            }
            std::vector<xcb_get_property_cookie_t> properties;
            for (xcb_window_t window : next) {
                properties.push_back(xcb_get_property(c_, 0, window, atom, XCB_ATOM_STRING, 0, 64));
            }
            for (std::size_t i = 0; i < next.size(); ++i) {
                if (xcb_get_property_reply_t* reply = xcb_get_property_reply(c_, properties[i], nullptr)) {
                    const std::string text(static_cast<const char*>(xcb_get_property_value(reply)),
                                           std::size_t(xcb_get_property_value_length(reply)));
                    if (text == value) found.push_back(next[i]);
                    std::free(reply);
                }
            }
            level = std::move(next);
        }
        return found;
    }

    xcb_connection_t* c_;
    xcb_window_t panel_ = XCB_NONE;
};

// Polls every 10 ms, for figures that are timed.
bool waitClosely(const std::function<bool()>& done, double seconds) {
    const double deadline = wall() + seconds;
    while (!done()) {
        if (wall() > deadline) return false;
        usleep(10000);
    }
    return true;
}

// Sensor noise: shot noise growing with the light over a floor of read noise, per channel (about
// 3.6 grey levels at the background's brightness).
cv::Mat withNoise(const cv::Mat& clean, cv::RNG& rng) {
    cv::Mat out(clean.size(), clean.type());
    for (int y = 0; y < clean.rows; ++y) {
        const auto* in = clean.ptr<cv::Vec3b>(y);
        auto* o = out.ptr<cv::Vec3b>(y);
        for (int x = 0; x < clean.cols; ++x)
            for (int c = 0; c < 3; ++c)
                o[x][c] = cv::saturate_cast<std::uint8_t>(in[x][c] + rng.gaussian(std::sqrt(4 + 0.05 * in[x][c])));
    }
    return out;
}

// The camera's picture: a folder of frames the replay plays in a loop, re-reading each file as it
// comes, so the scene changes when the files do. Each frame has noise of its own.
class Scene {
public:
    static constexpr int kFrames = 8;

    explicit Scene(fs::path folder) : folder_(std::move(folder)) { fs::create_directories(folder_); }

    void show(const std::vector<cv::Mat>& frames) {
        for (int i = 0; i < kFrames; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "%05d.jpg", i);
            const fs::path partial = folder_ / (std::string(name) + ".part.jpg");
            cv::imwrite(partial.string(), withNoise(frames[std::size_t(i) % frames.size()], rng_));
            fs::rename(partial, folder_ / name);  // never half a file
        }
    }
    const fs::path& folder() const { return folder_; }

private:
    fs::path folder_;
    cv::RNG rng_{1};
};

// The owner with a dark block (an arm, a cup) moving beside their head.
std::vector<cv::Mat> ownerMoving(const cv::Mat& owner) {
    std::vector<cv::Mat> frames;
    for (int i = 0; i < Scene::kFrames; ++i) {
        cv::Mat frame = owner.clone();
        cv::rectangle(frame, cv::Rect(20 + 12 * i, 140 + 8 * (i % 3), 70, 70), cv::Scalar(25, 25, 25), cv::FILLED);
        frames.push_back(frame);
    }
    return frames;
}

// The program analyses every frame instead of repeating the snapshot of a still picture.
bool everyFrame = false;

struct Run {
    Desktop desktop{1920, 1080};
    TrayWatch tray{desktop.display()};
    fs::path folder;
    std::string log;
    Child program;
    double launchedAt = 0;

    Run(const fs::path& base, const std::string& name) : folder(base / name), log((folder / "corvane.log").string()) {
        fs::create_directories(folder);
    }

    bool start(const std::string& camera, const corvane::Calibration& calibration,
               std::map<std::string, std::string> extraEnv = {}) {
        if (!desktop.running()) {
            std::fprintf(stderr, "Xvfb did not start\n");
            return false;
        }
        ReplayScene::storeCalibratedAndOn(folder / "config", calibration);
        auto env = desktop.env();
        env["XDG_CONFIG_HOME"] = (folder / "config").string();
        // A runtime folder of its own: one Corvane runs per runtime folder.
        std::filesystem::create_directories(folder / "runtime");
        std::filesystem::permissions(folder / "runtime", std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);
        env["XDG_RUNTIME_DIR"] = (folder / "runtime").string();
        env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (folder / "no-bus").string();
        env.insert(extraEnv.begin(), extraEnv.end());
        if (everyFrame) env["CORVANE_ANALYSE_EVERY_FRAME"] = "1";
        // The tray must be up before the program starts, or the wait is the tray's.
        waitFor([&] { return tray.trayUp(); }, 30);
        launchedAt = wall();
        program = Child({CORVANE_PROGRAM, "--camera", camera}, env, log);
        return true;
    }

    bool logged(const std::string& line) const { return contents(log).find(line) != std::string::npos; }
    bool waitForLine(const std::string& line, double seconds) {
        if (waitFor([&] { return logged(line); }, seconds)) return true;
        std::fprintf(stderr, "the program never logged \"%s\":\n%s", line.c_str(), contents(log).c_str());
        return false;
    }
    pid_t pid() const { return program.pid(); }
};

// Soak: the shield covers and uncovers every 20 s; resident memory once a minute.
int soak(const fs::path& base, const cv::Mat& owner, const corvane::Calibration& calibration, int minutes) {
    Run run(base, "soak");
    // 20 s of each at the camera's 8 frames a second, played in a loop.
    const fs::path frames = run.folder / "frames";
    fs::create_directories(frames);
    cv::RNG rng(2);
    for (int i = 0; i < Scene::kFrames; ++i) {
        cv::imwrite((run.folder / ("owner" + std::to_string(i) + ".jpg")).string(), withNoise(owner, rng));
        cv::imwrite((run.folder / ("empty" + std::to_string(i) + ".jpg")).string(),
                    withNoise(ReplayScene::background(), rng));
    }
    for (int i = 0; i < 320; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "%05d.jpg", i);
        const std::string picture = (i < 160 ? "owner" : "empty") + std::to_string(i % Scene::kFrames) + ".jpg";
        fs::create_symlink(run.folder / picture, frames / name);
    }
    if (!run.start("replay-loop:" + frames.string(), calibration) || !run.waitForLine("status: Watching", 60)) return 1;
    std::printf("Soak for %d minutes: the owner there for 20 s, then gone for 20 s (machine load %.1f)\n", minutes,
                loadAverage());
    std::printf("minute  resident MB  peak MB  screens covered so far\n");
    std::printf("%6d  %11.0f  %7.0f  %zu\n", 0, memoryMB(run.pid(), "VmRSS"), memoryMB(run.pid(), "VmHWM"),
                occurrences(contents(run.log), "screens covered"));
    std::fflush(stdout);
    for (int minute = 1; minute <= minutes; ++minute) {
        sleep(60);
        if (!run.program.running()) {
            std::fprintf(stderr, "the program ended:\n%s", contents(run.log).c_str());
            return 1;
        }
        std::printf("%6d  %11.0f  %7.0f  %zu\n", minute, memoryMB(run.pid(), "VmRSS"), memoryMB(run.pid(), "VmHWM"),
                    occurrences(contents(run.log), "screens covered"));
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 30;
    int soakMinutes = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--soak") == 0 && i + 1 < argc) {
            soakMinutes = std::stoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--every-frame") == 0) {
            everyFrame = true;
        } else if (argv[i][0] != '-') {
            seconds = std::stod(argv[i]);
        } else {
            std::fprintf(stderr, "usage: corvane-program-cpu [SECONDS] [--soak MINUTES] [--every-frame]\n");
            return 2;
        }
    }
    const fs::path base = fs::temp_directory_path() / ("corvane-cpu-" + std::to_string(getpid()));
    fs::remove_all(base);

    const cv::Mat owner = ReplayScene::owner(CORVANE_TEST_DATA "/johns/John_Salley/000179_02159509.jpg");
    const auto calibration = ReplayScene::calibrationFor(owner);
    if (!calibration) {
        std::fprintf(stderr, "no face in the composed frame\n");
        return 1;
    }
    if (soakMinutes > 0) {
        const int status = soak(base, owner, *calibration, soakMinutes);
        fs::remove_all(base);
        return status;
    }

    std::printf("Machine load at the start: %.1f (%ld cores)%s\n", loadAverage(), sysconf(_SC_NPROCESSORS_ONLN),
                everyFrame ? "; every frame analysed" : "");
    {
        Run run(base, "replay");
        Scene scene(run.folder / "frames");
        scene.show({owner});
        if (!run.start("replay-loop:" + scene.folder().string(), *calibration)) return 1;
        // The icon shows once the tray has embedded it and the program has drawn it.
        xcb_window_t icon = XCB_NONE;
        if (!waitClosely([&] { return (icon = run.tray.ourIcon()) != XCB_NONE; }, 30)) {
            std::fprintf(stderr, "no tray icon:\n%s", contents(run.log).c_str());
            return 1;
        }
        const double embedded = wall() - run.launchedAt;
        if (!waitClosely([&] { return run.tray.drawn(icon); }, 30)) {
            std::fprintf(stderr, "the tray icon was never drawn:\n%s", contents(run.log).c_str());
            return 1;
        }
        std::printf("Start to tray icon: %.2f s (drawn; in the tray at %.2f s)\n", wall() - run.launchedAt, embedded);
        if (!run.waitForLine("status: Watching", 60)) return 1;

        // The models load in the first second of watching. The shield settles after 10 s without
        // a pending timer and then asks for 4 frames a second.
        sleep(2);
        const double still = measure(run.pid(), 7, "CPU, still owner at 8 frames/s (seconds 2 to 9 of watching)");
        sleep(3);
        measure(run.pid(), seconds, "CPU, still owner settled at 4 frames/s");
        std::printf("Resident memory while watching: %.0f MB\n", memoryMB(run.pid(), "VmRSS"));

        scene.show(ownerMoving(owner));
        sleep(2);
        const double moving = measure(run.pid(), seconds, "CPU, owner moving beside their face");
        std::printf("Still owner at 8 frames/s against owner moving: %.2f\n", moving > 0 ? still / moving : 0.0);

        // Gone: the screens are covered after a second; the camera rests after a minute.
        scene.show({ReplayScene::background()});
        if (!run.waitForLine("screens covered (reason absent)", 30)) return 1;
        sleep(2);
        measure(run.pid(), std::min(seconds, 40.0), "CPU, nobody in view (shielded)");
        std::printf("Resident memory: %.0f MB now, %.0f MB at most\n", memoryMB(run.pid(), "VmRSS"),
                    memoryMB(run.pid(), "VmHWM"));
    }
    {
        // The V4L2 backend on an emulated camera: 1280 × 720 MJPEG at 30 frames a second.
        Run run(base, "v4l2");
        cv::Mat large;
        cv::resize(owner, large, {960, 720}, 0, 0, cv::INTER_CUBIC);
        cv::Mat wide(720, 1280, CV_8UC3, ReplayScene::background().at<cv::Vec3b>(0, 0));
        large.copyTo(wide(cv::Rect(160, 0, 960, 720)));
        std::string device = "node=/dev/video0;format=MJPG 1280x720@30";
        cv::RNG rng(3);
        for (int i = 0; i < Scene::kFrames; ++i) {
            const fs::path picture = run.folder / ("owner" + std::to_string(i) + ".png");
            cv::imwrite(picture.string(), withNoise(wide, rng));
            device += ";image=" + picture.string();
        }
        if (!run.start("v4l2", *calibration, {{"LD_PRELOAD", CORVANE_V4L2_EMULATOR}, {"CORVANE_V4L2_EMULATOR", device}}) ||
            !run.waitForLine("status: Watching", 60))
            return 1;
        sleep(2);
        measure(run.pid(), 7, "CPU, V4L2 camera at 30 frames/s 1280x720 MJPEG, owner at 8 frames/s");
        sleep(3);
        measure(run.pid(), seconds, "CPU, V4L2 camera at 30 frames/s 1280x720 MJPEG, settled at 4 frames/s");
    }
    std::printf("Machine load at the end: %.1f\n", loadAverage());
    fs::remove_all(base);
    return 0;
}
