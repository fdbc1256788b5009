/*
 * Hands out a real-time replay camera as a plain CameraBackend pointer.
 */
#include "camera/ReplayModule.h"

#include "camera/ReplayBackend.h"

corvane::CameraBackend* corvane_make_replay_backend(const char* path, bool loop) {
    return new corvane::ReplayBackend({path, loop, corvane::ReplayBackend::Pace::realTime});
}
