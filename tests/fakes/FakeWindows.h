/*
 * Stands in for the settings, welcome and debug windows: showing one raises a counter and, for the
 * first two, keeps the caller's callback, and the test plays the person by calling close(). The
 * factories give ownership to the caller, while raw pointers stay behind so that the test can
 * reach a window once it is made.
 */
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "app/ports/Windows.h"

namespace corvane {

class FakeSettingsWindow final : public SettingsWindow {
  public:
    void show(AppModel&, std::function<void(bool)> isOpen) override {
        ++shows;
        // The first callback is kept; a later show() with another one still reports through the
        // first.
        if (!callback) callback = std::move(isOpen);
        if (callback) callback(true);
    }
    void close() {
        if (callback) callback(false);
    }
    int shows = 0;
    std::function<void(bool)> callback;
};

class FakeWelcomeWindow final : public WelcomeWindow {
  public:
    void show(AppModel&, std::function<void()> closedCallback) override {
        ++shows;
        closed = std::move(closedCallback);
    }
    void close() {
        if (closed) closed();
    }
    int shows = 0;
    std::function<void()> closed;
};

class FakeDebugWindow final : public DebugWindow {
  public:
    void show(AppModel&) override { ++shows; }
    int shows = 0;
};

// Makes each window controller once and keeps pointers for the test.
struct FakeWindows {
    FakeSettingsWindow* settings = nullptr;
    FakeWelcomeWindow* welcome = nullptr;
    FakeDebugWindow* debug = nullptr;
    int made = 0;

    // The lambdas capture this, so the object must stay in place and outlive the returned
    // factories.
    WindowFactories factories() {
        return {
            [this] { return keep(settings); },
            [this] { return keep(welcome); },
            [this] { return keep(debug); },
        };
    }

  private:
    template <class W>
    std::unique_ptr<W> keep(W*& slot) {
        ++made;
        auto window = std::make_unique<W>();
        slot = window.get();
        return window;
    }
};

}  // namespace corvane
