// The record of which object a kernel handle names: a lookup may skip its
// second statx only for the very handle and object recorded together.
#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <functional>
#include <vector>

#include "files_internal.h"

namespace {

// Feeds made-up statx results and handles to the record of known handles and checks when it
// answers yes. object and handle_of build the inputs without touching a file system. The test
// notes one pair, then changes one detail at a time and expects a miss each time. The record
// outlives a single call, so the test empties it at the start and again at the end.
struct statx object(std::uint64_t inode, std::int64_t born)
{
    struct statx x {};
    x.stx_mask = STATX_BASIC_STATS | STATX_BTIME;
    x.stx_dev_major = 8;
    x.stx_dev_minor = 1;
    x.stx_ino = inode;
    x.stx_btime.tv_sec = born;
    x.stx_btime.tv_nsec = 500;
    return x;
}

// The bytes count up from fill, so handle_of(7) holds 7 to 14, and different fills give different
// handles.
kernel_object_handle handle_of(unsigned char fill, int type = 1, unsigned length = 8)
{
    kernel_object_handle h;
    h.type = type;
    h.length = length;
    for (unsigned i = 0; i < length; ++i)
        h.bytes[i] = static_cast<unsigned char>(fill + i);
    return h;
}

TEST(FilesKnownHandles, OnlyTheRecordedHandleAndObjectMatch)
{
    using files_detail::known_handle_of;
    files_detail::forget_known_handles();
    const struct statx seen = object(42, 1000);
    const kernel_object_handle handle = handle_of(7);
    EXPECT_FALSE(known_handle_of(seen, handle));
    files_detail::note_known_handle(seen, handle);
    EXPECT_TRUE(known_handle_of(seen, handle));

    struct Case {
        const char *what;
        // Each change gets fresh copies of the recorded pair, so exactly one detail differs per
        // case.
        std::function<void(struct statx &, kernel_object_handle &)> change;
    };
    const std::vector<Case> cases = {
        {"another inode", [](struct statx &x, kernel_object_handle &) { x.stx_ino = 43; }},
        {"the same inode number born later (reused)", [](struct statx &x, kernel_object_handle &) { x.stx_btime.tv_sec += 1; }},
        {"a birth a nanosecond apart", [](struct statx &x, kernel_object_handle &) { x.stx_btime.tv_nsec += 1; }},
        {"another device", [](struct statx &x, kernel_object_handle &) { x.stx_dev_minor = 2; }},
        {"no birth time known", [](struct statx &x, kernel_object_handle &) { x.stx_mask &= ~STATX_BTIME; }},
        {"another handle's bytes", [](struct statx &, kernel_object_handle &h) { h.bytes[3] ^= 1; }},
        {"another handle type", [](struct statx &, kernel_object_handle &h) { h.type = 2; }},
        {"a shorter handle", [](struct statx &, kernel_object_handle &h) { h.length = 7; }},
    };
    for (const Case &c : cases) {
        struct statx x = seen;
        kernel_object_handle h = handle;
        c.change(x, h);
        EXPECT_FALSE(known_handle_of(x, h)) << c.what;
    }

    // Without a birth time nothing is recorded; a new record of the same
    // handle for another object replaces the old one.
    struct statx unborn = object(50, 0);
    unborn.stx_mask &= ~STATX_BTIME;
    files_detail::note_known_handle(unborn, handle_of(9));
    // With the bit back the object could match again, so the miss shows that the note itself was
    // dropped.
    unborn.stx_mask |= STATX_BTIME;
    EXPECT_FALSE(known_handle_of(unborn, handle_of(9)));
    // The same handle now belongs to inode 44, and the pair with inode 42 must stop matching.
    files_detail::note_known_handle(object(44, 2000), handle);
    EXPECT_FALSE(known_handle_of(seen, handle));
    EXPECT_TRUE(known_handle_of(object(44, 2000), handle));

    files_detail::forget_known_handles();
    EXPECT_FALSE(known_handle_of(object(44, 2000), handle));
}

} // namespace
