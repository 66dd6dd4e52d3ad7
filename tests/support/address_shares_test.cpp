// The places of a pool or table counted per client address: the share rule
// that makes a flooding address give way, and the once-a-minute notes of
// refusals, bounded in the addresses they remember.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "address_shares.h"

namespace {

constexpr std::uint32_t A = 1, B = 2, C = 3;

TEST(AddressShares, AFloodingAddressLeavesAShareFreeForTheOthers)
{
    // 16 places, a share of 4: one address alone takes 12.
    address_shares s;
    shares_init(s, 16, shares_quarter(16));
    ASSERT_EQ(s.share, 4u);
    int taken = 0;
    while (shares_may_take(s, A)) {
        shares_take(s, A);
        ++taken;
    }
    EXPECT_EQ(taken, 12);
    // An address that holds nothing takes the four left, one by one.
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(shares_may_take(s, B)) << i;
        shares_take(s, B);
    }
    EXPECT_FALSE(shares_may_take(s, B));
    EXPECT_FALSE(shares_may_take(s, C));  // full
    // A place freed goes to an address below its share, never to the
    // flooding one.
    shares_give(s, A);
    EXPECT_FALSE(shares_may_take(s, A));
    EXPECT_FALSE(shares_may_take(s, B));
    EXPECT_TRUE(shares_may_take(s, C));
    shares_take(s, C);
    EXPECT_EQ(shares_held(s, A), 11u);
    EXPECT_EQ(shares_held(s, B), 4u);
    EXPECT_EQ(shares_held(s, C), 1u);
    EXPECT_EQ(s.used, 16u);
}

TEST(AddressShares, TheRuleCaseByCase)
{
    struct Case {
        const char *why;
        std::size_t places, share, others, mine;
        bool may;
    };
    const std::vector<Case> cases = {
        {"empty", 8, 2, 0, 0, true},
        {"below its share, one place free", 8, 2, 6, 1, true},
        {"at its share, more than a share free", 8, 2, 0, 2, true},
        {"at its share, a share free", 8, 2, 4, 2, false},
        {"past its share, more than a share free", 8, 2, 0, 5, true},
        {"past its share, a share free", 8, 2, 0, 6, false},
        {"full", 8, 2, 7, 1, false},
        {"a share of one place", 1, 1, 0, 0, true},
        {"a share of one place, taken", 1, 1, 0, 1, false},
    };
    for (const Case &c : cases) {
        address_shares s;
        shares_init(s, c.places, c.share);
        for (std::size_t i = 0; i < c.others; ++i)
            shares_take(s, B + static_cast<std::uint32_t>(i));
        for (std::size_t i = 0; i < c.mine; ++i)
            shares_take(s, A);
        EXPECT_EQ(shares_may_take(s, A), c.may) << c.why;
    }
}

TEST(AddressShares, GivingBackForgetsAnAddressThatHoldsNothing)
{
    address_shares s;
    shares_init(s, 4, 1);
    shares_take(s, A);
    shares_give(s, A);
    shares_give(s, A);  // holds none: ignored
    shares_give(s, B);
    EXPECT_EQ(s.used, 0u);
    EXPECT_TRUE(s.held.empty());
    EXPECT_EQ(shares_quarter(3), 1u);
    EXPECT_EQ(shares_quarter(80), 20u);
}

TEST(RefusalNotes, EachAddressIsNotedAtMostOnceAMinuteWithItsCount)
{
    refusal_notes n;
    unsigned long count = 0;
    EXPECT_TRUE(refusal_note_due(n, A, 1000, &count));
    EXPECT_EQ(count, 1u);
    for (int i = 0; i < 9; ++i)
        EXPECT_FALSE(refusal_note_due(n, A, 2000 + i, &count));
    EXPECT_TRUE(refusal_note_due(n, B, 3000, &count));  // another address, its own minute
    EXPECT_EQ(count, 1u);
    EXPECT_FALSE(refusal_note_due(n, A, 60'999, &count));
    EXPECT_TRUE(refusal_note_due(n, A, 61'000, &count));
    EXPECT_EQ(count, 11u);  // the nine held back, the one at 60.999 s and this
    EXPECT_FALSE(refusal_note_due(n, A, 61'001, &count));
}

TEST(RefusalNotes, TheAddressesRememberedAreBounded)
{
    refusal_notes n;
    n.max_addresses = 4;
    unsigned long count = 0;
    for (std::uint32_t a = 10; a < 14; ++a)
        EXPECT_TRUE(refusal_note_due(n, a, 1000, &count));
    // A fifth address within the minute is counted under address 0.
    EXPECT_TRUE(refusal_note_due(n, 99, 2000, &count));
    EXPECT_EQ(n.notes.count(99), 0u);
    EXPECT_EQ(n.notes.count(0), 1u);
    EXPECT_FALSE(refusal_note_due(n, 98, 2001, &count));
    // Once their minute has passed quietly, the old ones make room.
    EXPECT_TRUE(refusal_note_due(n, 97, 70'000, &count));
    EXPECT_EQ(n.notes.count(97), 1u);
    EXPECT_LE(n.notes.size(), 4u);
}

}  // namespace
