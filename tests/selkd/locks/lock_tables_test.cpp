// Unit tests of the share and lock manager: hashes, the compatibility table,
// the overlap and replay rules, releases and the freeing of empty records.
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "lock_tables.h"
#include "lock_test_support.h"
#include "selkd_common.h"

namespace {

using Handle = std::array<unsigned char, file_handle_size>;

// The tests expect handle_hash to return byte 17, so this byte picks the chain in file_table while
// fill keeps the handles different. handle(3, 3) and handle(4, 3) are two files in bucket 3. A
// test that needs a collision must vary fill and keep bucket.
Handle handle(unsigned char fill, unsigned char bucket)
{
    Handle h{};
    h.fill(fill);
    h[17] = bucket;
    return h;
}

// The lock tables and trace_level are globals shared by the whole test program, so the fixture
// empties the tables on both sides of each test. Without that, owners or files left by one test
// would upset the record counts and chain heads checked in the next.
class LocksTables : public ::testing::Test {
protected:
    void SetUp() override
    {
        clear_lock_tables();
        trace_level = 0;
    }
    void TearDown() override { clear_lock_tables(); }

    // Each helper call takes a fresh cookie. A repeated cookie would make process_lock_request
    // answer with the owner's stored result instead of acting, so tests about replay bypass the
    // helpers and pass their own cookies.
    std::int32_t next_cookie = 1000;
    // The helpers take mode before access, while process_lock_request takes access before mode.
    // Both are ints, so the compiler will not notice a swap.
    int share(const char *owner, const Handle &h, int mode, int access)
    {
        return process_lock_request(request_share, owner, h.data(), access, mode, 0, 0, next_cookie++);
    }
    int unshare(const char *owner, const Handle &h, int mode, int access)
    {
        return process_lock_request(request_unshare, owner, h.data(), access, mode, 0, 0, next_cookie++);
    }
    int lock(const char *owner, const Handle &h, std::uint32_t offset, std::uint32_t length)
    {
        return process_lock_request(request_lock, owner, h.data(), 0, 0, offset, length, next_cookie++);
    }
    int unlock(const char *owner, const Handle &h, std::uint32_t offset, std::uint32_t length)
    {
        return process_lock_request(request_unlock, owner, h.data(), 0, 0, offset, length, next_cookie++);
    }
    // Removal is by owner alone and reaches that owner's entries on different files, so a zeroed
    // handle is enough to fill the parameter.
    int remove(const char *owner)
    {
        Handle none{};
        return process_lock_request(request_remove_owner, owner, none.data(), 0, 0, 0, 0, next_cookie++);
    }
};

// An entry sits on two lists at once, one through its owner and one through its file. The flag
// must match the list whose head is passed in, otherwise the walk crosses to the wrong list and
// the count means nothing. A null head gives 0.
int count_entries(const entry_record *e, bool by_owner)
{
    int n = 0;
    for (; e; e = linked_entry(by_owner ? e->owner_next : e->file_next))
        ++n;
    return n;
}

// Walks the buckets directly rather than looking names up, so it also finds owners that hold no
// entries.
int count_owners()
{
    int n = 0;
    for (std::uint32_t head : owner_table)
        for (const owner_record *o = linked_owner(head); o; o = linked_owner(o->next))
            ++n;
    return n;
}

int count_files()
{
    int n = 0;
    for (std::uint32_t head : file_table)
        for (const file_record *f = linked_file(head); f; f = linked_file(f->next))
            ++n;
    return n;
}

// The compatibility rule for modes 0..3 (deny bits against access bits) and
// mode 4 (agrees only with itself).
bool compatible_by_rule(int m, int a, int hm, int ha)
{
    // Mode 4 must be settled before the bit test, because its value shares no bit with accesses 1
    // to 3 and would look harmless there. For the other modes the test runs both ways: requesting
    // mode 1 with access 1 against held mode 0 with access 1 gives 1 & 0 = 0 but 1 & 1 = 1, so it
    // is refused.
    if (m == 4 || hm == 4)
        return m == 4 && hm == 4;
    return (a & hm) == 0 && (ha & m) == 0;
}

// Checks the 5 * 3 * 5 * 3 = 225 combinations against an independent statement of the rule. Access
// runs from 1 to 3, so the table is indexed with access - 1; the mode is used as it is.
TEST(LocksShareCompat, TableAgreesWithTheRule)
{
    for (int m = 0; m < 5; ++m)
        for (int a = 1; a <= 3; ++a)
            for (int hm = 0; hm < 5; ++hm)
                for (int ha = 1; ha <= 3; ++ha)
                    EXPECT_EQ(share_compat[m][a - 1][hm][ha - 1] != 0, compatible_by_rule(m, a, hm, ha))
                        << "requested " << m << "/" << a << " held " << hm << "/" << ha;
}

// The expected values fit an XOR of the last two characters: "ab" and "xyzab" both give 0x61 ^
// 0x62 = 3, and "aa" cancels to 0. A single character stands for itself and an empty name gives 0.
TEST(LocksHashes, OwnerAndHandle)
{
    EXPECT_EQ(owner_hash(""), 0u);
    EXPECT_EQ(owner_hash("A"), 65u);
    EXPECT_EQ(owner_hash("\xff"), 255u);
    EXPECT_EQ(owner_hash("ab"), static_cast<unsigned>('a' ^ 'b'));
    EXPECT_EQ(owner_hash("xyzab"), static_cast<unsigned>('a' ^ 'b'));
    // Characters must be hashed as unsigned bytes. With a sign-extended 0x80 the result would be
    // 0xFFFFFF81 instead of 0x81, far outside a table indexed by one byte.
    EXPECT_EQ(owner_hash("\x80\x01"), 0x81u);
    EXPECT_EQ(owner_hash("aa"), 0u);
    Handle h = handle(0x11, 0xC3);
    EXPECT_EQ(handle_hash(h.data()), 0xC3u);
}

TEST_F(LocksTables, NewOwnerFirstRequestIsNeverAReplay)
{
    Handle h = handle(1, 1);
    // A new owner has no last request, so no cookie value may pass for a repeat, whatever a fresh
    // record holds in last_cookie. Each cookie gets its own owner name, and doubles as the lock
    // offset so that the four one-byte ranges stay apart and can all be granted.
    for (std::int32_t cookie : {0, INT32_MIN, INT32_MAX, -1}) {
        std::string name = std::string("c").append(std::to_string(cookie));
        EXPECT_EQ(process_lock_request(request_lock, name.c_str(), h.data(), 0, 0,
                                       static_cast<std::uint32_t>(cookie), 1, cookie),
                  1)
            << cookie;
    }
    EXPECT_EQ(count_entries(linked_entry(locate_by_handle(h.data())->entries), false), 4);
    owner_record *o = locate_by_owner("c-2147483648");
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->last_cookie, INT32_MIN);
    EXPECT_EQ(o->last_result, 1);
}

