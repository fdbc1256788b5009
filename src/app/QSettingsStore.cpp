/*
 * Stores named settings in a file through QSettings and copes with files that are damaged,
 * oversized or not writable. Construction first moves an unreadable file aside, then drops huge
 * values after copying the file. Each typed read goes through boundedValue and then checks the
 * type, giving nullopt for a value that is missing or unusable. Each write clears the key's entry
 * in said_, which limits warnings to one per key, and ends in sync(), which logs only when the
 * outcome of saving changes.
 */
#include "app/QSettingsStore.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSettings>
#include <QVariant>

namespace corvane {

Q_LOGGING_CATEGORY(lcSettings, "com.tamsivorell.Corvane.Settings")

namespace {

QString keyOf(std::string_view key) { return QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size())); }

// About how many bytes a stored value takes in the file.
qsizetype sizeOf(const QVariant& value) {
    // Types not listed count as 0 and so can never be too large; text is counted in UTF-16 units,
    // not encoded bytes.
    switch (value.typeId()) {
    case QMetaType::QByteArray: return value.toByteArray().size();
    case QMetaType::QString: return value.toString().size();
    case QMetaType::QStringList:
    case QMetaType::QVariantList: {
        qsizetype size = 0;
        // One more per item for its separator, so many empty items still add up: "ab" and "cde"
        // give 3 + 4 = 7. Nested lists are counted by recursion.
        for (const QVariant& item : value.toList()) size += sizeOf(item) + 1;
        return size;
    }
    default: return 0;
    }
}

// Words for the warnings about a wrong type. A list can turn up where text belongs because
// QSettings reads unquoted commas in an INI value as list separators.
const char* kindOf(const QVariant& value) {
    switch (value.typeId()) {
    case QMetaType::QByteArray: return "data";
    case QMetaType::QString: return "text";
    case QMetaType::QStringList:
    case QMetaType::QVariantList: return "a list";
    case QMetaType::Bool: return "a switch";
    default: return "something else";
    }
}

}  // namespace

QSettingsStore::QSettingsStore()
    : settings_(std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Corvane"),
                                            QStringLiteral("Corvane"))) {
    // This order matters: keepDamaged may replace settings_, and the size check must look at the
    // instance that stays.
    keepDamaged();
    leaveOutOversized();
}

QSettingsStore::QSettingsStore(const QString& path) : settings_(std::make_unique<QSettings>(path, QSettings::IniFormat)) {
    keepDamaged();
    leaveOutOversized();
}

// Every write copies the whole file: one huge value (no Corvane writes one) would make each change
// of a setting cost seconds. It is left out; the file as it was stays beside it for the user.
void QSettingsStore::leaveOutOversized() {
    QStringList oversized;
    for (const QString& key : settings_->allKeys()) {
        if (sizeOf(settings_->value(key)) > kLargestValue) oversized.append(key);
    }
    if (oversized.isEmpty()) return;
    const QString file = settings_->fileName();
    QString kept = file + QStringLiteral(".damaged");
    // Tries .damaged, .damaged-2, .damaged-3 and so on. exists() follows links and is false for a
    // dangling one, hence the separate test for a link.
    for (int n = 2; QFileInfo::exists(kept) || QFileInfo(kept).isSymLink(); ++n)
        kept = file + QStringLiteral(".damaged-%1").arg(n);
    // Copied before anything is removed. If the copy fails, the values stay in the file and
    // boundedValue refuses them on each read.
    const bool copied = QFile::copy(file, kept);
    for (const QString& key : oversized) {
        qCWarning(lcSettings, "The stored value %s holds %lld bytes, far more than Corvane ever stores; it is not used.",
                  qUtf8Printable(key), static_cast<long long>(sizeOf(settings_->value(key))));
        // Marked as said, so boundedValue does not warn about the same value again.
        said_.insert(key.toStdString());
        if (copied) settings_->remove(key);
    }
    if (!copied) return;
    qCWarning(lcSettings, "The settings file as it was is kept as %s.", qUtf8Printable(kept));
    sync();
}

