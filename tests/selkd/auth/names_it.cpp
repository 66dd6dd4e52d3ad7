// Name services through the wire: procedures 4 (group name to gid), 5 (gids
// to group names), 6 (address to host name) and 7 (uids to user names).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth_it_support.h"
#include "sandbox.h"
#include "selkd_support.h"

using namespace auth_it;

namespace {

// Runs selkd's four name lookups against real account and host files and checks both the replies
// and the daemon's trace output. Each test gets a new daemon, started after the groups, users and
// hosts are written, because groups added later are not known to it. A test builds arguments with
// a wire::Writer or id_args, sends them through d.call and decodes the results with a wire::Reader
// or names_of. Names of over 32 characters are planted among the entries to reach the cases where
// no reply can be sent.
class SelkdNames : public testing::Test {
protected:
    void SetUp() override
    {
        write_fixture();
        sandbox::add_group("wheel2", 3001);                     // a second name for 3001
        sandbox::add_group(std::string(33, 'g'), 3333);         // too long for the wire
        sandbox::add_user({.name = std::string(33, 'u'), .uid = 3333, .gid = 3333,
                           .password = "x", .make_home = false});
        // The first name is 40 + 8 = 48 characters, over the limit of 32. The second line has an
        // alias, so that a test can tell which of the two names comes back.
        sandbox::append_file("/etc/hosts",
                             "127.0.4.4\t" + std::string(40, 'h') + ".example\n"
                             "127.0.5.5\tfive.example five\n");
        mountd = selkd_test::start_mount_standin({});
        ASSERT_GT(mountd.pid, 0);
        d = selkd_test::start_selkd({"-d", selkd_test::kSpool});
        ASSERT_EQ(d.status, 0) << d.out << d.err;
        ASSERT_TRUE(d.registered);
    }
    void TearDown() override { selkd_test::stop_selkd(d); }

    // The count is passed apart from the ids so that a test can make them disagree, as with a
    // count of 3 followed by two ids.
    static wire::Bytes id_args(std::int32_t count, const std::vector<std::int32_t> &ids)
    {
        wire::Writer w;
        w.i32(count);
        for (std::int32_t id : ids)
            w.i32(id);
        return w.bytes();
    }

    // The names of a procedure 5 or 7 reply: string<32> items, no count.
    static std::optional<std::vector<std::string>> names_of(const std::optional<wire::Reply> &r)
    {
        // A missing or unsuccessful reply gives nullopt, while a successful one without names
        // gives an empty vector. Comparing with Names{} therefore also proves that the call was
        // answered.
        if (!r || !r->success())
            return std::nullopt;
        wire::Reader in(r->results);
        std::vector<std::string> names;
        // With no count on the wire, the end of the results ends the list. The failed() test stops
        // the loop when a malformed string leaves bytes that cannot be read.
        while (in.remaining() > 0 && !in.failed())
            names.push_back(in.string(32));
        if (in.failed())
            return std::nullopt;
        return names;
    }

