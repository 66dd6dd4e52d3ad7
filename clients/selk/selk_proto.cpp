/*
 * Lays out the wire records of the service procedures and converts credentials and handles to and
 * from their byte forms. Each coder runs one field sequence for both encoding and decoding: the
 * XDR stream's x_op decides whether a field is written from the struct or filled in, so the order
 * of calls is the wire order. The first failing field ends a coder with false, and a decoded
 * struct may then be partly filled. Credentials have to be built before the authentication
 * arguments are encoded, since the coder sends them as they are.
 */
#include "selk_proto.h"

#include "client_common.h"
#include "xdr_text.h"

namespace selk {

using client::xdr_bounded;
using client::xdr_fixed;

const char *auth_status_name(int s) {
    switch (s) {
    case auth_ok: return "ok";
    case auth_refused: return "refused";
    case auth_no_printer: return "no_printer";
    case auth_new_address: return "new_address";
    default: return "unknown";
    }
}

// The clear form takes user + password + 4 bytes, so the two texts together may have at most 60
// bytes. On failure `scrambled` is left empty.
bool build_credentials(const std::string &user, const std::string &password, unsigned char seed,
                       std::string &scrambled) {
    std::string clear(2, '\0');
    clear += user;
    clear += '\0';
    clear += password;
    clear += '\0';
    scrambled.clear();
    if (clear.size() > credentials_max) {
        // The clear copy holds the password, so it is wiped on this early return as well as on the
        // normal path.
        client::wipe(clear);
        return false;
    }
    // `p` carries the previous scrambled byte, not the clear one. With seed 0x21 and user "a", the
    // clear bytes 00 00 61 00 become 21 21 40 40.
    unsigned char p = seed;
    for (char ch : clear) {
        unsigned char s = static_cast<unsigned char>(static_cast<unsigned char>(ch) ^ p);
        scrambled += static_cast<char>(s);
        p = s;
    }
    client::wipe(clear);
    return true;
}

// Returns the whole clear field, including the two leading bytes and both zero terminators;
// splitting it is left to the caller. The chain follows the scrambled input: 21 21 40 with seed
// 0x21 gives 00 00 61.
std::string descramble(const std::string &scrambled, unsigned char seed) {
    std::string clear;
    unsigned char p = seed;
    for (char ch : scrambled) {
        unsigned char s = static_cast<unsigned char>(ch);
        clear += static_cast<char>(s ^ p);
        p = s;
    }
    return clear;
}

bool space_padded(const std::string &text, unsigned width, std::string &out) {
    // This check also keeps the subtraction below from wrapping around; on failure `out` is not
    // touched.
    if (text.size() > width) return false;
    out = text + std::string(width - text.size(), ' ');
    return true;
}

namespace {

// Goes through a local `unsigned` because xdr_u_int wants that type; loading it before and storing
// it after serves both directions.
bool xdr_u32(XDR *xdrs, std::uint32_t &v) {
    unsigned u = v;
    if (!xdr_u_int(xdrs, &u)) return false;
    v = u;
    return true;
}

// Fills a slot in the lock and share arguments that is sent empty. On decoding, the bytes read are
// dropped with the local string.
bool xdr_empty_opaque(XDR *xdrs) {
    std::string none;
    return xdr_bounded(xdrs, none, handle_size);
}

// Sends a zero word; when decoding, it accepts whatever value arrives and discards it.
bool xdr_zero(XDR *xdrs) {
    int zero = 0;
    return xdr_int(xdrs, &zero);
}

}  // namespace

bool_t xdr_handle_reply(XDR *xdrs, handle_reply *r) {
    if (!xdr_int(xdrs, &r->status)) return false;
    // A nonzero status is the last word of the record; reading on for a handle would fail on a
    // refusal.
    if (r->status != 0) return true;
    return xdr_fixed(xdrs, r->handle, handle_size);
}

bool_t xdr_print_args(XDR *xdrs, print_args *a) {
    return xdr_bounded(xdrs, a->printer, printer_field) && xdr_bounded(xdrs, a->file, file_field) &&
           xdr_int(xdrs, &a->extension);
}

bool_t xdr_auth_args(XDR *xdrs, auth_args *a) {
    return xdr_u32(xdrs, a->server_address) && xdr_int(xdrs, &a->request_type) &&
           xdr_bounded(xdrs, a->device, device_field + 1) &&
           xdr_bounded(xdrs, a->credentials, credentials_max);
}

bool_t xdr_auth_reply(XDR *xdrs, auth_reply *r) {
    if (!xdr_int(xdrs, &r->status)) return false;
    // The status selects what follows: an address for auth_new_address, ids for auth_ok, and
    // nothing for other values.
    if (r->status == auth_new_address) return xdr_u32(xdrs, r->new_address);
    if (r->status != auth_ok) return true;
    if (!xdr_int(xdrs, &r->uid) || !xdr_int(xdrs, &r->gid)) return false;
    // Encoding sends this count; decoding overwrites it with the one from the wire.
    int count = static_cast<int>(r->groups.size());
    if (!xdr_int(xdrs, &count)) return false;
    // The bound is checked before the list is sized, so a received count can make it hold at most
    // 16 ids.
    if (count < 0 || count > static_cast<int>(max_ids)) return false;
    if (xdrs->x_op == XDR_DECODE) r->groups.assign(static_cast<size_t>(count), 0);
    for (auto &g : r->groups)
        if (!xdr_int(xdrs, &g)) return false;
    return true;
}

bool_t xdr_group_name(XDR *xdrs, std::string *name) { return xdr_bounded(xdrs, *name, bound_name); }

bool_t xdr_gid_reply(XDR *xdrs, gid_reply *r) {
    if (!xdr_int(xdrs, &r->status)) return false;
    if (r->status != 0) return true;
    return xdr_int(xdrs, &r->gid);
}

// A count word followed by that many ids. The limit of 16 is applied to decoded counts only,
// before the list is sized.
bool_t xdr_id_list(XDR *xdrs, id_list *l) {
    int count = static_cast<int>(l->ids.size());
    if (!xdr_int(xdrs, &count)) return false;
    if (xdrs->x_op == XDR_DECODE) {
        if (count < 0 || count > static_cast<int>(max_ids)) return false;
        l->ids.assign(static_cast<size_t>(count), 0);
    }
    for (auto &id : l->ids)
        if (!xdr_int(xdrs, &id)) return false;
    return true;
}

bool_t xdr_name_list(XDR *xdrs, name_list *l) {
    // No count precedes the names on the wire, so the caller must set `expected` before decoding;
    // each slot is then filled in order.
    if (xdrs->x_op == XDR_DECODE) l->names.assign(l->expected, std::string());
    for (auto &n : l->names)
        if (!xdr_bounded(xdrs, n, bound_name)) return false;
    return true;
}

bool_t xdr_address(XDR *xdrs, std::uint32_t *a) { return xdr_u32(xdrs, *a); }

bool_t xdr_owner(XDR *xdrs, std::string *owner) { return xdr_bounded(xdrs, *owner, bound_owner); }

// The leading word 4 and the empty slot after the handle are part of the layout and have no field
// in share_args.
bool_t xdr_share_args(XDR *xdrs, share_args *a) {
    int fixed = 4;
    return xdr_int(xdrs, &fixed) && xdr_int(xdrs, &a->cookie) && xdr_bounded(xdrs, a->owner, bound_owner) &&
           xdr_bounded(xdrs, a->handle, handle_size) && xdr_empty_opaque(xdrs) && xdr_int(xdrs, &a->mode) &&
           xdr_int(xdrs, &a->access);
}

bool_t xdr_share_reply(XDR *xdrs, share_reply *r) {
    return xdr_int(xdrs, &r->fixed) && xdr_int(xdrs, &r->cookie) && xdr_int(xdrs, &r->stat) &&
           xdr_u_int(xdrs, &r->sequence);
}

// Differs from xdr_unlock_args by the two zero words between cookie and owner; the rest of the
// sequence is the same, so a change to one usually concerns both.
bool_t xdr_lock_args(XDR *xdrs, lock_args *a) {
    int first = 4;
    return xdr_int(xdrs, &first) && xdr_int(xdrs, &a->cookie) && xdr_zero(xdrs) && xdr_zero(xdrs) &&
           xdr_bounded(xdrs, a->owner, bound_owner) && xdr_bounded(xdrs, a->handle, handle_size) &&
           xdr_empty_opaque(xdrs) && xdr_zero(xdrs) && xdr_u32(xdrs, a->offset) && xdr_u32(xdrs, a->length);
}

bool_t xdr_unlock_args(XDR *xdrs, lock_args *a) {
    int first = 4;
    return xdr_int(xdrs, &first) && xdr_int(xdrs, &a->cookie) && xdr_bounded(xdrs, a->owner, bound_owner) &&
           xdr_bounded(xdrs, a->handle, handle_size) && xdr_empty_opaque(xdrs) && xdr_zero(xdrs) &&
           xdr_u32(xdrs, a->offset) && xdr_u32(xdrs, a->length);
}

bool_t xdr_lock_reply(XDR *xdrs, lock_reply *r) {
    return xdr_int(xdrs, &r->fixed) && xdr_int(xdrs, &r->cookie) && xdr_int(xdrs, &r->stat);
}

std::string to_hex(const std::string &bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : bytes) {
        // Without the cast, a byte above 127 could be negative and index outside `digits`. 0xAF
        // gives "AF".
        unsigned char c = static_cast<unsigned char>(ch);
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Accepts either letter case, and an empty text gives empty bytes with true, so a caller that
// needs a full handle must check the length itself. An odd length leaves `bytes` as it was, while
// a bad digit leaves the bytes converted so far.
bool from_hex(const std::string &hex, std::string &bytes) {
    if (hex.size() % 2 != 0) return false;
    bytes.clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        // "3f" gives 3 * 16 + 15 = 63.
        bytes += static_cast<char>(hi * 16 + lo);
    }
    return true;
}

const char *share_mode_name(int mode) {
    switch (mode) {
    case 0: return "deny none";
    case 1: return "deny read";
    case 2: return "deny write";
    case 3: return "deny read+write";
    case 4: return "compatibility";
    default: return "?";
    }
}

}  // namespace selk
