// Unit tests of the tables' ceiling with a small one: one client address
// fills its share under many owner names and is refused, as a failed
// allocation is (status stored as the owner's last result), while another
// address still gets its locks; releases and removals always work; the
// refusals are reported, one line a minute; the whole ceiling holds too.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "lock_tables.h"
#include "selkd_common.h"
#include "selkd_settings.h"

namespace {

using Handle = std::array<unsigned char, file_handle_size>;

constexpr std::uint32_t kFlooder = 0x0A000001;  // 10.0.0.1
constexpr std::uint32_t kOther = 0x0A000002;    // 10.0.0.2

Handle handle(unsigned n)
{
    Handle h{};
    for (int k = 0; k < 4; ++k)
        h[static_cast<std::size_t>(k)] = static_cast<unsigned char>(n >> (8 * k));
    h[17] = static_cast<unsigned char>(n);
    return h;
}

class LocksCeiling : public ::testing::Test {
protected:
    void SetUp() override
    {
        trace_level = 0;
        set_lock_ceiling(160);  // a share of 10 entries per address
        clear_lock_tables();
    }
    void TearDown() override
    {
        set_lock_ceiling(SELKD_MAX_LOCK_ENTRIES);
        clear_lock_tables();
    }

    std::int32_t cookie = 1;
    int request(int code, const std::string &owner, unsigned file, std::uint32_t offset, std::uint32_t client)
    {
        const Handle h = handle(file);
        return process_lock_request(code, owner.c_str(), h.data(), 1, 0, offset, 1, cookie++, client);
    }
};

TEST_F(LocksCeiling, OneAddressIsRefusedPastItsShareAndAnotherIsNot)
{
    ASSERT_EQ(lock_address_share(), 10u);
    testing::internal::CaptureStdout();
    // Each new owner's lock counts twice: its owner record and the lock.
    int granted = 0;
    for (int i = 0; i < 20; ++i)
        granted += request(request_lock, std::string("F").append(std::to_string(i)), 100 + static_cast<unsigned>(i), 0, kFlooder);
    EXPECT_EQ(granted, 5);
    EXPECT_EQ(entries_held_by(kFlooder), 10u);
    // A refusal past the share is stored as the owner's last result: the
    // same cookie again is answered the same.
    const Handle h = handle(100);
    EXPECT_EQ(process_lock_request(request_lock, "F0", h.data(), 0, 0, 50, 1, 777, kFlooder), 0);
    EXPECT_EQ(process_lock_request(request_lock, "F0", h.data(), 0, 0, 50, 1, 777, kFlooder), 0);
    EXPECT_EQ(locate_by_owner("F0")->last_result, 0);
    // Shares are refused alike.
    EXPECT_EQ(request(request_share, "F1", 101, 0, kFlooder), 0);

    // At its share, a release by an owner that no record can be made for
    // is done all the same, and leaves no record.
    EXPECT_EQ(request(request_unlock, "nobody", 100, 0, kFlooder), 1);
    EXPECT_EQ(request(request_unshare, "nobody", 100, 0, kFlooder), 1);
    EXPECT_EQ(locate_by_owner("nobody"), nullptr);

    // Another address gets its locks and shares meanwhile.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(request(request_lock, std::string("O").append(std::to_string(i)), 200 + static_cast<unsigned>(i), 0, kOther), 1) << i;
    EXPECT_EQ(request(request_share, "O0", 300, 0, kOther), 1);

    // Releases and removals work, and free the share for new entries.
    EXPECT_EQ(request(request_unlock, "F0", 100, 0, kFlooder), 1);
    EXPECT_EQ(entries_held_by(kFlooder), 8u);
    EXPECT_EQ(request(request_lock, "F1", 150, 0, kFlooder), 1);
    EXPECT_EQ(request(request_remove_owner, "F1", 0, 0, kFlooder), 1);
    EXPECT_EQ(request(request_remove_owner, "F2", 0, 0, kOther), 1);  // removed from anywhere
    EXPECT_EQ(entries_held_by(kFlooder), 4u);
    EXPECT_EQ(request(request_lock, "F9", 199, 0, kFlooder), 1);

    // The refusals: counted, and reported once within the minute.
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_GE(ceiling_refusals(), 17u);
    const std::string line = "share or lock request refused: the tables hold";
    ASSERT_NE(out.find(line), std::string::npos) << out;
    EXPECT_NE(out.find("10.0.0.1 holds 10 of its 10"), std::string::npos) << out;
    EXPECT_EQ(out.find(line), out.rfind(line)) << "reported more than once a minute:\n" << out;
}

TEST_F(LocksCeiling, TheWholeCeilingHoldsAgainstManyAddresses)
{
    // Sixteen addresses, each filling its share, fill the tables; the
    // seventeenth is refused though it holds nothing.
    testing::internal::CaptureStdout();
    for (std::uint32_t a = 0; a < 16; ++a)
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(request(request_lock, std::string("A").append(std::to_string(a)).append("-").append(std::to_string(i)),
                              1000 + a * 10 + static_cast<unsigned>(i), 0, 0x0B000000 + a),
                      1);
    EXPECT_EQ(entries_held(), 160u);
    EXPECT_EQ(request(request_lock, "late", 5000, 0, 0x0C000001), 0);
    EXPECT_EQ(locate_by_owner("late"), nullptr);
    testing::internal::GetCapturedStdout();
    // Releases still work at the ceiling, and make room.
    EXPECT_EQ(request(request_unlock, "A0-0", 1000, 0, 0x0B000000), 1);
    EXPECT_EQ(entries_held(), 158u);
    EXPECT_EQ(request(request_lock, "late", 5000, 0, 0x0C000001), 1);
}

} // namespace
