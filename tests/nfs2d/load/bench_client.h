// The benchmark's client: one connected UDP socket that keeps a window of
// calls outstanding, sends and receives them in batches (sendmmsg,
// recvmmsg) so that the server, not the client, limits the rate, and cycles
// through a set of prepared calls (say, reads at sixteen offsets).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rpc.h"

namespace loadbench {

struct Workload {
    std::string name;
    uint16_t port = 0;
    std::vector<wire::Bytes> calls;   // complete call messages; the xid is stamped per send
    bool nfs_status = false;          // the results start with a status that must be 0
};

struct Figures {
    double rate = 0;        // good replies per second
    long done = 0;          // good replies
    long failed = 0;        // replies that were refused or had a non-zero status
    long lost = 0;          // calls given up after a timeout (window restarted)
    long reply_size = 0;    // bytes of the last good reply
    std::string first_failure;
};

// Keeps `window` calls outstanding for `seconds`.
Figures run_window(const Workload &w, double seconds, int window);

} // namespace loadbench
