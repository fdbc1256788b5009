#pragma once

#include <functional>
#include <memory>

#include <QPointer>
#include <QWidget>

#include "app/ports/Windows.h"
#include "onboarding/WelcomeContent.h"
#include "ui/Spring.h"

class QLabel;
class QPushButton;

namespace corvane {

class AppModel;

// The welcome window's content: three pages introducing the shield, a button row, and on the last
// page the button that switches the shield on. The page only moves forward.
class WelcomeView : public QWidget {
    Q_OBJECT

  public:
    static constexpr int width = 540;
    static constexpr int height = 620;
    static constexpr ui::Spring pageSpring{0.5, 0.85};

    WelcomeView(AppModel& model, std::function<void()> close, QWidget* parent = nullptr);
    ~WelcomeView() override;

    int page() const { return page_; }
    QPushButton* standardButton() const { return standard_; }
    QPushButton* prominentButton() const { return prominent_; }
    // The page on screen (the incoming one while a transition runs).
    QWidget* pageWidget() const { return current_; }
    // The switch explanation on the last page as it reads now.
    QString switchText() const;
    bool isTransitioning() const;
    // Ends a running page transition at once.
    void finishTransition();

  private:
    void showPage(bool animated);
    QWidget* makePage(welcome::Page page);
    void updateButtons();
    void standardPressed();
    void prominentPressed();
    void refreshSwitchText();
    void layOutStage();

    AppModel& model_;
    const std::function<void()> close_;
    int page_ = 0;

    QWidget* stage_ = nullptr;
    QPointer<QWidget> current_;
    QPointer<QWidget> leaving_;
    QPointer<QLabel> switchLabel_;
    QPushButton* standard_ = nullptr;
    QPushButton* prominent_ = nullptr;
    QPointer<ui::SpringAnimation> transition_;
};

// The one welcome window: made at the first show and kept, so showing it again brings back the
// same page. Each close runs the callback of the latest show.
class WelcomeWindowController final : public WelcomeWindow {
  public:
    WelcomeWindowController();
    ~WelcomeWindowController() override;

    void show(AppModel& model, std::function<void()> closed) override;

    QWidget* window() const { return window_; }
    WelcomeView* view() const;

  private:
    class CloseWatcher;

    QPointer<QWidget> window_;
    std::unique_ptr<CloseWatcher> closeObserver_;
    std::function<void()> closed_ = [] {};
};

}  // namespace corvane
