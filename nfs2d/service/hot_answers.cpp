// Requests of hot handles answered by the thread that took them, without
// a worker, and what finished requests tell of which handles are hot.
#include "hot_answers.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <optional>

#include "hot_objects.h"
#include "open_handles.h"

namespace {

// Calls that may wait for a disk being answered by threads that serve
// datagrams, and how many may be at once: the servers that are not in
// one go on serving everyone else.
std::atomic<unsigned> waits_served_inline{0};
std::atomic<unsigned> inline_wait_bound{0};

// Counts one such call in while there is room, and out when it ends.
class waiting_place {
public:
    waiting_place()
    {
        const unsigned bound = inline_wait_bound.load(std::memory_order_relaxed);
        unsigned now = waits_served_inline.load(std::memory_order_relaxed);
        while (now < bound)
            if (waits_served_inline.compare_exchange_weak(now, now + 1, std::memory_order_relaxed)) {
                taken_ = true;
                break;
            }
    }
    ~waiting_place()
    {
        if (taken_)
            waits_served_inline.fetch_sub(1, std::memory_order_relaxed);
    }
    waiting_place(const waiting_place &) = delete;
    waiting_place &operator=(const waiting_place &) = delete;
    bool taken() const { return taken_; }

private:
    bool taken_ = false;
};

// A job of the requests answered without a worker: one per thread that
// answers them (the loop, and each server of the NFS socket).
service_job &own_job()
{
    thread_local std::unique_ptr<service_job> job = std::make_unique<service_job>();
    return *job;
}

} // namespace

std::uint32_t reply_status(const service_job &job)
{
    if (job.reply_length < rpc_reply_header_size + 4)
        return ~0u;
    const unsigned char *p = job.reply + rpc_reply_header_size;
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// What a finished NFS request tells of the kernel's caches: its handle's
// inode, and that of the object a lookup or creation found.
void note_what_was_served(const service_job &job)
{
    if (job.program != nfs_program || job.procedure == NFSPROC_NULL)
        return;
    const std::uint32_t status = reply_status(job);
    const std::int64_t now = coarse_now_ms();
    if (status == NFS_OK)
        note_hot_handle(job.args.handle, now);
    const bool made =
        job.procedure == NFSPROC_LOOKUP || job.procedure == NFSPROC_CREATE || job.procedure == NFSPROC_MKDIR;
    if (made && status == NFS_OK && job.reply_length >= rpc_reply_header_size + 4 + nfs_handle_size) {
        nfs_handle found;
        std::memcpy(found.bytes, job.reply + rpc_reply_header_size + 4, nfs_handle_size);
        note_hot_handle(found, now);
    }
}

// The procedures that change nothing, whose first argument is a handle,
// and that may wait for a disk: a lookup, and reading a file or a
// directory.  A server thread answers them within inline_wait_bound.
bool may_wait(std::uint32_t procedure)
{
    return procedure == NFSPROC_LOOKUP || procedure == NFSPROC_READ || procedure == NFSPROC_READDIR;
}

// What a server thread answers of a hot handle after it has handed the
// reading on: these cost a few system calls, and several run side by
// side.  A hot GETATTR cannot wait for a disk, but it too is faster so.
bool answered_beside(std::uint32_t procedure)
{
    return procedure == NFSPROC_GETATTR || may_wait(procedure);
}

void hot_answers_may_wait(unsigned bound)
{
    inline_wait_bound.store(bound, std::memory_order_relaxed);
}

// GETATTR of a hot handle, and with `beside` LOOKUP, READ and READDIR of
// one, on the thread that took the call: the handle's inode is in the
// kernel's cache and its descriptor kept (open_handles.h), so GETATTR is
// one fstat and cannot wait for a disk.  The others cost a few system
// calls as the caller and may wait for a block of the disk: they are
// answered here only on a server thread of the NFS socket, within
// inline_wait_bound, and otherwise by a worker.  False when the request is
// not one of these.
bool answered_hot(const nfs_call &call, argument_decoder decode, const export_snapshot &table, bool beside)
{
    const call_header &h = call.header;
    if (h.program != nfs_program || table == nullptr)
        return false;
    const bool waits = may_wait(h.procedure);
    if (h.procedure != NFSPROC_GETATTR && !(beside && waits))
        return false;
    service_job &job = own_job();
    xdr_reader in(call.arguments, call.argument_length);
    if (!decode(in, job.args))
        return false;
    const std::int64_t now = coarse_now_ms();
    // The first handle of each of these procedures' arguments.
    if (!hot_handle(job.args.handle, now))
        return false;
    std::optional<waiting_place> place;
    if (waits) {
        place.emplace();
        if (!place->taken())
            return false;
    }
    kept_lease lease;
    if (kept_handle(job.args.handle, *table, now, lease) != 0)
        return false;
    job.program = h.program;
    job.procedure = h.procedure;
    job.xid = h.xid;
    job.route = call.route;
    job.anonymous = h.flavor != rpc_auth_unix;
    job.sent = h.sent;
    job.exports = table;
    job.reply_length = 0;
    job.given_fd = lease.fd;
    job.given_entry = lease.entry;
    run_nfs_procedure(job);
    job.given_fd = -1;
    job.given_entry = nullptr;
    lease.end();
    job.exports.reset();
    if (reply_status(job) == NFSERR_STALE)
        drop_kept_handle(job.args.handle);
    if (job.reply_length > 0)
        send_reply(call.route, job.reply, job.reply_length);
    note_what_was_served(job);
    return true;
}
