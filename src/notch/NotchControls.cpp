/*
 * Builds two rows of widgets over the application model: one shows the status with a switch and
 * buttons, the other explains why the screens are shielded. Both connect several model signals to
 * a single refresh method that reads the state afresh, and both call it at the end of construction
 * so they never appear blank. Clicks travel the other way, into the model, and the display follows
 * when the model signals back. The first row also polls Alt from show to hide, which decides
 * whether its settings button is labelled for the settings or the debug window.
 */
#include "notch/NotchControls.h"

#include <QBoxLayout>
#include <QPointer>

#include "app/AppModel.h"
#include "notch/NotchTexts.h"
#include "notch/NotchWidgets.h"
#include "ui/Theme.h"

namespace corvane {

namespace {

// Symbols drawn at the size of the title 2 text style.
constexpr int kTitle2Symbol = 20;

// The secondary tint depends on the palette, so it leaves the switch for the shared return; the
// other three are fixed colours and ignore the palette.
QColor colour(StatusTint tint, const QPalette& palette) {
    switch (tint) {
        case StatusTint::yellow: return ui::colors::yellow;
        case StatusTint::blue: return ui::colors::blue;
        case StatusTint::green: return ui::colors::green;
        case StatusTint::secondary: break;
    }
    return ui::secondary(palette);
}

QLabel* label(ui::TextStyle style, bool secondary, QWidget* parent) {
    auto* label = new QLabel(parent);
    // A QLabel guesses the format of its text by default; fixed to plain text, a message with
    // angle brackets in it is shown as it stands.
    label->setTextFormat(Qt::PlainText);
    label->setFont(ui::font(style));
    if (secondary) {
        QPalette palette = label->palette();
        // The colour comes from the dark palette, not the label's own, so it stays the same
        // whatever theme the desktop uses.
        palette.setColor(QPalette::WindowText, ui::secondary(ui::darkPalette()));
        label->setPalette(palette);
    }
    return label;
}

QString q(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

NotchControls::NotchControls(AppModel& model, Scheduler& scheduler, std::function<bool()> isAltHeld, QWidget* parent)
    : QWidget(parent), model_(model), scheduler_(scheduler), isAltHeld_(std::move(isAltHeld)),
      symbol_(new SymbolView(kTitle2Symbol, 0, this)),
      status_(label(ui::TextStyle::caption, true, this)),
      switch_(new NotchSwitch(tr("Corvane"), this)),
      calibrate_(new NotchButton(tr("Calibrate"), "scope", true, this)),
      settings_(new NotchButton(tr("Settings"), "gearshape", true, this)),
      quit_(new NotchButton(tr("Quit"), "power", true, this)) {
    setFixedWidth(340);
    auto* column = new QVBoxLayout(this);
    column->setSpacing(14);
    column->setContentsMargins(18, 14, 18, 14);

    auto* status = new QHBoxLayout;
    status->setSpacing(12);
    status->addWidget(symbol_, 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    QLabel* name = label(ui::TextStyle::headline, false, this);
    name->setText(tr("Corvane"));
    texts->addWidget(name);
    // A long status (a camera error) wraps onto more lines and the shape grows to hold them.
    status_->setWordWrap(true);
    // Ignored lets the row decide the width however long the text is, and height-for-width makes
    // the layout ask how tall the wrapped text becomes at that width.
    QSizePolicy wrapping(QSizePolicy::Ignored, QSizePolicy::Preferred);
    wrapping.setHeightForWidth(true);
    status_->setSizePolicy(wrapping);
    texts->addWidget(status_);
    status->addLayout(texts, 1);
    status->addSpacerItem(new QSpacerItem(20, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
    status->addWidget(switch_, 0, Qt::AlignVCenter);
    column->addLayout(status);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addWidget(calibrate_);
    buttons->addWidget(settings_);
    buttons->addWidget(quit_);
    column->addLayout(buttons);

    // `clicked` is emitted for the person's clicks but not by setChecked(), so refresh() can move
    // the switch without calling setEnabled() again.
    connect(switch_, &QAbstractButton::clicked, this, [this](bool on) { model_.setEnabled(on); });
    connect(calibrate_, &QAbstractButton::clicked, this, [this] { model_.calibrate(); });
    connect(settings_, &QAbstractButton::clicked, this, &NotchControls::settingsClicked);
    connect(quit_, &QAbstractButton::clicked, this, [this] { model_.quit(); });

    // The braced list needs its elements to have one type, so a signal with other parameters has
    // to be connected separately.
    for (auto signal : {&AppModel::statusChanged, &AppModel::isEnabledChanged, &AppModel::cameraStatusChanged,
                        &AppModel::isRestLockedChanged, &AppModel::preferencesChanged,
                        &AppModel::calibrationStepChanged, &AppModel::enrolmentChanged}) {
        connect(&model_, signal, this, &NotchControls::refresh);
    }
    refresh();
}

NotchControls::~NotchControls() { pollTask_.cancel(); }

// Takes no hint of which signal fired: symbol, text, switch and buttons are set together from the
// model's present state, so the order in which signals arrive does not matter.
void NotchControls::refresh() {
    const ControlsStatus status = controlsStatus(ControlsStatusInputs::of(model_));
    symbol_->setSymbol(status.symbol, colour(status.tint, ui::darkPalette()));
    status_->setText(q(controlsStatusText(model_.statusText())));
    switch_->setChecked(model_.isEnabled());
    calibrate_->setEnabled(model_.canCalibrate());
    // Settings and the debug window stay closed while the screens are locked.
    settings_->setEnabled(!model_.isRestLocked());
    if (isOptionHeld_) {
        settings_->setContent(tr("Debug"), "ladybug");
    } else {
        settings_->setContent(tr("Settings"), "gearshape");
    }
}

void NotchControls::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Polls at once, so the label matches Alt from the start and not 0.1 s later. The check keeps
    // a repeated show event from starting a second chain of polls beside the running one.
    if (!pollTask_.isPending()) poll();
}

void NotchControls::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Ends the chain of polls. `isOptionHeld_` keeps its last value while hidden, and the poll
    // made on the next show corrects it.
    pollTask_.cancel();
}

// Reads Alt, refreshes only when it changed, then schedules itself again. If Alt goes down 0.03 s
// after a poll, the label changes about 0.07 s later. Without an `isAltHeld_` function, Alt counts
// as up.
void NotchControls::poll() {
    const bool held = isAltHeld_ && isAltHeld_();
    if (held != isOptionHeld_) {
        isOptionHeld_ = held;
        refresh();
    }
    // The callback runs later from the scheduler, so it holds the widget weakly and does nothing
    // once the widget is gone.
    QPointer<NotchControls> self(this);
    pollTask_ = scheduler_.after(altPollInterval, [self] {
        if (self) self->poll();
    });
}

void NotchControls::settingsClicked() {
    // refresh() also disables the button while rest-locked; testing again here covers a click
    // handled before that refresh has run.
    if (model_.isRestLocked()) return;
    // The keys at the moment of the click, not the last poll.
    if (isAltHeld_ && isAltHeld_()) {
        model_.debugWindow().show(model_);
    } else {
        model_.showSettings();
    }
}

NotchShieldedView::NotchShieldedView(AppModel& model, QWidget* parent)
    : QWidget(parent), model_(model), symbol_(new SymbolView(kTitle2Symbol, 30, this)),
      title_(label(ui::TextStyle::headline, false, this)), subtitle_(label(ui::TextStyle::caption, true, this)),
      button_(new NotchButton({}, "eye", false, this)) {
    // A minimum, where the controls have a fixed width: these labels do not wrap, so a longer
    // title widens the row.
    setMinimumWidth(360);
    auto* row = new QHBoxLayout(this);
    row->setSpacing(12);
    row->setContentsMargins(18, 14, 18, 14);
    row->addWidget(symbol_, 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(title_);
    texts->addWidget(subtitle_);
    row->addLayout(texts);
    row->addSpacerItem(new QSpacerItem(16, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
    row->addWidget(button_, 0, Qt::AlignVCenter);

    // Both button labels lead to this one call; the label changes with the rest lock, the action
    // here does not.
    connect(button_, &QAbstractButton::clicked, this, [this] { model_.showScreen(); });
    for (auto signal : {&AppModel::shieldStateChanged, &AppModel::isRestLockedChanged, &AppModel::cameraStatusChanged,
                        &AppModel::enrolledPrintCountChanged, &AppModel::preferencesChanged}) {
        connect(&model_, signal, this, &NotchShieldedView::refresh);
    }
    refresh();
}

void NotchShieldedView::refresh() {
    // One snapshot feeds the symbol, both texts and the button, so they describe the same moment.
    const ShieldedContent content = shieldedContent(ShieldedInputs::of(model_));
    symbol_->setSymbol(content.symbol, ui::darkPalette().color(QPalette::WindowText));
    title_->setText(q(content.title));
    subtitle_->setText(q(content.subtitle));
    button_->setContent(q(content.buttonTitle), content.buttonSymbol);
}

}  // namespace corvane
