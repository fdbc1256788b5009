/*
 * Runs X11HotKeyFactory against a private X server, with xdotool pressing the keys and a second X
 * connection acting as a competing program. The server grants a key and modifier combination to
 * one client at a time, so whether OtherClient can grab it shows whether a hot key holds it.
 * Actions bump counters captured by reference, and press() waits on those counters. Where a key
 * must stay silent, a grabbed key is sent after it, so that the later action proves the earlier
 * press was already dealt with.
 */
#include <gtest/gtest.h>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#define XK_MISCELLANY
#define XK_LATIN1
#include <X11/keysymdef.h>

#include <cstdlib>
#include <memory>

#include "platform/x11/X11HotKeys.h"
#include "TestSupport.h"

namespace corvane {
namespace {

// Key codes here use the Carbon numbering, as carbon::kVK_Escape does, and not X keycodes, so the
// factory has to translate them.
constexpr std::uint32_t kP = 35;
constexpr std::uint32_t kSpace = 49;
constexpr std::uint32_t kToggleMods = carbon::controlKey | carbon::shiftKey;

// Another X client, to hold grabs of its own.
class OtherClient {
public:
    // Needs a running server, which the fixture's SetUp has asserted. Grabs go on the root window
    // of the first screen, so they apply whichever window has the focus.
    explicit OtherClient(const std::string& display) {
        connection_ = xcb_connect(display.c_str(), nullptr);
        root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        symbols_ = xcb_key_symbols_alloc(connection_);
    }
    // Closing the connection makes the server drop the grabs this client still holds. The symbol
    // table refers to the connection, so it is freed first.
    ~OtherClient() {
        xcb_key_symbols_free(symbols_);
        xcb_disconnect(connection_);
    }
    xcb_keycode_t keycode(xcb_keysym_t keysym) {
        // A keysym can sit on several keys; the first is used, and 0 is returned when there is
        // none. The list belongs to the caller, hence the free(), which accepts null.
        xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols_, keysym);
        const xcb_keycode_t code = codes ? codes[0] : 0;
        std::free(codes);
        return code;
    }
    // True when the grab was granted, false when someone else holds it.
    bool grab(xcb_keysym_t keysym, std::uint16_t mods) {
        // The checked request makes xcb_request_check wait for the server's verdict. A combination
        // held by another client comes back as an error, a granted one as null.
        auto cookie = xcb_grab_key_checked(connection_, 1, root_, mods, keycode(keysym), XCB_GRAB_MODE_ASYNC,
                                           XCB_GRAB_MODE_ASYNC);
        xcb_generic_error_t* error = xcb_request_check(connection_, cookie);
        std::free(error);
        return !error;
    }
    // Returns once the server has done it, so no other client's request can overtake it.
    void ungrab(xcb_keysym_t keysym, std::uint16_t mods) {
        std::free(xcb_request_check(connection_, xcb_ungrab_key_checked(connection_, keycode(keysym), root_, mods)));
    }

private:
    xcb_connection_t* connection_;
    xcb_window_t root_;
    xcb_key_symbols_t* symbols_;
};

class HotKeyTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
        factory = std::make_unique<X11HotKeyFactory>(x.display);
    }
    // Presses keys, then waits until `done` holds.
    bool press(const std::string& keys, const std::function<bool()>& done) {
        // All the keys go to one xdotool run, which sends them in order: "p shift+p Escape"
        // becomes three arguments after "key".
        std::vector<std::string> argv{"xdotool", "key"};
        for (const auto& key : QString::fromStdString(keys).split(' ')) argv.push_back(key.toStdString());
        if (x.run(argv) != 0) return false;
        return test::waitUntil(done);
    }

    // Declared before the factory so that it is destroyed after it: the server is still running
    // when the factory goes.
    test::PrivateX x;
    std::unique_ptr<X11HotKeyFactory> factory;
};

TEST_F(HotKeyTest, NumbersCountUpAndCreatingRegistersNothing) {
    auto a = factory->make(kP, kToggleMods, [] {});
    auto b = factory->make(carbon::kVK_Escape, 0, [] {});
    EXPECT_GT(a->id(), 0u);
    EXPECT_EQ(b->id(), a->id() + 1);
    EXPECT_EQ(a->keyCode(), kP);
    EXPECT_EQ(a->modifiers(), kToggleMods);
    EXPECT_FALSE(a->isRegistered());
    OtherClient other(x.display);
    EXPECT_TRUE(other.grab(XK_p, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT));
}

TEST_F(HotKeyTest, EachCombinationFiresOnlyItsOwnAction) {
    int toggles = 0, escapes = 0;
    auto toggle = factory->make(kP, kToggleMods, [&] { ++toggles; });
    auto escape = factory->make(carbon::kVK_Escape, 0, [&] { ++escapes; });
    ASSERT_TRUE(toggle->registerHotKey());
    ASSERT_TRUE(toggle->registerHotKey());  // already registered: nothing grabbed twice
    ASSERT_TRUE(escape->registerHotKey());

    ASSERT_TRUE(press("ctrl+shift+p", [&] { return toggles == 1; }));
    EXPECT_EQ(escapes, 0);
    // Plain P and Shift+P are not the shortcut; Escape afterwards shows they were delivered.
    ASSERT_TRUE(press("p shift+p Escape", [&] { return escapes == 1; }));
    EXPECT_EQ(toggles, 1);
    // Num Lock on: the shortcut still works.
    ASSERT_TRUE(press("Num_Lock ctrl+shift+p Num_Lock", [&] { return toggles == 2; }));
    EXPECT_EQ(escapes, 1);
}

