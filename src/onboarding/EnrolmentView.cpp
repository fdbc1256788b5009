/*
 * Builds the enrolment panel and keeps it in step with the model. Model signals arrive queued at
 * `refresh`, which reads the whole state again and hands it to the ring, the overlay, the button,
 * the hot keys and the instruction line. The ring and the line compare it with what they already
 * hold and animate just the differences. Both paint from their own stored state, which the
 * animations update step by step. Nothing here changes the enrolment except `endEnrolment`, which
 * asks the model to end it.
 */
#include "onboarding/EnrolmentView.h"

#include <QEasingCurve>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "app/AppModel.h"
#include "notch/NotchKeys.h"
#include "onboarding/CameraPreview.h"
#include "ui/Symbols.h"
#include "ui/Theme.h"

namespace corvane {

namespace {

constexpr int kPadding = 28;
constexpr int kSpacing = 18;
constexpr int kInstructionHeight = 44;

QEasingCurve easeOut() {
    // The standard ease-out timing curve.
    QEasingCurve curve(QEasingCurve::BezierSpline);
    // The first two points are the curve's control points and the third its end, which has to be
    // (1, 1) for the easing to finish at the full value.
    curve.addCubicBezierSegment(QPointF(0, 0), QPointF(0.58, 1), QPointF(1, 1));
    return curve;
}

QLabel* label(const QString& text, ui::TextStyle style, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    l->setFont(ui::font(style));
    l->setAlignment(Qt::AlignCenter);
    return l;
}

// The dimmed circle and the green check mark over a finished enrolment's picture.
class CompletionOverlay : public QWidget {
  public:
    using QWidget::QWidget;

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        // The alpha comes to 114 of 255, as the conversion cuts off 114.75.
        painter.setBrush(QColor(0, 0, 0, int(0.45 * 255)));
        painter.drawEllipse(rect());
        // A 72-point symbol is about 76 logical pixels of artwork.
        const QSize mark(76, 76);
        painter.drawPixmap(QRect(QPoint((width() - mark.width()) / 2, (height() - mark.height()) / 2), mark),
                           ui::symbolPixmap("checkmark.circle.fill", mark, ui::colors::green, devicePixelRatioF()));
    }
};

}  // namespace

InstructionLine::InstructionLine(QWidget* parent) : QWidget(parent) {
    setFont(ui::font(ui::TextStyle::headline));
}

void InstructionLine::setText(const QString& text, bool animated) {
    // `refresh` passes the text again on every model signal; without this return each frame would
    // restart the fade.
    if (text == text_) return;
    if (fade_) fade_->stop();
    previous_ = text_;
    text_ = text;
    // A progress of 1 is the resting state, with the new text alone at full opacity. The first
    // text has no predecessor to fade from, so it stays in this state even when `animated` is set.
    progress_ = 1;
    if (animated && !previous_.isEmpty()) {
        auto* fade = new QVariantAnimation(this);
        fade->setStartValue(0.0);
        fade->setEndValue(1.0);
        fade->setDuration(350);
        fade->setEasingCurve(QEasingCurve::InOutQuad);
        connect(fade, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
            progress_ = value.toDouble();
            update();
        });
        // Begins with the old text alone, so a paint before the first animation step does not
        // flash the new one.
        progress_ = 0;
        fade_ = fade;
        fade->start(QAbstractAnimation::DeleteWhenStopped);
    }
    update();
}

void InstructionLine::paintEvent(QPaintEvent*) {
    // Painted rather than two labels under opacity effects: the panel fades its content with an
    // effect of its own, and effects do not nest.
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    const int flags = Qt::AlignCenter | Qt::TextWordWrap;
    if (progress_ < 1 && !previous_.isEmpty()) {
        // The two opacities add up to 1: at progress 0.25 the old text is drawn at 0.75 and the
        // new one at 0.25.
        painter.setOpacity(1 - progress_);
        painter.drawText(rect(), flags, previous_);
    }
    painter.setOpacity(progress_);
    painter.drawText(rect(), flags, text_);
}

