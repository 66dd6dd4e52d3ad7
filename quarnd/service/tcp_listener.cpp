// TCP connections: accepting them within their bound, and the timer that
// closes idle and stalled ones.
//
// Process-wide state: the connection table, the listening transport's
// operations and the timer.  There is one listening transport.
#include "tcp_connection.h"

#include "runtime.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tcp_path {

connection table[max_tcp_connections];
int open_connections = 0;

millis now_ms()
{
    return monotonic_ms();
}

} // namespace tcp_path

using namespace tcp_path;

namespace {

// Descriptors left for everything else: the other transports, the system
// log, spooler command pipes, database lookups.
constexpr rlim_t reserved_descriptors = 64;

// The library's own buffers of an accepted transport, which are never used.
constexpr u_int library_buffer = 512;

// Most connections accepted in one turn of the loop: a burst is taken at
// once, and the open connections still keep their turn.
constexpr int accepts_per_turn = 64;

uint64_t last_serial = 0;
int connection_bound = max_tcp_connections;

const transport_ops *library_listener_ops = nullptr;
transport_ops listener_ops;

// A pseudo-transport in the library's descriptor set whose descriptor is a
// timer: when it fires, idle and stalled connections are closed.  It is in
// the set only while a connection is open, so that the idle check of the
// super-server mode still sees a daemon without clients as idle.
int timer_fd = -1;
SVCXPRT timer_transport;
void *timer_library_area[16]; // zeroed room for the library's private pointer
bool timer_registered = false;
millis timer_armed_for = 0;   // 0: not armed

char scratch[4096];

void close_connection(connection &c)
{
    SVC_DESTROY(c.transport);
}

// ---- the timer ---------------------------------------------------------------

void arm_timer(millis when)
{
    // A deadline at time 0 would read as "disarm"; the clock is never there.
    set_deadline_timer(timer_fd, when == never ? 0 : (when > 0 ? when : 1));
    timer_armed_for = when == never ? 0 : when;
}


// Closes idle and stalled connections; arms the timer for the next one due.
void sweep()
{
    millis now = now_ms();
    millis next = never;
    for (connection &c : table) {
        // A paused connection waits for the daemon, not the daemon for it.
        if (c.transport == nullptr || c.paused)
            continue;
        millis due = c.last_activity + tcp_idle_limit * 1000;
        if (!c.serving && assembler_started(c.in) && c.record_started + tcp_record_limit * 1000 < due)
            due = c.record_started + tcp_record_limit * 1000;
        if (due > now) {
            if (due < next)
                next = due;
            continue;
        }
        // Bytes that wait unread (the daemon was busy with other requests)
        // are the client's progress: look again once they have been read.
        int waiting = 0;
        if (c.out_at == c.out.size() && ioctl(c.transport->xp_fd, FIONREAD, &waiting) == 0 && waiting > 0) {
            if (now + 1000 < next)
                next = now + 1000;
            continue;
        }
        close_connection(c);
    }
    if (open_connections > 0)
        arm_timer(next);
}

bool_t timer_recv(SVCXPRT *, struct rpc_msg *)
{
    uint64_t expirations = 0;
    ssize_t n = read(timer_fd, &expirations, sizeof expirations);
    (void)n;
    timer_armed_for = 0;
    sweep();
    return FALSE;
}

enum xprt_stat timer_stat(SVCXPRT *)
{
    return XPRT_IDLE;
}

bool_t timer_args(SVCXPRT *, xdrproc_t, void *)
{
    return FALSE;
}

bool_t timer_reply(SVCXPRT *, struct rpc_msg *)
{
    return FALSE;
}

void timer_destroy(SVCXPRT *)
{
}

const transport_ops timer_ops = {timer_recv, timer_stat, timer_args, timer_reply, timer_args, timer_destroy};

// ---- accepting -------------------------------------------------------------------

void close_quietest()
{
    connection *quietest = nullptr;
    for (connection &c : table)
        if (c.transport != nullptr && (quietest == nullptr || c.last_activity < quietest->last_activity))
            quietest = &c;
    if (quietest != nullptr)
        close_connection(*quietest);
}

// A connection reset before it was accepted makes the library's transport
// creation fail after it has already entered the descriptor in the loop's
// set.  Closing the descriptor then would leave that entry behind for the
// next connection to get the same number, which the library would then
// stop watching: the entry's own transport is left to see the end on the
// next turn and close the descriptor itself.  What the peer sent before
// its reset is dropped first, so that this transport, which is not one of
// the connections, never serves a request.
void abandon(int fd)
{
    bool registered = false;
    for (int i = 0; i < svc_max_pollfd && !registered; ++i)
        registered = svc_pollfd[i].fd == fd;
    if (!registered) {
        close(fd);
        return;
    }
    shutdown(fd, SHUT_RDWR);
    while (recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0) {
    }
}

// Takes one waiting connection; false when no more can be taken now.
bool accept_one(SVCXPRT *listener)
{
    int fd = accept4(listener->xp_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE)
            close_quietest();
        return errno == ECONNABORTED || errno == EINTR;
    }
    if (open_connections >= connection_bound)
        close_quietest();
    connection *slot = nullptr;
    for (connection &c : table) {
        if (c.transport == nullptr) {
            slot = &c;
            break;
        }
    }
    if (slot == nullptr) {
        close(fd);
        return false;
    }
    SVCXPRT *transport = svc_fd_create(fd, library_buffer, library_buffer);
    if (transport == nullptr) {
        abandon(fd);
        return true;
    }
    adopt_connection(transport, *slot);
    slot->serial = ++last_serial;
    assembler_init(slot->in, max_tcp_record);
    slot->last_activity = now_ms();
    ++open_connections;
    timer_needed(true);
    schedule(slot->last_activity + tcp_idle_limit * 1000);
    return true;
}

