/*
 * Looks symbols up by name in the Qt resources and gives them out as icons or tinted pixmaps. Both
 * paths go through hasSymbol first, so an empty name, one with a slash or one without a file never
 * reaches the SVG loader.
 */
#include "ui/Symbols.h"

#include <QFile>
#include <QPainter>
#include <QSvgRenderer>

namespace corvane::ui {

namespace {

QString path(std::string_view name) {
    return QStringLiteral(":/symbols/%1.svg").arg(QString::fromUtf8(name.data(), qsizetype(name.size())));
}

}  // namespace

// Names are plain symbol names: nothing that could reach another resource folder.
bool hasSymbol(std::string_view name) {
    return !name.empty() && name.find('/') == std::string_view::npos && QFile::exists(path(name));
}

QIcon symbolIcon(std::string_view name) { return hasSymbol(name) ? QIcon(path(name)) : QIcon(); }

QPixmap symbolPixmap(std::string_view name, QSize size, const QColor& tint, qreal devicePixelRatio) {
    // The pixmap holds device pixels while painting uses logical ones: size 16x16 at ratio 2
    // stores 32x32.
    QPixmap pixmap(size * devicePixelRatio);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    // A new pixmap's contents are undefined, so this comes before the early returns.
    pixmap.fill(Qt::transparent);
    if (!hasSymbol(name)) return pixmap;
    QSvgRenderer renderer(path(name));
    if (!renderer.isValid()) return pixmap;

    QSizeF drawn = renderer.defaultSize();
    drawn.scale(QSizeF(size), Qt::KeepAspectRatio);
    // Artwork of 20x10 in a 16x16 size is drawn 16x8, with 4 above and below.
    const QRectF target((size.width() - drawn.width()) / 2, (size.height() - drawn.height()) / 2, drawn.width(),
                        drawn.height());
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, target);
    // Keep the artwork's coverage, take the tint's colour.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(QRectF(QPointF(0, 0), QSizeF(size)), tint);
    return pixmap;
}

}  // namespace corvane::ui
