/*
 * Turns the model's state into the strings, colours and rectangles that the debug window draws,
 * and creates no widget itself. The functions keep no state between calls: the caller passes in
 * the model, a snapshot or a time and gets finished values back. The statistics and face rows come
 * back in a fixed column or row order that the view maps onto its labels by index. The time texts
 * build on one another, with the countdown rounding first and then using the timer's format.
 */
#include "diagnostics/DebugContent.h"

#include <cmath>
#include <filesystem>

#include "app/AppModel.h"
#include "ui/Theme.h"

namespace corvane::debug {

namespace {

QString format(const char* pattern, double value) { return QString::asprintf(pattern, value); }

// A face can lack a measurement; the dash keeps its column filled, so the cell can't be mistaken
// for a score of 0.00.
QString orDash(const std::optional<double>& value) {
    return value ? format("%.2f", *value) : QStringLiteral("–");
}

}  // namespace

// Box values are fractions of the picture. Both axes are flipped, so the box's far edges become
// the left and top ones: with maxX 0.3 and width 0.2 on a picture 1000 wide, the left edge is (1 -
// 0.3) * 1000 = 700 and the right edge 900.
QRectF faceBoxRect(const Rect& box, QSizeF size) {
    return {(1 - box.maxX()) * size.width(), (1 - box.maxY()) * size.height(), box.width * size.width(),
            box.height * size.height()};
}

QColor faceColour(int index) { return index == 0 ? ui::colors::green : ui::colors::orange; }

QString statusText(const AppModel& model) {
    if (auto text = model.statusText()) return QString::fromStdString(*text);
    return QStringLiteral("Switch on the shield to see the camera.");
}

// The view takes its labels from the first call and later writes values by position, so the number
// and order of rows must not depend on the model's state. A missing value gets a text such as
// "Off" or "None" instead of dropping its row.
std::vector<StatRow> statsRows(const AppModel& model) {
    const auto status = model.statusText();
    const Size frame = model.frameSize();
    const auto& snapshot = model.latestSnapshot();
    QString reactions = QStringLiteral("Off");
    if (model.reactionsEnabled())
        reactions = model.gesturesEnabled() ? QStringLiteral("On, gestures on") : QStringLiteral("On, gestures off");
    QString calibration = QStringLiteral("None");
    if (const auto& c = model.calibration())
        calibration = QString::asprintf("yaw %.0f°, pitch %.0f°, height %.2f", c->yaw, c->pitch, c->height);
    return {
        {QStringLiteral("Status"), status ? QString::fromStdString(*status) : QStringLiteral("Off")},
        {QStringLiteral("Frame rate"), format("%.1f fps", model.measuredFPS())},
        {QStringLiteral("CPU"), format("%.1f %%", model.cpuPercent())},
        {QStringLiteral("Frame"), QStringLiteral("%1 × %2")
                                      .arg(static_cast<long long>(frame.width))
                                      .arg(static_cast<long long>(frame.height))},
        {QStringLiteral("Faces"), QString::number(snapshot ? snapshot->faces.size() : 0)},
        {QStringLiteral("Detection failures"), QString::number(model.detectionFailures())},
        {QStringLiteral("Desktop Reactions"), reactions},
        {QStringLiteral("Calibration"), calibration},
    };
}

FaceRow faceHeader() {
    return {QStringLiteral("#"),      QStringLiteral("Yaw"),   QStringLiteral("Pitch"), QStringLiteral("Roll"),
            QStringLiteral("Height"), QStringLiteral("Conf."), QStringLiteral("SFace"), QStringLiteral("Quality")};
}

std::vector<FaceRow> faceRows(const std::optional<FaceSnapshot>& snapshot) {
    std::vector<FaceRow> rows;
    if (!snapshot) return rows;
    // Numbers start at 1 and follow the snapshot's order, as the tags on the preview do.
    int number = 0;
    for (const DetectedFace& face : snapshot->faces) {
        rows.push_back({QString::number(++number), format("%.0f°", face.yaw), format("%.0f°", face.pitch),
                        format("%.0f°", face.roll), format("%.2f", face.box.height), format("%.2f", face.confidence),
                        orDash(face.sfaceMatch), orDash(face.quality)});
    }
    return rows;
}

QString printCountText(int count) { return QStringLiteral("%1 prints").arg(count); }

QString recordTitle() {
    return QStringLiteral("Record %1 s").arg(static_cast<int>(AppModel::recordingDuration));
}

QString timerText(double seconds) {
    const long long total = static_cast<long long>(std::max(0.0, seconds) + 1e-6);  // float drift at whole seconds
    // 3723 seconds give 1 hour, 3723 / 60 = 62 and 62 % 60 = 2 minutes, and 3 seconds: "1:02:03".
    const long long hours = total / 3600, minutes = total / 60 % 60, secs = total % 60;
    if (hours > 0) return QString::asprintf("%lld:%02lld:%02lld", hours, minutes, secs);
    return QString::asprintf("%lld:%02lld", minutes, secs);
}

// With 26.4 s left this shows "0:27". The small subtraction stops float noise just above 27 from
// being rounded up to 28.
QString countdownText(double endsAt, double now) { return timerText(std::ceil(std::max(0.0, endsAt - now) - 1e-9)); }

QString recordingErrorText(const std::string& error) {
    return QStringLiteral("Could not save the recording: ") + QString::fromStdString(error);
}

QString noFileManagerText(const std::string& path) {
    return QStringLiteral("No file manager could show it. It is in ") +
           QString::fromStdString(std::filesystem::path(path).parent_path().string());
}

QString fileName(const std::string& path) {
    return QString::fromStdString(std::filesystem::path(path).filename().string());
}

}  // namespace corvane::debug
