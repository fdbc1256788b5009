/*
 * Builds a fixed-size introduction window of three pages and the controller that makes it once and
 * reuses it. The prominent button either advances page_ and calls showPage(), which slides a newly
 * built page in and deletes the old one when the animation finishes, or closes the window and
 * enables the model. Pages sit on the stage without a parent layout, so layOutStage() has to run
 * whenever a page appears, leaves or changes its text. Closing runs from the view's callback to
 * the window's close event, where an event filter calls the callback stored by the latest show().
 */
#include "onboarding/WelcomeView.h"

#include <algorithm>

#include <QApplication>
#include <QCloseEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QVBoxLayout>

#include "app/AppModel.h"
#include "ui/Symbols.h"
#include "ui/Theme.h"

namespace corvane {

namespace {

constexpr int kPadding = 32;
// 540 less 32 on either side leaves 476, which is both the width of a page and the distance it
// travels in a transition.
constexpr int kStageWidth = WelcomeView::width - 2 * kPadding;
constexpr int kRowWidth = 420;

// The symbol in `tint`, with the artwork's light details (drawn white on its dark shapes) cut out,
// so they show what lies beneath as the filled symbols mean them to.
QImage cutOutSymbol(std::string_view name, QSize size, const QColor& tint, qreal ratio) {
    // Straight, not premultiplied, alpha is needed: the grey value below must not be darkened by
    // transparency, and qRgba() writes straight colours back. The 32-bit format also makes the
    // QRgb cast of each scan line valid.
    QImage art = ui::symbolIcon(name).pixmap(size, ratio).toImage().convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < art.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(art.scanLine(y));
        for (int x = 0; x < art.width(); ++x) {
            const double darkness = 1.0 - qGray(line[x]) / 255.0;
            // Dark pixels keep their alpha and light ones lose it. Grey 51 or darker gives full
            // coverage, grey 128 has a darkness of about 0.5 and keeps about 62 %, and white (255)
            // drops to 0.
            const double coverage = qAlpha(line[x]) / 255.0 * std::clamp(darkness / 0.8, 0.0, 1.0);
            line[x] = qRgba(tint.red(), tint.green(), tint.blue(), int(coverage * 255 + 0.5));
        }
    }
    // Without the ratio, artwork made for a ratio of 2 would be drawn 88 logical pixels wide
    // instead of 44.
    art.setDevicePixelRatio(ratio);
    return art;
}

QPixmap pageIcon(const std::string& symbol, const QColor& colour, qreal ratio) {
    // Allocated in device pixels, 168 by 168 at a ratio of 2. Setting the ratio before the painter
    // opens lets the drawing below use logical coordinates from 0 to 84.
    QPixmap pixmap(QSize(84, 84) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    // A new pixmap's contents are undefined, and the area outside the rounded corners is never
    // painted.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QLinearGradient gradient(0, 0, 0, 84);
    gradient.setColorAt(0, colour.lighter(118));
    gradient.setColorAt(1, colour);
    QPainterPath square;
    square.addRoundedRect(QRectF(0, 0, 84, 84), 19, 19);
    painter.fillPath(square, gradient);
    // A 42-point symbol is about 44 logical pixels of artwork.
    painter.drawImage(QPointF(20, 20), cutOutSymbol(symbol, {44, 44}, Qt::white, ratio));
    return pixmap;
}

QLabel* label(const QString& text, ui::TextStyle style, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    // QLabel otherwise guesses the format, and text that resembles markup would be rendered as
    // rich text.
    l->setTextFormat(Qt::PlainText);
    l->setFont(ui::font(style));
    return l;
}

void makeSecondary(QLabel* l) {
    QPalette palette = l->palette();
    palette.setColor(QPalette::WindowText, ui::secondary(l->palette()));
    l->setPalette(palette);
}

}  // namespace

WelcomeView::WelcomeView(AppModel& model, std::function<void()> close, QWidget* parent)
    : QWidget(parent), model_(model), close_(std::move(close)) {
    setFixedSize(width, height);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
    column->setSpacing(0);
    column->addSpacerItem(new QSpacerItem(0, 24, QSizePolicy::Minimum, QSizePolicy::Expanding));
    // The stage gets no layout, because showPage() moves the pages by hand. As their parent it
    // also clips them, so a sliding page disappears at the stage's edge.
    stage_ = new QWidget(this);
    stage_->setFixedWidth(kStageWidth);
    column->addWidget(stage_);
    column->addStretch(1);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(0);
    standard_ = new QPushButton(this);
    standard_->setAutoDefault(false);
    prominent_ = new QPushButton(this);
    prominent_->setAutoDefault(false);
    QFont large = ui::font(ui::TextStyle::body);
    large.setWeight(QFont::DemiBold);
    prominent_->setFont(large);
    prominent_->setMinimumHeight(32);
    prominent_->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border: none; "
                                             "border-radius: 8px; padding: 7px 18px; }"
                                             "QPushButton:pressed { background: %2; }")
                                  .arg(ui::colors::blue.name(), ui::colors::blue.darker(120).name()));
    buttons->addWidget(standard_, 0, Qt::AlignVCenter);
    buttons->addStretch(1);
    buttons->addWidget(prominent_, 0, Qt::AlignVCenter);
    column->addLayout(buttons);

    connect(standard_, &QPushButton::clicked, this, &WelcomeView::standardPressed);
    connect(prominent_, &QPushButton::clicked, this, &WelcomeView::prominentPressed);
    // The prominent button is the default one.
    for (auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* shortcut = new QShortcut(QKeySequence(key), this);
        // Going through click() gives the keys the same path as the mouse, ending in
        // prominentPressed().
        connect(shortcut, &QShortcut::activated, prominent_, &QPushButton::click);
    }
    connect(&model_, &AppModel::preferencesChanged, this, &WelcomeView::refreshSwitchText);

    // Comes last because it fills in the button texts and puts the first page on the stage, so
    // both must exist by now.
    showPage(false);
}

