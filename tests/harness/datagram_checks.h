// Checks of a daemon's datagram path from outside: an unconnected UDP
// socket that sees where each reply came from, bursts of calls sent back to
// back, the length of a call's header, and the checks themselves, which
// each daemon's integration tests run on calls of its own program.  It
// speaks through tests/wire only.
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

// One call that the checks below send, named in failure messages.
struct Call {
    const char *name;
    uint32_t version, procedure;
    wire::Bytes arguments;
};

// The daemon whose datagram path the checks below call: its program, its
// UDP port and the next transaction id to use, counted on by each check.
struct Daemon {
    uint32_t program;
    uint16_t port;
    uint32_t &xid;
};

// A datagram cut anywhere inside the call header of a null call of each
// version gets no reply, even right after a longer call whose bytes are
// still in the daemon's buffer; the call after it is answered.  Every
// version is tried with AUTH_NONE and with an AUTH_UNIX credential.
void expect_cut_headers_unanswered(const Daemon &daemon, const std::vector<uint32_t> &versions);

// A header that decodes with arguments cut short gets GARBAGE_ARGS, at
// every length from the end of the header to one byte short of the whole
// call, right after the whole call has been answered.
void expect_cut_arguments_garbage(const Daemon &daemon, const std::vector<Call> &calls);

// With several local addresses, each reply to `calls` (taken in turn, with
// no arguments) leaves from the address its call was sent to, also when
// calls to different addresses arrive back to back; and a connected client
// gets its reply to `connected` at every address.
void expect_replies_from_called_address(const Daemon &daemon, const std::vector<Call> &calls,
                                        const Call &connected);

} // namespace datagram_checks