TEST_F(LocksTables, ReplayAnswersStoredResultWhateverTheRequest)
{
    Handle h = handle(2, 2);
    EXPECT_EQ(process_lock_request(request_lock, "pc", h.data(), 0, 0, 100, 10, 7), 1);
    // Unlock with the same cookie: the lock's answer, the lock stays.
    EXPECT_EQ(process_lock_request(request_unlock, "pc", h.data(), 0, 0, 100, 10, 7), 1);
    ASSERT_NE(locate_by_handle(h.data()), nullptr);
    // A refused lock is stored too, and replayed as a refusal.
    EXPECT_EQ(process_lock_request(request_lock, "pc", h.data(), 0, 0, 105, 1, 3), 0);
    // This share would conflict with nothing, since shares and locks do not meet, so the 0 can
    // only come from the stored refusal of cookie 3.
    EXPECT_EQ(process_lock_request(request_share, "pc", h.data(), 1, 0, 0, 0, 3), 0);
    EXPECT_EQ(count_entries(linked_entry(locate_by_owner("pc")->entries), true), 1);
    // Cookies need not increase.
    EXPECT_EQ(process_lock_request(request_lock, "pc", h.data(), 0, 0, 200, 1, 1), 1);
    // The replay test concerns the owner only: another owner with cookie 1 acts.
    EXPECT_EQ(process_lock_request(request_lock, "other", h.data(), 0, 0, 300, 1, 1), 1);
    // The locks at 100, 200 and 300 are held; the replayed and refused requests added nothing.
    EXPECT_EQ(count_entries(linked_entry(locate_by_handle(h.data())->entries), false), 3);
}

