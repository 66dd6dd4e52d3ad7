// A bounded flood of mutated calls at quarnd, over UDP and TCP: the daemon
// must answer a NULL call after every batch, and at the end still log a
// real user in, with no memory growth and no child process left.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "flood.h"
#include "quarnd_client.h"
#include "rpc.h"
#include "sandbox.h"

namespace {

using namespace std::chrono_literals;
using flood::Args;
using flood::BaseCall;
using wire::Bytes;

constexpr uint32_t kProg = 150001;

BaseCall base(uint32_t vers, uint32_t proc, const Args &a, unsigned weight = 10)
{
    return {wire::build_call(1, kProg, vers, proc, a.w.bytes()), a.fields, weight};
}

std::vector<BaseCall> base_calls()
{
    using quarnd_client::scramble;
    std::vector<BaseCall> b;
    b.push_back(base(1, 0, Args{}));
    b.push_back(base(2, 0, Args{}));
    b.push_back(base(1, 1, Args{}.string(scramble("pcuser"), 32).string(scramble("Secret-1"), 64), 1));
    b.push_back(base(2, 13,
                     Args{}.string("PC01", 64).string(scramble("pcuser"), 32).string(scramble("Secret-1"), 64)
                         .string("flood", 255),
                     1));
    b.push_back(base(2, 1, Args{}.string("pc 1.0", 255).string("hello", 255)));
    // A map request list: the "more" flags are the list's count fields.
    b.push_back(base(2, 12,
                     Args{}.string("map", 255).count(1, 1).i32(0).i32(1234).string("", 64).count(1, 1).i32(2).i32(0)
                         .string("pcuser", 64).count(1, 1).i32(3).i32(0).string("pcusers", 64).count(0, 1)));
    b.push_back(base(2, 2, Args{}.string("flood-pc", 64).string("lp", 64).string("", 255), 1));
    b.push_back(base(2, 9,
                     Args{}.string("lp", 64).string("pc", 64).string("pcuser", 64).string("12", 255).i32(3)
                         .string("", 255)));
    b.push_back(base(2, 14, Args{}.string("pc", 64).string("lp", 64).string("pcuser", 64).string(std::string(300, 't'), 512)));
    // With AUTH_UNIX credentials: the credential body's lengths and the
    // group count (bound 16) are at fixed places.
    wire::AuthUnix cred{.stamp = 9, .machine = "pc", .uid = 1234, .gid = 1234, .gids = {1, 2, 3}};
    BaseCall with_cred{wire::build_call(1, kProg, 2, 1, wire::Writer().string("pc").string("x").bytes(), cred),
                       {{28, 400}, {36, 255}, {52, 16}},
                       10};
    b.push_back(with_cred);
    return b;
}

// Calls that run a spooler command (print, queue list, printer status,
// cancel) may each take the command's full time limit of 10 s here, where
// no spooler answers; the print tests cover them.  The flood leaves them out.
bool no_spooler_command(Bytes &b)
{
    if (b.size() < 24 || flood::at(b, 4) != 0 || flood::at(b, 12) != kProg)
        return true;
    uint32_t vers = flood::at(b, 16), proc = flood::at(b, 20);
    if (vers == 1)
        return proc != 3;
    if (vers == 2)
        return proc != 3 && proc != 5 && proc != 6 && proc != 7;
    return true;
}

bool sanitized() { return quarnd_client::daemon_sanitized(); }

uint64_t scaled(uint64_t full)
{
    if (const char *s = std::getenv("FLOOD_DIVISOR"))
        return full / std::max(1ul, std::strtoul(s, nullptr, 10));
    return sanitized() ? full / 8 : full;
}

// Sends `count` mutated records on one connection, in batches followed by
// a NULL call whose reply must come; every 32 batches a throwaway
// connection gets broken framing.
flood::Figures tcp_flood(uint16_t port, flood::Generator &gen, uint64_t count, std::mt19937 &rng,
                         const std::function<void()> &on_batch)
{
    flood::Figures f;
    auto conn = std::make_unique<wire::Tcp>("127.0.0.1", port);
    uint32_t check_xid = 0x6f000000;
    uint64_t batches = 0;
    while (f.sent < count) {
        Bytes burst;
        for (unsigned i = 0; i < 128 && f.sent < count; ++i, ++f.sent) {
            Bytes rec = gen.next();
            // Most in one fragment, some split in two and an empty one.
            if (rng() % 8 == 0 && rec.size() > 1) {
                size_t cut = rng() % rec.size();
                uint32_t m1 = uint32_t(cut), m2 = 0, m3 = 0x80000000u | uint32_t(rec.size() - cut);
                for (uint32_t m : {m1, m2}) {
                    burst.insert(burst.end(), {uint8_t(m >> 24), uint8_t(m >> 16), uint8_t(m >> 8), uint8_t(m)});
                    if (m == m1)
                        burst.insert(burst.end(), rec.begin(), rec.begin() + long(cut));
                }
                burst.insert(burst.end(), {uint8_t(m3 >> 24), uint8_t(m3 >> 16), uint8_t(m3 >> 8), uint8_t(m3)});
                burst.insert(burst.end(), rec.begin() + long(cut), rec.end());
            } else {
                uint32_t m = 0x80000000u | uint32_t(rec.size());
                burst.insert(burst.end(), {uint8_t(m >> 24), uint8_t(m >> 16), uint8_t(m >> 8), uint8_t(m)});
                burst.insert(burst.end(), rec.begin(), rec.end());
            }
        }
        Bytes null_call = wire::build_call(++check_xid, kProg, 2, 0, {});
        uint32_t m = 0x80000000u | uint32_t(null_call.size());
        burst.insert(burst.end(), {uint8_t(m >> 24), uint8_t(m >> 16), uint8_t(m >> 8), uint8_t(m)});
        burst.insert(burst.end(), null_call.begin(), null_call.end());
        ++f.checks;
        auto start = std::chrono::steady_clock::now();
        bool answered = false;
        // Replies are read while the burst is written, so that neither side
        // waits for the other's buffer.
        size_t at = 0;
        while (!answered) {
            long left = 5000 - long(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start).count());
            if (left <= 0)
                break;
            pollfd pf{conn->fd(), short(POLLIN | (at < burst.size() ? POLLOUT : 0)), 0};
            if (poll(&pf, 1, int(left)) <= 0)
                break;
            if ((pf.revents & POLLOUT) && at < burst.size()) {
                ssize_t n = ::send(conn->fd(), burst.data() + at, burst.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0)
                    at += size_t(n);
                else if (n < 0 && errno != EAGAIN)
                    break;
            }
            if (pf.revents & (POLLIN | POLLHUP | POLLERR)) {
                auto rec = conn->receive_record(5000);
                if (!rec)
                    break;
                auto r = wire::parse_reply(*rec);
                if (r && r->xid == check_xid)
                    answered = true;
                else
                    ++f.replies;
            }
        }
        long ms = long(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                           .count());
        f.worst_check_ms = std::max(f.worst_check_ms, ms);
        if (!answered) {
            ++f.unanswered;
            conn = std::make_unique<wire::Tcp>("127.0.0.1", port);
        }
        if (++batches % 32 == 0) {
            // Broken framing on a connection of its own.
            wire::Tcp bad("127.0.0.1", port);
            const uint32_t marks[] = {0x80000000u, 0x80100001u, 0x7fffffffu, 0xffffffffu, uint32_t(rng()), 0x00000010u};
            uint32_t mk = marks[rng() % 6];
            Bytes junk{uint8_t(mk >> 24), uint8_t(mk >> 16), uint8_t(mk >> 8), uint8_t(mk)};
            for (unsigned i = 0, n = rng() % 200; i < n; ++i)
                junk.push_back(uint8_t(rng()));
            junk.resize(rng() % (junk.size() + 1));
            ::send(bad.fd(), junk.data(), junk.size(), MSG_NOSIGNAL);
        }
        on_batch();
    }
    return f;
}

