/*
 * Pins down an ordering of names in which runs of digits compare by value and letters compare
 * first without case or accent. A tie-break then separates whatever is still level, so distinct
 * strings do not come out equal. The tests sort a mixed list, compare pairs in both directions and
 * try all triples of a set of awkward strings.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/NaturalOrder.h"

using namespace corvane;

TEST(NaturalOrder, SortsLikeAFileManager) {
    std::vector<std::string> names{"Phone 10", "phone 2", "Phone 2", "Watch", "Phone 02", "Élan",
                                   "elephant", "Phone",   "AirPods", "_tag",  "Éclair",   "99 Balloons",
                                   "Phone 1",  "ZX 9",    "Zx 10",   ""};
    std::sort(names.begin(), names.end(), naturalLess);
    // The three spellings of phone 2 tie on letters and number, so the tie-break decides: lower
    // case first, then 02 before 2.
    EXPECT_EQ(names, (std::vector<std::string>{"", "_tag", "99 Balloons", "AirPods", "Éclair", "Élan", "elephant",
                                               "Phone", "Phone 1", "phone 2", "Phone 02", "Phone 2", "Phone 10",
                                               "Watch", "ZX 9", "Zx 10"}));
}

TEST(NaturalOrder, Pairs) {
    struct Case {
        const char* a;
        const char* b;
        std::strong_ordering expected;
    };
    // The runs of 23 and 20 digits both exceed 64 bits, so converting them to a 64-bit integer
    // would overflow; the longer one must still win.
    for (const auto& c : std::vector<Case>{
             {"Phone 2", "Phone 10", std::strong_ordering::less},
             {"Phone 10", "Phone 9", std::strong_ordering::greater},
             {"a1b2", "a1b10", std::strong_ordering::less},
             {"x 00010", "x 9", std::strong_ordering::greater},
             {"18446744073709551616999", "18446744073709551617", std::strong_ordering::greater},
             {"abc", "ABD", std::strong_ordering::less},
             {"abc", "abc", std::strong_ordering::equal},
             {"abc", "ABC", std::strong_ordering::less},
             {"abc", "abcd", std::strong_ordering::less},
             {"a b", "ab", std::strong_ordering::less},
             {"\xff", "a", std::strong_ordering::greater},
         }) {
        SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b);
        EXPECT_EQ(naturalCompare(c.a, c.b), c.expected);
        // Swapping the arguments must mirror the result: comparing 0 with an ordering turns less
        // into greater and keeps equal.
        EXPECT_EQ(naturalCompare(c.b, c.a), 0 <=> (naturalCompare(c.a, c.b) <=> 0));
    }
}

// std::sort needs a strict weak order; a comparator that cycles corrupts the device list.
TEST(NaturalOrder, IsATotalOrder) {
    const std::vector<std::string> names{"a", "A",  "b",  "B",  "a1", "a01", "A1", "a 1", "a-1", "é", "É", "e",
                                         "E", "ab", "aB", "Ab", "10", "9",   "09", "",    " ",   "_", "z", "\xff"};
    for (const auto& x : names)
        for (const auto& y : names) {
            EXPECT_EQ(naturalCompare(x, y) == 0, x == y) << x << " / " << y;
            for (const auto& z : names)
                if (naturalLess(x, y) && naturalLess(y, z)) {
                    EXPECT_TRUE(naturalLess(x, z)) << x << " < " << y << " < " << z;
                }
        }
}