EnrolmentRing::EnrolmentRing(QWidget* parent) : QWidget(parent) {
    setFixedSize(int(enrolment::pictureSide), int(enrolment::pictureSide));
    // The starting colours are set directly, so a new ring appears without an animation.
    for (int i = 0; i < enrolment::tickCount; ++i) shown_[i] = targetColour(i);
}

QColor EnrolmentRing::targetColour(int index) const {
    return enrolment::tick(index, completed_.count(index) > 0, ui::secondary(palette())).colour;
}

// An index outside the ring throws `std::out_of_range`.
QColor EnrolmentRing::tickColour(int index) const { return shown_.at(index); }

void EnrolmentRing::setCompleted(const std::set<int>& sectors) {
    if (sectors == completed_) return;
    const std::set<int> before = completed_;
    // Must be updated before the loop, because `targetColour` reads `completed_` for the
    // animation's end value; the old set is kept to find what changed.
    completed_ = sectors;
    for (int i = 0; i < enrolment::tickCount; ++i) {
        // A set's count is 0 or 1, so equal counts mean the tick's state is unchanged and a
        // running animation may go on.
        if (before.count(i) == completed_.count(i)) continue;
        if (animations_[i]) animations_[i]->stop();
        auto* animation = new QVariantAnimation(this);
        // Starting from the colour on screen lets a change that interrupts another carry on from
        // there without a jump.
        animation->setStartValue(shown_[i]);
        animation->setEndValue(targetColour(i));
        animation->setDuration(enrolment::tickAnimationMs);
        animation->setEasingCurve(easeOut());
        connect(animation, &QVariantAnimation::valueChanged, this, [this, i](const QVariant& value) {
            shown_[i] = value.value<QColor>();
            update();
        });
        animations_[i] = animation;
        // The animation deletes itself when it ends or is stopped, and the `QPointer` in
        // `animations_` then turns null, so no other clean-up is needed.
        animation->start(QAbstractAnimation::DeleteWhenStopped);
    }
}

void EnrolmentRing::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Uncaptured ticks take their colour from the palette. Running animations are stopped because
    // their end values came from the old one and would overwrite the new colours; the ticks jump
    // to their targets instead.
    if (event->type() != QEvent::PaletteChange) return;
    for (int i = 0; i < enrolment::tickCount; ++i) {
        if (animations_[i]) animations_[i]->stop();
        shown_[i] = targetColour(i);
    }
    update();
}

void EnrolmentRing::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const QPointF middle(width() / 2.0, height() / 2.0);
    const QSizeF size = enrolment::tickSize;
    const QRectF capsule(-size.width() / 2, -size.height() / 2, size.width(), size.height());
    for (int i = 0; i < enrolment::tickCount; ++i) {
        // Only the place and the turn are used here, so the completed flag and the colour passed
        // in do not matter; the painted colour is `shown_`, which may be mid-animation.
        const enrolment::Tick t = enrolment::tick(i, false, QColor());
        painter.save();
        // The move has to come before the turn: the capsule is drawn around the origin, so it then
        // rotates about its own middle and not about the ring's.
        painter.translate(middle + t.centre);
        painter.rotate(t.rotation);
        painter.setBrush(shown_[i]);
        // A corner radius of half the width, 2 of 4, rounds the ends into half circles.
        painter.drawRoundedRect(capsule, size.width() / 2, size.width() / 2);
        painter.restore();
    }
}

