/*
 * Moves the records of the print and login protocol between C++ structs and their XDR form, and
 * turns status numbers into fixed words. A record coder serves both sending and receiving, since
 * the direction is held by the XDR stream. It joins its fields with &&, so the order of the terms
 * is the order on the wire and the first field that fails ends the record. Text, arrays and linked
 * entries go through shared helpers that are given the limits from the header. Scrambling is a
 * separate step: the login coders pass name and password on as they find them.
 */
#include "quarn_proto.h"

#include "xdr_text.h"

namespace quarn {

using client::xdr_bounded;
using client::xdr_chain;

// Takes a plain int because the reply holds the number as received. The value 1 has no login
// status, so it gives "unknown" like any other unlisted number.
const char *login_status_name(int s) {
    switch (s) {
    case login_ok: return "ok";
    case login_failed: return "failed";
    default: return "unknown";
    }
}

// The status sets reuse the same small numbers: 2 is "failed" here but "empty_file" in
// submit_status_name. The caller must choose the function that fits the reply.
const char *print_status_name(int s) {
    switch (s) {
    case print_ok: return "ok";
    case print_invalid_printer: return "invalid_printer";
    case print_failed: return "failed";
    default: return "unknown";
    }
}

const char *submit_status_name(int s) {
    switch (s) {
    case submit_submitted: return "submitted";
    case submit_already_spooled: return "already_spooled";
    case submit_empty_file: return "empty_file";
    case submit_file_missing: return "file_missing";
    case submit_failed: return "failed";
    default: return "unknown";
    }
}

// Keeps "not_removed", "not_permitted" and "failed" apart, so callers can tell these outcomes from
// one another.
const char *cancel_status_name(int s) {
    switch (s) {
    case cancel_removed: return "removed";
    case cancel_invalid_printer: return "invalid_printer";
    case cancel_not_removed: return "not_removed";
    case cancel_not_permitted: return "not_permitted";
    case cancel_failed: return "failed";
    default: return "unknown";
    }
}

// The word names what is looked up, not what comes back: a uid-to-name request is "uid", a
// name-to-uid request is "user". Unlisted kinds give "other" instead of "unknown".
const char *map_kind_name(int k) {
    switch (k) {
    case map_uid_to_name: return "uid";
    case map_gid_to_name: return "gid";
    case map_user_to_uid: return "user";
    case map_group_to_gid: return "group";
    default: return "other";
    }
}

const char *map_status_name(int s) {
    switch (s) {
    case map_found: return "found";
    case map_not_found: return "not_found";
    default: return "unknown";
    }
}

// XORs each byte with the constant, so the result is as long as the input and empty text stays
// empty. With constant 0x10, 'A' (0x41) becomes 0x51. After a false return the output holds only
// the bytes done so far and must not be sent.
bool scramble(const std::string &clear, unsigned char constant, std::string &scrambled) {
    scrambled.clear();
    for (char ch : clear) {
        // Plain char may be signed; without this conversion a byte such as 0xE9 could be negative
        // and slip past the 0x80 test.
        unsigned char c = static_cast<unsigned char>(ch);
        // A zero byte would end the text early, and a byte from 0x80 up would lose its high bit at
        // the server, so both are refused.
        if (c == 0 || c >= 0x80) return false;
        unsigned char s = static_cast<unsigned char>(c ^ constant);
        // The server keeps only the low 7 bits of each descrambled byte, so
        // a byte that would scramble to 0 (and so end the text early) is
        // sent with its high bit set instead.
        if (s == 0) s = 0x80;
        scrambled += static_cast<char>(s);
    }
    return true;
}

namespace {

// XDR codes booleans through bool_t, which is not the C++ bool, so the value goes through a local
// copy. When sending, the copy back leaves b as it was.
bool xdr_bool_field(XDR *xdrs, bool &b) {
    bool_t v = b ? TRUE : FALSE;
    if (!xdr_bool(xdrs, &v)) return false;
    b = v != FALSE;
    return true;
}

// The entry coders take a reference and are handed to xdr_chain, which walks the list; they code
// one element only.
bool xdr_printer_entry(XDR *xdrs, printer_entry &e) {
    return xdr_bounded(xdrs, e.name, bound_short) && xdr_bounded(xdrs, e.device, bound_short) &&
           xdr_bounded(xdrs, e.extra, bound_short) && xdr_bounded(xdrs, e.comment, bound_long);
}

// The position is a number, but the size travels as text. The job id, size, status and comment
// have the long bound, the other texts the short one.
bool xdr_queue_entry(XDR *xdrs, queue_entry &e) {
    return xdr_int(xdrs, &e.position) && xdr_bounded(xdrs, e.job_id, bound_long) &&
           xdr_bounded(xdrs, e.size, bound_long) && xdr_bounded(xdrs, e.status, bound_long) &&
           xdr_bounded(xdrs, e.system, bound_short) && xdr_bounded(xdrs, e.user, bound_short) &&
           xdr_bounded(xdrs, e.file, bound_short) && xdr_bounded(xdrs, e.comment, bound_long);
}

// Number and name are both on the wire whatever the kind is, so neither may be left out for a
// lookup that uses only one.
bool xdr_map_request(XDR *xdrs, map_request &r) {
    return xdr_int(xdrs, &r.kind) && xdr_int(xdrs, &r.id) && xdr_bounded(xdrs, r.name, bound_short);
}

// Unlike the request, the result has a status between kind and id.
bool xdr_map_result(XDR *xdrs, map_result &r) {
    return xdr_int(xdrs, &r.kind) && xdr_int(xdrs, &r.status) && xdr_int(xdrs, &r.id) &&
           xdr_bounded(xdrs, r.name, bound_short);
}

// A counted array of 32-bit values of at most `max` elements.
template <typename T, typename F>
bool xdr_counted(XDR *xdrs, std::vector<T> &v, unsigned max, F element) {
    // When sending, n carries the element count; when receiving, xdr_u_int overwrites it with the
    // count from the wire.
    unsigned n = static_cast<unsigned>(v.size());
    // Tested before the count is written, so an oversized array puts nothing of itself on the
    // wire.
    if (xdrs->x_op == XDR_ENCODE && v.size() > max) return false;
    if (!xdr_u_int(xdrs, &n)) return false;
    if (xdrs->x_op == XDR_DECODE) {
        // The received count is checked before memory is taken for it. With max_groups as the
        // limit, 16 passes and 17 fails, and a huge count cannot cause a huge allocation.
        if (n > max) return false;
        // Replaces the old contents with n zero elements, which the loop below then fills in
        // place.
        v.assign(n, T{});
    }
    for (auto &x : v)
        if (!element(xdrs, &x)) return false;
    return true;
}

}  // namespace

// The name has the tighter bound of 32, the password 64. Both must already have been through
// scramble, which keeps the length, so the bounds apply equally to the clear text.
bool_t xdr_login_args_v1(XDR *xdrs, login_args_v1 *a) {
    return xdr_bounded(xdrs, a->name, bound_name) && xdr_bounded(xdrs, a->password, bound_short);
}

// uid and gid are coded whatever the status says; a reply without them fails to decode even for a
// refused login.
bool_t xdr_login_reply_v1(XDR *xdrs, login_reply_v1 *r) {
    return xdr_int(xdrs, &r->status) && xdr_u_int(xdrs, &r->uid) && xdr_u_int(xdrs, &r->gid);
}

bool_t xdr_spool_dir_args_v1(XDR *xdrs, spool_dir_args_v1 *a) {
    return xdr_bounded(xdrs, a->system, bound_short) && xdr_bounded(xdrs, a->printer, bound_short);
}

bool_t xdr_spool_dir_reply_v1(XDR *xdrs, spool_dir_reply_v1 *r) {
    return xdr_int(xdrs, &r->status) && xdr_bounded(xdrs, r->directory, bound_short);
}

// Five texts with the same bound: swapping two terms would still compile and run, but would put
// values in the wrong fields.
bool_t xdr_print_args_v1(XDR *xdrs, print_args_v1 *a) {
    return xdr_bounded(xdrs, a->system, bound_short) && xdr_bounded(xdrs, a->printer, bound_short) &&
           xdr_bounded(xdrs, a->user, bound_short) && xdr_bounded(xdrs, a->file, bound_short) &&
           xdr_bounded(xdrs, a->options, bound_short);
}

bool_t xdr_print_reply_v1(XDR *xdrs, print_reply_v1 *r) { return xdr_int(xdrs, &r->status); }

bool_t xdr_server_info_args(XDR *xdrs, server_info_args *a) {
    return xdr_bounded(xdrs, a->version, bound_long) && xdr_bounded(xdrs, a->comment, bound_long);
}

// The element coder must match the vector's type: xdr_int for these signed numbers, xdr_u_int for
// the groups in the login reply.
bool_t xdr_server_info_reply(XDR *xdrs, server_info_reply *r) {
    return xdr_bounded(xdrs, r->version, bound_long) && xdr_bounded(xdrs, r->comment, bound_long) &&
           xdr_counted(xdrs, r->capabilities, max_capabilities, xdr_int);
}

bool_t xdr_spool_dir_args(XDR *xdrs, spool_dir_args *a) {
    return xdr_bounded(xdrs, a->system, bound_short) && xdr_bounded(xdrs, a->printer, bound_short) &&
           xdr_bounded(xdrs, a->comment, bound_long);
}

bool_t xdr_spool_dir_reply(XDR *xdrs, spool_dir_reply *r) {
    return xdr_int(xdrs, &r->status) && xdr_bounded(xdrs, r->directory, bound_short) &&
           xdr_bounded(xdrs, r->comment, bound_long);
}

// The number sits between options and comment; the fields before it match the version 1 record.
bool_t xdr_print_args(XDR *xdrs, print_args *a) {
    return xdr_bounded(xdrs, a->system, bound_short) && xdr_bounded(xdrs, a->printer, bound_short) &&
           xdr_bounded(xdrs, a->user, bound_short) && xdr_bounded(xdrs, a->file, bound_short) &&
           xdr_bounded(xdrs, a->options, bound_short) && xdr_int(xdrs, &a->number) &&
           xdr_bounded(xdrs, a->comment, bound_long);
}

// The job id has the long bound here, in queue entries and in cancel requests, so an id received
// in one record fits the others.
bool_t xdr_print_reply(XDR *xdrs, print_reply *r) {
    return xdr_int(xdrs, &r->status) && xdr_bounded(xdrs, r->job_id, bound_long) &&
           xdr_bounded(xdrs, r->comment, bound_long);
}

bool_t xdr_printer_list_reply(XDR *xdrs, printer_list_reply *r) {
    return xdr_bounded(xdrs, r->comment, bound_long) && xdr_chain(xdrs, r->printers, xdr_printer_entry);
}

// The printer comes before the system here, the reverse of the spool and print requests. Both are
// texts of the same bound, so a mix-up would raise no error.
bool_t xdr_queue_list_args(XDR *xdrs, queue_list_args *a) {
    return xdr_bounded(xdrs, a->printer, bound_short) && xdr_bounded(xdrs, a->system, bound_short) &&
           xdr_bounded(xdrs, a->user, bound_short) && xdr_bool_field(xdrs, a->mine_only) &&
           xdr_bounded(xdrs, a->comment, bound_long);
}

// queue_length and shown are coded as sent and not compared with the number of jobs that follow.
bool_t xdr_queue_list_reply(XDR *xdrs, queue_list_reply *r) {
    return xdr_int(xdrs, &r->status) && xdr_bounded(xdrs, r->comment, bound_long) &&
           xdr_bool_field(xdrs, r->mine_only) && xdr_int(xdrs, &r->queue_length) &&
           xdr_int(xdrs, &r->shown) && xdr_chain(xdrs, r->jobs, xdr_queue_entry);
}

bool_t xdr_printer_status_args(XDR *xdrs, printer_status_args *a) {
    return xdr_bounded(xdrs, a->printer, bound_short) && xdr_bounded(xdrs, a->comment, bound_long);
}

// The three flags are spread among the other fields, so they cannot be grouped without changing
// the wire form.
bool_t xdr_printer_status_reply(XDR *xdrs, printer_status_reply *r) {
    return xdr_int(xdrs, &r->status) && xdr_bool_field(xdrs, r->queuing_enabled) &&
           xdr_bool_field(xdrs, r->printing_enabled) && xdr_int(xdrs, &r->queue_length) &&
           xdr_bool_field(xdrs, r->needs_attention) && xdr_bounded(xdrs, r->status_text, bound_long) &&
           xdr_bounded(xdrs, r->comment, bound_long);
}

// Starts with printer and system in the same order as the queue request.
bool_t xdr_cancel_job_args(XDR *xdrs, cancel_job_args *a) {
    return xdr_bounded(xdrs, a->printer, bound_short) && xdr_bounded(xdrs, a->system, bound_short) &&
           xdr_bounded(xdrs, a->user, bound_short) && xdr_bounded(xdrs, a->job_id, bound_long) &&
           xdr_bounded(xdrs, a->comment, bound_long);
}

bool_t xdr_cancel_job_reply(XDR *xdrs, cancel_job_reply *r) {
    return xdr_int(xdrs, &r->status) && xdr_bounded(xdrs, r->comment, bound_long);
}

// One request can carry several lookups; the comment comes before the list.
bool_t xdr_map_ids_args(XDR *xdrs, map_ids_args *a) {
    return xdr_bounded(xdrs, a->comment, bound_long) && xdr_chain(xdrs, a->requests, xdr_map_request);
}

bool_t xdr_map_ids_reply(XDR *xdrs, map_ids_reply *r) {
    return xdr_bounded(xdrs, r->comment, bound_long) && xdr_chain(xdrs, r->results, xdr_map_result);
}

// Version 2 puts the system in front and a comment at the end, so the two login forms cannot be
// exchanged.
bool_t xdr_login_args(XDR *xdrs, login_args *a) {
    return xdr_bounded(xdrs, a->system, bound_short) && xdr_bounded(xdrs, a->name, bound_name) &&
           xdr_bounded(xdrs, a->password, bound_short) && xdr_bounded(xdrs, a->comment, bound_long);
}

// The groups are a count followed by the values: three groups take 4 + 12 = 16 bytes. The home
// directory is read straight after, so a wrong count would shift the fields behind it.
bool_t xdr_login_reply(XDR *xdrs, login_reply *r) {
    return xdr_int(xdrs, &r->status) && xdr_u_int(xdrs, &r->uid) && xdr_u_int(xdrs, &r->gid) &&
           xdr_counted(xdrs, r->groups, max_groups, xdr_u_int) &&
           xdr_bounded(xdrs, r->home, bound_short) && xdr_int(xdrs, &r->umask) &&
           xdr_bounded(xdrs, r->comment, bound_long);
}

}  // namespace quarn
