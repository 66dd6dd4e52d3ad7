// The records of the PC authentication, print and lock service (program
// 788585389, version 1, UDP) as the client sends and receives them, with
// their XDR coders and the credential scrambling of the authentication
// request.
#pragma once

#include <rpc/rpc.h>

#include <cstdint>
#include <string>
#include <vector>

namespace selk {

const unsigned long program = 788585389;
const unsigned long version = 1;

enum : unsigned long {
    proc_null = 0,
    proc_spool_handle = 1,
    proc_print = 2,
    proc_auth = 3,
    proc_group_gid = 4,
    proc_group_names = 5,
    proc_host_name = 6,
    proc_user_names = 7,
    proc_share = 20,
    proc_unshare = 21,
    proc_lock = 22,
    proc_remove_owner = 23,
    proc_unlock = 24,
};

const unsigned handle_size = 32;
const unsigned max_ids = 16;
const unsigned bound_name = 32;
const unsigned bound_owner = 17;
const unsigned printer_field = 11;
const unsigned device_field = 11;
const unsigned file_field = 8;
const unsigned credentials_max = 64;
const int printer_request = 3;
const int login_request = 1;

enum auth_status { auth_ok = 0, auth_refused = 1, auth_no_printer = 2, auth_new_address = 3 };
const char *auth_status_name(int s);
// A DOS share mode's name: "deny none", "deny write", "compatibility"...
const char *share_mode_name(int mode);

// Builds the clear credential bytes (two unused bytes, the user name, a
// zero byte, the password, a zero byte) and scrambles them with the chained
// XOR that starts from `seed`. Returns false when the result would not fit
// the 64-byte field.
bool build_credentials(const std::string &user, const std::string &password, unsigned char seed,
                       std::string &scrambled);
// The inverse, for checking: each clear byte is the scrambled byte XORed
// with the scrambled byte before it (the first with the seed).
std::string descramble(const std::string &scrambled, unsigned char seed);

// A text padded with spaces to `width` bytes; false when it is longer.
bool space_padded(const std::string &text, unsigned width, std::string &out);

struct handle_reply { int status = 0; std::string handle; };
struct print_args { std::string printer, file; int extension = 0; };

struct auth_args {
    std::uint32_t server_address = 0;
    int request_type = login_request;
    std::string device;        // as sent (already padded)
    std::string credentials;   // scrambled
};
struct auth_reply {
    int status = 0;
    int uid = 0, gid = 0;
    std::vector<int> groups;
    std::uint32_t new_address = 0;
};

struct gid_reply { int status = 0; int gid = 0; };

// An id list and, for decoding its reply, the names that come back.
struct id_list { std::vector<int> ids; };
struct name_list { unsigned expected = 0; std::vector<std::string> names; };

struct share_args {
    int cookie = 0;
    std::string owner, handle;
    int mode = 0, access = 0;
};
struct share_reply { int fixed = 0, cookie = 0, stat = 0; unsigned sequence = 0; };

struct lock_args {
    int cookie = 0;
    std::string owner, handle;
    std::uint32_t offset = 0, length = 0;
};
struct lock_reply { int fixed = 0, cookie = 0, stat = 0; };

bool_t xdr_handle_reply(XDR *, handle_reply *);
bool_t xdr_print_args(XDR *, print_args *);
bool_t xdr_auth_args(XDR *, auth_args *);
bool_t xdr_auth_reply(XDR *, auth_reply *);
bool_t xdr_group_name(XDR *, std::string *);
bool_t xdr_gid_reply(XDR *, gid_reply *);
bool_t xdr_id_list(XDR *, id_list *);
bool_t xdr_name_list(XDR *, name_list *);
bool_t xdr_address(XDR *, std::uint32_t *);
bool_t xdr_share_args(XDR *, share_args *);
bool_t xdr_share_reply(XDR *, share_reply *);
bool_t xdr_lock_args(XDR *, lock_args *);
bool_t xdr_unlock_args(XDR *, lock_args *);
bool_t xdr_lock_reply(XDR *, lock_reply *);
bool_t xdr_owner(XDR *, std::string *);

// Hexadecimal form of a handle and back (64 hex digits for 32 bytes).
std::string to_hex(const std::string &bytes);
bool from_hex(const std::string &hex, std::string &bytes);

}  // namespace selk
