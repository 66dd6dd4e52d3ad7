// Id index: an open-addressing table of record ids by a 32-bit key, shared by the owner and file indexes.
//
// Each slot is 8 bytes: the key and the record's id + 1 (0: free), so that a
// zeroed table is empty.  Probing is linear; the size is a power of two, at
// least twice the number of records, so that a probe always ends at a free
// slot.  The table holds no record: the caller gives the key of each record
// and, to find one, the test of whether an indexed record is the one wanted.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lock_tables.h"

struct id_slot {
    std::uint32_t key;
    std::uint32_t held;  // the record's id + 1; 0: free
};

struct id_index {
    id_slot *slots = nullptr;
    std::size_t slot_count = 0;  // 0, or a power of two
    std::size_t record_count = 0;
};

// The id of the first indexed record whose key is `key` and for which
// `same(id)` is true, or record_none.  A template, so that the caller's test
// is inlined into the probe loop of a lookup.
template <typename Same>
std::uint32_t id_index_find(const id_index &index, std::uint32_t key, Same same)
{
    if (!index.slots)
        return record_none;
    const std::size_t mask = index.slot_count - 1;
    for (std::size_t i = key & mask;; i = (i + 1) & mask) {
        const id_slot &slot = index.slots[i];
        if (!slot.held)
            return record_none;
        if (slot.key == key && same(slot.held - 1))
            return slot.held - 1;
    }
}

// Room for one more record: the table doubles (from 64 slots) when one more
// would fill more than half of it.  False when it cannot grow.
bool id_index_reserve(id_index &index);
// Adds the record with this id under `key` after a successful
// id_index_reserve.
void id_index_add(id_index &index, std::uint32_t key, std::uint32_t id);
// Takes the indexed record with this id, added under `key`, out.
void id_index_remove(id_index &index, std::uint32_t key, std::uint32_t id);
// Forgets every record and frees the table.
void id_index_clear(id_index &index);
