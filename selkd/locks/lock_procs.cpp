// Procedures 20 to 24: the coders of lock_request and the call of the
// manager.  The dispatcher decodes into lock_request, calls
// run_lock_procedure and encodes the reply from lock_request.  The share,
// lock and unlock decoders first try the whole record at once
// (lock_arguments.h) and otherwise go field by field.
#include <rpc/rpc.h>

#include <cstdint>
#include <cstring>

#include "handlers.h"
#include "lock_arguments.h"
#include "lock_tables.h"
#include "selkd_common.h"

static_assert(selkd_handle_size == file_handle_size);
static_assert(lock_owner_max == owner_name_max);

lock_request_record lock_request;

namespace {

constexpr int fixed_share_word = 4;

// Signed 32-bit view of an offset or length, for the "%ld" trace lines.
long as_signed(std::uint32_t v)
{
    return static_cast<std::int32_t>(v);
}

// The fixed first word: decoding fails on any other value.
bool_t xdr_fixed_word(XDR *xdrs)
{
    int word = fixed_share_word;
    if (!xdr_int(xdrs, &word))
        return FALSE;
    return word == fixed_share_word;
}

// An int that is read and dropped (encoded as 0).
bool_t xdr_ignored_int(XDR *xdrs)
{
    int word = 0;
    return xdr_int(xdrs, &word);
}

bool_t xdr_word(XDR *xdrs, std::int32_t *v)
{
    return xdr_int32_t(xdrs, v);
}

bool_t xdr_uword(XDR *xdrs, std::uint32_t *v)
{
    return xdr_uint32_t(xdrs, v);
}

// string<17> straight into the fixed owner field; the field changes only when
// the whole string has been read.
bool_t xdr_owner(XDR *xdrs, char *owner)
{
    u_int length = 0;
    if (xdrs->x_op == XDR_ENCODE) {
        length = static_cast<u_int>(strnlen(owner, lock_owner_max + 1));
        if (length > static_cast<u_int>(lock_owner_max))
            return FALSE;
        return xdr_u_int(xdrs, &length) && xdr_opaque(xdrs, owner, length);
    }
    if (!xdr_u_int(xdrs, &length) || length > static_cast<u_int>(lock_owner_max))
        return FALSE;
    char text[lock_owner_max + 1] = {};
    if (!xdr_opaque(xdrs, text, length))
        return FALSE;
    std::memcpy(owner, text, sizeof text);
    return TRUE;
}

// opaque<32> into a 32-byte field.  A shorter handle is completed with zero
// bytes; the field changes only when the whole handle has been read.
bool_t xdr_handle(XDR *xdrs, unsigned char *handle)
{
    u_int length = selkd_handle_size;
    if (xdrs->x_op == XDR_ENCODE)
        return xdr_u_int(xdrs, &length) && xdr_opaque(xdrs, reinterpret_cast<char *>(handle), length);
    if (!xdr_u_int(xdrs, &length) || length > static_cast<u_int>(selkd_handle_size))
        return FALSE;
    unsigned char bytes[selkd_handle_size] = {};
    if (!xdr_opaque(xdrs, reinterpret_cast<char *>(bytes), length))
        return FALSE;
    std::memcpy(handle, bytes, sizeof bytes);
    return TRUE;
}

// opaque<32> that is read into scratch space and dropped (encoded empty).
bool_t xdr_ignored_handle(XDR *xdrs)
{
    u_int length = 0;
    if (!xdr_u_int(xdrs, &length) || length > static_cast<u_int>(selkd_handle_size))
        return FALSE;
    char scratch[selkd_handle_size];
    return xdr_opaque(xdrs, scratch, length);
}

} // namespace

bool_t xdr_share(XDR *xdrs, lock_request_record *r)
{
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    SELKD_TRACE(2, "selkd: [xdr_share] called for %s, ofs = %ld, len = %ld\n", r->owner, as_signed(r->offset),
                as_signed(r->length));
    SELKD_TRACE(2, "selkd:             mode = %u, access = %u, stat = %u, sequence = %u\n",
                static_cast<unsigned>(r->mode), static_cast<unsigned>(r->access), static_cast<unsigned>(r->stat),
                static_cast<unsigned>(r->sequence));
    if (!decode_whole_lock_arguments(xdrs, r, lock_arguments_layout::share) &&
        (!xdr_fixed_word(xdrs) || !xdr_word(xdrs, &r->cookie) || !xdr_owner(xdrs, r->owner) ||
         !xdr_handle(xdrs, r->file_handle) || !xdr_ignored_handle(xdrs) || !xdr_word(xdrs, &r->mode) ||
         !xdr_word(xdrs, &r->access)))
        return FALSE;
    SELKD_TRACE(1, "selkd: [xdr_share] returns (1)\n");
    return TRUE;
}

