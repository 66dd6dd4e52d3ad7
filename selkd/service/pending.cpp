// The table of requests whose reply waits for slow work, their return
// routes, and the hand-over of their slow steps to the worker threads.
//
// Process-wide state: the table and the worker pool, used on the service
// loop's thread only; the workers see nothing but the steps.
#include "pending.h"

#include "datagrams.h"
#include "selkd_common.h"
#include "work_pool.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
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
};

work_pool *pool = nullptr;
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
    delete request;
    --waiting;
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
    }
    pending_request *request = new pending_request;
    request->job.work = step->check != nullptr ? run_check : nullptr;
    request->step = step;
    request->transport = transport;
    const bool routed = datagram_return_of(transport, request->back);

    // Beyond the bound, and on a transport whose caller cannot be found
    // again, the request is served to its end at once: the loop waits for
    // it, and the requests behind it wait in the socket's queue.
    if (waiting >= max_pending_requests || !routed) {
        if (step->check != nullptr)
            step->check(step);
        slow_reply reply{};
        step->complete(step, &reply);
        send(transport, reply);
        step->release(step);
        delete request;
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
