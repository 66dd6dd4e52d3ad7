// quarnd over TCP with unusual and hostile clients: records in many
// fragments, oversized records, half-sent records, many connections, idle
// and stalled connections.  The real daemon in the sandbox; records built
// and replies checked byte by byte.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quarnd_client.h"
#include "rpc.h"
#include "sandbox.h"

namespace {

using namespace std::chrono_literals;
using wire::Bytes;
using wire::Writer;
using clock_type = std::chrono::steady_clock;

// Call records built here carry this program number. The next constant, 1,048,576 bytes, is the
// largest record the tests expect to be answered; one byte more, summed over all fragments, must
// cost the client its connection.
constexpr uint32_t kProg = 150001;
constexpr size_t kMaxRecord = 1 << 20;

// ---- records on the wire -------------------------------------------------

void put_mark(Bytes &out, uint32_t length, bool last)
{
    // The top bit flags the last fragment and the low 31 bits hold the length, so a length must
    // stay below 0x80000000 or it would set the flag itself. The bytes go out most significant
    // first: length 5 with last set gives 80 00 00 05.
    uint32_t mark = (last ? 0x80000000u : 0) | length;
    out.push_back(uint8_t(mark >> 24));
    out.push_back(uint8_t(mark >> 16));
    out.push_back(uint8_t(mark >> 8));
    out.push_back(uint8_t(mark));
}

// The record split into fragments of the given sizes (0 = an empty one);
// the last fragment takes what is left and carries the last-fragment bit.
Bytes fragments(const Bytes &record, const std::vector<size_t> &sizes)
{
    Bytes out;
    size_t at = 0;
    for (size_t s : sizes) {
        // Clamping to what is left keeps `at` within the record, so sizes that add up to too much
        // do no harm. A 10-byte record with sizes {4, 0, 100} becomes fragments of 4, 0 and 6
        // bytes.
        s = std::min(s, record.size() - at);
        put_mark(out, static_cast<uint32_t>(s), false);
        out.insert(out.end(), record.begin() + long(at), record.begin() + long(at + s));
        at += s;
    }
    // This mark is written even when nothing is left, since without the last-fragment bit the
    // record would never end. In that case it is an empty closing fragment, 80 00 00 00.
    put_mark(out, static_cast<uint32_t>(record.size() - at), true);
    out.insert(out.end(), record.begin() + long(at), record.end());
    return out;
}

// One way of cutting a record. `sizes` returns the lengths of all fragments but the last, which
// fragments() adds itself, so an empty vector means a single fragment. It is a plain function
// pointer, so the lambdas in the table cannot capture and get the random generator as an argument.
struct Pattern {
    const char *name;
    std::vector<size_t> (*sizes)(size_t length, std::mt19937 &rng);
};

// Sizes for fragments of `each` bytes, leaving the closing one to fragments(). The strict
// comparison keeps that last fragment from being empty: length 10 by 5 returns just {5}, and the
// other 5 bytes form the last. `each` must not be 0, or the loop would not advance.
std::vector<size_t> even(size_t length, size_t each)
{
    std::vector<size_t> out;
    for (size_t at = each; at < length; at += each)
        out.push_back(each);
    return out;
}

const Pattern patterns[] = {
    {"one fragment", [](size_t, std::mt19937 &) { return std::vector<size_t>{}; }},
    {"1-byte fragments", [](size_t n, std::mt19937 &) { return even(n, 1); }},
    {"3-byte fragments", [](size_t n, std::mt19937 &) { return even(n, 3); }},
    {"empty fragments between",
     [](size_t n, std::mt19937 &) {
         // The record opens with two empty fragments, before any byte of the call header, and
         // every 5-byte piece is followed by another empty one.
         std::vector<size_t> out{0, 0};
         for (size_t s : even(n, 5)) {
             out.push_back(s);
             out.push_back(0);
         }
         return out;
     }},
    {"two fragments", [](size_t n, std::mt19937 &) { return std::vector<size_t>{n / 2}; }},
    {"up to 2,000 random fragments",
     [](size_t n, std::mt19937 &rng) {
         std::uniform_int_distribution<size_t> count(1, 2000);
         // N pieces need N - 1 cuts, so a draw of 1 makes no cut and leaves the record whole. The
         // cuts are sorted because the loop below turns neighbours into differences: cuts 3, 3, 8
         // give sizes 3, 0, 5, and fragments() puts whatever follows byte 8 into the last one.
         size_t pieces = count(rng);
         std::vector<size_t> cuts;
         std::uniform_int_distribution<size_t> where(0, n);
         for (size_t i = 1; i < pieces; ++i)
             cuts.push_back(where(rng));
         std::sort(cuts.begin(), cuts.end());
         std::vector<size_t> out;
         size_t last = 0;
         for (size_t c : cuts) {
             out.push_back(c - last); // equal cuts give empty fragments
             last = c;
         }
         return out;
     }},
};

// Repeats send() until all n bytes are handed to the kernel, as a single call may take only part
// of them. False means the connection failed, which some tests expect after the daemon has closed
// it.
bool send_all(int fd, const uint8_t *p, size_t n)
{
    while (n > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE would end the whole test process.
        ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return false;
        p += k;
        n -= size_t(k);
    }
    return true;
}

// Sends in writes of random small sizes, so that marks and fragments are
// cut anywhere between the daemon's reads.
bool send_dribbled(int fd, const Bytes &b, std::mt19937 &rng)
{
    int one = 1;
    // Without this option the kernel may hold back small writes and merge them into larger
    // segments, which would undo the cutting. It stays set on the socket for later sends too.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::uniform_int_distribution<size_t> piece(1, 7);
    size_t at = 0;
    int writes = 0;
    while (at < b.size()) {
        size_t n = std::min(piece(rng), b.size() - at);
        if (!send_all(fd, b.data() + at, n))
            return false;
        at += n;
        // A short pause after every 64 writes gives the daemon a chance to read in between, while
        // a long record still goes out in reasonable time.
        if (++writes % 64 == 0)
            std::this_thread::sleep_for(200us);
    }
    return true;
}

// True once the peer has closed the connection (end of file or reset).
bool closed_by_peer(int fd, std::chrono::milliseconds timeout)
{
    auto end = clock_type::now() + timeout;
    // Whatever arrives while waiting is read and thrown away, so this must not be called on a
    // connection whose reply is still wanted.
    uint8_t sink[65536];
    while (clock_type::now() < end) {
        pollfd pf{fd, POLLIN, 0};
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - clock_type::now()).count());
        // The wait is at least 1 ms, because a remainder rounded down to 0 would make the loop
        // spin until the deadline. A timeout or an interrupted poll goes back to the deadline
        // check.
        if (poll(&pf, 1, std::max(left, 1)) <= 0)
            continue;
        ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        // An error such as a reset counts as closed, just like end of file. EAGAIN and EINTR say
        // nothing about the peer, so waiting goes on.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            return true;
    }
    return false;
}

