#pragma once

// A small driver for the shield engine: builds snapshots at a fixed frame rate from short scene
// descriptions and keeps what the engine answered at every frame.

#include <cmath>
#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <vector>

#include "engine/ShieldEngine.h"

namespace corvane::scenario {

using Faces = std::vector<DetectedFace>;

// Chosen so that box centres and heights are exact in binary: adaptation towards a face that sits
// exactly at the neutral pose then changes nothing.
inline Calibration neutral() { return Calibration{4, -6, Point{0.5, 0.5}, 0.375}; }

// A face box of the given height centred on (x, y); faces are two thirds as wide as tall.
inline DetectedFace faceAt(double x, double y, double height, double yaw = 0) {
    const double width = height * 2 / 3;
    DetectedFace face;
    face.box = Rect{x - width / 2, y - height / 2, width, height};
    face.yaw = yaw;
    face.confidence = 0.9;
    return face;
}

// The owner in the calibrated place and size, turned by the given offsets from the neutral pose.
inline DetectedFace owner(double yawOffset = 0, double pitchOffset = 0) {
    const Calibration c = neutral();
    DetectedFace face = faceAt(c.centre.x, c.centre.y, c.height, c.yaw + yawOffset);
    face.pitch = c.pitch + pitchOffset;
    return face;
}

// A second person: face height and its own yaw (not an offset), centred at x.
inline DetectedFace onlooker(double height = 0.3, double yaw = 10, double x = 0.8) {
    return faceAt(x, 0.5, height, yaw);
}

inline DetectedFace scored(DetectedFace face, double distance, std::optional<double> quality = std::nullopt,
                           std::optional<double> turn = std::nullopt) {
    face.sfaceMatch = distance;
    face.quality = quality;
    face.matchTurn = turn;
    return face;
}
inline DetectedFace recognised(DetectedFace face, double distance = 0.3) { return scored(face, distance, 0.9, 2); }
inline DetectedFace stranger(DetectedFace face) { return scored(face, 0.8, 0.9, 2); }

inline DetectedFace moved(DetectedFace face, double dx, double dy = 0) {
    face.box.x += dx;
    face.box.y += dy;
    return face;
}

struct Frame {
    double t;
    ShieldState state;
    bool settled;
};

// One part of a timeline: from `from` on, every frame shows these faces.
struct Segment {
    double from;
    Faces faces;
    bool userIsActive = false;
};

class Scenario {
  public:
    explicit Scenario(double fps, ShieldSettings settings = {}, Calibration calibration = neutral())
        : engine(settings, calibration), period(1 / fps) {}

    ShieldEngine engine;
    // Whether snapshots say face prints are enrolled (none: the snapshots leave it out).
    std::optional<bool> enrolled = false;
    std::vector<Frame> log;

    // Time of the next frame on the frame-rate grid.
    double next() const { return count * period; }

    // One frame at an explicit time; later grid frames continue after it.
    ShieldState frameAt(double t, const Faces& faces, bool userIsActive = false) {
        const ShieldState state = engine.process(FaceSnapshot{t, faces, enrolled}, userIsActive);
        log.push_back({t, state, engine.isSettled()});
        while (next() <= t) ++count;
        return state;
    }

    ShieldState frame(const Faces& faces, bool userIsActive = false) { return frameAt(next(), faces, userIsActive); }

    // Grid frames with t < end.
    ShieldState until(double end, const Faces& faces, bool userIsActive = false) {
        ShieldState state = engine.state;
        while (next() < end - 1e-9) state = frame(faces, userIsActive);
        return state;
    }

    // Plays the segments in order, the last one until `end`.
    void play(const std::vector<Segment>& segments, double end) {
        for (std::size_t i = 0; i < segments.size(); ++i) {
            const double stop = i + 1 < segments.size() ? segments[i + 1].from : end;
            until(stop, segments[i].faces, segments[i].userIsActive);
        }
    }

    // Time of the first logged frame at or after `from` for which `test` holds.
    std::optional<double> first(const std::function<bool(const Frame&)>& test, double from = -INFINITY) const {
        for (const Frame& f : log) {
            if (f.t >= from && test(f)) return f.t;
        }
        return std::nullopt;
    }

    // Time of the first frame at or after `from` that shows `reason`, or is unshielded for none.
    std::optional<double> firstShown(std::optional<ShieldReason> reason, double from = -INFINITY) const {
        return first([&](const Frame& f) { return f.state.reason == reason; }, from);
    }

    // The frame at time t (it must exist).
    const Frame& at(double t) const {
        for (const Frame& f : log) {
            if (std::abs(f.t - t) < 1e-9) return f;
        }
        throw std::out_of_range("no frame at that time");
    }

    // First grid time at or after t.
    double gridAfter(double t) const { return std::ceil(t / period - 1e-9) * period; }

  private:
    double period;
    long count = 0;
};

}  // namespace corvane::scenario

// Readable failure messages; internal so that other test files may print these types their own way.
namespace corvane {
[[maybe_unused]] static void PrintTo(ShieldReason reason, std::ostream* os) { *os << rawValue(reason); }
[[maybe_unused]] static void PrintTo(const ShieldState& s, std::ostream* os) {
    *os << "(" << (s.isShielded ? "shielded" : "unshielded") << ", " << (s.reason ? rawValue(*s.reason) : "none")
        << (s.shouldPauseDetection ? ", pause)" : ")");
}
}  // namespace corvane