TEST_F(LocksTables, RemoveOwnerIgnoresCookiesAndCreatesNothing)
{
    // Two different files in the same bucket, so removing the owner has to unlink entries from
    // separate file records.
    Handle h = handle(3, 3), g = handle(4, 3);
    EXPECT_EQ(process_lock_request(request_remove_owner, "nobody", h.data(), 0, 0, 0, 0, 1), 1);
    EXPECT_EQ(count_owners(), 0);
    ASSERT_EQ(lock("pc", h, 0, 10), 1);
    ASSERT_EQ(share("pc", g, 0, 1), 1);
    ASSERT_EQ(lock("keep", g, 50, 10), 1);
    owner_record *o = locate_by_owner("pc");
    std::int32_t cookie = o->last_cookie;
    // The cookie equals the owner's last one. A replay would also answer 1, so the return value
    // proves nothing here; the failed lookups that follow show that the removal was carried out.
    EXPECT_EQ(process_lock_request(request_remove_owner, "pc", h.data(), 0, 0, 0, 0, cookie), 1);
    EXPECT_EQ(locate_by_owner("pc"), nullptr);
    EXPECT_EQ(locate_by_handle(h.data()), nullptr);  // its only entry went with the owner
    file_record *f = locate_by_handle(g.data());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(count_entries(linked_entry(f->entries), false), 1);
    // Removing an owner that is already gone succeeds again and must not create a record for it,
    // which leaves only "keep".
    EXPECT_EQ(process_lock_request(request_remove_owner, "pc", h.data(), 0, 0, 0, 0, cookie), 1);
    EXPECT_EQ(count_owners(), 1);
}

// One held range, one requested range and the expected answer: 1 for granted, 0 for refused.
struct OverlapCase {
    std::uint32_t held_offset, held_length, offset, length;
    int granted;
};

// Ends are exclusive and computed modulo 2^32. The rows fit one rule: refuse when the held offset
// lies in [offset, end), or when the new offset lies strictly between the held offset and held
// end. So 105+0 against 100+10 is refused because 100 < 105 < 110, while 100+0 passes because
// [100, 100) is empty and 100 is not above 100. Keep this asymmetry in mind when adding rows with
// length 0 or a wrapped end.
const OverlapCase overlap_cases[] = {
    {100, 10, 105, 10, 0},                   // overlaps the tail
    {100, 10, 100, 10, 0},                   // the same range, own lock
    {100, 10, 95, 10, 0},                    // overlaps the head
    {100, 10, 90, 10, 1},                    // adjacent below
    {100, 10, 110, 10, 1},                   // adjacent above
    {0, 10, 10, 10, 1},
    {100, 10, 105, 0, 0},                    // length 0 inside a held range
    {100, 10, 100, 0, 1},                    // length 0 at a held offset
    {100, 0, 100, 1, 0},                     // held length 0 at E, new at E
    {100, 0, 99, 2, 0},                      // held length 0, new covers E
    {100, 0, 99, 1, 1},
    {100, 0, 101, 5, 1},
    {0xFFFFFFF0u, 32, 0xFFFFFFF8u, 4, 1},    // held end wraps to 16
    {0xFFFFFFF0u, 8, 0xFFFFFFF4u, 2, 0},
    {0xFFFFFFF0u, 32, 0, 4, 1},              // the wrapped held range does not reach 0..3
    {0xFFFFFFF0u, 32, 0xFFFFFFEFu, 2, 0},    // but its start is held
    {10, 10, 0xFFFFFFF0u, 0x20, 1},          // a wrapped new range ends at 16, below nothing
    {10, 10, 5, 0xFFFFFFFFu, 1},             // 5 + 0xFFFFFFFF wraps to 4
    {10, 10, 5, 0x7FFFFFFFu, 0},
    {0, 0xFFFFFFFFu, 0xFFFFFFFEu, 1, 0},
    {0, 0xFFFFFFFFu, 0xFFFFFFFFu, 1, 1},     // the last byte stays free
};

