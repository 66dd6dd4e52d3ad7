// The receive operation of a daemon's UDP transport: each datagram read
// once, in batches, and decoded from its own bytes only.
#include "datagrams.h"

#include <netinet/in.h>
#include <rpc/svc_dg.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <vector>

// The same test the library applies to what it receives.
bool datagram_reply_control(struct msghdr *header, int family)
{
    if ((header->msg_flags & MSG_CTRUNC) != 0 || header->msg_controllen == 0)
        return false;
    struct cmsghdr *record = CMSG_FIRSTHDR(header);
    if (record == nullptr || CMSG_NXTHDR(header, record) != nullptr)
        return false;
    if (family == AF_INET && record->cmsg_level == SOL_IP && record->cmsg_type == IP_PKTINFO
        && record->cmsg_len >= CMSG_LEN(sizeof(struct in_pktinfo))) {
        struct in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(record), sizeof info);
        info.ipi_ifindex = 0;
        std::memcpy(CMSG_DATA(record), &info, sizeof info);
        return true;
    }
    return family == AF_INET6 && record->cmsg_level == IPPROTO_IPV6
           && record->cmsg_type == IPV6_PKTINFO
           && record->cmsg_len >= CMSG_LEN(sizeof(struct in6_pktinfo));
}

namespace {

using transport_ops = std::remove_const_t<std::remove_pointer_t<decltype(SVCXPRT::xp_ops)>>;

// Room for the control data of one datagram, as the library keeps it.
constexpr std::size_t control_room = sizeof(svc_dg_data::su_cmsg);

// Shortest call the library takes: anything shorter cannot hold the fixed
// words of a call header.
constexpr std::size_t shortest_call = 4 * sizeof(std::uint32_t);

struct held_datagram {
    struct sockaddr_storage peer;
    socklen_t peer_length;
    alignas(struct cmsghdr) unsigned char control[control_room];
    std::size_t control_length;   // 0: no usable local-address data
    std::size_t length;           // bytes received (at most the buffer size)
};

// The library's operations of the UDP transport, the copy with ours in
// place, the daemon's hooks, and the datagrams of the last batch.  A
// daemon has one UDP transport, and the library's transport record has no
// room of its own for this, so it is kept here.
struct datagram_state {
    const transport_ops *library = nullptr;
    transport_ops ops;
    datagram_hooks hooks{};
    std::size_t buffer_size = 0;
    std::vector<char> extra;        // buffers of the 2nd and later datagrams
    held_datagram held[datagram_batch_size];
    unsigned count = 0;             // datagrams in the batch
    unsigned next = 0;              // the next one to serve
};
datagram_state state;

struct svc_dg_data *datagram_data(SVCXPRT *transport)
{
    return static_cast<struct svc_dg_data *>(transport->xp_p2);
}

char *transport_buffer(SVCXPRT *transport)
{
    return static_cast<char *>(transport->xp_p1);
}

char *slot_buffer(SVCXPRT *transport, unsigned slot)
{
    if (slot == 0)
        return transport_buffer(transport);
    return state.extra.data() + (slot - 1) * state.buffer_size;
}




// Reads what is queued on the socket, up to one batch, without waiting.
bool read_batch(SVCXPRT *transport)
{
    struct mmsghdr messages[datagram_batch_size];
    struct iovec vectors[datagram_batch_size];
    std::memset(messages, 0, sizeof messages);
    for (unsigned i = 0; i < datagram_batch_size; ++i) {
        held_datagram &d = state.held[i];
        vectors[i].iov_base = slot_buffer(transport, i);
        vectors[i].iov_len = state.buffer_size;
        struct msghdr &h = messages[i].msg_hdr;
        h.msg_iov = &vectors[i];
        h.msg_iovlen = 1;
        h.msg_name = &d.peer;
        h.msg_namelen = sizeof d.peer;
        h.msg_control = d.control;
        h.msg_controllen = sizeof d.control;
    }
    int n;
    do {
        n = recvmmsg(transport->xp_fd, messages, datagram_batch_size, MSG_DONTWAIT, nullptr);
    } while (n < 0 && errno == EINTR);
    if (n <= 0)
        return false;
    for (unsigned i = 0; i < static_cast<unsigned>(n); ++i) {
        held_datagram &d = state.held[i];
        struct msghdr &h = messages[i].msg_hdr;
        d.length = messages[i].msg_len;
        d.peer_length = h.msg_namelen;
        d.control_length = datagram_reply_control(&h, d.peer.ss_family) ? h.msg_controllen : 0;
    }
    state.count = static_cast<unsigned>(n);
    state.next = 0;
    if (state.hooks.batch_read != nullptr)
        state.hooks.batch_read(transport);
    return true;
}

// Makes the peer and the local address of a datagram the ones that the
// library's reply and svc_getrpccaller use.
bool take_addresses(SVCXPRT *transport, const held_datagram &d)
{
    if (d.peer_length > sizeof d.peer)
        return false;
    // The library allocates this buffer at the first datagram, with malloc;
    // it is made large enough for any address once, and freed by the
    // library with the transport.
    struct netbuf &caller = transport->xp_rtaddr;
    if (caller.buf == nullptr || caller.maxlen < sizeof d.peer) {
        void *room = std::malloc(sizeof d.peer);
        if (room == nullptr)
            return false;
        std::free(caller.buf);
        caller.buf = room;
        caller.maxlen = sizeof d.peer;
    }
    std::memcpy(caller.buf, &d.peer, d.peer_length);
    caller.len = d.peer_length;
    if (d.peer.ss_family == AF_INET6) {
        std::memcpy(&transport->xp_raddr, &d.peer, sizeof(struct sockaddr_in6));
        transport->xp_addrlen = sizeof(struct sockaddr_in6);
    } else if (d.peer.ss_family == AF_INET) {
        std::memcpy(&transport->xp_raddr, &d.peer, sizeof(struct sockaddr_in));
        transport->xp_addrlen = sizeof(struct sockaddr_in);
    } else {
        transport->xp_raddr.sin6_family = AF_UNSPEC;
        transport->xp_addrlen = sizeof(struct sockaddr);
    }

    struct svc_dg_data *su = datagram_data(transport);
    struct msghdr *reply_header = &su->su_msghdr;
    std::memset(reply_header, 0, sizeof *reply_header);
    if (d.control_length > 0 && d.control_length <= sizeof su->su_cmsg) {
        std::memcpy(su->su_cmsg, d.control, d.control_length);
        reply_header->msg_control = su->su_cmsg;
        reply_header->msg_controllen = d.control_length;
    }
    return true;
}

bool_t datagram_recv(SVCXPRT *transport, struct rpc_msg *msg)
{
    if (state.next >= state.count && !read_batch(transport))
        return FALSE;
    const unsigned slot = state.next++;
    const held_datagram &d = state.held[slot];
    if (!take_addresses(transport, d))
        return FALSE;
    if (d.length < shortest_call)
        return FALSE;
    if (slot != 0)
        std::memcpy(transport_buffer(transport), slot_buffer(transport, slot), d.length);

    struct svc_dg_data *su = datagram_data(transport);
    XDR *xdrs = &su->su_xdrs;
    xdrmem_create(xdrs, transport_buffer(transport), static_cast<u_int>(d.length), XDR_DECODE);
    if (!xdr_callmsg(xdrs, msg))
        return FALSE;
    su->su_xid = msg->rm_xid;
    return TRUE;
}

// The reply is encoded into the whole buffer again.
bool_t datagram_reply(SVCXPRT *transport, struct rpc_msg *msg)
{
    struct svc_dg_data *su = datagram_data(transport);
    xdrmem_create(&su->su_xdrs, transport_buffer(transport), static_cast<u_int>(su->su_iosz),
                  XDR_ENCODE);
    return state.library->xp_reply(transport, msg);
}

// Either the library serves the whole batch in one pass, or one request per
// pass: then the service loop does its work between two requests and then
// serves the next held datagram.
enum xprt_stat datagram_stat(SVCXPRT *)
{
    if (state.next < state.count) {
        if (state.hooks.whole_batch_per_pass)
            return XPRT_MOREREQS;
        return XPRT_IDLE;
    }
    if (state.hooks.batch_served != nullptr)
        state.hooks.batch_served();
    return XPRT_IDLE;
}

} // namespace

