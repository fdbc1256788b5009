/*
 * Replaces the desktop for the notch tests. Screens and pointer are plain fields, and the
 * observers handed in are stored; a test changes a field and then calls the stored observer, which
 * move() does in one step for the pointer. The panel keeps its frame, ordering and mouse setting
 * as values to be checked.
 */
#pragma once

#include <QWidget>

#include "notch/NotchPlatform.h"

namespace corvane {

// Screens and a pointer the test moves by hand; the panel only records what it is told.
class FakeNotchPlatform : public NotchPlatform {
public:
    class Panel : public NotchPanelWindow {
    public:
        explicit Panel(QWidget* view) : view(view) { view->resize(480, 720); }
        // The panel owns the view it is given, so the view must come from the heap.
        ~Panel() override { delete view; }
        void setFrame(const Rect& value) override { frame = value; }
        void orderFront() override { ++orderedFront; }
        bool ignoresMouseEvents() const override { return ignores; }
        void setIgnoresMouseEvents(bool value) override {
            ignores = value;
            // Counts a write even if it repeats the current value, so a test can prove that none
            // happened.
            ++ignoreWrites;
        }

        QWidget* view;
        Rect frame;
        int orderedFront = 0;
        bool ignores = true;
        int ignoreWrites = 0;
    };

    std::vector<NotchScreen> screens() override { return screenList; }
    std::optional<std::size_t> mainScreen() override { return main; }
    Point pointerLocation() override { return pointer; }
    void observeScreens(std::function<void()> changed) override { screensChanged = std::move(changed); }
    void observePointer(std::function<void()> moved) override { pointerMoved = std::move(moved); }
    std::unique_ptr<NotchPanelWindow> makePanel(QWidget* view) override {
        auto made = std::make_unique<Panel>(view);
        // Valid only while the caller keeps the returned window; a second call points it at the
        // newer panel.
        panel = made.get();
        return made;
    }

    // Moves the pointer and reports it, as the desktop would.
    void move(Point to) {
        pointer = to;
        if (pointerMoved) pointerMoved();
    }

    std::vector<NotchScreen> screenList{{Rect{0, 0, 1280, 720}}};
    std::optional<std::size_t> main;
    Point pointer{10, 10};
    std::function<void()> screensChanged;
    std::function<void()> pointerMoved;
    Panel* panel = nullptr;
};

}  // namespace corvane
