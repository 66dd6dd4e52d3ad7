// The table of requests whose reply waits for slow work, their return
// routes, and the hand-over of their slow steps to the worker threads.
//
// Process-wide state: the table, the worker pool and the pseudo-transport
// through which the service loop learns that steps are done.  All of it is
// used on the loop's thread only; the workers see nothing but the steps.
#include "pending.h"

#include "quarnd_common.h"
#include "quarnd_settings.h"
#include "runtime.h"
#include "tcp_requests.h"
#include "udp_requests.h"
#include "work_pool.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <poll.h>
#include <sys/timerfd.h>
#include <time.h>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

// Where a request's reply goes, kept from the moment it was dispatched.
struct reply_route {
    SVCXPRT *transport = nullptr;   // the UDP transport, or the connection then
    bool datagram = false;
    datagram_return back;                // datagram: peer, local address, xid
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
    slow_step *step = nullptr;      // a check, or
    command_step *command = nullptr; // a spooler command
    xdrproc_t coder = nullptr;
    reply_sender send = nullptr;
    reply_route route;
    int slot = -1;                  // the command's slot while it runs
    bool killed = false;
};

work_pool *pool = nullptr;
std::unordered_set<std::string> in_progress;   // keys of waiting requests
std::size_t waiting = 0;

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
    if (request->step != nullptr)
        request->step->release(request->step);
    else
        request->command->release(request->command);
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
    if (pool == nullptr) {
        log_error("rpc.quarnd: cannot create the worker wake-up descriptor");
        std::exit(1);
    }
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

