#pragma once

#include <functional>
#include <memory>

#include <QObject>
#include <QPointer>

#include "app/ports/HotKey.h"

class QWidget;

namespace corvane {

class AppModel;
class NotchUIState;

// Esc and Return for a view inside the top panel. The panel never takes keyboard focus, so the keys
// come through the system-wide hot keys instead: registered only while the view is shown and
// enabled and has an action for them and the pointer is over the panel's expanded shape (the
// person is at the panel, not typing in another program), and never while the shield shows (its
// own Esc wins). A view outside the panel gets no keys. Main thread only; lives as a child of the
// view.
class NotchKeys : public QObject {
    Q_OBJECT
public:
    NotchKeys(AppModel& model, HotKeyFactory& hotKeys, QWidget* view);
    ~NotchKeys() override;

    // What Esc and Return do now; an empty action leaves that key to everyone else.
    void setActions(std::function<void()> escape, std::function<void()> enter);

    bool isEscapeRegistered() const;
    bool isReturnRegistered() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void update();

    AppModel& model_;
    QPointer<QWidget> view_;
    QPointer<NotchUIState> panel_;
    std::function<void()> escape_;
    std::function<void()> enter_;
    std::unique_ptr<HotKey> escapeKey_;
    std::unique_ptr<HotKey> returnKey_;
};

}  // namespace corvane
