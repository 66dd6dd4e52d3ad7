// The contract between selkd's dispatcher (create_spool, in this folder) and
// the subsystems that own the procedures it serves.
//
// Program 788585389 version 1, UDP.  For every procedure the dispatcher
// decodes the arguments with svc_getargs and the coder named below into the
// record named below, calls the handler, and sends the reply with the coder
// named below; a decode failure gets svcerr_decode, an unknown number
// svcerr_noproc, and a reply that cannot be sent the numbered message of its
// reply site (reply_failed in selkd_common.h).  Handlers never send replies
// themselves: they fill the reply record and return.
//
//  #   name               arguments (record)               reply coder (site)          handler (owner)
//  0   proc_null          none                             xdr_void (1)                -
//  1   proc_spool_handle  none, arguments ignored          xdr_file (2)                - (service)
//  2   proc_print         xdr_print (print_request)        xdr_void (3), then          start_print_job (print)
//  3   proc_auth          xdr_auth_request (auth_request)  by auth_reply.status:       proc_auth (auth)
//                                                          0 xdr_pw, 3 xdr_new_ip,
//                                                          1 and 2 the status alone
//                                                          (xdr_int); site from proc_auth
//  4   proc_group_gid     xdr_g_string (char[33])          xdr_send_gid (9)            get_gr_gid (auth), called by xdr_send_gid
//  5   proc_group_names   xdr_ngids (id_list)              xdr_send_names (10)         - (auth's coder looks the names up)
//  6   proc_host_name     xdr_int (address)                xdr_g_string (11)           get_host_name (auth)
//  7   proc_user_names    xdr_nuids (id_list)              xdr_send_usernames (12)     - (auth's coder looks the names up)
//  20  proc_share         xdr_share (lock_request)         xdr_shareres (14)           run_lock_procedure (locks)
//  21  proc_unshare       xdr_share (lock_request)         xdr_shareres (14)           run_lock_procedure (locks)
//  22  proc_lock          xdr_lock, again xdr_lock          xdr_res (15)                run_lock_procedure (locks)
//  23  proc_remove_owner  xdr_get_lock_name (lock_request) xdr_void (13)               run_lock_procedure (locks)
//  24  proc_unlock        xdr_unlock, again xdr_lock        xdr_res (15)                run_lock_procedure (locks)
//  other numbers: svcerr_noproc.
//
// Decode-failure trace lines (level 1) are written by the dispatcher:
// 4, 5, 6 "svc_getargs request failed", 7, 20, 21, 23 "svc_getargs failed",
// 2, 3, 22, 24 none.  For 22 and 24 a failed first decode is followed by a
// second svc_getargs with xdr_lock on the same, not rewound, stream.
//
// Argument records of 0 to 7 have fixed storage and are cleared (value-
// initialised) before each decode; the dispatcher never calls svc_freeargs, so coders must not
// allocate.  Coders are called with XDR_ENCODE or XDR_DECODE; on XDR_FREE
// they return TRUE at once, without a trace line.  Argument coders decode
// from a stream that ends where the call's datagram ends, so a message cut
// short fails to decode.  All coders return TRUE (1)
// on success and FALSE (0) on failure and write their own trace lines.
//
// Service loop: one thread; signals never do work in their handlers.  A
// handler sets its flag and calls wake_service_loop(); the loop then calls
// the hooks below between two requests, never inside one.
#pragma once

#include <rpc/rpc.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "selkd_common.h"

// ---- Records of procedures 1, 4 to 7 (coders in service) -------------------

// Reply of procedure 1: status 0, then the 32 handle bytes as 8 XDR ints
// (no length word).  `length` is always 32.
struct spool_handle_reply_record {
    std::int32_t status;
    std::uint32_t length;
    unsigned char *handle;
};

// Procedures 5 and 7: a count (0 to 16) and the ids.  A count outside 0..16
// on the wire decodes as 0 with no ids read.
inline constexpr int id_list_max = 16;
struct id_list {
    std::int32_t count;
    std::int32_t ids[id_list_max];
};

inline constexpr int g_string_max = 32;   // string<32>

