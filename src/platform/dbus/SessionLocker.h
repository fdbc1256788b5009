#pragma once

#include <QDBusConnection>
#include <QString>

namespace corvane {

// Asks the system's own locker to lock this login session: logind's LockSession for our session
// (its id given, else $XDG_SESSION_ID, else the session of this process), and when logind cannot
// take the request, the screen saver's Lock. Blocking; true when one of them took the request.
bool lockSession(QDBusConnection systemBus, QDBusConnection sessionBus, QString sessionId = {});

}  // namespace corvane
