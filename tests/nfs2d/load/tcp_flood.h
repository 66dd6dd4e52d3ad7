// The flood of mutated calls over TCP: records on one connection in bursts,
// some calls split into two fragments, each burst followed by a NULL call
// whose reply must come.  A connection that the daemon closes is counted
// and opened again; NULL must then be answered on the new one.
#pragma once

#include <cstdint>
#include <random>

#include "flood.h"

namespace loadflood {

struct TcpFigures {
    flood::Figures calls;
    uint64_t closed = 0;    // connections the daemon closed
};

TcpFigures tcp_flood(uint16_t port, flood::Generator &gen, uint64_t count, uint32_t program, uint32_t version,
                     int timeout_ms, std::mt19937 &rng);

} // namespace loadflood
