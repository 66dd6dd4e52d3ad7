#include "udp_requests.h"

#include <rpc/svc_dg.h>
#include <sys/socket.h>

#include <type_traits>

namespace {

// The library's operations of the UDP transport, and the copy with the
// receive and reply operations wrapped.  There is at most one UDP transport.
using transport_ops = std::remove_const_t<std::remove_pointer_t<decltype(SVCXPRT::xp_ops)>>;
const transport_ops *library_ops = nullptr;
transport_ops bounded_ops;

struct svc_dg_data *datagram_data(SVCXPRT *transport)
{
    return static_cast<struct svc_dg_data *>(transport->xp_p2);
}

bool_t bounded_recv(SVCXPRT *transport, struct rpc_msg *msg)
{
    // Length of the datagram about to be read (it stays queued).
    ssize_t length = recv(transport->xp_fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    if (!library_ops->xp_recv(transport, msg))
        return FALSE;
    XDR *xdrs = &datagram_data(transport)->su_xdrs;
    u_int position = XDR_GETPOS(xdrs);
    if (length < 0) {
        // The length is unknown: nothing beyond the call header is read.
        xdrs->x_handy = 0;
    } else if (static_cast<size_t>(length) <= position) {
        xdrs->x_handy = 0;
    } else if (static_cast<size_t>(length) - position < xdrs->x_handy) {
        xdrs->x_handy = static_cast<u_int>(static_cast<size_t>(length) - position);
    }
    return TRUE;
}

bool_t full_reply(SVCXPRT *transport, struct rpc_msg *msg)
{
    struct svc_dg_data *su = datagram_data(transport);
    XDR *xdrs = &su->su_xdrs;
    char *end = xdrs->x_base + su->su_iosz;
    xdrs->x_handy = static_cast<u_int>(end - static_cast<char *>(xdrs->x_private));
    return library_ops->xp_reply(transport, msg);
}

} // namespace

void bound_udp_requests(SVCXPRT *udp)
{
    library_ops = udp->xp_ops;
    bounded_ops = *library_ops;
    bounded_ops.xp_recv = bounded_recv;
    bounded_ops.xp_reply = full_reply;
    udp->xp_ops = &bounded_ops;
}
