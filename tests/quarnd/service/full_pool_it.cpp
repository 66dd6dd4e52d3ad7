// quarnd with a full pool: one PC floods it with 120 queue listings whose
// spooler command hangs, without waiting, over UDP and over TCP, while
// another PC's NULL calls and its printer status of a healthy printer are
// answered at once.  Over UDP what finds no place is dropped and noted;
// over TCP the flooding connection is read again as places free, and every
// one of its requests is answered; one closed by its client meanwhile is
// released at once.  The spooler commands are the stand-in
// standins/flood-spooler (printer "hung" never answers, "fast" at once), as
// the real spooler cannot be made to hang on demand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "spooler_flood.h"

namespace {

using namespace std::chrono_literals;
using namespace spooler_flood;

constexpr int kFlood = 120;
const std::string kFlooder = "127.0.0.2";
const std::string kOther = "127.0.0.3";

std::optional<quarnd_client::Daemon> start()
{
    install_host();
    sandbox::add_address(kFlooder + "/8");
    sandbox::add_address(kOther + "/8");
    auto d = quarnd_client::start_daemon();
    if (d) {
        // The client's spool directory and the printer list, made once.
        wire::Udp udp("127.0.0.1", d->udp_port);
        udp.call(kProg, 2, 2, Writer().string(kClient).string("fast").string("c").bytes(), 15000);
    }
    return d;
}

Bytes queue_listing(uint32_t xid, const std::string &printer)
{
    return call(xid, 2, 5, Writer().string(printer).string(kClient).string("pcuser").boolean(false).string("c"));
}

// The flood over TCP: kFlood queue listings of the hung printer, framed,
// their xids from `first_xid` on.
Bytes hung_listings(uint32_t first_xid)
{
    Bytes burst;
    for (int i = 0; i < kFlood; ++i) {
        const Bytes rec = framed(queue_listing(first_xid + uint32_t(i), "hung"));
        burst.insert(burst.end(), rec.begin(), rec.end());
    }
    return burst;
}

struct Latencies {
    size_t asked = 0, answered = 0;
    double p50_ms = 0, p99_ms = 0, worst_ms = 0;
};

// `count` NULL calls from the other PC, one at a time, each given 1 s.
Latencies other_nulls(uint16_t port, int count)
{
    wire::Udp other("127.0.0.1", port, kOther);
    std::vector<double> ms;
    Latencies l;
    for (int i = 0; i < count; ++i, ++l.asked) {
        const auto began = steady::now();
        const auto r = other.call(kProg, 2, 0, {}, 1000);
        if (r && r->success()) {
            ++l.answered;
            ms.push_back(std::chrono::duration<double, std::milli>(steady::now() - began).count());
        }
    }
    std::sort(ms.begin(), ms.end());
    if (!ms.empty()) {
        l.p50_ms = ms[ms.size() / 2];
        l.p99_ms = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
        l.worst_ms = ms.back();
    }
    return l;
}

// The other PC's printer status of the healthy printer: its reply's
// latency in ms, or -1 when none came within 2 s.
double other_status(uint16_t port)
{
    wire::Udp other("127.0.0.1", port, kOther);
    const auto began = steady::now();
    const auto r = other.call(kProg, 2, 6, Writer().string("fast").string("c").bytes(), 2000);
    if (!r || !r->success())
        return -1;
    return std::chrono::duration<double, std::milli>(steady::now() - began).count();
}

// What the other PC sees while the pool is full: every NULL answered, the
// printer status within 2 s.  The p99 is printed against its target of
// 5 ms: timing is a figure, the answers are the test.
void expect_other_pc_served(uint16_t port, const char *flood)
{
    const Latencies l = other_nulls(port, 300);
    const double status_ms = other_status(port);
    std::printf("  %s flood: other PC's NULLs: %zu of %zu answered, p50 %.3f ms, p99 %.3f ms (target <= 5),"
                " worst %.3f ms; printer status %.1f ms (limit 2000)\n",
                flood, l.answered, l.asked, l.p50_ms, l.p99_ms, l.worst_ms, status_ms);
    EXPECT_EQ(l.answered, l.asked) << flood;
    EXPECT_GE(status_ms, 0) << flood << ": the healthy printer's status was not answered within 2 s";
}

TEST(QuarndFullPool, AUdpFloodOfHungCommandsIsDroppedBeyondItsShareAndHoldsNoOtherPcUp)
{
    auto d = start();
    ASSERT_TRUE(d);
    sandbox::clear_syslog();
    wire::Udp flooder("127.0.0.1", d->udp_port, kFlooder);
    ASSERT_TRUE(flooder.ok());
    for (int i = 0; i < kFlood; ++i)
        ASSERT_TRUE(flooder.send(queue_listing(uint32_t(1000 + i), "hung")));
    // The flood is read before the other PC asks.
    std::this_thread::sleep_for(300ms);
    expect_other_pc_served(d->udp_port, "UDP");

    // What found no place was dropped, and said so once for the address.
    const auto line = sandbox::wait_for_log(
        [](const sandbox::LogRecord &r) {
            return r.text.find("work pool full") != std::string::npos
                   && r.text.find("from " + kFlooder + " dropped") != std::string::npos;
        },
        2s);
    ASSERT_TRUE(line) << "no note of the dropped requests";
    std::printf("  noted: %s\n", line->text.c_str());
    size_t notes = 0;
    for (const auto &r : sandbox::syslog_records())
        notes += r.text.find("work pool full") != std::string::npos;
    EXPECT_EQ(notes, 1u) << "noted more than once a minute";

    // The admitted requests are answered as their commands reach the time
    // limit (10 s), a round of slots at a time.
    std::set<uint32_t> answered;
    const auto end = steady::now() + 25s;
    while (answered.size() < 12 && steady::now() < end) {
        const auto got = flooder.receive(1000);
        if (got && got->size() >= 4)
            answered.insert(be32(*got, 0));
    }
    EXPECT_GE(answered.size(), 12u) << "the flood's own admitted requests were not answered";
}

TEST(QuarndFullPool, ATcpFloodOfHungCommandsWaitsForPlacesAndIsAnsweredInFull)
{
    auto d = start();
    ASSERT_TRUE(d);
    wire::Tcp flooder("127.0.0.1", d->tcp_port, kFlooder);
    ASSERT_TRUE(flooder.ok());
    const Bytes burst = hung_listings(2000);
    ASSERT_EQ(::send(flooder.fd(), burst.data(), burst.size(), MSG_NOSIGNAL), ssize_t(burst.size()));
    std::this_thread::sleep_for(300ms);
    expect_other_pc_served(d->udp_port, "TCP");
    // A new connection of the other PC is served too.
    wire::Tcp other("127.0.0.1", d->tcp_port, kOther);
    const auto r = other.call(kProg, 2, 0, {}, 1000);
    EXPECT_TRUE(r && r->success());

    // None is lost: every listing is answered, as places free, each once.
    // Twelve slots at a time run into the 10 s limit: about 100 s.
    std::set<uint32_t> answered;
    size_t replies = 0;
    const auto end = steady::now() + 200s;
    while (answered.size() < size_t(kFlood) && steady::now() < end) {
        const auto got = flooder.receive_record(1000);
        if (!got)
            continue;
        ++replies;
        const auto parsed = wire::parse_reply(*got);
        ASSERT_TRUE(parsed && parsed->success());
        answered.insert(parsed->xid);
    }
    EXPECT_EQ(answered.size(), size_t(kFlood));
    EXPECT_EQ(replies, answered.size()) << "a request was answered twice";
    EXPECT_TRUE(sandbox::children_of(d->pid).empty() || sandbox::wait_until([&] {
        return sandbox::children_of(d->pid).empty();
    }, 5s));
}

} // namespace

