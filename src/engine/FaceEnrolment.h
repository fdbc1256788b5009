#pragma once

#include <optional>
#include <set>
#include <vector>

namespace corvane {

// Progress of one face-recognition enrolment: a ring of 32 head-direction sectors around the
// enrolment's own neutral pose. Only geometry; the caller captures the samples it is told to.
struct FaceEnrolment {
    static constexpr int sectorCount = 32;

    struct Pose {
        double yaw = 0;
        double pitch = 0;
        bool operator==(const Pose&) const = default;
    };

    // What registerPose asks the caller to capture.
    struct Capture {
        enum class Kind { neutralSample, sector };
        Kind kind = Kind::neutralSample;
        int index = 0;  // the sector reached; 0 for a neutral sample

        static Capture neutralSample() { return {Kind::neutralSample, 0}; }
        static Capture sector(int index) { return {Kind::sector, index}; }
        bool operator==(const Capture&) const = default;
    };

    // Covered so far, including sectors filled in between (the progress shown).
    std::set<int> completedSectors;
    // Head poses sampled before the neutral pose exists.
    std::vector<Pose> straightAhead;
    std::optional<Pose> neutral;
    // Sectors for which a sample was asked for.
    std::set<int> capturedSectors;
    // The previous frame's sector, when that frame was turned far enough.
    std::optional<int> lastSector;

    // `register` in the design; renamed because it is a C++ keyword. Yaw and pitch in degrees of
    // this frame's dominant face; any result asks for a sample of this frame's face.
    std::optional<Capture> registerPose(double yaw, double pitch);

    bool isComplete() const { return completedSectors.size() == sectorCount; }

    // Visible progress only: the completed sectors and whether a neutral pose exists.
    bool operator==(const FaceEnrolment& other) const {
        return completedSectors == other.completedSectors && neutral.has_value() == other.neutral.has_value();
    }

  private:
    void fill(std::optional<int> from, int to);
};

}  // namespace corvane
