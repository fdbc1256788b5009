/*
 * Checks when a view inside the notch panel holds Escape and Return as hot keys. NotchKeys has a
 * key registered only while its action is set, its view is shown and enabled, the pointer is over
 * the panel's shape and the shield is down. The tests take these conditions away one at a time and
 * ask the fake hot key system whether the key is gone.
 */
#include <QCoreApplication>
#include <QWidget>

#include "app/AppModelHarness.h"
#include "notch/NotchKeys.h"
#include "notch/NotchView.h"

namespace corvane {
namespace {

constexpr std::uint32_t kEscape = carbon::kVK_Escape;
constexpr std::uint32_t kReturn = 36;

// A view inside the panel, with the pointer over the panel's shape.
class NotchKeysTest : public ModelHarness {
protected:
    // The view has to be a child of the panel, shown, and with the pointer flag set, or
    // setActions() would register nothing.
    void SetUp() override {
        make();
        scheduler.runPending();
        ui = std::make_unique<NotchUIState>(NotchGeometry{Rect{0, 0, 1280, 720}, Size{0, 6}, false, false});
        panel = std::make_unique<NotchView>(*model, *ui, scheduler, hotKeys, [] { return false; });
        panel->show();
        ui->setPointerOverShape(true);
        view = new QWidget(panel.get());
        view->show();
        keys = new NotchKeys(*model, hotKeys, view);
        keys->setActions([this] { ++escapes; }, [this] { ++returns; });
    }

    // Members are destroyed in reverse order, so the panel, with view as its child, goes before
    // the state it was built on.
    std::unique_ptr<NotchUIState> ui;
    std::unique_ptr<NotchView> panel;
    QWidget* view = nullptr;
    NotchKeys* keys = nullptr;
    int escapes = 0;
    int returns = 0;
};

TEST_F(NotchKeysTest, KeysReachTheViewOnlyWhileItShowsThem) {
    EXPECT_TRUE(hotKeys.press(kEscape, 0));
    EXPECT_TRUE(hotKeys.press(kReturn, 0));
    EXPECT_EQ(escapes, 1);
    EXPECT_EQ(returns, 1);

    keys->setActions([this] { ++escapes; }, nullptr);
    EXPECT_FALSE(hotKeys.isRegistered(kReturn, 0));
    EXPECT_TRUE(hotKeys.isRegistered(kEscape, 0));

    view->setEnabled(false);  // leaving: fading out
    EXPECT_FALSE(hotKeys.isRegistered(kEscape, 0));
    view->setEnabled(true);
    EXPECT_TRUE(hotKeys.isRegistered(kEscape, 0));
    view->hide();
    EXPECT_FALSE(hotKeys.isRegistered(kEscape, 0));
    view->show();
    EXPECT_TRUE(hotKeys.isRegistered(kEscape, 0));
    delete keys;
    EXPECT_FALSE(hotKeys.isRegistered(kEscape, 0));
}

TEST_F(NotchKeysTest, TheShieldsEscWins) {
    // The shield takes Esc right after it is told; the view's key must be gone by then.
    std::unique_ptr<HotKey> shieldEscape;
    // Qt calls direct connections in the order they were made, and this one comes after NotchKeys
    // was built. registerHotKey() therefore succeeds only if the view's Esc has been let go by the
    // time this slot runs.
    QObject::connect(model.get(), &AppModel::shieldStateChanged, [&] {
        if (!model->shieldState().isShielded) {
            shieldEscape.reset();
            return;
        }
        shieldEscape = hotKeys.make(kEscape, 0, [] {});
        EXPECT_TRUE(shieldEscape->registerHotKey());
    });
    probe().setShieldState({true, ShieldReason::lookAway, false});
    EXPECT_FALSE(hotKeys.isRegistered(kReturn, 0));
    EXPECT_TRUE(hotKeys.press(kEscape, 0));
    EXPECT_EQ(escapes, 0);

    probe().setShieldState(ShieldState::unshielded());
    // The view can take Esc back only after the shield's key is gone, so pending events run before
    // the press.
    QCoreApplication::processEvents();
    EXPECT_TRUE(hotKeys.press(kEscape, 0));
    EXPECT_EQ(escapes, 1);
}

TEST_F(NotchKeysTest, AKeyHeldElsewhereLeavesTheButtons) {
    // The first keys already hold Return; they go so that the new ones have to register it and
    // meet the refusal.
    delete keys;
    hotKeys.takenByOthers.insert({kReturn, 0});
    keys = new NotchKeys(*model, hotKeys, view);
    keys->setActions([this] { ++escapes; }, [this] { ++returns; });
    EXPECT_TRUE(keys->isEscapeRegistered());
    EXPECT_FALSE(keys->isReturnRegistered());
}

// The panel never has the keyboard: Esc and Return typed in another program stay there unless the
// person is at the panel.
TEST_F(NotchKeysTest, KeysAreTakenOnlyWhileThePointerIsOverThePanel) {
    ui->setPointerOverShape(false);
    EXPECT_FALSE(hotKeys.isRegistered(kEscape, 0));
    EXPECT_FALSE(hotKeys.isRegistered(kReturn, 0));
    EXPECT_FALSE(hotKeys.press(kReturn, 0)) << "Return goes to the program being typed in";
    EXPECT_FALSE(hotKeys.press(kEscape, 0));
    EXPECT_EQ(returns, 0);
    EXPECT_EQ(escapes, 0);

    ui->setPointerOverShape(true);
    EXPECT_TRUE(hotKeys.press(kReturn, 0));
    EXPECT_EQ(returns, 1);
    ui->setPointerOverShape(false);
    EXPECT_FALSE(hotKeys.isRegistered(kReturn, 0)) << "let go as soon as the pointer leaves";

    // A view that is not in the panel gets no keys at all.
    QWidget elsewhere;
    elsewhere.show();
    NotchKeys outside(*model, hotKeys, &elsewhere);
    outside.setActions([] {}, [] {});
    ui->setPointerOverShape(true);
    // This frees both combinations, so outside gets no keys because of where its view is, not
    // because they are taken.
    keys->setActions(nullptr, nullptr);
    EXPECT_FALSE(outside.isEscapeRegistered());
    EXPECT_FALSE(outside.isReturnRegistered());
}

}  // namespace
}  // namespace corvane
