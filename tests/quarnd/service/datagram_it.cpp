// quarnd's UDP path from outside: calls cut short inside their header or
// their arguments, and the address replies leave from.  The real daemon,
// started by hand in the sandbox with the real rpcbind.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "datagram_checks.h"
#include "rpc.h"
#include "sandbox.h"

namespace {

using namespace std::chrono_literals;
using datagram_checks::Outgoing;
using wire::Bytes;
using wire::Writer;

constexpr uint32_t kProg = 150001;

// Starts quarnd by hand and gives its UDP port, 0 when it did not come up.
uint16_t start_quarnd()
{
    pid_t parent = sandbox::spawn({sandbox::daemon_path("quarnd")});
    auto status = sandbox::wait_for(parent, 10s);
    if (!status || sandbox::exit_code(*status) != 0)
        return 0;
    uint16_t port = 0;
    sandbox::wait_until(
        [&] {
            auto dump = wire::pmap_dump();
            if (!dump)
                return false;
            for (const wire::Mapping &m : wire::mappings_of(*dump, kProg))
                if (m.vers == 2 && m.prot == wire::IPPROTO_UDP_)
                    port = static_cast<uint16_t>(m.port);
            if (port == 0)
                return false;
            wire::Udp udp("127.0.0.1", port);
            return udp.call(kProg, 2, 0, {}, 200).has_value();
        },
        10s);
    return port;
}

wire::AuthUnix unix_credential()
{
    wire::AuthUnix cred;
    cred.machine = "pc-with-a-long-name";
    cred.uid = 1000;
    cred.gid = 100;
    cred.gids = {100, 24, 25};
    return cred;
}

class QuarndDatagrams : public ::testing::Test {
protected:
    void SetUp() override
    {
        port = start_quarnd();
        ASSERT_NE(port, 0) << "quarnd did not come up";
    }
    uint16_t port = 0;
    uint32_t xid = 0x51000000;
};

// A datagram cut anywhere inside the call header gets no reply, even right
// after a longer call whose bytes are still in the daemon's buffer; the
// call after it is answered.
TEST_F(QuarndDatagrams, CallCutInsideItsHeaderGetsNoReply)
{
    datagram_checks::Peer peer;
    ASSERT_TRUE(peer.ok());
    struct credential_case {
        const char *name;
        std::optional<wire::AuthUnix> credential;
    };
    const credential_case cases[] = {{"AUTH_NONE", std::nullopt}, {"AUTH_UNIX", unix_credential()}};
    for (const credential_case &c : cases) {
        for (uint32_t version : {1u, 2u}) {
            const Bytes probe = wire::build_call(++xid, kProg, version, 0, {}, c.credential);
            const size_t header = datagram_checks::header_length(probe);
            ASSERT_EQ(header, probe.size());
            for (size_t length = 1; length < header; ++length) {
                const uint32_t before = ++xid, cut = ++xid, after = ++xid;
                const Bytes cut_call = wire::build_call(cut, kProg, version, 0, {}, c.credential);
                auto replies = datagram_checks::burst(
                    peer, port,
                    {{"127.0.0.1", wire::build_call(before, kProg, version, 0, {}, c.credential)},
                     {"127.0.0.1", datagram_checks::cut(cut_call, length)},
                     {"127.0.0.1", wire::build_call(after, kProg, version, 0, {}, c.credential)}},
                    after);
                EXPECT_EQ(datagram_checks::xids(replies), (std::vector<uint32_t>{before, after}))
                    << c.name << " version " << version << ", " << length << " of " << header
                    << " header bytes";
                for (const auto &r : replies)
                    EXPECT_TRUE(r.reply.success());
            }
        }
    }
}

// A header that decodes with arguments cut short gets GARBAGE_ARGS, at
// every length from the end of the header to one byte short of the whole
// call, right after the whole call has been answered.
TEST_F(QuarndDatagrams, ArgumentsCutShortGetGarbageArgs)
{
    datagram_checks::Peer peer;
    ASSERT_TRUE(peer.ok());
    struct procedure_case {
        const char *name;
        uint32_t version, procedure;
        Bytes arguments;
    };
    const procedure_case cases[] = {
        {"V2_SERVER_INFO", 2, 1, Writer().string("client 1.0").string("a comment").bytes()},
        {"V2_RESERVED_9", 2, 9,
         Writer().string("lp").string("pc1").string("ann").string("17").i32(3).string("x").bytes()},
    };
    for (const procedure_case &c : cases) {
        const Bytes whole = wire::build_call(0, kProg, c.version, c.procedure, c.arguments);
        const size_t header = datagram_checks::header_length(whole);
        for (size_t length = header; length < whole.size(); ++length) {
            const uint32_t before = ++xid, cut = ++xid;
            auto replies = datagram_checks::burst(
                peer, port,
                {{"127.0.0.1", wire::build_call(before, kProg, c.version, c.procedure, c.arguments)},
                 {"127.0.0.1",
                  datagram_checks::cut(
                      wire::build_call(cut, kProg, c.version, c.procedure, c.arguments), length)}},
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
TEST_F(QuarndDatagrams, RepliesLeaveFromTheCalledAddress)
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
            calls.push_back({a, wire::build_call(id, kProg, 1 + round % 2, 0, {})});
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
        auto reply = udp.call(kProg, 2, 0, {}, 2000);
        ASSERT_TRUE(reply) << "no reply at " << a;
        EXPECT_TRUE(reply->success());
    }
}

} // namespace
