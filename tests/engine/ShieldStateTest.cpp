/*
 * Checks the engine's plain value types on their own, without running an engine: reasons survive
 * the trip to text and back, and states and settings compare by value.
 */
#include <gtest/gtest.h>

#include "engine/ShieldSettings.h"
#include "engine/ShieldState.h"

using namespace corvane;

TEST(ShieldReason, RawValuesAreTheCaseNamesExactly) {
    for (auto reason : allShieldReasons) EXPECT_EQ(fromRawValue<ShieldReason>(rawValue(reason)), reason);
    EXPECT_EQ(fromRawValue<ShieldReason>("deviceAway"), ShieldReason::deviceAway);
    // Matching is exact: wrong capitals, a trailing space or empty text give no reason instead of
    // the nearest one.
    for (const char* text : {"", "DeviceAway", "lookaway", "absent "}) {
        EXPECT_EQ(fromRawValue<ShieldReason>(text), std::nullopt) << '"' << text << '"';
    }
}

TEST(ShieldState, EqualityComparesAllThreeFields) {
    EXPECT_EQ(ShieldState::unshielded(), (ShieldState{false, std::nullopt, false}));
    EXPECT_NE((ShieldState{true, ShieldReason::absent, false}), (ShieldState{true, ShieldReason::absent, true}));
    EXPECT_NE((ShieldState{true, ShieldReason::absent, false}), (ShieldState{true, std::nullopt, false}));
}

TEST(ShieldSettings, DefaultsFollowFieldOrder) {
    // What default preferences derive, in field order.
    ShieldSettings listed{45, 45,  35,   0.4, 5,   0.2, 1.0,  60,  true, 0.4, 25,   0.3, 3,  1.0, 0.5,
                          10, 1.0, 0.03, 0.3, 1.5, 1.0, 0.15, 0.6, 30,   0.6, 0.55, 0.3, 15, 3,   1.0};
    EXPECT_EQ(ShieldSettings{}, listed);
    // One changed field must break equality, or the comparison above would prove little.
    listed.gapReset = 2;
    EXPECT_NE(ShieldSettings{}, listed);
}
