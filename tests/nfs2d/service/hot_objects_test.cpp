// The table of hot handles: a handle served a moment ago is hot for a
// while, another one is not, and the table forgets.
#include <gtest/gtest.h>

#include "hot_objects.h"

namespace {

// The bytes count up from `fill`, so handles made from 1 and 2 differ at every position.
nfs_handle handle_of(unsigned char fill)
{
    nfs_handle h;
    for (std::size_t i = 0; i < nfs_handle_size; ++i)
        h.bytes[i] = static_cast<unsigned char>(fill + i);
    return h;
}

} // namespace

TEST(HotObjects, HandlesAreHotForTheirLifetimeOnly)
{
    forget_hot_objects();
    const nfs_handle a = handle_of(1), b = handle_of(2);
    const std::int64_t t = 1000000;
    EXPECT_FALSE(hot_handle(a, t));
    note_hot_handle(a, t);
    EXPECT_TRUE(hot_handle(a, t));
    EXPECT_TRUE(hot_handle(a, t + hot_lifetime_ms - 1));
    // The lifetime's end is exclusive: a handle noted at t is hot up to t + hot_lifetime_ms - 1.
    EXPECT_FALSE(hot_handle(a, t + hot_lifetime_ms));
    EXPECT_FALSE(hot_handle(b, t));

    forget_hot_objects();
    // Asked at the very time it was noted, so only the forgetting can have made it cold.
    EXPECT_FALSE(hot_handle(a, t));
}

TEST(HotObjects, ManyHandlesNeverMakeAnUnservedOneHot)
{
    forget_hot_objects();
    const std::int64_t t = 5000;
    // Three times as many handles as the table has entries, so some must share or lose their
    // place.
    for (unsigned i = 0; i < 3 * hot_table_entries; ++i) {
        nfs_handle h{};
        h.bytes[0] = static_cast<unsigned char>(i);
        h.bytes[1] = static_cast<unsigned char>(i >> 8);
        h.bytes[2] = 7;
        note_hot_handle(h, t);
    }
    unsigned hot = 0;
    for (unsigned i = 0; i < 3 * hot_table_entries; ++i) {
        nfs_handle h{};
        h.bytes[0] = static_cast<unsigned char>(i);
        h.bytes[1] = static_cast<unsigned char>(i >> 8);
        // Differs from a noted handle in this byte alone, so a match on less than the whole handle
        // would be counted.
        h.bytes[2] = 8;               // never noted
        hot += hot_handle(h, t) ? 1 : 0;
    }
    EXPECT_EQ(hot, 0u);
}