// Warns once per key; a later write or removal of the key allows a new warning.
void QSettingsStore::notUsable(std::string_view key, const std::string& why) const {
    if (said_.contains(key)) return;
    said_.emplace(key);
    qCWarning(lcSettings, "The stored value %.*s is damaged (%s); it is not used.", int(key.size()), key.data(),
              why.c_str());
}

// The gate for all typed reads. An invalid QVariant means either no value or one too large, and
// the readers turn both into nullopt.
QVariant QSettingsStore::boundedValue(std::string_view key) const {
    QVariant value = settings_->value(keyOf(key));
    if (const qsizetype size = sizeOf(value); size > kLargestValue) {
        if (!said_.contains(key)) {
            said_.emplace(key);
            qCWarning(lcSettings, "The stored value %.*s holds %lld bytes, far more than Corvane ever stores; it is not "
                                  "used.",
                      int(key.size()), key.data(), static_cast<long long>(size));
        }
        return {};
    }
    return value;
}

// QSettings would start from nothing and write its first change over a file it could not read:
// the user's settings would be gone, and the shield off. The file is kept for them instead.
void QSettingsStore::keepDamaged() {
    settings_->allKeys();  // the file is read on first use; its status is known only then
    if (settings_->status() == QSettings::NoError) return;
    const QString file = settings_->fileName();
    // An error without a file leaves nothing to keep.
    if (!QFileInfo::exists(file)) return;
    QString kept = file + QStringLiteral(".damaged");
    for (int n = 2; QFileInfo::exists(kept) || QFileInfo(kept).isSymLink(); ++n)
        kept = file + QStringLiteral(".damaged-%1").arg(n);
    if (!QFile::rename(file, kept)) {
        qCWarning(lcSettings, "The settings file %s cannot be read, nor moved aside; Corvane starts with its defaults.",
                  qUtf8Printable(file));
        return;
    }
    qCWarning(lcSettings, "The settings file %s cannot be read. It is kept as %s, and Corvane starts with its defaults.",
              qUtf8Printable(file), qUtf8Printable(kept));
    // The old instance would go on reporting its error, so a new one is opened on the same path,
    // which is free after the rename.
    settings_ = std::make_unique<QSettings>(file, settings_->format());
}

QSettingsStore::~QSettingsStore() = default;

std::optional<std::string> QSettingsStore::data(std::string_view key) const {
    const QVariant value = boundedValue(key);
    if (!value.isValid()) return std::nullopt;
    if (value.typeId() != QMetaType::QByteArray) {
        notUsable(key, std::string(kindOf(value)) + " where data belongs");
        return std::nullopt;
    }
    const QByteArray bytes = value.toByteArray();
    // Built with an explicit length, so zero bytes inside the data survive.
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

// nullopt is distinct from a stored false, which lets callers choose their own default.
std::optional<bool> QSettingsStore::boolean(std::string_view key) const {
    const QVariant value = boundedValue(key);
    if (!value.isValid()) return std::nullopt;
    if (value.typeId() == QMetaType::Bool) return value.toBool();
    // Text-based formats hand switches back as text.
    if (value.typeId() == QMetaType::QString) {
        // Lowercased first, so "TRUE" written by hand counts too; other text, such as "yes", is
        // reported and not used.
        const QString text = value.toString().toLower();
        if (text == QLatin1String("true") || text == QLatin1String("1")) return true;
        if (text == QLatin1String("false") || text == QLatin1String("0")) return false;
        notUsable(key, "neither true nor false");
        return std::nullopt;
    }
    notUsable(key, std::string(kindOf(value)) + " where a switch belongs");
    return std::nullopt;
}

std::optional<std::string> QSettingsStore::string(std::string_view key) const {
    const QVariant value = boundedValue(key);
    if (!value.isValid()) return std::nullopt;
    if (value.typeId() != QMetaType::QString) {
        notUsable(key, std::string(kindOf(value)) + " where text belongs");
        return std::nullopt;
    }
    return value.toString().toStdString();
}

void QSettingsStore::setData(std::string_view key, std::string_view bytes) {
    // The new value replaces the one complained about, so a later fault under this key is worth a
    // new warning.
    if (auto it = said_.find(key); it != said_.end()) said_.erase(it);
    settings_->setValue(keyOf(key), QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())));
    sync();
}

