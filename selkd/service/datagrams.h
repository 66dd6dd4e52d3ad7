// The receive operation of selkd's UDP transport.
#pragma once

#include <rpc/rpc.h>

// Replaces the receive, reply and status operations of the UDP transport.
// Datagrams are read in batches of up to datagram_batch_size with one
// system call, into the transport's buffer (the first) and a few buffers
// of the same size kept beside it (the others).  Each is then served in
// arrival order: its peer address and its local-address control data
// become the ones the library replies with, so that a host with several
// addresses answers from the address it was called on; the call header and
// the arguments are decoded from a stream that ends with the datagram's
// own bytes, so a datagram cut short is never completed with what an
// earlier one left in the buffer.  A header that does not decode gets no
// reply.  The library serves one request each time it is asked to read
// the socket; the service loop asks again, without waiting, while
// datagrams_held() says some are left.  The library's reply path,
// authentication and dispatch are unchanged; its reply cache is not used
// by selkd and is not consulted.  Call once, right after creating the UDP
// transport (selkd has one).
void take_over_datagram_receive(SVCXPRT *udp);

// Most datagrams read with one system call.
constexpr unsigned datagram_batch_size = 16;

// Whether datagrams that were read are still waiting to be served.
bool datagrams_held();
