#include "settings/AcknowledgementsSettings.h"

#include <QDesktopServices>
#include <QFile>
#include <QFontDatabase>
#include <QStringDecoder>
#include <QUrl>
#include <QVBoxLayout>

#include "settings/BackHeader.h"
#include "settings/SettingsTexts.h"
#include "support/DataFiles.h"
#include "ui/Theme.h"

namespace corvane {

const std::vector<AcknowledgementsSettings::Part>& AcknowledgementsSettings::parts() {
    static const std::vector<Part> list{
        {QStringLiteral("face-api"),
         tr("The face model behind Rurareduz Ur: its face-recognition network and weights."),
         QStringLiteral("https://github.com/vladmandic/face-api"), "face-model/LICENSE"},
        {QStringLiteral("dlib"), tr("Finds faces and their landmarks, with its 68-point landmark model."),
         QStringLiteral("http://dlib.net"), "licenses/dlib.txt"},
        {QStringLiteral("OpenCV"), tr("Runs the face model, reads video files and blurs the screen."),
         QStringLiteral("https://opencv.org"), "licenses/opencv.txt"},
        {QStringLiteral("Qt"), tr("The windows, the tray icon, the panels and the desktop’s services."),
         QStringLiteral("https://www.qt.io"), "licenses/qt.txt"},
        {QStringLiteral("libsodium"), tr("Checks the signatures of updates."), QStringLiteral("https://libsodium.org"),
         "licenses/libsodium.txt"},
        {QStringLiteral("JSON for Modern C++"), tr("Reads and writes the settings and recordings."),
         QStringLiteral("https://github.com/nlohmann/json"), "licenses/nlohmann-json.txt"},
        {QStringLiteral("libsecret"), tr("Keeps your face prints in the keyring."),
         QStringLiteral("https://gitlab.gnome.org/GNOME/libsecret"), "licenses/libsecret.txt"},
        {QStringLiteral("GLib"), tr("Underlies libsecret."), QStringLiteral("https://gitlab.gnome.org/GNOME/glib"),
         "licenses/glib.txt"},
        {QStringLiteral("libplist"), tr("Stores the face prints in their file format."),
         QStringLiteral("https://libimobiledevice.org"), "licenses/libplist.txt"},
        {QStringLiteral("libv4l"), tr("Reads the camera."), QStringLiteral("https://linuxtv.org"), "licenses/libv4l.txt"},
        {QStringLiteral("libudev"), tr("Notices when the camera is unplugged."), QStringLiteral("https://systemd.io"),
         "licenses/libudev.txt"},
        {QStringLiteral("libxcb"), tr("Hot keys, idle time, screen pictures and the shield’s stacking."),
         QStringLiteral("https://xcb.freedesktop.org"), "licenses/libxcb.txt"},
        {QStringLiteral("Linux-PAM"), tr("Checks your password to unlock."),
         QStringLiteral("https://github.com/linux-pam/linux-pam"), "licenses/linux-pam.txt"},
        {QStringLiteral("BLAS and LAPACK"), tr("Linear algebra under dlib."), QStringLiteral("https://netlib.org/lapack"),
         "licenses/lapack.txt"},
    };
    return list;
}

QString AcknowledgementsSettings::licence(const std::string& file) {
    const auto path = findDataFile(file);
    if (!path) return {};
    QFile in(QString::fromStdString(path->string()));
    if (!in.open(QIODevice::ReadOnly)) return {};
    const QByteArray bytes = in.readAll();
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder.decode(bytes);
    // A partly decoded text is worse than none.
    if (decoder.hasError()) return {};
    return text;
}

AcknowledgementsSettings::AcknowledgementsSettings(std::function<void()> back, QWidget* parent) : FormPage(parent) {
    FormSection* intro = addSection();
    intro->setHeader(new BackHeader(tr("Acknowledgements"), tr("Settings"), std::move(back)));
    intro->setFooterText(tr("Corvane is built on these open-source parts. Thank you to the people who made them."));

    for (const Part& part : parts()) {
        FormSection* section = addSection();
        auto* header = new QWidget;
        auto* layout = new QVBoxLayout(header);
        layout->setContentsMargins(4, 0, 0, 0);
        layout->setSpacing(4);
        auto* name = plainLabel(part.name);
        name->setFont(ui::font(ui::TextStyle::headline));
        layout->addWidget(name);
        auto* use = plainLabel(part.use);
        use->setWordWrap(true);
        use->setMinimumWidth(1);
        layout->addWidget(use);
        auto* link = new QLabel(QStringLiteral("<a href=\"%1\">%2</a>")
                                    .arg(part.source.toHtmlEscaped(), settings::linkText(part.source).toHtmlEscaped()));
        link->setTextFormat(Qt::RichText);
        link->setOpenExternalLinks(true);
        layout->addWidget(link);
        section->setHeader(header);

        auto* text = secondaryLabel(licence(part.file));
        QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        mono.setPixelSize(ui::font(ui::TextStyle::caption).pixelSize());
        text->setFont(mono);
        text->setWordWrap(true);
        // The page's width decides, not the longest unbroken line of a licence.
        text->setMinimumWidth(1);
        text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        text->setObjectName(QString::fromStdString(part.file));
        section->addRow(text);
    }
    finish();
}

}  // namespace corvane
