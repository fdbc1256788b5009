#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include <QColor>
#include <QRectF>
#include <QSizeF>
#include <QString>

#include "engine/FaceSnapshot.h"
#include "engine/Geometry.h"

namespace corvane {
class AppModel;
}

// What the camera debug window shows, as texts and shapes, apart from the widgets that show them.
// The window's texts are fixed English, not translated.
namespace corvane::debug {

inline constexpr int minimumWidth = 1240;
inline constexpr int minimumHeight = 600;
inline constexpr int columnSpacing = 20;
inline constexpr int padding = 16;
inline constexpr int statsColumnWidth = 320;
inline constexpr int bluetoothColumnWidth = 340;

// The face's box on a mirrored picture of `size`, with the origin at the top left.
QRectF faceBoxRect(const Rect& box, QSizeF size);
// Green for the first face of a snapshot, orange for every other.
QColor faceColour(int index);

QString statusText(const AppModel& model);  // the preview's text while the camera is not watching

struct StatRow {
    QString label;
    QString value;
    bool operator==(const StatRow&) const = default;
};
std::vector<StatRow> statsRows(const AppModel& model);

inline constexpr int faceColumns = 8;
using FaceRow = std::array<QString, faceColumns>;
FaceRow faceHeader();
std::vector<FaceRow> faceRows(const std::optional<FaceSnapshot>& snapshot);

QString printCountText(int count);
QString recordTitle();
// The timer's text: minutes and seconds ("0:27"), hours when there are any ("1:02:03").
QString timerText(double seconds);
// Whole seconds left to `endsAt`, counted up to the next second, never below 0.
QString countdownText(double endsAt, double now);
QString recordingErrorText(const std::string& error);
// Said when "Show in Files" finds nothing to show the file with: where the file is.
QString noFileManagerText(const std::string& path);
// The file's name: the last component of its path.
QString fileName(const std::string& path);

}  // namespace corvane::debug
