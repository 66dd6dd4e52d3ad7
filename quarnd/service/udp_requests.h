// The receive operation of quarnd's UDP transport.
#pragma once

#include <rpc/rpc.h>

// Replaces the receive, reply and status operations of the UDP transport.
// Datagrams are read in batches of up to udp_batch_size with one system
// call, into the transport's buffer (the first) and a few buffers of the
// same size kept beside it (the others).  Each is then served in arrival
// order: its peer address and its local-address control data become the
// ones the library replies with, so that a host with several addresses
// answers from the address it was called on; the call header and the
// arguments are decoded from a stream that ends with the datagram's own
// bytes, so a datagram cut short is never completed with what an earlier
// one left in the buffer.  A header that does not decode gets no reply.
// While datagrams of a batch are left, the status operation says so, and
// the library serves them before it polls again.  The library's reply
// path, authentication and dispatch are unchanged; the library's reply
// cache is not used by quarnd and is not consulted.  Call once, right
// after creating the UDP transport (quarnd has at most one).  While a batch
// is being served, udp_requests_held (runtime.h) is set.
void bound_udp_requests(SVCXPRT *udp);

// Whether the transport is the UDP transport taken over above.  It encodes
// a whole reply into its buffer before anything is sent, and sends nothing
// when a field cannot be encoded.
bool datagram_transport(const SVCXPRT *transport);

// Most datagrams read with one system call.
constexpr unsigned udp_batch_size = 16;
