// The cache of descriptors opened from handles (see handle_cache.h).
//
// Bound: 1,024 descriptors, or a quarter of the process's descriptor
// limit (RLIMIT_NOFILE, read at first use) when that is lower; one per
// slot, direct-mapped by the handle's check bytes (random under the key).
// A descriptor serves for at most 2 seconds after it was opened, so that a
// file removed by someone else is not held open (its space not freed) for
// longer than that while calls go on; one slot is looked at per call and
// closed when expired, handles_release_idle closes all expired ones, and a
// new export table empties the cache.  A removed file is found at every
// hit too (no links left: ESTALE), since an open descriptor outlives its
// file's last name.
#include "handle_cache.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "handles_internal.h"

namespace handles_detail {
namespace {

constexpr std::size_t max_slots = 1024;
constexpr std::int64_t lifetime_ms = 2000;

struct slot {
    std::mutex lock;
    bool used = false;
    unsigned char bytes[nfs_handle_size];
    int fd = -1;
    dev_t root_device = 0;
    ino_t root_inode = 0;
    std::int64_t since = 0;
};

slot slots[max_slots];
std::atomic<std::size_t> sweep_cursor{0};

std::size_t usable_slots()
{
    static const std::size_t usable = [] {
        struct rlimit limit {};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
            return max_slots;
        std::size_t quarter = static_cast<std::size_t>(limit.rlim_cur / 4);
        return quarter < 1 ? std::size_t{1} : quarter < max_slots ? quarter : max_slots;
    }();
    return usable;
}

std::int64_t now_ms()
{
    struct timespec t {};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

slot &slot_of(const nfs_handle &handle)
{
    std::uint64_t h = 0;
    std::memcpy(&h, handle.bytes + handle_check_offset, sizeof h);
    return slots[h % usable_slots()];
}

int empty(slot &s)
{
    int fd = s.used ? s.fd : -1;
    s.used = false;
    s.fd = -1;
    return fd;
}

void close_if(int fd)
{
    if (fd >= 0)
        ::close(fd);
}

void sweep_one(std::int64_t now)
{
    slot &s = slots[sweep_cursor.fetch_add(1, std::memory_order_relaxed) % usable_slots()];
    int old = -1;
    if (s.lock.try_lock()) {
        if (s.used && now - s.since >= lifetime_ms)
            old = empty(s);
        s.lock.unlock();
    }
    close_if(old);
}

} // namespace

int cached_handle(const nfs_handle &handle, dev_t &root_device, ino_t &root_inode)
{
    const std::int64_t now = now_ms();
    sweep_one(now);
    slot &s = slot_of(handle);
    std::lock_guard<std::mutex> hold(s.lock);
    if (!s.used || std::memcmp(s.bytes, handle.bytes, nfs_handle_size) != 0 || now - s.since >= lifetime_ms)
        return -1;
    root_device = s.root_device;
    root_inode = s.root_inode;
    return ::fcntl(s.fd, F_DUPFD_CLOEXEC, 0);
}

void cache_handle(const nfs_handle &handle, int fd, dev_t root_device, ino_t root_inode)
{
    int kept = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (kept < 0)
        return;
    slot &s = slot_of(handle);
    int old;
    {
        std::lock_guard<std::mutex> hold(s.lock);
        old = empty(s);
        s.used = true;
        std::memcpy(s.bytes, handle.bytes, nfs_handle_size);
        s.fd = kept;
        s.root_device = root_device;
        s.root_inode = root_inode;
        s.since = now_ms();
    }
    close_if(old);
}

void uncache_handle(const nfs_handle &handle)
{
    slot &s = slot_of(handle);
    int old = -1;
    {
        std::lock_guard<std::mutex> hold(s.lock);
        if (s.used && std::memcmp(s.bytes, handle.bytes, nfs_handle_size) == 0)
            old = empty(s);
    }
    close_if(old);
}

void clear_handle_cache()
{
    for (auto &s : slots) {
        int old;
        {
            std::lock_guard<std::mutex> hold(s.lock);
            old = empty(s);
        }
        close_if(old);
    }
}

} // namespace handles_detail

void handles_release_idle()
{
    const std::int64_t now = handles_detail::now_ms();
    for (auto &s : handles_detail::slots) {
        int old = -1;
        {
            std::lock_guard<std::mutex> hold(s.lock);
            if (s.used && now - s.since >= handles_detail::lifetime_ms)
                old = handles_detail::empty(s);
        }
        handles_detail::close_if(old);
    }
}
