// Lock range index: each file's lock entries in a B+ tree of byte ranges, so
// that the conflict test of a new lock costs O(log n) however many locks the
// file holds, and touches few cache lines doing so.
//
// The tree's items are (key, end): the key is the lock's offset in the high
// 32 bits and its entry id in the low 31 bits, so that every lock has one
// place even among equal offsets; the end is offset + length modulo 2^32.
// Bit 31 of the key marks a lock whose range does not cover its own first
// byte (length 0, or an end that wraps to at most its offset).  Two locks
// that do cover their first byte never share an offset, since the second
// would conflict with the first, so the one at an offset is found as the
// first item there; locks of the other kind may be held in any number at one
// offset, and sort after it.
// Leaves hold items in key order; a branch holds its children, the
// separators between them (every key of child i is below separator i, which
// is at most every key of child i + 1) and the largest end in each child's
// subtree.  Nodes are 256 bytes, four cache lines, and come from a pool of
// blocks by 32-bit ids; every leaf is at the same depth.
//
// The conflict rule of a new range [offset, offset + length) against a held
// lock, both computed with unsigned 32-bit arithmetic, is:
//   - held offset below `offset`: conflict when the held end is above `offset`;
//   - held offset at or above `offset`: conflict when `offset + length` is
//     above the held offset.
// The first case is a search of the locks that start below `offset` for an
// end above it (the subtree maxima answer it); the second is the first lock
// that starts at or above `offset`.
#pragma once

#include <cstdint>

inline constexpr std::uint32_t range_none = 0xFFFFFFFFu;  // no node
inline constexpr int range_leaf_capacity = 20;    // items per leaf
inline constexpr int range_branch_capacity = 16;  // children per branch
inline constexpr int range_max_height = 32;       // levels; inserts past it are refused

struct range_leaf_items {
    std::uint64_t key[range_leaf_capacity];
    std::uint32_t end[range_leaf_capacity];
};

struct range_branch_links {
    std::uint64_t key[range_branch_capacity - 1];   // separators
    std::uint32_t child[range_branch_capacity];
    std::uint32_t max_end[range_branch_capacity];   // largest end in each child
};

struct alignas(64) range_node {
    std::uint32_t count;  // items of a leaf, children of a branch
    std::uint32_t spare;  // unused: the arrays start on 8 bytes
    union {
        range_leaf_items leaf;
        range_branch_links branch;
    };
};

// One file's tree.  Most files hold one lock, which is kept in the tree
// itself, without a node: its key's low half (flag and id) in `root`, its
// offset and end beside it.
struct range_tree {
    std::uint32_t root = range_none;  // range_none: empty
    std::uint32_t height = 0;         // 0: empty or one lock; 1: the root is a leaf
    std::uint32_t one_offset = 0;     // height 0: the one lock's offset
    std::uint32_t one_end = 0;        // and end
};

// True when the tree holds one lock, kept without a node.
inline bool range_tree_single(const range_tree &tree)
{
    return tree.height == 0 && tree.root != range_none;
}

// True when the range [offset, offset + length) covers its first byte.
inline bool range_covers_start(std::uint32_t offset, std::uint32_t length)
{
    return static_cast<std::uint32_t>(offset + length) > offset;
}

// Bit of the key that marks a lock not covering its first byte.
inline constexpr std::uint64_t range_key_flag = 0x80000000u;

// The item's key.  The entry id is below 2^31.
inline std::uint64_t range_key(std::uint32_t offset, std::uint32_t length, std::uint32_t id)
{
    const std::uint64_t flag = range_covers_start(offset, length) ? 0 : range_key_flag;
    return (std::uint64_t{offset} << 32) | flag | id;
}

// The entry id of an item's key.
inline std::uint32_t range_key_id(std::uint64_t key)
{
    return static_cast<std::uint32_t>(key & (range_key_flag - 1));
}

// Adds the lock with this entry id and range.  False, with the tree
// unchanged, when no node can be had.
bool range_insert(range_tree *tree, std::uint32_t id, std::uint32_t offset, std::uint32_t length);
// Takes the lock with this entry id and range out; it must be in the tree.
void range_remove(range_tree *tree, std::uint32_t id, std::uint32_t offset, std::uint32_t length);
// The entry id of the held lock with exactly this range, which must cover
// its first byte (there is at most one), or range_none.
std::uint32_t range_find_covering(const range_tree &tree, std::uint32_t offset, std::uint32_t length);
// True when a lock of the tree conflicts with the range.
bool range_overlaps(const range_tree &tree, std::uint32_t offset, std::uint32_t length);

// The node with this id, for the structure checks of the tests.
const range_node *range_node_at(std::uint32_t id);
// Nodes handed out and not given back.
std::uint32_t range_nodes_in_use();
// Frees every node of every tree.
void range_index_clear();