WelcomeView::~WelcomeView() = default;

QString WelcomeView::switchText() const { return welcome::switchText(model_.preferences().toggleShortcut); }

bool WelcomeView::isTransitioning() const { return transition_ != nullptr; }

void WelcomeView::finishTransition() {
    // Seeking to the end applies the last value and stops the animation, which runs the finished
    // handler in showPage() before this call returns. The old page is then gone and transition_ is
    // null.
    if (transition_) transition_->setCurrentTime(transition_->duration());
}

void WelcomeView::standardPressed() { close_(); }

void WelcomeView::prominentPressed() {
    if (welcome::buttons(page_).turnsOn) {
        // The window closes before the shield comes on. The view is still used after close_(), so
        // that callback must not delete it; the controller turns off WA_DeleteOnClose for this
        // reason.
        close_();
        model_.setEnabled(true);
        return;
    }
    ++page_;
    showPage(true);
}

void WelcomeView::updateButtons() {
    const welcome::Buttons b = welcome::buttons(page_);
    standard_->setText(b.standard);
    prominent_->setText(b.prominent);
}

void WelcomeView::refreshSwitchText() {
    // The label exists just while the last page does, and the QPointer clears itself when that
    // page is deleted. A new text may wrap to a different number of lines, so the stage is
    // measured again.
    if (switchLabel_) switchLabel_->setText(switchText());
    layOutStage();
}