TEST_F(LocksTables, LockOverlapRule)
{
    Handle h = handle(5, 5);
    for (const OverlapCase &c : overlap_cases) {
        for (const char *requester : {"holder", "another"}) {  // an owner's own locks count
            // The tables are cleared for each requester, because a lock granted in the previous
            // round would otherwise take part in this one.
            clear_lock_tables();
            ASSERT_EQ(lock("holder", h, c.held_offset, c.held_length), 1);
            EXPECT_EQ(lock(requester, h, c.offset, c.length), c.granted)
                << requester << ": held " << c.held_offset << "+" << c.held_length << " new " << c.offset
                << "+" << c.length;
        }
    }
}

// The same cases with the held lock among many others on the file, taken at
// several places among them, and again after the others have been released
// one by one (each release reshapes the file's lock index).  The
// other locks are of length 0 at the last byte, which neither refuse nor are
// refused by anything.
TEST_F(LocksTables, ALockAmongManyIsStillSeen)
{
    Handle h = handle(5, 5);
    const int others = 40;
    for (const OverlapCase &c : overlap_cases) {
        // Place is the number of fillers taken before the held lock. The value 40 equals the
        // filler count, so the loop never reaches it and the branch after the loop takes the lock
        // last.
        for (int place : {0, 1, 3, 4, 7, 8, 17, 31, 40}) {
            clear_lock_tables();
            for (int i = 0; i < others; ++i) {
                if (i == place) {
                    ASSERT_EQ(lock("holder", h, c.held_offset, c.held_length), 1);
                }
                ASSERT_EQ(lock("filler", h, 0xFFFFFFFFu, 0), 1);
            }
            if (place == others) {
                ASSERT_EQ(lock("holder", h, c.held_offset, c.held_length), 1);
            }
            EXPECT_EQ(lock("another", h, c.offset, c.length), c.granted)
                << "held " << c.held_offset << "+" << c.held_length << " at " << place << ", new " << c.offset
                << "+" << c.length;
            // A granted probe is released at once, so that later probes meet only the holder and
            // the remaining fillers.
            if (c.granted) {
                ASSERT_EQ(unlock("another", h, c.offset, c.length), 1);
            }
            for (int i = 0; i < others; ++i) {
                ASSERT_EQ(unlock("filler", h, 0xFFFFFFFFu, 0), 1);
                // Probing after 1, 10, 19, 28, 37 and finally 40 releases samples the index at
                // several sizes without paying for a probe at each step.
                if (i % 9 == 0 || i == others - 1) {
                    EXPECT_EQ(lock("another", h, c.offset, c.length), c.granted)
                        << "held " << c.held_offset << "+" << c.held_length << " at " << place << ", "
                        << i + 1 << " others released";
                    if (c.granted) {
                        ASSERT_EQ(unlock("another", h, c.offset, c.length), 1);
                    }
                }
            }
            file_record *f = locate_by_handle(h.data());
            ASSERT_NE(f, nullptr);
            // Only the holder's lock is left, so the 40 unlocks each removed exactly one of the
            // identical fillers and the probes left nothing behind.
            EXPECT_EQ(f->lock_count, 1u);
        }
    }
}

// Mode 3 with access 3 conflicts with any other share, yet a lock by another owner passes, and a
// share passes beside a lock in turn. Separate handles keep the two orders independent.
TEST_F(LocksTables, SharesAndLocksNeverMeet)
{
    Handle h = handle(6, 6);
    ASSERT_EQ(share("a", h, 3, 3), 1);
    EXPECT_EQ(lock("b", h, 0, 100), 1);
    Handle g = handle(7, 6);
    ASSERT_EQ(lock("a", g, 0, 100), 1);
    EXPECT_EQ(share("b", g, 3, 3), 1);
}

