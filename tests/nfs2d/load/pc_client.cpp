// A PC's NFS version 2 calls over UDP: a window of outstanding calls,
// retransmission with the same xid, deliberate doubled datagrams.
#include "pc_client.h"

#include <map>

#include "nfs_wire.h"

namespace loadpc {

using Clock = std::chrono::steady_clock;
using wire::Bytes;

// Drives one client socket in two ways: exchange() runs a batch of calls through a window, while
// call() and resend_last() handle a single call at a time. Both paths take their ids from xid_, so
// a reply straggling in from earlier work can be told from one to a call never made. Each datagram
// is built once, and repeats send the same bytes. tally_ adds up across all of them.
Pc::Pc(const std::string &from, const std::string &host, uint16_t port, uint32_t first_xid)
    : udp_(host, port, from), xid_(first_xid), first_xid_(first_xid)
{
}

std::string Pc::exchange(uint32_t proc, size_t count, const std::function<Bytes(size_t)> &args,
                         const std::function<std::string(size_t, const Bytes &)> &check, const Options &options)
{
    struct Pending {
        size_t index;
        Bytes datagram;
        Clock::time_point sent;
        bool drop_next = false;
    };
    std::map<uint32_t, Pending> pending;
    std::map<uint32_t, size_t> answered;   // xid -> index, for late duplicates
    size_t next = 0;
    auto progress = Clock::now();
    auto send = [&](const Bytes &d) { return udp_.send(d); };
    while (next < count || !pending.empty()) {
        while (next < count && pending.size() < options.window) {
            const uint32_t xid = ++xid_;
            // The arguments are encoded once, here; an empty lose function means that no reply is
            // dropped.
            Pending p{next, wire::build_call(xid, nfswire::kNfsProgram, 2, proc, args(next), nfswire::root_cred()),
                      Clock::now(), options.lose && options.lose(next)};
            if (!send(p.datagram))
                return "send failed";
            ++tally_.calls;
            if (options.twice && options.twice(next)) {
                send(p.datagram);
                ++tally_.doubled;
            }
            // The move empties p.datagram, so both sends have to come first.
            pending.emplace(xid, std::move(p));
            ++next;
        }
        auto message = udp_.receive(50);
        const auto now = Clock::now();
        if (message) {
            auto reply = wire::parse_reply(*message);
            if (!reply)
                return "a datagram that is no RPC reply: " + wire::hex(*message);
            auto it = pending.find(reply->xid);
            size_t index;
            if (it != pending.end() && it->second.drop_next) {
                // Clearing the flag limits the loss to one reply. The call stays pending with its
                // old send time, so it goes out again after the timeout, unless the twin of a
                // doubled call brings another reply first.
                it->second.drop_next = false;
                ++tally_.dropped;
                continue;
            }
            if (it != pending.end()) {
                index = it->second.index;
            } else if (auto a = answered.find(reply->xid); a != answered.end()) {
                index = a->second;
                ++tally_.late_replies;
            } else if (reply->xid - first_xid_ <= xid_ - first_xid_) {
                // A second reply to a call of an earlier exchange.
                ++tally_.late_replies;
                ++tally_.replies;
                continue;
            } else {
                return "a reply to an xid never sent: " + std::to_string(reply->xid);
            }
            ++tally_.replies;
            if (!reply->success())
                return "call " + std::to_string(index) + " of procedure " + std::to_string(proc) +
                       " not accepted: " + wire::hex(reply->raw).substr(0, 200);
            std::string fault = check(index, reply->results);
            if (!fault.empty())
                return "call " + std::to_string(index) + " of procedure " + std::to_string(proc) + ": " + fault;
            // Only the reply that settles a call renews progress; duplicates are checked above but
            // must not put off the give-up limit.
            if (it != pending.end()) {
                answered.emplace(reply->xid, index);
                pending.erase(it);
                progress = now;
            }
        }
        for (auto &[xid, p] : pending)
            if (now - p.sent > std::chrono::milliseconds(options.timeout_ms)) {
                send(p.datagram);
                p.sent = now;
                ++tally_.retransmitted;
            }
        if (now - progress > std::chrono::milliseconds(options.give_up_ms))
            return "no reply for " + std::to_string(options.give_up_ms) + " ms with " +
                   std::to_string(pending.size()) + " calls outstanding, " + std::to_string(count - next) +
                   " not sent";
    }
    return {};
}

// Gives nullopt both when every try timed out and when a reply came that was not accepted, which
// ends the tries at once. All tries share one xid and count as one call.
std::optional<Bytes> Pc::call(uint32_t proc, const Bytes &args, int timeout_ms, int tries)
{
    last_xid_ = ++xid_;
    last_ = wire::build_call(last_xid_, nfswire::kNfsProgram, 2, proc, args, nfswire::root_cred());
    ++tally_.calls;
    for (int t = 0; t < tries; ++t) {
        if (t > 0)
            ++tally_.retransmitted;
        udp_.send(last_);
        auto reply = udp_.reply_to(last_xid_, timeout_ms);
        if (reply) {
            ++tally_.replies;
            if (!reply->success())
                return std::nullopt;
            return reply->results;
        }
    }
    return std::nullopt;
}

// Needs a call() before it, since exchange() does not touch last_ or last_xid_. This send is left
// out of the retransmitted count.
std::optional<Bytes> Pc::resend_last(int timeout_ms)
{
    udp_.send(last_);
    auto reply = udp_.reply_to(last_xid_, timeout_ms);
    if (!reply || !reply->success())
        return std::nullopt;
    ++tally_.replies;
    return reply->results;
}

} // namespace loadpc
