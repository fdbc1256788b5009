#pragma once

#include <functional>

#include <QDBusConnection>
#include <QString>
#include <QUrl>

namespace corvane {

// Shows a file selected in the desktop's file manager (the freedesktop FileManager1 interface on
// the session bus). When no file manager answers, `openFolder` gets the file's folder instead.
// Returns at once; the answer comes later on the main thread.
void revealInFiles(const QString& path, QDBusConnection bus, std::function<void(const QUrl&)> openFolder);
// On the session bus, falling back to the desktop's handler of the folder.
void revealInFiles(const QString& path);

}  // namespace corvane