TEST(QuarndFlood, MutatedCallsOverUdpAndTcpLeaveItAliveAndCorrect)
{
    sandbox::add_user({.name = "pcuser", .uid = 1234, .gid = 1234, .password = "Secret-1",
                       .hash = sandbox::Hash::md5});
    sandbox::add_group("pcusers", 1234);
    auto d = quarnd_client::start_daemon();
    ASSERT_TRUE(d);
    const uint64_t udp_total = scaled(800000), tcp_total = scaled(200000);
    const uint64_t udp_warm = udp_total / 20, tcp_warm = tcp_total / 20;
    std::mt19937 rng(1616);
    flood::Generator gen(base_calls(), kProg, 16, no_spooler_command);
    std::printf("flood: %zu systematic mutations, then random ones; %llu over UDP, %llu over TCP%s\n",
                gen.systematic_count(), (unsigned long long)udp_total, (unsigned long long)tcp_total,
                sanitized() ? " (sanitizer build: smaller)" : "");
    auto alive = [&] { return sandbox::alive(d->pid); };
    auto t0 = std::chrono::steady_clock::now();

    // Warm-up: a little of each, then the resident size is taken.
    wire::Udp udp("127.0.0.1", d->udp_port);
    auto warm_udp = flood::udp_flood(udp, gen, udp_warm, 64, kProg, 2, 2000, [](const flood::Figures &) {});
    auto warm_tcp = tcp_flood(d->tcp_port, gen, tcp_warm, rng, [] {});
    ASSERT_TRUE(alive());
    std::this_thread::sleep_for(500ms);
    long rss0 = sandbox::rss_kb(d->pid);
    long rss_peak = rss0;

    auto sample = [&] {
        long r = sandbox::rss_kb(d->pid);
        rss_peak = std::max(rss_peak, r);
    };
    uint64_t batch_no = 0;
    auto u = flood::udp_flood(udp, gen, udp_total - udp_warm, 64, kProg, 2, 2000, [&](const flood::Figures &) {
        if (++batch_no % 64 == 0)
            sample();
    });
    ASSERT_TRUE(alive()) << "the daemon died during the UDP flood";
    auto t = tcp_flood(d->tcp_port, gen, tcp_total - tcp_warm, rng, [&] {
        if (++batch_no % 64 == 0)
            sample();
    });
    ASSERT_TRUE(alive()) << "the daemon died during the TCP flood";
    long seconds = long(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count());

    // Any spooler command started by a mutated call has ended and been waited for.
    EXPECT_TRUE(sandbox::wait_until([&] { return sandbox::children_of(d->pid).empty(); }, 20s))
        << sandbox::children_of(d->pid).size() << " child processes left";
    std::this_thread::sleep_for(500ms);
    long rss1 = sandbox::rss_kb(d->pid);

    flood::print_figures("flood UDP", u, warm_udp);
    flood::print_figures("flood TCP", t, warm_tcp);
    std::printf("flood: %ld s; resident %ld kB after warm-up, %ld kB at the end (peak %ld kB), growth %ld kB\n", seconds,
                rss0, rss1, rss_peak, rss1 - rss0);
    EXPECT_EQ(u.unanswered + warm_udp.unanswered, 0u);
    EXPECT_EQ(t.unanswered + warm_tcp.unanswered, 0u);
    if (!sanitized()) {
        EXPECT_LT(rss1 - rss0, 1024) << "resident memory grew";
    }

    // Still correct: a real login over both transports. The flood's failed
    // logins have had 127.0.0.1 held back as a guesser, so these come from
    // an address the flood never used.
    wire::Udp check("127.0.0.1", d->udp_port, "127.0.0.2");
    auto v2 = quarnd_client::login_v2(check, "pcuser", "Secret-1");
    ASSERT_TRUE(v2);
    EXPECT_EQ(v2->status, 0);
    EXPECT_EQ(v2->uid, 1234u);
    auto v1 = quarnd_client::login_v1(check, "pcuser", "Secret-1");
    ASSERT_TRUE(v1);
    EXPECT_EQ(v1->status, 0);
    wire::Tcp tcp("127.0.0.1", d->tcp_port, "127.0.0.2");
    auto over_tcp = quarnd_client::parse_login_v2(
        tcp.call(kProg, 2, 13, quarnd_client::login_v2_args("pcuser", "Secret-1")));
    ASSERT_TRUE(over_tcp);
    EXPECT_EQ(over_tcp->status, 0);
    EXPECT_EQ(over_tcp->gid, 1234u);
    auto wrong = quarnd_client::login_v2(check, "pcuser", "Secret-2");
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 2);

    auto console = sandbox::read_file("/dev/console").value_or("");
    EXPECT_EQ(console.find("Sanitizer"), std::string::npos) << console;
    EXPECT_EQ(console.find("runtime error"), std::string::npos) << console;
    EXPECT_TRUE(alive());
}

} // namespace
