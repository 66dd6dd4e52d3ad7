// Calls taken from the RPC library's datagram transports, and the replies
// sent in batches with one system call.
#include "udp_transport.h"

#include <netinet/in.h>
#include <rpc/svc_dg.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "dispatch.h"

namespace {

struct argument_span {
    const unsigned char *data = nullptr;
    std::size_t length = 0;
};

// The "decoder" of every procedure as the library sees it: it takes the
// rest of the datagram, which nfs2d's own coders then read.
bool_t take_the_rest(XDR *xdrs, void *where)
{
    argument_span *span = static_cast<argument_span *>(where);
    const u_int left = xdrs->x_handy;
    if (left == 0)
        return TRUE;
    span->data = reinterpret_cast<const unsigned char *>(XDR_INLINE(xdrs, static_cast<int>(left)));
    span->length = span->data != nullptr ? left : 0;
    return span->data != nullptr;
}

// Replies waiting for the next flush: each thread that serves datagrams
// (the loop, the NFS socket's servers) sends the replies of a whole batch
// with one call.
constexpr unsigned queued_bound = 64;
constexpr std::size_t queued_reply_room = 512;
struct queued_reply {
    reply_route route;
    unsigned char bytes[queued_reply_room];
    std::size_t length;
};
thread_local queued_reply queued[queued_bound];
thread_local unsigned queued_count = 0;

void fill_header(const reply_route &route, const unsigned char *reply, std::size_t length, msghdr &h, iovec &v)
{
    v.iov_base = const_cast<unsigned char *>(reply);
    v.iov_len = length;
    std::memset(&h, 0, sizeof h);
    h.msg_name = const_cast<sockaddr_storage *>(&route.peer);
    h.msg_namelen = route.peer_length;
    h.msg_iov = &v;
    h.msg_iovlen = 1;
    if (route.control_length > 0) {
        h.msg_control = const_cast<unsigned char *>(route.control);
        h.msg_controllen = route.control_length;
    }
}

} // namespace

void udp_send_now(const reply_route &route, const unsigned char *reply, std::size_t length)
{
    msghdr h;
    iovec v;
    fill_header(route, reply, length, h, v);
    // A full socket drops the reply; the client sends its call again.
    while (sendmsg(route.socket, &h, MSG_DONTWAIT) < 0 && errno == EINTR) {
    }
}

void udp_flush_replies()
{
    unsigned at = 0;
    while (at < queued_count) {
        // One call per run of replies on the same socket.
        const int socket = queued[at].route.socket;
        mmsghdr messages[queued_bound];
        iovec vectors[queued_bound];
        unsigned n = 0;
        while (at + n < queued_count && queued[at + n].route.socket == socket) {
            const queued_reply &q = queued[at + n];
            fill_header(q.route, q.bytes, q.length, messages[n].msg_hdr, vectors[n]);
            messages[n].msg_len = 0;
            ++n;
        }
        unsigned sent = 0;
        while (sent < n) {
            const int r = sendmmsg(socket, messages + sent, n - sent, MSG_DONTWAIT);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                ++sent;        // this one is dropped, the others are tried
            else
                sent += static_cast<unsigned>(r);
        }
        at += n;
    }
    queued_count = 0;
}

void udp_send_reply(const reply_route &route, const unsigned char *reply, std::size_t length)
{
    if (length > queued_reply_room) {
        udp_send_now(route, reply, length);
        return;
    }
    if (queued_count == queued_bound)
        udp_flush_replies();
    queued_reply &q = queued[queued_count++];
    q.route = route;
    std::memcpy(q.bytes, reply, length);
    q.length = length;
}

void udp_program_dispatch(struct svc_req *request, SVCXPRT *transport)
{
    nfs_call call;
    const auto *data = static_cast<const svc_dg_data *>(transport->xp_p2);
    call_header &h = call.header;
    h.xid = data->su_xid;
    h.program = static_cast<std::uint32_t>(request->rq_prog);
    h.version = static_cast<std::uint32_t>(request->rq_vers);
    h.procedure = static_cast<std::uint32_t>(request->rq_proc);
    h.flavor = static_cast<std::uint32_t>(request->rq_cred.oa_flavor);
    if (h.flavor == rpc_auth_unix && request->rq_clntcred != nullptr) {
        const auto *unix_cred = static_cast<const authunix_parms *>(static_cast<void *>(request->rq_clntcred));
        h.sent.uid = unix_cred->aup_uid;
        h.sent.gid = unix_cred->aup_gid;
        const u_int count = unix_cred->aup_len < max_caller_groups ? unix_cred->aup_len : max_caller_groups;
        for (u_int i = 0; i < count; ++i)
            h.sent.groups[i] = unix_cred->aup_gids[i];
        h.sent.group_count = count;
    }

    reply_route &route = call.route;
    route.stream = false;
    route.socket = transport->xp_fd;
    const netbuf &caller = transport->xp_rtaddr;
    if (caller.buf == nullptr || caller.len > sizeof route.peer)
        return;
    std::memcpy(&route.peer, caller.buf, caller.len);
    route.peer_length = caller.len;
    const msghdr &received = data->su_msghdr;
    if (received.msg_control != nullptr && received.msg_controllen <= sizeof route.control) {
        std::memcpy(route.control, received.msg_control, received.msg_controllen);
        route.control_length = received.msg_controllen;
    }

    argument_span span;
    if (!svc_getargs(transport, reinterpret_cast<xdrproc_t>(take_the_rest), reinterpret_cast<char *>(&span)))
        return;
    call.arguments = span.data;
    call.argument_length = span.length;
    dispatch_call(call);
}
