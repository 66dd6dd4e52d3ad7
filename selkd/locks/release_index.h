// Release index: finds the entry that an unshare or unlock releases without
// walking the file's list.
//
// An unshare or unlock releases the first entry, in the file's list order
// (newest first), held by the owner with the same type and the same mode and
// access, or the same offset and length.  Entries are added at the head of
// the list and the list is never reordered, so that entry is the most
// recently added of those with this key still held.  The index keeps, per
// key (owner, file, type, two values), the stack of those entries, newest on
// top: an open-addressing table holds each key's newest entry id with 32
// bits of the key's hash, so that a probe reads other entries only when
// their hash bits agree, and each entry names the next older one of its key
// (release_older).
#pragma once

#include <cstdint>

#include "lock_tables.h"

// Adds the entry with this id (type, owner, file and values set) as the newest
// of its key.  False when the index has no room and cannot get more.
bool release_index_add(std::uint32_t id);
// Takes the entry out of the index and returns its id; it must be in it.
std::uint32_t release_index_remove(const entry_record *e);
// The entry that a release with these values names: the newest with this
// key, or nullptr.  Shares are named by mode and access, locks by offset and
// length.
// Owner and file are record ids.
entry_record *release_index_find(std::uint32_t owner, std::uint32_t file, char type,
                                  std::uint32_t first, std::uint32_t second);
// As release_index_find, and takes the entry found out of the index in the
// same probe: its id, or entry_none when there is no such entry.
std::uint32_t release_index_take(std::uint32_t owner, std::uint32_t file, char type,
                                 std::uint32_t first, std::uint32_t second);
// Forgets every entry.
void release_index_clear();
// Keys held, for tests.
std::uint32_t release_index_keys();
