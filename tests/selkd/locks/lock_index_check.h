// Structural check of a file's lock range index, shared by the unit tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "entry_pool.h"
#include "lock_tables.h"

// Checks the subtree rooted at `id`: the order by offset, the AVL balance,
// the stored heights and subtree maxima (largest offset + length modulo
// 2^32).  Appends its entries in order to `seen`; returns its height.
inline int check_range_subtree(std::uint32_t id, std::vector<const entry_record *> &seen, std::uint32_t *max_end)
{
    if (id == entry_none)
        return 0;
    const entry_record *n = entry_at(id);
    EXPECT_EQ(n->type, 'L');
    std::uint32_t left_max = 0, right_max = 0;
    std::size_t first = seen.size();
    int hl = check_range_subtree(n->range_left, seen, &left_max);
    for (std::size_t i = first; i < seen.size(); ++i)
        EXPECT_LE(seen[i]->offset, n->offset);
    seen.push_back(n);
    std::size_t mid = seen.size();
    int hr = check_range_subtree(n->range_right, seen, &right_max);
    for (std::size_t i = mid; i < seen.size(); ++i)
        EXPECT_GE(seen[i]->offset, n->offset);
    EXPECT_LE(std::abs(hl - hr), 1) << "unbalanced at offset " << n->offset;
    int h = 1 + std::max(hl, hr);
    EXPECT_EQ(n->range_height, h) << "height at offset " << n->offset;
    std::uint32_t m = std::max({static_cast<std::uint32_t>(n->offset + n->length), left_max, right_max});
    EXPECT_EQ(n->range_max_end, m) << "subtree end at offset " << n->offset;
    *max_end = m;
    return h;
}

inline void check_range_tree(std::uint32_t root, std::vector<const entry_record *> &seen)
{
    std::uint32_t max_end = 0;
    check_range_subtree(root, seen, &max_end);
}
