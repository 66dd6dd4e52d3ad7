// The clients' queues of requests and the groups they reach the workers
// in.  Queues and groups are the loop's; a group's jobs are the worker's
// while it is in the pool.
#include "scheduling.h"

#include <cstdlib>
#include <deque>
#include <unordered_map>
#include <vector>

#include "files.h"
#include "log.h"
#include "reply_cache.h"
#include "udp_transport.h"
#include "work_pool.h"

namespace {

struct job_group {
    pool_job job;                          // first: the pool hands this back
    service_job *members[group_size];
    std::size_t count = 0;
    request_key client{};
    job_group *next_free = nullptr;
};

struct client_turns {
    unsigned on_workers = 0;               // groups in the pool
    std::deque<service_job *> waiting;
    bool listed = false;                   // in `ready`
};

struct key_hash {
    std::size_t operator()(const request_key &k) const { return request_key_hash{}(k); }
};

work_pool *pool = nullptr;
unsigned share = 1;
std::unordered_map<request_key, client_turns, key_hash> clients;
std::vector<request_key> ready;            // clients with waiting jobs
job_group *free_groups = nullptr;
std::vector<pool_job *> returned;

// The client's address alone (port and xid cleared): a PC is an address.
request_key client_of(const reply_route &route)
{
    return make_request_key(route.peer_address(), route.peer_length, 0);
}

// On a worker: each request in turn.  The reply of a datagram leaves at
// once, so that the group's first requests are not held back by its last
// ones (a changing request's once the retransmission cache holds it, so
// that a copy of the request that arrives after the reply always gets the
// reply again).
void run_group(pool_job *p)
{
    job_group *group = reinterpret_cast<job_group *>(p);
    // The requests of one PC mostly come as one caller: the identity taken
    // for one serves the next, and root comes back once the group is done.
    identity_kept keep;
    for (std::size_t i = 0; i < group->count; ++i) {
        service_job *job = group->members[i];
        job->run(*job);
        if (reply_from_worker(*job)) {
            udp_send_now(job->route, job->reply, job->reply_length);
            job->replied = true;
        }
    }
}

job_group *take_group()
{
    if (free_groups != nullptr) {
        job_group *g = free_groups;
        free_groups = g->next_free;
        return g;
    }
    // At most one group per job in hand, so they are bounded with them.
    return new job_group;
}

void list_ready(const request_key &client, client_turns &turns)
{
    if (!turns.listed && !turns.waiting.empty()) {
        turns.listed = true;
        ready.push_back(client);
    }
}

} // namespace

unsigned client_worker_share(unsigned workers)
{
    return workers > 1 ? workers / 2 : 1;
}

void scheduling_start(unsigned workers)
{
    share = client_worker_share(workers);
    pool = pool_create(workers);
    if (pool == nullptr) {
        log_message(LOG_ERR, "cannot create the work pool's wake-up descriptor");
        std::exit(1);
    }
}

bool schedule_job(service_job *job)
{
    const request_key client = client_of(job->route);
    client_turns &turns = clients[client];
    if (!job->route.stream && turns.waiting.size() >= client_waiting_bound) {
        if (turns.on_workers == 0 && turns.waiting.empty())
            clients.erase(client);
        return false;
    }
    job->replied = false;
    turns.waiting.push_back(job);
    list_ready(client, turns);
    return true;
}

void submit_waiting()
{
    std::size_t kept = 0;
    for (const request_key &client : ready) {
        auto found = clients.find(client);
        if (found == clients.end())
            continue;
        client_turns &turns = found->second;
        while (!turns.waiting.empty() && turns.on_workers < share) {
            job_group *group = take_group();
            group->job.work = run_group;
            group->client = client;
            group->count = 0;
            while (!turns.waiting.empty() && group->count < group_size) {
                group->members[group->count++] = turns.waiting.front();
                turns.waiting.pop_front();
            }
            ++turns.on_workers;
            pool_submit(pool, &group->job);
        }
        // A client whose share is taken stays listed until a group returns.
        turns.listed = !turns.waiting.empty();
        if (turns.listed)
            ready[kept++] = client;
    }
    ready.resize(kept);
}

int scheduling_descriptor()
{
    return pool_ready_descriptor(pool);
}

void take_finished(void (*finish)(service_job *))
{
    returned.clear();
    pool_take_done(pool, returned);
    for (pool_job *p : returned) {
        job_group *group = reinterpret_cast<job_group *>(p);
        for (std::size_t i = 0; i < group->count; ++i)
            finish(group->members[i]);
        auto found = clients.find(group->client);
        if (found != clients.end()) {
            client_turns &turns = found->second;
            if (turns.on_workers > 0)
                --turns.on_workers;
            if (turns.on_workers == 0 && turns.waiting.empty())
                clients.erase(found);
            else
                list_ready(group->client, turns);
        }
        group->next_free = free_groups;
        free_groups = group;
    }
    submit_waiting();
}
