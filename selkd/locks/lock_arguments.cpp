// Share, lock and unlock arguments taken in one piece from a memory
// stream's buffer: a few bounds checks instead of a library call per field.
#include "lock_arguments.h"

#include <cstdint>
#include <cstring>

namespace {

using stream_ops = decltype(XDR::x_ops);

// The operations of a memory stream over an aligned buffer, the only kind
// whose x_inline hands out its bytes and whose position can be set back.
stream_ops memory_stream_ops()
{
    static const stream_ops ops = [] {
        alignas(8) static char buffer[8];
        XDR probe;
        xdrmem_create(&probe, buffer, sizeof buffer, XDR_DECODE);
        return probe.x_ops;
    }();
    return ops;
}

std::uint32_t word_at(const unsigned char *p)
{
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Bytes of an opaque or string of n bytes on the wire.
u_int padded(std::uint32_t n)
{
    return static_cast<u_int>((n + 3) & ~3u);
}

// The next n bytes of the stream, or nullptr when fewer are left.
const unsigned char *take(XDR *xdrs, u_int n)
{
    return reinterpret_cast<const unsigned char *>(XDR_INLINE(xdrs, n));
}

bool give_up(XDR *xdrs, u_int start)
{
    XDR_SETPOS(xdrs, start);
    return false;
}

} // namespace

bool decode_whole_lock_arguments(XDR *xdrs, lock_request_record *r, lock_arguments_layout layout)
{
    if (xdrs->x_op != XDR_DECODE || xdrs->x_ops != memory_stream_ops())
        return false;
    const u_int start = XDR_GETPOS(xdrs);

    // Words before the owner: share: the fixed 4 and the cookie; lock: one
    // ignored word, the cookie, two ignored words; unlock: one ignored word
    // and the cookie.  Then the owner's length word.
    const u_int head_words = layout == lock_arguments_layout::lock ? 4 : 2;
    const unsigned char *p = take(xdrs, head_words * 4 + 4);
    if (!p)
        return give_up(xdrs, start);
    if (layout == lock_arguments_layout::share && word_at(p) != 4)
        return give_up(xdrs, start);
    const std::int32_t cookie = static_cast<std::int32_t>(word_at(p + 4));
    const std::uint32_t owner_length = word_at(p + head_words * 4);
    if (owner_length > static_cast<std::uint32_t>(lock_owner_max))
        return give_up(xdrs, start);

    // The owner's bytes and the handle's length word.
    const unsigned char *owner = take(xdrs, padded(owner_length) + 4);
    if (!owner)
        return give_up(xdrs, start);
    const std::uint32_t handle_length = word_at(owner + padded(owner_length));
    if (handle_length > static_cast<std::uint32_t>(selkd_handle_size))
        return give_up(xdrs, start);

    // The handle's bytes and the ignored opaque's length word.
    const unsigned char *handle = take(xdrs, padded(handle_length) + 4);
    if (!handle)
        return give_up(xdrs, start);
    const std::uint32_t ignored_length = word_at(handle + padded(handle_length));
    if (ignored_length > static_cast<std::uint32_t>(selkd_handle_size))
        return give_up(xdrs, start);

    // The ignored opaque's bytes and the words after it: share: mode and
    // access; lock and unlock: one ignored word, offset and length.
    const u_int tail_words = layout == lock_arguments_layout::share ? 2 : 3;
    const unsigned char *rest = take(xdrs, padded(ignored_length) + tail_words * 4);
    if (!rest)
        return give_up(xdrs, start);
    const unsigned char *tail = rest + padded(ignored_length);

    // Everything is there: the fields change now, as the field-by-field
    // decoder leaves them.  Owner and handle are completed with zero bytes.
    r->cookie = cookie;
    char owner_text[lock_owner_max + 1] = {};
    std::memcpy(owner_text, owner, owner_length);
    std::memcpy(r->owner, owner_text, sizeof owner_text);
    unsigned char handle_bytes[selkd_handle_size] = {};
    std::memcpy(handle_bytes, handle, handle_length);
    std::memcpy(r->file_handle, handle_bytes, sizeof handle_bytes);
    if (layout == lock_arguments_layout::share) {
        r->mode = static_cast<std::int32_t>(word_at(tail));
        r->access = static_cast<std::int32_t>(word_at(tail + 4));
    } else {
        r->offset = word_at(tail + 4);
        r->length = word_at(tail + 8);
    }
    return true;
}