Bytes server_info_args() { return Writer().string("pc 1.0").string("hello").bytes(); }

// A NULL call of version 2 padded to `size` bytes with bytes that the
// decoder of no arguments never reads.
Bytes padded_null_call(uint32_t xid, size_t size)
{
    Bytes b = wire::build_call(xid, kProg, 2, 0, {});
    // Small sizes cut the call short instead of padding it: below 40 bytes not even the call
    // header is complete, and the half-sent record test counts on such a record getting no reply.
    if (size > b.size())
        b.resize(size, 0xA5);
    else
        b.resize(size);
    return b;
}

struct Fixture {
    quarnd_client::Daemon d;
};

// The account and group exist before the daemon starts, and the login and id mapping arguments in
// the tests refer to these names and to id 1234. The result must stay in scope for the whole test
// and be checked before use.
std::optional<quarnd_client::Daemon> start()
{
    sandbox::add_user({.name = "pcuser", .uid = 1234, .gid = 1234, .password = "Secret-1"});
    sandbox::add_group("pcusers", 1234);
    return quarnd_client::start_daemon();
}

long ms_since(clock_type::time_point t)
{
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t).count());
}

// ---- every call in every pattern -------------------------------------------

TEST(QuarndTcpRecords, EachCallInEachFragmentPatternIsAnsweredAsInOneFragment)
{
    auto d = start();
    ASSERT_TRUE(d);
    struct Call {
        const char *name;
        uint32_t vers, proc;
        Bytes args;
    };
    const Call calls[] = {
        {"V1_LOGIN", 1, 1, quarnd_client::login_v1_args("pcuser", "Secret-1")},
        {"V2_LOGIN", 2, 13, quarnd_client::login_v2_args("pcuser", "Secret-1")},
        {"V2_MAP_IDS", 2, 12,
         quarnd_client::map_ids_args({{0, 1234, ""}, {1, 1234, ""}, {2, 0, "pcuser"}, {3, 0, "pcusers"},
                                      {0, 4242, ""}})},
        {"V2_SERVER_INFO", 2, 1, server_info_args()},
        {"V2_LOGIN refused", 2, 13, quarnd_client::login_v2_args("pcuser", "wrong")},
    };
    // A fixed seed makes the random fragments and write sizes the same on each run, so a failure
    // can be repeated.
    std::mt19937 rng(16);
    uint32_t xid = 1000;
    for (const Call &call : calls) {
        SCOPED_TRACE(call.name);
        // The xid changes per call but not per pattern. A reply carries the xid of its call, so
        // only resending the identical record allows the replies to be compared byte for byte.
        Bytes record = wire::build_call(++xid, kProg, call.vers, call.proc, call.args);
        // The reference: the record in one fragment on a connection of its own.
        wire::Tcp plain("127.0.0.1", d->tcp_port);
        ASSERT_TRUE(plain.ok());
        ASSERT_TRUE(plain.send_record(record));
        auto expected = plain.receive_record(5000);
        ASSERT_TRUE(expected);
        auto parsed = wire::parse_reply(*expected);
        // This holds for the refused login as well: success() here concerns the RPC call being
        // carried out, and the refusal is part of the result that is compared below.
        ASSERT_TRUE(parsed && parsed->success()) << wire::hex(*expected);

        // All 6 patterns, each written both ways, go over this one connection, so 12 records
        // follow one another. A byte lost or left over from one record would spoil the framing of
        // the next.
        wire::Tcp c("127.0.0.1", d->tcp_port);
        ASSERT_TRUE(c.ok());
        for (const Pattern &p : patterns) {
            for (bool dribble : {false, true}) {
                SCOPED_TRACE(std::string(p.name) + (dribble ? ", written a few bytes at a time" : ", written at once"));
                Bytes framed = fragments(record, p.sizes(record.size(), rng));
                ASSERT_TRUE(dribble ? send_dribbled(c.fd(), framed, rng) : send_all(c.fd(), framed.data(), framed.size()));
                auto got = c.receive_record(5000);
                ASSERT_TRUE(got) << "no reply";
                EXPECT_EQ(wire::hex(*got), wire::hex(*expected));
            }
        }
    }
    // Several records in one write, each in several fragments.
    wire::Tcp c("127.0.0.1", d->tcp_port);
    Bytes burst;
    for (uint32_t i = 0; i < 50; ++i) {
        // Sizes {1, 0, 7, 3} end a fragment after 1 and 8 bytes, so both the first and the third
        // word of the call header are split or bounded by a mark. The rest of the record goes into
        // the last fragment.
        Bytes f = fragments(wire::build_call(5000 + i, kProg, 2, 1, server_info_args()), {1, 0, 7, 3});
        burst.insert(burst.end(), f.begin(), f.end());
    }
    ASSERT_TRUE(send_all(c.fd(), burst.data(), burst.size()));
    for (uint32_t i = 0; i < 50; ++i) {
        auto got = c.receive_record(5000);
        ASSERT_TRUE(got) << i;
        auto r = wire::parse_reply(*got);
        ASSERT_TRUE(r);
        // Replies must come back in the order the calls were sent, though all 50 may reach the
        // daemon in one read.
        EXPECT_EQ(r->xid, 5000 + i);
        EXPECT_TRUE(r->success());
    }
}

