#pragma once

#include <string>

#include "app/ports/LaunchAtLogin.h"

namespace corvane {

// Launch at login as an XDG autostart entry, $XDG_CONFIG_HOME/autostart/corvane.desktop.
class XdgAutostart : public LaunchAtLogin {
public:
    // `configHome` empty: $XDG_CONFIG_HOME, or ~/.config when that is unset or not absolute.
    explicit XdgAutostart(std::string executable, std::string configHome = {});

    Status status() const override;
    std::optional<std::string> registerItem() override;
    std::optional<std::string> unregisterItem() override;

    std::string entryPath() const;

    // The Exec value for one program path: quoted as the Desktop Entry format asks.
    static std::string execValue(const std::string& executable);

private:
    std::string executable_;
    std::string autostartDir_;
};

}  // namespace corvane
