/*
 * Looks for a newer release in a signed feed, downloads it, installs it on trial and relaunches
 * into it, showing the state in a window when there is something to tell. A run goes through
 * check, feedArrived, download, downloadFinished, install, installed and relaunchInto, and waits
 * for accept between the offer and the download. status_ carries the phase that decides which
 * calls do anything, and setPhase decides what is shown. installRelease runs on a thread of its
 * own and reports back through a queued call. Once installedVersion_ is set, no further check
 * starts.
 */
#include "platform/update/StandardUpdaterController.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryFile>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>
#include <QUrl>

#include "platform/update/ReleaseInstall.h"

Q_LOGGING_CATEGORY(corvaneUpdates, "com.tamsivorell.Corvane.Updates", QtInfoMsg)

namespace corvane {

namespace {

constexpr qint64 kMaxFeedBytes = 64 * 1024;
// Qt counts this from the last bytes moved, so a slow download that keeps arriving is not cut off.
constexpr int kTransferTimeoutMs = 60 * 1000;

}  // namespace

// The timer is only set up here and runs from start(). When installRootOf finds no root for the
// program, no trial is looked for and a newer release is reported in the elsewhere phase, without
// a download.
StandardUpdaterController::StandardUpdaterController(UpdaterDelegate& delegate, UpdaterSettings settings)
    : delegate_(delegate), settings_(std::move(settings)), root_(installRootOf(settings_.program)),
      network_(new QNetworkAccessManager(this)) {
    status_.current = settings_.version;
    schedule_.setInterval(settings_.checkIntervalSeconds * 1000);
    connect(&schedule_, &QTimer::timeout, this, [this] { check(false); });
}

StandardUpdaterController::~StandardUpdaterController() {
    // An install still running stops at its next step; nothing of it is switched in.
    stopInstall_ = true;
    // The thread uses stopInstall_ and posts to this object, so it must end before the members go;
    // destroying a joinable std::thread would end the process.
    if (installer_.joinable()) installer_.join();
    // After the join, because the installer may have been reading the archive this deletes.
    cancelTransfer();
}

void StandardUpdaterController::start() {
    if (started_) return;
    started_ = true;
    if (settings_.undoneUpdate) {
        // Told once, as a failed install is; the release that did not start is not offered again
        // over it at once, only by the daily look.
        const UndoneUpdate undone = *std::exchange(settings_.undoneUpdate, std::nullopt);
        qCWarning(corvaneUpdates, "%s", undone.reason.c_str());
        // setPhase keeps a failure quiet when the user did not ask and there is no offer, so the
        // flag is raised for this one call.
        userInitiated_ = true;
        status_.offered = undone.version;
        status_.message = undone.reason;
        setPhase(UpdatePhase::failed);
        userInitiated_ = false;
        schedule_.start();
        return;
    }
    // A release still on trial (its watch was cut short: a logout, a kill) is started under watch
    // again, as after its install; it is never run unwatched.
    if (const auto trial = root_ ? pendingTrial(*root_) : std::nullopt) {
        qCInfo(corvaneUpdates, "Corvane %s is still to be tried: it is started again under watch",
               trial->version.c_str());
        // Set before the event loop gets to the relaunch, so neither the timer nor the user starts
        // a check in between.
        installedVersion_ = trial->version;
        schedule_.start();
        QMetaObject::invokeMethod(this, [this, trial = *trial] { relaunchInto(trial.program, trial.version); },
                                  Qt::QueuedConnection);
        return;
    }
    // A quiet look once the application is up, then once a day; only a newer release is shown.
    QMetaObject::invokeMethod(this, [this] { check(false); }, Qt::QueuedConnection);
    schedule_.start();
}

void StandardUpdaterController::checkForUpdates() {
    if (installedVersion_) {
        status_ = UpdateStatus{.phase = UpdatePhase::installed, .current = settings_.version, .offered = *installedVersion_};
        window().show(status_);
        emit statusChanged();
        return;
    }
    switch (status_.phase) {
    case UpdatePhase::checking:
        // A quiet check already running becomes the user's.
        userInitiated_ = true;
        window().show(status_);
        return;
    case UpdatePhase::downloading:
    case UpdatePhase::installing:
    case UpdatePhase::available:
    case UpdatePhase::elsewhere: window().show(status_); return;
    // In phases such as idle, upToDate and failed nothing is under way, so a new check starts.
    default: check(true);
    }
}

UpdateWindow& StandardUpdaterController::window() {
    if (!window_) window_ = std::make_unique<UpdateWindow>([this] { accept(); }, [this] { reject(); });
    return *window_;
}

void StandardUpdaterController::accept() {
    if (status_.phase == UpdatePhase::available) {
        download();
    } else if (status_.phase != UpdatePhase::downloading && status_.phase != UpdatePhase::installing &&
               status_.phase != UpdatePhase::checking) {
        setPhase(UpdatePhase::idle);
    }
}

void StandardUpdaterController::reject() {
    // The installer thread is reading the archive, which cancelTransfer would delete.
    if (status_.phase == UpdatePhase::installing) return;
    cancelTransfer();
    setPhase(UpdatePhase::idle);
}

void StandardUpdaterController::setPhase(UpdatePhase phase) {
    status_.phase = phase;
    // A quiet check that ends upToDate or failed shows nothing and goes back to idle; checking
    // stays recorded, so that checkForUpdates can take the check over. With offer_ set a failure
    // is shown, as it then concerns a newer release that was found.
    const bool quiet = !userInitiated_ && (phase == UpdatePhase::checking || phase == UpdatePhase::upToDate ||
                                           (phase == UpdatePhase::failed && !offer_));
    if (quiet) {
        if (phase != UpdatePhase::checking) status_.phase = UpdatePhase::idle;
    } else if (window_ || phase != UpdatePhase::idle) {
        window().show(status_);
    }
    emit statusChanged();
}

// Drops the transfer first, so no late signal of the reply follows the failure. offer_ is kept, as
// setPhase needs it to tell whether to show the message.
void StandardUpdaterController::fail(const std::string& message) {
    qCWarning(corvaneUpdates, "%s", message.c_str());
    cancelTransfer();
    status_.message = message;
    setPhase(UpdatePhase::failed);
}

void StandardUpdaterController::cancelTransfer() {
    if (reply_) {
        // abort emits finished, which would run feedArrived or downloadFinished on a transfer
        // already given up.
        reply_->disconnect(this);
        reply_->abort();
        reply_->deleteLater();
    }
    reply_.clear();
    if (archive_) {
        // The file's own removal is switched off in download, so it is deleted here.
        archive_->remove();
        archive_.reset();
    }
}

QNetworkReply* StandardUpdaterController::get(const std::string& address) {
    QNetworkRequest request(QUrl(QString::fromStdString(address)));
    // Every hop of a redirect must pass the same address check as the first.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    request.setMaximumRedirectsAllowed(5);
    request.setTransferTimeout(kTransferTimeoutMs);
    request.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("Corvane/%1").arg(QString::fromStdString(settings_.version)));
    QNetworkReply* reply = network_->get(request);
    // Under this policy Qt waits at a redirect until redirectAllowed is emitted. A refused address
    // goes to fail, which aborts the request through reply_.
    connect(reply, &QNetworkReply::redirected, this, [this, reply](const QUrl& url) {
        if (auto refused = checkFeedAddress(url.toString().toStdString())) {
            fail(refused->message);
        } else {
            emit reply->redirectAllowed();
        }
    });
    return reply;
}

