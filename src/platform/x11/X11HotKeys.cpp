/*
 * Grabs key combinations on the X root window and runs an action when one is pressed. Registering
 * translates a Carbon key code and modifiers into an X key code and mask, grabs them and records
 * the hot key in a shared owners map; a key press is looked up in that same map. The factory and
 * its hot keys share one Impl, which holds the connection, the keyboard tables and the suspended
 * state. Without a display, hot keys can still be made, but registering them returns false.
 */
#include "platform/x11/X11HotKeys.h"

#include <xcb/xcb_keysyms.h>

#define XK_MISCELLANY
#include <X11/keysymdef.h>

#include <QCoreApplication>
#include <QThread>

#include <array>
#include <atomic>
#include <cstdlib>
#include <map>
#include <optional>
#include <utility>

#include "support/CarbonKeys.h"
#include "platform/x11/X11Connection.h"
#include "support/Logging.h"

namespace corvane {
namespace {

// Numbers are unique within the run, shared by every hot key, and 0 is never used.
std::atomic<std::uint32_t> nextHotKeyId{1};

using Grab = std::pair<xcb_keycode_t, std::uint16_t>;  // key code, modifier mask

// Without an application object there is no main thread to compare with, so the answer is yes.
bool onMainThread() {
    auto* app = QCoreApplication::instance();
    return !app || QThread::currentThread() == app->thread();
}

}  // namespace

class X11HotKey;

struct X11HotKeyFactory::Impl : std::enable_shared_from_this<Impl> {
    explicit Impl(const std::string& display) : connection(display) {
        if (!connection.isValid()) {
            qCWarning(lcApp) << "No X display: global hot keys are unavailable";
            return;
        }
        symbols = xcb_key_symbols_alloc(connection.get());
        readModifierMasks();
    }

    // This body runs before the connection member is destroyed, so the symbols go while their
    // connection still exists.
    ~Impl() {
        if (symbols) xcb_key_symbols_free(symbols);
    }

    // Kept out of the constructor because weak_from_this() is empty until make_shared has
    // finished. The handler holds a weak pointer: a shared one would make Impl own itself through
    // its connection.
    void start() {
        std::weak_ptr<Impl> weak = weak_from_this();
        connection.setEventHandler([weak](xcb_generic_event_t* event) {
            if (auto self = weak.lock()) self->handle(event);
        });
    }

    // Several keys may carry the keysym; the first is taken. The library allocates the list, which
    // is freed here.
    std::optional<xcb_keycode_t> keycodeFor(std::uint32_t keysym) const {
        if (!symbols) return std::nullopt;
        xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols, keysym);
        if (!codes) return std::nullopt;
        std::optional<xcb_keycode_t> first;
        if (codes[0] != XCB_NO_SYMBOL) first = codes[0];
        std::free(codes);
        return first;
    }

    // Which of Mod1..Mod5 carry Alt, Super and NumLock depends on the keyboard map.
    void readModifierMasks() {
        auto* reply = xcb_get_modifier_mapping_reply(connection.get(), xcb_get_modifier_mapping(connection.get()),
                                                     nullptr);
        if (!reply) return;
        const xcb_keycode_t* map = xcb_get_modifier_mapping_keycodes(reply);
        const int perModifier = reply->keycodes_per_modifier;
        // The map lists perModifier key codes for each of eight modifiers, in mask bit order. With
        // two per modifier, a code at index 13 belongs to modifier 6 and gives 1 << 6, which is
        // Mod4.
        auto maskOf = [&](std::uint32_t keysym) -> std::uint16_t {
            auto code = keycodeFor(keysym);
            if (!code) return 0;
            for (int mod = 0; mod < 8; ++mod) {
                for (int i = 0; i < perModifier; ++i) {
                    if (map[mod * perModifier + i] == *code) return static_cast<std::uint16_t>(1u << mod);
                }
            }
            return 0;
        };
        // A keysym that is not found gives 0 and leaves the mask as it was, at first the usual
        // Mod1, Mod4 and Mod2.
        if (auto mask = maskOf(XK_Alt_L)) altMask = mask;
        if (auto mask = maskOf(XK_Super_L)) superMask = mask;
        if (auto mask = maskOf(XK_Num_Lock)) numLockMask = mask;
        std::free(reply);
    }

