// Mutated RPC calls for the flood tests of both daemons: bit flips,
// truncation at every length, length and count fields set to 0, their
// bound, bound + 1, 2^31-1 and 2^32-1, wrong RPC version, program, version
// and procedure, odd credentials, extra bytes.  Calls are built by the
// caller with wire::build_call; this only changes their bytes.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "rpc.h"

namespace flood {

// A length or count field of a call and the bound the daemon applies to it.
struct Field {
    size_t offset;  // byte offset in the call
    uint32_t bound;
};

struct BaseCall {
    wire::Bytes call;           // a well-formed call (AUTH_NONE header: arguments at 40)
    std::vector<Field> fields;  // its length and count fields
    unsigned weight = 10;       // how often it is picked for random mutations
};

// Offset of the arguments in a call with AUTH_NONE credentials and verifier.
inline constexpr size_t kArgs = 40;

inline void put32(wire::Bytes &b, size_t at, uint32_t v)
{
    if (at + 4 > b.size())
        return;
    b[at] = uint8_t(v >> 24);
    b[at + 1] = uint8_t(v >> 16);
    b[at + 2] = uint8_t(v >> 8);
    b[at + 3] = uint8_t(v);
}

// The 32-bit word at `offset` of a datagram; all ones past its end.
inline uint32_t at(const wire::Bytes &b, size_t offset)
{
    return b.size() < offset + 4 ? 0xffffffffu
                                 : uint32_t(b[offset]) << 24 | uint32_t(b[offset + 1]) << 16 |
                                       uint32_t(b[offset + 2]) << 8 | b[offset + 3];
}

// The mutations that are tried on every base call once, in order.
inline std::vector<wire::Bytes> systematic(const BaseCall &base, uint32_t program)
{
    std::vector<wire::Bytes> out;
    const wire::Bytes &c = base.call;
    for (size_t n = 0; n < c.size(); ++n)
        out.emplace_back(c.begin(), c.begin() + long(n));
    for (const Field &f : base.fields)
        for (uint32_t v : {0u, f.bound, f.bound + 1, 0x7fffffffu, 0xffffffffu, 0x80000000u}) {
            wire::Bytes b = c;
            put32(b, f.offset, v);
            out.push_back(b);
        }
    struct Header {
        size_t offset;
        uint32_t value;
    } headers[] = {
        {4, 1},                 // a reply, not a call
        {4, 7},
        {8, 1},                 // RPC versions 1, 3
        {8, 3},
        {12, program + 1},      // another program
        {12, program - 1},
        {12, 0},
        {16, 0},                // versions that are not served
        {16, 3},
        {16, 0xffffffffu},
        {20, 0xffffffffu},      // procedures out of every table
        {20, 0x7fffffffu},
        {24, 1},                // AUTH_UNIX credentials of no length
        {24, 3},                // flavors the daemons do not take
        {24, 6},
        {24, 0x7fffffffu},
        {28, 400},              // credential lengths beyond the message / the bound
        {28, 401},
        {28, 0xffffffffu},
        {36, 401},              // verifier length
        {36, 0x7fffffffu},
    };
    for (const Header &h : headers) {
        wire::Bytes b = c;
        put32(b, h.offset, h.value);
        out.push_back(b);
    }
    // Extra bytes after the arguments.
    wire::Bytes longer = c;
    longer.insert(longer.end(), 37, 0xEE);
    out.push_back(longer);
    return out;
}

// One random mutation of a base call.
inline wire::Bytes random_mutation(const BaseCall &base, std::mt19937 &rng)
{
    wire::Bytes b = base.call;
    switch (rng() % 8) {
    case 0: case 1: case 2: { // 1 to 4 bit flips anywhere
        unsigned flips = 1 + rng() % 4;
        for (unsigned i = 0; i < flips && !b.empty(); ++i)
            b[rng() % b.size()] ^= uint8_t(1u << (rng() % 8));
        break;
    }
    case 3: // bit flips in the arguments only (the header stays valid)
        if (b.size() > kArgs)
            for (unsigned i = 0; i < 1 + rng() % 3; ++i)
                b[kArgs + rng() % (b.size() - kArgs)] ^= uint8_t(1u << (rng() % 8));
        break;
    case 4: // truncated, then a flip
        b.resize(rng() % (b.size() + 1));
        if (!b.empty())
            b[rng() % b.size()] ^= uint8_t(1u << (rng() % 8));
        break;
    case 5: { // a length or count field set to an edge value
        if (base.fields.empty())
            break;
        const Field &f = base.fields[rng() % base.fields.size()];
        const uint32_t values[] = {0u, f.bound, f.bound + 1, 0x7fffffffu, 0xffffffffu, uint32_t(rng())};
        put32(b, f.offset, values[rng() % 6]);
        break;
    }
    case 6: // random bytes over a stretch
        if (!b.empty()) {
            size_t at = rng() % b.size();
            size_t n = std::min<size_t>(b.size() - at, 1 + rng() % 16);
            for (size_t i = 0; i < n; ++i)
                b[at + i] = uint8_t(rng());
        }
        break;
    default: // random bytes appended
        for (unsigned i = 0, n = rng() % 64; i < n; ++i)
            b.push_back(uint8_t(rng()));
        break;
    }
    return b;
}

// Produces mutated calls: first the systematic ones of every base call,
// then random ones of base calls picked by weight.  Each gets a fresh xid.
class Generator {
public:
    // `keep` may refuse mutations (say, of procedures that run commands for
    // seconds), which are then replaced by others, or adjust them.
    Generator(std::vector<BaseCall> bases, uint32_t program, uint32_t seed,
              std::function<bool(wire::Bytes &)> keep = nullptr)
        : bases_(std::move(bases)), keep_(std::move(keep)), rng_(seed)
    {
        for (const BaseCall &b : bases_) {
            auto s = systematic(b, program);
            fixed_.insert(fixed_.end(), s.begin(), s.end());
            weight_total_ += b.weight;
        }
    }
    size_t systematic_count() const { return fixed_.size(); }
    wire::Bytes next()
    {
        wire::Bytes b;
        do
            b = pick();
        while (keep_ && !keep_(b));
        put32(b, 0, ++xid_);
        return b;
    }

private:
    wire::Bytes pick()
    {
        wire::Bytes b;
        if (at_ < fixed_.size()) {
            b = fixed_[at_++];
        } else {
            unsigned pick = rng_() % weight_total_;
            size_t i = 0;
            while (pick >= bases_[i].weight)
                pick -= bases_[i++].weight;
            b = random_mutation(bases_[i], rng_);
        }
        return b;
    }

