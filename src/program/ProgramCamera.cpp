/*
 * Wraps the camera source made from the command-line option, passing its backend on and
 * translating its permission states into ProgramCamera's own.
 */
#include "program/ProgramCamera.h"

#include <utility>

#include "camera/CameraSource.h"

namespace corvane {

struct ProgramCamera::Source {
    CameraSource source;
};

ProgramCamera::ProgramCamera(std::string_view option) : source_(new Source{makeCameraSource(option)}) {}

// Defined here because the unique_ptr can delete a Source only where that type is complete.
ProgramCamera::~ProgramCamera() = default;

std::unique_ptr<CameraBackend> ProgramCamera::takeBackend() { return std::move(source_->source.backend); }

ProgramCamera::Access ProgramCamera::access() const {
    switch (source_->source.authorization->status()) {
    case CameraAuthorization::Status::authorised: return Access::granted;
    case CameraAuthorization::Status::denied: return Access::refused;
    case CameraAuthorization::Status::notDetermined: return Access::notAsked;
    }
    // Reached only by a status outside the three enumerators; it counts as not asked.
    return Access::notAsked;
}

void ProgramCamera::requestAccess(std::function<void(bool granted)> completion) {
    source_->source.authorization->requestAccess(std::move(completion));
}

}  // namespace corvane
