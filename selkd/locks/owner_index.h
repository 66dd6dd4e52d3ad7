// Owner index: finds an owner record by the 32-bit key of its whole name.
//
// Typical owner names ("PC0001", "PC0002", ...) crowd a few of the owner
// table's 256 buckets, which go by the name's last two characters.  This
// index holds every owner record by owner_name_key, in an open-addressing
// table, beside the chains (which stay the table proper: the dump walks
// them).
#pragma once

#include <cstdint>

#include "lock_tables.h"

// The id of the indexed record with this name, whose key is `key`, or
// record_none.
std::uint32_t owner_index_find(const char *name, std::uint32_t key);
// Room for one more record; false when the index cannot grow.
bool owner_index_reserve();
// Adds the record with this id (its name and key set) after a successful
// owner_index_reserve.
void owner_index_add(std::uint32_t id);
// Takes the indexed record with this id out.
void owner_index_remove(std::uint32_t id);
// Forgets every record.
void owner_index_clear();
