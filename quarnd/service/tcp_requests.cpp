// TCP connections: non-blocking reading and writing of records, and the
// pause of a connection whose request waits for a place.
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
// program lookup are unchanged.  Accepting and the time limits are in
// tcp_listener.cpp.
//
// Process-wide state: the operations table of the connections and the
// descriptor that serves records read before a pause.

#include "tcp_connection.h"

#include "runtime.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

using namespace tcp_path;

namespace {

// Buffers kept by a connection between requests; larger ones are released.
constexpr size_t kept_buffer = 64 * 1024;

const transport_ops *library_connection_ops = nullptr;
transport_ops connection_ops;

char scratch[64 * 1024];

connection *connection_of(SVCXPRT *transport)
{
    return static_cast<connection *>(transport->xp_p2);
}

// ---- polling for output ------------------------------------------------------

// While a reply waits to be written the connection is polled for room to
// write and for the peer's close, not for input: its client is not reading,
// and reading its further requests would only pile up more replies.  A
// paused connection is polled for nothing but its end: a reset, or a FIN
// (POLLRDHUP), which is the end of the connection as it is for one whose
// reply waits for room, so that a client gone while its request waits for
// a place does not hold its connection until one frees.
void poll_for_output(const connection &c, bool output)
{
    const int fd = c.transport->xp_fd;
    const short input = c.paused ? POLLRDHUP : (POLLIN | POLLPRI | POLLRDNORM | POLLRDBAND);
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

enum xprt_stat nudge_stat(SVCXPRT *)
{
    return XPRT_IDLE;
}

bool_t nudge_args(SVCXPRT *, xdrproc_t, void *)
{
    return FALSE;
}

bool_t nudge_reply(SVCXPRT *, struct rpc_msg *)
{
    return FALSE;
}

void nudge_destroy(SVCXPRT *)
{
}

const transport_ops nudge_ops = {nudge_recv, nudge_stat, nudge_args, nudge_reply, nudge_args, nudge_destroy};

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

namespace {

connection *connection_numbered(uint64_t serial)
{
    for (connection &c : table)
        if (c.transport != nullptr && c.serial == serial)
            return c.dead ? nullptr : &c;
    return nullptr;
}

} // namespace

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


namespace tcp_path {

void adopt_connection(SVCXPRT *transport, connection &c)
{
    if (library_connection_ops == nullptr) {
        library_connection_ops = transport->xp_ops;
        connection_ops = {connection_recv, connection_stat, connection_getargs,
                          connection_reply, connection_freeargs, connection_destroy};
    }
    transport->xp_ops = &connection_ops;
    transport->xp_p2 = &c;
    c.transport = transport;
}

bool prepare_reading_again()
{
    nudge_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (nudge_fd < 0)
        return false;
    std::memset(&nudge_transport, 0, sizeof nudge_transport);
    nudge_transport.xp_fd = nudge_fd;
    nudge_transport.xp_ops = &nudge_ops;
    nudge_transport.xp_p3 = nudge_library_area;
    return true;
}

} // namespace tcp_path
