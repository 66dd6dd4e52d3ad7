// The table of requests whose reply waits for slow work, their return
// routes, the places they hold, and the hand-over of password checks to the
// worker threads.
//
// Process-wide state: the table, the places held per client address, the
// requests put off for want of a place, the worker pool and the
// pseudo-transport through which the service loop learns that steps are
// done.  All of it is used on the loop's thread only; the workers see
// nothing but the steps.
#include "pending_parts.h"

#include "address_shares.h"
#include "quarnd_common.h"
#include "runtime.h"
#include "tcp_requests.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <type_traits>
#include <unordered_set>
#include <vector>

namespace {

work_pool *pool = nullptr;
std::unordered_set<std::string> in_progress;   // keys of waiting requests
std::size_t waiting = 0;

// The places of checks and of spooler commands, per client address, and
// the TCP requests that wait for one, oldest first.
address_shares check_places;
address_shares command_places;
bool places_ready = false;
std::deque<pending_request *> held;
refusal_notes dropped;

SVCXPRT *current_transport = nullptr;
xdrproc_t current_coder = nullptr;
reply_sender current_sender = nullptr;

// The marker that a handler returns for a reply that comes later.
char deferred_marker;

// The pool's descriptor as a pseudo-transport in the service loop's set,
// there only while requests wait, so that the idle check of a stream
// daemon still sees a daemon without work as idle.
SVCXPRT done_transport;
void *done_library_area[16];   // zeroed room for the library's private pointer
bool done_registered = false;

void prepare_places()
{
    if (places_ready)
        return;
    shares_init(check_places, max_pending_requests, shares_quarter(max_pending_requests));
    const std::size_t commands = max_running_commands + max_waiting_commands;
    shares_init(command_places, commands, shares_quarter(commands));
    places_ready = true;
}

address_shares *places_of(place_kind kind)
{
    switch (kind) {
    case place_kind::check:
        return &check_places;
    case place_kind::command:
        return &command_places;
    case place_kind::none:
        break;
    }
    return nullptr;
}

void note_pending()
{
    requests_pending = waiting > 0 || !held.empty() ? 1 : 0;
}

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

void release_step(pending_request *request)
{
    if (request->step != nullptr)
        request->step->release(request->step);
    else
        request->command->release(request->command);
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
    if (pool == nullptr) {
        log_error("rpc.quarnd: cannot create the worker wake-up descriptor");
        std::exit(1);
    }
    std::memset(&done_transport, 0, sizeof done_transport);
    done_transport.xp_fd = pool_ready_descriptor(pool);
    done_transport.xp_ops = &done_ops;
    done_transport.xp_p3 = done_library_area;
}

void submit_check(pending_request *request)
{
    loop_watches(true);
    pool_submit(pool, &request->job);
}

// A held request takes the place it waited for: its connection is read
// again.  One whose connection has closed meanwhile is dropped.
void take_up(pending_request *request)
{
    if (!tcp_resume_reading(request->route.connection)) {
        release_step(request);
        delete request;
        return;
    }
    admit(request);
    if (request->kind == place_kind::command)
        queue_command(request);
    else
        submit_check(request);
}

// The held request to take the next free place: of those whose client may
// take a place of their kind, the one whose client holds the fewest,
// and the oldest of those; held.end() when none may.
std::deque<pending_request *>::iterator next_held()
{
    auto best = held.end();
    std::size_t fewest = 0;
    for (auto it = held.begin(); it != held.end(); ++it) {
        if (!place_free(*it))
            continue;
        const std::size_t holds = shares_held(*places_of((*it)->kind), (*it)->route.client);
        if (best == held.end() || holds < fewest) {
            best = it;
            fewest = holds;
        }
    }
    return best;
}

// Places have been given back: held requests take them, in the order
// next_held gives.  A request finished meanwhile gives its place back to
// the same loop, never to a second one.
void places_freed()
{
    static bool taking = false;
    if (taking)
        return;
    taking = true;
    for (auto next = next_held(); next != held.end(); next = next_held()) {
        pending_request *request = *next;
        held.erase(next);
        take_up(request);
    }
    taking = false;
    note_pending();
}

void note_dropped(in_addr_t client)
{
    unsigned long count = 0;
    if (!refusal_note_due(dropped, client, monotonic_ms(), &count))
        return;
    char dotted[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &client, dotted, sizeof dotted);
    char line[160];
    std::snprintf(line, sizeof line, "rpc.quarnd: work pool full, %lu request%s from %s dropped", count,
                  count == 1 ? "" : "s", dotted);
    log_error(line);
}

} // namespace

