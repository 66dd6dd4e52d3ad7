// Pools of owner records, file records and files' share counts: blocks of
// records reached by 32-bit ids (id_pool.h), by which the tables link them.
#pragma once

#include <cstdint>

#include "id_pool.h"
#include "lock_tables.h"

static_assert(record_none == id_pool_none, "no record has the id record_none");

using owner_pool_type = id_pool<owner_record, 12, record_none>;
using file_pool_type = id_pool<file_record, 12, record_none>;
using share_pool_type = id_pool<share_counts, 10, record_none>;
// The pools; read through owner_at, file_at and shares_at.
extern owner_pool_type owner_pool;
extern file_pool_type file_pool;
extern share_pool_type share_pool;

// The live record with this id.
inline owner_record *owner_at(std::uint32_t id)
{
    return owner_pool.at(id);
}
inline file_record *file_at(std::uint32_t id)
{
    return file_pool.at(id);
}
inline share_counts *shares_at(std::uint32_t id)
{
    return share_pool.at(id);
}

// A zeroed record and its id, or record_none when memory is short.
std::uint32_t owner_alloc();
std::uint32_t file_alloc();
std::uint32_t shares_alloc();
// Gives the record with this id back to its pool.
void owner_free(std::uint32_t id);
void file_free(std::uint32_t id);
void shares_free(std::uint32_t id);
// Frees every block of the three pools.
void record_pools_clear();
// Records handed out and not given back, for tests.
std::uint32_t owners_in_use();
std::uint32_t files_in_use();
