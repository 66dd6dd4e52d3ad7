// The batched receive of a daemon's UDP transport, with the local-address
// handling its replies need.
#pragma once

#include <rpc/rpc.h>
#include <sys/socket.h>

#include <cstddef>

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
// reply.  The library's reply path, authentication and dispatch are
// unchanged; its reply cache is not used and is not consulted.
struct datagram_hooks {
    // Called after each batch is read from the socket; may be null.
    void (*batch_read)(SVCXPRT *udp);
    // Called when the library asks for the transport's status after the
    // last datagram of a batch was served; may be null.
    void (*batch_served)();
    // True: the status says more requests wait while datagrams of a batch
    // are left, and the library serves them before it polls again.  False:
    // the library serves one request each time it is asked to read the
    // socket, and the service loop asks again, without waiting, while
    // datagrams_held() says some are left.
    bool whole_batch_per_pass;
};

// Call once, right after creating the UDP transport (a daemon has at most
// one).
void take_over_datagram_receive(SVCXPRT *udp, const datagram_hooks &hooks);

// Whether the control data received with a datagram (IP_PKTINFO or
// IPV6_PKTINFO asked for) is one local-address record that its reply can
// be sent with.  The interface index is cleared, so that the reply is
// routed by its address.
bool datagram_reply_control(struct msghdr *header, int family);

// Most datagrams read with one system call.
constexpr unsigned datagram_batch_size = 16;

// Whether datagrams that were read are still waiting to be served.
bool datagrams_held();

// Whether the transport is the UDP transport taken over above.  It encodes
// a whole reply into its buffer before anything is sent, and sends nothing
// when a field cannot be encoded.
bool datagram_transport(const SVCXPRT *transport);

// Where the reply of one datagram goes: its peer, its local-address control
// data and its transaction id, kept by a request whose reply is sent later.
struct datagram_return {
    struct sockaddr_storage peer;
    socklen_t peer_length;
    alignas(8) unsigned char control[64];
    size_t control_length;
    u_int32_t xid;
};

// Keeps the return of the datagram being served on `transport`; false when
// `transport` is not the UDP transport taken over above.
bool datagram_return_of(SVCXPRT *transport, datagram_return &back);

// Makes `back` the return that the next reply on the UDP transport goes
// to.  Called between datagrams only.
bool datagram_return_to(SVCXPRT *transport, const datagram_return &back);
