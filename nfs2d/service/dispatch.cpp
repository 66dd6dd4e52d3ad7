// The procedure tables of NFS version 2 and MOUNT version 1 and the path of
// every call: program, version and credential checks, answers on the loop
// for what needs no file system, and for the rest the retransmission
// cache, a job of the work pool, and the reply once the job is back.
#include "dispatch.h"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <vector>

#include "jobs.h"
#include "log.h"
#include "loop_replies.h"
#include "reply_cache.h"
#include "tcp_connections.h"
#include "work_pool.h"

namespace {

using decoder = bool (*)(xdr_reader &, request_arguments &);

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

work_pool *pool = nullptr;
unsigned share = 1;
reply_cache cache;
export_snapshot exports;

// The requests of one client address: on the workers, and waiting for one
// of them to come back.  An entry lives while the client has requests.
struct client_turns {
    unsigned on_workers = 0;
    std::deque<service_job *> waiting;
};
struct address_hash {
    std::size_t operator()(const request_key &k) const { return request_key_hash{}(k); }
};
std::unordered_map<request_key, client_turns, address_hash> clients;

// The client's address alone (port and xid cleared): a PC is an address.
request_key client_of(const reply_route &route)
{
    return make_request_key(route.peer_address(), route.peer_length, 0);
}

void run_job(pool_job *p);

// Hands the job to the pool, or queues it behind its client's others.
// False when the client's queue is full.
bool schedule(service_job *job)
{
    client_turns &turns = clients[client_of(job->route)];
    if (turns.on_workers < share) {
        ++turns.on_workers;
        pool_submit(pool, &job->job);
        return true;
    }
    if (!job->route.stream && turns.waiting.size() >= client_waiting_bound)
        return false;
    turns.waiting.push_back(job);
    return true;
}

// A job of the client came back: its next waiting one takes the turn.
void next_turn(const service_job *job)
{
    auto found = clients.find(client_of(job->route));
    if (found == clients.end())
        return;
    client_turns &turns = found->second;
    if (!turns.waiting.empty()) {
        service_job *next = turns.waiting.front();
        turns.waiting.pop_front();
        pool_submit(pool, &next->job);
        return;
    }
    if (turns.on_workers > 0)
        --turns.on_workers;
    if (turns.on_workers == 0)
        clients.erase(found);
}

// Jobs are made as they are first needed and then reused.
service_job *free_jobs = nullptr;
std::size_t jobs_made = 0;
std::size_t jobs_out = 0;
std::vector<pool_job *> done;

service_job *take_job()
{
    if (free_jobs != nullptr) {
        service_job *job = free_jobs;
        free_jobs = job->next_free;
        ++jobs_out;
        return job;
    }
    if (jobs_made >= max_pool_requests)
        return nullptr;
    ++jobs_made;
    ++jobs_out;
    return new service_job;
}

void give_back(service_job *job)
{
    job->exports.reset();
    job->grant.reason.clear();
    job->next_free = free_jobs;
    free_jobs = job;
    --jobs_out;
}

void run_job(pool_job *p)
{
    // On a worker thread.
    service_job *job = reinterpret_cast<service_job *>(p);
    job->run(*job);
}

void hand_to_pool(const nfs_call &call, const procedure_entry &entry)
{
    const call_header &h = call.header;
    const request_key key = make_request_key(call.route.peer_address(), call.route.peer_length, h.xid);
    const std::uint64_t digest =
        request_digest(h.program, h.version, h.procedure, call.arguments, call.argument_length);
    int slot = -1;
    const unsigned char *kept = nullptr;
    std::size_t kept_length = 0;
    switch (cache.begin(key, digest, slot, kept, kept_length)) {
    case cache_answer::running:
        return;
    case cache_answer::replay:
        send_reply(call.route, kept, kept_length);
        return;
    case cache_answer::fresh:
        break;
    }

    service_job *job = take_job();
    if (job == nullptr || call.argument_length > sizeof job->raw) {
        // No room: dropped, as a full socket would drop it; an argument
        // longer than any procedure takes is not a request of this program.
        cache.abandon(slot);
        if (job != nullptr) {
            give_back(job);
            answer_error(call, ACCEPT_GARBAGE_ARGS);
        }
        return;
    }
    std::memcpy(job->raw, call.arguments, call.argument_length);
    job->raw_length = call.argument_length;
    xdr_reader in(job->raw, job->raw_length);
    if (!entry.decode(in, job->args)) {
        cache.abandon(slot);
        give_back(job);
        answer_error(call, ACCEPT_GARBAGE_ARGS);
        return;
    }
    job->job.work = run_job;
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
    if (!schedule(job)) {
        cache.abandon(slot);
        give_back(job);
        return;
    }
    if (call.route.stream)
        tcp_request_started(call.route.connection);
}

} // namespace

unsigned client_worker_share(unsigned workers)
{
    return workers > 1 ? workers / 2 : 1;
}

void dispatch_start(unsigned workers)
{
    share = client_worker_share(workers);
    pool = pool_create(workers);
    if (pool == nullptr) {
        log_message(LOG_ERR, "cannot create the work pool's wake-up descriptor");
        std::exit(1);
    }
}

export_snapshot current_exports()
{
    return exports;
}

void replace_exports(export_snapshot table)
{
    exports = std::move(table);
}

bool dispatch_has_room()
{
    return jobs_out < max_pool_requests;
}

int dispatch_done_descriptor()
{
    return pool_ready_descriptor(pool);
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
    hand_to_pool(call, entry);
}

void dispatch_take_done()
{
    done.clear();
    pool_take_done(pool, done);
    for (pool_job *p : done) {
        service_job *job = reinterpret_cast<service_job *>(p);
        next_turn(job);
        if (job->reply_length > 0)
            send_reply(job->route, job->reply, job->reply_length);
        cache.finish(job->cache_slot, job->keep_reply, job->reply, job->reply_length);
        if (job->after != nullptr)
            job->after(*job);
        if (job->route.stream)
            tcp_request_finished(job->route.connection);
        give_back(job);
    }
}
