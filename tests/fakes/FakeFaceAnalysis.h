#pragma once

#include <deque>
#include <functional>
#include <stdexcept>
#include <vector>

#include "vision/FaceAnalysis.h"

namespace corvane {

// Face analysis that reports scripted faces. Each detectFaces() call takes the next scripted result
// of its pass (normal or mirrored); when a pass has none queued it repeats its last one. A result
// may be an error text instead of faces.
class FakeFaceAnalysis final : public FaceAnalysis {
public:
    struct Result {
        std::vector<FaceObservation> faces;
        const char* error = nullptr;
    };

    void queue(std::vector<FaceObservation> faces, bool mirrored = false) {
        (mirrored ? mirroredResults_ : normalResults_).push_back({std::move(faces), nullptr});
    }
    void queueError(const char* text, bool mirrored = false) {
        (mirrored ? mirroredResults_ : normalResults_).push_back({{}, text});
    }

    std::vector<FaceObservation> detectFaces(const Frame&, bool mirrored, double minimumHeight) override {
        minimumHeights.push_back(minimumHeight);
        auto& results = mirrored ? mirroredResults_ : normalResults_;
        auto& last = mirrored ? lastMirrored_ : lastNormal_;
        ++(mirrored ? mirroredCalls : normalCalls);
        if (!results.empty()) {
            last = results.front();
            results.pop_front();
        }
        if (last.error) throw FaceAnalysisError(last.error);
        return last.faces;
    }

    FaceDetails details(const Frame& frame, const FaceObservation& face) override {
        if (onDetails) return onDetails(frame, face);
        return {};
    }

    bool unchangedSinceAnalysed(const Frame&) override { return unchanged; }

    std::function<FaceDetails(const Frame&, const FaceObservation&)> onDetails;
    // What the still-picture test answers.
    bool unchanged = false;
    int normalCalls = 0;
    int mirroredCalls = 0;
    std::vector<double> minimumHeights;

private:
    std::deque<Result> normalResults_, mirroredResults_;
    Result lastNormal_, lastMirrored_;
};

}  // namespace corvane
