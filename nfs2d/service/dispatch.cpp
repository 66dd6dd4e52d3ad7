// The procedure tables of NFS version 2 and MOUNT version 1 and the path of
// every call: program, version and credential checks, answers at once for
// what needs no file system or touches a hot handle, and for the rest the
// retransmission cache, a job of the work pool, and the reply once the job
// is back.
#include "dispatch.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "hot_answers.h"
#include "hot_objects.h"
#include "jobs.h"
#include "open_handles.h"
#include "log.h"
#include "loop_replies.h"
#include "reply_cache.h"
#include "scheduling.h"
#include "tcp_connections.h"

namespace {

using decoder = argument_decoder;

struct procedure_entry {
    decoder decode;                          // null: no arguments
    void (*run)(service_job &);              // null: answered on the loop
    void (*answer)(const nfs_call &);        // the loop's answer
    void (*after)(service_job &);            // on the loop once a job's reply is out
    bool changes;                            // its reply is kept for retransmissions
};

bool no_arguments(xdr_reader &, request_arguments &)
{
    return true;
}

constexpr decoder handle_arguments = [](xdr_reader &in, request_arguments &a) { return decode_handle(in, a.handle); };
constexpr decoder dirop_arguments = [](xdr_reader &in, request_arguments &a) { return decode_diropargs(in, a.dirop); };
constexpr decoder create_arguments = [](xdr_reader &in, request_arguments &a) { return decode_createargs(in, a.create); };

const procedure_entry nfs_table[nfs_procedure_count] = {
    /* NULL       */ {no_arguments, nullptr, answer_empty, nullptr, false},
    /* GETATTR    */ {handle_arguments, run_nfs_procedure, nullptr, nullptr, false},
    /* SETATTR    */ {[](xdr_reader &in, request_arguments &a) { return decode_sattrargs(in, a.sattr); },
                      run_nfs_procedure, nullptr, nullptr, true},
    /* ROOT       */ {no_arguments, nullptr, answer_empty, nullptr, false},
    /* LOOKUP     */ {dirop_arguments, run_nfs_procedure, nullptr, nullptr, false},
    /* READLINK   */ {handle_arguments, run_nfs_procedure, nullptr, nullptr, false},
    /* READ       */ {[](xdr_reader &in, request_arguments &a) { return decode_readargs(in, a.read); },
                      run_nfs_procedure, nullptr, nullptr, false},
    /* WRITECACHE */ {no_arguments, nullptr, answer_empty, nullptr, false},
    /* WRITE      */ {[](xdr_reader &in, request_arguments &a) { return decode_writeargs(in, a.write); },
                      run_nfs_procedure, nullptr, nullptr, true},
    /* CREATE     */ {create_arguments, run_nfs_procedure, nullptr, nullptr, true},
    /* REMOVE     */ {dirop_arguments, run_nfs_procedure, nullptr, nullptr, true},
    /* RENAME     */ {[](xdr_reader &in, request_arguments &a) { return decode_renameargs(in, a.rename); },
                      run_nfs_procedure, nullptr, nullptr, true},
    /* LINK       */ {[](xdr_reader &in, request_arguments &a) { return decode_linkargs(in, a.link); },
                      run_nfs_procedure, nullptr, nullptr, true},
    /* SYMLINK    */ {[](xdr_reader &in, request_arguments &a) { return decode_symlinkargs(in, a.symlink); },
                      run_nfs_procedure, nullptr, nullptr, true},
    /* MKDIR      */ {create_arguments, run_nfs_procedure, nullptr, nullptr, true},
    /* RMDIR      */ {dirop_arguments, run_nfs_procedure, nullptr, nullptr, true},
    /* READDIR    */ {[](xdr_reader &in, request_arguments &a) { return decode_readdirargs(in, a.readdir); },
                      run_nfs_procedure, nullptr, nullptr, false},
    /* STATFS     */ {handle_arguments, run_nfs_procedure, nullptr, nullptr, false},
};

const procedure_entry mount_table[mount_procedure_count] = {
    /* NULL    */ {no_arguments, nullptr, answer_empty, nullptr, false},
    /* MNT     */ {[](xdr_reader &in, request_arguments &a) { return decode_dirpath(in, a.dirpath); },
                   run_mount_mnt, nullptr, mount_mnt_done, false},
    /* DUMP    */ {no_arguments, nullptr, mount_dump, nullptr, false},
    /* UMNT    */ {no_arguments, nullptr, mount_umnt, nullptr, false},
    /* UMNTALL */ {no_arguments, nullptr, mount_umntall, nullptr, false},
    /* EXPORT  */ {no_arguments, nullptr, mount_export, nullptr, false},
};

// The retransmission cache is the loop's, and also the workers': they keep
// the replies of changing requests in it before they send them.
reply_cache cache;
std::mutex cache_lock;
// The loop's table; written under exports_lock (which threads that serve
// without the loop's lock read it under), read by the loop freely.
export_snapshot exports;
std::mutex exports_lock;

// Every job is made at start and then reused.
service_job *free_jobs = nullptr;
std::size_t jobs_out = 0;

void make_jobs()
{
    for (std::size_t i = 0; i < max_pool_requests; ++i) {
        service_job *job = new service_job;
        // Touched now, so that the pages are the process's from the start.
        std::memset(job->raw, 0, sizeof job->raw);
        std::memset(job->reply, 0, sizeof job->reply);
        job->next_free = free_jobs;
        free_jobs = job;
    }
}

service_job *take_job()
{
    if (free_jobs == nullptr)
        return nullptr;
    service_job *job = free_jobs;
    free_jobs = job->next_free;
    ++jobs_out;
    return job;
}

void give_back(service_job *job)
{
    job->exports.reset();
    job->grant.reason.clear();
    job->next_free = free_jobs;
    free_jobs = job;
    --jobs_out;
}

void hand_to_pool(const nfs_call &call, const procedure_entry &entry)
{
    const call_header &h = call.header;
    const request_key key = make_request_key(call.route.peer_address(), call.route.peer_length, h.xid);
    const std::uint64_t digest =
        request_digest(h.program, h.version, h.procedure, call.arguments, call.argument_length);
    int slot = -1;
    {
        const unsigned char *kept = nullptr;
        std::size_t kept_length = 0;
        std::lock_guard<std::mutex> hold(cache_lock);
        switch (cache.begin(key, digest, slot, kept, kept_length)) {
        case cache_answer::running:
            return;
        case cache_answer::replay:
            // Copied on its way out, while the entry holds it.
            send_reply(call.route, kept, kept_length);
            return;
        case cache_answer::fresh:
            break;
        }
    }
    auto abandon = [slot] {
        std::lock_guard<std::mutex> hold(cache_lock);
        cache.abandon(slot);
    };

    service_job *job = take_job();
    if (job == nullptr || call.argument_length > sizeof job->raw) {
        // No room: dropped, as a full socket would drop it; an argument
        // longer than any procedure takes is not a request of this program.
        abandon();
        if (job != nullptr) {
            give_back(job);
            answer_error(call, ACCEPT_GARBAGE_ARGS);
        }
        return;
    }
    if (call.argument_length > 0)
        std::memcpy(job->raw, call.arguments, call.argument_length);
    job->raw_length = call.argument_length;
    xdr_reader in(job->raw, job->raw_length);
    if (!entry.decode(in, job->args)) {
        abandon();
        give_back(job);
        answer_error(call, ACCEPT_GARBAGE_ARGS);
        return;
    }
    job->run = entry.run;
    job->after = entry.after;
    job->program = h.program;
    job->procedure = h.procedure;
    job->xid = h.xid;
    job->route = call.route;
    job->anonymous = h.flavor != rpc_auth_unix;
    job->sent = h.sent;
    job->exports = exports;
    job->reply_length = 0;
    job->cache_slot = slot;
    job->keep_reply = entry.changes;
    job->cache_done = false;
    if (!schedule_job(job)) {
        abandon();
        give_back(job);
        return;
    }
    if (call.route.stream)
        tcp_request_started(call.route.connection);
}

// A job is back from its worker: its reply (unless the worker sent it),
// the cache, the MOUNT bookkeeping, and the job is free again.
void finish_job(service_job *job)
{
    note_what_was_served(*job);
    if (job->program == nfs_program
        && (job->procedure == NFSPROC_REMOVE || job->procedure == NFSPROC_RMDIR || job->procedure == NFSPROC_RENAME))
        close_removed_handles();
    if (job->after != nullptr)
        job->after(*job);
    if (job->reply_length > 0 && !job->replied)
        send_reply(job->route, job->reply, job->reply_length);
    if (!job->cache_done) {
        std::lock_guard<std::mutex> hold(cache_lock);
        cache.finish(job->cache_slot, job->keep_reply, job->reply, job->reply_length);
    }
    if (job->route.stream)
        tcp_request_finished(job->route.connection);
    give_back(job);
}

} // namespace