bool_t xdr_lock(XDR *xdrs, lock_request_record *r)
{
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    SELKD_TRACE(1, "selkd: [xdr_lock] called by %s\n", r->owner);
    SELKD_TRACE(2, "selkd:            ofs = %ul, len = %ul\n", static_cast<unsigned>(r->offset),
                static_cast<unsigned>(r->length));
    if (!decode_whole_lock_arguments(xdrs, r, lock_arguments_layout::lock) &&
        (!xdr_ignored_int(xdrs) || !xdr_word(xdrs, &r->cookie) || !xdr_ignored_int(xdrs) ||
         !xdr_ignored_int(xdrs) || !xdr_owner(xdrs, r->owner) || !xdr_handle(xdrs, r->file_handle) ||
         !xdr_ignored_handle(xdrs) || !xdr_ignored_int(xdrs) || !xdr_uword(xdrs, &r->offset) ||
         !xdr_uword(xdrs, &r->length)))
        return FALSE;
    SELKD_TRACE(2, "selkd: [xdr_lock] returns (1)\n");
    return TRUE;
}

bool_t xdr_unlock(XDR *xdrs, lock_request_record *r)
{
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    SELKD_TRACE(1, "selkd: [xdr_unlock] called by %s\n", r->owner);
    SELKD_TRACE(2, "selkd:              ofs = %ul, len = %ul\n", static_cast<unsigned>(r->offset),
                static_cast<unsigned>(r->length));
    if (!decode_whole_lock_arguments(xdrs, r, lock_arguments_layout::unlock) &&
        (!xdr_ignored_int(xdrs) || !xdr_word(xdrs, &r->cookie) || !xdr_owner(xdrs, r->owner) ||
         !xdr_handle(xdrs, r->file_handle) || !xdr_ignored_handle(xdrs) || !xdr_ignored_int(xdrs) ||
         !xdr_uword(xdrs, &r->offset) || !xdr_uword(xdrs, &r->length)))
        return FALSE;
    SELKD_TRACE(2, "selkd: [xdr_unlock] returns (1)\n");
    return TRUE;
}

bool_t xdr_get_lock_name(XDR *xdrs, lock_request_record *r)
{
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    SELKD_TRACE(1, "selkd: [xdr_get_lock_name] called\n");
    return xdr_owner(xdrs, r->owner);
}

bool_t xdr_shareres(XDR *xdrs, lock_request_record *r)
{
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    SELKD_TRACE(1, "selkd: [xdr_shareres] called by %s\n", r->owner);
    if (!xdr_fixed_word(xdrs) || !xdr_word(xdrs, &r->cookie) || !xdr_word(xdrs, &r->stat))
        return FALSE;
    if (xdrs->x_op == XDR_ENCODE)
        ++r->sequence;  // every share reply encoded counts, replays included
    if (!xdr_uword(xdrs, &r->sequence))
        return FALSE;
    SELKD_TRACE(1, "selkd: [xdr_shareres] returns (1)\n");
    return TRUE;
}

bool_t xdr_res(XDR *xdrs, lock_request_record *r)
{
    if (xdrs->x_op == XDR_FREE)
        return TRUE;
    SELKD_TRACE(2, "selkd: [xdr_res] called\n");
    if (!xdr_fixed_word(xdrs) || !xdr_word(xdrs, &r->cookie) || !xdr_word(xdrs, &r->stat))
        return FALSE;
    SELKD_TRACE(1, "selkd: [xdr_res] returns (1)\n");
    return TRUE;
}

void run_lock_procedure(int procedure, std::uint32_t client)
{
    lock_request_record &r = lock_request;
    int result = process_lock_request(procedure, r.owner, r.file_handle, r.access, r.mode, r.offset, r.length,
                                      r.cookie, client);
    if (procedure == request_remove_owner)
        return;
    r.stat = result == 1 ? 0 : 1;
    if (procedure == request_share || procedure == request_unshare)
        SELKD_TRACE(1, "selkd: [create_spool] lock status = %s\n", result == 1 ? "true" : "false");
    else
        SELKD_TRACE(1, "selkd: [create_spool/check_lock] lock status = %s\n", result == 1 ? "true" : "false");
}
