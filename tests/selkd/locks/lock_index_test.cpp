// Unit tests of the lock manager's indexes on their own: the range index
// against a plain scan of the same ranges, the entry pool, and the release
// index's stacks of entries per key.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "entry_pool.h"
#include "lock_index_check.h"
#include "lock_tables.h"
#include "range_index.h"
#include "release_index.h"

namespace {

class LocksIndex : public ::testing::Test {
protected:
    void SetUp() override { clear_lock_tables(); }
    void TearDown() override { clear_lock_tables(); }

    struct Held {
        std::uint32_t id;
        entry_record *e;
    };
    range_tree tree;
    std::vector<Held> held;

    void add(std::uint32_t offset, std::uint32_t length)
    {
        std::uint32_t id;
        entry_record *e = entry_alloc(&id);
        ASSERT_NE(e, nullptr);
        e->type = 'L';
        e->offset = offset;
        e->length = length;
        ASSERT_TRUE(range_insert(&tree, id, offset, length));
        held.push_back({id, e});
    }
    void drop(std::size_t i)
    {
        range_remove(&tree, held[i].id, held[i].e->offset, held[i].e->length);
        entry_free(held[i].id);
        held.erase(held.begin() + static_cast<long>(i));
    }
    // The conflict rule, one held lock at a time.
    bool scan(std::uint32_t offset, std::uint32_t length) const
    {
        const std::uint32_t end = offset + length;
        for (const Held &h : held) {
            const std::uint32_t held_end = h.e->offset + h.e->length;
            if (h.e->offset < offset ? held_end > offset : end > h.e->offset)
                return true;
        }
        return false;
    }
    void check_tree()
    {
        std::vector<const entry_record *> seen;
        check_range_tree(tree, seen);
        ASSERT_EQ(seen.size(), held.size());
    }
};

// One held lock against a new range: the rule's edges, wrap-around included.
struct RangeCase {
    std::uint32_t held_offset, held_length, offset, length;
    bool conflict;
};
const RangeCase range_cases[] = {
    {100, 10, 105, 10, true},           // inside
    {100, 10, 100, 10, true},           // the same range
    {100, 10, 90, 10, false},           // ends where the held one starts
    {100, 10, 110, 10, false},          // starts where the held one ends
    {100, 10, 90, 11, true},            // one byte into it
    {100, 10, 109, 1, true},            // its last byte
    {100, 10, 105, 0, true},            // length 0 inside
    {100, 10, 100, 0, false},           // length 0 at its start
    {100, 0, 100, 1, true},             // held length 0 at E, new starts at E
    {100, 0, 99, 2, true},              // held length 0 at E, new covers E
    {100, 0, 99, 1, false},             // held length 0 at E, new ends at E
    {100, 0, 101, 5, false},            // held length 0 at E, new past E
    {0xFFFFFFF0u, 32, 0xFFFFFFF8u, 4, false},  // held end wraps to 16
    {0xFFFFFFF0u, 32, 0xFFFFFFE0u, 0x11, true},  // new ends past the held start
    {0xFFFFFFF0u, 32, 0, 8, false},     // the wrapped part is not seen
    {0xFFFFFFF8u, 4, 0xFFFFFFF0u, 32, false},  // new end wraps below the held start
    {0xFFFFFFF8u, 4, 0xFFFFFFF0u, 12, true},   // new end 0xFFFFFFFC
    {5, 0xFFFFFFFFu, 4, 1, false},      // held end wraps to 4
    {5, 0xFFFFFFFFu, 6, 1, false},
    {0, 0xFFFFFFFFu, 0xFFFFFFFEu, 1, true},
    {0, 0xFFFFFFFFu, 0xFFFFFFFFu, 1, false},   // held end 0xFFFFFFFF
    {0xFFFFFFFFu, 1, 0, 0xFFFFFFFFu, false},   // new end 0xFFFFFFFF
    {0xFFFFFFFEu, 1, 0, 0xFFFFFFFFu, true},
};

TEST_F(LocksIndex, OneHeldRangeFollowsTheRule)
{
    for (const RangeCase &c : range_cases) {
        clear_lock_tables();
        tree = range_tree{};
        held.clear();
        add(c.held_offset, c.held_length);
        EXPECT_EQ(range_overlaps(tree, c.offset, c.length), c.conflict)
            << "held " << c.held_offset << "+" << c.held_length << " new " << c.offset << "+" << c.length;
        EXPECT_EQ(scan(c.offset, c.length), c.conflict) << "the scan itself";
    }
}

// Thousands of ranges (many near the wrap, many of length 0, equal offsets)
// added and removed in random order; after each change, queries agree with
// the scan and the tree keeps its shape.
TEST_F(LocksIndex, RandomRangesAgreeWithTheScan)
{
    std::mt19937 rng(7);
    auto pick = [&](std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng); };
    auto offset = [&]() -> std::uint32_t {
        switch (pick(6)) {
        case 0: return 0xFFFFF000u + pick(0x1000);
        case 1: return pick(64);
        default: return pick(1u << 20);
        }
    };
    auto length = [&]() -> std::uint32_t {
        switch (pick(8)) {
        case 0: return 0;
        case 1: return 0xFFFFFFFFu - pick(0x2000);
        case 2: return pick(0x4000);
        default: return 1 + pick(200);
        }
    };
    for (int step = 0; step < 12000; ++step) {
        if (held.size() < 3000 && (held.empty() || pick(3) != 0))
            add(offset(), length());
        else
            drop(pick(static_cast<std::uint32_t>(held.size())));
        for (int q = 0; q < 4; ++q) {
            std::uint32_t o = offset(), l = length();
            ASSERT_EQ(range_overlaps(tree, o, l), scan(o, l)) << "step " << step << " new " << o << "+" << l;
        }
        if (step % 500 == 0) {
            check_tree();
            ASSERT_FALSE(HasFailure()) << "step " << step;
        }
    }
    while (!held.empty())
        drop(pick(static_cast<std::uint32_t>(held.size())));
    EXPECT_EQ(tree.root, range_none);
    EXPECT_EQ(range_nodes_in_use(), 0u);
    EXPECT_EQ(entry_pool_in_use(), 0u);
}