bool_t xdr_file(XDR *xdrs, spool_handle_reply_record *reply);
// A string<32>.  Decoding: *text points at a buffer of g_string_max + 1
// bytes.  Encoding: *text is the string; longer than 32 fails.
bool_t xdr_g_string(XDR *xdrs, char **text);
// Procedure 4 reply for the group name *name: status 0 and the gid when
// get_gr_gid finds the group, otherwise status 2 alone.
bool_t xdr_send_gid(XDR *xdrs, char **name);
bool_t xdr_ngids(XDR *xdrs, id_list *list);
bool_t xdr_nuids(XDR *xdrs, id_list *list);

// ---- Procedure 2: print (selkd/print) --------------------------------------

inline constexpr int print_printer_max = 11;   // opaque<11>
inline constexpr int print_file_max = 8;       // opaque<8>
inline constexpr int print_path_size = 256;    // at most 255 characters

struct print_request {
    char printer[print_printer_max + 1];   // up to the first space or NUL
    char file[print_file_max + 1];         // lower-cased, up to the first NUL
    std::int32_t extension;
    char spool_path[print_path_size];      // spool_dir/file.NNN
    char queued_path[print_path_size];     // spool_dir/file.NNNqueued
    bool has_job_name;
    std::string job_name;                  // login name of the file's owner
    bool queued;                           // spool_path was renamed to queued_path
    uid_t owner_uid;                       // of the file that was inspected
    gid_t owner_gid;
};

// Decodes the request and prepares the job (stat, rename, owner lookup).
bool_t xdr_print(XDR *xdrs, print_request *request);
// Runs after the empty reply has been sent: when the file was queued, forks
// the print child (which runs print_it and exits); the parent returns the
// child's process id, 0 when none was started.  The service loop blocks no
// signal while it serves a request, so the child inherits the daemon's mask
// unchanged.
pid_t start_print_job(const print_request *request);
// Start-up step 7: fills the printer table from the printcap file.
void get_printers();

// ---- Procedure 3: authentication (selkd/auth) -------------------------------

inline constexpr int auth_device_max = 12;       // opaque<12>
inline constexpr int auth_credentials_max = 64;  // opaque<64>

struct auth_request {
    std::uint32_t server_address;                // first octet most significant
    std::int32_t request_type;                   // -1: credentials too short
    char device_name[auth_device_max];           // at most 11 characters
    char user_name[auth_credentials_max + 1];    // from the clear credentials
    char password[auth_credentials_max + 1];     // clear; never traced, wiped after use
    std::uint32_t client_address;                // the caller's IPv4 address, set by the
                                                 // dispatcher; 0 when not IPv4
};

// auth_status values of the reply.
inline constexpr std::int32_t auth_ok = 0;
inline constexpr std::int32_t auth_refused = 1;
inline constexpr std::int32_t auth_no_printer = 2;
inline constexpr std::int32_t auth_new_address = 3;

struct auth_reply {
    std::int32_t status;               // auth_ok .. auth_new_address
    std::uint32_t new_address;         // auth_new_address
    std::int32_t uid;                  // auth_ok: from the password database
    std::int32_t gid;
    std::string user_name;             // auth_ok: for the group list (mm_gidss)
};

bool_t xdr_auth_request(XDR *xdrs, auth_request *request);
bool_t xdr_pw(XDR *xdrs, auth_reply *reply);       // status 0, uid, gid, groups
bool_t xdr_new_ip(XDR *xdrs, auth_reply *reply);   // status 3, new address

// Decides a decoded request: fills *reply and returns the reply site's number
// as text ("4", "4.1", "5", "5.1", "5.2", "5.3", "6", "7", "8").  When the
// reply of site "6" (wrong password) cannot be sent the dispatcher writes
// its message and ends the process with status 1.
const char *proc_auth(auth_request *request, auth_reply *reply);

