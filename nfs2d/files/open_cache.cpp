// The bounded cache of descriptors opened as a caller: READ, WRITE and
// READDIR of a hot file pay no reopen (a reopen through /proc costs about
// three microseconds here, as much as the rest of the call), and READ and
// WRITE share the cached descriptor without a dup.
//
// Bound: 256 descriptors, or an eighth of RLIMIT_NOFILE as it is at the
// first call when that is lower (one per slot, direct-mapped by a hash of
// object, identity and mode; a directory may use four neighbouring
// slots).  A descriptor serves one (file, identity,
// mode) for at most 2 seconds after it was opened, and only while the
// file's mode, owner and group are those it was opened under: a change of
// permissions takes effect at once for those, and within 2 seconds for any
// other (an ACL, say).  Expired descriptors are let go as calls pass by (one
// slot is looked at per call) and by files_release_idle; a removed file's
// at its REMOVE, so that none keeps its space from being freed.
#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "files.h"
#include "files_internal.h"

namespace files_detail {

open_file::~open_file()
{
    if (fd >= 0)
        ::close(fd);
}

namespace {

constexpr std::size_t max_slots = 256;
constexpr std::int64_t cache_lifetime_ms = 2000;

struct slot {
    std::shared_mutex lock;
    opened file;                  // empty: the slot is free
    dev_t device = 0;
    ino_t inode = 0;
    open_mode mode = open_mode::read;
    caller_identity who;
    mode_t file_mode = 0;
    uid_t owner = 0;
    gid_t group = 0;
};

slot slots[max_slots];
std::atomic<std::size_t> sweep_cursor{0};

// An eighth of the descriptor limit at most, so that the cache never takes
// the descriptors that sockets and handles need.
std::size_t usable_slots()
{
    static const std::size_t usable = [] {
        struct rlimit limit {};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
            return max_slots;
        std::size_t eighth = static_cast<std::size_t>(limit.rlim_cur / 8);
        return eighth < 1 ? std::size_t{1} : eighth < max_slots ? eighth : max_slots;
    }();
    return usable;
}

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

std::size_t index_of(const struct stat &st, open_mode mode, const caller_identity &who)
{
    std::uint64_t h = mix(st.st_dev, st.st_ino);
    h = mix(h, static_cast<std::uint64_t>(mode));
    h = mix(h, (static_cast<std::uint64_t>(who.uid) << 32) | who.gid);
    for (unsigned i = 0; i < who.group_count && i < max_caller_groups; ++i)
        h = mix(h, who.groups[i]);
    h ^= h >> 29;
    h *= 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 32;
    return static_cast<std::size_t>(h % usable_slots());
}

// A directory's descriptor serves one call at a time (its position is the
// call's), so concurrent listings of one directory by one identity each
// keep one of their own, in this many neighbouring slots.
constexpr std::size_t directory_ways = 4;

slot &slot_at(std::size_t index, std::size_t way) { return slots[(index + way) % usable_slots()]; }

bool serves(const slot &s, const struct stat &st, open_mode mode, const caller_identity &who, std::int64_t now)
{
    return s.file && s.device == st.st_dev && s.inode == st.st_ino && s.mode == mode && s.file_mode == st.st_mode &&
           s.owner == st.st_uid && s.group == st.st_gid && now - s.file->since < cache_lifetime_ms &&
           same_identity(s.who, who);
}

void put_in(slot &s, const struct stat &st, open_mode mode, const caller_identity &who, opened file)
{
    opened old;
    {
        std::unique_lock<std::shared_mutex> hold(s.lock);
        old = std::move(s.file);
        s.file = std::move(file);
        s.device = st.st_dev;
        s.inode = st.st_ino;
        s.mode = mode;
        s.who = who;
        s.file_mode = st.st_mode;
        s.owner = st.st_uid;
        s.group = st.st_gid;
    }
    // `old` closes here, outside the lock, if no call still uses it.
}

void put(const struct stat &st, open_mode mode, const caller_identity &who, opened file)
{
    put_in(slot_at(index_of(st, mode, who), 0), st, mode, who, std::move(file));
}

// Looks at one slot in turn and lets its descriptor go when it has expired.
void sweep_one(std::int64_t now)
{
    slot &s = slots[sweep_cursor.fetch_add(1, std::memory_order_relaxed) % usable_slots()];
    opened old;
    if (s.lock.try_lock()) {
        if (s.file && now - s.file->since >= cache_lifetime_ms)
            old = std::move(s.file);
        s.lock.unlock();
    }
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
    const std::size_t index = index_of(st, mode, who);
    slot &s = slot_at(index, 0);
    if (mode == open_mode::directory) {
        for (std::size_t way = 0; way < directory_ways; ++way) {
            slot &d = slot_at(index, way);
            std::unique_lock<std::shared_mutex> hold(d.lock);
            if (serves(d, st, mode, who, now)) {
                result = std::move(d.file);
                return 0;
            }
        }
    } else {
        std::shared_lock<std::shared_mutex> hold(s.lock);
        if (serves(s, st, mode, who, now)) {
            result = s.file;
            return 0;
        }
    }
    if (int rc = take_identity())
        return rc;
    fd_path path(path_fd);
    int fd = ::open(path.text, open_flags(mode) | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return errno;
    result = std::make_shared<open_file>(fd, now);
    if (mode != open_mode::directory)
        put(st, mode, who, result);
    return 0;
}

void give_back(opened directory, const struct stat &st)
{
    const std::int64_t now = now_ms();
    if (!directory || now - directory->since >= cache_lifetime_ms)
        return;
    const caller_identity &who = current_identity();
    const std::size_t index = index_of(st, open_mode::directory, who);
    // The first free or expired of the directory's slots, else its first.
    for (std::size_t way = 0; way < directory_ways; ++way) {
        slot &d = slot_at(index, way);
        bool free;
        {
            std::shared_lock<std::shared_mutex> hold(d.lock);
            free = !d.file || now - d.file->since >= cache_lifetime_ms;
        }
        if (free) {
            put_in(d, st, open_mode::directory, who, std::move(directory));
            return;
        }
    }
    put_in(slot_at(index, 0), st, open_mode::directory, who, std::move(directory));
}

void forget_object(dev_t device, ino_t inode)
{
    for (auto &s : slots) {
        opened old;
        std::unique_lock<std::shared_mutex> hold(s.lock);
        if (s.file && s.device == device && s.inode == inode)
            old = std::move(s.file);
        hold.unlock();
    }
}

} // namespace files_detail

void files_release_idle()
{
    const std::int64_t now = files_detail::now_ms();
    for (auto &s : files_detail::slots) {
        files_detail::opened old;
        std::unique_lock<std::shared_mutex> hold(s.lock);
        if (s.file && now - s.file->since >= files_detail::cache_lifetime_ms)
            old = std::move(s.file);
        hold.unlock();
    }
}
