// The spooler commands that requests wait for: the command slots watched by
// the service loop, the queue of commands that wait for a slot, and the
// commands parked until another request's command has done their part.
//
// Process-wide state, used on the loop's thread only.
#include "pending_parts.h"

#include "address_shares.h"
#include "quarnd_settings.h"
#include "runtime.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <type_traits>
#include <unordered_map>

#include "quarnd_common.h"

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
// The slots held per client address.
address_shares slot_shares;
std::deque<pending_request *> waiting_commands;
// Steps that wait for another request's command (command_resume).
std::unordered_map<command_step *, pending_request *> parked_commands;

// The deadlines: one timer for the nearest, in the loop's set while
// commands run.
int deadline_fd = -1;
SVCXPRT deadline_transport;
void *deadline_area[16];
bool deadline_registered = false;

using transport_ops = std::remove_const_t<std::remove_pointer_t<decltype(SVCXPRT::xp_ops)>>;

enum xprt_stat watch_stat(SVCXPRT *)
{
    return XPRT_IDLE;
}

bool_t watch_args(SVCXPRT *, xdrproc_t, void *)
{
    return FALSE;
}

bool_t watch_reply(SVCXPRT *, struct rpc_msg *)
{
    return FALSE;
}

void watch_destroy(SVCXPRT *)
{
}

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

// The waiting command to take the next free slot: of those whose client
// may take a slot, the one whose client runs the fewest commands, and the
// oldest of those; end() when none may.
std::deque<pending_request *>::iterator next_waiting()
{
    auto best = waiting_commands.end();
    std::size_t fewest = 0;
    for (auto it = waiting_commands.begin(); it != waiting_commands.end(); ++it) {
        const in_addr_t client = (*it)->route.client;
        if (!shares_may_take(slot_shares, client))
            continue;
        const std::size_t runs = shares_held(slot_shares, client);
        if (best == waiting_commands.end() || runs < fewest) {
            best = it;
            fewest = runs;
        }
    }
    return best;
}

// Waiting commands take the free slots, in the order next_waiting gives.
void start_waiting()
{
    while (running < max_running_commands) {
        const auto next = next_waiting();
        if (next == waiting_commands.end())
            break;
        pending_request *request = *next;
        waiting_commands.erase(next);
        begin_command(request);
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
        shares_give(slot_shares, request->route.client);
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

const transport_ops output_ops = {output_recv, watch_stat, watch_args, watch_reply, watch_args, watch_destroy};
const transport_ops exit_ops = {exit_recv, watch_stat, watch_args, watch_reply, watch_args, watch_destroy};
const transport_ops deadline_ops = {deadline_recv, watch_stat, watch_args, watch_reply, watch_args,
                                    watch_destroy};

void prepare_slots()
{
    if (deadline_fd >= 0)
        return;
    shares_init(slot_shares, max_running_commands, shares_quarter(max_running_commands));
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
    shares_take(slot_shares, request->route.client);
    slot->output.xp_fd = command->output;
    watch(slot->output, slot->output_registered, true);
    arm_deadline();
}

} // namespace

void queue_command(pending_request *request)
{
    waiting_commands.push_back(request);
    start_waiting();
}

void *reply_after_command(command_step *step)
{
    prepare_slots();
    pending_request *request = new pending_request;
    request->command = step;
    request->kind = place_kind::command;
    const bool routed = capture_route(request);
    if (!routed || !place_free(request)) {
        put_off(request);
        return deferred_reply();
    }
    admit(request);
    queue_command(request);
    return deferred_reply();
}

void command_resume(command_step *step)
{
    auto found = parked_commands.find(step);
    if (found == parked_commands.end())
        return;
    waiting_commands.push_back(found->second);
    parked_commands.erase(found);
}
