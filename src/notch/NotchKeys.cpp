#include "notch/NotchKeys.h"

#include <QEvent>
#include <QWidget>

#include "app/AppModel.h"
#include "notch/NotchView.h"

namespace corvane {

namespace {
constexpr std::uint32_t kVK_Return = 36;
}

NotchKeys::NotchKeys(AppModel& model, HotKeyFactory& hotKeys, QWidget* view)
    : QObject(view), model_(model), view_(view) {
    // The actions run from the hot key's dispatch; they reach the current action through `this`,
    // which the keys never outlive.
    escapeKey_ = hotKeys.make(carbon::kVK_Escape, 0, [this] {
        if (escape_) escape_();
    });
    returnKey_ = hotKeys.make(kVK_Return, 0, [this] {
        if (enter_) enter_();
    });
    view->installEventFilter(this);
    for (QWidget* ancestor = view->parentWidget(); ancestor; ancestor = ancestor->parentWidget()) {
        if (auto* notch = qobject_cast<NotchView*>(ancestor)) {
            panel_ = &notch->ui();
            connect(panel_, &NotchUIState::isPointerOverShapeChanged, this, &NotchKeys::update);
            break;
        }
    }
    // Let go before the shield registers its Esc (the model tells before it shows the shield), and
    // take the keys back once the shield has let go of its own.
    connect(&model, &AppModel::shieldStateChanged, this, [this] {
        if (model_.shieldState().isShielded) update();
    });
    connect(&model, &AppModel::shieldStateChanged, this, &NotchKeys::update, Qt::QueuedConnection);
    update();
}

NotchKeys::~NotchKeys() = default;

void NotchKeys::setActions(std::function<void()> escape, std::function<void()> enter) {
    escape_ = std::move(escape);
    enter_ = std::move(enter);
    update();
}

bool NotchKeys::isEscapeRegistered() const { return escapeKey_->isRegistered(); }
bool NotchKeys::isReturnRegistered() const { return returnKey_->isRegistered(); }

bool NotchKeys::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::Show:
        case QEvent::Hide:
        case QEvent::EnabledChange:
            update();
            break;
        default:
            break;
    }
    return QObject::eventFilter(watched, event);
}

void NotchKeys::update() {
    const bool shown = view_ && view_->isVisible() && view_->isEnabled() && !model_.shieldState().isShielded &&
                       panel_ && panel_->isPointerOverShape();
    auto apply = [shown](HotKey& key, bool wanted) {
        if (shown && wanted) {
            key.registerHotKey();  // taken by someone else: the button still works
        } else {
            key.unregister();
        }
    };
    apply(*escapeKey_, bool(escape_));
    apply(*returnKey_, bool(enter_));
}

}  // namespace corvane
