// The directory cookie table: small offsets stand for themselves, large
// ones get bounded table cookies that are refused once their slot is
// reused or when shown for another directory.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "files_internal.h"

namespace {

using files_detail::cookies_for_offsets;
using files_detail::offset_of_cookie;

TEST(FilesCookies, OffsetsBelow2To31AreTheirOwnCookies) {
    std::uint64_t offsets[] = {1, 2, 500, 0x7FFFFFFF};
    std::uint32_t cookies[4];
    cookies_for_offsets(1, 2, offsets, cookies, 4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(cookies[i], offsets[i]);
        std::uint64_t back = 0;
        EXPECT_TRUE(offset_of_cookie(9, 9, cookies[i], back));
        EXPECT_EQ(back, offsets[i]);
    }
    std::uint64_t start = 77;
    EXPECT_TRUE(offset_of_cookie(1, 2, 0, start));
    EXPECT_EQ(start, 0u);
}

TEST(FilesCookies, LargeOffsetsGetStableTableCookiesOfTheirDirectory) {
    std::vector<std::uint64_t> offsets;
    for (std::uint64_t i = 0; i < 1000; ++i) offsets.push_back(0x123400000000ull + i * 0x10001ull);
    offsets.push_back(0x7FFFFFFFFFFFFFFFull);
    offsets.push_back(0x80000000ull);
    offsets.push_back(0);
    std::vector<std::uint32_t> cookies(offsets.size());
    cookies_for_offsets(10, 20, offsets.data(), cookies.data(), offsets.size());
    std::set<std::uint32_t> distinct(cookies.begin(), cookies.end());
    EXPECT_EQ(distinct.size(), offsets.size());
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        EXPECT_NE(cookies[i] & 0x80000000u, 0u) << i;
        std::uint64_t back = 0;
        ASSERT_TRUE(offset_of_cookie(10, 20, cookies[i], back)) << i;
        EXPECT_EQ(back, offsets[i]);
        // Another directory's cookie is never taken for a position here.
        EXPECT_FALSE(offset_of_cookie(10, 21, cookies[i], back));
        EXPECT_FALSE(offset_of_cookie(11, 20, cookies[i], back));
    }
    // The same offsets listed again get the same cookies.
    std::vector<std::uint32_t> again(offsets.size());
    cookies_for_offsets(10, 20, offsets.data(), again.data(), offsets.size());
    EXPECT_EQ(again, cookies);
}

TEST(FilesCookies, TableIsBoundedAndAReusedSlotRefusesItsOldCookie) {
    std::uint64_t first_offset = 0x5555000000000001ull;
    std::uint32_t first = 0;
    cookies_for_offsets(30, 40, &first_offset, &first, 1);
    // Fill the table twice over with other offsets, in pieces as listings do.
    std::vector<std::uint64_t> offsets(400);
    std::vector<std::uint32_t> cookies(400);
    std::uint64_t next = 0x6666000000000000ull;
    for (int round = 0; round < 2 * 65536 / 400 + 2; ++round) {
        for (auto &o : offsets) o = next++;
        cookies_for_offsets(31, 41, offsets.data(), cookies.data(), offsets.size());
    }
    std::uint64_t back = 0;
    EXPECT_FALSE(offset_of_cookie(30, 40, first, back));
    // The freshest cookies still stand for their offsets.
    ASSERT_TRUE(offset_of_cookie(31, 41, cookies.back(), back));
    EXPECT_EQ(back, offsets.back());
}

TEST(FilesCookies, ForgedTableCookiesAreRefused) {
    std::uint64_t back = 0;
    for (std::uint32_t c : {0x80000000u, 0xFFFFFFFFu, 0x8001FFFFu, 0xC0000001u})
        EXPECT_FALSE(offset_of_cookie(999, 999, c, back)) << std::hex << c;
}

} // namespace