EnrolmentView::EnrolmentView(AppModel& model, QWidget* parent, HotKeyFactory* hotKeys)
    : QWidget(parent), model_(model) {
    // Set before the children are made: they inherit it, and the ring's constructor already reads
    // its tick colours from the palette.
    setPalette(ui::darkPalette());
    setFixedWidth(width);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
    column->setSpacing(kSpacing);

    QLabel* title = label(tr("Set Up Rurareduz Ur"), ui::TextStyle::title2, this);
    QFont titleFont = title->font();
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    column->addWidget(title);

    ring_ = new EnrolmentRing(this);
    // Centres the picture in the ring: (310 - 240) / 2 = 35. The ticks reach inwards to 145 - 9 =
    // 136 from the centre, which leaves 16 clear around the picture's radius of 120.
    const int inset = int((enrolment::pictureSide - enrolment::previewDiameter) / 2);
    const int diameter = int(enrolment::previewDiameter);
    preview_ = new CameraPreview(model_.camera(), VideoGravity::resizeAspectFill, ring_);
    preview_->setGeometry(inset, inset, diameter, diameter);
    // The mask is in the preview's own coordinates, hence the origin at 0, and cuts the square
    // widget to a circle.
    preview_->setMask(QRegion(0, 0, diameter, diameter, QRegion::Ellipse));
    // Made after the preview under the same parent, so it is stacked above the picture.
    overlay_ = new CompletionOverlay(ring_);
    overlay_->setGeometry(inset, inset, diameter, diameter);
    overlay_->hide();
    column->addWidget(ring_, 0, Qt::AlignHCenter);

    instruction_ = new InstructionLine(this);
    instruction_->setFixedSize(width - 2 * kPadding, kInstructionHeight);
    column->addWidget(instruction_);

    QLabel* footnote = label(tr("Your face prints stay on this computer and are never saved as images."),
                             ui::TextStyle::caption, this);
    footnote->setWordWrap(true);
    QPalette dimmed = footnote->palette();
    // The secondary colour is taken from the view's dark palette and applied to this label alone.
    dimmed.setColor(QPalette::WindowText, ui::secondary(palette()));
    footnote->setPalette(dimmed);
    column->addWidget(footnote);

    auto* row = new QHBoxLayout;
    button_ = new QPushButton(this);
    button_->setFocusPolicy(Qt::NoFocus);
    button_->setAutoDefault(false);
    row->addWidget(button_, 0, Qt::AlignHCenter);
    column->addLayout(row);
    connect(button_, &QPushButton::clicked, this, &EnrolmentView::endEnrolment);

    // Queued: a frame changes the snapshot before the enrolment; the view reads both once settled.
    connect(&model_, &AppModel::enrolmentChanged, this, &EnrolmentView::refresh, Qt::QueuedConnection);
    connect(&model_, &AppModel::latestSnapshotChanged, this, &EnrolmentView::refresh, Qt::QueuedConnection);
    connect(&model_, &AppModel::facePrintsProblemChanged, this, &EnrolmentView::refresh, Qt::QueuedConnection);
    if (hotKeys) keys_ = new NotchKeys(model_, *hotKeys, this);
    // Puts the text in place without a fade. `refresh` then finds the same text and leaves it
    // alone, unless a completed enrolment has a keyring problem to report.
    instruction_->setText(enrolment::instruction(model_.enrolment(), model_.latestSnapshot()), false);
    refresh();
    adjustSize();
}

QSize EnrolmentView::sizeHint() const {
    // The footnote wraps, so the height depends on the width and is asked for at the fixed 400.
    return QSize(width, layout() ? layout()->totalHeightForWidth(width) : 0);
}

bool EnrolmentView::isComplete() const { return enrolment::isComplete(model_.enrolment()); }

QString EnrolmentView::instructionText() const { return instruction_->text(); }

void EnrolmentView::endEnrolment() { model_.endFaceEnrolment(); }

void EnrolmentView::refresh() {
    const auto& progress = model_.enrolment();
    // Without an enrolment the ring gets an empty set, which fades captured ticks back.
    ring_->setCompleted(progress ? progress->completedSectors : std::set<int>{});
    const bool complete = isComplete();
    overlay_->setVisible(complete);
    button_->setText(complete ? tr("Done") : tr("Cancel"));
    if (keys_) {
        auto end = [this] { endEnrolment(); };
        // Both slots are set each time, so the action moves from one to the other when the state
        // changes: the first slot serves Esc while incomplete, the second Return once complete.
        if (complete) {
            keys_->setActions(nullptr, end);
        } else {
            keys_->setActions(end, nullptr);
        }
    }

    instruction_->setText(enrolment::instruction(progress, model_.latestSnapshot(), complete ? model_.facePrintsProblem()
                                                                                         : std::nullopt),
                          true);
    // The line itself shows a general sentence; the problem's own text is put in the tool tip, and
    // the tip is emptied when there is none.
    instruction_->setToolTip(complete && model_.facePrintsProblem()
                                 ? QString::fromStdString(*model_.facePrintsProblem())
                                 : QString());
}

}  // namespace corvane
