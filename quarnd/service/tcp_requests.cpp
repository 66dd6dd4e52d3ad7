// TCP connections: accepting, non-blocking reading and writing, time limits.
//
// The RPC library's stream transport cannot be used for reading: its
// non-blocking record reader refuses empty fragments, loses its place when a
// record outgrows its buffer (it then reads nothing while the socket stays
// readable, and the service loop spins) and mis-assembles records of several
// fragments.  So every accepted connection keeps the library's transport
// handle (registration, caller address, verifier, destruction) and gets
// operations of its own here: records are assembled from whatever the
// socket holds, and the library's dispatch runs only on a whole record,
// decoded from memory.  The library's service loop, authentication and
// program lookup are unchanged.
//
// Process-wide state: the connection table, the operations tables and the
// timer that closes idle connections.  There is one listening transport.

#include "tcp_requests.h"

#include "runtime.h"
#include "tcp_records.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

namespace {

using transport_ops = std::remove_const_t<std::remove_pointer_t<decltype(SVCXPRT::xp_ops)>>;
using millis = int64_t;

constexpr millis never = std::numeric_limits<millis>::max();

// Descriptors left for everything else: the other transports, the system
// log, spooler command pipes, database lookups.
constexpr rlim_t reserved_descriptors = 64;

// Buffers kept by a connection between requests; larger ones are released.
constexpr size_t kept_buffer = 64 * 1024;

// The library's own buffers of an accepted transport, which are never used.
constexpr u_int library_buffer = 512;

// Most connections accepted in one turn of the loop: a burst is taken at
// once, and the open connections still keep their turn.
constexpr int accepts_per_turn = 64;

struct connection {
    SVCXPRT *transport = nullptr; // nullptr: free slot
    record_assembler in;
    std::vector<char> unread;     // bytes read past the end of a record
    size_t unread_at = 0;
    std::vector<char> out;        // reply bytes not yet written
    size_t out_at = 0;
    XDR request;                  // decoder over the record being served
    bool serving = false;
    bool read_this_turn = false;  // the socket was read in this service turn
    bool dead = false;
    bool paused = false;          // not read while its request waits for a place
    bool nudge = false;           // read again, for the records already taken
    uint32_t xid = 0;
    uint64_t serial = 0;          // never reused
    millis last_activity = 0;     // last byte read or written
    millis record_started = 0;    // first byte of the record being collected
};

connection table[max_tcp_connections];
int open_connections = 0;
uint64_t last_serial = 0;
int connection_bound = max_tcp_connections;

const transport_ops *library_connection_ops = nullptr;
transport_ops connection_ops;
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

char scratch[64 * 1024];

millis now_ms()
{
    return monotonic_ms();
}

connection *connection_of(SVCXPRT *transport)
{
    return static_cast<connection *>(transport->xp_p2);
}

// ---- the timer ---------------------------------------------------------------

void arm_timer(millis when)
{
    // A deadline at time 0 would read as "disarm"; the clock is never there.
    set_deadline_timer(timer_fd, when == never ? 0 : (when > 0 ? when : 1));
    timer_armed_for = when == never ? 0 : when;
}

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

// ---- polling for output ------------------------------------------------------

// While a reply waits to be written the connection is polled for room to
// write and for the peer's close, not for input: its client is not reading,
// and reading its further requests would only pile up more replies.  A
// paused connection is polled for nothing but its end.
void poll_for_output(const connection &c, bool output)
{
    const int fd = c.transport->xp_fd;
    const short input = c.paused ? 0 : (POLLIN | POLLPRI | POLLRDNORM | POLLRDBAND);
    for (int i = 0; i < svc_max_pollfd; ++i) {
        if (svc_pollfd[i].fd == fd) {
            svc_pollfd[i].events = output ? (POLLOUT | POLLRDHUP) : input;
            return;
        }
    }
}

// Whether the peer's FIN (or reset) has come, read or not.
bool peer_closed(int fd)
{
    struct tcp_info info;
    socklen_t length = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
        return true;
    return info.tcpi_state != TCP_ESTABLISHED;
}

// ---- connections ---------------------------------------------------------------

void finish_request(connection &c)
{
    if (!c.serving)
        return;
    XDR_DESTROY(&c.request);
    c.serving = false;
    assembler_reset(c.in, kept_buffer);
}

void release_buffer(std::vector<char> &buffer)
{
    if (buffer.capacity() > kept_buffer)
        std::vector<char>().swap(buffer);
    else
        buffer.clear();
}

void close_connection(connection &c)
{
    SVC_DESTROY(c.transport);
}

// Writes what it can of the pending reply; true when all of it is out.
bool flush_output(connection &c)
{
    int fd = c.transport->xp_fd;
    while (c.out_at < c.out.size()) {
        ssize_t n = send(fd, c.out.data() + c.out_at, c.out.size() - c.out_at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            c.out_at += static_cast<size_t>(n);
            c.last_activity = now_ms();
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return false;
        c.dead = true;
        return false;
    }
    release_buffer(c.out);
    c.out_at = 0;
    poll_for_output(c, false);
    return true;
}

// Decodes the call header of a complete record.  A record that is not a
// call is dropped and the connection reads on.
bool take_call(connection &c, struct rpc_msg *msg)
{
    xdrmem_create(&c.request, c.in.record.data(), static_cast<u_int>(c.in.record.size()), XDR_DECODE);
    if (xdr_callmsg(&c.request, msg)) {
        c.xid = msg->rm_xid;
        c.serving = true;
        return true;
    }
    XDR_DESTROY(&c.request);
    assembler_reset(c.in, kept_buffer);
    return false;
}

enum class fed { more, call, closed };

// Gives bytes to the record being collected; *taken says how many it took.
fed feed(connection &c, const char *data, size_t length, size_t *taken, struct rpc_msg *msg)
{
    *taken = 0;
    while (*taken < length) {
        bool started = assembler_started(c.in);
        *taken += assembler_feed(c.in, data + *taken, length - *taken);
        if (!started && assembler_started(c.in)) {
            c.record_started = now_ms();
            schedule(c.record_started + tcp_record_limit * 1000);
        }
        if (c.in.status == record_assembler::state::too_large) {
            c.dead = true;
            return fed::closed;
        }
        if (c.in.status == record_assembler::state::complete && take_call(c, msg))
            return fed::call;
    }
    return fed::more;
}

bool_t connection_recv(SVCXPRT *transport, struct rpc_msg *msg)
{
    connection &c = *connection_of(transport);
    if (c.dead)
        return FALSE;
    finish_request(c);
    if (c.out_at < c.out.size() && !flush_output(c)) {
        // A reply that waits for room is given up once the peer has closed:
        // the end of its sending is the end of the connection.
        if (!c.dead && peer_closed(transport->xp_fd))
            c.dead = true;
        return FALSE;
    }
    if (c.paused) {
        // Polled for its end only: a paused connection that is still open
        // waits for its place.
        if (peer_closed(transport->xp_fd))
            c.dead = true;
        return FALSE;
    }

    size_t taken = 0;
    if (c.unread_at < c.unread.size()) {
        fed f = feed(c, c.unread.data() + c.unread_at, c.unread.size() - c.unread_at, &taken, msg);
        c.unread_at += taken;
        if (f == fed::call)
            return TRUE;
        if (f == fed::closed)
            return FALSE;
    }
    release_buffer(c.unread);
    c.unread_at = 0;

    // The socket is read until a call is complete or nothing more is
    // there; after one call per service turn it is left for the next turn,
    // so that a client that keeps sending takes its turn with the others.
    while (!c.read_this_turn) {
        ssize_t n = recv(transport->xp_fd, scratch, sizeof scratch, MSG_DONTWAIT);
        if (n == 0) {
            c.dead = true;
            return FALSE;
        }
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                c.dead = true;
            return FALSE;
        }
        c.last_activity = now_ms();
        fed f = feed(c, scratch, static_cast<size_t>(n), &taken, msg);
        if (f == fed::closed)
            return FALSE;
        if (f == fed::call) {
            c.read_this_turn = true;
            if (taken < static_cast<size_t>(n))
                c.unread.assign(scratch + taken, scratch + n);
            return TRUE;
        }
    }
    return FALSE;
}

enum xprt_stat connection_stat(SVCXPRT *transport)
{
    connection &c = *connection_of(transport);
    if (c.dead)
        return XPRT_DIED;
    finish_request(c);
    if (!c.paused && c.out_at == c.out.size() && c.unread_at < c.unread.size())
        return XPRT_MOREREQS;
    c.read_this_turn = false;
    return XPRT_IDLE;
}

bool_t connection_getargs(SVCXPRT *transport, xdrproc_t decode, void *args)
{
    connection &c = *connection_of(transport);
    if (!c.serving)
        return FALSE;
    return (*decode)(&c.request, args);
}

bool_t connection_freeargs(SVCXPRT *, xdrproc_t coder, void *args)
{
    XDR xdrs;
    std::memset(&xdrs, 0, sizeof xdrs);
    xdrs.x_op = XDR_FREE;
    return (*coder)(&xdrs, args);
}

// Encodes the reply message after the bytes already queued, as one record
// of one fragment.
bool encode_reply(connection &c, struct rpc_msg *msg)
{
    size_t at = c.out.size();
    size_t room = 4096;
    for (int attempt = 0; attempt < 2; ++attempt) {
        c.out.resize(at + 4 + room);
        XDR xdrs;
        xdrmem_create(&xdrs, c.out.data() + at + 4, static_cast<u_int>(room), XDR_ENCODE);
        bool encoded = xdr_replymsg(&xdrs, msg);
        size_t length = XDR_GETPOS(&xdrs);
        XDR_DESTROY(&xdrs);
        if (encoded) {
            uint32_t mark = 0x80000000u | static_cast<uint32_t>(length);
            unsigned char *p = reinterpret_cast<unsigned char *>(c.out.data() + at);
            p[0] = static_cast<unsigned char>(mark >> 24);
            p[1] = static_cast<unsigned char>(mark >> 16);
            p[2] = static_cast<unsigned char>(mark >> 8);
            p[3] = static_cast<unsigned char>(mark);
            c.out.resize(at + 4 + length);
            return true;
        }
        if (attempt == 0) {
            room = xdr_sizeof(reinterpret_cast<xdrproc_t>(xdr_replymsg), msg);
            if (room == 0 || room > 0x7fffffffu - 4)
                break;
        }
    }
    c.out.resize(at);
    return false;
}

bool_t connection_reply(SVCXPRT *transport, struct rpc_msg *msg)
{
    connection &c = *connection_of(transport);
    if (c.dead)
        return FALSE;
    msg->rm_xid = c.xid;
    if (!encode_reply(c, msg))
        return FALSE;
    if (!flush_output(c)) {
        if (c.dead)
            return FALSE;
        poll_for_output(c, true);
    }
    return TRUE;
}

void connection_destroy(SVCXPRT *transport)
{
    connection &c = *connection_of(transport);
    finish_request(c);
    std::vector<char>().swap(c.in.record);
    std::vector<char>().swap(c.unread);
    std::vector<char>().swap(c.out);
    c = connection{};
    --open_connections;
    transport->xp_p2 = nullptr;
    library_connection_ops->xp_destroy(transport);
    if (open_connections == 0)
        timer_needed(false);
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

// ---- reading again ------------------------------------------------------------

// A connection whose reading resumes may hold whole records read before it
// paused, which no poll of its socket would bring up: a pseudo-transport
// on an event descriptor, in the set while such connections wait, serves
// them on the next turn of the loop as the library serves a readable one.
int nudge_fd = -1;
SVCXPRT nudge_transport;
void *nudge_library_area[16];
bool nudge_registered = false;

bool_t nudge_recv(SVCXPRT *, struct rpc_msg *)
{
    uint64_t count = 0;
    ssize_t n = read(nudge_fd, &count, sizeof count);
    (void)n;
    xprt_unregister(&nudge_transport);
    nudge_registered = false;
    for (connection &c : table) {
        if (c.transport != nullptr && c.nudge) {
            c.nudge = false;
            if (!c.paused)
                svc_getreq_common(c.transport->xp_fd);
        }
    }
    return FALSE;
}

const transport_ops nudge_ops = {nudge_recv, timer_stat, timer_args, timer_reply, timer_args, timer_destroy};

void nudge(connection &c)
{
    c.nudge = true;
    if (nudge_registered)
        return;
    const uint64_t one = 1;
    ssize_t n = write(nudge_fd, &one, sizeof one);
    (void)n;
    xprt_register(&nudge_transport);
    nudge_registered = true;
}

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
    if (library_connection_ops == nullptr) {
        library_connection_ops = transport->xp_ops;
        connection_ops = {connection_recv, connection_stat, connection_getargs,
                          connection_reply, connection_freeargs, connection_destroy};
    }
    transport->xp_ops = &connection_ops;
    transport->xp_p2 = slot;
    slot->transport = transport;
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

uint64_t tcp_connection_serial(SVCXPRT *transport)
{
    if (transport == nullptr || transport->xp_ops != &connection_ops || transport->xp_p2 == nullptr)
        return 0;
    return connection_of(transport)->serial;
}

bool tcp_current_xid(SVCXPRT *transport, uint32_t *xid)
{
    if (tcp_connection_serial(transport) == 0)
        return false;
    *xid = connection_of(transport)->xid;
    return true;
}

SVCXPRT *tcp_connection_for_reply(uint64_t serial, uint32_t xid)
{
    for (connection &c : table) {
        if (c.transport != nullptr && c.serial == serial) {
            if (c.dead)
                return nullptr;
            c.xid = xid;
            return c.transport;
        }
    }
    return nullptr;
}

static connection *connection_numbered(uint64_t serial)
{
    for (connection &c : table)
        if (c.transport != nullptr && c.serial == serial)
            return c.dead ? nullptr : &c;
    return nullptr;
}

void tcp_pause_reading(uint64_t serial)
{
    if (connection *c = connection_numbered(serial)) {
        c->paused = true;
        poll_for_output(*c, c->out_at < c->out.size());
    }
}

bool tcp_resume_reading(uint64_t serial)
{
    connection *c = connection_numbered(serial);
    if (c == nullptr)
        return false;
    c->paused = false;
    c->last_activity = now_ms();
    poll_for_output(*c, c->out_at < c->out.size());
    if (c->unread_at < c->unread.size())
        nudge(*c);
    return true;
}

bool serve_tcp_connections(SVCXPRT *listener)
{
    timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    nudge_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (timer_fd < 0 || nudge_fd < 0)
        return false;
    std::memset(&nudge_transport, 0, sizeof nudge_transport);
    nudge_transport.xp_fd = nudge_fd;
    nudge_transport.xp_ops = &nudge_ops;
    nudge_transport.xp_p3 = nudge_library_area;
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