// ---- the record bound ---------------------------------------------------------

// V2_MAP_IDS with kind 7 (answered "not found" without a lookup), padded to
// exactly `size` bytes: a 40-byte call header, the empty comment, 16-byte
// list entries and the list's end.
Bytes map_ids_call_of_size(uint32_t xid, size_t size)
{
    Writer w;
    w.string("");
    // The fixed parts take 48 bytes, so `size` must be at least that or the unsigned subtraction
    // wraps. For 1 MiB, 1,048,528 / 16 gives exactly 65,533 entries and no padding; for 1 MiB + 1
    // the count is the same and one padding byte follows.
    size_t entries = (size - 40 - 4 - 4) / 16;
    for (size_t i = 0; i < entries; ++i)
        w.boolean(true).i32(7).i32(int32_t(i)).string("");
    w.boolean(false);
    Bytes b = wire::build_call(xid, kProg, 2, 12, w.bytes());
    b.resize(size, 0); // trailing bytes the decoder never reads
    return b;
}

TEST(QuarndTcpRecords, ARecordOverOneMegabyteAcrossFragmentsClosesItsConnection)
{
    auto d = start();
    ASSERT_TRUE(d);
    struct Case {
        const char *what;
        size_t size;
        std::vector<size_t> sizes;
        // Whether a reply is expected; otherwise the daemon must close the connection. In the
        // refused cases with several fragments each fragment is within the bound and only their
        // sum exceeds it.
        bool answered;
    } cases[] = {
        {"1 MiB in 64 KiB fragments", kMaxRecord, std::vector<size_t>(15, 65536), true},
        {"1 MiB in 4,000-byte fragments with empty ones", kMaxRecord, {}, true},
        {"1 MiB + 1 in 64 KiB fragments and a last one of 1 byte", kMaxRecord + 1, std::vector<size_t>(16, 65536), false},
        {"1 MiB + 1 in 3 fragments", kMaxRecord + 1, {1, kMaxRecord - 1}, false},
        {"1 MiB + 1 in one fragment", kMaxRecord + 1, {}, false},
    };
    cases[1].sizes.clear();
    // Gives 262 pairs of a 4,000-byte and an empty fragment, 1,048,000 bytes together, and leaves
    // 576 bytes for the last one. The empty fragments must not count towards the bound.
    for (size_t at = 0; at + 4000 < kMaxRecord; at += 4000) {
        cases[1].sizes.push_back(4000);
        cases[1].sizes.push_back(0);
    }
    uint32_t xid = 70;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes record = map_ids_call_of_size(++xid, c.size);
        ASSERT_EQ(record.size(), c.size);
        Bytes framed = fragments(record, c.sizes);
        wire::Tcp conn("127.0.0.1", d->tcp_port);
        ASSERT_TRUE(conn.ok());
        // The result is only asserted for records that are to be answered. With an oversized one
        // the daemon may close while bytes are still being written, so a failed send is a
        // legitimate outcome there.
        bool sent = send_all(conn.fd(), framed.data(), framed.size());
        if (c.answered) {
            ASSERT_TRUE(sent);
            // The generous limit allows for decoding and answering 65,533 list entries.
            auto got = conn.receive_record(60000);
            ASSERT_TRUE(got);
            auto r = wire::parse_reply(*got);
            ASSERT_TRUE(r && r->success());
            EXPECT_EQ(r->xid, xid);
        } else {
            EXPECT_TRUE(closed_by_peer(conn.fd(), 10s));
        }
        auto udp = wire::Udp("127.0.0.1", d->udp_port).call(kProg, 2, 0, {});
        ASSERT_TRUE(udp && udp->success()) << "the daemon no longer answers";
    }
    // Marks that announce more than the bound are refused at once.
    for (uint32_t mark : {0x80100001u, 0x7fffffffu, 0xffffffffu}) {
        wire::Tcp conn("127.0.0.1", d->tcp_port);
        const uint8_t m[] = {uint8_t(mark >> 24), uint8_t(mark >> 16), uint8_t(mark >> 8), uint8_t(mark)};
        ASSERT_TRUE(send_all(conn.fd(), m, sizeof m));
        EXPECT_TRUE(closed_by_peer(conn.fd(), 5s)) << std::hex << mark;
    }
}

