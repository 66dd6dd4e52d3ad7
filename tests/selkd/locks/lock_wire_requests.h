// Hand-built argument and reply bytes of procedures 20 to 24, for the
// integration tests and the benchmark.  Written from the wire layout alone,
// independently of the daemon's coders.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "rpc.h"

namespace lockwire {

inline constexpr std::uint32_t program = 788585389;
inline constexpr std::uint32_t version = 1;
inline constexpr std::uint32_t proc_share = 20, proc_unshare = 21, proc_lock = 22, proc_remove_owner = 23,
                               proc_unlock = 24;

using Handle = std::array<unsigned char, 32>;

inline Handle handle(unsigned char fill, unsigned char byte17)
{
    Handle h{};
    h.fill(fill);
    h[17] = byte17;
    return h;
}

inline wire::Bytes bytes(const Handle &h)
{
    return wire::Bytes(h.begin(), h.end());
}

// Arguments of 20 and 21: 4, cookie, owner, handle, ignored opaque, mode, access.
inline wire::Bytes share_args(std::int32_t cookie, const std::string &owner, const wire::Bytes &handle, int mode,
                              int access, std::int32_t first = 4, const wire::Bytes &ignored = {})
{
    wire::Writer w;
    w.i32(first).i32(cookie).string(owner).opaque(handle).opaque(ignored).i32(mode).i32(access);
    return w.bytes();
}

// Arguments of 22: ignored, cookie, ignored, ignored, owner, handle, ignored
// opaque, ignored, offset, length.
inline wire::Bytes lock_args(std::int32_t cookie, const std::string &owner, const wire::Bytes &handle,
                             std::uint32_t offset, std::uint32_t length)
{
    wire::Writer w;
    w.i32(0x5151).i32(cookie).i32(-1).i32(77).string(owner).opaque(handle).opaque({9, 9, 9}).i32(3).u32(offset).u32(
        length);
    return w.bytes();
}

// Arguments of 24: ignored, cookie, owner, handle, ignored opaque, ignored,
// offset, length.
inline wire::Bytes unlock_args(std::int32_t cookie, const std::string &owner, const wire::Bytes &handle,
                               std::uint32_t offset, std::uint32_t length)
{
    wire::Writer w;
    w.i32(-7).i32(cookie).string(owner).opaque(handle).opaque({1}).i32(5).u32(offset).u32(length);
    return w.bytes();
}

// Argument of 23: the owner.
inline wire::Bytes remove_args(const std::string &owner)
{
    wire::Writer w;
    w.string(owner);
    return w.bytes();
}

// Results of 20 and 21: 4, cookie, stat, sequence.
inline wire::Bytes share_result(std::int32_t cookie, std::int32_t stat, std::uint32_t sequence)
{
    wire::Writer w;
    w.i32(4).i32(cookie).i32(stat).u32(sequence);
    return w.bytes();
}

// Results of 22 and 24: 4, cookie, stat.
inline wire::Bytes lock_result(std::int32_t cookie, std::int32_t stat)
{
    wire::Writer w;
    w.i32(4).i32(cookie).i32(stat);
    return w.bytes();
}

// A whole accepted reply: xid, REPLY, MSG_ACCEPTED, AUTH_NONE verifier,
// SUCCESS, results.
inline wire::Bytes accepted_reply(std::uint32_t xid, const wire::Bytes &results)
{
    wire::Writer w;
    w.u32(xid).u32(1).u32(0).u32(0).u32(0).u32(0).raw(results);
    return w.bytes();
}

} // namespace lockwire
