// The threads that read the NFS UDP socket, and the lock of the loop's
// state that they share with the loop.
#include "udp_servers.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "datagrams.h"
#include "dispatch.h"
#include "loop_replies.h"
#include "udp_transport.h"

namespace {

std::mutex loop_lock;
std::mutex reader_lock;             // held by the server that reads
std::atomic<bool> stopping{false};
std::atomic<unsigned> busy{0};     // servers between a read and their replies
int served_socket = -1;

constexpr unsigned batch = 16;

struct received {
    sockaddr_storage peer;
    alignas(cmsghdr) unsigned char control[64];
};

// One datagram as dispatch sees it; false when it gets no reply at all or
// was answered here (an RPC version or credentials that do not decode).
bool call_of(const unsigned char *bytes, std::size_t length, const msghdr &h, int socket, nfs_call &call)
{
    reply_route &route = call.route;
    route.stream = false;
    route.socket = socket;
    if (h.msg_namelen > sizeof route.peer)
        return false;
    std::memcpy(&route.peer, h.msg_name, h.msg_namelen);
    route.peer_length = h.msg_namelen;
    route.control_length = 0;
    msghdr copy = h;
    if (datagram_reply_control(&copy, route.peer.ss_family) && copy.msg_controllen <= sizeof route.control) {
        std::memcpy(route.control, copy.msg_control, copy.msg_controllen);
        route.control_length = copy.msg_controllen;
    }
    switch (parse_call(bytes, length, call.header)) {
    case call_parse::not_a_call:
        return false;
    case call_parse::rpc_mismatch: {
        unsigned char reply[32];
        xdr_writer out(reply, sizeof reply);
        put_rpc_mismatch(out, call.header.xid);
        udp_send_reply(route, reply, out.length());
        return false;
    }
    case call_parse::bad_credentials:
        answer_auth_error(call, DENY_BADCRED);
        return false;
    case call_parse::call:
        break;
    }
    call.arguments = bytes + call.header.arguments;
    call.argument_length = length - call.header.arguments;
    return true;
}

// Calls for the loop's dispatch: queued for the workers, or answered.
void hand_to_loop(const nfs_call *calls, unsigned count)
{
    if (count == 0)
        return;
    std::lock_guard<std::mutex> hold(loop_lock);
    for (unsigned c = 0; c < count; ++c)
        dispatch_call(calls[c]);
    dispatch_submit();
}

// One server reads at a time, the reader, and answers what costs nothing
// (empty procedures, errors) or hands to the workers before it reads
// again, as a single loop would.  A batch with a GETATTR, LOOKUP, READ or
// READDIR hands the reading to the next server before those start, so that
// the calls of several batches run side by side and none waits behind
// another's disk.
void serve(int socket)
{
    std::vector<unsigned char> room(std::size_t{batch} * udp_buffer_size);
    received from[batch];
    mmsghdr messages[batch];
    iovec vectors[batch];
    nfs_call calls[batch];       // for the loop's dispatch
    nfs_call later[batch];       // answered here once another server reads
    std::unique_lock<std::mutex> reading(reader_lock, std::defer_lock);
    for (;;) {
        std::memset(messages, 0, sizeof messages);
        for (unsigned i = 0; i < batch; ++i) {
            vectors[i].iov_base = room.data() + std::size_t{i} * udp_buffer_size;
            vectors[i].iov_len = udp_buffer_size;
            msghdr &h = messages[i].msg_hdr;
            h.msg_iov = &vectors[i];
            h.msg_iovlen = 1;
            h.msg_name = &from[i].peer;
            h.msg_namelen = sizeof from[i].peer;
            h.msg_control = from[i].control;
            h.msg_controllen = sizeof from[i].control;
        }
        if (!reading.owns_lock())
            reading.lock();
        const int n = recvmmsg(socket, messages, batch, MSG_WAITFORONE, nullptr);
        busy.fetch_add(1);
        if (stopping.load()) {
            busy.fetch_sub(1);
            return;
        }
        if (n <= 0) {
            busy.fetch_sub(1);
            if (n < 0 && errno != EINTR && errno != EAGAIN) {
                // A failing socket (out of memory): try again shortly.
                const timespec pause{0, 1000000};
                nanosleep(&pause, nullptr);
            }
            continue;
        }
        const export_snapshot table = current_exports();
        unsigned to_loop = 0, beside = 0;
        for (unsigned i = 0; i < static_cast<unsigned>(n); ++i) {
            const unsigned char *bytes = static_cast<const unsigned char *>(vectors[i].iov_base);
            nfs_call call;
            if (!call_of(bytes, messages[i].msg_len, messages[i].msg_hdr, socket, call))
                continue;
            switch (dispatch_inline(call, table, false)) {
            case inline_outcome::answered:
                break;
            case inline_outcome::for_the_loop:
                calls[to_loop++] = call;
                break;
            case inline_outcome::later:
                later[beside++] = call;
                break;
            }
        }
        hand_to_loop(calls, to_loop);
        if (beside > 0) {
            reading.unlock();
            udp_flush_replies();
            to_loop = 0;
            for (unsigned c = 0; c < beside; ++c)
                if (dispatch_inline(later[c], table, true) != inline_outcome::answered)
                    calls[to_loop++] = later[c];
            hand_to_loop(calls, to_loop);
        }
        udp_flush_replies();
        busy.fetch_sub(1);
    }
}

} // namespace

std::mutex &loop_state_lock()
{
    return loop_lock;
}

unsigned udp_server_count(unsigned workers)
{
    return std::clamp(workers / 2, 2u, 3u);
}

void start_udp_servers(int socket, unsigned count)
{
    count = std::max(count, 2u);
    served_socket = socket;
    const int flags = fcntl(socket, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) != 0)
        fcntl(socket, F_SETFL, flags & ~O_NONBLOCK);
    dispatch_inline_waits(count - 1);
    // Signals reach the loop's thread only.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    for (unsigned i = 0; i < count; ++i) {
        // The threads serve for the life of the process and are never joined.
        std::thread(serve, socket).detach();
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void stop_udp_servers()
{
    if (served_socket < 0)
        return;
    stopping.store(true);
    // Wakes every server waiting in its read: the read then returns nothing.
    shutdown(served_socket, SHUT_RD);
    for (int i = 0; i < 1000 && busy.load() > 0; ++i) {
        const timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
    }
}