// ---- half-sent records -----------------------------------------------------------

struct Latencies {
    long worst_udp = 0, worst_tcp = 0;
    int late = 0; // answers slower than 100 ms
};

// Calls over UDP and over new TCP connections, each answered within 2 s.
void answered_meanwhile(uint16_t udp_port, uint16_t tcp_port, int rounds, Latencies &lat)
{
    wire::Udp udp("127.0.0.1", udp_port);
    for (int i = 0; i < rounds; ++i) {
        auto t = clock_type::now();
        auto r = udp.call(kProg, 2, 1, server_info_args(), 2000);
        long ms = ms_since(t);
        ASSERT_TRUE(r && r->success()) << "UDP call " << i << " unanswered";
        lat.worst_udp = std::max(lat.worst_udp, ms);
        lat.late += ms > 100;

        // The clock restarts before connecting, so the TCP figure includes the time to set up the
        // connection as well as the call. The version alternates between 1 and 2.
        t = clock_type::now();
        wire::Tcp tcp("127.0.0.1", tcp_port, 2000);
        ASSERT_TRUE(tcp.ok());
        auto rt = tcp.call(kProg, uint32_t(1 + i % 2), 0, {}, 2000);
        ms = ms_since(t);
        ASSERT_TRUE(rt && rt->success()) << "TCP call " << i << " unanswered";
        lat.worst_tcp = std::max(lat.worst_tcp, ms);
        lat.late += ms > 100;
    }
}

