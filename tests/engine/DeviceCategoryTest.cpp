/*
 * Checks the two ways a device category is guessed, from its advertised name and from its
 * Bluetooth major and minor class, and the tables attached to the categories. Both guesses return
 * nullopt when nothing fits, so a caller can tell "unknown" from the category other. The last test
 * walks through allDeviceCategories, so a category in that list without a raw value, symbol or
 * title is caught there.
 */
#include <gtest/gtest.h>

#include "engine/DeviceCategory.h"
#include "engine/Json.h"

using namespace corvane;
using nlohmann::json;

TEST(DeviceCategory, FromName) {
    struct Case {
        std::optional<std::string> name;
        std::optional<DeviceCategory> expected;
    };
    using enum DeviceCategory;
    // A keyword counts at the start or the end of a word, whatever its case: "Smartwatch" ends
    // with one, "Headphonesque" starts with one. Precedence matters where several could match:
    // "Galaxy Watch5" is a watch although "Galaxy S23" is a phone, and "Bandit Speaker" is a band,
    // not a speaker.
    for (const auto& c : std::vector<Case>{
             {std::nullopt, std::nullopt},
             {"", std::nullopt},
             {"Living Room", std::nullopt},
             {"Beats Studio Buds", earphones},
             {"Galaxy Watch5", watch},
             {"Galaxy Tab S8", tablet},
             {"Galaxy S23", phone},
             {"Pixel Buds", earphones},
             {"WH-1000XM4", headphones},
             {"WF-1000XM4", earphones},
             {"Smartwatch", watch},
             {"Bandit Speaker", band},
             {"Anna’s iPhone", phone},
             {"MacBook Pro", computer},
             {"Mac mini", computer},
             {"Jürgen’s Mac Studio", computer},
             {"MX Master 3S", mouse},
             {"Magic Keyboard", keyboard},
             {"Xbox Wireless Controller", gameController},
             {"Joy-Con (L)", gameController},
             {"[TV] Samsung 7 Series", tv},
             {"Oura Ring", band},
             {"HomePod", speaker},
             {"stv", tv},  // a word that ends with the keyword
             {"Headphonesque", headphones},
             {"Rebooms", std::nullopt},  // "boom" inside a word matches neither end
         }) {
        // The name is optional, so a missing one needs a text of its own to be told apart from the
        // empty name in a failure message.
        SCOPED_TRACE(c.name.value_or("<none>"));
        EXPECT_EQ(categoryFromName(c.name), c.expected);
    }
}

TEST(DeviceCategory, FromClass) {
    struct Case {
        std::uint32_t major, minor;
        std::optional<DeviceCategory> expected;
    };
    using enum DeviceCategory;
    // For major 5 the two upper bits of the minor class win over the lower ones: 0x01 alone is a
    // game controller, but 0x11 is a keyboard. With both upper bits set, 0x30, mouse goes before
    // keyboard. Major 2 is a phone for the lowest and the highest six-bit minor, 0 and 63.
    for (const auto& c : std::vector<Case>{
             {0, 0, std::nullopt},
             {1, 5, tablet},
             {1, 3, computer},
             {2, 0, phone},
             {2, 63, phone},
             {3, 1, std::nullopt},
             {4, 1, headphones},
             {4, 2, headphones},
             {4, 6, headphones},
             {4, 5, speaker},
             {4, 10, speaker},
             {4, 15, tv},
             {4, 16, tv},
             {4, 17, tv},
             {4, 18, gameController},
             {4, 7, std::nullopt},
             {5, 0x20, mouse},
             {5, 0x30, mouse},
             {5, 0x10, keyboard},
             {5, 0x11, keyboard},
             {5, 0x01, gameController},
             {5, 0x02, gameController},
             {5, 0x03, std::nullopt},
             {5, 0, std::nullopt},
             {7, 1, watch},
             {7, 2, std::nullopt},
             {8, 1, std::nullopt},
             {9, 4, band},
             {10, 1, std::nullopt},
             {31, 0, std::nullopt},
         }) {
        SCOPED_TRACE(testing::Message() << c.major << "/" << c.minor);
        EXPECT_EQ(categoryFromClass(c.major, c.minor), c.expected);
    }
}

TEST(DeviceCategory, RawValuesSymbolsAndTitles) {
    // A fatal check, as front() and back() below need a list that is not empty. Adding a category
    // means updating this count.
    ASSERT_EQ(allDeviceCategories.size(), 13u);
    EXPECT_EQ(allDeviceCategories.front(), DeviceCategory::phone);
    EXPECT_EQ(allDeviceCategories.back(), DeviceCategory::other);
    for (auto c : allDeviceCategories) {
        EXPECT_EQ(fromRawValue<DeviceCategory>(rawValue(c)), c);
        EXPECT_FALSE(symbol(c).empty());
        EXPECT_FALSE(title(c).empty());
        // The JSON form has to survive the round trip for each listed category, not just for the
        // samples below.
        EXPECT_EQ(json(c).get<DeviceCategory>(), c);
    }
    EXPECT_EQ(fromRawValue<DeviceCategory>("gameController"), DeviceCategory::gameController);
    EXPECT_FALSE(fromRawValue<DeviceCategory>("Phone"));
    EXPECT_EQ(symbol(DeviceCategory::band), "applewatch.side.right");
    EXPECT_EQ(title(DeviceCategory::band), "Fitness band");
    EXPECT_EQ(title(DeviceCategory::other), "Device");
    EXPECT_EQ(json(DeviceCategory::gameController).dump(), "\"gameController\"");
    // Reading JSON throws where fromRawValue returns nullopt: an unknown spelling, here one that
    // differs only in case, and a value that is no string.
    EXPECT_ANY_THROW((void)json("Phone").get<DeviceCategory>());
    EXPECT_ANY_THROW((void)json(3).get<DeviceCategory>());
}
