#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include <QPushButton>

#include "engine/Preferences.h"

class QKeyEvent;

namespace corvane {

// The toggle shortcut's control: clicked, it takes the next key press of the application and makes
// it the shortcut (Command or Control required; Esc cancels; Delete clears).
class ShortcutRecorder : public QPushButton {
    Q_OBJECT
public:
    struct Binding {
        std::function<std::optional<Shortcut>()> get;
        std::function<void(std::optional<Shortcut>)> set;
    };

    // One key press as the recorder reads it: the X keysym and the modifiers held.
    struct KeyPress {
        std::uint32_t keysym = 0;
        Qt::KeyboardModifiers modifiers;
    };

    explicit ShortcutRecorder(Binding shortcut, QWidget* parent = nullptr);
    ~ShortcutRecorder() override;

    bool isRecording() const { return isRecording_; }
    void start();
    void stop();
    // Decides what one key press does while recording.
    void handle(const KeyPress& press);
    // Shows the bound shortcut (or the recording prompt).
    void refresh();

    static KeyPress keyPress(const QKeyEvent& event);
    // The Carbon modifier mask of the held modifiers, or none without Command (Super) or Control.
    static std::optional<std::uint32_t> carbonModifiers(Qt::KeyboardModifiers modifiers);
    // The text shown for the key of a keysym: the unshifted character upper-cased, or its name.
    static QString keyText(std::uint32_t keysym);

    // Plays the refusal sound; replaceable so tests can count it.
    std::function<void()> beep;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    Binding shortcut_;
    bool isRecording_ = false;
};

}  // namespace corvane