TEST_F(LocksTables, ShareConflicts)
{
    Handle h = handle(8, 8);
    ASSERT_EQ(share("a", h, 0, 1), 1);
    EXPECT_EQ(share("a", h, 3, 1), 0);  // mode 3 beside any share, own included
    EXPECT_EQ(share("b", h, 4, 1), 0);  // mode 4 beside a mode 0 share
    EXPECT_EQ(share("a", h, 0, 1), 1);  // the same compatible share twice
    EXPECT_EQ(share("b", h, 1, 1), 0);  // deny read against held read access
    // The holders have mode 0 and access 1: the requested access 1 & 0 is 0 and the held access 1
    // & 2 is 0, so neither side denies the other.
    EXPECT_EQ(share("b", h, 2, 1), 1);  // deny write against read-only holders

    Handle g = handle(9, 8);
    ASSERT_EQ(share("a", g, 3, 1), 1);
    // Held mode 3 has both access bits set, so any access from 1 to 3 hits it, and mode 4 is
    // refused for being a different mode.
    for (int m = 0; m < 5; ++m)
        for (int a = 1; a <= 3; ++a)
            EXPECT_EQ(share("b", g, m, a), 0);

    Handle k = handle(10, 8);
    ASSERT_EQ(share("a", k, 4, 1), 1);
    // Between two mode 4 shares the access bits are not compared, so accesses 1, 3 and 2 can all
    // be held together.
    EXPECT_EQ(share("b", k, 4, 3), 1);
    EXPECT_EQ(share("c", k, 4, 2), 1);
    for (int m = 0; m < 4; ++m)
        EXPECT_EQ(share("d", k, m, 1), 0);
}

TEST_F(LocksTables, SharesOutsideTheTableAreRefused)
{
    Handle h = handle(11, 11);
    ASSERT_EQ(share("a", h, 0, 1), 1);
    // Pairs of mode and access. Some lie just past the limits, such as access 0 and 4 or mode 5.
    // Others would become valid if cut to 8 bits: 256 turns into mode 0 and 257 into access 1,
    // which is exactly the share held by "a".
    const int bad[][2] = {{5, 1}, {-1, 1}, {0, 0}, {0, 4}, {256, 1}, {0, 257}, {INT_MIN, INT_MAX},
                          {INT_MAX, INT_MIN}, {-128, -127}};
    for (const auto &b : bad) {
        EXPECT_EQ(share("b", h, b[0], b[1]), 0) << b[0] << "/" << b[1];
        // Not held, so never released either (no truncation to 8 bits).
        EXPECT_EQ(unshare("a", h, b[0], b[1]), 1);
    }
    Handle fresh = handle(12, 11);
    EXPECT_EQ(share("b", fresh, 9, 1), 0);
    EXPECT_EQ(locate_by_handle(fresh.data()), nullptr);  // no empty file record left behind
    // The release calls above answer 1 even when nothing matches, so this count is what shows that
    // the original share survived them.
    EXPECT_EQ(count_entries(linked_entry(locate_by_handle(h.data())->entries), false), 1);
}

TEST_F(LocksTables, UnshareRemovesTheNewerOfTwoEqualShares)
{
    Handle h = handle(13, 13);
    ASSERT_EQ(share("a", h, 0, 1), 1);
    // New entries go to the head of the owner's list, so the head is the first share now and has
    // to be saved before the second, equal one is added.
    entry_record *older = linked_entry(locate_by_owner("a")->entries);
    ASSERT_EQ(share("a", h, 0, 1), 1);
    ASSERT_NE(linked_entry(locate_by_owner("a")->entries), older);
    ASSERT_EQ(share("a", h, 0, 2), 1);
    EXPECT_EQ(unshare("a", h, 0, 1), 1);
    owner_record *o = locate_by_owner("a");
    ASSERT_EQ(count_entries(linked_entry(o->entries), true), 2);
    // The list was access 2, newer, older. After the release the entry behind the head must be the
    // older record itself, which comparing field values could not tell from its twin.
    EXPECT_EQ(linked_entry(linked_entry(o->entries)->owner_next), older);
    EXPECT_EQ(unshare("a", h, 0, 1), 1);
    // The pointer o is still usable because the owner keeps one entry; releasing the last one
    // would free the owner record.
    EXPECT_EQ(count_entries(linked_entry(o->entries), true), 1);
    EXPECT_EQ(linked_entry(o->entries)->access, 2);
    EXPECT_EQ(unshare("b", h, 0, 2), 1);  // another owner's share is not released
    EXPECT_EQ(count_entries(linked_entry(o->entries), true), 1);
}

