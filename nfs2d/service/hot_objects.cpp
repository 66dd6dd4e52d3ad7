// The direct-mapped table of recently served handles.
#include "hot_objects.h"

#include <time.h>

#include <atomic>

#include "bit_mix.h"

namespace {

// Read and written by every thread that serves requests, without a lock:
// a key and a time of two different notes read together only misplace a
// request (it runs on a worker, or once more on a server thread), since
// the table never decides what a request answers.
struct hot_entry {
    std::atomic<std::uint64_t> key{0};
    std::atomic<std::int64_t> since{0};
};
hot_entry handles_seen[hot_table_entries];
// How old a note is before it is written again: a small part of its life.
constexpr std::int64_t refresh_ms = 50;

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
    // A note of a moment ago stands: the threads that serve a hot handle
    // then only read its entry.
    const std::int64_t since = e.since.load(std::memory_order_relaxed);
    if (e.key.load(std::memory_order_relaxed) == key && now >= since && now - since < refresh_ms)
        return;
    e.since.store(now, std::memory_order_relaxed);
    e.key.store(key, std::memory_order_relaxed);
}

bool hot(const hot_entry *table, std::uint64_t key, std::int64_t now)
{
    const hot_entry &e = table[key % hot_table_entries];
    return e.key.load(std::memory_order_relaxed) == key && now - e.since.load(std::memory_order_relaxed) < hot_lifetime_ms;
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
    for (hot_entry &e : handles_seen) {
        e.key.store(0, std::memory_order_relaxed);
        e.since.store(0, std::memory_order_relaxed);
    }
}

std::int64_t coarse_now_ms()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}