void StandardUpdaterController::check(bool userInitiated) {
    // The daily look would offer the release that is already installed and waiting.
    if (installedVersion_) return;
    // These phases still use offer_, reply_ or archive_, and resetting offer_ below would take it
    // from an install that has yet to report.
    if (status_.phase == UpdatePhase::checking || status_.phase == UpdatePhase::downloading ||
        status_.phase == UpdatePhase::installing)
        return;
    userInitiated_ = userInitiated;
    offer_.reset();
    status_ = UpdateStatus{.current = settings_.version};
    const std::string address = delegate_.feedURLString().value_or(settings_.feedURL);
    if (address.empty()) {
        if (userInitiated) fail("This copy of Corvane has no update feed set up.");
        return;
    }
    if (auto refused = checkFeedAddress(address)) return fail(refused->message);
    // feedArrived dereferences the key, so no request is made without one.
    if (!settings_.publicKey)
        return fail("This copy of Corvane was built without the key that proves an update is genuine, so it does "
                    "not look for updates.");
    setPhase(UpdatePhase::checking);
    reply_ = get(address);
    QNetworkReply* reply = reply_;
    connect(reply, &QNetworkReply::downloadProgress, this, [this, reply](qint64 received, qint64) {
        if (received > kMaxFeedBytes) fail("The update feed is far larger than a feed can be, so it was not used.");
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply] { feedArrived(reply); });
}

void StandardUpdaterController::feedArrived(QNetworkReply* reply) {
    reply->deleteLater();
    if (reply != reply_) return;
    reply_.clear();
    if (reply->error() != QNetworkReply::NoError)
        return fail("Corvane could not reach the update feed: " + reply->errorString().toStdString() + ".");
    // One byte more than allowed is asked for: 65536 bytes pass, 65537 show that the feed is too
    // long without reading the rest.
    const QByteArray document = reply->read(kMaxFeedBytes + 1);
    if (document.size() > kMaxFeedBytes) return fail("The update feed is far larger than a feed can be, so it was not used.");
    auto read = readSignedFeed(document.toStdString(), *settings_.publicKey);
    if (auto* error = std::get_if<UpdateError>(&read)) return fail(error->message);
    const UpdateFeed feed = std::get<UpdateFeed>(read);
    switch (compareOffer(feed, settings_.version, settings_.build)) {
    case UpdateOffer::same: return setPhase(UpdatePhase::upToDate);
    case UpdateOffer::older:
        return fail("The update feed offers Corvane " + feed.version + " (" + feed.build +
                    "), which is older than this one, so it was not used.");
    case UpdateOffer::newer: break;
    }
    if (auto refused = checkFeedAddress(feed.url)) return fail(refused->message);
    offer_ = feed;
    status_.offered = feed.version;
    status_.address = feed.url;
    status_.total = feed.size;
    // Asked before the offer, so nobody downloads a release that could not be put in place.
    const auto why = root_ ? whyNotReplaceable(*root_)
                           : std::optional<std::string>("This copy of Corvane is not in a folder it can replace.");
    if (why) {
        status_.message = *why;
        userInitiated_ = true;  // a newer release is always told
        return setPhase(UpdatePhase::elsewhere);
    }
    userInitiated_ = true;
    setPhase(UpdatePhase::available);
}