void *deferred_reply()
{
    return &deferred_marker;
}

unsigned pending_workers()
{
    return pool_default_workers();
}

bool pending_retransmission(SVCXPRT *transport, const struct svc_req *req)
{
    if (in_progress.empty())
        return false;
    (void)req;
    datagram_return back;
    uint32_t xid = 0;
    if (datagram_return_of(transport, back))
        xid = back.xid;
    else if (!tcp_current_xid(transport, &xid))
        return false;
    return in_progress.count(route_key(transport, xid)) != 0;
}

void pending_begin(SVCXPRT *transport, xdrproc_t reply_coder, reply_sender sender)
{
    current_transport = transport;
    current_coder = reply_coder;
    current_sender = sender;
}

void pending_end()
{
    current_transport = nullptr;
    current_coder = nullptr;
    current_sender = nullptr;
}

bool reply_is_deferred(const void *reply)
{
    return reply == &deferred_marker;
}

bool capture_route(pending_request *request)
{
    prepare_places();
    SVCXPRT *transport = current_transport;
    request->coder = current_coder;
    request->send = current_sender;
    reply_route &route = request->route;
    route.transport = transport;
    route.client = client_address();
    request->job.address = route.client;
    if (datagram_return_of(transport, route.back)) {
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
    return route.datagram || route.connection != 0;
}

bool place_free(const pending_request *request)
{
    const address_shares *places = places_of(request->kind);
    return places == nullptr || shares_may_take(*places, request->route.client);
}

void admit(pending_request *request)
{
    if (address_shares *places = places_of(request->kind))
        shares_take(*places, request->route.client);
    in_progress.insert(request->route.key);
    ++waiting;
    note_pending();
}

void finish(pending_request *request)
{
    reply_route &route = request->route;
    set_current_client(route.client);
    request_in_progress = 1;
    void *reply = request->step != nullptr ? request->step->complete(request->step)
                                           : request->command->complete(request->command);

    SVCXPRT *transport = nullptr;
    if (route.datagram) {
        if (datagram_return_to(route.transport, route.back))
            transport = route.transport;
    } else {
        transport = tcp_connection_for_reply(route.connection, route.xid);
    }
    if (transport != nullptr && reply != nullptr) {
        const struct opaque_auth kept = transport->xp_verf;
        transport->xp_verf.oa_flavor = route.verifier_flavor;
        transport->xp_verf.oa_base = route.verifier;
        transport->xp_verf.oa_length = route.verifier_length;
        request->send(transport, request->coder, reply);
        transport->xp_verf = kept;
    }
    release_step(request);
    in_progress.erase(route.key);
    if (address_shares *places = places_of(request->kind))
        shares_give(*places, route.client);
    delete request;
    --waiting;
    note_pending();
    request_in_progress = 0;
    places_freed();
}

void put_off(pending_request *request)
{
    if (!request->route.datagram && request->route.connection != 0) {
        tcp_pause_reading(request->route.connection);
        held.push_back(request);
        note_pending();
        return;
    }
    note_dropped(request->route.client);
    release_step(request);
    delete request;
}

void *reply_when_done(slow_step *step)
{
    if (pool == nullptr)
        make_pool();

    pending_request *request = new pending_request;
    request->job.work = step->check != nullptr ? run_check : nullptr;
    request->step = step;
    // A step with nothing slow to do costs no place.
    request->kind = step->check != nullptr ? place_kind::check : place_kind::none;
    const bool routed = capture_route(request);
    if (!routed || !place_free(request)) {
        put_off(request);
        return &deferred_marker;
    }
    admit(request);
    submit_check(request);
    return &deferred_marker;
}