QWidget* WelcomeView::makePage(welcome::Page page) {
    const welcome::PageContent content = welcome::content(page, model_.preferences().toggleShortcut);
    // The page is returned hidden, as a child added to a visible parent is not shown by itself;
    // showPage() sizes it first and then shows it.
    auto* widget = new QWidget(stage_);
    auto* column = new QVBoxLayout(widget);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);

    auto* icon = new QLabel(widget);
    icon->setPixmap(pageIcon(content.icon, content.iconColour, devicePixelRatioF()));
    column->addWidget(icon, 0, Qt::AlignHCenter);

    column->addWidget(label(content.title, ui::TextStyle::largeTitle, widget), 0, Qt::AlignHCenter);

    QLabel* lead = label(content.lead, ui::TextStyle::body, widget);
    lead->setWordWrap(true);
    lead->setAlignment(Qt::AlignHCenter);
    makeSecondary(lead);
    column->addWidget(lead);

    // The rows are 420 wide in the middle of the page; margins rather than a fixed width, so the
    // wrapped details are measured at the width they get.
    auto* rows = new QWidget(widget);
    auto* rowColumn = new QVBoxLayout(rows);
    // (476 - 420) / 2 gives a margin of 28 on each side.
    const int side = (kStageWidth - kRowWidth) / 2;
    rowColumn->setContentsMargins(side, 16, side, 0);
    rowColumn->setSpacing(16);
    for (const welcome::Row& row : content.rows) {
        auto* line = new QHBoxLayout;
        line->setSpacing(14);
        auto* symbol = new QLabel(rows);
        // The box is wider than the 18-pixel symbol, so the texts of all rows start at the same x
        // whatever the symbol's shape.
        symbol->setFixedSize(28, 28);
        symbol->setAlignment(Qt::AlignCenter);
        symbol->setPixmap(ui::symbolPixmap(row.symbol, {18, 18}, row.colour, devicePixelRatioF()));
        line->addWidget(symbol, 0, Qt::AlignTop);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        texts->addWidget(label(row.title, ui::TextStyle::headline, rows));
        QLabel* detail = label(row.detail, ui::TextStyle::body, rows);
        detail->setWordWrap(true);
        makeSecondary(detail);
        texts->addWidget(detail);
        line->addLayout(texts, 1);
        rowColumn->addLayout(line);
        // The row is recognised by its symbol name. If the content gives the shortcut row another
        // symbol, this test must change with it, or the text stops following the preferences.
        if (page == welcome::Page::turnOn && row.symbol == "keyboard") switchLabel_ = detail;
    }
    column->addWidget(rows);
    return widget;
}

void WelcomeView::layOutStage() {
    int tallest = 0;
    // Both pages count during a transition, so neither is cut off at the bottom: pages 380 and 420
    // high make a stage of 420.
    for (QWidget* page : {current_.data(), leaving_.data()}) {
        if (!page) continue;
        // Wrapped labels make the height depend on the width, so the size hint alone would not
        // give the height the page needs at 476.
        const int h = page->layout()->hasHeightForWidth() ? page->layout()->totalHeightForWidth(kStageWidth)
                                                          : page->sizeHint().height();
        page->resize(kStageWidth, h);
        tallest = std::max(tallest, h);
    }
    stage_->setFixedHeight(tallest);
}