    std::optional<std::uint16_t> xModifiers(std::uint32_t carbon) const {
        constexpr std::uint32_t known = carbon::cmdKey | carbon::shiftKey | carbon::optionKey | carbon::controlKey;
        // An unknown modifier refuses the whole combination, since dropping it would grab a
        // different one.
        if (carbon & ~known) return std::nullopt;
        std::uint16_t mask = 0;
        if (carbon & carbon::cmdKey) mask |= superMask;
        if (carbon & carbon::shiftKey) mask |= XCB_MOD_MASK_SHIFT;
        if (carbon & carbon::optionKey) mask |= altMask;
        if (carbon & carbon::controlKey) mask |= XCB_MOD_MASK_CONTROL;
        return mask;
    }

    // The same combination must work whatever the state of Caps Lock and Num Lock.
    std::array<std::uint16_t, 4> variants(std::uint16_t mods) const {
        // X matches modifiers exactly, so each lock state needs its own grab. Control (4) with Num
        // Lock on Mod2 (16) gives 4, 6, 20 and 22.
        return {mods, static_cast<std::uint16_t>(mods | XCB_MOD_MASK_LOCK), static_cast<std::uint16_t>(mods | numLockMask),
                static_cast<std::uint16_t>(mods | XCB_MOD_MASK_LOCK | numLockMask)};
    }

    // All four requests are sent before the first answer is awaited. It is all or nothing: one
    // refusal releases the others.
    bool grab(const Grab& g) {
        std::array<xcb_void_cookie_t, 4> cookies{};
        const auto masks = variants(g.second);
        for (std::size_t i = 0; i < masks.size(); ++i) {
            cookies[i] = xcb_grab_key_checked(connection.get(), 1, connection.root(), masks[i], g.first,
                                              XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
        }
        bool ok = true;
        for (auto cookie : cookies) {
            if (xcb_generic_error_t* error = xcb_request_check(connection.get(), cookie)) {
                ok = false;
                std::free(error);
            }
        }
        if (!ok) ungrab(g);  // only our own grabs are released, never another client's
        // Deferred, because draining here could run an action before registerHotKey() has recorded
        // the new owner.
        connection.drainLater();
        return ok;
    }

    // Waits until the server has released them, so the keys are free the moment this returns.
    void ungrab(const Grab& g) {
        std::array<xcb_void_cookie_t, 4> cookies{};
        const auto masks = variants(g.second);
        for (std::size_t i = 0; i < masks.size(); ++i) {
            cookies[i] = xcb_ungrab_key_checked(connection.get(), g.first, connection.root(), masks[i]);
        }
        // A request that succeeded yields null, which free() accepts.
        for (auto cookie : cookies) std::free(xcb_request_check(connection.get(), cookie));
        if (down == g.first) down.reset();  // its release may no longer reach us
        connection.drainLater();
    }

    void handle(xcb_generic_event_t* event);
    void dispatch(xcb_keycode_t keycode, std::uint16_t state);

    X11Connection connection;
    xcb_key_symbols_t* symbols = nullptr;
    std::uint16_t altMask = XCB_MOD_MASK_1;
    std::uint16_t superMask = XCB_MOD_MASK_4;
    std::uint16_t numLockMask = XCB_MOD_MASK_2;
    bool suspended = false;
    // The pointers are not owned; a hot key removes its entry in unregister(), which its
    // destructor also calls.
    std::map<Grab, X11HotKey*> owners;
    std::optional<xcb_keycode_t> down;  // the hot key held down, so auto-repeat fires once
};

class X11HotKey : public HotKey {
public:
    X11HotKey(std::shared_ptr<X11HotKeyFactory::Impl> impl, std::uint32_t keyCode, std::uint32_t modifiers,
              Action action)
        : impl_(std::move(impl)), id_(nextHotKeyId++), keyCode_(keyCode), modifiers_(modifiers),
          action_(std::move(action)) {}

    ~X11HotKey() override { unregister(); }

    std::uint32_t id() const override { return id_; }
    std::uint32_t keyCode() const override { return keyCode_; }
    std::uint32_t modifiers() const override { return modifiers_; }
    bool isRegistered() const override { return grab_.has_value(); }

    bool registerHotKey() override {
        Q_ASSERT(onMainThread());
        if (grab_) return true;
        if (!impl_->connection.isValid()) return false;
        const auto keysym = keysymForCarbonKeyCode(keyCode_);
        const auto keycode = keysym ? impl_->keycodeFor(*keysym) : std::nullopt;
        const auto mods = impl_->xModifiers(modifiers_);
        // Fails for a key code without a known keysym, a keysym on no key of this keyboard, or an
        // unknown modifier.
        if (!keycode || !mods) return false;
        const Grab g{*keycode, *mods};
        // The server refuses only other clients' combinations, so a duplicate among our own has to
        // be found here.
        if (impl_->owners.count(g)) return false;  // another hot key of ours holds it
        if (!impl_->grab(g)) return false;
        // Even while suspended the grab is tried, to learn whether another client holds the keys,
        // and then given back until grabs resume.
        if (impl_->suspended) impl_->ungrab(g);
        impl_->owners[g] = this;
        grab_ = g;
        return true;
    }

