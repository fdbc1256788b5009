#pragma once

#include <functional>

#include <QDBusConnection>
#include <QString>
#include <QUrl>

namespace corvane {

// Opens `folder` with the desktop's handler (xdg-open); `notShown` runs on the main thread when
// there is none or it fails.
void openFolderOnDesktop(const QUrl& folder, std::function<void()> notShown);

// Shows a file selected in the desktop's file manager (the freedesktop FileManager1 interface on
// the session bus). When no file manager answers, `openFolder` gets the file's folder instead, with
// `notShown` to run when that fails too. Returns at once; the answer comes later on the main thread.
void revealInFiles(const QString& path, QDBusConnection bus,
                   std::function<void(const QUrl& folder, std::function<void()> notShown)> openFolder,
                   std::function<void()> notShown);
// On the session bus, falling back to the desktop's handler of the folder.
void revealInFiles(const QString& path, std::function<void()> notShown);

}  // namespace corvane
