#pragma once

#include <memory>
#include <string>

#include "app/ports/HotKey.h"

namespace corvane {

// Global hot keys as passive key grabs on the X root window, through a connection of their own.
class X11HotKeyFactory : public HotKeyFactory {
public:
    // `display` empty: $DISPLAY. Without an X server every registration fails.
    explicit X11HotKeyFactory(const std::string& display = {});
    ~X11HotKeyFactory() override;

    std::unique_ptr<HotKey> make(std::uint32_t keyCode, std::uint32_t modifiers, HotKey::Action action) override;

    // Releases every grab while our own password prompt needs the keyboard, and takes them back
    // afterwards; the hot keys stay registered meanwhile.
    void setGrabsSuspended(bool suspended);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace corvane
