/*
 * Models exclusive ownership of key combinations. make() creates an unregistered key,
 * registerHotKey() enters it in the factory's owner map, and press() looks the combination up
 * there and runs that key's action. Keys reach the factory through a shared cell that is nulled
 * when the factory dies, so a key may outlive it.
 */
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "app/ports/HotKey.h"

namespace corvane {

// Hot keys on a pretend system: combinations can be marked as held by another application, and
// press() delivers a key press to the hot key that owns it.
class FakeHotKeyFactory : public HotKeyFactory {
public:
    using Combination = std::pair<std::uint32_t, std::uint32_t>;  // key code, modifiers

    class Key : public HotKey {
    public:
        Key(std::shared_ptr<FakeHotKeyFactory*> system, std::uint32_t id, std::uint32_t keyCode,
            std::uint32_t modifiers, Action action)
            : system_(std::move(system)), id_(id), keyCode_(keyCode), modifiers_(modifiers), action_(std::move(action)) {}
        // Drops the key from the owner map, which holds raw pointers and would otherwise dangle.
        ~Key() override { unregister(); }

        std::uint32_t id() const override { return id_; }
        std::uint32_t keyCode() const override { return keyCode_; }
        std::uint32_t modifiers() const override { return modifiers_; }
        bool isRegistered() const override { return registered_; }

        bool registerHotKey() override {
            // Registering again succeeds without raising registerCalls.
            if (registered_) return true;
            FakeHotKeyFactory* system = *system_;
            if (!system) return false;
            ++system->registerCalls;
            const Combination combination{keyCode_, modifiers_};
            // A combination has one owner, so a second key made for the same pair fails here until
            // the first unregisters. The attempt has already been counted.
            if (system->takenByOthers.count(combination) || system->owners_.count(combination)) return false;
            system->owners_[combination] = this;
            registered_ = true;
            return true;
        }

        void unregister() override {
            if (!registered_) return;
            // Only the key that owns the entry gets this far, so a key whose registration failed
            // cannot erase another's.
            registered_ = false;
            if (FakeHotKeyFactory* system = *system_) system->owners_.erase({keyCode_, modifiers_});
        }

        void fire() {
            auto action = action_;  // the action may unregister or destroy this key
            if (action) action();
        }

    private:
        std::shared_ptr<FakeHotKeyFactory*> system_;
        std::uint32_t id_, keyCode_, modifiers_;
        Action action_;
        bool registered_ = false;
    };

    FakeHotKeyFactory() : self_(std::make_shared<FakeHotKeyFactory*>(this)) {}
    // Surviving keys share this cell; after this they fail to register and skip the owner map when
    // unregistering.
    ~FakeHotKeyFactory() override { *self_ = nullptr; }

    std::unique_ptr<HotKey> make(std::uint32_t keyCode, std::uint32_t modifiers, HotKey::Action action) override {
        return std::make_unique<Key>(self_, nextId_++, keyCode, modifiers, std::move(action));
    }

    // True when a registered hot key took the press.
    bool press(std::uint32_t keyCode, std::uint32_t modifiers) {
        auto owner = owners_.find({keyCode, modifiers});
        if (owner == owners_.end()) return false;
        // The action may erase this map entry or destroy the key, so owner must not be used after
        // this call.
        owner->second->fire();
        return true;
    }

    bool isRegistered(std::uint32_t keyCode, std::uint32_t modifiers) const {
        return owners_.count({keyCode, modifiers}) > 0;
    }

    std::set<Combination> takenByOthers;
    int registerCalls = 0;

private:
    std::shared_ptr<FakeHotKeyFactory*> self_;
    std::uint32_t nextId_ = 1;
    std::map<Combination, Key*> owners_;
};

}  // namespace corvane
