// quarnd's TCP connections in each state a request can leave them in: the
// request waits for a spooler command or a password check, its reply waits
// for room, later records wait behind it, the connection has had its call
// of the loop turn, or it was reset before it was accepted.  In each state
// the peer's close (FIN or reset) must release the connection at once, and
// new connections must be served meanwhile.  The daemon's connections are
// counted from /proc/net/tcp.  Spooler commands are the stand-in
// standins/flood-spooler (fast, slow or hung by printer name), as the real
// spooler cannot be made slow or hung on demand.
#include <gtest/gtest.h>

#include <signal.h>

#include "spooler_flood_rounds.h"

namespace {

using namespace std::chrono_literals;
using namespace spooler_flood;

std::optional<quarnd_client::Daemon> start()
{
    install_host();
    auto d = quarnd_client::start_daemon();
    if (d) {
        // The client's spool directory and the printer list, made once.
        wire::Udp udp("127.0.0.1", d->udp_port);
        udp.call(kProg, 2, 2, Writer().string(kClient).string("fast").string("c").bytes(), 15000);
    }
    return d;
}

// Waits up to `limit` for the daemon to hold no connection but its
// listening socket; gives what it still holds.
std::string still_held(pid_t pid, std::chrono::milliseconds limit = 1000ms)
{
    std::string states;
    sandbox::wait_until([&] { return held_connections(pid, &states) == 0; }, limit);
    return held_connections(pid, &states) == 0 ? "" : states;
}

// A NULL call on a new connection, answered within 2 s.
bool null_answered(uint16_t port)
{
    wire::Tcp c("127.0.0.1", port, 2000);
    auto r = c.call(kProg, 2, 0, {}, 2000);
    return r && r->success() && r->results.empty();
}

bool send_all(int fd, const Bytes &b)
{
    size_t at = 0;
    while (at < b.size()) {
        ssize_t n = ::send(fd, b.data() + at, b.size() - at, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        at += size_t(n);
    }
    return true;
}

// Reads records until `count` have come, the peer ends, or 5 s pass.
std::vector<Bytes> read_records(int fd, size_t count, bool *ended = nullptr)
{
    Bytes in;
    const auto end = steady::now() + 5s;
    if (ended != nullptr)
        *ended = false;
    while (records_in(in) < count && steady::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        uint8_t b[65536];
        ssize_t n = ::recv(fd, b, sizeof b, 0);
        if (n <= 0) {
            if (ended != nullptr)
                *ended = true;
            break;
        }
        in.insert(in.end(), b, b + n);
    }
    std::vector<Bytes> out;
    for (size_t at = 0; at + 4 <= in.size();) {
        const uint32_t mark = be32(in, at);
        const size_t length = mark & 0x7fffffffu;
        if (at + 4 + length > in.size())
            break;
        out.emplace_back(in.begin() + long(at + 4), in.begin() + long(at + 4 + length));
        at += 4 + length;
    }
    return out;
}

bool ended_by_peer(int fd, std::chrono::milliseconds limit)
{
    const auto end = steady::now() + limit;
    while (steady::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        uint8_t b[65536];
        ssize_t n = ::recv(fd, b, sizeof b, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN))
            return true;
    }
    return false;
}

Bytes calls_framed(const std::vector<Bytes> &calls)
{
    Bytes out;
    for (const Bytes &c : calls) {
        Bytes f = framed(c);
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

uint32_t xid = 0x40000000;

Bytes queue_listing(const std::string &printer)
{
    return call(++xid, 2, 5, Writer().string(printer).string(kClient).string("pcuser").boolean(false).string("c"));
}

// ---- reset before accept ---------------------------------------------------------

// The peers reset while the daemon is stopped, so that each connection is
// reset before it is accepted: half of them after part of a record, half
// after a whole queue listing whose command would hang.  The connections
// that come after each one must still be watched and answered, and what
// the reset ones carried is dropped with them.
TEST(QuarndTcpStates, ConnectionsResetBeforeTheyAreAcceptedLeaveTheNextOnesServed)
{
    auto d = start();
    ASSERT_TRUE(d);
    std::vector<int> waiting;
    Bytes partial = framed(call(1, 2, 1, Writer().string("pc").string("x")));
    partial.resize(partial.size() / 2);
    ASSERT_EQ(kill(d->pid, SIGSTOP), 0);
    for (int i = 0; i < 10; ++i) {
        int reset_one = connect_to(d->tcp_port);
        int fin_one = connect_to(d->tcp_port);
        int asking = connect_to(d->tcp_port);
        ASSERT_TRUE(reset_one >= 0 && fin_one >= 0 && asking >= 0);
        send_all(reset_one, i % 2 ? partial : framed(queue_listing("hung")));
        send_all(fin_one, partial);
        reset(reset_one);
        close(fin_one);
        ASSERT_TRUE(send_all(asking, framed(call(uint32_t(100 + i), 2, 0, Writer()))));
        waiting.push_back(asking);
    }
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(kill(d->pid, SIGCONT), 0);
    for (size_t i = 0; i < waiting.size(); ++i) {
        auto got = read_records(waiting[i], 1);
        ASSERT_EQ(got.size(), 1u) << "no reply on connection " << i;
        EXPECT_TRUE(reply_fits(call(uint32_t(100 + i), 2, 0, Writer()), got[0]));
        close(waiting[i]);
    }
    EXPECT_TRUE(null_answered(d->tcp_port));
    EXPECT_EQ(still_held(d->pid), "");
    EXPECT_TRUE(sandbox::children_of(d->pid).empty()) << "a request of a reset connection was carried out";
}

// ---- the request waits -------------------------------------------------------------

// Closed while the request waits for its spooler command (it hangs) or for
// password checks (64 of them on one connection): the connection goes at
// once; the command is still ended at its time limit and waited for.
TEST(QuarndTcpStates, AConnectionClosedWhileItsRequestWaitsIsReleasedAtOnce)
{
    sandbox::add_user({.name = "slowhash", .uid = 1300, .gid = 1234, .password = "Secret-2",
                       .hash = sandbox::Hash::yescrypt});
    auto d = start();
    ASSERT_TRUE(d);
    auto logins = [] {
        std::vector<Bytes> out;
        for (int i = 0; i < 64; ++i)
            out.push_back(call(++xid, 2, 13, Writer().string(kClient).string(quarnd_client::scramble("slowhash"))
                                                  .string(quarnd_client::scramble("Secret-2")).string("c")));
        return out;
    };
    spool_file("hung-page.2");
    struct Case {
        const char *what;
        std::vector<Bytes> calls;
        bool command; // a spooler command runs meanwhile
    };
    const Case cases[] = {
        {"queue listing whose lpq hangs", {queue_listing("hung")}, true},
        {"printer status whose lpc hangs", {call(++xid, 2, 6, Writer().string("hung").string("c"))}, true},
        {"print whose lpr hangs",
         {call(++xid, 2, 3, Writer().string(kClient).string("hung").string("pcuser").string("hung-page.2").string("")
                                .i32(1).string("c"))},
         true},
        {"cancel whose lprm hangs",
         {call(++xid, 2, 7, Writer().string("hung").string(kClient).string("pcuser").string("12").string("c"))}, true},
        {"64 password checks", logins(), false},
    };
    for (const Case &c : cases) {
        for (bool with_reset : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (with_reset ? ", reset" : ", FIN"));
            int fd = connect_to(d->tcp_port);
            ASSERT_GE(fd, 0);
            ASSERT_TRUE(send_all(fd, calls_framed(c.calls)));
            if (c.command)
                EXPECT_TRUE(sandbox::wait_until([&] { return !sandbox::children_of(d->pid).empty(); }, 5s));
            else
                std::this_thread::sleep_for(20ms);
            if (with_reset)
                reset(fd);
            else
                close(fd);
            EXPECT_EQ(still_held(d->pid), "") << "still held 1 s after the close";
            EXPECT_TRUE(null_answered(d->tcp_port));
        }
    }
    EXPECT_TRUE(sandbox::wait_until([&] { return sandbox::children_of(d->pid).empty(); }, 15s))
        << sandbox::children_of(d->pid).size() << " child processes left";
    EXPECT_TRUE(null_answered(d->tcp_port));
}

// Records written behind a request that waits for its command are served
// meanwhile; the pending reply follows on an open connection, and a close
// (FIN after the records, or a reset) releases it while the command runs.
TEST(QuarndTcpStates, RecordsBehindAPendingRequestAreServedAndTheCloseSeen)
{
    auto d = start();
    ASSERT_TRUE(d);
    enum class Then { stay_open, fin, reset };
    struct Case {
        const char *what;
        const char *printer;
        Then then;
    };
    const Case cases[] = {
        {"behind a slow listing, kept open", "slow", Then::stay_open},
        {"behind a hung listing, then FIN", "hung", Then::fin},
        {"behind a hung listing, then reset", "hung", Then::reset},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Bytes> calls{queue_listing(c.printer)};
        for (uint32_t v : {1u, 2u, 1u})
            calls.push_back(call(++xid, v, 0, Writer()));
        calls.push_back(call(++xid, 2, 1, Writer().string("pc 1.0").string("hello")));
        int fd = connect_to(d->tcp_port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, calls_framed(calls)));
        if (c.then == Then::fin)
            shutdown(fd, SHUT_WR);
        // The four behind the pending one come first.
        auto got = read_records(fd, 4);
        ASSERT_EQ(got.size(), 4u);
        for (size_t i = 0; i < 4; ++i)
            EXPECT_TRUE(reply_fits(calls[i + 1], got[i])) << i;
        if (c.then == Then::stay_open) {
            auto pending = read_records(fd, 1);
            ASSERT_EQ(pending.size(), 1u);
            EXPECT_TRUE(reply_fits(calls[0], pending[0]));
            close(fd);
        } else if (c.then == Then::fin) {
            EXPECT_TRUE(ended_by_peer(fd, 1000ms)) << "the daemon did not end the connection after the FIN";
            close(fd);
        } else {
            reset(fd);
        }
        EXPECT_EQ(still_held(d->pid), "");
        EXPECT_TRUE(null_answered(d->tcp_port));
    }
    EXPECT_TRUE(sandbox::wait_until([&] { return sandbox::children_of(d->pid).empty(); }, 15s));
}

// ---- the reply waits for room ------------------------------------------------------

long unsent_of(pid_t pid)
{
    long unsent = 0;
    connections_of(pid, &unsent);
    return unsent;
}

// The daemon's send queues once they have stopped growing.
long settled_unsent(pid_t pid)
{
    long last = unsent_of(pid);
    for (int i = 0; i < 40; ++i) {
        std::this_thread::sleep_for(100ms);
        long now = unsent_of(pid);
        if (now == last && now > 0)
            return now;
        last = now;
    }
    return last;
}

// A client that reads nothing sends calls with replies of 1.2 MB, one at
// a time, until a reply no longer fits in the send buffer and waits for
// room.  Its close then (a FIN, the socket kept unread; or a reset)
// releases the connection at once.
TEST(QuarndTcpStates, AReplyWaitingForRoomIsGivenUpWhenThePeerCloses)
{
    auto d = start();
    ASSERT_TRUE(d);
    // V2_MAP_IDS of 60,000 entries of a kind answered "not found" without a
    // lookup: 0.96 MB of call, 1.2 MB of reply.
    constexpr long kReply = 1200000;
    Writer many;
    many.string("big");
    for (int n = 0; n < 60000; ++n)
        many.boolean(true).i32(7).i32(n).string("");
    many.boolean(false);
    for (bool with_reset : {false, true}) {
        SCOPED_TRACE(with_reset ? "reset" : "FIN");
        int fd = connect_to(d->tcp_port, 2048);
        ASSERT_GE(fd, 0);
        bool waits = false;
        for (int n = 0; n < 16 && !waits; ++n) {
            const long before = unsent_of(d->pid);
            ASSERT_TRUE(send_all(fd, framed(call(++xid, 2, 12, many))));
            waits = settled_unsent(d->pid) - before < kReply * 9 / 10;
        }
        ASSERT_TRUE(waits) << "no reply waits for room";
        if (with_reset)
            reset(fd);
        else
            shutdown(fd, SHUT_WR);
        EXPECT_EQ(still_held(d->pid), "") << "still held 1 s after the close";
        EXPECT_TRUE(null_answered(d->tcp_port));
        if (!with_reset)
            close(fd);
    }
}

// ---- the connection has had its call of the turn -------------------------------------

// Many connections at once, each writing 20 calls in one go and then
// closing its sending side, or resetting: every call on the first kind is
// answered and its end then seen; none is held afterwards.
TEST(QuarndTcpStates, ConnectionsThatHadTheirCallOfTheTurnAreReadToTheirEnd)
{
    auto d = start();
    ASSERT_TRUE(d);
    for (bool with_reset : {false, true}) {
        SCOPED_TRACE(with_reset ? "reset after writing" : "FIN after writing");
        std::vector<int> fds;
        std::vector<std::vector<Bytes>> sent;
        for (int i = 0; i < 100; ++i) {
            std::vector<Bytes> calls;
            // NULL of either version and V2_SERVER_INFO, in turn.
            for (int n = 0; n < 20; ++n)
                calls.push_back(n % 3 == 2 ? call(++xid, 2, 1, Writer().string("pc").string("x"))
                                           : call(++xid, 1 + uint32_t(n % 3), 0, Writer()));
            int fd = connect_to(d->tcp_port);
            ASSERT_GE(fd, 0);
            ASSERT_TRUE(send_all(fd, calls_framed(calls)));
            if (with_reset)
                reset(fd);
            else
                shutdown(fd, SHUT_WR);
            fds.push_back(fd);
            sent.push_back(calls);
        }
        if (!with_reset) {
            for (size_t i = 0; i < fds.size(); ++i) {
                bool ended = false;
                auto got = read_records(fds[i], 21, &ended);
                EXPECT_EQ(got.size(), 20u) << "connection " << i;
                for (size_t n = 0; n < got.size() && n < 20; ++n)
                    EXPECT_TRUE(reply_fits(sent[i][n], got[n])) << i << " " << n;
                EXPECT_TRUE(ended) << "connection " << i << " not ended by the daemon";
                close(fds[i]);
            }
        }
        EXPECT_EQ(still_held(d->pid), "");
        EXPECT_TRUE(null_answered(d->tcp_port));
    }
}

// ---- the flood ---------------------------------------------------------------------

// A few rounds of the soak program's flood (quarnd_spooler_flood_bench),
// checked for behaviour: no reply that does not fit its call, every valid
// call answered where the connection waits for it, nothing held 1 s after
// the client has closed all, every NULL on a new connection answered, no
// child left.
TEST(QuarndTcpStates, AFloodWithTheSpoolerProceduresLeavesNothingBehind)
{
    auto d = start();
    ASSERT_TRUE(d);
    Rounds rounds(d->tcp_port, d->pid, 25);
    Prober prober(d->tcp_port);
    UdpAlongside alongside(d->udp_port);
    const int count = quarnd_client::daemon_sanitized() ? 2 : 5;
    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE("round " + std::to_string(i + 1));
        RoundFigures f = rounds.round(RoundShape{});
        EXPECT_EQ(f.tally.unfit, 0u) << f.tally.first_fault;
        EXPECT_EQ(f.tally.missing, 0u) << f.tally.first_fault;
        EXPECT_EQ(f.tally.unfinished, 0u) << f.tally.first_fault;
        EXPECT_EQ(f.held_after, 0) << f.held_states;
        ASSERT_TRUE(sandbox::alive(d->pid));
    }
    prober.stop();
    alongside.stop();
    std::printf("flood: %llu NULL calls on new connections, %llu unanswered in 2 s, worst %ld ms; "
                "UDP %llu, %llu unanswered\n",
                (unsigned long long)prober.calls(), (unsigned long long)prober.unanswered(), prober.worst_ms(),
                (unsigned long long)alongside.calls(), (unsigned long long)alongside.unanswered());
    EXPECT_EQ(prober.unanswered(), 0u);
    EXPECT_EQ(alongside.unanswered(), 0u);
    EXPECT_TRUE(sandbox::wait_until([&] { return sandbox::children_of(d->pid).empty(); }, 15s))
        << sandbox::children_of(d->pid).size() << " child processes left";
}

} // namespace
