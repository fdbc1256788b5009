/*
 * Drives the tray item and its menu without the rest of the program. The item reads the fixture's
 * state through one callback and reports picks through another, which collects them in a list. A
 * test sets the state, opens the menu, then inspects or triggers its entries. A changed state
 * reaches the menu when it opens, or on refresh() while it is open.
 */
#include "program/MenuBarItem.h"

#include <QAction>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTest>

#include <iostream>

#include <gtest/gtest.h>

namespace corvane {
namespace {

struct Chosen {
    MenuAction action;
    bool altHeld;
};

// The item's callbacks point back into the fixture, so state and chosen are declared before item:
// they exist before it is built and outlive it.
struct MenuBarItemTest : ::testing::Test {
    MenuState state;
    std::vector<Chosen> chosen;
    MenuBarItem item{[this] { return state; }, [this](MenuAction a, bool alt) { chosen.push_back({a, alt}); }};

    // Matches the whole text exactly and gives nullptr when no entry has it, which the tests also
    // use to show that an entry is absent.
    QAction* action(const QString& title) {
        for (QAction* a : item.menu().actions()) {
            if (a->text() == title) return a;
        }
        return nullptr;
    }
    // Emits the signal a real opening sends, so the entries are built though no menu window
    // appears.
    void open() { emit item.menu().aboutToShow(); }
};

TEST_F(MenuBarItemTest, ShownExactlyWhileAsked) {
    EXPECT_FALSE(item.isShown());
    item.setShown(true);
    EXPECT_TRUE(item.isShown());
    item.setShown(false);
    EXPECT_FALSE(item.isShown());
}

// The callback must not run inside whenDrawn() itself. The first processEvents() delivers it, and
// the second shows that it is not repeated.
TEST_F(MenuBarItemTest, WithoutAnX11TrayDrawnMeansTheNextTurnAndOnce) {
    int calls = 0;
    item.setShown(true);
    item.whenDrawn([&] { ++calls; });
    EXPECT_EQ(calls, 0);
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(calls, 1);
}

TEST_F(MenuBarItemTest, MenuFollowsTheStateWhenOpened) {
    state.hasSettingsWindow = true;
    open();
    ASSERT_NE(action("Switch Corvane On"), nullptr);
    EXPECT_EQ(action("Settings…")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Comma));
    EXPECT_EQ(action("Quit Corvane")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));

    state.isEnabled = true;
    state.statusText = "Watching";
    item.refresh();  // closed: nothing to rebuild yet
    EXPECT_EQ(action("Switch Corvane Off"), nullptr);
    open();
    ASSERT_NE(action("Switch Corvane Off"), nullptr);
    ASSERT_NE(action("Watching"), nullptr);
    EXPECT_FALSE(action("Watching")->isEnabled());
}

TEST_F(MenuBarItemTest, ChoosingAnItemReportsItsAction) {
    state.isShielded = true;
    open();
    action("Show Screen")->trigger();
    action("Quit Corvane")->trigger();
    ASSERT_EQ(chosen.size(), 2u);
    EXPECT_EQ(chosen[0].action, MenuAction::showScreen);
    EXPECT_EQ(chosen[1].action, MenuAction::quit);
    EXPECT_FALSE(chosen[0].altHeld);
}

TEST_F(MenuBarItemTest, AltKeepsTheMenuOpenForTheDebugWindow) {
    state.hasDebugWindow = true;
    item.menu().popup(QPoint(100, 100));
    ASSERT_TRUE(item.menu().isVisible());
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Alt, Qt::AltModifier);
    // sendEvent() returns after the menu has handled the event, so visibility can be checked
    // straight after the release.
    QCoreApplication::sendEvent(&item.menu(), &press);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Alt, Qt::NoModifier);
    QCoreApplication::sendEvent(&item.menu(), &release);
    EXPECT_TRUE(item.menu().isVisible());
    item.menu().hide();
}

