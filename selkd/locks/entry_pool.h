// Pool of entry records: blocks of records reached by 32-bit ids.
//
// Entries are allocated from blocks of entry_block_size records rather than
// one by one, which saves the C library's per-allocation overhead, and every
// entry has a 32-bit id by which the range and release indexes link entries
// in 4 bytes instead of 8.  A record keeps its place while it lives, so
// pointers to it stay valid; a freed record is reused by a later entry.
#pragma once

#include <cstdint>

#include "lock_tables.h"

inline constexpr std::uint32_t entry_none = 0xFFFFFFFFu;  // no entry
// Every id is below this: the range index keeps a flag in the bit above.
inline constexpr std::uint32_t entry_id_limit = 0x80000000u;
inline constexpr unsigned entry_block_shift = 12;
inline constexpr std::uint32_t entry_block_size = 1u << entry_block_shift;

// Block table; read only through entry_at.
extern entry_record **entry_blocks;

// The live record with this id.
inline entry_record *entry_at(std::uint32_t id)
{
    return entry_blocks[id >> entry_block_shift] + (id & (entry_block_size - 1));
}

// A zeroed record and its id in *id, or nullptr when memory is short.
entry_record *entry_alloc(std::uint32_t *id);
// Gives the record with this id back to the pool.
void entry_free(std::uint32_t id);
// Frees every block: every record is gone.
void entry_pool_clear();
// Records handed out and not given back.
std::uint32_t entry_pool_in_use();