TEST(QuarndTcpRecords, AHalfSentRecordOfAnySizeHoldsUpNobodyAndCostsNoProcessorTime)
{
    auto d = start();
    ASSERT_TRUE(d);
    struct Case {
        size_t record;  // announced size
        size_t sent;    // bytes of it sent
        size_t fragment; // fragment size (0: one fragment)
    };
    std::vector<Case> cases{{70040, 700, 0}, {70040, 70039, 0}, {70040, 70039, 1000}};
    // Adds the 21 powers of two from 1 byte to 1 MiB, each lacking its final byte. For size 1
    // nothing but the mark is sent.
    for (size_t size = 1; size <= kMaxRecord; size *= 2)
        cases.push_back({size, size - 1, 0});
    uint32_t xid = 300;
    for (const Case &c : cases) {
        SCOPED_TRACE("record of " + std::to_string(c.record) + " bytes, " + std::to_string(c.sent) + " sent" +
                     (c.fragment ? " in fragments of " + std::to_string(c.fragment) : ""));
        Bytes record = padded_null_call(++xid, c.record);
        std::vector<size_t> sizes;
        if (c.fragment)
            sizes = even(c.record, c.fragment);
        Bytes framed = fragments(record, sizes);
        // Counts the missing bytes back from the end of the framed record. This is right only
        // while they all lie in the last fragment, with no mark among them. For 700 of 70,040
        // bytes: 70,044 - 69,340 = 704, the 4-byte mark and 700 bytes of data.
        size_t held = framed.size() - (c.record - c.sent);
        wire::Tcp holder("127.0.0.1", d->tcp_port);
        ASSERT_TRUE(holder.ok());
        ASSERT_TRUE(send_all(holder.fd(), framed.data(), held));
        std::this_thread::sleep_for(200ms); // taken in by the daemon

        long cpu0 = sandbox::cpu_time_ms(d->pid);
        auto t0 = clock_type::now();
        Latencies lat;
        answered_meanwhile(d->udp_port, d->tcp_port, 5, lat);
        long answering = ms_since(t0);
        // Then nothing but the half-sent record for a second.
        long cpu1 = sandbox::cpu_time_ms(d->pid);
        std::this_thread::sleep_for(1s);
        long cpu2 = sandbox::cpu_time_ms(d->pid);
        std::printf("partial %7zu/%7zu%s: worst answer udp %ld ms, tcp %ld ms, %d over 100 ms; "
                    "cpu %ld ms while answering (%ld ms), %ld ms while waiting 1 s\n",
                    c.sent, c.record, c.fragment ? " fragmented" : "", lat.worst_udp, lat.worst_tcp, lat.late,
                    cpu1 - cpu0, answering, cpu2 - cpu1);
        // A daemon that polled in a loop for the missing bytes would use close to 1,000 ms of
        // processor time in this second; 200 ms leaves room for ordinary housekeeping. The time
        // spent while answering is printed but not limited.
        EXPECT_LE(cpu2 - cpu1, 200) << "the daemon works while a record is half-sent";

        // The rest arrives: a whole NULL call is answered, a shorter record
        // (no call header) is dropped and the connection goes on.
        ASSERT_TRUE(send_all(holder.fd(), framed.data() + held, framed.size() - held));
        // Among the powers of two, 1 to 32 fall below the header size and 64 upwards are answered.
        if (c.record >= 40) {
            auto got = holder.receive_record(5000);
            ASSERT_TRUE(got);
            auto r = wire::parse_reply(*got);
            ASSERT_TRUE(r && r->success());
            EXPECT_EQ(r->xid, xid);
        }
        auto again = holder.call(kProg, 2, 0, {});
        ASSERT_TRUE(again && again->success());
    }
}

