#pragma once

namespace corvane {
class CameraBackend;
}

// All the replay camera's module exports: a new backend replaying `path` (once, or over and over
// when `loop`), owned by the caller. The program finds it by name with dlsym.
extern "C" __attribute__((visibility("default"))) corvane::CameraBackend* corvane_make_replay_backend(const char* path,
                                                                                                      bool loop);
