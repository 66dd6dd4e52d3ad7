// The bounded cache of descriptors opened as a caller: READ, WRITE and
// READDIR of a hot file pay no reopen (a reopen through /proc costs about
// three microseconds here, as much as the rest of the call).
//
// Bound: 256 descriptors (one per slot, direct-mapped by a hash of object,
// identity and mode).  A descriptor serves one (file, identity, mode) for
// at most 2 seconds after it was opened, and only while the file's mode,
// owner and group are those it was opened under: a change of permissions
// takes effect at once for those, and within 2 seconds for any other
// (an ACL, say).  Expired descriptors are closed as calls pass by (one slot
// is looked at per call) and by files_release_idle; a removed file's are
// closed at its REMOVE, so that none keeps its space from being freed.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "files.h"
#include "files_internal.h"

namespace files_detail {
namespace {

constexpr std::size_t cache_slots = 256;
constexpr std::int64_t cache_lifetime_ms = 2000;

struct slot {
    std::mutex lock;
    bool used = false;
    dev_t device = 0;
    ino_t inode = 0;
    open_mode mode = open_mode::read;
    caller_identity who;
    mode_t file_mode = 0;
    uid_t owner = 0;
    gid_t group = 0;
    int fd = -1;
    std::int64_t since = 0;
};

slot slots[cache_slots];
std::atomic<std::size_t> sweep_cursor{0};

std::int64_t now_ms()
{
    struct timespec t {};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

std::uint64_t mix(std::uint64_t h, std::uint64_t v)
{
    h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
}

std::size_t slot_of(const struct stat &st, open_mode mode, const caller_identity &who)
{
    std::uint64_t h = mix(st.st_dev, st.st_ino);
    h = mix(h, static_cast<std::uint64_t>(mode));
    h = mix(h, (static_cast<std::uint64_t>(who.uid) << 32) | who.gid);
    for (unsigned i = 0; i < who.group_count && i < max_caller_groups; ++i)
        h = mix(h, who.groups[i]);
    h ^= h >> 29;
    h *= 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 32;
    return static_cast<std::size_t>(h % cache_slots);
}

bool serves(const slot &s, const struct stat &st, open_mode mode, const caller_identity &who, std::int64_t now)
{
    return s.used && s.device == st.st_dev && s.inode == st.st_ino && s.mode == mode && s.file_mode == st.st_mode &&
           s.owner == st.st_uid && s.group == st.st_gid && now - s.since < cache_lifetime_ms &&
           same_identity(s.who, who);
}

// Empties a slot (its lock held); returns the descriptor to close after
// the lock is let go.
int empty_slot(slot &s)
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

void put(const struct stat &st, open_mode mode, const caller_identity &who, int fd, std::int64_t since)
{
    slot &s = slots[slot_of(st, mode, who)];
    int old;
    {
        std::lock_guard<std::mutex> hold(s.lock);
        old = empty_slot(s);
        s.used = true;
        s.device = st.st_dev;
        s.inode = st.st_ino;
        s.mode = mode;
        s.who = who;
        s.file_mode = st.st_mode;
        s.owner = st.st_uid;
        s.group = st.st_gid;
        s.fd = fd;
        s.since = since;
    }
    close_if(old);
}

// Looks at one slot in turn and closes its descriptor when it has expired.
void sweep_one(std::int64_t now)
{
    slot &s = slots[sweep_cursor.fetch_add(1, std::memory_order_relaxed) % cache_slots];
    int old = -1;
    if (s.lock.try_lock()) {
        if (s.used && now - s.since >= cache_lifetime_ms)
            old = empty_slot(s);
        s.lock.unlock();
    }
    close_if(old);
}

int open_flags(open_mode mode)
{
    switch (mode) {
    case open_mode::read: return O_RDONLY;
    // Version 2 answers a WRITE only once the data is on stable storage.
    case open_mode::write: return O_WRONLY | O_DSYNC;
    case open_mode::directory: return O_RDONLY | O_DIRECTORY;
    }
    return O_RDONLY;
}

} // namespace

int open_for(int path_fd, const struct stat &st, open_mode mode, opened &result)
{
    const caller_identity &who = current_identity();
    const std::int64_t now = now_ms();
    sweep_one(now);
    slot &s = slots[slot_of(st, mode, who)];
    {
        std::lock_guard<std::mutex> hold(s.lock);
        if (serves(s, st, mode, who, now)) {
            result.since = s.since;
            if (mode == open_mode::directory) {
                result.fd = s.fd;
                s.used = false;
                s.fd = -1;
                return 0;
            }
            result.fd = ::fcntl(s.fd, F_DUPFD_CLOEXEC, 0);
            return result.fd >= 0 ? 0 : errno;
        }
    }
    if (int rc = take_identity())
        return rc;
    fd_path path(path_fd);
    int fd = ::open(path.text, open_flags(mode) | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return errno;
    result.fd = fd;
    result.since = now;
    if (mode != open_mode::directory) {
        int kept = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (kept >= 0)
            put(st, mode, who, kept, now);
    }
    return 0;
}

void give_back(const opened &directory, const struct stat &st)
{
    if (directory.fd < 0)
        return;
    if (now_ms() - directory.since >= cache_lifetime_ms) {
        ::close(directory.fd);
        return;
    }
    put(st, open_mode::directory, current_identity(), directory.fd, directory.since);
}

void forget_object(dev_t device, ino_t inode)
{
    for (auto &s : slots) {
        int old = -1;
        {
            std::lock_guard<std::mutex> hold(s.lock);
            if (s.used && s.device == device && s.inode == inode)
                old = empty_slot(s);
        }
        close_if(old);
    }
}

} // namespace files_detail

void files_release_idle()
{
    const std::int64_t now = files_detail::now_ms();
    for (auto &s : files_detail::slots) {
        int old = -1;
        {
            std::lock_guard<std::mutex> hold(s.lock);
            if (s.used && now - s.since >= files_detail::cache_lifetime_ms)
                old = files_detail::empty_slot(s);
        }
        files_detail::close_if(old);
    }
}
