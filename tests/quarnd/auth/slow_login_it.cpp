// quarnd's logins while their password checks run away from the request
// loop, through the wire: a PC whose check is slow holds no other PC up,
// logins sent at once each get the reply they get one after another, and a
// retransmitted login is checked once.  Hashes are made by the system's
// crypt; the slow one is yescrypt at a high cost, so that the order of the
// replies shows which request waited for which.
#include <gtest/gtest.h>
#include <poll.h>

#include <string>
#include <vector>

#include "quarnd_client.h"

using namespace quarnd_client;
using sandbox::Hash;

namespace {

constexpr uint32_t kV2Null = 0, kV2ServerInfo = 1;

Daemon started()
{
    const auto d = start_daemon();
    if (!d) {
        ADD_FAILURE() << "quarnd did not start";
        return {};
    }
    return *d;
}

// The cost of a yescrypt hash whose check takes a good part of a second.
constexpr unsigned long kSlowCost = 9;

bool readable(int fd)
{
    struct pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

long count_log(const std::string &text)
{
    long n = 0;
    for (const sandbox::LogRecord &r : sandbox::syslog_records("quarnd"))
        n += r.text == text ? 1 : 0;
    return n;
}

// While one PC's slow check runs, other PCs are answered over UDP and TCP,
// and the slow login's own reply comes afterwards, complete.
TEST(QuarndSlowLogin, OthersAreAnsweredWhileACheckRuns)
{
    sandbox::add_user({.name = "slowpoke", .uid = 5101, .gid = 5101, .password = "Slow Pass 1",
                       .raw_hash = sandbox::make_hash("Slow Pass 1", Hash::yescrypt, kSlowCost)});
    sandbox::add_group("printing", 5190, {"slowpoke"});
    sandbox::add_address("127.0.0.2/8");
    sandbox::add_address("127.0.0.3/8");
    const Daemon d = started();
    wire::Udp slow("127.0.0.1", d.udp_port, "127.0.0.2");
    wire::Udp other("127.0.0.1", d.udp_port, "127.0.0.3");
    wire::Tcp stream("127.0.0.1", d.tcp_port);
    ASSERT_TRUE(slow.ok() && other.ok() && stream.ok());

    const uint32_t xid = slow.next_xid();
    ASSERT_TRUE(slow.send(wire::build_call(xid, kProg, kV2, kV2Login,
                                           login_v2_args("slowpoke", "Slow Pass 1"))));
    for (int i = 0; i < 20; ++i) {
        const auto null_reply = other.call(kProg, kV2, kV2Null, {});
        ASSERT_TRUE(null_reply && null_reply->success()) << i;
    }
    const auto info = other.call(kProg, kV2, kV2ServerInfo, wire::Writer().string("t").string("c").bytes());
    ASSERT_TRUE(info && info->success());
    const auto over_tcp = stream.call(kProg, kV1, 0, {});
    ASSERT_TRUE(over_tcp && over_tcp->success());
    EXPECT_FALSE(readable(slow.fd())) << "the slow login was answered before the others";

    const auto login = parse_login_v2(slow.reply_to(xid));
    ASSERT_TRUE(login);
    EXPECT_EQ(login->status, 0);
    EXPECT_EQ(login->uid, 5101u);
    EXPECT_EQ(login->groups, std::vector<uint32_t>{5190});
    EXPECT_EQ(login->home, "");
    EXPECT_EQ(login->comment, "No comment");
}

// A login over TCP whose check is slow: a call sent after it on the same
// connection is answered first, and each reply carries its own xid.
TEST(QuarndSlowLogin, StreamRepliesComeAsTheirWorkEnds)
{
    sandbox::add_user({.name = "slowpoke", .uid = 5101, .gid = 5101, .password = "Slow Pass 1",
                       .raw_hash = sandbox::make_hash("Slow Pass 1", Hash::yescrypt, kSlowCost)});
    const Daemon d = started();
    wire::Tcp stream("127.0.0.1", d.tcp_port);
    ASSERT_TRUE(stream.ok());
    ASSERT_TRUE(stream.send_record(
        wire::build_call(70, kProg, kV1, kV1Login, login_v1_args("slowpoke", "Slow Pass 1"))));
    ASSERT_TRUE(stream.send_record(wire::build_call(71, kProg, kV2, kV2Null, {})));
    std::vector<uint32_t> order;
    std::optional<wire::Reply> login;
    for (int i = 0; i < 2; ++i) {
        const auto bytes = stream.receive_record(10000);
        ASSERT_TRUE(bytes) << i;
        const auto reply = wire::parse_reply(*bytes);
        ASSERT_TRUE(reply && reply->success()) << i;
        order.push_back(reply->xid);
        if (reply->xid == 70)
            login = reply;
    }
    EXPECT_EQ(order, (std::vector<uint32_t>{71, 70}));
    const auto v1 = parse_login_v1(login);
    ASSERT_TRUE(v1);
    EXPECT_EQ(v1->status, 0);
    EXPECT_EQ(v1->uid, 5101u);
}

// Logins of both versions from several PCs, sent all at once, get byte for
// byte the replies that the same logins get one after another.
TEST(QuarndSlowLogin, LoginsSentTogetherGetTheirOwnReplies)
{
    struct Case {
        std::string user;
        uid_t uid;
        std::string password;  // what the PC sends
        Hash hash;
        uint32_t version;
        std::string from;
    };
    const std::vector<Case> cases = {
        {"anna", 5201, "Anna Pass", Hash::yescrypt, kV2, "127.0.0.2"},
        {"bert", 5202, "wrong one", Hash::yescrypt, kV2, "127.0.0.3"},
        {"cleo", 5203, "Cleo Pass", Hash::sha512, kV1, "127.0.0.4"},
        {"nobody-here", 0, "whatever", Hash::md5, kV2, "127.0.0.5"},
        {"dora", 5204, "Dora Pass", Hash::md5, kV2, "127.0.0.6"},
        {"emil", 5205, "wrong too", Hash::sha512, kV1, "127.0.0.7"},
    };
    for (const Case &c : cases) {
        if (c.uid == 0)
            continue;
        const std::string right = c.user.substr(0, 1) == "b" || c.user == "emil"
                                      ? "right " + c.user
                                      : c.password;
        sandbox::add_user({.name = c.user, .uid = c.uid, .gid = c.uid, .password = right,
                           .hash = c.hash});
        sandbox::add_group("g" + c.user, c.uid + 100, {c.user});
        sandbox::add_address(c.from + "/8");
    }
    sandbox::add_address("127.0.0.5/8");
    const Daemon d = started();

    auto call_bytes = [&](const Case &c, uint32_t xid) {
        const wire::Bytes args = c.version == kV1 ? login_v1_args(c.user, c.password)
                                                  : login_v2_args(c.user, c.password);
        return wire::build_call(xid, kProg, c.version, c.version == kV1 ? kV1Login : kV2Login, args);
    };

    // One after another.
    std::vector<wire::Bytes> alone;
    for (const Case &c : cases) {
        wire::Udp pc("127.0.0.1", d.udp_port, c.from);
        ASSERT_TRUE(pc.ok());
        ASSERT_TRUE(pc.send(call_bytes(c, 1000)));
        const auto r = pc.reply_to(1000);
        ASSERT_TRUE(r) << c.user;
        alone.push_back(r->raw);
    }

    // All at once, three rounds.
    for (int round = 0; round < 3; ++round) {
        std::vector<std::unique_ptr<wire::Udp>> pcs;
        for (const Case &c : cases) {
            pcs.push_back(std::make_unique<wire::Udp>("127.0.0.1", d.udp_port, c.from));
            ASSERT_TRUE(pcs.back()->ok());
        }
        for (size_t i = 0; i < cases.size(); ++i)
            ASSERT_TRUE(pcs[i]->send(call_bytes(cases[i], 1000)));
        for (size_t i = 0; i < cases.size(); ++i) {
            const auto r = pcs[i]->reply_to(1000);
            ASSERT_TRUE(r) << cases[i].user << " round " << round;
            EXPECT_EQ(wire::hex(r->raw), wire::hex(alone[i])) << cases[i].user << " round " << round;
        }
    }
}

// A login sent twice with the same xid while its check runs is checked and
// answered once: one reply, one line for the failed login.
TEST(QuarndSlowLogin, RetransmissionOfALoginInProgressIsDropped)
{
    sandbox::add_user({.name = "slowpoke", .uid = 5101, .gid = 5101, .password = "Slow Pass 1",
                       .raw_hash = sandbox::make_hash("Slow Pass 1", Hash::yescrypt, kSlowCost)});
    sandbox::add_address("127.0.0.2/8");
    const Daemon d = started();
    wire::Udp pc("127.0.0.1", d.udp_port, "127.0.0.2");
    ASSERT_TRUE(pc.ok());
    const wire::Bytes call =
        wire::build_call(4242, kProg, kV2, kV2Login, login_v2_args("slowpoke", "not it"));
    ASSERT_TRUE(pc.send(call));
    ASSERT_TRUE(pc.send(call));
    ASSERT_TRUE(pc.send(call));
    const auto first = parse_login_v2(pc.reply_to(4242));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 2);
    // A later call from the same PC is answered after any stray repeat would
    // have been: the repeats were never started.
    const auto null_reply = pc.call(kProg, kV2, kV2Null, {});
    ASSERT_TRUE(null_reply && null_reply->success());
    EXPECT_FALSE(readable(pc.fd()));
    const std::string line = "rpc.quarnd: login from 127.0.0.2 failed: wrong password";
    EXPECT_TRUE(sandbox::wait_until([&] { return count_log(line) >= 1; }, std::chrono::seconds(5)));
    EXPECT_EQ(count_log(line), 1);

    // Sent again after its reply, the same call is a new request.
    ASSERT_TRUE(pc.send(call));
    const auto again = parse_login_v2(pc.reply_to(4242));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 2);
}

}  // namespace