// ---- many connections -------------------------------------------------------------

TEST(QuarndTcpConnections, TwoHundredHeldOpenHoldUpNobody)
{
    auto d = start();
    ASSERT_TRUE(d);
    std::mt19937 rng(200);
    // The three vectors run in parallel, one entry per connection. Even entries are idle
    // connections with an empty record and nothing due; odd ones hold a framed record and the
    // number of bytes still to send. Together with the one extra connection a round opens, 200
    // stays under the bound of 256 tested below.
    std::vector<std::unique_ptr<wire::Tcp>> held;
    std::vector<size_t> rest; // bytes still due on each half-sent one
    std::vector<Bytes> records;
    for (int i = 0; i < 200; ++i) {
        held.push_back(std::make_unique<wire::Tcp>("127.0.0.1", d->tcp_port));
        ASSERT_TRUE(held.back()->ok()) << i;
        Bytes framed;
        size_t due = 0;
        if (i % 2) {
            // Half-sent: a NULL call of random size in fragments of 100.
            std::uniform_int_distribution<size_t> size(44, 30000);
            size_t n = size(rng);
            Bytes record = padded_null_call(uint32_t(10000 + i), n);
            framed = fragments(record, even(n, 100));
            // At least one byte is sent and at least one held back, so the record is begun but not
            // complete. The cut may fall anywhere, even inside a mark.
            due = std::uniform_int_distribution<size_t>(1, framed.size() - 1)(rng);
            ASSERT_TRUE(send_all(held.back()->fd(), framed.data(), framed.size() - due));
        }
        records.push_back(framed);
        rest.push_back(due);
    }
    std::this_thread::sleep_for(300ms);
    long cpu0 = sandbox::cpu_time_ms(d->pid);
    Latencies lat;
    answered_meanwhile(d->udp_port, d->tcp_port, 40, lat);
    long cpu1 = sandbox::cpu_time_ms(d->pid);
    std::this_thread::sleep_for(1s);
    long cpu2 = sandbox::cpu_time_ms(d->pid);
    std::printf("200 held open: worst answer udp %ld ms, tcp %ld ms, %d over 100 ms; cpu %ld ms answering, "
                "%ld ms waiting 1 s\n",
                lat.worst_udp, lat.worst_tcp, lat.late, cpu1 - cpu0, cpu2 - cpu1);
    EXPECT_LE(cpu2 - cpu1, 200);

    // Every one of them is still open and served.
    for (size_t i = 0; i < held.size(); ++i) {
        if (rest[i]) {
            const Bytes &f = records[i];
            // Sends the tail that was held back. This has to happen within 30 s of the record's
            // first byte, as the daemon closes a record that takes longer.
            ASSERT_TRUE(send_all(held[i]->fd(), f.data() + f.size() - rest[i], rest[i])) << i;
            auto got = held[i]->receive_record(5000);
            ASSERT_TRUE(got) << i;
            auto r = wire::parse_reply(*got);
            ASSERT_TRUE(r && r->success()) << i;
            EXPECT_EQ(r->xid, uint32_t(10000 + i));
        }
        auto r = held[i]->call(kProg, 2, 0, {});
        ASSERT_TRUE(r && r->success()) << i;
    }
}

