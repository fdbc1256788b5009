#pragma once

namespace corvane {

// The system's camera reaction switches (video effects triggered by gestures). Linux has none, so
// the real ones are always off; the settings only mirror them.
class ReactionSwitches {
  public:
    virtual ~ReactionSwitches() = default;
    virtual bool reactionEffectsEnabled() const = 0;
    virtual bool reactionGesturesEnabled() const = 0;
};

class NoReactionSwitches final : public ReactionSwitches {
  public:
    bool reactionEffectsEnabled() const override { return false; }
    bool reactionGesturesEnabled() const override { return false; }
};

}  // namespace corvane
