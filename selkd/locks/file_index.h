// File index: finds a file record by its whole 32-byte handle.
//
// The file table's 256 buckets go by one byte of the handle, and the
// handles of one file system often agree in that byte, so one chain may hold
// most files.  This index holds every file record by a 32-bit key of all 32
// bytes, in an open-addressing table, beside the chains (which stay the
// table proper: the dump walks them).
#pragma once

#include <cstdint>

#include "lock_tables.h"

// A 32-bit key of the 32 handle bytes: equal handles have equal keys.
std::uint32_t file_handle_key(const unsigned char *file_handle);

// The indexed record with these 32 handle bytes, or nullptr; its id, or
// record_none.
file_record *file_index_find(const unsigned char *file_handle);
std::uint32_t file_index_lookup(const unsigned char *file_handle);
// Room for one more record; false when the index cannot grow.
bool file_index_reserve();
// Adds the record with this id (its handle set) after a successful
// file_index_reserve.
void file_index_add(std::uint32_t id);
// Takes the indexed record with this id out.
void file_index_remove(std::uint32_t id);
// Forgets every record.
void file_index_clear();
// Records indexed, for tests.
std::uint32_t file_index_count();
