// The shared text helpers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "quarnd_common.h"

namespace {

int sign(int v) { return (v > 0) - (v < 0); }

TEST(Common, NocaseCompareFoldsLowerToUpper)
{
    struct Case {
        const char *a, *b;
        int expected; // the exact difference of the folded characters
    } cases[] = {
        {"laser", "LASER", 0},
        {"", "", 0},
        {"abc", "abd", 'C' - 'D'},
        {"abc", "ab", 'C'},
        {"ab", "abc", -'C'},
        // '_' (0x5f) lies between the upper and the lower case letters:
        // folding to upper case puts it after every letter.
        {"a", "_", 'A' - '_'},
        {"[", "z", '[' - 'Z'},
    };
    for (const auto &c : cases)
        EXPECT_EQ(nocase_compare(c.a, c.b), c.expected) << c.a << " / " << c.b;
    // Bytes above 0x7f are compared as unsigned and not folded.
    EXPECT_GT(sign(nocase_compare("\xe9", "e")), 0);
}

TEST(Common, NocaseNcompareStopsAtNOrAtTheEnd)
{
    EXPECT_EQ(nocase_ncompare("LaserJet", "laserwriter", 5), 0);
    EXPECT_NE(nocase_ncompare("LaserJet", "laserwriter", 6), 0);
    EXPECT_EQ(nocase_ncompare("lp", "LP", 10), 0);
    EXPECT_LT(nocase_ncompare("lp", "lpx", 10), 0);
    EXPECT_EQ(nocase_ncompare("abc", "xyz", 0), 0);
}

TEST(Common, NocaseEndsWith)
{
    EXPECT_TRUE(nocase_ends_with(".ps", "REPORT.PS"));
    EXPECT_TRUE(nocase_ends_with("PS", "ps"));
    EXPECT_FALSE(nocase_ends_with(".ps", "ps"));
    EXPECT_FALSE(nocase_ends_with("x", ""));
    EXPECT_FALSE(nocase_ends_with("", ""));
    EXPECT_FALSE(nocase_ends_with(".ps", "file.psx"));
}

TEST(Common, DupStringCopies)
{
    const char original[] = "spool text";
    char *copy = dup_string(original);
    EXPECT_STREQ(copy, original);
    EXPECT_NE(copy, original);
    std::free(copy);
    char *empty = dup_string("");
    EXPECT_STREQ(empty, "");
    std::free(empty);
}

} // namespace
