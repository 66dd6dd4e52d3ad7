// Pool of entry records: blocks of records reached by 32-bit ids (id_pool.h),
// by which the range and release indexes link entries.
#pragma once

#include <cstdint>

#include "id_pool.h"
#include "lock_tables.h"

inline constexpr std::uint32_t entry_none = id_pool_none;  // no entry
// Every id is below this: the range index keeps a flag in the bit above, and
// a flagged id must never read as range_none.
inline constexpr std::uint32_t entry_id_limit = 0x7FFFFFFFu;
inline constexpr unsigned entry_block_shift = 12;
inline constexpr std::uint32_t entry_block_size = 1u << entry_block_shift;

using entry_pool_type = id_pool<entry_record, entry_block_shift, entry_id_limit>;
// The pool; read only through entry_at.
extern entry_pool_type entry_pool;

// The live record with this id.
inline entry_record *entry_at(std::uint32_t id)
{
    return entry_pool.at(id);
}

// A zeroed record and its id in *id, or nullptr when memory is short.
entry_record *entry_alloc(std::uint32_t *id);
// Gives the record with this id back to the pool.
void entry_free(std::uint32_t id);
// Frees every block: every record is gone.
void entry_pool_clear();
// Records handed out and not given back.
std::uint32_t entry_pool_in_use();
