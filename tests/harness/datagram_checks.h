// Checks of a daemon's datagram path from outside: an unconnected UDP
// socket that sees where each reply came from, bursts of calls sent back to
// back, and the length of a call's header.  Used by the integration tests
// of both daemons; it speaks through tests/wire only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rpc.h"

namespace datagram_checks {

// A reply and the address and port it came from.
struct Received {
    wire::Reply reply;
    std::string source;
    uint16_t source_port = 0;
};

// An unconnected UDP socket bound to `local` (any port): it can call any
// address and receives every reply, whatever its source.
class Peer {
public:
    explicit Peer(const std::string &local = "127.0.0.1");
    ~Peer();
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;
    bool ok() const { return fd_ >= 0; }
    bool send_to(const std::string &host, uint16_t port, const wire::Bytes &datagram);
    // The next datagram that parses as a reply; nullopt after timeout_ms.
    std::optional<Received> receive(int timeout_ms);

private:
    int fd_ = -1;
};

// One datagram of a burst and where it goes.
struct Outgoing {
    std::string host;
    wire::Bytes datagram;
};

// Sends the datagrams back to back to port `port`, then collects the
// replies in the order they arrive until the one with xid `last_xid` has
// come (or timeout_ms has passed: the result then lacks it).
std::vector<Received> burst(Peer &peer, uint16_t port, const std::vector<Outgoing> &datagrams,
                            uint32_t last_xid, int timeout_ms = 3000);

// Bytes of a well-formed call message up to its arguments: the six fixed
// words, the credential and the verifier with their padding.
size_t header_length(const wire::Bytes &call);

// The first `length` bytes of a datagram.
wire::Bytes cut(const wire::Bytes &datagram, size_t length);

// The xids of a list of replies, for failure messages and comparisons.
std::vector<uint32_t> xids(const std::vector<Received> &replies);

} // namespace datagram_checks
