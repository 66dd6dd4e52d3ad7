// The records of the PC print and login service (program 150001, versions
// 1 and 2) as the client sends and receives them, with their XDR coders and
// the credential scrambling of the login procedures.
#pragma once

#include <rpc/rpc.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quarn {

// Program, version and procedure number together select a remote call; cmd_check uses the program
// and both versions to check the registration.
const unsigned long program = 150001;
const unsigned long version_1 = 1;
const unsigned long version_2 = 2;

// Procedure numbers.
enum : unsigned long {
    // Procedure numbers count within a version, so the repeated values are intended: 1 is the
    // login in version 1 but the server information in version 2. Pass each constant only with the
    // version in its prefix. Procedure 0 is by RPC convention the empty call.
    proc_null = 0,
    v1_login = 1,
    v1_spool_dir = 2,
    v1_print = 3,
    v2_server_info = 1,
    v2_spool_dir = 2,
    v2_print = 3,
    v2_printer_list = 4,
    v2_queue_list = 5,
    v2_printer_status = 6,
    v2_cancel_job = 7,
    // The numbers jump from 7 to 12, so these two need their explicit values.
    v2_map_ids = 12,
    v2_login = 13,
};

// Text bounds of the records.
const unsigned bound_name = 32;
// The text limits are given to xdr_bounded field by field. They belong to the wire format, so
// changing one changes what the coders accept.
const unsigned bound_short = 64;
const unsigned bound_long = 255;
// This limit and the next count array elements, not bytes. xdr_counted enforces them in both
// directions, so a 17th group makes the whole login reply fail.
const unsigned max_capabilities = 32;
const unsigned max_groups = 16;

// Enumerations.
enum login_status { login_ok = 0, login_failed = 2 };
// The values are wire numbers and differ between the sets: failed is 2 here and 4 in
// submit_status. Compare a status only with the set that belongs to its reply.
enum print_status { print_ok = 0, print_invalid_printer = 1, print_failed = 2 };
enum submit_status {
    submit_submitted = 0,
    submit_already_spooled = 1,
    submit_empty_file = 2,
    submit_file_missing = 3,
    submit_failed = 4
};
// These numbers come over the wire, so new outcomes need new values and existing ones must keep
// theirs.
enum cancel_status {
    cancel_removed = 0,
    cancel_invalid_printer = 1,
    cancel_not_removed = 2,
    cancel_not_permitted = 3,
    cancel_failed = 4
};
// Kinds 0 and 1 go from number to name, 2 and 3 from name to number.
enum map_kind { map_uid_to_name = 0, map_gid_to_name = 1, map_user_to_uid = 2, map_group_to_gid = 3 };
enum map_status { map_found = 0, map_not_found = 1 };

// The six functions return string literals, never null, which the caller must not free. They take
// int so that a number outside the enumeration can be passed too.
const char *login_status_name(int s);
const char *print_status_name(int s);
const char *submit_status_name(int s);
const char *cancel_status_name(int s);
const char *map_kind_name(int k);
const char *map_status_name(int s);

// Scrambles a clear credential for the login procedures. Every clear byte
// must be 7-bit ASCII; returns false when one is not.
bool scramble(const std::string &clear, unsigned char constant, std::string &scrambled);

// ---------------------------------------------------------------- version 1

struct login_args_v1 { std::string name, password; };
// Status starts at 0, which is also login_ok. A fresh record therefore looks like a success with
// uid 0, and its fields mean something only after the call and decoding have succeeded.
struct login_reply_v1 { int status = 0; unsigned uid = 0, gid = 0; };
struct spool_dir_args_v1 { std::string system, printer; };
struct spool_dir_reply_v1 { int status = 0; std::string directory; };
struct print_args_v1 { std::string system, printer, user, file, options; };
struct print_reply_v1 { int status = 0; };

// The coders return false as soon as a field fails; a record being received may then be partly
// filled and should be dropped.
bool_t xdr_login_args_v1(XDR *, login_args_v1 *);
bool_t xdr_login_reply_v1(XDR *, login_reply_v1 *);
bool_t xdr_spool_dir_args_v1(XDR *, spool_dir_args_v1 *);
bool_t xdr_spool_dir_reply_v1(XDR *, spool_dir_reply_v1 *);
bool_t xdr_print_args_v1(XDR *, print_args_v1 *);
bool_t xdr_print_reply_v1(XDR *, print_reply_v1 *);

