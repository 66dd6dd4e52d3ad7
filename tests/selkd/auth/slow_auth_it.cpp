// selkd's authentications while their password checks run away from the
// service loop, through the wire: a PC whose check is slow holds no other
// PC's locks up, authentications sent at once each get the reply they get
// one after another, and a retransmitted one is checked once.  Hashes are
// made by the system's crypt; the slow one is yescrypt at a high cost, so
// that the order of the replies shows which request waited for which.
#include <gtest/gtest.h>
#include <poll.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "auth_it_support.h"
#include "sandbox.h"
#include "selkd_support.h"

using namespace auth_it;

namespace {

const std::string kOwn = sandbox::kHostAddress;
const std::string kSlowPassword = "Slow Pass 1";

// The cost of a yescrypt hash whose check takes a good part of a second.
constexpr unsigned long kSlowCost = 9;

bool readable(int fd)
{
    struct pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

wire::Bytes auth_call(uint32_t xid, const std::string &user, const std::string &password,
                      int32_t type = 1, const std::string &device = "lpt1")
{
    return wire::build_call(xid, selkd_test::kProgram, selkd_test::kVersion, 3,
                            auth_args(ip(kOwn), type, device, credentials(user, password)));
}

class SelkdSlowAuth : public testing::Test {
protected:
    void SetUp() override
    {
        write_fixture();
        sandbox::add_user({.name = "slowpoke", .uid = 2101, .gid = 2101, .password = kSlowPassword,
                           .raw_hash = sandbox::make_hash(kSlowPassword, sandbox::Hash::yescrypt,
                                                          kSlowCost)});
        sandbox::write_file("/etc/printcap", "lp:\\\n\t:sd=/var/spool/lpd/lp:\n");
        for (int i = 2; i <= 8; ++i)
            sandbox::add_address("127.0.0." + std::to_string(i) + "/8");
        mountd = selkd_test::start_mount_standin({});
        ASSERT_GT(mountd.pid, 0);
        d = selkd_test::start_selkd({selkd_test::kSpool});
        ASSERT_EQ(d.status, 0) << d.out << d.err;
        ASSERT_TRUE(d.registered) << d.out << d.err;
    }
    void TearDown() override { selkd_test::stop_selkd(d); }

    long count_line(const std::string &line) const
    {
        long n = 0;
        std::istringstream in(d.output());
        std::string l;
        while (std::getline(in, l))
            n += l == line ? 1 : 0;
        return n;
    }

    selkd_test::MountStandin mountd;
    selkd_test::Selkd d;
};

// Procedures 22 and 24 on a range of one file.
wire::Bytes lock_call(uint32_t xid, uint32_t proc, int32_t cookie)
{
    wire::Writer w;
    const wire::Bytes handle(32, 0x42);
    if (proc == 22)
        w.i32(0).i32(cookie).i32(0).i32(0).string("PC3").opaque(handle).opaque({}).i32(0).u32(100).u32(10);
    else
        w.i32(0).i32(cookie).string("PC3").opaque(handle).opaque({}).i32(0).u32(100).u32(10);
    return wire::build_call(xid, selkd_test::kProgram, selkd_test::kVersion, proc, w.bytes());
}

TEST_F(SelkdSlowAuth, LocksAreServedWhileACheckRuns)
{
    wire::Udp slow("127.0.0.1", d.port, "127.0.0.2");
    wire::Udp other("127.0.0.1", d.port, "127.0.0.3");
    ASSERT_TRUE(slow.ok() && other.ok());
    ASSERT_TRUE(slow.send(auth_call(900, "slowpoke", kSlowPassword)));
    for (int i = 0; i < 20; ++i) {
        for (uint32_t proc : {22u, 24u}) {
            const uint32_t xid = 1000 + static_cast<uint32_t>(i) * 2 + (proc == 24);
            ASSERT_TRUE(other.send(lock_call(xid, proc, 70 + i)));
            const auto r = other.reply_to(xid, 3000);
            ASSERT_TRUE(r && r->success()) << i << " " << proc;
        }
    }
    EXPECT_FALSE(readable(slow.fd())) << "the slow authentication was answered before the locks";
    const AuthResult a = parse_auth(slow.reply_to(900));
    ASSERT_TRUE(a.answered && a.well_formed);
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.uid, 2101);
    EXPECT_EQ(a.gid, 2101);
}

// Authentications of every outcome, sent together from several PCs, get
// byte for byte the replies that they get one after another.
TEST_F(SelkdSlowAuth, AuthenticationsSentTogetherGetTheirOwnReplies)
{
    struct Case {
        std::string user, password;
        int32_t type;
        std::string device;
        std::string from;
    };
    const std::vector<Case> cases = {
        {"alice", kAlicePassword, 1, "lpt1", "127.0.0.2"},
        {"bob", kBobPassword, 3, "lp", "127.0.0.3"},
        {"bob", "not bob's", 1, "lpt1", "127.0.0.4"},
        {"nobody-here", "anything", 1, "lpt1", "127.0.0.5"},
        {"alice", kAlicePassword, 3, "nosuchlp", "127.0.0.6"},
        {"carol", "wrong", 1, "lpt1", "127.0.0.7"},
        {"slowpoke", kSlowPassword, 1, "lpt1", "127.0.0.8"},
    };
    std::vector<wire::Bytes> alone;
    for (const Case &c : cases) {
        wire::Udp pc("127.0.0.1", d.port, c.from);
        ASSERT_TRUE(pc.send(auth_call(77, c.user, c.password, c.type, c.device)));
        const auto r = pc.reply_to(77);
        ASSERT_TRUE(r) << c.user;
        alone.push_back(r->raw);
    }
    for (int round = 0; round < 2; ++round) {
        std::vector<std::unique_ptr<wire::Udp>> pcs;
        for (const Case &c : cases)
            pcs.push_back(std::make_unique<wire::Udp>("127.0.0.1", d.port, c.from));
        for (size_t i = 0; i < cases.size(); ++i)
            ASSERT_TRUE(pcs[i]->send(
                auth_call(77, cases[i].user, cases[i].password, cases[i].type, cases[i].device)));
        for (size_t i = 0; i < cases.size(); ++i) {
            const auto r = pcs[i]->reply_to(77);
            ASSERT_TRUE(r) << cases[i].user << " round " << round;
            EXPECT_EQ(wire::hex(r->raw), wire::hex(alone[i])) << cases[i].user << " round " << round;
        }
    }
}

TEST_F(SelkdSlowAuth, RetransmissionOfAnAuthenticationInProgressIsDropped)
{
    wire::Udp pc("127.0.0.1", d.port, "127.0.0.2");
    ASSERT_TRUE(pc.ok());
    const wire::Bytes call = auth_call(4242, "slowpoke", "not it");
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(pc.send(call));
    const AuthResult first = parse_auth(pc.reply_to(4242));
    ASSERT_TRUE(first.answered);
    EXPECT_EQ(first.status, 1);
    const auto null_reply = pc.call(selkd_test::kProgram, selkd_test::kVersion, 0, {});
    ASSERT_TRUE(null_reply && null_reply->success());
    EXPECT_FALSE(readable(pc.fd()));
    EXPECT_EQ(count_line("selkd: [proc_auth] authentication from 127.0.0.2 failed: wrong password"), 1)
        << d.output();

    // Sent again after its reply, the same call is a new request.
    ASSERT_TRUE(pc.send(call));
    const AuthResult again = parse_auth(pc.reply_to(4242));
    ASSERT_TRUE(again.answered);
    EXPECT_EQ(again.status, 1);
}

} // namespace
