#include "app/RecordingFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace corvane {

namespace {

constexpr std::size_t kMaxNameBytes = 255;
constexpr int kMaxCounter = 99999;
// Room kept in a name for the counter ("-99999").
constexpr std::size_t kCounterBytes = 6;
constexpr std::string_view kExtension = ".json";

QString tr(const char* text) { return QCoreApplication::translate("RecordingFile", text); }

bool isLetterMarkOrDigit(char32_t c) {
    switch (QChar::category(c)) {
        case QChar::Letter_Uppercase:
        case QChar::Letter_Lowercase:
        case QChar::Letter_Titlecase:
        case QChar::Letter_Modifier:
        case QChar::Letter_Other:
        case QChar::Mark_NonSpacing:
        case QChar::Mark_SpacingCombining:
        case QChar::Mark_Enclosing:
        case QChar::Number_DecimalDigit:
        case QChar::Number_Letter:
        case QChar::Number_Other: return true;
        default: return false;
    }
}

// Cuts UTF-8 text to at most `maxBytes` without splitting a character.
std::string truncateUtf8(std::string text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    std::size_t end = maxBytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    return text;
}

// JSON has no form for them; nlohmann would quietly write null.
void rejectNonFinite(const nlohmann::json& value) {
    if (value.is_number_float() && !std::isfinite(value.get<double>()))
        throw RecordingFile::Error(tr("The recording holds a number that cannot be written.").toStdString());
    if (value.is_structured())
        for (const auto& element : value) rejectNonFinite(element);
}

// The system's words, except for the one a user can act on most easily.
QString reasonFor(int error) {
    if (error == ENOSPC || error == EDQUOT) return tr("the disk is full");
    return QString::fromLocal8Bit(std::strerror(error));
}

// Writes `bytes` whole into a new file in `folder`, named so no recording is mistaken for it, and
// returns its path; the errno of the first step that failed, or 0 (nothing left behind).
int writeTemporary(const std::string& folder, const std::string& bytes, std::string& path) {
    static std::atomic<unsigned> serial{0};
    int fd = -1;
    do {
        path = folder + "/.recording-" + std::to_string(::getpid()) + "-" + std::to_string(serial++) + ".tmp";
        // 0666 lets the umask decide, as for any file the user makes.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EEXIST);
    if (fd < 0) return errno;
    int error = 0;
    for (std::size_t done = 0; done < bytes.size() && !error;) {
        const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0) {
            if (errno != EINTR) error = errno;
        } else {
            done += std::size_t(written);
        }
    }
    if (!error && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && !error) error = errno;
    if (error) ::unlink(path.c_str());
    return error;
}

// Gives the finished file `temporary` the name `target` unless that name is taken (EEXIST): a
// hard link, so the name appears with the whole content and never replaces another file. Where
// the file system has no hard links the name is claimed first and the content renamed over it.
int publish(const std::string& temporary, const std::string& target) {
    if (::link(temporary.c_str(), target.c_str()) == 0) return 0;
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS && errno != EMLINK) return errno;
    const int claim = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (claim < 0) return errno;
    ::close(claim);
    if (::rename(temporary.c_str(), target.c_str()) == 0) return 0;
    const int error = errno;
    ::unlink(target.c_str());
    return error;
}

QString fromUtf8(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

QString RecordingFile::recordingsFolder() {
    // The per-application location would name the organisation and the application, both
    // "Corvane": one folder of that name is enough.
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return data.isEmpty() ? QString() : QDir(data).filePath(QStringLiteral("Corvane/Recordings"));
}

std::string RecordingFile::slug(std::string_view label, std::size_t maxBytes) {
    // QString::toLower applies Unicode's own case mapping, the same under every locale.
    const QList<uint> codePoints = fromUtf8(label).toLower().toUcs4();
    QString joined;
    bool pieceOpen = false;
    for (uint c : codePoints) {
        if (isLetterMarkOrDigit(c)) {
            if (!pieceOpen && !joined.isEmpty()) joined += u'-';
            const char32_t one = c;
            joined += QString::fromUcs4(&one, 1);
            pieceOpen = true;
        } else {
            pieceOpen = false;
        }
    }
    std::string slug = truncateUtf8(joined.toStdString(), maxBytes);
    while (!slug.empty() && slug.back() == '-') slug.pop_back();
    return slug;
}

std::string RecordingFile::fileName(std::string_view prefix, std::string_view label,
                                    std::chrono::system_clock::time_point recordedAt) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(recordedAt);
    std::tm local{};
    localtime_r(&seconds, &local);
    char date[64];
    std::snprintf(date, sizeof date, "%04d-%02d-%02d-%02d%02d%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);

    std::string name = std::string(prefix) + "-" + date;
    const std::size_t fixed = name.size() + 1 + kCounterBytes + kExtension.size();
    if (fixed < kMaxNameBytes) {
        const std::string s = slug(label, kMaxNameBytes - fixed);
        if (!s.empty()) name += "-" + s;
    }
    return name + std::string(kExtension);
}

QString RecordingFile::write(const QString& folder, const std::function<nlohmann::json()>& encode,
                             std::string_view prefix, std::string_view label,
                             std::chrono::system_clock::time_point recordedAt) {
    if (folder.isEmpty()) throw Error(tr("There is no folder for recordings.").toStdString());
    const QDir dir(folder);
    if (!dir.mkpath(QStringLiteral(".")))
        throw Error(tr("Could not create the folder “%1”.").arg(QDir::toNativeSeparators(folder)).toStdString());

    std::string bytes;
    try {
        const nlohmann::json value = encode();
        rejectNonFinite(value);
        bytes = value.dump(2) + "\n";
    } catch (const Error&) {
        throw;
    } catch (const std::exception& e) {
        throw Error(tr("The recording could not be encoded: %1").arg(QString::fromUtf8(e.what())).toStdString());
    }

    const std::string name = fileName(prefix, label, recordedAt);
    const QString stem = fromUtf8(std::string_view(name).substr(0, name.size() - kExtension.size()));
    std::string temporary;
    if (const int error = writeTemporary(QFile::encodeName(dir.absolutePath()).toStdString(), bytes, temporary))
        throw Error(tr("Could not write “%1”: %2")
                        .arg(QDir::toNativeSeparators(dir.filePath(stem + QStringLiteral(".json"))), reasonFor(error))
                        .toStdString());
    for (int counter = 1; counter <= kMaxCounter; ++counter) {
        const QString path = dir.filePath(counter == 1 ? stem + QStringLiteral(".json")
                                                       : stem + QStringLiteral("-%1.json").arg(counter));
        const int error = publish(temporary, QFile::encodeName(path).toStdString());
        if (error == EEXIST) continue;
        ::unlink(temporary.c_str());
        if (error)
            throw Error(tr("Could not write “%1”: %2").arg(QDir::toNativeSeparators(path), reasonFor(error)).toStdString());
        return path;
    }
    ::unlink(temporary.c_str());
    throw Error(tr("Too many recordings named “%1”.").arg(stem).toStdString());
}

}  // namespace corvane