// Ranges added in ascending or descending order (as a database's records
// often are) fill their leaves; removals from one end keep the tree shallow
// and free what they empty.
TEST_F(LocksIndex, SortedInsertionsFillTheirNodes)
{
    for (bool ascending : {true, false}) {
        SCOPED_TRACE(ascending ? "ascending" : "descending");
        clear_lock_tables();
        tree = range_tree{};
        held.clear();
        for (std::uint32_t i = 0; i < 20000; ++i)
            add((ascending ? i : 19999 - i) * 10, 5);
        check_tree();
        // 1,000 full leaves, and the branches above them.
        EXPECT_LE(range_nodes_in_use(), 1000u + 150u);
        EXPECT_LE(tree.height, 4u);
        EXPECT_TRUE(range_overlaps(tree, 199994, 1));
        EXPECT_FALSE(range_overlaps(tree, 199995, 5));
        EXPECT_TRUE(range_overlaps(tree, 0, 1));
        EXPECT_FALSE(range_overlaps(tree, 5, 5));
        for (std::size_t i = 0; i < 15000; ++i)
            drop(held.size() - 1);
        check_tree();
        EXPECT_LE(tree.height, 4u);
        EXPECT_LE(range_nodes_in_use(), 5000u / 5 + 150u);
    }
}

