/*
 * Shows the current calibration step and turns the user's answer into calls on the application
 * model. Each change of step runs refresh, which derives the texts, sign and buttons from the step
 * and passes the sign to the indicator. Buttons and keys lead to the same three methods, which end
 * the calibration first and then decide what runs next. The indicator paints itself from its two
 * animations, whose ticks only request a repaint.
 */
#include "notch/CalibrationView.h"

#include <QBoxLayout>
#include <QLocale>
#include <QPainter>
#include <QVariantAnimation>

#include "app/AppModel.h"
#include "notch/NotchKeys.h"
#include "notch/NotchWidgets.h"
#include "ui/Symbols.h"
#include "ui/Theme.h"

namespace corvane {

CalibrationIndicator::CalibrationIndicator(QWidget* parent)
    : QWidget(parent), countdown_(new QVariantAnimation(this)), spin_(new QVariantAnimation(this)) {
    setFixedHeight(64);
    setMinimumWidth(64);
    countdown_->setStartValue(0.0);
    countdown_->setEndValue(1.0);
    countdown_->setDuration(350);
    countdown_->setEasingCurve(QEasingCurve::InOutQuad);
    spin_->setStartValue(0.0);
    spin_->setEndValue(360.0);
    spin_->setDuration(1000);
    // A loop count of -1 runs until stopped, so show and hideEvent have to stop it.
    spin_->setLoopCount(-1);
    for (auto* animation : {countdown_, spin_}) {
        connect(animation, &QVariantAnimation::valueChanged, this, [this] { update(); });
    }
}

void CalibrationIndicator::show(CalibrationContent::Indicator indicator, int number) {
    using Indicator = CalibrationContent::Indicator;
    // Only a step from one number to another slides. The first number, or one that follows a
    // different sign, appears in place, since there is no old number to send away.
    if (indicator == Indicator::number && indicator_ == Indicator::number && number != number_) {
        previous_ = number_;
        // start() does nothing on a running animation. Stopping first makes a number that arrives
        // within the 350 ms begin its own slide from 0.
        countdown_->stop();
        countdown_->start();
    }
    indicator_ = indicator;
    number_ = number;
    // While hidden the spinner is not started, which would only cost timer ticks; showEvent starts
    // it once there is something to see.
    if (indicator_ == Indicator::spinner && isVisible()) {
        if (spin_->state() != QAbstractAnimation::Running) spin_->start();
    } else {
        spin_->stop();
    }
    update();
}

void CalibrationIndicator::showEvent(QShowEvent*) {
    // Picks up a spinner that was set while the widget was hidden, and resumes one that hideEvent
    // stopped.
    if (indicator_ == CalibrationContent::Indicator::spinner) spin_->start();
}

void CalibrationIndicator::hideEvent(QHideEvent*) { spin_->stop(); }

// A positive offset moves the number down, a negative one up, in pixels from the centred position.
void CalibrationIndicator::paintNumber(QPainter& painter, int number, double offset, double opacity) {
    QFont font = ui::monospacedDigits(ui::font(ui::TextStyle::body));
    font.setPixelSize(56);
    font.setWeight(QFont::Light);
    painter.setFont(font);
    painter.setOpacity(opacity);
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(QRectF(rect()).translated(0, offset), Qt::AlignCenter, QLocale().toString(number));
}

void CalibrationIndicator::paintEvent(QPaintEvent*) {
    using Indicator = CalibrationContent::Indicator;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPointF centre = QRectF(rect()).center();
    switch (indicator_) {
        case Indicator::none:
            break;
        case Indicator::number: {
            // Counting down: the old number sinks away as the new one comes down into place.
            if (countdown_->state() == QAbstractAnimation::Running) {
                // At a height of 64 the travel is 38.4. With t at 0.25 the old number is 9.6 below
                // the centre at opacity 0.75, and the new one 28.8 above it at opacity 0.25.
                const double t = countdown_->currentValue().toDouble();
                const double travel = height() * 0.6;
                paintNumber(painter, previous_, t * travel, 1 - t);
                paintNumber(painter, number_, (t - 1) * travel, t);
            } else {
                paintNumber(painter, number_, 0, 1);
            }
            break;
        }
        case Indicator::spinner: {
            const double angle = spin_->currentValue().toDouble();
            // Twelve spokes, fading behind the leading one.
            painter.translate(centre);
            // Rounded down to whole spokes, so the ring jumps instead of gliding: an angle of 100
            // is drawn as 90. One turn takes 1000 ms, so a jump comes about every 83 ms.
            painter.rotate(std::floor(angle / 30) * 30);
            for (int i = 0; i < 12; ++i) {
                QColor colour = palette().color(QPalette::WindowText);
                // Opacity runs from 0.15 for the first spoke to 1 for the last. The last is drawn
                // 330 degrees clockwise from the first, which puts the faintest spoke just ahead
                // of the brightest as the ring turns.
                colour.setAlphaF(float(0.15 + 0.85 * (i / 11.0)));
                painter.setPen(QPen(colour, 3.5, Qt::SolidLine, Qt::RoundCap));
                painter.drawLine(QPointF(0, -11), QPointF(0, -19));
                painter.rotate(30);
            }
            break;
        }
        case Indicator::checkmark:
        case Indicator::faceID: {
            const bool done = indicator_ == Indicator::checkmark;
            const QPixmap pixmap = ui::symbolPixmap(done ? "checkmark.circle.fill" : "faceid", QSize(52, 52),
                                                    done ? ui::colors::green : ui::colors::orange, devicePixelRatioF());
            // 26 is half of the 52 requested for the symbol, which centres it.
            painter.drawPixmap(QPointF(centre.x() - 26, centre.y() - 26), pixmap);
            break;
        }
    }
}

CalibrationView::CalibrationView(AppModel& model, HotKeyFactory& hotKeys, QWidget* parent)
    : QWidget(parent), model_(model), indicator_(new CalibrationIndicator(this)), title_(new QLabel(this)),
      subtitle_(new QLabel(this)), buttonRow_(new QWidget(this)), buttonLayout_(new QHBoxLayout(buttonRow_)),
      keys_(new NotchKeys(model, hotKeys, this)) {
    setFixedWidth(320);
    auto* column = new QVBoxLayout(this);
    column->setSpacing(14);
    column->setContentsMargins(28, 28, 28, 28);
    column->addWidget(indicator_);

    QFont titleFont = ui::font(ui::TextStyle::title3);
    titleFont.setWeight(QFont::DemiBold);
    title_->setFont(titleFont);
    subtitle_->setFont(ui::font(ui::TextStyle::body));
    QPalette secondary = subtitle_->palette();
    secondary.setColor(QPalette::WindowText, ui::secondary(ui::darkPalette()));
    subtitle_->setPalette(secondary);
    for (QLabel* label : {title_, subtitle_}) {
        // Left to itself, QLabel guesses whether a text is rich text and would interpret markup in
        // it.
        label->setTextFormat(Qt::PlainText);
        label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
        label->setWordWrap(true);
        column->addWidget(label);
    }
    buttonLayout_->setContentsMargins(0, 0, 0, 0);
    buttonLayout_->setSpacing(10);
    column->addWidget(buttonRow_, 0, Qt::AlignHCenter);

    connect(&model_, &AppModel::calibrationStepChanged, this, &CalibrationView::refresh);
    // The signal reports later changes only, so the step already set is shown here. It needs the
    // labels, the button row and keys_ to exist.
    refresh();
}

QList<PanelPushButton*> CalibrationView::buttons() const {
    // The row's own children serve as the list, so there is no second list to keep in step when
    // buttons are replaced.
    return buttonRow_->findChildren<PanelPushButton*>(Qt::FindDirectChildrenOnly);
}

void CalibrationView::refresh() {
    const CalibrationContent content = calibrationContent(model_.calibrationStep());
    indicator_->show(content.indicator, content.number);
    title_->setText(QString::fromStdString(content.title));
    subtitle_->setText(QString::fromStdString(content.subtitle));
    // An unchanged set keeps its buttons, so a new countdown number does not replace one the user
    // is pressing. The empty test makes the first refresh build them even if the default content_
    // already names the same set.
    const bool rebuild = content.buttons != content_.buttons || buttons().isEmpty();
    // Stored before the early return, so that content() matches the labels even when the buttons
    // stay.
    content_ = content;
    if (!rebuild) return;

    qDeleteAll(buttons());
    using Buttons = CalibrationContent::Buttons;
    switch (content_.buttons) {
        case Buttons::cancel: {
            auto* cancelButton = new PanelPushButton(tr("Cancel"), false, buttonRow_);
            connect(cancelButton, &QAbstractButton::clicked, this, &CalibrationView::cancel);
            buttonLayout_->addWidget(cancelButton);
            // The keys are set together with the buttons and call the same methods. There is
            // nothing to accept at this step, so the second action is null.
            keys_->setActions([this] { cancel(); }, nullptr);
            break;
        }
        case Buttons::offer: {
            auto* notNowButton = new PanelPushButton(tr("Not Now"), false, buttonRow_);
            auto* setUpButton = new PanelPushButton(tr("Set Up"), true, buttonRow_);
            connect(notNowButton, &QAbstractButton::clicked, this, &CalibrationView::notNow);
            connect(setUpButton, &QAbstractButton::clicked, this, &CalibrationView::setUp);
            buttonLayout_->addWidget(notNowButton);
            buttonLayout_->addWidget(setUpButton);
            keys_->setActions([this] { notNow(); }, [this] { setUp(); });
            break;
        }
        case Buttons::none:
            keys_->setActions(nullptr, nullptr);
            break;
    }
    buttonRow_->setVisible(content_.buttons != Buttons::none);
}

void CalibrationView::cancel() {
    model_.endCalibration();
    // Without a calibration to fall back on, the model is switched off. With one, detection starts
    // again, but only while the camera status is watching.
    if (!model_.calibration()) {
        model_.setEnabled(false);
    } else if (model_.cameraStatus() == AppModel::CameraStatus::watching()) {
        model_.startDetection();
    }
}

// Unlike cancel, this starts detection without looking at the calibration or the camera status.
void CalibrationView::notNow() {
    model_.endCalibration();
    model_.startDetection();
}

void CalibrationView::setUp() {
    // Ended first: an enrolment does not start while a calibration step is set.
    model_.endCalibration();
    model_.startDetection();
    model_.startFaceEnrolment();
}

}  // namespace corvane
