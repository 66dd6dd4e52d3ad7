// quarnd's UDP transport, on the support library's batched receive
// (datagrams.h: the return of a datagram, datagram_transport).
#pragma once

#include <rpc/rpc.h>

#include "datagrams.h"

// Takes over the UDP transport's receive: datagrams are read in batches and
// the library serves every datagram of a batch before it polls again.
// While a batch is being served, udp_requests_held (runtime.h) is set, and
// each batch read is told to note_datagram_batch (runtime.h).  Call once,
// right after creating the UDP transport (quarnd has at most one).
void bound_udp_requests(SVCXPRT *udp);
