// TCP listeners and connections: accepting, reading records of any number
// of fragments, dispatching each call, and writing the replies as the
// client takes them.
#include "tcp_connections.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "call.h"
#include "dispatch.h"
#include "loop_replies.h"

namespace {

// Carries RPC calls over TCP for the service loop, with the state of each connection in a slot of
// a fixed table. tcp_poll_set says what to wait for and tcp_events acts on the result: bytes go
// from the socket to `in`, whole fragments move to `record`, and a complete record is parsed and
// dispatched. Replies come back by serial through tcp_send_reply, and what the socket does not
// take stays in `out` until POLLOUT. Nothing here locks; serve_forever makes its calls with
// loop_state_lock held.
struct connection {
    int fd = -1;
    std::uint64_t serial = 0;             // never reused: replies find their connection by it
    sockaddr_storage peer{};
    socklen_t peer_length = 0;
    std::vector<unsigned char> in;        // bytes read, not yet taken into a record
    std::vector<unsigned char> record;    // the record being assembled
    std::vector<unsigned char> out;       // reply bytes not yet written
    // Bytes of `out` before this offset are sent, so out.size() - out_at is what still waits.
    std::size_t out_at = 0;
    unsigned requests = 0;                // in progress
    bool closing = false;                 // the client closed: finish and close
    // In monotonic seconds, renewed by accepting and by each receive or send that moves bytes;
    // tcp_sweep and close_quietest go by it.
    long long last_activity = 0;
};

std::vector<int> listeners;
// A negative fd marks a free slot. The slots do not move, so a reference to one stays valid even
// after its connection is closed.
connection table[max_tcp_connections];
std::uint64_t last_serial = 0;
// Shared by all connections: read_connection copies the bytes out before the next recv.
unsigned char scratch[65536];

long long now_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec;
}

// The serial names the slot in its low bits, so that a reply finds its
// connection without a search.
constexpr std::uint64_t slot_bits = 16;
static_assert(max_tcp_connections < (1u << slot_bits));

// Serial 196613 is 3 * 65536 + 5: slot 5, third connection accepted into the table. If slot 5 has
// since been closed or reused its serial differs, and the result is null.
connection *find(std::uint64_t serial)
{
    const std::size_t slot = static_cast<std::size_t>(serial & ((1u << slot_bits) - 1));
    if (slot >= max_tcp_connections || table[slot].fd < 0 || table[slot].serial != serial)
        return nullptr;
    return &table[slot];
}

void release(std::vector<unsigned char> &buffer)
{
    // An ordinary buffer keeps its memory for the next use; only an unusually large one is given
    // back, by swapping with an empty vector, since clear() keeps the capacity.
    if (buffer.capacity() > 2 * max_tcp_record)
        std::vector<unsigned char>().swap(buffer);
    else
        buffer.clear();
}

void close_connection(connection &c)
{
    close(c.fd);
    c.fd = -1;
    // Replies still on their way for this connection no longer match and are dropped by find.
    c.serial = 0;
    std::vector<unsigned char>().swap(c.in);
    std::vector<unsigned char>().swap(c.record);
    std::vector<unsigned char>().swap(c.out);
    c.out_at = 0;
    c.requests = 0;
    c.closing = false;
}

