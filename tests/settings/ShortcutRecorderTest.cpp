/*
 * Feeds Qt key presses to a ShortcutRecorder and checks what it stores, shows and refuses. The
 * recorder reads and writes its shortcut through two callbacks into a Recorded, which also counts
 * writes and beeps. The first two tests call start() and pass converted events straight to
 * handle(), so they need no window. The last one clicks the recorder in a shown window and sends
 * the events through QApplication.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QWidget>

#include "settings/ShortcutRecorder.h"

namespace corvane {
namespace {

struct Recorded {
    std::optional<Shortcut> shortcut = Shortcut{35, 6144, "P"};
    int writes = 0;
    int beeps = 0;
};

// The callbacks keep a reference to `r`, so it must outlive the recorder. The tests declare it
// first, and it is therefore destroyed last.
std::unique_ptr<ShortcutRecorder> recorder(Recorded& r) {
    auto rec = std::make_unique<ShortcutRecorder>(ShortcutRecorder::Binding{
        [&r] { return r.shortcut; }, [&r](std::optional<Shortcut> s) {
            r.shortcut = s;
            ++r.writes;
        }});
    rec->beep = [&r] { ++r.beeps; };
    return rec;
}

const auto ctrl = Qt::ControlModifier;
const auto alt = Qt::AltModifier;
const auto shift = Qt::ShiftModifier;
const auto super = Qt::MetaModifier;

TEST(ShortcutRecorder, RecordsKeysWithCommandOrControl) {
    struct Case {
        int qtKey;
        Qt::KeyboardModifiers modifiers;
        Shortcut expected;
    };
    // The second number is the sum of the modifiers held: Control 4096, Alt 2048, Shift 512, Super
    // 256. Ctrl+Alt gives 4096 + 2048 = 6144, and Ctrl+Super+Shift gives 4096 + 256 + 512 = 4864.
    const Case cases[] = {
        {Qt::Key_P, ctrl | alt, {35, 6144, "P"}},
        {Qt::Key_A, ctrl | super | shift, {0, 4864, "A"}},
        {Qt::Key_Space, ctrl, {49, 4096, "Space"}},
        {Qt::Key_1, super, {18, 256, "1"}},
        {Qt::Key_Exclam, ctrl | shift, {18, 4608, "1"}},  // Shift-1 names the 1 key
        {Qt::Key_F5, ctrl, {96, 4096, "F5"}},
        {Qt::Key_F12, super | alt, {111, 2304, "F12"}},
        {Qt::Key_Left, ctrl, {123, 4096, "←"}},
        {Qt::Key_Up, ctrl | shift, {126, 4608, "↑"}},
        {Qt::Key_Slash, ctrl, {44, 4096, "/"}},
    };
    for (const Case& c : cases) {
        Recorded r;
        auto rec = recorder(r);
        rec->start();
        const QKeyEvent event(QEvent::KeyPress, c.qtKey, c.modifiers);
        rec->handle(ShortcutRecorder::keyPress(event));
        EXPECT_EQ(r.shortcut, c.expected) << c.qtKey;
        EXPECT_FALSE(rec->isRecording());
        EXPECT_EQ(r.beeps, 0);
    }
}

TEST(ShortcutRecorder, EscapeCancelsDeleteClearsAndOthersAreRefused) {
    Recorded r;
    auto rec = recorder(r);
    // Starts anew before each press, because an accepted press, a cancel or a clear ends the
    // recording while a refused key leaves it on.
    auto press = [&](int key, Qt::KeyboardModifiers modifiers) {
        rec->start();
        rec->handle(ShortcutRecorder::keyPress(QKeyEvent(QEvent::KeyPress, key, modifiers)));
    };

    for (auto modifiers : {Qt::KeyboardModifiers(), Qt::KeyboardModifiers(shift), Qt::KeyboardModifiers(alt)}) {
        press(Qt::Key_P, modifiers);
        EXPECT_TRUE(rec->isRecording());
        EXPECT_EQ(rec->text(), "Press keys…");
    }
    // One beep for each refused press. Shift or Alt alone is not enough to make P a shortcut.
    EXPECT_EQ(r.beeps, 3);
    // A key the hot keys cannot grab is refused as well.
    press(Qt::Key_Eacute, ctrl);
    EXPECT_EQ(r.beeps, 4);

    press(Qt::Key_Escape, ctrl);  // the key decides before the modifiers
    EXPECT_FALSE(rec->isRecording());
    EXPECT_EQ(r.shortcut, (Shortcut{35, 6144, "P"}));
    // Neither the refused keys nor Escape called the setter, so the old value was not merely
    // written back.
    EXPECT_EQ(r.writes, 0);

    press(Qt::Key_Backspace, super);
    EXPECT_FALSE(r.shortcut);
    EXPECT_EQ(rec->text(), "None");
    // Set behind the recorder's back, so that Delete has something to clear again.
    r.shortcut = Shortcut{35, 6144, "P"};
    press(Qt::Key_Delete, {});
    EXPECT_FALSE(r.shortcut);

    press(Qt::Key_Escape, {});
    EXPECT_FALSE(r.shortcut);  // no shortcut stays none
}

TEST(ShortcutRecorder, TakesEveryKeyPressWhileRecordingAndStopsWhenHidden) {
    Recorded r;
    QWidget window;
    auto rec = recorder(r);
    // The window would delete its children, but `rec` is declared later and goes first, which
    // takes it out of the window before that can happen.
    rec->setParent(&window);
    window.show();
    EXPECT_EQ(rec->text(), "Ctrl+Alt+P");
    rec->click();
    EXPECT_TRUE(rec->isRecording());
    EXPECT_EQ(rec->text(), "Press keys…");

    // A key press sent to any widget reaches the recorder only.
    QWidget other(&window);
    QKeyEvent press(QEvent::KeyPress, Qt::Key_K, ctrl | shift);
    EXPECT_TRUE(QApplication::sendEvent(&other, &press));
    EXPECT_EQ(r.shortcut, (Shortcut{40, 4608, "K"}));
    EXPECT_FALSE(rec->isRecording());
    EXPECT_EQ(QString::fromStdString(r.shortcut->displayString()), rec->text());

    // Records again, so that hiding the window has a recording to end. Ctrl+J below would
    // otherwise be a valid shortcut and replace K.
    rec->click();
    window.hide();  // another page replaces the main one
    EXPECT_FALSE(rec->isRecording());
    QKeyEvent after(QEvent::KeyPress, Qt::Key_J, ctrl);
    QApplication::sendEvent(&other, &after);
    EXPECT_EQ(r.shortcut, (Shortcut{40, 4608, "K"}));
    EXPECT_EQ(rec->text(), "Ctrl+Shift+K");
}

}  // namespace
}  // namespace corvane
