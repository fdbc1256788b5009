#pragma once

#include <optional>
#include <string>
#include <vector>

#include <QColor>
#include <QString>

#include "engine/Preferences.h"

namespace corvane {

// What the welcome window's pages say and show, apart from the widgets that draw it.
namespace welcome {

enum class Page { intro, cameraLight, turnOn };

// Page 0 is the introduction, 1 the camera light, 2 and above the last page.
Page pageFor(int page);

struct Row {
    std::string symbol;
    QColor colour;
    QString title;
    QString detail;
};

struct PageContent {
    std::string icon;
    QColor iconColour;
    QString title;
    QString lead;
    std::vector<Row> rows;
};

// How the toggle shortcut, or its absence, is explained on the last page.
QString switchText(const std::optional<Shortcut>& toggleShortcut);

PageContent content(Page page, const std::optional<Shortcut>& toggleShortcut);

struct Buttons {
    QString standard;   // closes the window
    QString prominent;  // Continue, or switches the shield on
    bool turnsOn = false;
};

Buttons buttons(int page);

}  // namespace welcome
}  // namespace corvane