bool reply_from_worker(service_job &job)
{
    // A request with work left for the loop (a MNT, whose mount joins the
    // list there) is answered by the loop, so that what the reply tells is
    // already true.
    if (job.route.stream || job.reply_length == 0 || job.after != nullptr)
        return false;
    if (!job.keep_reply)
        return true;
    // A removal's reply waits for the loop, which first closes the kept
    // descriptors of what it removed.
    if (job.program != nfs_program || job.procedure == NFSPROC_REMOVE || job.procedure == NFSPROC_RMDIR
        || job.procedure == NFSPROC_RENAME)
        return false;
    std::lock_guard<std::mutex> hold(cache_lock);
    cache.finish(job.cache_slot, true, job.reply, job.reply_length);
    job.cache_done = true;
    return true;
}

void dispatch_start(unsigned workers)
{
    scheduling_start(workers);
    make_jobs();
}

export_snapshot current_exports()
{
    std::lock_guard<std::mutex> hold(exports_lock);
    return exports;
}

void replace_exports(export_snapshot table)
{
    forget_hot_objects();
    close_kept_handles();
    std::lock_guard<std::mutex> hold(exports_lock);
    exports = std::move(table);
}

void dispatch_inline_waits(unsigned bound)
{
    hot_answers_may_wait(bound);
}

