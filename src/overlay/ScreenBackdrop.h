#pragma once

#include <QImage>
#include <memory>
#include <optional>
#include <vector>

#include "overlay/BackdropLevels.h"
#include "overlay/OverlayPlatform.h"

namespace corvane {

// Turns the picture of every display into the four blur levels the shield panels show.
class ScreenBackdrop {
public:
    using Levels = BackdropLevels;

    // Where captures come from: the X server, or a stand-in in tests. Failures throw
    // std::runtime_error with a text for the log.
    class Source {
    public:
        virtual ~Source() = default;
        virtual std::vector<DisplayInfo> displays() = 0;
        // The display's picture at a quarter of its size, without this process's windows.
        // `prepared` is the token of prepareCapture(), if any.
        virtual QImage capture(const Rect& frame, const void* prepared) = 0;
    };

    // A capture this wide (in pixels) has a blur unit of 1 at sigma scale 1.
    static constexpr double kUnitWidth = 786;

    // X11 asks no permission to read the screen: nothing to request, always granted.
    static void requestAccess() {}
    static bool hasAccess() { return true; }

    // Captures every display at a quarter of its size, leaving out this process's windows, and
    // blurs each. Blocking: run it off the main thread. Empty when the display cannot be read; a
    // display whose levels cannot be made is left out.
    // `prepared` (from prepareCapture()) is let go once the pictures are read, before the blurs.
    static CaptureResult capture(double sigmaScale, std::shared_ptr<void> prepared = nullptr);
    static CaptureResult capture(Source& source, double sigmaScale, std::shared_ptr<void> prepared = nullptr);
    // Readies the next capture before anything of ours covers the screens: what lies under our
    // windows can be read for as long as the token is held, and not otherwise. Null when there
    // is nothing to ready.
    static std::shared_ptr<void> prepareCapture();

    // The capture itself, then Gaussian blurs of 6, 16 and 36 blur units (the last laid over the
    // medium one through a mask that is full at the top edge and none at the bottom, then
    // saturated by 1.15). None for an empty image.
    static std::optional<Levels> blurLevels(const QImage& capture, double sigmaScale);

    // A display `points` long is captured this many pixels long: a quarter, at least 1.
    static int captureLength(int points) { return points / 4 < 1 ? 1 : points / 4; }
    static double blurUnit(int captureWidth, double sigmaScale) { return captureWidth / kUnitWidth * sigmaScale; }
};

}  // namespace corvane
