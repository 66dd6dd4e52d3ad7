// selkd's UDP path from outside: calls cut short inside their header or
// their arguments, and the address replies leave from.  The real daemon in
// the sandbox with the real rpcbind, and the mount daemon stand-in of
// tests/selkd/support (no real mount daemon can run here).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "datagram_checks.h"
#include "rpc.h"
#include "sandbox.h"
#include "selkd_support.h"

namespace {

using datagram_checks::Outgoing;
using wire::Bytes;
using wire::Writer;

constexpr uint32_t kProg = selkd_test::kProgram;

class SelkdDatagrams : public ::testing::Test {
protected:
    void SetUp() override
    {
        mountd = selkd_test::start_mount_standin({});
        ASSERT_GT(mountd.pid, 0);
        daemon = selkd_test::start_selkd({selkd_test::kSpool});
        ASSERT_TRUE(daemon.registered) << daemon.out << daemon.err;
        port = daemon.port;
    }
    void TearDown() override
    {
        if (daemon.daemon > 0) {
            EXPECT_TRUE(sandbox::alive(daemon.daemon)) << "selkd died\n" << daemon.output();
            selkd_test::stop_selkd(daemon);
        }
    }
    selkd_test::MountStandin mountd;
    selkd_test::Selkd daemon;
    uint16_t port = 0;
    uint32_t xid = 0x5e000000;
};

wire::AuthUnix unix_credential()
{
    wire::AuthUnix cred;
    cred.machine = "pc-with-a-long-name";
    cred.uid = 1000;
    cred.gid = 100;
    cred.gids = {100, 24, 25};
    return cred;
}

// A datagram cut anywhere inside the call header gets no reply, even right
// after a longer call whose bytes are still in the daemon's buffer; the
// call after it is answered.
TEST_F(SelkdDatagrams, CallCutInsideItsHeaderGetsNoReply)
{
    datagram_checks::Peer peer;
    ASSERT_TRUE(peer.ok());
    struct credential_case {
        const char *name;
        std::optional<wire::AuthUnix> credential;
    };
    const credential_case cases[] = {{"AUTH_NONE", std::nullopt}, {"AUTH_UNIX", unix_credential()}};
    for (const credential_case &c : cases) {
        const Bytes probe = wire::build_call(++xid, kProg, 1, 0, {}, c.credential);
        const size_t header = datagram_checks::header_length(probe);
        ASSERT_EQ(header, probe.size());
        for (size_t length = 1; length < header; ++length) {
            const uint32_t before = ++xid, cut = ++xid, after = ++xid;
            const Bytes cut_call = wire::build_call(cut, kProg, 1, 0, {}, c.credential);
            auto replies = datagram_checks::burst(
                peer, port,
                {{"127.0.0.1", wire::build_call(before, kProg, 1, 0, {}, c.credential)},
                 {"127.0.0.1", datagram_checks::cut(cut_call, length)},
                 {"127.0.0.1", wire::build_call(after, kProg, 1, 0, {}, c.credential)}},
                after);
            EXPECT_EQ(datagram_checks::xids(replies), (std::vector<uint32_t>{before, after}))
                << c.name << ", " << length << " of " << header << " header bytes";
            for (const auto &r : replies)
                EXPECT_TRUE(r.reply.success());
        }
    }
}

// A header that decodes with arguments cut short gets GARBAGE_ARGS, at
// every length from the end of the header to one byte short of the whole
// call, right after the whole call has been answered.
TEST_F(SelkdDatagrams, ArgumentsCutShortGetGarbageArgs)
{
    datagram_checks::Peer peer;
    ASSERT_TRUE(peer.ok());
    struct procedure_case {
        const char *name;
        uint32_t procedure;
        Bytes arguments;
    };
    const procedure_case cases[] = {
        {"proc_group_gid", 4, Writer().string("a-group-name").bytes()},
        {"proc_group_names", 5, Writer().u32(3).u32(0).u32(100).u32(65534).bytes()},
        {"proc_host_name", 6, Writer().u32(0x7f000001).bytes()},
    };
    for (const procedure_case &c : cases) {
        const Bytes whole = wire::build_call(0, kProg, 1, c.procedure, c.arguments);
        const size_t header = datagram_checks::header_length(whole);
        for (size_t length = header; length < whole.size(); ++length) {
            const uint32_t before = ++xid, cut = ++xid;
            auto replies = datagram_checks::burst(
                peer, port,
                {{"127.0.0.1", wire::build_call(before, kProg, 1, c.procedure, c.arguments)},
                 {"127.0.0.1",
                  datagram_checks::cut(wire::build_call(cut, kProg, 1, c.procedure, c.arguments),
                                       length)}},
                cut);
            ASSERT_EQ(datagram_checks::xids(replies), (std::vector<uint32_t>{before, cut}))
                << c.name << ", " << length << " of " << whole.size() << " bytes";
            EXPECT_TRUE(replies[0].reply.success()) << c.name;
            EXPECT_EQ(replies[1].reply.reply_stat, 0u) << c.name << ", " << length << " bytes";
            EXPECT_EQ(replies[1].reply.accept_stat, wire::GARBAGE_ARGS)
                << c.name << ", " << length << " of " << whole.size() << " bytes";
        }
    }
}

// With several local addresses, each reply leaves from the address its call
// was sent to, also when calls to different addresses arrive back to back.
TEST_F(SelkdDatagrams, RepliesLeaveFromTheCalledAddress)
{
    sandbox::add_address("10.20.30.40/24");
    const std::vector<std::string> addresses{"127.0.0.1", sandbox::kHostAddress, "10.20.30.40"};

    datagram_checks::Peer peer("127.0.0.1");
    ASSERT_TRUE(peer.ok());
    std::vector<Outgoing> calls;
    std::vector<std::pair<uint32_t, std::string>> expected;
    for (int round = 0; round < 4; ++round)
        for (const std::string &a : addresses) {
            const uint32_t id = ++xid;
            calls.push_back({a, wire::build_call(id, kProg, 1, round % 2, {})});
            expected.push_back({id, a});
        }
    auto replies = datagram_checks::burst(peer, port, calls, expected.back().first);
    ASSERT_EQ(replies.size(), expected.size());
    for (size_t i = 0; i < replies.size(); ++i) {
        EXPECT_EQ(replies[i].reply.xid, expected[i].first);
        EXPECT_EQ(replies[i].source, expected[i].second) << "reply to xid " << replies[i].reply.xid;
        EXPECT_EQ(replies[i].source_port, port);
    }

    // A connected client, which only sees datagrams from the address it
    // called, gets its reply at every address.
    for (const std::string &a : addresses) {
        wire::Udp udp(a, port);
        auto reply = udp.call(kProg, 1, 0, {}, 2000);
        ASSERT_TRUE(reply) << "no reply at " << a;
        EXPECT_TRUE(reply->success());
    }
}

} // namespace
