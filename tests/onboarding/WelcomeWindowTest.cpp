/*
 * Tests the welcome pages at three levels: their content as plain data, the window driven by
 * clicks through its controller, and the window the app model opens by itself at launch. The
 * fixture tests show the window on a harness model with a callback that counts closes, then read
 * the page, the labels and the shield's state. Page changes are animated, so after clicking
 * forward a test ends the transition before it reads the labels. The launch test builds its model
 * by hand, so that a real controller takes the place of the harness's welcome window.
 */
#include "onboarding/WelcomeView.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QPushButton>

#include "app/AppModelHarness.h"
#include "app/StoredValues.h"
#include "onboarding/WelcomeContent.h"
#include "ui/Symbols.h"

namespace corvane {
namespace {

// findChildren searches at any depth, so labels nested in rows and layouts are found too. The
// strings are copies: a list taken before a change does not follow it, and a test has to call this
// again.
std::vector<std::string> texts(const QWidget* widget) {
    std::vector<std::string> result;
    for (const QLabel* label : widget->findChildren<QLabel*>())
        if (!label->text().isEmpty()) result.push_back(label->text().toStdString());
    return result;
}

bool contains(const std::vector<std::string>& all, const std::string& text) {
    return std::find(all.begin(), all.end(), text) != all.end();
}

TEST(WelcomeContentTest, PagesTheirSymbolsAndButtons) {
    struct Case {
        int page;
        const char* icon;
        const char* title;
        std::vector<std::string> rowSymbols;
        const char* standard;
        const char* prominent;
    };
    // The last case asks for page 5, past the last page, and expects what page 2 gives: numbers
    // that are too high end on the last page.
    const Case cases[] = {
        {0, "eye.slash.circle.fill", "Welcome to Corvane", {"desktopcomputer", "camera.fill", "hand.raised.fill"}, "Skip",
         "Continue"},
        {1, "video.fill", "The green light is the point", {"escape", "moon.zzz.fill"}, "Skip", "Continue"},
        {2, "power", "Ready when you are", {"keyboard", "iphone"}, "Not Now", "Turn On the Shield"},
        {5, "power", "Ready when you are", {"keyboard", "iphone"}, "Not Now", "Turn On the Shield"},
    };
    for (const Case& c : cases) {
        // The content gets its page through pageFor(), while buttons() takes the raw number, so
        // each has to deal with 5 by itself.
        const auto page = welcome::content(welcome::pageFor(c.page), Preferences{}.toggleShortcut);
        EXPECT_EQ(page.icon, c.icon);
        // Matching the table proves only the name; this also proves that a symbol exists under it.
        EXPECT_TRUE(ui::hasSymbol(page.icon)) << page.icon;
        EXPECT_EQ(page.title.toStdString(), c.title);
        std::vector<std::string> symbols;
        for (const auto& row : page.rows) {
            symbols.push_back(row.symbol);
            EXPECT_TRUE(ui::hasSymbol(row.symbol)) << row.symbol;
        }
        EXPECT_EQ(symbols, c.rowSymbols);
        EXPECT_EQ(welcome::buttons(c.page).standard.toStdString(), c.standard);
        EXPECT_EQ(welcome::buttons(c.page).prominent.toStdString(), c.prominent);
    }
    // The promises of the first page, said of this computer.
    const auto intro = welcome::content(welcome::Page::intro, std::nullopt);
    EXPECT_EQ(intro.rows[0].title.toStdString(), "Everything runs on this computer");
    EXPECT_EQ(intro.rows[1].title.toStdString(), "Images are never saved");
}

TEST(WelcomeContentTest, SwitchTextNamesTheShortcutOrTheOtherSwitches) {
    EXPECT_EQ(welcome::switchText(Preferences{}.toggleShortcut).toStdString(),
              "Ctrl+Alt+P turns the shield on and off. It also lives in the panel at the top of the screen (hover over it) "
              "and in the tray.");
    // The command modifier is spelt "Super" in the text, and the shortcut's own label supplies the
    // key's name, which gives "Super+Space".
    EXPECT_EQ(welcome::switchText(Shortcut{49, Shortcut::command, "Space"}).toStdString(),
              "Super+Space turns the shield on and off. It also lives in the panel at the top of the screen (hover over "
              "it) and in the tray.");
    // Without a shortcut the sentence is built the other way round, with the panel and the tray as
    // its subject, so no empty key name is left at the front.
    EXPECT_EQ(welcome::switchText(std::nullopt).toStdString(),
              "The panel at the top of the screen (hover over it) and the tray switch the shield on and off.");
}

// The controller belongs to this class and the model to its base, so the controller and its window
// are destroyed first, while the model they were shown with still exists.
class WelcomeWindowTest : public ModelHarness {
  protected:
    void SetUp() override {
        make();
        scheduler.runPending();
    }
    WelcomeWindowController controller;
    int closes = 0;
    // The callback adds to a member that is not reset within a test, so expectations on `closes`
    // are running totals over all the shows so far.
    std::function<void()> counting() {
        return [this] { ++closes; };
    }
};

TEST_F(WelcomeWindowTest, ContinueMovesForwardAndTheLastPageSwitchesTheShieldOn) {
    controller.show(*model, counting());
    WelcomeView* view = controller.view();
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(view->isVisible());
    EXPECT_EQ(view->size(), QSize(540, 620));
    EXPECT_EQ(view->windowTitle().toStdString(), "Welcome to Corvane");
    EXPECT_TRUE(contains(texts(view->pageWidget()), "Welcome to Corvane"));

    // The page number changes at once, while the pictures are still moving: page() is already 1
    // with the transition running.
    view->prominentButton()->click();
    EXPECT_EQ(view->page(), 1);
    EXPECT_TRUE(view->isTransitioning());
    EXPECT_EQ(view->prominentButton()->text().toStdString(), "Continue");
    // Continue during the page change finishes it and moves on.
    view->prominentButton()->click();
    EXPECT_EQ(view->page(), 2);
    view->finishTransition();
    EXPECT_FALSE(view->isTransitioning());
    EXPECT_TRUE(contains(texts(view->pageWidget()), "Ready when you are"));
    // The left side counts labels in the whole view, the right side those of the current page;
    // they agree only when no label is left outside that page.
    EXPECT_EQ(view->findChildren<QLabel*>(QString(), Qt::FindChildrenRecursively).size(),
              view->pageWidget()->findChildren<QLabel*>().size());  // the old pages are gone
    EXPECT_EQ(view->prominentButton()->text().toStdString(), "Turn On the Shield");

    // Checked just before the click, so that the shield going on can only come from the last
    // page's button.
    EXPECT_FALSE(model->isEnabled());
    view->prominentButton()->click();
    EXPECT_FALSE(view->isVisible());
    EXPECT_EQ(closes, 1);
    EXPECT_TRUE(model->isEnabled());

    // Shown again, it comes back on the last page.
    controller.show(*model, {});
    // Closing only hid the window, so the old `view` pointer is still good and the page number has
    // survived.
    EXPECT_EQ(controller.view(), view);
    EXPECT_EQ(view->page(), 2);
}

TEST_F(WelcomeWindowTest, SkipAndTheCloseButtonRunTheLatestCallbackWithoutSwitchingOn) {
    int earlier = 0;
    controller.show(*model, [&] { ++earlier; });
    // A second show while open only brings it forward; its callback replaces the first.
    controller.show(*model, counting());
    controller.view()->standardButton()->click();
    EXPECT_EQ(earlier, 0);
    EXPECT_EQ(closes, 1);
    EXPECT_FALSE(model->isEnabled());

    controller.show(*model, counting());
    controller.window()->close();  // the window's own close button
    // The total is 2 because Skip has already counted one; closing the window directly runs the
    // callback just as the button does.
    EXPECT_EQ(closes, 2);
    EXPECT_FALSE(controller.window()->isVisible());
}

TEST_F(WelcomeWindowTest, SwitchTextFollowsTheShortcut) {
    controller.show(*model, {});
    WelcomeView* view = controller.view();
    view->prominentButton()->click();
    view->prominentButton()->click();
    view->finishTransition();
    EXPECT_TRUE(contains(texts(view->pageWidget()), welcome::switchText(Preferences{}.toggleShortcut).toStdString()));
    // The window stays open and no events are processed before the next check, so the new text has
    // to be in place when updatePreferences() returns.
    model->updatePreferences([](Preferences& p) { p.toggleShortcut.reset(); });
    EXPECT_TRUE(contains(texts(view->pageWidget()),
                         "The panel at the top of the screen (hover over it) and the tray switch the shield on "
                         "and off."));
}

TEST_F(WelcomeWindowTest, NothingOpensWhileRestLocked) {
    // The model from SetUp is dropped first, and watching() provides the one that goes on to rest.
    model.reset();
    watching();
    probe().rest();
    ASSERT_TRUE(model->isRestLocked());
    controller.show(*model, counting());
    // This controller has not shown anything before, so a null window means that show() itself
    // declined to create one.
    EXPECT_EQ(controller.window(), nullptr);
}

TEST(WelcomeAtLaunchTest, FirstLaunchShowsTheRealWindowAndClosingItIsRemembered) {
    // ModelHarness is a test fixture, and a fixture cannot be instantiated without a TestBody. The
    // empty one lets it serve as a plain local object whose services go to a model built here.
    struct Harness : ModelHarness {
        void TestBody() override {}
    } h;
    WelcomeWindowController* shown = nullptr;
    auto windows = h.windows.factories();
    // Only the welcome factory is replaced. The returned pointer hands the controller over, and
    // `shown` merely observes it, so it must not be used once the controller's owner has let it
    // go.
    windows.welcome = [&] {
        auto controller = std::make_unique<WelcomeWindowController>();
        shown = controller.get();
        return controller;
    };
    h.model = std::make_unique<AppModel>(AppServices{
        h.scheduler, h.store, h.idle, h.systemEvents, h.owner, h.hotKeys, h.cameraAccess, h.reactions, h.process,
        h.cpu, h.proximity, h.overlay, h.detector, h.cameras.factory(), h.notches.factory(), windows,
        h.updates.factory(), [](std::function<void()>) {}});
    h.scheduler.runPending();
    ASSERT_NE(shown, nullptr);
    ASSERT_TRUE(shown->window() && shown->window()->isVisible());
    // No callback is passed here: the stored flag has to be written by what the app model hooked
    // up when it opened the window.
    shown->view()->standardButton()->click();
    EXPECT_EQ(h.store.boolean(storedKey::hasSeenWelcome), true);
}

}  // namespace
}  // namespace corvane