namespace {

// Where the reply of the request being dispatched goes; false when it cannot
// be found again (a stream transport that is not a client connection).
bool capture_route(pending_request *request)
{
    SVCXPRT *transport = current_transport;
    request->coder = current_coder;
    request->send = current_sender;
    reply_route &route = request->route;
    route.transport = transport;
    route.client = client_address();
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

void admit(pending_request *request)
{
    in_progress.insert(request->route.key);
    ++waiting;
    requests_pending = 1;
}

} // namespace

void *reply_when_done(slow_step *step)
{
    if (pool == nullptr)
        make_pool();

    pending_request *request = new pending_request;
    request->job.work = step->check != nullptr ? run_check : nullptr;
    request->step = step;
    const bool routed = capture_route(request);

    // Beyond the bound, and on a transport that cannot be found again, the
    // request is served to its end at once: the loop waits for it, and the
    // requests behind it wait in the socket's queue.
    if (waiting >= max_pending_requests || !routed) {
        if (step->check != nullptr)
            step->check(step);
        void *reply = step->complete(step);
        if (reply != nullptr)
            request->send(current_transport, request->coder, reply);
        step->release(step);
        delete request;
        return &deferred_marker;
    }
    admit(request);
    loop_watches(true);
    pool_submit(pool, &request->job);
    return &deferred_marker;
}

// ---- spooler commands ------------------------------------------------------

const unsigned max_running_commands = QUARND_MAX_COMMANDS;
static_assert(QUARND_MAX_COMMANDS >= 1, "at least one spooler command must be able to run");

namespace {

// One slot per command that may run: the pseudo-transports through which
// the loop watches its output and its end.  Static, because a transport
// is still looked at by the library after its receive operation, which may
// end the command.
struct command_slot {
    pending_request *request = nullptr;
    SVCXPRT output;
    SVCXPRT exit_watch;
    void *output_area[16];
    void *exit_area[16];
    bool output_registered = false;
    bool exit_registered = false;
};
command_slot slots[QUARND_MAX_COMMANDS];
unsigned running = 0;
std::deque<pending_request *> waiting_commands;
// Steps that wait for another request's command (command_resume).
std::unordered_map<command_step *, pending_request *> parked_commands;

// The deadlines: one timer for the nearest, in the loop's set while
// commands run.
int deadline_fd = -1;
SVCXPRT deadline_transport;
void *deadline_area[16];
bool deadline_registered = false;

long long now_ms()
{
    return monotonic_ms();
}

void watch(SVCXPRT &transport, bool &registered, bool wanted)
{
    if (wanted && !registered)
        xprt_register(&transport);
    else if (!wanted && registered)
        xprt_unregister(&transport);
    registered = wanted;
}

void arm_deadline()
{
    long long next = 0;
    for (const command_slot &slot : slots)
        if (slot.request != nullptr && !slot.request->killed
            && (next == 0 || slot.request->command->deadline < next))
            next = slot.request->command->deadline;
    set_deadline_timer(deadline_fd, next);
    watch(deadline_transport, deadline_registered, next != 0);
}

void begin_command(pending_request *request);

// Waiting commands take the free slots, in order.
void start_waiting()
{
    while (running < max_running_commands && !waiting_commands.empty()) {
        pending_request *next = waiting_commands.front();
        waiting_commands.pop_front();
        begin_command(next);
    }
}

// The command of a slot has ended: the request's next command runs in the
// same slot, or the request is answered and the next waiting command takes
// the slot.
void end_command(command_slot &slot)
{
    pending_request *request = slot.request;
    command_step *command = request->command;
    watch(slot.output, slot.output_registered, false);
    watch(slot.exit_watch, slot.exit_registered, false);
    if (command->next != nullptr && command->next(command)) {
        request->killed = false;
        slot.output.xp_fd = command->output;
        watch(slot.output, slot.output_registered, true);
    } else {
        slot.request = nullptr;
        --running;
        finish(request);
    }
    start_waiting();
    arm_deadline();
}

command_slot &slot_of(SVCXPRT *transport)
{
    return slots[reinterpret_cast<std::uintptr_t>(transport->xp_p1)];
}

// The output ended: the command is done once its child has ended too.
void output_done(command_slot &slot)
{
    command_step *command = slot.request->command;
    watch(slot.output, slot.output_registered, false);
    if (command->exit_watch < 0 || command->ended(command)) {
        end_command(slot);
        return;
    }
    slot.exit_watch.xp_fd = command->exit_watch;
    watch(slot.exit_watch, slot.exit_registered, true);
}

bool_t output_recv(SVCXPRT *transport, struct rpc_msg *)
{
    command_slot &slot = slot_of(transport);
    if (slot.request != nullptr && slot.output_registered
        && slot.request->command->read(slot.request->command))
        output_done(slot);
    return FALSE;
}

bool_t exit_recv(SVCXPRT *transport, struct rpc_msg *)
{
    command_slot &slot = slot_of(transport);
    if (slot.request != nullptr && slot.exit_registered
        && slot.request->command->ended(slot.request->command))
        end_command(slot);
    return FALSE;
}

bool_t deadline_recv(SVCXPRT *, struct rpc_msg *)
{
    uint64_t expirations = 0;
    ssize_t n = read(deadline_fd, &expirations, sizeof expirations);
    (void)n;
    const long long now = now_ms();
    for (command_slot &slot : slots) {
        pending_request *request = slot.request;
        if (request != nullptr && !request->killed && request->command->deadline <= now) {
            request->killed = true;
            request->command->kill(request->command);
        }
    }
    arm_deadline();
    return FALSE;
}

const transport_ops output_ops = {output_recv, done_stat, done_args, done_reply, done_args, done_destroy};
const transport_ops exit_ops = {exit_recv, done_stat, done_args, done_reply, done_args, done_destroy};
const transport_ops deadline_ops = {deadline_recv, done_stat, done_args, done_reply, done_args, done_destroy};

void prepare_slots()
{
    if (deadline_fd >= 0)
        return;
    deadline_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (deadline_fd < 0) {
        log_error("rpc.quarnd: cannot create the command timer");
        std::exit(1);
    }
    std::memset(&deadline_transport, 0, sizeof deadline_transport);
    deadline_transport.xp_fd = deadline_fd;
    deadline_transport.xp_ops = &deadline_ops;
    deadline_transport.xp_p3 = deadline_area;
    for (std::uintptr_t i = 0; i < QUARND_MAX_COMMANDS; ++i) {
        command_slot &slot = slots[i];
        std::memset(&slot.output, 0, sizeof slot.output);
        std::memset(&slot.exit_watch, 0, sizeof slot.exit_watch);
        slot.output.xp_ops = &output_ops;
        slot.output.xp_p1 = reinterpret_cast<void *>(i);
        slot.output.xp_p3 = slot.output_area;
        slot.exit_watch.xp_ops = &exit_ops;
        slot.exit_watch.xp_p1 = reinterpret_cast<void *>(i);
        slot.exit_watch.xp_p3 = slot.exit_area;
    }
}

void begin_command(pending_request *request)
{
    command_step *command = request->command;
    switch (command->start(command)) {
    case command_start::started:
        break;
    case command_start::parked:
        parked_commands[command] = request;
        return;
    case command_start::none:
        finish(request);
        return;
    }
    command_slot *slot = nullptr;
    for (command_slot &s : slots)
        if (s.request == nullptr) {
            slot = &s;
            break;
        }
    // A slot is free: begin_command runs only while fewer than all run.
    slot->request = request;
    ++running;
    slot->output.xp_fd = command->output;
    watch(slot->output, slot->output_registered, true);
    arm_deadline();
}

} // namespace

void *reply_after_command(command_step *step)
{
    prepare_slots();
    pending_request *request = new pending_request;
    request->command = step;
    step->alone = false;
    const bool routed = capture_route(request);
    if (!routed
        || (running >= max_running_commands
            && waiting_commands.size() + parked_commands.size() >= max_waiting_commands)) {
        // Served to its end at once, as a check would be: the loop waits.
        step->alone = true;
        command_start started = step->start(step);
        while (started == command_start::started) {
            bool killed = false;
            while (!step->read(step)) {
                struct pollfd p{step->output, POLLIN, 0};
                const long long left = step->deadline - now_ms();
                const int wait = killed ? 100 : left > 0 ? static_cast<int>(left) : 0;
                if (poll(&p, 1, wait) == 0 && !killed) {
                    killed = true;
                    step->kill(step);
                }
            }
            if (step->next == nullptr || !step->next(step))
                break;
        }
        void *reply = step->complete(step);
        if (reply != nullptr)
            request->send(current_transport, request->coder, reply);
        step->release(step);
        delete request;
        return &deferred_marker;
    }
    admit(request);
    if (running < max_running_commands && waiting_commands.empty())
        begin_command(request);
    else
        waiting_commands.push_back(request);
    start_waiting();
    return &deferred_marker;
}

void command_resume(command_step *step)
{
    auto found = parked_commands.find(step);
    if (found == parked_commands.end())
        return;
    waiting_commands.push_back(found->second);
    parked_commands.erase(found);
}
