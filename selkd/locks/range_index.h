// Lock range index: each file's lock entries in a balanced search tree, so
// that the conflict test of a new lock costs O(log n) however many locks the
// file holds.
//
// The tree is an AVL tree of entry ids, ordered by offset (ties broken by the
// record's address), whose links live in the entries themselves (range_left,
// range_right, range_height).  Each node also keeps range_max_end, the
// largest end (offset + length, modulo 2^32) in its subtree.  The conflict
// rule of a new range [offset, offset + length) against a held lock, both
// computed with unsigned 32-bit arithmetic, is:
//   - held offset below `offset`: conflict when the held end is above `offset`;
//   - held offset at or above `offset`: conflict when `offset + length` is
//     above the held offset.
// The first case is a search of the locks that start below `offset` for an
// end above it (the subtree maxima answer it); the second is the first lock
// that starts at or above `offset`.
#pragma once

#include <cstdint>

#include "lock_tables.h"

// Adds the lock entry with this id (its offset and length set) to the tree
// rooted at *root (entry_none for an empty tree).
void range_insert(std::uint32_t *root, std::uint32_t id);
// Takes the lock entry out of the tree; it must be in it.
void range_remove(std::uint32_t *root, const entry_record *e);
// True when a lock of the tree conflicts with the range.
bool range_overlaps(std::uint32_t root, std::uint32_t offset, std::uint32_t length);
