#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QIcon>
#include <QObject>

#include "app/MenuContent.h"

class QMenu;
class QSystemTrayIcon;

namespace corvane {

// The application's item in the system tray and its menu. The menu is built from the state each
// time it opens, and again while it is open whenever refresh() is called.
class MenuBarItem : public QObject {
    Q_OBJECT
public:
    using StateSource = std::function<MenuState()>;
    // Main thread; `altHeld` tells whether Alt was down at the moment of the choice.
    using ActionHandler = std::function<void(MenuAction action, bool altHeld)>;

    MenuBarItem(StateSource state, ActionHandler onAction, QObject* parent = nullptr);
    ~MenuBarItem() override;

    // The item is in the tray exactly while shown.
    void setShown(bool shown);
    bool isShown() const;
    void setSymbol(const std::string& name);
    const std::string& symbol() const { return symbol_; }
    // Rebuilds the menu when it is open.
    void refresh();
    // Calls `then` once, on the main thread: when the icon has been drawn in an X11 tray, or soon
    // when no such tray holds it (a desktop that shows tray items itself, no tray, not shown).
    void whenDrawn(std::function<void()> then);

    QMenu& menu() { return *menu_; }
    QSystemTrayIcon& trayIcon() { return *tray_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void rebuild();
    void keepOnScreen();

    StateSource state_;
    ActionHandler onAction_;
    std::unique_ptr<QMenu> menu_;
    QSystemTrayIcon* tray_;
    std::string symbol_;
};

}  // namespace corvane
