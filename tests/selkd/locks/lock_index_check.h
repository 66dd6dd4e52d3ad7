// Structural check of a file's lock range index, shared by the unit tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "entry_pool.h"
#include "lock_tables.h"
#include "range_index.h"

// Checks the subtree of the node `id` at `level` (0 the root) of a tree of
// `height` levels: every leaf at the bottom level; node sizes within their
// capacity; keys in strictly ascending order, each naming a lock entry with
// that offset and marked as its range covers its first byte or not; the item
// ends equal to their entries' offset + length modulo 2^32; each separator
// above every key of the child before it and at most every key of the child
// after it; each child's stored maximum its largest end.  Appends its
// entries in key order to `seen` and their keys to `keys`; returns the
// largest end.
inline std::uint32_t check_range_subtree(std::uint32_t id, std::uint32_t level, std::uint32_t height,
                                         std::vector<const entry_record *> &seen, std::vector<std::uint64_t> &keys)
{
    const range_node *n = range_node_at(id);
    EXPECT_GT(n->count, 0u) << "an empty node at level " << level;
    std::uint32_t max_end = 0;
    if (level + 1 == height) {
        EXPECT_LE(n->count, static_cast<std::uint32_t>(range_leaf_capacity));
        for (std::uint32_t i = 0; i < n->count; ++i) {
            const std::uint64_t key = n->leaf.key[i];
            const entry_record *e = entry_at(range_key_id(key));
            EXPECT_EQ(e->type, 'L');
            EXPECT_EQ(key, range_key(e->offset, e->length, range_key_id(key))) << "key of the entry at " << e->offset;
            EXPECT_EQ(n->leaf.end[i], static_cast<std::uint32_t>(e->offset + e->length)) << "end at " << e->offset;
            if (!keys.empty()) {
                EXPECT_GT(key, keys.back()) << "order at offset " << e->offset;
            }
            keys.push_back(key);
            seen.push_back(e);
            if (n->leaf.end[i] > max_end)
                max_end = n->leaf.end[i];
        }
        return max_end;
    }
    EXPECT_LE(n->count, static_cast<std::uint32_t>(range_branch_capacity));
    EXPECT_GE(n->count, level == 0 ? 2u : 1u) << "a root with one child";
    for (std::uint32_t c = 0; c < n->count; ++c) {
        const std::size_t first = keys.size();
        const std::uint32_t m = check_range_subtree(n->branch.child[c], level + 1, height, seen, keys);
        EXPECT_EQ(n->branch.max_end[c], m) << "stored maximum of child " << c << " at level " << level;
        if (m > max_end)
            max_end = m;
        for (std::size_t i = first; i < keys.size(); ++i) {
            if (c > 0) {
                EXPECT_GE(keys[i], n->branch.key[c - 1]) << "separator " << c - 1 << " at level " << level;
            }
            if (c + 1 < n->count) {
                EXPECT_LT(keys[i], n->branch.key[c]) << "separator " << c << " at level " << level;
            }
        }
    }
    return max_end;
}

inline void check_range_tree(const range_tree &tree, std::vector<const entry_record *> &seen)
{
    if (tree.root == range_none) {
        EXPECT_EQ(tree.height, 0u);
        return;
    }
    if (range_tree_single(tree)) {
        // One lock, kept without a node.
        const std::uint32_t id = tree.root & (static_cast<std::uint32_t>(range_key_flag) - 1);
        const entry_record *e = entry_at(id);
        EXPECT_EQ(e->offset, tree.one_offset);
        EXPECT_EQ(static_cast<std::uint32_t>(e->offset + e->length), tree.one_end);
        EXPECT_EQ(range_key(e->offset, e->length, id), (std::uint64_t{tree.one_offset} << 32) | tree.root);
        seen.push_back(e);
        return;
    }
    std::vector<std::uint64_t> keys;
    check_range_subtree(tree.root, 0, tree.height, seen, keys);
}
