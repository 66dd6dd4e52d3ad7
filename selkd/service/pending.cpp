// The table of requests whose reply waits for slow work, their return
// routes, and the hand-over of their slow steps to the worker threads.
//
// Process-wide state: the table and the worker pool, used on the service
// loop's thread only; the workers see nothing but the steps.
#include "pending.h"

#include "address_shares.h"
#include "datagrams.h"
#include "selkd_common.h"
#include "work_pool.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

struct pending_request {
    pool_job job;                   // first: the pool hands this back
    slow_step *step = nullptr;
    SVCXPRT *transport = nullptr;
    datagram_return back;           // peer, local address, xid
    enum_t verifier_flavor = AUTH_NULL;
    u_int verifier_length = 0;
    char verifier[MAX_AUTH_BYTES];
    std::string key;                // peer address and xid
    std::uint32_t address = 0;      // the caller's IPv4 address, network order
};

work_pool *pool = nullptr;
// The places of checks, per client address, and the refusals noted.
address_shares check_places;
refusal_notes dropped;
std::unordered_set<std::string> in_progress;   // keys of waiting requests
std::size_t waiting = 0;

std::string route_key(const datagram_return &back)
{
    std::string key(reinterpret_cast<const char *>(&back.peer), back.peer_length);
    key.append(reinterpret_cast<const char *>(&back.xid), sizeof back.xid);
    return key;
}

void run_check(pool_job *job)
{
    pending_request *request = reinterpret_cast<pending_request *>(job);
    request->step->check(request->step);
}

void send(SVCXPRT *transport, const slow_reply &reply)
{
    if (!svc_sendreply(transport, reply.coder, static_cast<char *>(reply.value))) {
        reply_failed(reply.site);
        if (reply.fatal_if_unsent) selkd_exit(1);
    }
}

void finish(pending_request *request)
{
    slow_reply reply{};
    request->step->complete(request->step, &reply);
    SVCXPRT *transport = request->transport;
    if (datagram_return_to(transport, request->back)) {
        const struct opaque_auth kept = transport->xp_verf;
        transport->xp_verf.oa_flavor = request->verifier_flavor;
        transport->xp_verf.oa_base = request->verifier;
        transport->xp_verf.oa_length = request->verifier_length;
        send(transport, reply);
        transport->xp_verf = kept;
    }
    request->step->release(request->step);
    in_progress.erase(request->key);
    shares_give(check_places, request->address);
    delete request;
    --waiting;
}

std::uint32_t peer_address(const datagram_return &back)
{
    if (back.peer.ss_family != AF_INET)
        return 0;
    sockaddr_in sin;
    std::memcpy(&sin, &back.peer, sizeof sin);
    return sin.sin_addr.s_addr;
}

// A request from `address` dropped for want of a place, noted at most once
// a minute per address.
void note_dropped(std::uint32_t address)
{
    unsigned long count = 0;
    if (refusal_note_due(dropped, address, selkd_monotonic_ms(), &count)) {
        char dotted[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &address, dotted, sizeof dotted);
        selkd_print("selkd: [main] work pool full, %lu request%s from %s dropped\n", count,
                    count == 1 ? "" : "s", dotted);
    }
}

// A request that found no place: dropped, so that the PC sends it again as
// it does for any lost datagram.
void drop(pending_request *request)
{
    note_dropped(request->address);
    request->step->release(request->step);
    delete request;
}

// The places of print children, and the children that hold them.
address_shares print_places;
bool print_places_ready = false;
std::unordered_map<pid_t, std::uint32_t> print_children;

address_shares &print_shares()
{
    if (!print_places_ready) {
        shares_init(print_places, max_print_jobs, shares_quarter(max_print_jobs));
        print_places_ready = true;
    }
    return print_places;
}

} // namespace

unsigned pending_workers()
{
    return pool_default_workers();
}

bool pending_retransmission(SVCXPRT *transport)
{
    if (in_progress.empty())
        return false;
    datagram_return back;
    if (!datagram_return_of(transport, back))
        return false;
    return in_progress.count(route_key(back)) != 0;
}

void reply_when_done(SVCXPRT *transport, slow_step *step)
{
    if (pool == nullptr) {
        pool = pool_create(pool_default_workers());
        if (pool == nullptr) {
            selkd_print("selkd: [main] cannot create the worker wake-up descriptor: %s\n",
                        std::strerror(errno));
            selkd_exit(1);
        }
        shares_init(check_places, max_pending_requests, shares_quarter(max_pending_requests));
    }
    pending_request *request = new pending_request;
    request->job.work = step->check != nullptr ? run_check : nullptr;
    request->step = step;
    request->transport = transport;
    const bool routed = datagram_return_of(transport, request->back);
    request->address = routed ? peer_address(request->back) : 0;
    request->job.address = request->address;

    // A full pool never runs a request on the loop: without a place (or
    // without a way back to its caller) the request is dropped.
    if (!routed || !shares_may_take(check_places, request->address)) {
        drop(request);
        return;
    }
    const struct opaque_auth &verifier = transport->xp_verf;
    request->verifier_flavor = verifier.oa_flavor;
    if (verifier.oa_base != nullptr && verifier.oa_length <= sizeof request->verifier) {
        std::memcpy(request->verifier, verifier.oa_base, verifier.oa_length);
        request->verifier_length = verifier.oa_length;
    }
    request->key = route_key(request->back);
    in_progress.insert(request->key);
    shares_take(check_places, request->address);
    ++waiting;
    pool_submit(pool, &request->job);
}

int pending_descriptor()
{
    return waiting > 0 ? pool_ready_descriptor(pool) : -1;
}

void finish_pending()
{
    if (pool == nullptr)
        return;
    std::vector<pool_job *> done;
    pool_take_done(pool, done);
    for (pool_job *job : done)
        finish(reinterpret_cast<pending_request *>(job));
}

bool print_place_free(std::uint32_t address)
{
    if (shares_may_take(print_shares(), address))
        return true;
    note_dropped(address);
    return false;
}

void print_job_started(pid_t child, std::uint32_t address)
{
    if (child <= 0)
        return;
    shares_take(print_shares(), address);
    print_children[child] = address;
}

void print_job_ended(pid_t child)
{
    const auto found = print_children.find(child);
    if (found == print_children.end())
        return;
    shares_give(print_shares(), found->second);
    print_children.erase(found);
}