// A new connection does not wait a turn for each one queued before it.
bool_t accept_connection(SVCXPRT *listener, struct rpc_msg *)
{
    for (int i = 0; i < accepts_per_turn && accept_one(listener); ++i) {
    }
    return FALSE;
}

} // namespace

namespace tcp_path {

// Makes sure the timer fires no later than `when`.
void schedule(millis when)
{
    if (timer_armed_for == 0 || when < timer_armed_for)
        arm_timer(when);
}

void timer_needed(bool needed)
{
    if (needed && !timer_registered) {
        xprt_register(&timer_transport);
        timer_registered = true;
    } else if (!needed && timer_registered) {
        arm_timer(never);
        xprt_unregister(&timer_transport);
        timer_registered = false;
    }
}

} // namespace tcp_path

bool serve_tcp_connections(SVCXPRT *listener)
{
    timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (timer_fd < 0 || !prepare_reading_again())
        return false;
    std::memset(&timer_transport, 0, sizeof timer_transport);
    timer_transport.xp_fd = timer_fd;
    timer_transport.xp_ops = &timer_ops;
    timer_transport.xp_p3 = timer_library_area;

    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
        rlim_t room = rl.rlim_cur > 2 * reserved_descriptors ? rl.rlim_cur - reserved_descriptors : rl.rlim_cur / 2;
        if (room < static_cast<rlim_t>(connection_bound))
            connection_bound = room > 0 ? static_cast<int>(room) : 1;
    }

    // A connection reset between poll and accept must not block the loop.
    int flags = fcntl(listener->xp_fd, F_GETFL);
    if (flags >= 0)
        fcntl(listener->xp_fd, F_SETFL, flags | O_NONBLOCK);

    library_listener_ops = listener->xp_ops;
    listener_ops = *library_listener_ops;
    listener_ops.xp_recv = accept_connection;
    listener->xp_ops = &listener_ops;
    return true;
}
