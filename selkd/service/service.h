// selkd's service core: the command line, the start-up sequence, detaching,
// the spool area's file handle from the host's mount daemon, the dispatcher
// create_spool with its procedure table, the service loop and the signal
// handling.  The records and coders that the dispatcher shares with the
// other subsystems are in handlers.h.
#pragma once

#include <rpc/rpc.h>

#include <cstdint>

#include "handlers.h"

// ---- Start-up --------------------------------------------------------------

// The whole daemon: start-up in order, then the service loop.  Never returns.
[[noreturn]] void selkd_main(int argc, char **argv);

// Option scan: sets trace_level, allow_any_address and use_access_table and
// reads each -s file at once.  Returns the mount point, or null when the
// command line is bad (the caller then gives the usage message).
const char *scan_options(int argc, char **argv);

// The usage message with the name the daemon was invoked by; exit status 1.
[[noreturn]] void usage(const char *invoked_as);

// spool_dir from the mount point: one trailing '/' removed.  Returns false
// (spool_dir untouched) when the result does not fit spool_dir.
bool make_spool_dir(const char *mount_point);

// Reply of procedure 1, built once after the group table is loaded.
extern spool_handle_reply_record spool_handle_reply;

// ---- Spool-area mount client ----------------------------------------------

inline constexpr unsigned long mount_program = 100005;
inline constexpr unsigned long mount_version = 1;
inline constexpr unsigned long mount_proc_mnt = 1;
inline constexpr unsigned mount_path_max = 255;   // opaque<255>

struct mount_argument {
    const char *path;
    u_int length;
};

struct mount_result {
    std::int32_t status;                          // 0: handle valid
    unsigned char handle[selkd_handle_size];
};

bool_t xdr_text(XDR *xdrs, mount_argument *argument);
bool_t xdr_fhstatus(XDR *xdrs, mount_result *result);

// Asks the host's own mount daemon (MOUNT version 1, UDP, found through the
// portmapper) for the directory's file handle.  Returns the mount status; on
// 0 the 32 handle bytes are in `handle`, otherwise `handle` is untouched.
// Ends the process with status 255 when the call cannot be made.
std::int32_t get_mount(unsigned char *handle, const char *directory);

// ---- Dispatcher and service loop -----------------------------------------

// The dispatcher registered for program 788585389 version 1.
void create_spool(struct svc_req *request, SVCXPRT *transport);

// Installs the termination and child handlers (start-up step 12).
void install_signal_handlers();

// The service loop: waits for requests and for signals' wake-ups, serves
// one request at a time, and between requests ends the service, reaps
// children and writes a requested lock dump.  `service_socket` is the UDP
// transport's socket, whose datagrams already read (datagrams.h) are served
// before the loop waits again.  Returns only when waiting itself fails.
void serve_requests(int service_socket);

// Removes the registration and ends the process with status 1 (standard
// output flushed when tracing).  Called by the loop after a termination
// signal.
[[noreturn]] void terminate_service();

// Reaps every child that has ended (print jobs).  Called by the loop after
// SIGCHLD.
void free_child();
