// Which object each kernel handle was last found to name: a lookup that
// checked the name on both sides of taking the handle records it, so that
// a later lookup whose one statx finds that same object (inode and birth
// time) before taking the same handle needs no second statx.
//
// A kernel handle names one object for the object's life (it holds the
// inode's generation), and two objects never share an inode number and a
// birth time, so the record proves the handle and the statx are of one
// object.  It proves nothing else: the name is still looked up as the
// caller each time (the kernel checks the permissions at both calls), and
// the attributes are those read now.  Bound: 4,096 records, direct-mapped
// by the handle's bytes, each replaced by the next handle in its place.
#include <sys/sysmacros.h>

#include <cstring>
#include <mutex>

#include "files_internal.h"

namespace files_detail {
namespace {

constexpr std::size_t slots = 4096;
constexpr unsigned longest_recorded = 32;

struct record {
    std::mutex lock;
    bool used = false;
    int type = 0;
    unsigned length = 0;
    unsigned char bytes[longest_recorded];
    dev_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t born_seconds = 0;
    std::uint32_t born_nanoseconds = 0;
};
record records[slots];

record &slot_of(const kernel_object_handle &handle)
{
    std::uint64_t h = 0xcbf29ce484222325ULL ^ static_cast<std::uint32_t>(handle.type);
    for (unsigned i = 0; i < handle.length; ++i)
        h = (h ^ handle.bytes[i]) * 0x100000001b3ULL;
    h ^= h >> 31;
    return records[h % slots];
}

bool usable(const struct statx &x, const kernel_object_handle &handle)
{
    return (x.stx_mask & STATX_BTIME) != 0 && (x.stx_mask & STATX_INO) != 0 && handle.length > 0
           && handle.length <= longest_recorded;
}

dev_t device_of(const struct statx &x) { return makedev(x.stx_dev_major, x.stx_dev_minor); }

} // namespace

void note_known_handle(const struct statx &x, const kernel_object_handle &handle)
{
    if (!usable(x, handle))
        return;
    record &r = slot_of(handle);
    std::lock_guard<std::mutex> hold(r.lock);
    r.used = true;
    r.type = handle.type;
    r.length = handle.length;
    std::memcpy(r.bytes, handle.bytes, handle.length);
    r.device = device_of(x);
    r.inode = x.stx_ino;
    r.born_seconds = x.stx_btime.tv_sec;
    r.born_nanoseconds = x.stx_btime.tv_nsec;
}

bool known_handle_of(const struct statx &x, const kernel_object_handle &handle)
{
    if (!usable(x, handle))
        return false;
    record &r = slot_of(handle);
    std::lock_guard<std::mutex> hold(r.lock);
    return r.used && r.type == handle.type && r.length == handle.length
           && std::memcmp(r.bytes, handle.bytes, handle.length) == 0 && r.device == device_of(x)
           && r.inode == x.stx_ino && r.born_seconds == x.stx_btime.tv_sec
           && r.born_nanoseconds == x.stx_btime.tv_nsec;
}

void forget_known_handles()
{
    for (record &r : records) {
        std::lock_guard<std::mutex> hold(r.lock);
        r.used = false;
    }
}

} // namespace files_detail