// proc_auth in three steps, so that the password check can run away from
// the request loop.  What the check needs is copied into the record: the
// request's own password may be wiped once auth_prepare has returned.
struct auth_check {
    char password[auth_credentials_max + 1];   // clear; wiped by the check
    bool found;                                // the user is in the password database
    std::int32_t uid;
    std::int32_t gid;
    std::string name;
    std::string stored;                        // the stored hash
    bool ok;                                   // the check's result
    std::uint32_t client_address;
    bool counted;                              // among the address's checks under way
};
// On the loop: the decisions before the check.  Returns the reply site when
// the request is decided without a check; nullptr when the check is needed,
// and then auth_run_check and auth_finish (or auth_abandon) must follow.
const char *auth_prepare(const auth_request *request, auth_reply *reply, auth_check *check);
// Anywhere: the password check.  Touches nothing but the record.
void auth_run_check(auth_check *check);
// On the loop: the decisions after the check, with their trace lines and
// the guard's count.  Returns the reply site.
const char *auth_finish(const auth_request *request, auth_check *check, auth_reply *reply);
// On the loop: a prepared check that will not be finished.
void auth_abandon(auth_check *check);

// Start-up, during the option scan: reads the -s file (exits 1 when it
// cannot be opened).
void read_ips(const char *path);
// Start-up step 8: copies the group database into the group table.
void get_groups();
// Start-up, after the group table: reads the host's password hashes once
// and chooses the setting of the dummy password check from them.
void choose_dummy_setting();

// ---- Procedures 4 to 7: names (selkd/auth) ----------------------------------

// Procedure 4: 1 and the gid of the first group table entry with exactly
// this name, or 0 when there is none.
int get_gr_gid(const char *name, std::int32_t *gid);
// Procedure 5 reply: one string<32> per gid, group name or decimal gid.
bool_t xdr_send_names(XDR *xdrs, id_list *gids);
// Procedure 6: host name of an address (first octet most significant); never
// null; valid until the next call.
const char *get_host_name(std::uint32_t address);
// Procedure 7 reply: one string<32> per uid, login name or empty.
bool_t xdr_send_usernames(XDR *xdrs, id_list *uids);

// ---- Procedures 20 to 24: shares and locks (selkd/locks) --------------------

inline constexpr int lock_owner_max = 17;        // string<17>

// The one argument and reply record of 20 to 24, all zero at start.  Decoders
// write only the fields their layout carries.
struct lock_request_record {
    std::int32_t cookie;
    char owner[lock_owner_max + 1];
    unsigned char file_handle[selkd_handle_size];
    std::int32_t mode;
    std::int32_t access;
    std::uint32_t offset;
    std::uint32_t length;
    std::int32_t stat;                 // 0 granted or done, 1 refused or failed
    std::uint32_t sequence;            // share replies encoded since start
};
extern lock_request_record lock_request;

bool_t xdr_share(XDR *xdrs, lock_request_record *request);          // 20, 21
bool_t xdr_lock(XDR *xdrs, lock_request_record *request);           // 22; retry of 22, 24
bool_t xdr_unlock(XDR *xdrs, lock_request_record *request);         // 24
bool_t xdr_get_lock_name(XDR *xdrs, lock_request_record *request);  // 23
bool_t xdr_shareres(XDR *xdrs, lock_request_record *request);       // reply of 20, 21
bool_t xdr_res(XDR *xdrs, lock_request_record *request);            // reply of 22, 24

// Runs procedure 20 to 24 on the decoded lock_request for the client at
// `client` (its IPv4 address, first octet most significant), whose entries
// count against its share of the tables: calls the manager, sets
// lock_request.stat and writes the lock status trace line (none for 23).
void run_lock_procedure(int procedure, std::uint32_t client = 0);

// Start-up step 2: empties the tables and installs the SIGUSR1 handler,
// which only notes that a dump is wanted and then calls wake_service_loop()
// (selkd_common.h) so that a loop waiting for a request wakes up.
void init_locks();
// Called by the service loop between requests (after every request and
// whenever its wait is interrupted): when SIGUSR1 has asked for a dump since
// the last one began, and no dump is being written, forks the child that
// writes it from the tables as they are; the loop goes on at once.  A
// request during a dump gives one more dump after it, never two writers.
void lock_dump_if_requested();
// Called for each child the loop reaps: the end of the dump's writer lets
// a dump asked for meanwhile begin.
void lock_dump_writer_ended(pid_t child);