void StandardUpdaterController::download() {
    if (!offer_ || !root_) return;
    // Beside the install: unpacking and the switch stay on one file system.
    auto file = std::make_unique<QTemporaryFile>(
        QString::fromStdString((root_->parent_path() / ".corvane-download-XXXXXX.tar.gz").string()));
    file->setAutoRemove(false);  // removed by hand once unpacked or refused
    const bool opened = file->open();
    archive_ = std::move(file);
    if (!opened)
        return fail("Corvane could not store the download beside " + root_->string() + ": " +
                    archive_->errorString().toStdString() + ".");
    hash_.reset();
    status_.received = 0;
    setPhase(UpdatePhase::downloading);
    reply_ = get(offer_->url);
    QNetworkReply* reply = reply_;
    connect(reply, &QNetworkReply::readyRead, this, [this, reply] {
        const QByteArray bytes = reply->readAll();
        status_.received += static_cast<std::uint64_t>(bytes.size());
        // Checked before the bytes are hashed or stored: with a size of 1000, 900 received and 200
        // more arriving make 1100 and end the download.
        if (status_.received > offer_->size)
            return fail("The download is larger than the update feed says, so it was not installed.");
        hash_.addData(bytes);
        if (archive_->write(bytes) != bytes.size())
            return fail("Corvane could not store the download: " + archive_->errorString().toStdString() + ".");
        // The phase is the same; the call passes the new count to the window and the listeners.
        setPhase(UpdatePhase::downloading);
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply] { downloadFinished(reply); });
}

void StandardUpdaterController::downloadFinished(QNetworkReply* reply) {
    reply->deleteLater();
    if (reply != reply_) return;
    reply_.clear();
    if (reply->error() != QNetworkReply::NoError)
        return fail("The download stopped: " + reply->errorString().toStdString() + ". Nothing was installed.");
    // Flushes the file, which installRelease opens by name.
    archive_->close();
    const std::string sha256 = hash_.result().toHex().toStdString();
    // The hash was fed as the bytes arrived, so the file is not read again. Nothing is unpacked
    // unless size and hash are accepted.
    if (auto refused = checkDownload(*offer_, status_.received, sha256)) return fail(refused->message);
    setPhase(UpdatePhase::installing);
    install();
}

void StandardUpdaterController::install() {
    const std::filesystem::path archivePath = archive_->fileName().toStdString();
    if (installer_.joinable()) installer_.join();
    // Unpacking a large release and waiting for its program take seconds: never on the main thread,
    // where the shield is run.
    installer_ = std::thread([this, archivePath, root = *root_, version = offer_->version,
                              limit = settings_.releaseCheckLimit] {
        // Path, root, version and limit were copied for the thread, so changes to offer_ or
        // settings_ meanwhile do not reach it.
        auto failed = installRelease(archivePath, root, version, limit, &stopInstall_);
        // Queued, so status and window are changed only on this object's own thread.
        QMetaObject::invokeMethod(this, [this, failed = std::move(failed)] { installed(failed); }, Qt::QueuedConnection);
    });
}

void StandardUpdaterController::installed(std::optional<UpdateError> failed) {
    if (installer_.joinable()) installer_.join();
    archive_->remove();
    archive_.reset();
    if (failed) return fail(failed->message);
    qCInfo(corvaneUpdates, "installed Corvane %s (%s) in %s", offer_->version.c_str(), offer_->build.c_str(),
           root_->c_str());
    userInitiated_ = false;
    installedVersion_ = offer_->version;
    status_ = UpdateStatus{.current = settings_.version};
    // Copied before offer_ is reset, as the relaunch still needs it.
    const std::string version = offer_->version;
    offer_.reset();
    setPhase(UpdatePhase::idle);
    // The program is started from the trial folder, because the install itself still holds the
    // earlier release.
    relaunchInto(trialReleaseOf(*root_) / kReleaseProgram, version);
}

void StandardUpdaterController::relaunchInto(const std::filesystem::path& program, const std::string& version) {
    // Holds copies of all it needs, so a delegate that postpones the relaunch can keep it and call
    // it after this function has returned.
    auto relaunch = [relaunch = settings_.relaunch, program, version] { relaunch(program, version); };
    if (!delegate_.shouldPostponeRelaunch(relaunch)) {
        relaunch();
    } else {
        qCInfo(corvaneUpdates, "the relaunch waits until the screens are uncovered and unlocked");
    }
}

}  // namespace corvane