bool dispatch_has_room()
{
    return jobs_out < max_pool_requests;
}

int dispatch_done_descriptor()
{
    return scheduling_descriptor();
}

void dispatch_submit()
{
    submit_waiting();
}

void dispatch_call(const nfs_call &call)
{
    const call_header &h = call.header;
    const procedure_entry *table;
    std::uint32_t count;
    if (h.program == nfs_program) {
        if (h.version != nfs_version) {
            answer_error(call, ACCEPT_PROG_MISMATCH, nfs_version, nfs_version);
            return;
        }
        table = nfs_table;
        count = nfs_procedure_count;
    } else if (h.program == mount_program) {
        if (h.version != mount_version) {
            answer_error(call, ACCEPT_PROG_MISMATCH, mount_version, mount_version);
            return;
        }
        table = mount_table;
        count = mount_procedure_count;
    } else {
        answer_error(call, ACCEPT_PROG_UNAVAIL);
        return;
    }
    if (h.flavor != rpc_auth_none && h.flavor != rpc_auth_unix) {
        answer_auth_error(call, DENY_TOOWEAK);
        return;
    }
    if (h.procedure >= count) {
        answer_error(call, ACCEPT_PROC_UNAVAIL);
        return;
    }
    const procedure_entry &entry = table[h.procedure];
    if (entry.run == nullptr) {
        entry.answer(call);
        return;
    }
    if (answered_hot(call, entry.decode, exports, false))
        return;
    hand_to_pool(call, entry);
}

inline_outcome dispatch_inline(const nfs_call &call, const export_snapshot &table, bool beside)
{
    const call_header &h = call.header;
    if (h.program == mount_program)
        return inline_outcome::for_the_loop;        // the mount list is the loop's
    if (h.program != nfs_program)
        answer_error(call, ACCEPT_PROG_UNAVAIL);
    else if (h.version != nfs_version)
        answer_error(call, ACCEPT_PROG_MISMATCH, nfs_version, nfs_version);
    else if (h.flavor != rpc_auth_none && h.flavor != rpc_auth_unix)
        answer_auth_error(call, DENY_TOOWEAK);
    else if (h.procedure >= nfs_procedure_count)
        answer_error(call, ACCEPT_PROC_UNAVAIL);
    else if (nfs_table[h.procedure].run == nullptr)
        nfs_table[h.procedure].answer(call);
    else if (answered_beside(h.procedure) && !beside)
        return inline_outcome::later;
    else if (!answered_hot(call, nfs_table[h.procedure].decode, table, beside))
        return inline_outcome::for_the_loop;
    return inline_outcome::answered;
}

void dispatch_take_done()
{
    take_finished(finish_job);
}