TEST_F(MenuBarItemTest, AnOpenMenuThatGrowsStaysOnItsScreen) {
    state.isEnabled = true;
    state.statusText = "Watching";
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // Puts the menu's right edge next to the screen's, so that growing wider in place would push
    // it off. On a screen 800 wide starting at 0, right() is 799; a menu 200 wide opens at 599 and
    // ends at 798.
    item.menu().popup(QPoint(screen.right() - item.menu().sizeHint().width(), screen.bottom() - 200));
    ASSERT_TRUE(item.menu().isVisible());
    const QRect before = item.menu().geometry();
    ASSERT_TRUE(screen.contains(before));

    state.isRestLocked = true;
    state.isShielded = true;
    state.statusText = "Asleep while you are away. The screen stays blurred.";
    item.refresh();
    const QRect after = item.menu().geometry();
    // Without real growth the next check would prove nothing.
    EXPECT_GT(after.width(), before.width());
    EXPECT_TRUE(screen.contains(after)) << after.x() << "," << after.y() << " " << after.width() << "x"
                                        << after.height() << " in " << screen.width() << "x" << screen.height();
    item.menu().hide();
}

TEST_F(MenuBarItemTest, TextsFromOutsideAreShownAsTheyAre) {
    // A status line carries device names and error texts: `&` is no mnemonic, a tab no shortcut column.
    state.isEnabled = true;
    state.statusText = "Camera unavailable: R&D\tcam";
    open();
    QAction* status = nullptr;
    for (QAction* a : item.menu().actions()) {
        // Found by its beginning, since the escaped text differs from statusText and action()
        // would miss it.
        if (a->text().startsWith(QStringLiteral("Camera unavailable"))) status = a;
    }
    ASSERT_NE(status, nullptr);
    EXPECT_TRUE(QKeySequence::mnemonic(status->text()).isEmpty());
    EXPECT_FALSE(status->text().contains(QLatin1Char('\t')));
    // What the menu draws: mnemonic markers resolved, the whole text in the label column.
    QString drawn = status->text();
    // The entry holds "R&&D cam", which a menu draws as "R&D cam": the doubled ampersand becomes
    // one, and a space stands for the tab.
    drawn.replace(QStringLiteral("&&"), QStringLiteral("&"));
    EXPECT_EQ(drawn, QStringLiteral("Camera unavailable: R&D cam"));

    // The look, for a person to check.
    item.menu().popup(QPoint(0, 0));
    const QString shot = QString::fromStdString(::testing::TempDir()) + QStringLiteral("/menu-plain-texts.png");
    item.menu().grab().save(shot);
    std::cout << "menu: " << shot.toStdString() << "\n";
    item.menu().hide();
}

TEST_F(MenuBarItemTest, ShortcutsWorkWhileTheMenuIsOpen) {
    state.hasSettingsWindow = true;
    item.menu().popup(QPoint(0, 0));
    // Keys are sent only once the window is exposed, so that the menu is really up to receive
    // them.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&item.menu()));
    QTest::keyClick(&item.menu(), Qt::Key_Q, Qt::ControlModifier);
    ASSERT_EQ(chosen.size(), 1u);
    EXPECT_EQ(chosen[0].action, MenuAction::quit);
    EXPECT_FALSE(item.menu().isVisible());

    // The shortcut closed the menu, so it has to be opened again for the next one.
    item.menu().popup(QPoint(0, 0));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&item.menu()));
    QTest::keyClick(&item.menu(), Qt::Key_Comma, Qt::ControlModifier);
    ASSERT_EQ(chosen.size(), 2u);
    EXPECT_EQ(chosen[1].action, MenuAction::settings);
    // A plain letter still moves through the menu, as before.
    item.menu().popup(QPoint(0, 0));
    // The count stays at 2: Q without Ctrl must not quit.
    QTest::keyClick(&item.menu(), Qt::Key_Q);
    EXPECT_EQ(chosen.size(), 2u);
    item.menu().hide();
}

}  // namespace
}  // namespace corvane
