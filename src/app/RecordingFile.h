#pragma once

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <QString>
#include <nlohmann/json.hpp>

namespace corvane {

// Writes recordings (camera snapshots, Bluetooth signals, the follow log) as JSON files for study
// outside the application; they are never read back.
class RecordingFile {
public:
    // Carries a message fit to show the user.
    struct Error : std::runtime_error {
        using std::runtime_error::runtime_error;
    };

    // "Corvane/Recordings" under the user's data folder.
    static QString recordingsFolder();

    // Writes the value, pretty-printed with sorted keys, into the recordings folder (created when
    // missing) and returns the file's path. An existing file is never replaced: a second recording
    // with the same name gets "-2", "-3", ... before ".json". Throws Error on any failure, leaving
    // no file behind.
    template <class T>
    static QString save(const T& value, std::string_view prefix, std::string_view label,
                        std::chrono::system_clock::time_point recordedAt) {
        return saveIn(recordingsFolder(), value, prefix, label, recordedAt);
    }

    template <class T>
    static QString saveIn(const QString& folder, const T& value, std::string_view prefix, std::string_view label,
                          std::chrono::system_clock::time_point recordedAt) {
        return write(folder, [&] { return nlohmann::json(value); }, prefix, label, recordedAt);
    }

    // "<prefix>-yyyy-MM-dd-HHmmss[-<slug>].json", the time in the local time zone.
    static std::string fileName(std::string_view prefix, std::string_view label,
                                std::chrono::system_clock::time_point recordedAt);
    // The label lower-cased and cut into runs of letters, marks and digits joined by "-"; capped so
    // that a file name stays within the file system's 255 bytes.
    static std::string slug(std::string_view label, std::size_t maxBytes = 255);

private:
    static QString write(const QString& folder, const std::function<nlohmann::json()>& encode,
                         std::string_view prefix, std::string_view label,
                         std::chrono::system_clock::time_point recordedAt);
};

}  // namespace corvane