TEST(QuarndTcpConnections, BeyondTheBoundTheQuietestConnectionIsClosed)
{
    auto d = start();
    ASSERT_TRUE(d);
    // Must equal the daemon's own connection bound: with a smaller number the extra connection
    // would push nobody out, and with a larger one connections would be closed while this loop
    // opens them.
    constexpr int kBound = 256;
    std::vector<std::unique_ptr<wire::Tcp>> conns;
    for (int i = 0; i < kBound; ++i) {
        conns.push_back(std::make_unique<wire::Tcp>("127.0.0.1", d->tcp_port));
        ASSERT_TRUE(conns.back()->ok()) << i;
    }
    // All but the first have just been used; the first is the quietest.
    std::this_thread::sleep_for(20ms);
    for (int i = 1; i < kBound; ++i) {
        auto r = conns[size_t(i)]->call(kProg, 2, 0, {});
        ASSERT_TRUE(r && r->success()) << i;
    }
    wire::Tcp extra("127.0.0.1", d->tcp_port);
    ASSERT_TRUE(extra.ok());
    auto r = extra.call(kProg, 2, 1, server_info_args());
    ASSERT_TRUE(r && r->success());
    EXPECT_TRUE(closed_by_peer(conns[0]->fd(), 5s)) << "the quietest connection stays open";
    // Just one connection had to make room, so the other 255 must still answer.
    for (int i = 1; i < kBound; ++i) {
        auto again = conns[size_t(i)]->call(kProg, 2, 0, {});
        ASSERT_TRUE(again && again->success()) << i;
    }
}

// ---- time limits -----------------------------------------------------------------

TEST(QuarndTcpConnections, AStalledOrCrawlingRecordIsClosed30sAfterItsFirstByte)
{
    auto d = start();
    ASSERT_TRUE(d);
    // 200 fragments of 10 bytes, each with its mark, make 2,800 bytes. The 500 sent below are 35
    // whole fragments and then a mark with 6 of its 10 bytes, so the record stops inside a
    // fragment.
    Bytes framed = fragments(padded_null_call(9, 2000), even(2000, 10));
    wire::Tcp stalled("127.0.0.1", d->tcp_port);
    wire::Tcp crawling("127.0.0.1", d->tcp_port);
    wire::Tcp busy("127.0.0.1", d->tcp_port);
    ASSERT_TRUE(stalled.ok() && crawling.ok() && busy.ok());
    auto t0 = clock_type::now();
    ASSERT_TRUE(send_all(stalled.fd(), framed.data(), 500));
    // The crawling one sends an empty fragment every 2 s: bytes arrive, the
    // record never grows.
    const uint8_t empty[] = {0, 0, 0, 0};
    // -1 stands for still open, and it also fails the lower limits at the end if the daemon never
    // closes the connection.
    long stalled_closed = -1, crawling_closed = -1;
    bool crawling_failed = false;
    while (ms_since(t0) < 45000 && (stalled_closed < 0 || crawling_closed < 0)) {
        // A failed send is one sign that the daemon has closed, and it spares the wait below. The
        // first send after a close can still succeed, so closed_by_peer() is asked as well.
        if (crawling_closed < 0 && !send_all(crawling.fd(), empty, sizeof empty))
            crawling_failed = true;
        // This connection lives past 30 s too, which shows that the limit applies to an unfinished
        // record and not to the age of a connection.
        auto r = busy.call(kProg, 2, 0, {});
        ASSERT_TRUE(r && r->success()) << "a connection in use is closed";
        // The two waits of up to 1 s each set the pace of the loop, about 2 s a pass while both
        // connections are open.
        if (stalled_closed < 0 && closed_by_peer(stalled.fd(), 1000ms))
            stalled_closed = ms_since(t0);
        if (crawling_closed < 0 && (crawling_failed || closed_by_peer(crawling.fd(), 1000ms)))
            crawling_closed = ms_since(t0);
    }
    std::printf("stalled record closed after %ld ms, crawling one after %ld ms\n", stalled_closed, crawling_closed);
    EXPECT_GE(stalled_closed, 29000);
    EXPECT_LE(stalled_closed, 40000);
    EXPECT_GE(crawling_closed, 29000);
    EXPECT_LE(crawling_closed, 40000);
}

