/*
 * Asks the desktop's file manager over D-Bus to select a file, and falls back to opening the
 * file's folder through a separate process. The fallback starts at once when the bus is not
 * connected, or later when the call ends in an error. The failure callback is passed along and
 * runs only if the fallback fails too.
 */
#include "diagnostics/FileReveal.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QFileInfo>
#include <QProcess>

namespace corvane {

void openFolderOnDesktop(const QUrl& folder, std::function<void()> notShown) {
    // No parent and never deleted while it runs: a handler that stays in the foreground belongs to
    // the user and must outlive us.
    auto* process = new QProcess;
    // Shared because both handlers below need the one callback; a given run of the process reaches
    // it through only one of them.
    auto failed = std::make_shared<std::function<void()>>(std::move(notShown));
    QObject::connect(process, &QProcess::finished, process, [process, failed](int code, QProcess::ExitStatus status) {
        if ((status != QProcess::NormalExit || code != 0) && *failed) (*failed)();
        process->deleteLater();
    });
    QObject::connect(process, &QProcess::errorOccurred, process, [process, failed](QProcess::ProcessError error) {
        // A crash also emits finished, which reports it there; reacting here as well would call
        // the callback twice. A process that failed to start never emits finished, so this handler
        // must report it and delete the process itself.
        if (error != QProcess::FailedToStart) return;
        if (*failed) (*failed)();
        process->deleteLater();
    });
    // Discards the output, which would otherwise collect in QProcess buffers that nothing reads.
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    process->start(QStringLiteral("xdg-open"), {folder.toString()});
}

void revealInFiles(const QString& path, QDBusConnection bus,
                   std::function<void(const QUrl&, std::function<void()>)> openFolder, std::function<void()> notShown) {
    const QUrl folder = QUrl::fromLocalFile(QFileInfo(path).absolutePath());
    if (!bus.isConnected()) {
        openFolder(folder, std::move(notShown));
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << QStringList{QUrl::fromLocalFile(path).toString()} << QString();
    // Waits at most 5000 ms for a reply. A timeout arrives as an error, so a silent file manager
    // leads to the folder as well.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [folder, openFolder = std::move(openFolder),
                      notShown = std::move(notShown)](QDBusPendingCallWatcher* finished) {
                         if (QDBusPendingReply<>(*finished).isError()) openFolder(folder, notShown);
                         finished->deleteLater();
                     });
}

void revealInFiles(const QString& path, std::function<void()> notShown) {
    revealInFiles(path, QDBusConnection::sessionBus(), openFolderOnDesktop, std::move(notShown));
}

}  // namespace corvane