TEST_F(HotKeyTest, CombinationHeldByAnotherClientIsRefusedWithNothingLeftGrabbed) {
    OtherClient other(x.display);
    // The other client holds only the Num Lock form, so our plain grab succeeds before the
    // refusal and must be undone.
    ASSERT_TRUE(other.grab(XK_p, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_2));
    int toggles = 0;
    auto toggle = factory->make(kP, kToggleMods, [&] { ++toggles; });
    EXPECT_FALSE(toggle->registerHotKey());
    EXPECT_FALSE(toggle->isRegistered());
    EXPECT_TRUE(other.grab(XK_p, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT));

    // Both forms must be free before the retry, because a single refused form fails the whole
    // registration.
    other.ungrab(XK_p, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT);
    other.ungrab(XK_p, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_2);
    EXPECT_TRUE(toggle->registerHotKey());
    ASSERT_TRUE(press("ctrl+shift+p", [&] { return toggles == 1; }));
}

TEST_F(HotKeyTest, EscapeUnregisteredInsideItsOwnActionAndRegisteredAgainFiresOnce) {
    int escapes = 0, spaces = 0;
    // Declared ahead of the assignment so the action can capture it by reference; it is filled in
    // long before a key can arrive.
    std::unique_ptr<HotKey> escape;
    escape = factory->make(carbon::kVK_Escape, 0, [&] {
        ++escapes;
        // The factory has to cope with a registration disappearing while it is still delivering
        // that key's event.
        escape->unregister();
    });
    auto space = factory->make(kSpace, carbon::controlKey, [&] { ++spaces; });
    ASSERT_TRUE(escape->registerHotKey());
    ASSERT_TRUE(space->registerHotKey());

    ASSERT_TRUE(press("Escape", [&] { return escapes == 1; }));
    EXPECT_FALSE(escape->isRegistered());
    escape->unregister();  // twice is harmless
    ASSERT_TRUE(press("Escape ctrl+space", [&] { return spaces == 1; }));
    EXPECT_EQ(escapes, 1);

    ASSERT_TRUE(escape->registerHotKey());
    // One more press takes the count from 1 to 2; a registration left over from before would make
    // it 3.
    ASSERT_TRUE(press("Escape ctrl+space", [&] { return spaces == 2; }));
    EXPECT_EQ(escapes, 2);
}

TEST_F(HotKeyTest, DestroyingAHotKeyReleasesItsGrabEvenFromItsOwnAction) {
    int fired = 0;
    std::unique_ptr<HotKey> escape = factory->make(carbon::kVK_Escape, 0, [&] {
        ++fired;
        // Destroys the hot key while its action is still on the stack, so nothing may use the
        // object once the action returns.
        escape.reset();
    });
    ASSERT_TRUE(escape->registerHotKey());
    ASSERT_TRUE(press("Escape", [&] { return fired == 1; }));
    EXPECT_EQ(escape, nullptr);
    OtherClient other(x.display);
    EXPECT_TRUE(other.grab(XK_Escape, 0));
}

TEST_F(HotKeyTest, SuspendedGrabsLetOthersHaveTheKeysUntilResumed) {
    int escapes = 0;
    auto escape = factory->make(carbon::kVK_Escape, 0, [&] { ++escapes; });
    ASSERT_TRUE(escape->registerHotKey());
    factory->setGrabsSuspended(true);
    // Being registered is the hot key's own state and survives suspension; only the grab on the
    // server is given up.
    EXPECT_TRUE(escape->isRegistered());
    {
        OtherClient other(x.display);
        EXPECT_TRUE(other.grab(XK_Escape, 0));
        // Waits for the server to release the key. Leaving it to the disconnect would not
        // guarantee that the key is free when the factory grabs it again.
        other.ungrab(XK_Escape, 0);
    }
    factory->setGrabsSuspended(false);
    ASSERT_TRUE(press("Escape", [&] { return escapes == 1; }));
}

TEST_F(HotKeyTest, KeysWithoutAnXEquivalentAreRefused) {
    auto unknown = factory->make(255, 0, [] {});
    EXPECT_FALSE(unknown->registerHotKey());
    auto capsLockModifier = factory->make(kP, 1024, [] {});  // not one of the four modifiers
    // Ignoring the unknown bit would grab a different combination from the one asked for, so the
    // whole registration has to fail.
    EXPECT_FALSE(capsLockModifier->registerHotKey());
}

TEST(HotKeyWithoutDisplay, RegistrationFails) {
    // Without a server, making a key still yields a usable object: only registering reports
    // failure, and unregistering a key that was never registered does no harm.
    X11HotKeyFactory factory(":9999");
    auto key = factory.make(carbon::kVK_Escape, 0, [] {});
    EXPECT_FALSE(key->registerHotKey());
    key->unregister();
}

}  // namespace
}  // namespace corvane