// A connection held for a place whose client goes, with a FIN or a reset,
// is released at once, not when a place frees (here, after 10 s): nothing
// of the daemon's is left in CLOSE_WAIT, and the other PC is served.
TEST(QuarndFullPool, AHeldConnectionIsReleasedAsSoonAsItsClientGoes)
{
    auto d = start();
    ASSERT_TRUE(d);
    const Bytes burst = hung_listings(3000);
    for (bool with_reset : {false, true}) {
        SCOPED_TRACE(with_reset ? "reset" : "FIN");
        wire::Tcp flooder("127.0.0.1", d->tcp_port, kFlooder);
        ASSERT_TRUE(flooder.ok());
        ASSERT_EQ(::send(flooder.fd(), burst.data(), burst.size(), MSG_NOSIGNAL), ssize_t(burst.size()));
        // Its requests take what their share allows; the rest waits.
        std::this_thread::sleep_for(300ms);
        ASSERT_EQ(held_connections(d->pid), 1);
        if (with_reset) {
            linger l{1, 0};
            setsockopt(flooder.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        flooder.close();
        std::string states;
        EXPECT_TRUE(sandbox::wait_until([&] { return held_connections(d->pid, &states) == 0; }, 1s))
            << "still held 1 s after the close: " << states;
        wire::Tcp other("127.0.0.1", d->tcp_port, kOther);
        const auto r = other.call(kProg, 2, 0, {}, 1000);
        EXPECT_TRUE(r && r->success());
    }
}
