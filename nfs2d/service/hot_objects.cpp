// The direct-mapped table of recently served handles.
#include "hot_objects.h"

#include <time.h>

#include "bit_mix.h"

namespace {

struct hot_entry {
    std::uint64_t key = 0;
    std::int64_t since = 0;
};
hot_entry handles_seen[hot_table_entries];

std::uint64_t digest(const unsigned char *bytes, std::size_t length, std::uint64_t h)
{
    for (std::size_t i = 0; i < length; ++i)
        h = (h ^ bytes[i]) * 0x100000001b3ULL;
    return mix64(h) | 1;        // never 0, the empty entry's key
}

std::uint64_t handle_key(const nfs_handle &handle)
{
    return digest(handle.bytes, nfs_handle_size, 0xcbf29ce484222325ULL);
}

void note(hot_entry *table, std::uint64_t key, std::int64_t now)
{
    hot_entry &e = table[key % hot_table_entries];
    e.key = key;
    e.since = now;
}

bool hot(const hot_entry *table, std::uint64_t key, std::int64_t now)
{
    const hot_entry &e = table[key % hot_table_entries];
    return e.key == key && now - e.since < hot_lifetime_ms;
}

} // namespace

void note_hot_handle(const nfs_handle &handle, std::int64_t now_ms)
{
    note(handles_seen, handle_key(handle), now_ms);
}

bool hot_handle(const nfs_handle &handle, std::int64_t now_ms)
{
    return hot(handles_seen, handle_key(handle), now_ms);
}

void forget_hot_objects()
{
    for (hot_entry &e : handles_seen)
        e = hot_entry{};
}

std::int64_t coarse_now_ms()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}
