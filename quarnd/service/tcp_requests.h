// The TCP request path: connections are accepted and read without
// blocking, and a request reaches dispatch only once its record is whole.
#pragma once

#include <cstddef>
#include <cstdint>

#include <rpc/rpc.h>

// Largest request record taken over TCP, counted across its fragments: far
// above any list a PC sends (over UDP a request is bounded by the datagram
// buffer of 8,800 bytes).  A connection that announces more is closed.
constexpr size_t max_tcp_record = 1 << 20;

// Most client connections open at once (fewer when the descriptor limit is
// low).  A new connection beyond it closes the one that has been quiet the
// longest.
constexpr int max_tcp_connections = 256;

// A connection on which nothing has been read or written for this long is
// closed.
constexpr int tcp_idle_limit = 180; // seconds

// A request record must arrive in full within this time of its first byte,
// or its connection is closed.
constexpr int tcp_record_limit = 30; // seconds

// Takes over the connections of the library's listening TCP transport:
// accepting, reading, assembling records of any number of fragments, writing
// replies, and closing connections that are idle, stalled, too many or too
// large.  The library's dispatch and the registered dispatch routines see
// each request as from any other transport.  Call once, right after creating
// the listening transport; false when it cannot be set up.
bool serve_tcp_connections(SVCXPRT *listener);

// A connection's lasting number, never reused within the process; 0 when
// `transport` is not one of the client connections.
uint64_t tcp_connection_serial(SVCXPRT *transport);

// The connection numbered `serial`, made ready to reply to the call `xid`;
// nullptr when it has been closed since.  Called between requests only.
SVCXPRT *tcp_connection_for_reply(uint64_t serial, uint32_t xid);

// The transaction id of the call being served on a client connection;
// false when `transport` is not one.
bool tcp_current_xid(SVCXPRT *transport, uint32_t *xid);

// Stops reading the connection numbered `serial` (its request just
// dispatched waits for a place): nothing more is read from it until
// tcp_resume_reading, and it is not closed as idle meanwhile.
void tcp_pause_reading(uint64_t serial);

// Reads the connection again, records already taken from its socket
// first; false when it has been closed since.
bool tcp_resume_reading(uint64_t serial);
