#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <QCryptographicHash>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include "app/UpdateFeed.h"
#include "app/ports/UpdaterController.h"
#include "platform/update/ReleaseInstall.h"
#include "platform/update/UpdateWindow.h"

class QFile;
class QNetworkAccessManager;
class QNetworkReply;

namespace corvane {

struct UpdaterSettings {
    std::string feedURL;  // the built-in feed; empty when this build has none
    std::optional<PublicKey> publicKey;  // the release maker's key, fixed at build time
    std::string version;  // the running release
    std::string build;
    std::filesystem::path program;  // the running program, <root>/bin/corvane in a release
    // Starts `program` (release `version`) in place of this process; the update is installed by then.
    std::function<void(const std::filesystem::path& program, const std::string& version)> relaunch;
    int checkIntervalSeconds = 24 * 60 * 60;
    // How long the new program may take to say its version before it is refused.
    std::chrono::milliseconds releaseCheckLimit{10'000};
    // Said once at start: why an update installed earlier was undone (it did not start).
    std::optional<UndoneUpdate> undoneUpdate;
};

// Checks the signed feed, downloads and verifies a newer release, puts it on trial beside the
// running one and relaunches into it, asking the delegate first; a release left on trial by an
// earlier start is relaunched into at start. Windows only for checks the user asked for, and for a
// newer release. Main thread only; the unpacking and the new program's check run on a thread of
// their own, so the application goes on meanwhile.
class StandardUpdaterController final : public QObject, public UpdaterController {
    Q_OBJECT
  public:
    StandardUpdaterController(UpdaterDelegate& delegate, UpdaterSettings settings);
    ~StandardUpdaterController() override;

    void start() override;
    void checkForUpdates() override;

    const UpdateStatus& status() const { return status_; }
    UpdateWindow& window();
    // The window's buttons: Install (or OK), and Later (or Cancel).
    void accept();
    void reject();

  signals:
    void statusChanged();

  private:
    void check(bool userInitiated);
    void feedArrived(QNetworkReply* reply);
    void download();
    void downloadFinished(QNetworkReply* reply);
    void install();
    void installed(std::optional<UpdateError> failed);
    // Starts the release on trial, `program`, in place of this one, or once the screens allow it.
    void relaunchInto(const std::filesystem::path& program, const std::string& version);
    void fail(const std::string& message);
    void setPhase(UpdatePhase phase);
    void cancelTransfer();
    QNetworkReply* get(const std::string& address);

    UpdaterDelegate& delegate_;
    UpdaterSettings settings_;
    std::optional<std::filesystem::path> root_;
    QNetworkAccessManager* network_;
    QTimer schedule_;
    bool started_ = false;
    bool userInitiated_ = false;
    UpdateStatus status_;
    std::optional<UpdateFeed> offer_;
    QPointer<QNetworkReply> reply_;
    std::unique_ptr<QFile> archive_;
    QCryptographicHash hash_{QCryptographicHash::Sha256};
    std::unique_ptr<UpdateWindow> window_;
    // An installed version waits for its relaunch: nothing is offered meanwhile.
    std::optional<std::string> installedVersion_;
    std::thread installer_;
    std::atomic<bool> stopInstall_ = false;
};

}  // namespace corvane