// Many locks at one offset: one that covers its first byte, and any number
// that do not (length 0, or an end that wraps to just below the offset),
// which never conflict at their own offset.  The covering one is found among
// them; all are removed one by one.
TEST_F(LocksIndex, ManyLocksAtOneOffset)
{
    add(1000, 10);
    add(2000, 5);
    for (int i = 0; i < 3000; ++i)
        add(2000, i % 2 ? 0 : 0xFFFFFFFFu);
    add(3000, 10);
    check_tree();
    EXPECT_EQ(range_find_covering(tree, 2000, 5), held[1].id);
    EXPECT_EQ(range_find_covering(tree, 1000, 10), held[0].id);
    EXPECT_EQ(range_find_covering(tree, 3000, 10), held.back().id);
    for (auto [offset, length] : {std::pair<std::uint32_t, std::uint32_t>{2000, 4}, {2000, 6}, {1000, 11}, {2500, 1},
                                  {5000, 1}, {0, 1}, {999, 1}})
        EXPECT_EQ(range_find_covering(tree, offset, length), range_none) << offset << "+" << length;
    EXPECT_TRUE(range_overlaps(tree, 2004, 1));
    EXPECT_FALSE(range_overlaps(tree, 2005, 995));
    EXPECT_FALSE(range_overlaps(tree, 1999, 1));
    EXPECT_TRUE(range_overlaps(tree, 1999, 2));

    drop(1);
    EXPECT_EQ(range_find_covering(tree, 2000, 5), range_none);
    EXPECT_FALSE(range_overlaps(tree, 2001, 999));
    EXPECT_TRUE(range_overlaps(tree, 2000, 1));  // a held length 0 at 2000
    std::mt19937 rng(11);
    while (held.size() > 2) {
        drop(1 + std::uniform_int_distribution<std::size_t>(0, held.size() - 3)(rng));
        if (held.size() % 250 == 0) {
            check_tree();
            ASSERT_EQ(range_overlaps(tree, 1999, 2), held.size() > 2);
            ASSERT_EQ(range_find_covering(tree, 3000, 10), held.back().id);
        }
    }
    check_tree();
    EXPECT_FALSE(range_overlaps(tree, 1999, 2));
    EXPECT_TRUE(range_overlaps(tree, 1005, 3000));
    EXPECT_EQ(range_find_covering(tree, 1000, 10), held[0].id);
}

// Freed records are handed out again, ids stay below what was handed out.
TEST_F(LocksIndex, PoolReusesFreedRecords)
{
    std::vector<std::uint32_t> ids;
    for (std::uint32_t i = 0; i < 3 * entry_block_size + 5; ++i) {
        std::uint32_t id;
        entry_record *e = entry_alloc(&id);
        ASSERT_NE(e, nullptr);
        ASSERT_EQ(entry_at(id), e);
        e->offset = i;
        ids.push_back(id);
    }
    EXPECT_EQ(entry_pool_in_use(), ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i)
        ASSERT_EQ(entry_at(ids[i])->offset, i);
    entry_free(ids[17]);
    entry_free(ids[4000]);
    std::uint32_t a, b;
    ASSERT_NE(entry_alloc(&a), nullptr);
    ASSERT_NE(entry_alloc(&b), nullptr);
    EXPECT_EQ(a, ids[4000]);
    EXPECT_EQ(b, ids[17]);
    EXPECT_EQ(entry_at(a)->offset, 0u);  // handed out zeroed
}

// The release index: per key a stack of entries, newest on top.
class LocksReleaseIndex : public ::testing::Test {
protected:
    void SetUp() override { clear_lock_tables(); }
    void TearDown() override { clear_lock_tables(); }

    // The release index knows owners and files by their ids alone.
    const std::uint32_t owners[3] = {7, 8, 9};
    const std::uint32_t files[2] = {3, 4};

    std::uint32_t make(int owner, int file, char type, std::uint32_t a, std::uint32_t b)
    {
        std::uint32_t id;
        entry_record *e = entry_alloc(&id);
        EXPECT_NE(e, nullptr);
        e->type = type;
        e->owner = owners[owner];
        e->file = files[file];
        if (type == 'S') {
            e->mode = static_cast<std::int8_t>(a);
            e->access = static_cast<std::int8_t>(b);
        } else {
            e->offset = a;
            e->length = b;
        }
        EXPECT_TRUE(release_index_add(id));
        return id;
    }
    entry_record *find(int owner, int file, char type, std::uint32_t a, std::uint32_t b)
    {
        return release_index_find(owners[owner], files[file], type, a, b);
    }
};