    void unregister() override {
        Q_ASSERT(onMainThread());
        if (!grab_) return;
        // While suspended the server holds no grab for this key, so only the records are cleared.
        if (!impl_->suspended) impl_->ungrab(*grab_);
        impl_->owners.erase(*grab_);
        grab_.reset();
    }

    Action action() const { return action_; }

private:
    std::shared_ptr<X11HotKeyFactory::Impl> impl_;
    std::uint32_t id_, keyCode_, modifiers_;
    Action action_;
    std::optional<Grab> grab_;
};

void X11HotKeyFactory::Impl::handle(xcb_generic_event_t* event) {
    // The high bit marks events sent by another client and is no part of the type.
    switch (event->response_type & ~0x80) {
        case XCB_KEY_PRESS: {
            auto* press = reinterpret_cast<xcb_key_press_event_t*>(event);
            if (down == press->detail) return;  // auto-repeat while held
            dispatch(press->detail, press->state);
            return;
        }
        case XCB_KEY_RELEASE: {
            auto* release = reinterpret_cast<xcb_key_release_event_t*>(event);
            // Auto-repeat arrives as a release and a press with the same time stamp.
            if (xcb_generic_event_t* next = connection.nextQueued()) {
                auto* press = reinterpret_cast<xcb_key_press_event_t*>(next);
                // A release and a press of key 38, both at time 5000, are one repeat: both are
                // dropped and down stays set, so the action does not run again.
                const bool repeat = (next->response_type & ~0x80) == XCB_KEY_PRESS &&
                                    press->detail == release->detail && press->time == release->time;
                // The event has already left the queue, so it must be handled here or be lost.
                // Clearing down first lets a real new press of the same key fire.
                if (!repeat) {
                    if (down == release->detail) down.reset();
                    handle(next);
                }
                std::free(next);
                return;
            }
            if (down == release->detail) down.reset();
            return;
        }
        case XCB_MAPPING_NOTIFY:
            // The symbols are refreshed first because readModifierMasks() looks up its key codes
            // in them.
            xcb_refresh_keyboard_mapping(symbols, reinterpret_cast<xcb_mapping_notify_event_t*>(event));
            readModifierMasks();
            return;
        default:
            return;
    }
}

void X11HotKeyFactory::Impl::dispatch(xcb_keycode_t keycode, std::uint16_t state) {
    // Leaves out the lock and mouse button bits, so the state matches the mask stored in owners:
    // Control with both locks arrives as 22 and is looked up as 4.
    const std::uint16_t relevant = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | altMask | superMask;
    auto owner = owners.find({keycode, static_cast<std::uint16_t>(state & relevant)});
    if (owner == owners.end()) return;
    // Set only for a key with an owner, and before the action, so that an unregister inside the
    // action can clear it.
    down = keycode;
    // A copy, so the action may unregister or even destroy its own hot key.
    auto keepAlive = shared_from_this();
    if (auto action = owner->second->action()) action();
}

X11HotKeyFactory::X11HotKeyFactory(const std::string& display) : impl_(std::make_shared<Impl>(display)) {
    impl_->start();
}

X11HotKeyFactory::~X11HotKeyFactory() = default;

// Nothing is grabbed until registerHotKey(). The hot key shares Impl, so it may outlive the
// factory.
std::unique_ptr<HotKey> X11HotKeyFactory::make(std::uint32_t keyCode, std::uint32_t modifiers, HotKey::Action action) {
    return std::make_unique<X11HotKey>(impl_, keyCode, modifiers, std::move(action));
}

void X11HotKeyFactory::setGrabsSuspended(bool suspended) {
    if (impl_->suspended == suspended || !impl_->connection.isValid()) return;
    impl_->suspended = suspended;
    // The owners stay listed while suspended, so isRegistered() remains true and the same grabs
    // can be taken again. One refusal is logged and the remaining keys are still tried.
    for (const auto& [g, key] : impl_->owners) {
        if (suspended) {
            impl_->ungrab(g);
        } else if (!impl_->grab(g)) {
            qCWarning(lcApp) << "A hot key could not be taken back after the password prompt";
        }
    }
}

}  // namespace corvane
