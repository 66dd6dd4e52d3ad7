// The table of requests whose reply waits for slow work, their return
// routes, and the hand-over of their slow steps to the worker threads.
//
// Process-wide state: the table, the worker pool and the pseudo-transport
// through which the service loop learns that steps are done.  All of it is
// used on the loop's thread only; the workers see nothing but the steps.
#include "pending.h"

#include "quarnd_common.h"
#include "runtime.h"
#include "tcp_requests.h"
#include "udp_requests.h"
#include "work_pool.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <vector>

namespace {

// Where a request's reply goes, kept from the moment it was dispatched.
struct reply_route {
    SVCXPRT *transport = nullptr;   // the UDP transport, or the connection then
    bool datagram = false;
    udp_return back;                // datagram: peer, local address, xid
    uint64_t connection = 0;        // stream: the connection's serial number
    uint32_t xid = 0;
    in_addr_t client = 0;
    enum_t verifier_flavor = AUTH_NULL;
    u_int verifier_length = 0;
    char verifier[MAX_AUTH_BYTES];
    std::string key;                // peer address and xid
};

struct pending_request {
    pool_job job;                   // first: the pool hands this back
    slow_step *step = nullptr;
    xdrproc_t coder = nullptr;
    reply_route route;
};

work_pool *pool = nullptr;
std::unordered_set<std::string> in_progress;   // keys of waiting requests
std::size_t waiting = 0;

SVCXPRT *current_transport = nullptr;
xdrproc_t current_coder = nullptr;

// The marker that a handler returns for a reply that comes later.
char deferred_marker;

// The pool's descriptor as a pseudo-transport in the service loop's set,
// there only while requests wait, so that the idle check of a stream
// daemon still sees a daemon without work as idle.
SVCXPRT done_transport;
void *done_library_area[16];   // zeroed room for the library's private pointer
bool done_registered = false;

std::string route_key(SVCXPRT *transport, uint32_t xid)
{
    const struct netbuf *caller = svc_getrpccaller(transport);
    std::string key;
    if (caller != nullptr && caller->buf != nullptr)
        key.assign(static_cast<const char *>(caller->buf), caller->len);
    key.append(reinterpret_cast<const char *>(&xid), sizeof xid);
    return key;
}

void run_check(pool_job *job)
{
    pending_request *request = reinterpret_cast<pending_request *>(job);
    request->step->check(request->step);
}

void finish(pending_request *request)
{
    reply_route &route = request->route;
    set_current_client(route.client);
    request_in_progress = 1;
    void *reply = request->step->complete(request->step);

    SVCXPRT *transport = nullptr;
    if (route.datagram) {
        if (udp_return_to(route.transport, route.back))
            transport = route.transport;
    } else {
        transport = tcp_connection_for_reply(route.connection, route.xid);
    }
    if (transport != nullptr && reply != nullptr) {
        const struct opaque_auth kept = transport->xp_verf;
        transport->xp_verf.oa_flavor = route.verifier_flavor;
        transport->xp_verf.oa_base = route.verifier;
        transport->xp_verf.oa_length = route.verifier_length;
        send_reply(transport, request->coder, reply);
        transport->xp_verf = kept;
    }
    request->step->release(request->step);
    in_progress.erase(route.key);
    delete request;
    --waiting;
    requests_pending = waiting > 0 ? 1 : 0;
    request_in_progress = 0;
}

void loop_watches(bool wanted)
{
    if (wanted && !done_registered) {
        xprt_register(&done_transport);
        done_registered = true;
    } else if (!wanted && done_registered) {
        xprt_unregister(&done_transport);
        done_registered = false;
    }
}

bool_t done_recv(SVCXPRT *, struct rpc_msg *)
{
    std::vector<pool_job *> done;
    pool_take_done(pool, done);
    for (pool_job *job : done)
        finish(reinterpret_cast<pending_request *>(job));
    loop_watches(waiting > 0);
    return FALSE;
}

enum xprt_stat done_stat(SVCXPRT *)
{
    return XPRT_IDLE;
}

bool_t done_args(SVCXPRT *, xdrproc_t, void *)
{
    return FALSE;
}

bool_t done_reply(SVCXPRT *, struct rpc_msg *)
{
    return FALSE;
}

void done_destroy(SVCXPRT *)
{
}

using transport_ops = std::remove_const_t<std::remove_pointer_t<decltype(SVCXPRT::xp_ops)>>;
const transport_ops done_ops = {done_recv, done_stat, done_args, done_reply, done_args, done_destroy};

void make_pool()
{
    pool = pool_create(pool_default_workers());
    std::memset(&done_transport, 0, sizeof done_transport);
    done_transport.xp_fd = pool_ready_descriptor(pool);
    done_transport.xp_ops = &done_ops;
    done_transport.xp_p3 = done_library_area;
}

} // namespace

unsigned pending_workers()
{
    return pool_default_workers();
}

bool pending_retransmission(SVCXPRT *transport, const struct svc_req *req)
{
    if (in_progress.empty())
        return false;
    (void)req;
    udp_return back;
    uint32_t xid = 0;
    if (udp_return_of(transport, back))
        xid = back.xid;
    else if (!tcp_current_xid(transport, &xid))
        return false;
    return in_progress.count(route_key(transport, xid)) != 0;
}

void pending_begin(SVCXPRT *transport, xdrproc_t reply_coder)
{
    current_transport = transport;
    current_coder = reply_coder;
}

void pending_end()
{
    current_transport = nullptr;
    current_coder = nullptr;
}

bool reply_is_deferred(const void *reply)
{
    return reply == &deferred_marker;
}

void *reply_when_done(slow_step *step)
{
    SVCXPRT *transport = current_transport;
    if (pool == nullptr)
        make_pool();

    pending_request *request = new pending_request;
    request->job.work = step->check != nullptr ? run_check : nullptr;
    request->step = step;
    request->coder = current_coder;
    reply_route &route = request->route;
    route.transport = transport;
    route.client = client_address();
    if (udp_return_of(transport, route.back)) {
        route.datagram = true;
        route.xid = route.back.xid;
    } else {
        route.connection = tcp_connection_serial(transport);
        if (!tcp_current_xid(transport, &route.xid))
            route.connection = 0;
    }
    const struct opaque_auth &verifier = transport->xp_verf;
    route.verifier_flavor = verifier.oa_flavor;
    if (verifier.oa_base != nullptr && verifier.oa_length <= sizeof route.verifier) {
        std::memcpy(route.verifier, verifier.oa_base, verifier.oa_length);
        route.verifier_length = verifier.oa_length;
    }
    route.key = route_key(transport, route.xid);

    // Beyond the bound, and on a transport that cannot be found again, the
    // request is served to its end at once: the loop waits for it, and the
    // requests behind it wait in the socket's queue.
    if (waiting >= max_pending_requests || (!route.datagram && route.connection == 0)) {
        if (step->check != nullptr)
            step->check(step);
        void *reply = step->complete(step);
        if (reply != nullptr)
            send_reply(transport, request->coder, reply);
        step->release(step);
        delete request;
        return &deferred_marker;
    }
    in_progress.insert(route.key);
    ++waiting;
    requests_pending = 1;
    loop_watches(true);
    pool_submit(pool, &request->job);
    return &deferred_marker;
}
