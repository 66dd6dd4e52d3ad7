// A request handed to the work pool: its decoded arguments, who sent it,
// the export table it runs against, and room for its reply, which the
// worker encodes whole (RPC header included).
#pragma once

#include <cstddef>
#include <cstdint>

#include "call.h"
#include "exports.h"
#include "mount.h"
#include "records.h"
#include "work_pool.h"

// Room for the arguments of any procedure (a WRITE with 8,192 bytes is the
// longest) and for any reply of a worker (a READ of 8,192 bytes).
inline constexpr std::size_t job_argument_room = 8192 + 1024;
inline constexpr std::size_t job_reply_room = rpc_reply_header_size + 4 + 68 + 4 + 8192 + 256;

union request_arguments {
    nfs_handle handle;
    diropargs dirop;
    sattrargs sattr;
    readargs read;
    writeargs write;
    createargs create;
    renameargs rename;
    linkargs link;
    symlinkargs symlink;
    readdirargs readdir;
    nfs_path dirpath;
};

struct service_job {
    pool_job job;                       // first: the pool hands this back
    void (*run)(service_job &) = nullptr;       // on a worker
    void (*after)(service_job &) = nullptr;     // on the loop, before the reply goes out
    std::uint32_t program = 0, procedure = 0, xid = 0;
    reply_route route;
    bool anonymous = true;              // AUTH_NONE
    caller_identity sent;
    export_snapshot exports;
    request_arguments args;
    std::size_t raw_length = 0;
    unsigned char raw[job_argument_room];
    std::size_t reply_length = 0;
    unsigned char reply[job_reply_room];
    int cache_slot = -1;
    bool keep_reply = false;            // a changing procedure: its reply is cached
    bool replied = false;               // the worker sent the reply itself (UDP)
    bool cache_done = false;            // the worker kept the reply in the retransmission cache
    int given_fd = -1;                  // the first handle, opened already (not the job's to close)
    const export_entry *given_entry = nullptr;
    mount_grant grant;                  // MNT's outcome, for the log and the mount list
    service_job *next_free = nullptr;
};

// The bodies of the procedures that run on a worker; each encodes the
// whole reply into job.reply.
void run_nfs_procedure(service_job &job);
void run_mount_mnt(service_job &job);

// On a worker, once the job ran: whether its reply may leave now over UDP.
// The reply of a changing request is first kept in the retransmission
// cache, so that a copy of the request that comes after the reply gets
// the reply again; a removal's reply is left to the loop.
bool reply_from_worker(service_job &job);