    selkd_test::MountStandin mountd;
    selkd_test::Selkd d;
};

using Names = std::vector<std::string>;

TEST_F(SelkdNames, GroupNameToGid)
{
    // The match is exact: a different case ("Pcusers") or a mere prefix ("pcuser") gives status 2.
    // The name of 32 characters is the longest that still decodes, so it is looked up and not
    // found.
    struct {
        std::string name;
        std::int32_t status;
        std::int32_t gid;
    } cases[] = {
        {"pcusers", 0, 3001},
        {"wheel2", 0, 3001},
        {"Pcusers", 2, 0},
        {"pcuser", 2, 0},
        {"", 2, 0},
        {std::string(32, 'x'), 2, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        wire::Writer w;
        w.string(c.name);
        std::optional<wire::Reply> r = d.call(4, w.bytes());
        ASSERT_TRUE(r && r->success());
        wire::Reader in(r->results);
        EXPECT_EQ(in.i32(), c.status);
        // The gid follows only a status of 0. After a status of 2 the results must already be at
        // their end.
        if (c.status == 0) {
            EXPECT_EQ(in.i32(), c.gid);
        }
        EXPECT_TRUE(in.at_end());
    }
    // One character over the limit fails while the arguments are decoded, so the answer is an RPC
    // error and not status 2.
    wire::Writer too_long;
    too_long.string(std::string(33, 'x'));
    std::optional<wire::Reply> r = d.call(4, too_long.bytes());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->accept_stat, wire::GARBAGE_ARGS);
}

TEST_F(SelkdNames, GidsToGroupNames)
{
    // An unknown gid comes back as its decimal number, in its place in the list. Gid 3001 has two
    // names, and pcusers is expected, not wheel2.
    EXPECT_EQ(names_of(d.call(5, id_args(4, {3001, 99999, 2001, 4020}))),
              (Names{"pcusers", "99999", "alicegrp", "g20"}));
    // The number is printed as unsigned 32 bits: -1 becomes 2^32 - 1 = 4294967295.
    EXPECT_EQ(names_of(d.call(5, id_args(1, {-1}))), (Names{"4294967295"}));
    EXPECT_EQ(names_of(d.call(5, id_args(0, {}))), Names{});
    // A count above 16, or negative, asks for nothing.
    EXPECT_EQ(names_of(d.call(5, id_args(17, std::vector<std::int32_t>(17, 3001)))), Names{});
    EXPECT_EQ(names_of(d.call(5, id_args(-1, {3001}))), Names{});
    // Sixteen is the largest count served, and repeated ids each get their own name.
    EXPECT_EQ(names_of(d.call(5, id_args(16, std::vector<std::int32_t>(16, 3002)))),
              Names(16, "projects"));

    // Groups made after the start are not known: their number comes back.
    sandbox::add_group("newer", 3900);
    EXPECT_EQ(names_of(d.call(5, id_args(1, {3900}))), (Names{"3900"}));

    // Fewer ids on the wire than the count says.
    std::optional<wire::Reply> short_list = d.call(5, id_args(3, {3001, 3002}));
    ASSERT_TRUE(short_list);
    EXPECT_EQ(short_list->accept_stat, wire::GARBAGE_ARGS);
    EXPECT_TRUE(d.wait_output("selkd: [create_spool] svc_getargs request failed\n"));

    // A name longer than 32 characters cannot be sent: no reply.
    EXPECT_FALSE(d.call(5, id_args(2, {3001, 3333}), 1500).has_value());
    // One name that is too long costs the whole reply, including the valid name of 3001. The next
    // call shows that the daemon goes on serving.
    EXPECT_TRUE(d.wait_output("selkd: [create_spool] (10) Can't reply to RPC call\n"));
    EXPECT_EQ(names_of(d.call(5, id_args(1, {3002}))), (Names{"projects"}));
}

TEST_F(SelkdNames, UidsToUserNames)
{
    // Unlike a gid, an unknown uid gives an empty string. This call also sets up the cache check
    // below: 2002 is found, 77777 is not.
    EXPECT_EQ(names_of(d.call(7, id_args(3, {2001, 77777, 2002}))),
              (Names{"alice", "", "bob"}));
    EXPECT_EQ(names_of(d.call(7, id_args(17, std::vector<std::int32_t>(17, 2001)))), Names{});

    // An unknown uid is asked for again next time; a known one stays cached
    // under the name it had.
    sandbox::add_user({.name = "late", .uid = 77777, .gid = 100, .password = "x",
                       .make_home = false});
    std::string passwd = sandbox::read_file("/etc/passwd").value();
    // The uid is part of the pattern so that only bob's own entry matches; the replacement then
    // changes just its first three characters.
    std::size_t at = passwd.find("bob:x:2002:");
    ASSERT_NE(at, std::string::npos);
    passwd.replace(at, 3, "robert");
    sandbox::write_file("/etc/passwd", passwd);
    EXPECT_EQ(names_of(d.call(7, id_args(2, {77777, 2002}))), (Names{"late", "bob"}));

    std::optional<wire::Reply> short_list = d.call(7, id_args(2, {2001}));
    ASSERT_TRUE(short_list);
    EXPECT_EQ(short_list->accept_stat, wire::GARBAGE_ARGS);
    EXPECT_TRUE(d.wait_output("selkd: [create_spool] svc_getargs failed\n"));

    EXPECT_FALSE(d.call(7, id_args(1, {3333}), 1500).has_value());
    EXPECT_TRUE(d.wait_output("selkd: [create_spool] (12) Can't reply to RPC call\n"));
}

TEST_F(SelkdNames, AuthenticationFeedsTheUserNameCache)
{
    std::optional<wire::Reply> r =
        d.call(3, auth_args(ip(sandbox::kHostAddress), 1, "x", credentials("alice", kAlicePassword)));
    ASSERT_EQ(parse_auth(r).status, 0);
    // Waiting for this line makes sure that the login has stored the name before procedure 7 asks
    // for it.
    ASSERT_TRUE(d.wait_output("selkd: [add_uid]  uid <2001>, name <alice>\n"));
    EXPECT_EQ(names_of(d.call(7, id_args(1, {2001}))), (Names{"alice"}));
    // Served from the cache: no password database lookup was traced for it.
    EXPECT_EQ(d.output().find("selkd: [get_ui_name] returns alice\n"), std::string::npos);
}

TEST_F(SelkdNames, AddressToHostName)
{
    struct {
        const char *address;
        const char *name;
    } cases[] = {
        {"127.0.1.1", "sandbox"},
        {"127.0.3.7", "far"},
        {"127.0.5.5", "five.example"},
        {"10.99.0.1", "10.99.0.1"},
        {"255.255.255.254", "255.255.255.254"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.address);
        wire::Writer w;
        w.u32(ip(c.address));
        std::optional<wire::Reply> r = d.call(6, w.bytes());
        ASSERT_TRUE(r && r->success());
        wire::Reader in(r->results);
        EXPECT_EQ(in.string(32), c.name);
        EXPECT_TRUE(in.at_end());
        EXPECT_TRUE(d.wait_output(std::string("selkd: [create_spool] remote = ") + c.name + "\n"));
    }
    wire::Writer w;
    w.u32(ip("127.0.4.4"));
    EXPECT_FALSE(d.call(6, w.bytes(), 1500).has_value());
    EXPECT_TRUE(d.wait_output("selkd: [create_spool] (11) Can't reply to RPC call\n"));
}

} // namespace
