// Keeps the decoding of a UDP request inside the datagram that carried it.
#pragma once

#include <rpc/rpc.h>

// The RPC library decodes a datagram from its whole receive buffer, which
// still holds the bytes of earlier, longer datagrams: a request cut short
// would be completed with what an earlier client sent (its password, for
// one).  This wraps the transport's receive and reply operations so that
// decoding stops at the end of the datagram just received, and replies
// again have the whole buffer.  Call once, right after creating the UDP
// transport.
void bound_udp_requests(SVCXPRT *udp);
