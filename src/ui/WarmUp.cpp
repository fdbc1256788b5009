#include "ui/WarmUp.h"

#include <memory>
#include <vector>

#include <QApplication>
#include <QFontDatabase>
#include <QImage>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QThreadPool>
#include <QTimer>

#include "ui/Symbols.h"
#include "ui/Theme.h"

namespace corvane::ui {

namespace {

using Pieces = std::vector<std::function<void()>>;

// The glyphs most texts are made of, drawn once in `font` at the screen's scale so they are in
// the glyph cache the windows draw from.
void drawSample(const QFont& font) {
    const qreal ratio = qApp->devicePixelRatio();
    QImage image(QSize(64, 32) * ratio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setFont(font);
    painter.drawText(QPointF(0, 24), QStringLiteral("abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ "
                                                    "0123456789 .,:;!?…’“”()%+-/"));
}

// What the windows use on the main thread: every text style's font and glyphs, the licences'
// fixed-width font, the symbols' renderer, the message box's icon and a button's polish.
Pieces mainThreadPieces() {
    Pieces pieces;
    pieces.push_back([] { drawSample(QApplication::font()); });
    for (TextStyle style : {TextStyle::largeTitle, TextStyle::title1, TextStyle::title2, TextStyle::title3,
                            TextStyle::headline, TextStyle::body, TextStyle::callout, TextStyle::subheadline,
                            TextStyle::footnote})
        pieces.push_back([style] { drawSample(font(style)); });
    pieces.push_back([] {
        QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        fixed.setPixelSize(font(TextStyle::callout).pixelSize());
        drawSample(fixed);
    });
    pieces.push_back(
        [] { symbolPixmap("checkmark.circle.fill", QSize(16, 16), Qt::white, qApp->devicePixelRatio()); });
    pieces.push_back([] {
        QStyle* style = QApplication::style();
        style->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(style->pixelMetric(QStyle::PM_MessageBoxIconSize));
    });
    pieces.push_back([] {
        QPushButton button(QStringLiteral("Cancel"));
        button.ensurePolished();
        button.sizeHint();
    });
    return pieces;
}

// Runs one piece per turn of the event loop, each after whatever was waiting before it.
void runInTurns(std::shared_ptr<Pieces> pieces, std::size_t next, std::function<void()> done) {
    if (next == pieces->size()) {
        if (done) done();
        return;
    }
    QTimer::singleShot(0, qApp, [pieces, next, done = std::move(done)]() mutable {
        (*pieces)[next]();
        runInTurns(std::move(pieces), next + 1, std::move(done));
    });
}

}  // namespace

void warmUpWhenIdle(std::function<void()> done) {
    // The font list is the longest piece (every installed font is looked at), and the font
    // database may be filled from any thread. The pieces that open fonts follow once it is there.
    QThreadPool::globalInstance()->start([done = std::move(done)]() mutable {
        QFontDatabase::families();
        QMetaObject::invokeMethod(
            qApp,
            [done = std::move(done)]() mutable {
                runInTurns(std::make_shared<Pieces>(mainThreadPieces()), 0, std::move(done));
            },
            Qt::QueuedConnection);
    });
}

}  // namespace corvane::ui