// An unlock that matches nothing still answers 1, so the entry counts carry the proof. Neither
// part of a range (0+50) nor a span over both locks (0+210) releases anything; offset and length
// must both be equal.
TEST_F(LocksTables, UnlockNamesTheRangeExactly)
{
    Handle h = handle(14, 14);
    ASSERT_EQ(lock("a", h, 0, 100), 1);
    ASSERT_EQ(lock("a", h, 200, 10), 1);
    EXPECT_EQ(unlock("a", h, 0, 50), 1);
    EXPECT_EQ(unlock("a", h, 0, 200), 1);
    EXPECT_EQ(unlock("a", h, 0, 210), 1);
    EXPECT_EQ(count_entries(linked_entry(locate_by_handle(h.data())->entries), false), 2);
    EXPECT_EQ(unlock("a", h, 0, 100), 1);
    EXPECT_EQ(count_entries(linked_entry(locate_by_handle(h.data())->entries), false), 1);
    EXPECT_EQ(lock("b", h, 50, 10), 1);  // the released range is free again
}

TEST_F(LocksTables, LastReleaseFreesRecordsAndReplayMemory)
{
    Handle h = handle(15, 15);
    ASSERT_EQ(process_lock_request(request_lock, "pc", h.data(), 0, 0, 0, 10, 40), 1);
    // This drops the owner's only entry, which frees the owner record and with it the stored
    // cookie 41 and its result.
    ASSERT_EQ(process_lock_request(request_unlock, "pc", h.data(), 0, 0, 0, 10, 41), 1);
    EXPECT_EQ(locate_by_handle(h.data()), nullptr);
    EXPECT_EQ(locate_by_owner("pc"), nullptr);
    // The same release again with the same cookie is no replay any more.
    EXPECT_EQ(process_lock_request(request_unlock, "pc", h.data(), 0, 0, 0, 10, 41), 1);
    // The repeated unlock found no owner and was handled as new: it created an empty owner record
    // that remembers cookie 41, but no file record.
    owner_record *o = locate_by_owner("pc");
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->entries, record_none);
    EXPECT_EQ(o->last_cookie, 41);
    EXPECT_EQ(o->last_result, 1);
    EXPECT_EQ(locate_by_handle(h.data()), nullptr);
}

// Requests other than owner removal create the owner record first, and it stays even when the
// request ends up holding nothing. File records differ: a release on an unknown file adds none.
TEST_F(LocksTables, ReleaseByUnknownOwnerLeavesAnEmptyOwner)
{
    Handle h = handle(16, 16);
    EXPECT_EQ(unshare("ghost", h, 0, 1), 1);
    EXPECT_EQ(unlock("spook", h, 0, 1), 1);
    EXPECT_EQ(count_owners(), 2);
    EXPECT_EQ(count_files(), 0);
    // A refused request also leaves its new owner behind.
    ASSERT_EQ(lock("a", h, 0, 10), 1);
    EXPECT_EQ(lock("late", h, 5, 1), 0);
    owner_record *o = locate_by_owner("late");
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->entries, record_none);
    EXPECT_EQ(o->last_result, 0);
}

TEST_F(LocksTables, OwnerNamesAndBuckets)
{
    Handle h = handle(17, 17);
    ASSERT_EQ(lock("", h, 0, 1), 1);
    // The empty name is a valid owner and hashes to bucket 0.
    ASSERT_NE(owner_table[0], record_none);
    EXPECT_STREQ(linked_owner(owner_table[0])->name, "");
    ASSERT_EQ(lock("pc", h, 1, 1), 1);
    // 'p' ^ 'c' and 'P' ^ 'C' are both 0x13, so these two names share a bucket and only the full,
    // case-sensitive comparison separates them.
    ASSERT_EQ(lock("PC", h, 2, 1), 1);       // letter case matters
    ASSERT_EQ(lock("xab", h, 3, 1), 1);      // "xab" and "ba" share a bucket
    ASSERT_EQ(lock("ba", h, 4, 1), 1);
    ASSERT_EQ(lock("12345678901234567", h, 5, 1), 1);  // 17 characters
    // The range at 6 is free, so the refusal is due to the name length alone. It also leaves no
    // owner record, unlike a refusal over a conflict.
    EXPECT_EQ(lock("123456789012345678", h, 6, 1), 0);  // 18 never get a record
    EXPECT_EQ(locate_by_owner("123456789012345678"), nullptr);
    EXPECT_EQ(count_owners(), 6);
    unsigned b = owner_hash("ba");
    ASSERT_NE(owner_table[b], record_none);
    EXPECT_STREQ(linked_owner(owner_table[b])->name, "ba");  // newest at the head
    EXPECT_STREQ(linked_owner(linked_owner(owner_table[b])->next)->name, "xab");
    // Links are record numbers rather than pointers, so prev of the second owner must equal the
    // value stored in the table head.
    EXPECT_EQ(linked_owner(linked_owner(owner_table[b])->next)->prev, owner_table[b]);
    EXPECT_EQ(linked_entry(locate_by_owner("xab")->entries)->offset, 3u);
    EXPECT_EQ(linked_entry(locate_by_owner("PC")->entries)->offset, 2u);
    // Removing the head of a shared chain keeps the rest reachable.
    EXPECT_EQ(remove("ba"), 1);
    EXPECT_STREQ(linked_owner(owner_table[b])->name, "xab");
    // The new head must lose its back link, or a later removal would treat the freed record as its
    // predecessor.
    EXPECT_EQ(linked_owner(owner_table[b])->prev, record_none);
}

