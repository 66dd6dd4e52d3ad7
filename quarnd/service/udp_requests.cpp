// quarnd's UDP transport: the support library's batched receive, with the
// batch noted for the idle check and for the handlers' arrival groups.
#include "udp_requests.h"

#include "runtime.h"

namespace {

void batch_read(SVCXPRT *udp)
{
    udp_requests_held = 1;
    note_datagram_batch(udp);
}

void batch_served()
{
    udp_requests_held = 0;
}

} // namespace

void bound_udp_requests(SVCXPRT *udp)
{
    udp_requests_held = 0;
    take_over_datagram_receive(udp, datagram_hooks{batch_read, batch_served, true});
}