    std::vector<BaseCall> bases_;
    std::function<bool(wire::Bytes &)> keep_;
    std::vector<wire::Bytes> fixed_;
    size_t at_ = 0;
    unsigned weight_total_ = 0;
    std::mt19937 rng_;
    uint32_t xid_ = 0x10000000;
};

// What a flood saw.
struct Figures {
    uint64_t sent = 0;          // mutated calls sent
    uint64_t replies = 0;       // replies received to them
    uint64_t checks = 0;        // NULL calls made between batches
    uint64_t unanswered = 0;    // of those, not answered in time
    long worst_check_ms = 0;    // slowest answer to a NULL call
};

// Prints what a flood saw, after the warm-up flood `warm`, as a figure of
// the test (never asserted): "LABEL: N sent (+W warm-up), ...".
inline void print_figures(const char *label, const Figures &f, const Figures &warm)
{
    std::printf("%s: %llu sent (+%llu warm-up), %llu replies, %llu NULL checks, %llu unanswered, "
                "worst %ld ms\n",
                label, (unsigned long long)f.sent, (unsigned long long)warm.sent,
                (unsigned long long)f.replies, (unsigned long long)f.checks,
                (unsigned long long)f.unanswered, f.worst_check_ms);
}

// Sends `count` mutated calls over the connected UDP socket in batches of
// `batch`; after each batch a NULL call (program, version) must be
// answered within `timeout_ms`.  Replies to the mutated calls are counted
// and dropped.  `on_batch` runs after every batch (e.g. to sample memory).
template <typename OnBatch>
Figures udp_flood(wire::Udp &udp, Generator &gen, uint64_t count, unsigned batch, uint32_t program,
                  uint32_t version, int timeout_ms, OnBatch on_batch)
{
    Figures f;
    int big = 4 << 20;
    setsockopt(udp.fd(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    uint32_t check_xid = 0x7f000000;
    while (f.sent < count) {
        std::vector<wire::Bytes> sent;
        for (unsigned i = 0; i < batch && f.sent < count; ++i, ++f.sent) {
            sent.push_back(gen.next());
            udp.send(sent.back());
        }
        wire::Bytes null_call = wire::build_call(++check_xid, program, version, 0, {});
        udp.send(null_call);
        ++f.checks;
        auto start = std::chrono::steady_clock::now();
        bool answered = false;
        for (;;) {
            auto left = timeout_ms - std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start).count();
            if (left <= 0)
                break;
            auto msg = udp.receive(int(left));
            if (!msg)
                break;
            if (msg->size() >= 4 && (uint32_t((*msg)[0]) << 24 | uint32_t((*msg)[1]) << 16 |
                                     uint32_t((*msg)[2]) << 8 | (*msg)[3]) == check_xid) {
                answered = true;
                break;
            }
            ++f.replies;
        }
        long ms = long(std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start).count());
        f.worst_check_ms = std::max(f.worst_check_ms, ms);
        if (!answered) {
            ++f.unanswered;
            // Find the call after which the daemon stays silent, for the report.
            if (f.unanswered == 1)
                for (const wire::Bytes &b : sent) {
                    udp.send(b);
                    auto r = udp.call(program, version, 0, {}, 500);
                    if (!r) {
                        std::fprintf(stderr, "no NULL answer after: %s\n", wire::hex(b).c_str());
                        break;
                    }
                }
        }
        on_batch(f);
    }
    return f;
}

// The arguments of a base call, with the offset of each length or count
// field recorded as it is written.
struct Args {
    wire::Writer w;
    std::vector<Field> fields;
    Args &string(const std::string &s, uint32_t bound)
    {
        fields.push_back({kArgs + w.size(), bound});
        w.string(s);
        return *this;
    }
    Args &bounded(const wire::Bytes &b, uint32_t bound)
    {
        fields.push_back({kArgs + w.size(), bound});
        w.opaque(b);
        return *this;
    }
    Args &count(uint32_t v, uint32_t bound)
    {
        fields.push_back({kArgs + w.size(), bound});
        w.u32(v);
        return *this;
    }
    Args &i32(int32_t v)
    {
        w.i32(v);
        return *this;
    }
};

} // namespace flood
