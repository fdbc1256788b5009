/*
 * Routes keyboard focus and grabs between the shield's overlay, the owner prompt and the session's
 * locker. The overlay is the context of each connection, so they end when it is destroyed.
 */
#include "program/ShieldInput.h"

#include <QWidget>
#include <QWindow>

#include "overlay/X11OverlayPlatform.h"
#include "platform/auth/OwnerPrompt.h"
#include "platform/auth/PromptAuthenticator.h"
#include "platform/dbus/LinuxSystemEvents.h"

namespace corvane {

void connectShieldInput(X11OverlayPlatform& overlay, PromptAuthenticator& owner, LinuxSystemEvents* session) {
    QObject::connect(&owner, &PromptAuthenticator::promptChanged, &overlay, [&overlay](QWidget* prompt) {
        overlay.setKeyboardWindow(prompt ? prompt->windowHandle() : nullptr);
    });
    // The shield takes the keys back before the prompt's window goes.
    QObject::connect(&owner, &PromptAuthenticator::promptClosing, &overlay,
                     [&overlay] { overlay.setKeyboardWindow(nullptr); });
    if (!session) return;
    QObject::connect(session, &LinuxSystemEvents::sessionLockingChanged, &overlay,
                     &X11OverlayPlatform::setGrabYielded);
    QObject::connect(session, &LinuxSystemEvents::lockerAwaited, &overlay, &X11OverlayPlatform::setKeyboardOffered);
    // A connection delivers only later emissions, so a lock already under way, or a locker already
    // awaited, is copied over here by hand.
    overlay.setGrabYielded(session->isSessionLocking());
    overlay.setKeyboardOffered(session->isAwaitingLocker());
}

}  // namespace corvane