// ---------------------------------------------------------------- version 2

struct server_info_args { std::string version, comment; };
// The capabilities are kept as plain numbers, at most max_capabilities of them.
struct server_info_reply { std::string version, comment; std::vector<int> capabilities; };
struct spool_dir_args { std::string system, printer, comment; };
struct spool_dir_reply { int status = 0; std::string directory, comment; };
// The members stand in wire order, but the coder alone decides that order; moving a member here
// does not change what is sent.
struct print_args {
    std::string system, printer, user, file, options;
    int number = 0;
    std::string comment;
};
struct print_reply { int status = 0; std::string job_id, comment; };

struct printer_entry { std::string name, device, extra, comment; };
struct printer_list_reply { std::string comment; std::vector<printer_entry> printers; };

struct queue_list_args {
    std::string printer, system, user;
    bool mine_only = false;
    std::string comment;
};
// The size is text, so it must be parsed before it is used in arithmetic.
struct queue_entry {
    int position = 0;
    std::string job_id, size, status, system, user, file, comment;
};
// The two counts are separate from the list; use jobs.size() when walking the entries, since
// nothing makes the counts agree with it.
struct queue_list_reply {
    int status = 0;
    std::string comment;
    bool mine_only = false;
    int queue_length = 0, shown = 0;
    std::vector<queue_entry> jobs;
};

struct printer_status_args { std::string printer, comment; };
// The flags start as false, so an unfilled record reads as a printer with queuing and printing
// disabled.
struct printer_status_reply {
    int status = 0;
    bool queuing_enabled = false, printing_enabled = false;
    int queue_length = 0;
    bool needs_attention = false;
    std::string status_text, comment;
};

struct cancel_job_args { std::string printer, system, user, job_id, comment; };
struct cancel_job_reply { int status = 0; std::string comment; };

// Both id and name are always sent; the one that the kind does not use can stay at its default of
// 0 or empty.
struct map_request { int kind = 0; int id = 0; std::string name; };
struct map_ids_args { std::string comment; std::vector<map_request> requests; };
// Carries its own kind and status, so one lookup in a batch can fail while others succeed.
struct map_result { int kind = 0; int status = 0; int id = 0; std::string name; };
struct map_ids_reply { std::string comment; std::vector<map_result> results; };

struct login_args { std::string system, name, password, comment; };
// The vector may hold up to max_groups entries and may be empty. As in version 1, the default
// status equals login_ok and must not be read before a successful decode.
struct login_reply {
    int status = 0;
    unsigned uid = 0, gid = 0;
    std::vector<unsigned> groups;
    std::string home;
    int umask = 0;
    std::string comment;
};

// These pair one to one with the structs above. The version 1 coders have the suffix _v1, and
// using one for a version 2 record of the same base name would misread the fields.
bool_t xdr_server_info_args(XDR *, server_info_args *);
bool_t xdr_server_info_reply(XDR *, server_info_reply *);
bool_t xdr_spool_dir_args(XDR *, spool_dir_args *);
bool_t xdr_spool_dir_reply(XDR *, spool_dir_reply *);
bool_t xdr_print_args(XDR *, print_args *);
bool_t xdr_print_reply(XDR *, print_reply *);
bool_t xdr_printer_list_reply(XDR *, printer_list_reply *);
bool_t xdr_queue_list_args(XDR *, queue_list_args *);
bool_t xdr_queue_list_reply(XDR *, queue_list_reply *);
bool_t xdr_printer_status_args(XDR *, printer_status_args *);
bool_t xdr_printer_status_reply(XDR *, printer_status_reply *);
bool_t xdr_cancel_job_args(XDR *, cancel_job_args *);
bool_t xdr_cancel_job_reply(XDR *, cancel_job_reply *);
bool_t xdr_map_ids_args(XDR *, map_ids_args *);
bool_t xdr_map_ids_reply(XDR *, map_ids_reply *);
bool_t xdr_login_args(XDR *, login_args *);
bool_t xdr_login_reply(XDR *, login_reply *);

}  // namespace quarn
