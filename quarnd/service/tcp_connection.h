// What the two halves of the TCP path share: the connection record and
// table, the clock, and the timer of the connections' time limits.  Used on
// the loop's thread only.
#pragma once

#include "tcp_records.h"
#include "tcp_requests.h"

#include <rpc/rpc.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

namespace tcp_path {

using transport_ops = std::remove_const_t<std::remove_pointer_t<decltype(SVCXPRT::xp_ops)>>;
using millis = int64_t;

constexpr millis never = std::numeric_limits<millis>::max();

struct connection {
    SVCXPRT *transport = nullptr; // nullptr: free slot
    record_assembler in;
    std::vector<char> unread;     // bytes read past the end of a record
    size_t unread_at = 0;
    std::vector<char> out;        // reply bytes not yet written
    size_t out_at = 0;
    XDR request;                  // decoder over the record being served
    bool serving = false;
    bool read_this_turn = false;  // the socket was read in this service turn
    bool dead = false;
    bool paused = false;          // not read while its request waits for a place
    bool nudge = false;           // read again, for the records already taken
    uint32_t xid = 0;
    uint64_t serial = 0;          // never reused
    millis last_activity = 0;     // last byte read or written
    millis record_started = 0;    // first byte of the record being collected
};

extern connection table[max_tcp_connections];
extern int open_connections;

// Milliseconds of the monotonic clock.
millis now_ms();

// Makes sure the timer of the time limits fires no later than `when`; keeps
// it in the loop's set while `needed` (a connection is open).
void schedule(millis when);
void timer_needed(bool needed);

// Gives an accepted connection's transport, which becomes `c`'s, the
// operations of the TCP path (tcp_requests.cpp); the library's own are kept
// for its destruction.
void adopt_connection(SVCXPRT *transport, connection &c);

// Creates the descriptor that serves records already read after a pause;
// false when it cannot be made.
bool prepare_reading_again();

} // namespace tcp_path