TEST(QuarndTcpConnections, AnIdleConnectionIsClosedAfter180s)
{
    auto d = start();
    ASSERT_TRUE(d);
    wire::Tcp idle("127.0.0.1", d->tcp_port);
    wire::Tcp used("127.0.0.1", d->tcp_port);
    ASSERT_TRUE(idle.ok() && used.ok());
    auto r = idle.call(kProg, 2, 0, {});
    ASSERT_TRUE(r && r->success());
    auto t0 = clock_type::now();
    long closed_at = -1;
    while (ms_since(t0) < 200000 && closed_at < 0) {
        // A call every 20 s keeps the other connection open.
        auto u = used.call(kProg, 1, 0, {});
        ASSERT_TRUE(u && u->success()) << "a connection in use is closed after " << ms_since(t0) << " ms";
        // The wait doubles as the 20 s pause between calls on the other connection, and returns
        // early once the idle one is closed.
        if (closed_by_peer(idle.fd(), 20000ms))
            closed_at = ms_since(t0);
    }
    std::printf("idle connection closed after %ld ms\n", closed_at);
    EXPECT_GE(closed_at, 179000);
    EXPECT_LE(closed_at, 190000);
    auto u = used.call(kProg, 1, 0, {});
    ASSERT_TRUE(u && u->success());
}

// Under the super-server, a connection closed for idleness no longer keeps
// the daemon: it exits at the first idle check after the close.
TEST(QuarndTcpConnections, InheritedTcpDaemonLeavesOnceItsIdleConnectionIsClosed)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is 0 here, so the kernel picks a free one and getsockname() reads it back below.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(fd, 8), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    uint16_t port = ntohs(a.sin_port);
    auto t0 = clock_type::now();
    // The daemon gets the listening socket as its standard input, the way inetd hands one over.
    // Listening has begun before the spawn, so the connection below can queue even if the daemon
    // is not ready to accept yet.
    pid_t pid = sandbox::spawn({sandbox::daemon_path("quarnd")}, {.stdin_fd = fd});
    // Only the daemon should hold the listening socket from here on; the test needs just the port
    // number.
    close(fd);
    wire::Tcp conn("127.0.0.1", port);
    ASSERT_TRUE(conn.ok());
    auto r = conn.call(kProg, 2, 0, {});
    ASSERT_TRUE(r && r->success());
    // The first idle check (120 s) finds the connection open; the idle limit
    // closes it at 180 s; the check at 240 s ends the daemon.
    EXPECT_TRUE(closed_by_peer(conn.fd(), 200s));
    long closed = ms_since(t0);
    // Counted from the close at about 180 s, 100 s reaches well past the check at 240 s.
    auto st = sandbox::wait_for(pid, 100s);
    ASSERT_TRUE(st) << "still running after its connection was closed";
    std::printf("inherited TCP socket: connection closed after %ld ms, exit after %ld ms\n", closed, ms_since(t0));
    EXPECT_EQ(sandbox::exit_code(*st), 0);
    EXPECT_GE(closed, 179000);
    // Exiting sooner would mean the daemon left at the close itself and not at the next idle
    // check. The 1 s of slack here and above allows for coarse timers.
    EXPECT_GE(ms_since(t0), 239000);
}

} // namespace
