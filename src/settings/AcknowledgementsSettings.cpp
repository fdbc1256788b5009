/*
 * Builds a settings page with one section per open-source part, and a separate window that shows a
 * part's licence text. The page is made from a static table and reads no licence while it is
 * built. Pressing a button reads that part's file, decodes it and hands the text to the window,
 * which picks its wrapping from the shape of the text. One window serves every part: it is created
 * at the first press and refilled at later ones. The table's order also ties each button to its
 * part.
 */
#include "settings/AcknowledgementsSettings.h"

#include <QDesktopServices>
#include <QFile>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QScreen>
#include <QScrollBar>
#include <QStringDecoder>
#include <QUrl>
#include <QVBoxLayout>

#include "settings/BackHeader.h"
#include "settings/SettingsTexts.h"
#include "support/DataFiles.h"
#include "ui/Theme.h"
#include "ui/Window.h"

namespace corvane {

const std::vector<AcknowledgementsSettings::Part>& AcknowledgementsSettings::parts() {
    // Built on the first call and kept until the process ends, so references to its entries stay
    // valid for the click handlers. The translated texts keep the language in force at that first
    // call.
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
    // A file that is not found, cannot be opened or does not decode gives an empty string, and the
    // licence window then opens with no text.
    const auto path = findDataFile(file);
    if (!path) return {};
    QFile in(QString::fromStdString(path->string()));
    if (!in.open(QIODevice::ReadOnly)) return {};
    const QByteArray bytes = in.readAll();
    QStringDecoder decoder(QStringDecoder::Utf8);
    // The conversion to QString is what runs the decoder, so its error state means something only
    // after this line.
    QString text = decoder.decode(bytes);
    // A partly decoded text is worse than none.
    if (decoder.hasError()) return {};
    return text;
}

bool AcknowledgementsSettings::isWrapped(const QString& text) {
    // A line this long is a paragraph left for the reader to wrap, not a wrapped line.
    constexpr qsizetype paragraphLength = 132;
    // Blank lines count for neither total. The text is unwrapped once a twentieth of its lines are
    // overlong: of 100 lines, 4 long ones give 80 < 100, still wrapped, while 5 give 100 < 100,
    // which fails. A text with no lines counts as wrapped.
    qsizetype lines = 0, paragraphs = 0;
    for (const QStringView line : QStringView(text).split(u'\n')) {
        if (line.trimmed().isEmpty()) continue;
        ++lines;
        if (line.size() > paragraphLength) ++paragraphs;
    }
    // A stray long address does not make a text unwrapped.
    return paragraphs * 20 < lines || lines == 0;
}

AcknowledgementsSettings::AcknowledgementsSettings(std::function<void()> back, QWidget* parent) : FormPage(parent) {
    FormSection* intro = addSection();
    intro->setHeader(new BackHeader(tr("Acknowledgements"), tr("Settings"), std::move(back)));
    intro->setFooterText(tr("Corvane is built on these open-source parts. Thank you to the people who made them."));

    // Only the list is built here: 14 licences laid out as labels held the window for seconds.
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
        // An explicit minimum overrides the label's own size hint, so the wrapped text can't keep
        // the page from narrowing. It is 1 because 0 would mean that no minimum is set.
        use->setMinimumWidth(1);
        layout->addWidget(use);
        // The label is rich text, so both the address and its visible form are escaped before they
        // go into the markup.
        auto* link = new QLabel(QStringLiteral("<a href=\"%1\">%2</a>")
                                    .arg(part.source.toHtmlEscaped(), settings::linkText(part.source).toHtmlEscaped()));
        link->setTextFormat(Qt::RichText);
        link->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
        link->setOpenExternalLinks(true);
        layout->addWidget(link, 0, Qt::AlignLeft);
        section->setHeader(header);

        auto* row = new QWidget;
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        auto* button = new QPushButton(tr("Show Licence…"), row);
        button->setObjectName(QString::fromStdString(part.file));
        line->addWidget(button);
        line->addStretch();
        section->addRow(row);
        // The captured reference is to an entry of the static list, not to a loop copy, so it
        // outlives the page. Iterating by value here would leave it dangling.
        connect(button, &QPushButton::clicked, this, [this, &part] { showLicence(part); });
        // One button is pushed per part in list order; licenceButton() relies on the two indexes
        // matching.
        buttons_.push_back(button);
    }
    finish();
}

// The window has no parent that would delete it, so the page does; if no licence was ever opened
// this deletes null, which does nothing.
AcknowledgementsSettings::~AcknowledgementsSettings() { delete window_; }

QPushButton* AcknowledgementsSettings::licenceButton(const Part& part) const {
    const auto& list = parts();
    for (std::size_t i = 0; i < list.size(); ++i) {
        // Parts are matched by licence file, which differs for each entry, so a copy of a Part
        // finds its button too. An unknown file gives null.
        if (list[i].file == part.file) return buttons_[i];
    }
    return nullptr;
}

void AcknowledgementsSettings::showLicence(const Part& part) {
    if (!window_) window_ = new LicenceWindow;
    window_->show(part.name, licence(part.file));
}

LicenceWindow::LicenceWindow() : QWidget(nullptr, Qt::Window) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    text_ = new QPlainTextEdit(this);
    text_->setReadOnly(true);
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    text_->setFrameShape(QFrame::NoFrame);
    // A fixed-pitch font keeps the licences' columns aligned and lets show() turn a number of
    // columns into a width. Only the size comes from the theme.
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(ui::font(ui::TextStyle::callout).pixelSize());
    text_->setFont(mono);
    text_->document()->setDocumentMargin(12);
    layout->addWidget(text_);
}

void LicenceWindow::show(const QString& name, const QString& text) {
    setWindowTitle(tr("%1 Licence").arg(name));
    const bool wrapped = AcknowledgementsSettings::isWrapped(text);
    // Already wrapped: as written, scrolling sideways for a rare long line. Otherwise the view
    // wraps the paragraphs at its width.
    text_->setLineWrapMode(wrapped ? QPlainTextEdit::NoWrap : QPlainTextEdit::WidgetWidth);
    text_->setPlainText(text);

    // Only a hidden window is sized, so switching licences while it is open keeps the size the
    // user gave it.
    if (!isVisible()) {
        // Wide enough for a wrapped licence's usual 80 columns, and then some.
        const QFontMetrics metrics(text_->font());
        const int columns = 100;
        // The document margin of 12 on both sides, the scroll bar and 8 spare pixels. With 8-pixel
        // characters and a 16-pixel scroll bar, the width is 800 + 24 + 16 + 8 = 848. The 12 must
        // follow the document margin set in the constructor.
        const int margins = 2 * 12 + text_->verticalScrollBar()->sizeHint().width() + 8;
        QSize size(metrics.horizontalAdvance(QString(columns, u'M')) + margins, 640);
        // Width and height are capped separately at nine tenths of the available area: 800 pixels
        // across would cut 848 to 720 and leave the height to its own limit.
        if (QScreen* screen = this->screen()) size = size.boundedTo(screen->availableGeometry().size() * 0.9);
        resize(size);
    }
    ui::showLaidOut(this);
    // The window may already be open behind others, where showing it again would not bring it
    // forward.
    raise();
    activateWindow();
}

}  // namespace corvane
