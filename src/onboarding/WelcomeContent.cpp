/*
 * Supplies the texts, symbols and button labels of the three welcome pages. A page number is first
 * mapped to a `Page`, and that selects the content; the buttons take the number itself and map it
 * the same way. The functions keep no state, and the toggle shortcut affects just the last page's
 * text.
 */
#include "onboarding/WelcomeContent.h"

#include <QCoreApplication>

#include "ui/Theme.h"

namespace corvane::welcome {

namespace {

// Free functions have no `tr` of their own, so this one looks texts up under the fixed context
// "WelcomeView". Translations are stored by context, so changing the name would lose them.
QString tr(const char* text) { return QCoreApplication::translate("WelcomeView", text); }

}  // namespace

// Numbers outside the range are clamped: -1 gives the intro, and 2 or 7 the last page.
Page pageFor(int page) {
    if (page <= 0) return Page::intro;
    if (page == 1) return Page::cameraLight;
    return Page::turnOn;
}

QString switchText(const std::optional<Shortcut>& toggleShortcut) {
    // With no shortcut set there is no key to name, so the text speaks of the panel and the tray
    // alone.
    if (!toggleShortcut) return tr("The panel at the top of the screen (hover over it) and the tray switch the shield on and off.");
    // The translated word for Space is handed in, as the shortcut's text is built with
    // `std::string` and does not go through Qt's translation.
    const std::string shortcut = toggleShortcut->displayString(tr("Space").toStdString());
    // The shortcut is filled in after the translation, so the looked-up text stays constant and a
    // translator can place %1 where the sentence needs it.
    return tr("%1 turns the shield on and off. It also lives in the panel at the top of the screen (hover over it) and "
              "in the tray.")
        .arg(QString::fromStdString(shortcut));
}

// The texts are looked up at each call, so the result is in the language installed at that moment
// and has to be asked for again after a change of language.
PageContent content(Page page, const std::optional<Shortcut>& toggleShortcut) {
    namespace colors = ui::colors;
    switch (page) {
    case Page::intro:
        return {"eye.slash.circle.fill",
                colors::blue,  // the application's accent colour
                tr("Welcome to Corvane"),
                tr("A privacy shield for your computer. It blurs your screens the moment you look away, leave your "
                   "computer, or someone looks over your shoulder."),
                {
                    {"desktopcomputer", colors::blue, tr("Everything runs on this computer"),
                     tr("Detection happens on the device.")},
                    {"camera.fill", colors::indigo, tr("Images are never saved"),
                     tr("Camera frames live in memory for a fraction of a second, then they are gone.")},
                    {"hand.raised.fill", colors::teal, tr("No accounts, no analytics"),
                     tr("Nothing about you or your screen is collected or sent.")},
                }};
    case Page::cameraLight:
        return {"video.fill",
                colors::green,
                tr("The green light is the point"),
                tr("While the shield is on, your camera light is on. That is how you know you are protected: light "
                   "on, shield watching. Light off, nothing sees you."),
                {
                    {"escape", colors::orange, tr("It never traps you"),
                     tr("Esc shows your screen, and the panel at the top of the screen or the tray can always switch "
                        "the shield off.")},
                    {"moon.zzz.fill", colors::purple, tr("It locks while you are away"),
                     tr("After a minute away the camera switches off and the screen stays covered. Your face, "
                        "fingerprint or your password unlocks it.")},
                }};
    case Page::turnOn:
        return {"power",
                colors::green,
                tr("Ready when you are"),
                tr("Turning it on asks for camera access, then takes a few seconds to learn how you sit when you "
                   "look at the screen."),
                {
                    {"keyboard", colors::gray, tr("Switch it from anywhere"), switchText(toggleShortcut)},
                    {"iphone", colors::blue, tr("Or use your phone or watch"),
                     tr("In Settings → Detection, Corvane can lock when your phone or watch moves away, instead of or "
                        "as well as the camera.")},
                }};
    }
    // Reached only by a value outside the three enumerators, since each case returns; it gives an
    // empty page.
    return {};
}

Buttons buttons(int page) {
    // Goes through `pageFor`, so the buttons and the content agree on numbers out of range: page 5
    // gets the turn-on pair. The last field is true for that pair alone.
    if (pageFor(page) == Page::turnOn) return {tr("Not Now"), tr("Turn On the Shield"), true};
    return {tr("Skip"), tr("Continue"), false};
}

}  // namespace corvane::welcome
