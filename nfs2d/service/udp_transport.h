// The UDP side of both programs: the RPC library's datagram transport of
// MOUNT, whose calls are handed to dispatch (NFS's socket is read by the
// servers of udp_servers.h), and replies sent straight to the caller with
// the local address it called.
#pragma once

#include <rpc/rpc.h>

#include <cstddef>

#include "call.h"

// Buffer of a UDP transport: a WRITE of 8,192 bytes with the largest
// credentials fits.
inline constexpr unsigned udp_buffer_size = 9216;

// The library's dispatch routine of both programs over UDP.
void udp_program_dispatch(struct svc_req *request, SVCXPRT *transport);

// Sends the replies this thread queued during its last batch.
void udp_flush_replies();
void udp_send_reply(const reply_route &route, const unsigned char *reply, std::size_t length);
// Sends one reply at once; safe on any thread (a worker's).
void udp_send_now(const reply_route &route, const unsigned char *reply, std::size_t length);
