#pragma once

#include <QPointer>
#include <QWidget>

#include "app/AppModel.h"
#include "settings/SettingsEnvironment.h"
#include "ui/Spring.h"

namespace corvane {

class AcknowledgementsSettings;
class MainSettings;
class SensitivitySettings;

// The settings window's content: one page at a time in a 500 × 690 frame; a page change slides the
// leaving page out and the arriving one in along a spring, clipped to the frame.
class SettingsView : public QWidget {
    Q_OBJECT
public:
    using Page = AppModel::SettingsPage;
    static constexpr int width = 500;
    static constexpr int height = 690;
    static constexpr ui::Spring pageSpring{0.5, 0.85};

    SettingsView(AppModel& model, SettingsEnvironment environment, QWidget* parent = nullptr);

    Page page() const { return page_; }
    // Goes to `page` with the slide (or at once).
    void open(Page page, bool animated = true);
    void back() { open(Page::main); }
    // The view comes on screen.
    void appear();

    MainSettings* mainPage() const { return main_; }
    SensitivitySettings* sensitivityPage();
    AcknowledgementsSettings* acknowledgementsPage();
    QWidget* pageWidget(Page page);
    bool isSliding() const { return animation_ != nullptr; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void place(double progress);

    AppModel& model_;
    SettingsEnvironment environment_;
    Page page_ = Page::main;
    MainSettings* main_;
    SensitivitySettings* sensitivity_ = nullptr;
    AcknowledgementsSettings* acknowledgements_ = nullptr;
    QPointer<QWidget> leaving_;
    int direction_ = 1;  // 1: the arriving page comes from the trailing edge
    QPointer<ui::SpringAnimation> animation_;
};

}  // namespace corvane
