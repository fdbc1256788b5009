#include "program/MenuBarItem.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QProxyStyle>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

#include "ui/Symbols.h"

namespace corvane {

namespace {

// Styles that navigate menu bars with Alt close an open menu when Alt is pressed; this menu stays,
// so that Alt can be held while choosing Settings… to reach the debug window.
class AltKeepsTheMenuOpen final : public QProxyStyle {
public:
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override {
        if (hint == SH_MenuBar_AltKeyNavigation) return 0;
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

// Menu titles are markup of a kind: `&` marks a mnemonic and a tab starts the shortcut column.
// Texts such as a device name or an error are shown as they are.
QString plainMenuText(const std::string& text) {
    QString plain = QString::fromStdString(text);
    plain.replace(QLatin1Char('&'), QStringLiteral("&&"));
    plain.replace(QLatin1Char('\t'), QLatin1Char(' '));
    return plain;
}

// Calls `then` once: after `widget` has painted, or after `patience` when it has not (also when
// the widget is gone meanwhile).
class AfterFirstPaint final : public QObject {
public:
    AfterFirstPaint(QWidget* widget, std::chrono::milliseconds patience, std::function<void()> then, QObject* parent)
        : QObject(parent), then_(std::move(then)) {
        widget->installEventFilter(this);
        QTimer::singleShot(patience, this, &AfterFirstPaint::fire);
    }

    bool eventFilter(QObject*, QEvent* event) override {
        // The next turn of the event loop comes after the painted picture has gone to the server.
        if (event->type() == QEvent::Paint) QTimer::singleShot(0, this, &AfterFirstPaint::fire);
        return false;
    }

private:
    void fire() {
        if (!then_) return;
        std::exchange(then_, nullptr)();
        deleteLater();
    }

    std::function<void()> then_;
};

// How long an icon handed to an X11 tray may take to be embedded and drawn.
constexpr std::chrono::milliseconds kDrawPatience{1000};

}  // namespace

MenuBarItem::MenuBarItem(StateSource state, ActionHandler onAction, QObject* parent)
    : QObject(parent), state_(std::move(state)), onAction_(std::move(onAction)), menu_(std::make_unique<QMenu>()),
      tray_(new QSystemTrayIcon(this)) {
    tray_->setToolTip(QCoreApplication::translate("CorvaneApp", "Corvane"));
    auto* style = new AltKeepsTheMenuOpen;
    style->setParent(menu_.get());
    menu_->setStyle(style);
    tray_->setContextMenu(menu_.get());
    connect(menu_.get(), &QMenu::aboutToShow, this, &MenuBarItem::rebuild);
    // Qt matches a menu's shortcuts only through the window the menu belongs to; a tray menu has
    // none, so while it is open the menu answers them itself.
    menu_->installEventFilter(this);
    // A menu-bar item opens its menu on a plain click too, not only on the context click.
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger && !menu_->isVisible()) menu_->popup(QCursor::pos());
    });
    // No items until the menu opens: the state now would build the application before the icon shows.
}

MenuBarItem::~MenuBarItem() { tray_->setContextMenu(nullptr); }

void MenuBarItem::setShown(bool shown) {
    if (tray_->isVisible() != shown) tray_->setVisible(shown);
}

bool MenuBarItem::isShown() const { return tray_->isVisible(); }

void MenuBarItem::whenDrawn(std::function<void()> then) {
    // In an X11 tray the icon is a window of Qt's own, embedded by the tray and drawn by this
    // program's event loop.
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (tray_->isVisible() && window->inherits("QSystemTrayIconSys")) {
            new AfterFirstPaint(window, kDrawPatience, std::move(then), this);
            return;
        }
    }
    QTimer::singleShot(0, this, std::move(then));
}

void MenuBarItem::setSymbol(const std::string& name) {
    if (name == symbol_) return;
    symbol_ = name;
    tray_->setIcon(ui::symbolIcon(name));
}

void MenuBarItem::refresh() {
    if (!menu_->isVisible()) return;
    rebuild();
    keepOnScreen();
}

// An open menu that grows keeps its corner, which can put its far side off the screen edge.
void MenuBarItem::keepOnScreen() {
    menu_->resize(menu_->sizeHint());
    QRect frame = menu_->geometry();
    QScreen* screen = QGuiApplication::screenAt(frame.center());
    if (!screen) screen = menu_->screen();
    if (!screen) return;
    const QRect area = screen->availableGeometry();
    frame.moveRight(std::min(frame.right(), area.right()));
    frame.moveLeft(std::max(frame.left(), area.left()));
    frame.moveBottom(std::min(frame.bottom(), area.bottom()));
    frame.moveTop(std::max(frame.top(), area.top()));
    if (frame.topLeft() != menu_->pos()) menu_->move(frame.topLeft());
}

bool MenuBarItem::eventFilter(QObject* watched, QEvent* event) {
    if (watched != menu_.get() || event->type() != QEvent::KeyPress) return QObject::eventFilter(watched, event);
    const QKeySequence pressed(static_cast<QKeyEvent*>(event)->keyCombination());
    for (QAction* action : menu_->actions()) {
        if (!action->isEnabled() || action->shortcut().isEmpty() || action->shortcut() != pressed) continue;
        menu_->hide();
        action->trigger();
        return true;
    }
    return false;
}

void MenuBarItem::rebuild() {
    menu_->clear();
    for (const MenuItem& item : menuContent(state_())) {
        if (item.kind == MenuItem::Kind::separator) {
            menu_->addSeparator();
            continue;
        }
        QAction* action = menu_->addAction(plainMenuText(item.title));
        action->setEnabled(item.enabled);
        if (!item.shortcut.empty()) action->setShortcut(QKeySequence(QString::fromStdString(item.shortcut)));
        if (item.kind == MenuItem::Kind::text) continue;
        connect(action, &QAction::triggered, this, [this, choice = item.action] {
            const bool altHeld = QGuiApplication::queryKeyboardModifiers().testFlag(Qt::AltModifier);
            onAction_(choice, altHeld);
        });
    }
}

}  // namespace corvane
