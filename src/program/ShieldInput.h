#pragma once

namespace corvane {

class LinuxSystemEvents;
class PromptAuthenticator;
class X11OverlayPlatform;

// While the rest-locked shield holds the keyboard and pointer, every owner prompt gets the keys
// (however it was opened), and the grab is let go while the session's own locker needs it (or while
// a screen saver's locker is awaited).
// `session` may be null.
void connectShieldInput(X11OverlayPlatform& overlay, PromptAuthenticator& owner, LinuxSystemEvents* session);

}  // namespace corvane