TEST_F(LocksTables, HandlesSharingABucketAreToldApart)
{
    Handle a = handle(20, 9), b = handle(21, 9), c = handle(22, 9);
    ASSERT_EQ(lock("x", a, 0, 10), 1);
    ASSERT_EQ(lock("x", b, 0, 10), 1);
    ASSERT_EQ(lock("x", c, 0, 10), 1);
    EXPECT_EQ(count_files(), 3);
    // Insertion is at the head, so the chain reads 22, 21, 20 by first handle byte.
    EXPECT_EQ(linked_file(file_table[9])->file_handle[0], 22);
    // Release the middle one of the chain.
    EXPECT_EQ(unlock("x", b, 0, 10), 1);
    ASSERT_EQ(count_files(), 2);
    // Freeing the middle file must join its neighbours in both directions, so next is checked here
    // and prev just below.
    EXPECT_EQ(linked_file(linked_file(file_table[9])->next)->file_handle[0], 20);
    EXPECT_EQ(linked_file(linked_file(file_table[9])->next)->prev, file_table[9]);
    EXPECT_NE(locate_by_handle(a.data()), nullptr);
    EXPECT_EQ(locate_by_handle(b.data()), nullptr);
}

TEST_F(LocksTables, TraceLines)
{
    trace_level = 1;
    Handle h{};
    // Distinct bytes up to 31 * 7 + 1 = 218 = 0xDA make a swapped or skipped byte visible in the
    // hex dump, and values below 16 check the leading zero.
    for (int i = 0; i < file_handle_size; ++i)
        h[i] = static_cast<unsigned char>(i * 7 + 1);
    testing::internal::CaptureStdout();
    // Access 3 and mode 2 differ so that a swap would show. The offset 0x80000000 is traced as a
    // signed number, hence -2147483648 in the expected text.
    process_lock_request(request_lock, "ab", h.data(), 3, 2, 0x80000000u, 10, -5);
    std::string first = testing::internal::GetCapturedStdout();
    EXPECT_EQ(first,
              "selkd: [process_lock_request] called with\n"
              "selkd: request     = 22\n"
              "selkd: owner       = ab\n"
              "selkd: file_handle = 01080F161D242B323940474E555C636A71787F868D949BA2A9B0B7BEC5CCD3DA\n"
              "selkd: access      = 3\n"
              "selkd: mode        = 2\n"
              "selkd: offset      = -2147483648\n"
              "selkd: length      = 10\n"
              "selkd: cookie      = -5\n"
              "selkd: [locate_by_owner] called for ab\n"
              "selkd: [locate_by_handle] called\n");
    testing::internal::CaptureStdout();
    // "xab" falls in the same bucket as "ab", so the search passes over the existing owner and
    // traces its name. The first request found an empty chain and printed no such line.
    process_lock_request(request_unlock, "xab", h.data(), 0, 0, 1, 1, 6);
    std::string second = testing::internal::GetCapturedStdout();
    EXPECT_NE(second.find("selkd: [locate_by_owner] called for xab\n"
                          "selkd: [locate_by_owner] owner is ab\n"
                          "selkd: [locate_by_handle] called\n"),
              std::string::npos)
        << second;
    // At level 0 the same kind of request must print nothing at all.
    trace_level = 0;
    testing::internal::CaptureStdout();
    process_lock_request(request_unlock, "ab", h.data(), 0, 0, 0x80000000u, 10, 7);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

} // namespace
