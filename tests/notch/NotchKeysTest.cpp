#include <QCoreApplication>
#include <QWidget>

#include "app/AppModelHarness.h"
#include "notch/NotchKeys.h"

namespace corvane {
namespace {

constexpr std::uint32_t kEscape = carbon::kVK_Escape;
constexpr std::uint32_t kReturn = 36;

class NotchKeysTest : public ModelHarness {
protected:
    void SetUp() override {
        make();
        scheduler.runPending();
        view.show();
        keys = new NotchKeys(*model, hotKeys, &view);
        keys->setActions([this] { ++escapes; }, [this] { ++returns; });
    }

    QWidget view;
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

    view.setEnabled(false);  // leaving: fading out
    EXPECT_FALSE(hotKeys.isRegistered(kEscape, 0));
    view.setEnabled(true);
    EXPECT_TRUE(hotKeys.isRegistered(kEscape, 0));
    view.hide();
    EXPECT_FALSE(hotKeys.isRegistered(kEscape, 0));
    view.show();
    EXPECT_TRUE(hotKeys.isRegistered(kEscape, 0));
    delete keys;
    EXPECT_FALSE(hotKeys.isRegistered(kEscape, 0));
}

TEST_F(NotchKeysTest, TheShieldsEscWins) {
    // The shield takes Esc right after it is told; the view's key must be gone by then.
    std::unique_ptr<HotKey> shieldEscape;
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
    QCoreApplication::processEvents();
    EXPECT_TRUE(hotKeys.press(kEscape, 0));
    EXPECT_EQ(escapes, 1);
}

TEST_F(NotchKeysTest, AKeyHeldElsewhereLeavesTheButtons) {
    delete keys;
    hotKeys.takenByOthers.insert({kReturn, 0});
    keys = new NotchKeys(*model, hotKeys, &view);
    keys->setActions([this] { ++escapes; }, [this] { ++returns; });
    EXPECT_TRUE(keys->isEscapeRegistered());
    EXPECT_FALSE(keys->isReturnRegistered());
}

}  // namespace
}  // namespace corvane
