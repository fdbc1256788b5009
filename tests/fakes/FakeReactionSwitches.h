/*
 * Answers whether reaction effects and gestures are enabled from two independent flags, both off
 * until a test changes them.
 */
#pragma once

#include "app/ports/ReactionSwitches.h"

namespace corvane {

class FakeReactionSwitches final : public ReactionSwitches {
  public:
    bool reactionEffectsEnabled() const override { return effects; }
    bool reactionGesturesEnabled() const override { return gestures; }
    bool effects = false;
    bool gestures = false;
};

}  // namespace corvane
