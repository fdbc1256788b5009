#pragma once

namespace corvane {

// The desktop's "reduce animations" choice (GNOME's interface setting `enable-animations` off),
// read afresh at each call; false where the setting does not exist.
bool desktopReducesMotion();

}  // namespace corvane