void QSettingsStore::setBool(std::string_view key, bool value) {
    if (auto it = said_.find(key); it != said_.end()) said_.erase(it);
    settings_->setValue(keyOf(key), value);
    sync();
}

void QSettingsStore::setString(std::string_view key, std::string_view value) {
    if (auto it = said_.find(key); it != said_.end()) said_.erase(it);
    // keyOf serves here only as the conversion from UTF-8 to QString.
    settings_->setValue(keyOf(key), keyOf(value));
    sync();
}

void QSettingsStore::remove(std::string_view key) {
    if (auto it = said_.find(key); it != said_.end()) said_.erase(it);
    settings_->remove(keyOf(key));
    sync();
}

// Written at once, so a file that cannot be written is noticed while the values are still in
// memory, and said when it starts and when it ends rather than on every change.
void QSettingsStore::sync() {
    if (settings_->status() != QSettings::NoError) {
        // QSettings never clears a failure. A second instance of the same file shares its unsaved
        // changes and starts without one, so the next write tells how this attempt went.
        auto fresh = std::make_unique<QSettings>(settings_->fileName(), settings_->format());
        settings_ = std::move(fresh);
    }
    settings_->sync();
    std::optional<std::string> problem;
    if (settings_->status() != QSettings::NoError) {
        const QFileInfo file(settings_->fileName());
        // QSettings does not give the cause, so a trial write looks for it, with the present file
        // size plus 4096 bytes: 10000 bytes on disk make a trial of 14096. If the trial succeeds,
        // the general text is used.
        problem = whyNotWritable(file.absoluteFilePath(), std::max<qint64>(file.size(), 0) + 4096)
                      .value_or("the settings file cannot be written");
    }
    // Compares the texts, so a change from one cause to another is logged too, while a repeated
    // one stays quiet.
    if (problem == saveProblem_) return;
    if (problem) {
        qCWarning(lcSettings, "Could not save the settings to %s: %s. Changes, the calibration among them, are kept "
                              "only until Corvane quits.",
                  qUtf8Printable(settings_->fileName()), problem->c_str());
    } else {
        qCInfo(lcSettings, "The settings are saved again to %s.", qUtf8Printable(settings_->fileName()));
    }
    saveProblem_ = std::move(problem);
}

// Finds the cause by really writing a scratch file of the given size in the same directory, then
// deleting it; nullopt means the trial went through. The directory is created if it is missing,
// and if that fails mkstemp reports the error.
std::optional<std::string> QSettingsStore::whyNotWritable(const QString& file, qint64 bytes) {
    const QFileInfo info(file);
    QDir().mkpath(info.absolutePath());
    // mkstemp needs the six X at the end and overwrites them with the name it chose, so the string
    // must be modifiable and later names the file to delete.
    std::string pattern = QDir(info.absolutePath()).filePath(QStringLiteral(".%1.XXXXXX").arg(info.fileName())).toStdString();
    int error = 0;
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) {
        error = errno;
    } else {
        const std::vector<char> block(4096, '\n');
        for (qint64 left = bytes; left > 0 && !error;) {
            const ssize_t written = ::write(fd, block.data(), std::size_t(std::min<qint64>(left, qint64(block.size()))));
            // An interrupted write is tried again, and a short one just lowers what is left.
            if (written < 0 && errno != EINTR) error = errno;
            if (written > 0) left -= written;
        }
        // Some file systems report a full disk only when the data is flushed, so successful writes
        // alone prove little.
        if (!error && ::fsync(fd) != 0) error = errno;
        // The descriptor is closed in any case, but the first error is the one that is kept.
        if (::close(fd) != 0 && !error) error = errno;
        ::unlink(pattern.c_str());
    }
    switch (error) {
    case 0: return std::nullopt;
    // A used-up quota is told as a full disk, since neither leaves room for the file.
    case ENOSPC:
    case EDQUOT: return "the disk is full";
    case EROFS: return "the disk is read-only";
    case EACCES:
    case EPERM: return "you may not write to " + QDir::toNativeSeparators(info.absolutePath()).toStdString();
    default: return std::strerror(error);
    }
}

}  // namespace corvane
