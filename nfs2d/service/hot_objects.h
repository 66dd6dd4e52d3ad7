// Which handles were served a moment ago: their inodes are then in the
// kernel's cache, and GETATTR of them is answered by the thread that took
// the call, without the hand-over to a worker, as it cannot wait for a
// disk; LOOKUP, READ and READDIR of them may be answered by the threads
// that read the NFS UDP socket (udp_servers.h).  Everything else, and
// whatever is not known hot, goes to the workers.  The table decides only
// where a request runs, never what it answers.  Any thread may use it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "handles.h"

// Entries of the table (direct-mapped: a newer entry replaces an older one
// in its place), and how long an entry counts as hot.
inline constexpr std::size_t hot_table_entries = 4096;
inline constexpr std::int64_t hot_lifetime_ms = 2000;

void note_hot_handle(const nfs_handle &handle, std::int64_t now_ms);
bool hot_handle(const nfs_handle &handle, std::int64_t now_ms);
// Forgets everything (the export table changed).
void forget_hot_objects();

// Milliseconds of the coarse monotonic clock.
std::int64_t coarse_now_ms();
