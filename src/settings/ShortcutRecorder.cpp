#include "settings/ShortcutRecorder.h"

#include <QApplication>
#include <QKeyEvent>

#include "support/CarbonKeys.h"

namespace corvane {

namespace {

constexpr std::uint32_t kDelete = 51;
constexpr std::uint32_t kForwardDelete = 117;
constexpr std::uint32_t kEscape = 53;

// Keysyms of the keys named below (X11 keysymdef values).
constexpr std::uint32_t XK_F1 = 0xffbe, XK_F35 = 0xffe0;
constexpr std::uint32_t XK_KP_0 = 0xffb0, XK_KP_9 = 0xffb9;

// The keysym of a Qt key, for events that carry no native key (synthesised or off screen).
std::uint32_t keysymForQtKey(int key) {
    if (key >= 0x20 && key <= 0xff) return std::uint32_t(key);  // Latin-1 keysyms are the characters
    if (key >= Qt::Key_F1 && key <= Qt::Key_F35) return XK_F1 + std::uint32_t(key - Qt::Key_F1);
    switch (key) {
    case Qt::Key_Escape: return 0xff1b;
    case Qt::Key_Tab: return 0xff09;
    case Qt::Key_Backtab: return 0xfe20;
    case Qt::Key_Backspace: return 0xff08;
    case Qt::Key_Return: return 0xff0d;
    case Qt::Key_Enter: return 0xff8d;
    case Qt::Key_Delete: return 0xffff;
    case Qt::Key_Clear: return 0xff0b;
    case Qt::Key_Home: return 0xff50;
    case Qt::Key_End: return 0xff57;
    case Qt::Key_Left: return 0xff51;
    case Qt::Key_Up: return 0xff52;
    case Qt::Key_Right: return 0xff53;
    case Qt::Key_Down: return 0xff54;
    case Qt::Key_PageUp: return 0xff55;
    case Qt::Key_PageDown: return 0xff56;
    case Qt::Key_Help: return 0xff6a;
    default: return 0;
    }
}

}  // namespace

ShortcutRecorder::ShortcutRecorder(Binding shortcut, QWidget* parent)
    : QPushButton(parent), beep([] { QApplication::beep(); }), shortcut_(std::move(shortcut)) {
    setAccessibleName(tr("Shortcut"));
    connect(this, &QPushButton::clicked, this, [this] { isRecording_ ? stop() : start(); });
    refresh();
}

ShortcutRecorder::~ShortcutRecorder() {
    if (qApp) qApp->removeEventFilter(this);
}

void ShortcutRecorder::start() {
    isRecording_ = true;
    // Every key press of the application comes here first and goes no further.
    qApp->installEventFilter(this);
    refresh();
}

void ShortcutRecorder::stop() {
    if (qApp) qApp->removeEventFilter(this);
    isRecording_ = false;
    refresh();
}

void ShortcutRecorder::refresh() {
    if (isRecording_) {
        setText(tr("Press keys…"));
    } else if (auto shortcut = shortcut_.get()) {
        setText(QString::fromStdString(shortcut->displayString(tr("Space").toStdString())));
    } else {
        setText(tr("None"));
    }
}

void ShortcutRecorder::hideEvent(QHideEvent* event) {
    stop();
    QPushButton::hideEvent(event);
}

bool ShortcutRecorder::eventFilter(QObject*, QEvent* event) {
    if (!isRecording_) return false;
    if (event->type() == QEvent::ShortcutOverride) {
        // Keeps window shortcuts from taking the press; it then arrives as a key press.
        event->accept();
        return true;
    }
    if (event->type() == QEvent::KeyPress) {
        handle(keyPress(*static_cast<QKeyEvent*>(event)));
        return true;
    }
    return false;
}

ShortcutRecorder::KeyPress ShortcutRecorder::keyPress(const QKeyEvent& event) {
    std::uint32_t keysym = event.nativeVirtualKey();
    if (keysym == 0) keysym = keysymForQtKey(event.key());
    return {keysym, event.modifiers()};
}

std::optional<std::uint32_t> ShortcutRecorder::carbonModifiers(Qt::KeyboardModifiers modifiers) {
    // The hot keys read Command as the Super key, which Qt calls Meta.
    std::uint32_t mask = 0;
    if (modifiers & Qt::MetaModifier) mask |= Shortcut::command;
    if (modifiers & Qt::ControlModifier) mask |= Shortcut::control;
    if (mask == 0) return std::nullopt;
    if (modifiers & Qt::AltModifier) mask |= Shortcut::option;
    if (modifiers & Qt::ShiftModifier) mask |= Shortcut::shift;
    return mask;
}

QString ShortcutRecorder::keyText(std::uint32_t keysym) {
    if (keysym >= XK_F1 && keysym <= XK_F35) return QStringLiteral("F%1").arg(keysym - XK_F1 + 1);
    if (keysym >= XK_KP_0 && keysym <= XK_KP_9) return QString::number(keysym - XK_KP_0);
    switch (carbonKeyCodeForKeysym(keysym).value_or(~0u)) {
    case 36: return QStringLiteral("↩");
    case 48: return QStringLiteral("⇥");
    case 49: return QStringLiteral("Space");
    case 65: return QStringLiteral(".");
    case 67: return QStringLiteral("*");
    case 69: return QStringLiteral("+");
    case 71: return tr("Clear");
    case 75: return QStringLiteral("/");
    case 76: return QStringLiteral("⌤");
    case 78: return QStringLiteral("-");
    case 81: return QStringLiteral("=");
    case 114: return tr("Help");
    case 115: return tr("Home");
    case 116: return tr("Page Up");
    case 119: return tr("End");
    case 121: return tr("Page Down");
    case 123: return QStringLiteral("←");
    case 124: return QStringLiteral("→");
    case 125: return QStringLiteral("↓");
    case 126: return QStringLiteral("↑");
    default: break;
    }
    // A printable key: the character it types without Shift, upper-cased.
    if (auto code = carbonKeyCodeForKeysym(keysym)) {
        if (auto base = keysymForCarbonKeyCode(*code); base && *base >= 0x20 && *base <= 0xff)
            return QString(QChar(char16_t(*base))).toUpper();
    }
    return {};
}

void ShortcutRecorder::handle(const KeyPress& press) {
    const auto code = carbonKeyCodeForKeysym(press.keysym);
    // The key decides before any modifier is looked at.
    if (code == kDelete || code == kForwardDelete) {
        shortcut_.set(std::nullopt);
        stop();
        return;
    }
    if (code == kEscape) {
        stop();
        return;
    }
    const auto modifiers = carbonModifiers(press.modifiers);
    // Without Command or Control, or a key the hot keys cannot grab: refused, still recording.
    if (!modifiers || !code) {
        if (beep) beep();
        return;
    }
    shortcut_.set(Shortcut{*code, *modifiers, keyText(press.keysym).toStdString()});
    stop();
}

}  // namespace corvane
