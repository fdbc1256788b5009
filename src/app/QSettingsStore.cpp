#include "app/QSettingsStore.h"

#include <QByteArray>
#include <QLoggingCategory>
#include <QSettings>
#include <QVariant>
#include <utility>

namespace corvane {

Q_LOGGING_CATEGORY(lcSettings, "com.tamsivorell.Corvane.Settings")

namespace {

QString keyOf(std::string_view key) { return QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size())); }

}  // namespace

QSettingsStore::QSettingsStore()
    : settings_(std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Corvane"),
                                            QStringLiteral("Corvane"))) {}

QSettingsStore::QSettingsStore(const QString& path) : settings_(std::make_unique<QSettings>(path, QSettings::IniFormat)) {}

QSettingsStore::~QSettingsStore() = default;

std::optional<std::string> QSettingsStore::data(std::string_view key) const {
    const QVariant value = settings_->value(keyOf(key));
    if (value.typeId() != QMetaType::QByteArray) return std::nullopt;
    const QByteArray bytes = value.toByteArray();
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

std::optional<bool> QSettingsStore::boolean(std::string_view key) const {
    const QVariant value = settings_->value(keyOf(key));
    if (value.typeId() == QMetaType::Bool) return value.toBool();
    // Text-based formats hand switches back as text.
    if (value.typeId() == QMetaType::QString) {
        const QString text = value.toString().toLower();
        if (text == QLatin1String("true") || text == QLatin1String("1")) return true;
        if (text == QLatin1String("false") || text == QLatin1String("0")) return false;
    }
    return std::nullopt;
}

std::optional<std::string> QSettingsStore::string(std::string_view key) const {
    const QVariant value = settings_->value(keyOf(key));
    if (value.typeId() != QMetaType::QString) return std::nullopt;
    return value.toString().toStdString();
}

void QSettingsStore::setData(std::string_view key, std::string_view bytes) {
    settings_->setValue(keyOf(key), QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())));
    sync();
}

void QSettingsStore::setBool(std::string_view key, bool value) {
    settings_->setValue(keyOf(key), value);
    sync();
}

void QSettingsStore::setString(std::string_view key, std::string_view value) {
    settings_->setValue(keyOf(key), keyOf(value));
    sync();
}

void QSettingsStore::remove(std::string_view key) {
    settings_->remove(keyOf(key));
    sync();
}

// Written at once, so a file that cannot be written is noticed while the values are still in
// memory, and said once rather than on every change.
void QSettingsStore::sync() {
    settings_->sync();
    if (settings_->status() != QSettings::AccessError) return;
    if (std::exchange(reportedUnsaved_, true)) return;
    qCWarning(lcSettings, "Could not save the settings to %s: the file or its folder is not writable. Changes, the "
                          "calibration among them, are kept only until Corvane quits.",
              qUtf8Printable(settings_->fileName()));
}

}  // namespace corvane
