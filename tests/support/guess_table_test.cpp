// Unit tests of the password guessing table: the sliding window, the
// doubling hold and its end, the reset by a success, and the bound of the
// table under a flood of forged addresses. Time is passed in, so every case
// runs on a clock of its own.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdint>
#include <string>
#include <vector>

#include "guess_table.h"

namespace {

constexpr guess_limits kDefaults = {5, 60, 30, 900};
constexpr int64_t kSecond = 1000;

enum class Op { check, fail, succeed };

// One step of a scenario: at time `at` (ms), from `address`, do `op`.
// check: `result` is whether a check is allowed. fail: `result` is whether
// a hold starts, and `hold` its length in seconds.
struct Step {
    int64_t at;
    uint32_t address;
    Op op;
    bool result = false;
    int64_t hold = 0;
};

void run_scenario(const char *why, const guess_limits &limits, const std::vector<Step> &steps)
{
    guess_table t;
    guess_table_init(t, limits, 64);
    int n = 0;
    for (const Step &s : steps) {
        const std::string where = std::string(why) + ", step " + std::to_string(n++);
        switch (s.op) {
        case Op::check:
            EXPECT_EQ(guess_check_allowed(t, s.address, s.at), s.result) << where;
            break;
        case Op::fail: {
            const guess_failure f = guess_record_failure(t, s.address, s.at);
            EXPECT_EQ(f.backoff_started, s.result) << where;
            if (s.result) {
                EXPECT_EQ(f.backoff, s.hold * kSecond) << where;
            }
            break;
        }
        case Op::succeed:
            guess_record_success(t, s.address);
            break;
        }
    }
}

constexpr uint32_t A = 0x0A000001;  // 10.0.0.1
constexpr uint32_t B = 0x0A000002;

// Five failures of A within a minute, one second apart, starting at `from`.
std::vector<Step> five_failures(int64_t from)
{
    std::vector<Step> steps;
    for (int i = 0; i < 4; ++i)
        steps.push_back({from + i * kSecond, A, Op::fail, false});
    steps.push_back({from + 4 * kSecond, A, Op::fail, true, 30});
    return steps;
}

std::vector<Step> join(std::vector<Step> a, const std::vector<Step> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(GuessTable, WindowHoldDoublingAndReset)
{
    const int64_t held = 4 * kSecond;   // when the five failures started the hold
    struct Case {
        const char *why;
        guess_limits limits;
        std::vector<Step> steps;
    } cases[] = {
        {"an unknown address may always try", kDefaults,
         {{0, A, Op::check, true}, {10 * kSecond, B, Op::check, true}}},
        {"the fifth failure in the window holds the address for 30 s", kDefaults,
         join(five_failures(0), {{held, A, Op::check, false},
                                 {held + 30 * kSecond - 1, A, Op::check, false},
                                 {held + 30 * kSecond, A, Op::check, true}})},
        {"another address is not held", kDefaults,
         join(five_failures(0), {{held, B, Op::check, true}, {held, B, Op::fail, false}})},
        {"failures spread as wide as the window never hold", kDefaults,
         {{0, A, Op::fail, false},
          {15 * kSecond, A, Op::fail, false},
          {30 * kSecond, A, Op::fail, false},
          {45 * kSecond, A, Op::fail, false},
          {60 * kSecond, A, Op::fail, false},   // the first one has just left the window
          {75 * kSecond, A, Op::fail, false},
          {90 * kSecond, A, Op::fail, false},
          {91 * kSecond, A, Op::check, true}}},
        {"the window slides: five within 60 s of each other", kDefaults,
         {{0, A, Op::fail, false},
          {30 * kSecond, A, Op::fail, false},
          {61 * kSecond, A, Op::fail, false},
          {62 * kSecond, A, Op::fail, false},
          {63 * kSecond, A, Op::fail, false},   // five, but the first is 63 s old
          {64 * kSecond, A, Op::fail, true, 30}}},
        {"each failure after a hold doubles it up to the ceiling", kDefaults,
         join(five_failures(0), {{held + 30 * kSecond, A, Op::fail, true, 60},
                                 {held + 90 * kSecond, A, Op::check, true},
                                 {held + 90 * kSecond, A, Op::fail, true, 120},
                                 {held + 210 * kSecond, A, Op::fail, true, 240},
                                 {held + 450 * kSecond, A, Op::fail, true, 480},
                                 {held + 930 * kSecond, A, Op::fail, true, 900},
                                 {held + 1830 * kSecond, A, Op::fail, true, 900}})},
        {"a hold is remembered for a ceiling after it ends", kDefaults,
         join(five_failures(0), {{held + 30 * kSecond + 899 * kSecond, A, Op::fail, true, 60}})},
        {"and then forgotten", kDefaults,
         join(five_failures(0), {{held + 930 * kSecond, A, Op::check, true},
                                 {held + 930 * kSecond, A, Op::fail, false},
                                 {held + 931 * kSecond, A, Op::fail, false}})},
        {"a success forgets the failures", kDefaults,
         {{0, A, Op::fail, false},
          {1, A, Op::fail, false},
          {2, A, Op::fail, false},
          {3, A, Op::fail, false},
          {4, A, Op::succeed},
          {5, A, Op::fail, false},
          {6, A, Op::fail, false},
          {7, A, Op::fail, false},
          {8, A, Op::fail, false},
          {9, A, Op::fail, true, 30}}},
        {"a success after a hold also forgets the doubling", kDefaults,
         join(five_failures(0), {{held + 30 * kSecond, A, Op::check, true},
                                 {held + 30 * kSecond, A, Op::succeed},
                                 {held + 31 * kSecond, A, Op::fail, false}})},
        {"a threshold of one holds at the first failure", {1, 60, 2, 5},
         {{0, A, Op::fail, true, 2},
          {2 * kSecond, A, Op::fail, true, 4},
          {6 * kSecond, A, Op::fail, true, 5}}},
        {"limits out of range are brought into it", {0, 0, 0, 0},
         {{0, A, Op::fail, true, 1}, {999, A, Op::check, false}, {1000, A, Op::check, true}}},
        {"a ceiling below the backoff is the backoff", {2, 60, 10, 3},
         {{0, A, Op::fail, false},
          {1, A, Op::fail, true, 10},
          {10 * kSecond + 1, A, Op::fail, true, 10}}},
    };
    for (const Case &c : cases)
        run_scenario(c.why, c.limits, c.steps);
}

// Heap bytes in use, or 0 where the allocator does not tell (the address
// sanitizer's allocator, for one).
size_t heap_in_use()
{
    return mallinfo2().uordblks;
}

// A flood of forged source addresses: one failure each, as a scan from
// 10,000 addresses would leave. The table keeps the most recent ones up to
// its bound, memory stops growing once it is full, and an address that takes
// part in the flood only through its own requests is neither dropped nor held.
TEST(GuessTable, ForgedAddressesCostBoundedMemory)
{
    constexpr size_t capacity = 4096;
    constexpr uint32_t forged = 10000;
    constexpr uint32_t base = 0xC0A80000;   // 192.168.0.0 and up
    guess_table t;
    guess_table_init(t, kDefaults, capacity);

    // A real client with four failures, which keeps trying now and then.
    const uint32_t client = 0x0A0A0A0A;
    for (int i = 0; i < 4; ++i)
        guess_record_failure(t, client, i);

    int64_t now = 10;
    size_t heap_full = 0;
    for (uint32_t i = 0; i < forged; ++i, ++now) {
        EXPECT_TRUE(guess_check_allowed(t, base + i, now));
        EXPECT_FALSE(guess_record_failure(t, base + i, now).backoff_started);
        if (i % 1000 == 0) {
            EXPECT_TRUE(guess_check_allowed(t, client, now)) << i;
        }
        ASSERT_LE(guess_table_size(t), capacity);
        if (i == capacity * 2)
            heap_full = heap_in_use();
    }
    EXPECT_EQ(guess_table_size(t), capacity);
    EXPECT_TRUE(guess_table_holds(t, client));
    // The oldest forged addresses went first; the newest are all there.
    uint32_t kept = 0;
    for (uint32_t i = 0; i < forged; ++i)
        kept += guess_table_holds(t, base + i) ? 1 : 0;
    EXPECT_EQ(kept, capacity - 1);   // one slot is the client's
    for (uint32_t i = 0; i < forged - capacity; ++i)
        ASSERT_FALSE(guess_table_holds(t, base + i)) << i;
    for (uint32_t i = forged - capacity + 1; i < forged; ++i)
        ASSERT_TRUE(guess_table_holds(t, base + i)) << i;

    // Ten times as many again: the heap does not grow with them.
    for (uint32_t i = forged; i < forged * 10; ++i, ++now)
        guess_record_failure(t, base + i, now);
    EXPECT_EQ(guess_table_size(t), capacity);
    if (heap_full != 0) {
        EXPECT_LE(heap_in_use(), heap_full + 64 * 1024) << "the table grew with the flood";
    }
    std::printf("guess table: %zu addresses, heap in use %zu bytes after %u forged addresses\n",
                guess_table_size(t), heap_in_use(), forged * 10);

    // The client, dropped by now as the least recently used, simply starts
    // afresh; nobody was held back by the flood.
    EXPECT_TRUE(guess_check_allowed(t, client, now));
    EXPECT_TRUE(guess_check_allowed(t, base + forged * 10 - 1, now));
}

// The slots freed by successes are used again before anything is dropped.
TEST(GuessTable, SuccessFreesTheSlot)
{
    guess_table t;
    guess_table_init(t, kDefaults, 2);
    guess_record_failure(t, A, 0);
    guess_record_failure(t, B, 1);
    guess_record_success(t, A);
    EXPECT_EQ(guess_table_size(t), 1u);
    guess_record_failure(t, 0x0A000003, 2);
    EXPECT_TRUE(guess_table_holds(t, B));
    EXPECT_TRUE(guess_table_holds(t, 0x0A000003));
    // Full again: the least recently used (B, unless a check touched it) goes.
    EXPECT_TRUE(guess_check_allowed(t, B, 3));
    guess_record_failure(t, 0x0A000004, 4);
    EXPECT_TRUE(guess_table_holds(t, B));
    EXPECT_FALSE(guess_table_holds(t, 0x0A000003));
}

}  // namespace
