// The direct-mapped table of descriptors of hot handles.
#include "open_handles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace {

// A slot's lock is held only to look at or change the slot, never across
// a system call that can wait: a descriptor that is let go of while in use
// is closed by its last user.
struct kept {
    std::mutex lock;
    nfs_handle handle{};
    int fd = -1;
    const export_table *table = nullptr;
    const export_entry *entry = nullptr;
    std::int64_t since = 0;
    unsigned users = 0;          // leases on fd
    bool retired = false;        // let go of: closed by its last user
};
kept table_of_kept[open_handle_entries];
std::atomic<std::size_t> kept_count{0};
std::size_t sweep_at = 0;        // the loop's

std::size_t slot_of(const nfs_handle &handle)
{
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char b : handle.bytes)
        h = (h ^ b) * 0x100000001b3ULL;
    h ^= h >> 29;
    return static_cast<std::size_t>(h % open_handle_entries);
}

// Lets go of the slot's descriptor, under its lock: the descriptor to
// close now, or -1 (none, or still in use).
int let_go(kept &k)
{
    if (k.fd < 0 || k.retired)
        return -1;
    kept_count.fetch_sub(1, std::memory_order_relaxed);
    k.entry = nullptr;
    k.table = nullptr;
    if (k.users > 0) {
        k.retired = true;
        return -1;
    }
    const int fd = k.fd;
    k.fd = -1;
    return fd;
}

void close_if(int fd)
{
    if (fd >= 0)
        close(fd);
}

bool serves(const kept &k, const nfs_handle &handle, const export_table &table, std::int64_t now_ms)
{
    return k.fd >= 0 && !k.retired && k.table == &table && now_ms - k.since < open_handle_lifetime_ms
           && std::memcmp(k.handle.bytes, handle.bytes, nfs_handle_size) == 0;
}

} // namespace

void kept_lease::end()
{
    if (owned_)
        close_if(fd);
    else if (slot_ >= 0) {
        kept &k = table_of_kept[slot_];
        int old = -1;
        {
            std::lock_guard<std::mutex> hold(k.lock);
            if (--k.users == 0 && k.retired) {
                old = k.fd;
                k.fd = -1;
                k.retired = false;
            }
        }
        close_if(old);
    }
    fd = -1;
    entry = nullptr;
    slot_ = -1;
    owned_ = false;
}

int kept_handle(const nfs_handle &handle, const export_table &table, std::int64_t now_ms, kept_lease &lease)
{
    lease.end();
    const std::size_t at = slot_of(handle);
    kept &k = table_of_kept[at];
    int old = -1;
    {
        std::lock_guard<std::mutex> hold(k.lock);
        if (serves(k, handle, table, now_ms)) {
            ++k.users;
            lease.fd = k.fd;
            lease.entry = k.entry;
            lease.slot_ = static_cast<int>(at);
            return 0;
        }
        if (k.fd >= 0 && now_ms - k.since >= open_handle_lifetime_ms)
            old = let_go(k);
    }
    close_if(old);
    int opened = -1;
    const export_entry *found = nullptr;
    const int error = open_handle(handle, table, found, opened);
    if (error != 0)
        return error;
    lease.fd = opened;
    lease.entry = found;
    std::lock_guard<std::mutex> hold(k.lock);
    if (k.fd >= 0 && (k.users > 0 || k.retired)) {
        // The slot's descriptor is in use: this one stays the lease's.
        lease.owned_ = true;
        return 0;
    }
    // The newer handle takes the slot; the older one's descriptor is idle.
    const int idle = let_go(k);
    if (idle >= 0)
        close(idle);
    k.handle = handle;
    k.fd = opened;
    k.table = &table;
    k.entry = found;
    k.since = now_ms;
    k.users = 1;
    k.retired = false;
    kept_count.fetch_add(1, std::memory_order_relaxed);
    lease.slot_ = static_cast<int>(at);
    return 0;
}

void drop_kept_handle(const nfs_handle &handle)
{
    kept &k = table_of_kept[slot_of(handle)];
    int old = -1;
    {
        std::lock_guard<std::mutex> hold(k.lock);
        if (k.fd >= 0 && !k.retired && std::memcmp(k.handle.bytes, handle.bytes, nfs_handle_size) == 0)
            old = let_go(k);
    }
    close_if(old);
}

void close_removed_handles()
{
    if (kept_count.load(std::memory_order_relaxed) == 0)
        return;
    for (kept &k : table_of_kept) {
        int old = -1;
        {
            std::lock_guard<std::mutex> hold(k.lock);
            struct stat st {};
            if (k.fd >= 0 && !k.retired && (fstat(k.fd, &st) != 0 || st.st_nlink == 0))
                old = let_go(k);
        }
        close_if(old);
    }
}

void close_expired_handles(std::int64_t now_ms, std::size_t how_many)
{
    for (std::size_t i = 0; i < how_many && kept_count.load(std::memory_order_relaxed) > 0; ++i) {
        kept &k = table_of_kept[sweep_at];
        sweep_at = (sweep_at + 1) % open_handle_entries;
        int old = -1;
        {
            std::lock_guard<std::mutex> hold(k.lock);
            if (k.fd >= 0 && now_ms - k.since >= open_handle_lifetime_ms)
                old = let_go(k);
        }
        close_if(old);
    }
}

void close_kept_handles()
{
    for (kept &k : table_of_kept) {
        int old;
        {
            std::lock_guard<std::mutex> hold(k.lock);
            old = let_go(k);
        }
        close_if(old);
    }
}

bool handles_kept()
{
    return kept_count.load(std::memory_order_relaxed) > 0;
}