// Writes what the socket takes; false when the connection failed.
bool flush(connection &c)
{
    while (c.out_at < c.out.size()) {
        const ssize_t n = send(c.fd, c.out.data() + c.out_at, c.out.size() - c.out_at, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            c.out_at += static_cast<std::size_t>(n);
            c.last_activity = now_seconds();
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // A full socket is not a failure: out_at stays at the first unsent byte and the rest goes
        // out on a later POLLOUT.
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    release(c.out);
    c.out_at = 0;
    return true;
}

// Whether a whole fragment is already among the bytes read.
bool fragment_waiting(const connection &c)
{
    if (c.in.size() < 4)
        return false;
    const std::size_t length = ((std::size_t{c.in[0]} & 0x7f) << 24) | (std::size_t{c.in[1]} << 16)
                               | (std::size_t{c.in[2]} << 8) | c.in[3];
    // A fragment that would exceed the record limit also counts as waiting, so that take_records
    // sees it and has the connection closed instead of waiting for its bytes.
    return c.in.size() - 4 >= length || c.record.size() + length > max_tcp_record;
}

bool may_read(const connection &c)
{
    // Holds back a client that sends faster than it is served or than it takes its replies. While
    // this is false POLLIN is not asked for and records already read stay in `in`.
    return !c.closing && c.requests < tcp_requests_bound && c.out.size() - c.out_at < tcp_output_bound
           && dispatch_has_room();
}

void serve_record(connection &c)
{
    nfs_call call;
    call.route.stream = true;
    // The serial and not a pointer, because the slot may hold another client by the time the reply
    // is ready.
    call.route.connection = c.serial;
    call.route.peer = c.peer;
    call.route.peer_length = c.peer_length;
    switch (parse_call(c.record.data(), c.record.size(), call.header)) {
    case call_parse::not_a_call:
        return;
    case call_parse::rpc_mismatch: {
        unsigned char reply[32];
        xdr_writer out(reply, sizeof reply);
        put_rpc_mismatch(out, call.header.xid);
        tcp_send_reply(c.serial, reply, out.length());
        return;
    }
    case call_parse::bad_credentials:
        answer_auth_error(call, DENY_BADCRED);
        return;
    case call_parse::call:
        break;
    }
    // Points into c.record, which take_records clears once this function returns, so the pointer
    // is good only during dispatch_call.
    call.arguments = c.record.data() + call.header.arguments;
    call.argument_length = c.record.size() - call.header.arguments;
    dispatch_call(call);
}

// Takes whole records out of the bytes read, as far as the connection may
// be served now; false when the connection must be closed.
bool take_records(connection &c)
{
    // Counts the bytes consumed, so that `in` is shifted once at the end and not for each
    // fragment.
    std::size_t at = 0;
    bool ok = true;
    while (may_read(c) && c.in.size() - at >= 4) {
        const unsigned char *m = c.in.data() + at;
        const std::uint32_t mark = (std::uint32_t{m[0]} << 24) | (std::uint32_t{m[1]} << 16)
                                   | (std::uint32_t{m[2]} << 8) | m[3];
        // The top bit marks a record's last fragment and the other 31 bits give the length. The
        // bytes 80 00 00 28 announce a last fragment of 40 bytes, and `at` then moves on by 44.
        const std::size_t length = mark & 0x7fffffffu;
        // Tested before the fragment has arrived, so an oversized one is refused on its mark
        // alone, and the limit covers all fragments of a record together.
        if (c.record.size() + length > max_tcp_record) {
            ok = false;
            break;
        }
        if (c.in.size() - at - 4 < length)
            break;
        c.record.insert(c.record.end(), m + 4, m + 4 + length);
        at += 4 + length;
        if ((mark & 0x80000000u) != 0) {
            // Saved first, since close_connection sets c.serial to 0.
            const std::uint64_t serial = c.serial;
            serve_record(c);
            // Serving may have closed the connection (a failed write).
            if (find(serial) == nullptr)
                return false;
            c.record.clear();
        }
    }
    if (at > 0)
        c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(at));
    return ok;
}

void read_connection(connection &c)
{
    // Bytes already read are taken first; more are read only while few wait.
    const bool room = c.in.size() < 2 * max_tcp_record;
    const ssize_t n = room ? recv(c.fd, scratch, sizeof scratch, MSG_DONTWAIT) : -1;
    if (!room) {
    } else if (n == 0) {
        c.closing = true;
    } else if (n < 0) {
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
            c.closing = true;
    } else {
        c.last_activity = now_seconds();
        c.in.insert(c.in.end(), scratch, scratch + n);
    }
    if (!take_records(c)) {
        close_connection(c);
        return;
    }
    // With requests still in progress the connection stays open for their replies, and
    // tcp_request_finished closes it.
    if (c.closing && c.requests == 0)
        close_connection(c);
}

// Picks the connection with the oldest activity, even one with requests in progress.
void close_quietest()
{
    connection *quietest = nullptr;
    for (connection &c : table)
        if (c.fd >= 0 && (quietest == nullptr || c.last_activity < quietest->last_activity))
            quietest = &c;
    if (quietest != nullptr)
        close_connection(*quietest);
}

void accept_connections(int listener)
{
    // Bounded so that a burst of clients cannot hold up the loop; connections left in the queue
    // make the next poll return at once.
    for (int i = 0; i < 64; ++i) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        const int fd = accept4(listener, reinterpret_cast<sockaddr *>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors: closing a connection frees one, and the client still in the
            // queue is accepted on a later turn.
            if (errno == EMFILE || errno == ENFILE)
                close_quietest();
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;
        }
        // Each reply is written as soon as it is ready: a client that
        // pipelines its calls must not wait for the delayed ACK of the
        // one before.
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        connection *slot = nullptr;
        for (connection &c : table)
            if (c.fd < 0) {
                slot = &c;
                break;
            }
        if (slot == nullptr) {
            close_quietest();
            for (connection &c : table)
                if (c.fd < 0) {
                    slot = &c;
                    break;
                }
        }
        if (slot == nullptr) {
            close(fd);
            continue;
        }
        slot->fd = fd;
        ++last_serial;
        slot->serial = (last_serial << slot_bits) | static_cast<std::uint64_t>(slot - table);
        slot->peer = peer;
        slot->peer_length = length;
        slot->last_activity = now_seconds();
    }
}

} // namespace

