#pragma once

#include <functional>

namespace corvane::ui {

// Qt does some work only the first time it is asked: reading the font list, opening a font at a
// size and drawing its glyphs, loading the SVG renderer, finding the style's standard icons. Left
// to the first window that is opened, all of it freezes the main thread together. This does it
// beforehand: the font list on a worker thread, the rest in small pieces, one per turn of the
// event loop. `done` runs after the last piece.
void warmUpWhenIdle(std::function<void()> done = {});

}  // namespace corvane::ui
