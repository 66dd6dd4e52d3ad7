// One PC of the load tests: a UDP socket of its own (its own address and
// port), which keeps several NFS version 2 calls outstanding, retransmits
// a call whose reply is late with the same transaction id, and may send
// chosen calls twice at once, as PCs on a lossy network do.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "rpc.h"

namespace loadpc {

struct Tally {
    uint64_t calls = 0;            // distinct calls (xids)
    uint64_t doubled = 0;          // calls sent twice at once on purpose
    uint64_t retransmitted = 0;    // sends after a timeout
    uint64_t dropped = 0;          // replies dropped on purpose (lost on the way)
    uint64_t replies = 0;          // replies received, duplicates included
    uint64_t late_replies = 0;     // replies to calls already answered
};

class Pc {
public:
    // A socket bound to `from` (e.g. "127.0.3.1"), connected to host:port,
    // whose transaction ids start after `first_xid`.
    Pc(const std::string &from, const std::string &host, uint16_t port, uint32_t first_xid);
    bool ok() const { return udp_.ok(); }

    struct Options {
        unsigned window = 4;                     // calls outstanding at most
        int timeout_ms = 700;                    // before a retransmission
        int give_up_ms = 60000;                  // without any progress
        std::function<bool(size_t)> twice;       // send call i twice at once
        std::function<bool(size_t)> lose;        // drop the first reply to call i, as if
                                                 // the network lost it: it is retransmitted
    };

    // Calls procedure `proc` of NFS version 2 `count` times, call i with
    // args(i), with AUTH_UNIX credentials of root.  check(i, results) says
    // what is wrong with the results of a successful reply (empty: fine);
    // it sees every reply to call i, duplicates included.  Returns the
    // first fault, or an empty string when every call was answered well.
    std::string exchange(uint32_t proc, size_t count, const std::function<wire::Bytes(size_t)> &args,
                         const std::function<std::string(size_t, const wire::Bytes &)> &check,
                         const Options &options);

    // One call; its results, or nullopt after `tries` timeouts.
    std::optional<wire::Bytes> call(uint32_t proc, const wire::Bytes &args, int timeout_ms = 2000,
                                    int tries = 10);
    // Sends the datagram of the last call() again, same xid, and returns
    // the results of the reply to it.
    std::optional<wire::Bytes> resend_last(int timeout_ms = 3000);

    const Tally &tally() const { return tally_; }

private:
    wire::Udp udp_;
    uint32_t xid_;
    uint32_t first_xid_;
    wire::Bytes last_;
    uint32_t last_xid_ = 0;
    Tally tally_;
};

} // namespace loadpc