void tcp_add_listener(int fd)
{
    // accept_connections calls accept until it fails, which would block the whole loop on a
    // blocking listener.
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    listeners.push_back(fd);
}

void tcp_poll_set(std::vector<pollfd> &fds, bool &ready_now)
{
    for (int fd : listeners)
        fds.push_back({fd, POLLIN, 0});
    for (connection &c : table) {
        if (c.fd < 0)
            continue;
        short events = 0;
        if (may_read(c)) {
            events |= POLLIN;
            // Whole records already read wait for the connection's turn.
            if (fragment_waiting(c))
                ready_now = true;
        }
        if (c.out_at < c.out.size())
            events |= POLLOUT;
        // Added even with no events wanted, since poll reports POLLHUP and POLLERR regardless.
        fds.push_back({c.fd, events, 0});
    }
}

void tcp_events(const pollfd *fds, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        const pollfd &p = fds[i];
        bool listener = false;
        for (int fd : listeners)
            listener = listener || fd == p.fd;
        if (listener) {
            if (p.revents & POLLIN)
                accept_connections(p.fd);
            continue;
        }
        connection *c = nullptr;
        for (connection &k : table)
            if (k.fd == p.fd) {
                c = &k;
                break;
            }
        if (c == nullptr)
            continue;
        // Writing comes first because it can bring the output below its bound, which lets may_read
        // below say yes.
        if ((p.revents & POLLOUT) && !flush(*c)) {
            close_connection(*c);
            continue;
        }
        if ((p.revents & (POLLIN | POLLHUP | POLLERR)) || (may_read(*c) && fragment_waiting(*c))) {
            // With POLLIN also set there may be data left to read, so the end is left for recv to
            // report.
            if (p.revents & (POLLHUP | POLLERR) && !(p.revents & POLLIN))
                c->closing = true;
            read_connection(*c);
        }
    }
}

void tcp_sweep()
{
    const long long now = now_seconds();
    for (connection &c : table)
        if (c.fd >= 0 && c.requests == 0 && now - c.last_activity > tcp_idle_seconds)
            close_connection(c);
}

void tcp_send_reply(std::uint64_t serial, const unsigned char *reply, std::size_t length)
{
    connection *c = find(serial);
    if (c == nullptr)
        return;
    // The reply goes out as a single last fragment: a length of 24 gives the mark 80 00 00 18. It
    // is appended behind unsent bytes, so replies never mix.
    const std::uint32_t mark = 0x80000000u | static_cast<std::uint32_t>(length);
    const unsigned char m[4] = {static_cast<unsigned char>(mark >> 24), static_cast<unsigned char>(mark >> 16),
                                static_cast<unsigned char>(mark >> 8), static_cast<unsigned char>(mark)};
    c->out.insert(c->out.end(), m, m + 4);
    c->out.insert(c->out.end(), reply, reply + length);
    if (!flush(*c))
        c->closing = true;
}

void tcp_request_started(std::uint64_t serial)
{
    if (connection *c = find(serial))
        ++c->requests;
}

// Belongs after tcp_send_reply for the same request: on a closing connection the last call here
// may close it, and a later reply would find nothing.
void tcp_request_finished(std::uint64_t serial)
{
    connection *c = find(serial);
    if (c == nullptr)
        return;
    if (c->requests > 0)
        --c->requests;
    if (c->closing && c->requests == 0 && c->out_at == c->out.size())
        close_connection(*c);
}
