// Raw print procedure calls for tests that send several PCs' requests at
// once: the calls built byte by byte, and the replies matched by xid.
#pragma once

#include <poll.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "print_client.h"
#include "rpc.h"

namespace printtest {

inline bool readable(int fd)
{
    struct pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

inline wire::Bytes v2_call(uint32_t xid, uint32_t proc, const wire::Bytes &args = {})
{
    return wire::build_call(xid, printclient::kProg, 2, proc, args);
}

inline wire::Bytes print_call(uint32_t xid, const std::string &system, const std::string &printer,
                              const std::string &user, const std::string &file)
{
    wire::Writer w;
    w.string(system).string(printer).string(user).string(file).string("").i32(7).string("c");
    return v2_call(xid, 3, w.bytes());
}

inline wire::Bytes spool_dir_call(uint32_t xid, const std::string &system, const std::string &printer)
{
    wire::Writer w;
    w.string(system).string(printer).string("c");
    return v2_call(xid, 2, w.bytes());
}

inline wire::Bytes queue_call(uint32_t xid, const std::string &printer, const std::string &user,
                              bool mine_only = false)
{
    wire::Writer w;
    w.string(printer).string("pc3").string(user).boolean(mine_only).string("c");
    return v2_call(xid, 5, w.bytes());
}

inline wire::Bytes status_call(uint32_t xid, const std::string &printer)
{
    wire::Writer w;
    w.string(printer).string("c");
    return v2_call(xid, 6, w.bytes());
}

inline wire::Bytes cancel_call(uint32_t xid, const std::string &printer, const std::string &user,
                               const std::string &job_id)
{
    wire::Writer w;
    w.string(printer).string("pc3").string(user).string(job_id).string("c");
    return v2_call(xid, 7, w.bytes());
}

// The first field of a reply's results (the status of every print
// procedure's reply), -1 when it is no successful reply.
inline int32_t status_of(const wire::Bytes &raw)
{
    const auto reply = wire::parse_reply(raw);
    if (!reply || !reply->success())
        return -1;
    wire::Reader r(reply->results);
    return r.i32();
}

// One PC per call, from 127.0.0.2 upwards (the addresses must exist).  The
// calls are sent all at once (together) or each after the reply to the one
// before; gives the whole reply messages, empty where none came.
inline std::vector<wire::Bytes> send_from_pcs(uint16_t port, const std::vector<wire::Bytes> &calls,
                                              const std::vector<uint32_t> &xids, bool together,
                                              int timeout_ms = 15000)
{
    std::vector<std::unique_ptr<wire::Udp>> pcs;
    for (size_t i = 0; i < calls.size(); ++i)
        pcs.push_back(std::make_unique<wire::Udp>("127.0.0.1", port, "127.0.0." + std::to_string(i + 2)));
    std::vector<wire::Bytes> replies(calls.size());
    if (together)
        for (size_t i = 0; i < calls.size(); ++i)
            pcs[i]->send(calls[i]);
    for (size_t i = 0; i < calls.size(); ++i) {
        if (!together)
            pcs[i]->send(calls[i]);
        const auto r = pcs[i]->reply_to(xids[i], timeout_ms);
        if (r)
            replies[i] = r->raw;
    }
    return replies;
}

} // namespace printtest