TEST_F(LocksReleaseIndex, NewestOfAKeyFirstAndKeysApart)
{
    std::uint32_t old_lock = make(0, 0, 'L', 10, 0);
    std::uint32_t mid_lock = make(0, 0, 'L', 10, 0);
    make(1, 0, 'L', 10, 0);   // another owner
    make(0, 1, 'L', 10, 0);   // another file
    make(0, 0, 'L', 10, 1);   // another length
    make(0, 0, 'S', 10, 0);   // another type with the same values
    std::uint32_t new_lock = make(0, 0, 'L', 10, 0);
    std::uint32_t share = make(2, 1, 'S', 0, 1);
    EXPECT_EQ(release_index_keys(), 6u);

    EXPECT_EQ(find(0, 0, 'L', 10, 0), entry_at(new_lock));
    EXPECT_EQ(find(2, 1, 'S', 0, 1), entry_at(share));
    EXPECT_EQ(find(2, 1, 'S', 0, 2), nullptr);
    EXPECT_EQ(find(2, 1, 'S', 256, 1), nullptr);  // values are not cut to 8 bits
    EXPECT_EQ(find(1, 1, 'L', 10, 0), nullptr);

    // Removing an older entry (as removing an owner may) keeps the stack.
    EXPECT_EQ(release_index_remove(entry_at(mid_lock)), mid_lock);
    EXPECT_EQ(find(0, 0, 'L', 10, 0), entry_at(new_lock));
    EXPECT_EQ(release_index_remove(entry_at(new_lock)), new_lock);
    EXPECT_EQ(find(0, 0, 'L', 10, 0), entry_at(old_lock));
    EXPECT_EQ(release_index_remove(entry_at(old_lock)), old_lock);
    EXPECT_EQ(find(0, 0, 'L', 10, 0), nullptr);
    EXPECT_EQ(release_index_keys(), 5u);
    EXPECT_NE(find(0, 0, 'L', 10, 1), nullptr);
}

// Many keys make the table grow; every key is still found, and its newest
// entry, while keys are added and removed.
TEST_F(LocksReleaseIndex, ManyKeysThroughGrowth)
{
    struct Made {
        std::uint32_t id, offset;
    };
    std::vector<Made> made;
    for (std::uint32_t i = 0; i < 20000; ++i)
        made.push_back({make(static_cast<int>(i % 3), static_cast<int>(i % 2), 'L', i / 2, 1), i / 2});
    // A second entry for every tenth key: it is the one found.
    for (std::uint32_t i = 0; i < 20000; i += 10)
        made[i].id = make(static_cast<int>(i % 3), static_cast<int>(i % 2), 'L', i / 2, 1);
    EXPECT_EQ(release_index_keys(), 20000u);
    for (std::uint32_t i = 0; i < 20000; ++i)
        ASSERT_EQ(find(static_cast<int>(i % 3), static_cast<int>(i % 2), 'L', made[i].offset, 1), entry_at(made[i].id))
            << i;
    for (std::uint32_t i = 0; i < 20000; i += 3)
        ASSERT_EQ(release_index_remove(entry_at(made[i].id)), made[i].id);
    for (std::uint32_t i = 0; i < 20000; ++i) {
        entry_record *found = find(static_cast<int>(i % 3), static_cast<int>(i % 2), 'L', made[i].offset, 1);
        if (i % 3 != 0)
            ASSERT_EQ(found, entry_at(made[i].id)) << i;
        else if (i % 10 != 0)
            ASSERT_EQ(found, nullptr) << i;
        else
            ASSERT_NE(found, nullptr) << i;  // the older entry of the key
    }
}

} // namespace
