#pragma once

#include <memory>
#include <set>
#include <string>

#include <QString>
#include <QVariant>

#include "app/ports/KeyValueStore.h"

class QSettings;

namespace corvane {

// Stored values in a QSettings file. Bytes are kept as byte arrays, so a text written by hand under
// a data key reads as no data. Every change is written at once; a file that cannot be read at all
// is moved aside as "<file>.damaged" rather than written over. A value of the wrong kind is not
// used, and said once; a value far larger than any Corvane keeps is left out of the file (which is
// kept as it was beside it), so no write copies it and no log line holds it.
class QSettingsStore final : public KeyValueStore {
public:
    // Far more than any value Corvane stores (its preferences are well under a kilobyte).
    static constexpr qsizetype kLargestValue = 64 * 1024;

    // The user's own settings: organisation and application "Corvane", native format.
    QSettingsStore();
    // A settings file at the given path (INI format).
    explicit QSettingsStore(const QString& path);
    ~QSettingsStore() override;

    std::optional<std::string> data(std::string_view key) const override;
    std::optional<bool> boolean(std::string_view key) const override;
    std::optional<std::string> string(std::string_view key) const override;

    void setData(std::string_view key, std::string_view bytes) override;
    void setBool(std::string_view key, bool value) override;
    void setString(std::string_view key, std::string_view value) override;
    void remove(std::string_view key) override;
    void sync() override;
    std::optional<std::string> saveProblem() const override { return saveProblem_; }

    // Why the folder of `file` takes no new file, from trying to write one of `bytes` bytes: "the
    // disk is full", "the disk is read-only", ...; none when the write succeeded.
    static std::optional<std::string> whyNotWritable(const QString& file, qint64 bytes);

private:
    void keepDamaged();
    void leaveOutOversized();
    // Says once per key why its stored value is not used.
    void notUsable(std::string_view key, const std::string& why) const;
    // The stored value under `key` when it is small enough to be real.
    QVariant boundedValue(std::string_view key) const;

    std::unique_ptr<QSettings> settings_;
    std::optional<std::string> saveProblem_;
    mutable std::set<std::string, std::less<>> said_;
};

}  // namespace corvane