void WelcomeView::showPage(bool animated) {
    // A running transition must end before leaving_ is overwritten, or the page it still points to
    // would stay on the stage with nothing left to delete it.
    if (transition_) finishTransition();
    updateButtons();
    leaving_ = current_;
    current_ = makePage(welcome::pageFor(page_));
    layOutStage();
    current_->show();
    if (!animated || !leaving_) {
        // Deleting null is harmless here, which covers the very first page. The second layout then
        // measures the new page alone.
        delete leaving_.data();
        layOutStage();
        return;
    }

    // The new page comes in from the trailing edge fading in; the old one leaves towards the leading
    // edge fading out.
    auto* incoming = new QGraphicsOpacityEffect(current_);
    auto* outgoing = new QGraphicsOpacityEffect(leaving_);
    current_->setGraphicsEffect(incoming);
    leaving_->setGraphicsEffect(outgoing);
    const bool rightToLeft = layoutDirection() == Qt::RightToLeft;
    auto* animation = new ui::SpringAnimation(pageSpring, this);
    animation->setStartValue(0.0);
    animation->setEndValue(1.0);
    auto apply = [this, rightToLeft](double p) {
        // The pages stay one stage width apart. At p = 0.25 the new page is at x = 357 and the old
        // one at -119; right to left, the signs are swapped.
        const int travel = rightToLeft ? -kStageWidth : kStageWidth;
        if (current_) {
            current_->move(int((1 - p) * travel), 0);
            if (auto* effect = qobject_cast<QGraphicsOpacityEffect*>(current_->graphicsEffect()))
                effect->setOpacity(std::clamp(p, 0.0, 1.0));
        }
        if (leaving_) {
            leaving_->move(int(-p * travel), 0);
            if (auto* effect = qobject_cast<QGraphicsOpacityEffect*>(leaving_->graphicsEffect()))
                effect->setOpacity(std::clamp(1 - p, 0.0, 1.0));
        }
    };
    connect(animation, &QVariantAnimation::valueChanged, this, [apply](const QVariant& v) { apply(v.toDouble()); });
    connect(animation, &QAbstractAnimation::finished, this, [this] {
        // DeleteWhenStopped deletes the animation later, from the event loop, so the QPointer
        // would not be null yet and isTransitioning() would still report true.
        transition_ = nullptr;
        delete leaving_.data();
        if (current_) {
            // Removing the effect also deletes it, and the page at rest is painted directly again.
            current_->setGraphicsEffect(nullptr);
            current_->move(0, 0);
        }
        layOutStage();
    });
    // The new page is already shown at the origin; this moves it to its starting place before
    // anything is painted.
    apply(0);
    // Set before start(), so a finished handler that runs early clears it and no stale pointer is
    // stored afterwards.
    transition_ = animation;
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

// Runs the stored callback whenever the window closes, however it was closed.
class WelcomeWindowController::CloseWatcher : public QObject {
  public:
    explicit CloseWatcher(WelcomeWindowController& controller) : controller_(controller) {}

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Close && watched == controller_.window_) {
            // Copied: the callback may show the window again and replace itself.
            auto closed = controller_.closed_;
            if (closed) closed();
        }
        return false;
    }

  private:
    WelcomeWindowController& controller_;
};

WelcomeWindowController::WelcomeWindowController() = default;

WelcomeWindowController::~WelcomeWindowController() {
    if (window_) {
        // The filter comes off first, so no event sent during the deletion reaches the watcher or
        // the stored callback.
        window_->removeEventFilter(closeObserver_.get());
        delete window_.data();
    }
}

WelcomeView* WelcomeWindowController::view() const { return qobject_cast<WelcomeView*>(window_.data()); }

void WelcomeWindowController::show(AppModel& model, std::function<void()> closed) {
    // Nothing opens over the rest lock until the owner has authenticated.
    if (model.isRestLocked()) return;
    // Replaced on every show that gets past the lock, even when the window already exists. An
    // empty function becomes one that does nothing.
    closed_ = closed ? std::move(closed) : [] {};
    // The view keeps the model of the show that creates it; on later shows the argument serves the
    // lock check alone.
    if (!window_) {
        auto* view = new WelcomeView(model, [this] {
            if (window_) window_->close();
        });
        view->setWindowTitle(QCoreApplication::translate("WelcomeView", "Welcome to Corvane"));
        view->setAttribute(Qt::WA_DeleteOnClose, false);
        view->setWindowFlag(Qt::WindowMaximizeButtonHint, false);
        view->setWindowFlag(Qt::WindowMinimizeButtonHint, false);
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            // Half of 540 by 620 is taken off the centre, which places the top left corner 270 to
            // the left and 310 above it.
            view->move(screen->availableGeometry().center() - QPoint(WelcomeView::width / 2, WelcomeView::height / 2));
        }
        window_ = view;
        closeObserver_ = std::make_unique<CloseWatcher>(*this);
        // Installed after window_ is set, because the watcher compares the closing object with it.
        window_->installEventFilter(closeObserver_.get());
    }
    window_->show();
    window_->raise();
    window_->activateWindow();
}

}  // namespace corvane