bool datagram_return_of(SVCXPRT *transport, datagram_return &back)
{
    if (transport->xp_ops != &state.ops)
        return false;
    static_assert(sizeof back.control == control_room);
    const struct netbuf &caller = transport->xp_rtaddr;
    if (caller.buf == nullptr || caller.len > sizeof back.peer)
        return false;
    std::memset(&back, 0, sizeof back);
    std::memcpy(&back.peer, caller.buf, caller.len);
    back.peer_length = caller.len;
    struct svc_dg_data *su = datagram_data(transport);
    const struct msghdr &header = su->su_msghdr;
    if (header.msg_control != nullptr && header.msg_controllen <= sizeof back.control) {
        std::memcpy(back.control, header.msg_control, header.msg_controllen);
        back.control_length = header.msg_controllen;
    }
    back.xid = su->su_xid;
    return true;
}

bool datagram_return_to(SVCXPRT *transport, const datagram_return &back)
{
    if (transport->xp_ops != &state.ops)
        return false;
    held_datagram d;
    std::memset(&d, 0, sizeof d);
    d.peer = back.peer;
    d.peer_length = back.peer_length;
    std::memcpy(d.control, back.control, sizeof d.control);
    d.control_length = back.control_length;
    if (!take_addresses(transport, d))
        return false;
    datagram_data(transport)->su_xid = back.xid;
    return true;
}

bool datagrams_held()
{
    return state.next < state.count;
}

bool datagram_transport(const SVCXPRT *transport)
{
    return transport != nullptr && transport->xp_ops == &state.ops;
}

void take_over_datagram_receive(SVCXPRT *udp, const datagram_hooks &hooks)
{
    state.hooks = hooks;
    state.library = udp->xp_ops;
    state.ops = *state.library;
    state.ops.xp_recv = datagram_recv;
    state.ops.xp_reply = datagram_reply;
    state.ops.xp_stat = datagram_stat;
    state.buffer_size = datagram_data(udp)->su_iosz;
    state.extra.assign((datagram_batch_size - 1) * state.buffer_size, 0);
    state.count = state.next = 0;
    udp->xp_ops = &state.ops;
}
