// Authentication (procedure 3) through the wire: every reply site, the access
// options, the group lists and the trace.  selkd runs in the sandbox against
// the mount daemon stand-in (see selkd_support.h); accounts are the
// sandbox's own /etc/passwd, /etc/shadow and /etc/group with hashes made by
// the system's crypt.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth_it_support.h"
#include "sandbox.h"
#include "selkd_support.h"

using namespace auth_it;

namespace {

const std::string kOwn = sandbox::kHostAddress;   // 127.0.1.1, the first address of "sandbox"

class SelkdAuth : public testing::Test {
protected:
    // The files are written before any daemon runs, so a test that starts selkd at once finds the
    // accounts and the printer there. A failed assertion here keeps the test body from running at
    // all.
    void SetUp() override
    {
        write_fixture();
        // One printer under two names, lp and Laser, parted by a bar; the backslash carries the
        // entry on to the second line. The reply-site rows ask for it by either name.
        sandbox::write_file("/etc/printcap",
                            "# printers\nlp|Laser:\\\n\t:sd=/var/spool/lpd/lp:\n");
        mountd = selkd_test::start_mount_standin({});
        ASSERT_GT(mountd.pid, 0);
    }

    // Appends the spool directory behind the caller's options, so tests pass options only. The
    // checks are EXPECT, not ASSERT, because a function that returns a value cannot hold a fatal
    // gtest assertion; a failed start is therefore reported and the test goes on with what came
    // back.
    selkd_test::Selkd start(std::vector<std::string> args)
    {
        args.push_back(selkd_test::kSpool);
        selkd_test::Selkd d = selkd_test::start_selkd(args);
        EXPECT_EQ(d.status, 0) << d.out << d.err;
        EXPECT_TRUE(d.registered) << d.out << d.err;
        return d;
    }

    // The server argument is the address named inside the request, which the daemon judges; it
    // does not choose where the call is sent. Type 1 is a plain login, type 3 one for a printer,
    // whose name is then looked up.
    AuthResult auth(const selkd_test::Selkd &d, const std::string &server, std::int32_t type,
                    const std::string &device, const std::string &creds)
    {
        return parse_auth(d.call(3, auth_args(ip(server), type, device, creds)));
    }

    selkd_test::MountStandin mountd;
};

// One request and the reply it must get. Status 0 is a success, 1 a refusal and 2 an unknown
// printer; the redirect, 3, needs an access table and has its own test.
struct SiteCase {
    const char *name;
    std::string server;
    std::int32_t type;
    std::string device;
    std::string creds;
    std::int32_t status;
    const char *trace;   // level-1 line that tells the operator why, or null
};

TEST_F(SelkdAuth, EachReplySiteWithoutOptions)
{
    // An account without a password and a locked one.
    sandbox::add_user({.name = "nopw", .uid = 2101, .gid = 2101, .raw_hash = ""});
    // The part behind the exclamation mark is a real hash of "locked pw", and the row below sends
    // just that password. It must still be refused, so the prefix alone has to spoil the match.
    sandbox::add_user({.name = "locked", .uid = 2102, .gid = 2102,
                       .raw_hash = std::string("!").append(sandbox::make_hash("locked pw", sandbox::Hash::sha512))});
    // A single -d gives the level-1 trace that the rows compare with.
    selkd_test::Selkd d = start({"-d"});
    const std::string alice = credentials("alice", kAlicePassword);
    // Byte strings with NULs carry an explicit length, since a plain literal would end at its
    // first NUL. The two shortest rows use the account ab with password c: five bytes leave the
    // password empty and are refused, six hold the "c" and pass without a final NUL. The last row
    // pairs an unknown printer with a wrong password and expects 1, not 2, so the password is
    // judged before the printer.
    const SiteCase cases[] = {
        {"credentials of 5 bytes", kOwn, 1, "lpt1", std::string("\0\0ab\0", 5), 1, nullptr},
        {"credentials of 6 bytes, no final NUL", kOwn, 1, "lpt1", std::string("\0\0ab\0c", 6), 0,
         nullptr},
        {"own address", kOwn, 1, "lpt1", alice, 0, nullptr},
        {"loopback address of the same host", "127.0.0.1", 1, "lpt1", alice, 1, nullptr},
        {"another address on lo", "127.0.2.5", 1, "lpt1", alice, 1, nullptr},
        {"unknown user", kOwn, 1, "lpt1", credentials("mallory", "x"), 1,
         "selkd: [create_spool] getpwnam failed\n"},
        {"user name differs in case", kOwn, 1, "lpt1", credentials("Alice", kAlicePassword), 1,
         "selkd: [create_spool] getpwnam failed\n"},
        {"wrong password", kOwn, 1, "lpt1", credentials("alice", "wonder-land 7"), 1,
         "selkd: [create_spool] crypt request failed\n"},
        {"empty password", kOwn, 1, "lpt1", credentials("bob", ""), 1,
         "selkd: [create_spool] crypt request failed\n"},
        {"yescrypt", kOwn, 1, "lpt1", credentials("bob", kBobPassword), 0, nullptr},
        {"account without a password", kOwn, 1, "lpt1", credentials("nopw", ""), 1,
         "selkd: [create_spool] crypt request failed\n"},
        {"locked account", kOwn, 1, "lpt1", credentials("locked", "locked pw"), 1,
         "selkd: [create_spool] crypt request failed\n"},
        {"md5 hash in the password file", kOwn, 1, "lpt1", credentials("erin", "erin pw"), 0,
         nullptr},
        {"known printer", kOwn, 3, "Laser      ", alice, 0, nullptr},
        {"printer's other name", kOwn, 3, "lp", alice, 0, nullptr},
        {"unknown printer", kOwn, 3, "nope       ", alice, 2,
         "selkd: [create_spool] Printer nope not found\n"},
        {"printer in another case", kOwn, 3, "laser      ", alice, 2,
         "selkd: [create_spool] Printer laser not found\n"},
        {"the same device for a plain login", kOwn, 1, "laser      ", alice, 0, nullptr},
        {"printer request with a wrong password", kOwn, 3, "nope", credentials("alice", "x"), 1,
         nullptr},
    };
    for (const SiteCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Where the output stood before this request. Several rows expect the same line, for
        // example the getpwnam one twice running, so the search below starts here and an earlier
        // row's line cannot satisfy a later one.
        std::size_t before = d.output().size();
        AuthResult r = auth(d, c.server, c.type, c.device, c.creds);
        // Without an answer the other fields hold only their defaults, so the test ends here
        // instead of comparing them.
        ASSERT_TRUE(r.answered);
        EXPECT_TRUE(r.well_formed);
        EXPECT_EQ(r.status, c.status);
        if (c.trace != nullptr) {
            EXPECT_TRUE(d.wait_output(c.trace));
            EXPECT_NE(d.output().find(c.trace, before), std::string::npos);
        }
    }
    // The refusal of a wrong password is an ordinary reply: the daemon serves on.
    EXPECT_TRUE(sandbox::alive(d.daemon));
    EXPECT_EQ(auth(d, kOwn, 1, "x", credentials("alice", kAlicePassword)).status, 0);
    // Looks through the output of the whole run, so a failed reply in any of the rows above would
    // show here.
    EXPECT_EQ(d.output().find("Can't reply"), std::string::npos) << d.output();
    selkd_test::stop_selkd(d);
}

// Checks the identity and the group list that a success returns, with one user for each way the
// list can come out.
TEST_F(SelkdAuth, SuccessCarriesIdentityAndGroupList)
{
    selkd_test::Selkd d = start({});
    // Alice's primary group 2001 stands first in the group file but lists no members, so it is
    // passed over in the scan and added at the end: 3001, 3002, 2001. Bob is named in his own
    // primary group and gets it where the file has it, without a second copy. Carol's 4005 is the
    // fifth of her groups and so within the 16.
    struct {
        const char *user;
        const char *password;
        std::int32_t uid, gid;
        std::vector<std::int32_t> gids;
    } cases[] = {
        // database order, primary appended when absent
        {"alice", kAlicePassword, 2001, 2001, {3001, 3002, 2001}},
        // member of the own primary group: once, in its place
        {"bob", kBobPassword, 2002, 2002, {3001, 2002}},
        // 20 groups: the first 16, the primary among them
        {"carol", "carol pw", 2003, 4005,
         {4001, 4002, 4003, 4004, 4005, 4006, 4007, 4008, 4009, 4010, 4011, 4012, 4013, 4014,
          4015, 4016}},
        // 20 groups: the first 16, no room for the primary
        {"dave", "dave pw", 2004, 5000,
         {4001, 4002, 4003, 4004, 4005, 4006, 4007, 4008, 4009, 4010, 4011, 4012, 4013, 4014,
          4015, 4016}},
        // groups without members are never considered
        {"erin", "erin pw", 2005, 2005, {2005}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.user);
        AuthResult r = auth(d, kOwn, 1, "lpt1", credentials(c.user, c.password));
        ASSERT_TRUE(r.answered);
        EXPECT_TRUE(r.well_formed);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.uid, c.uid);
        EXPECT_EQ(r.gid, c.gid);
        // Compares whole lists, so order, length and duplicates count as well as the members.
        EXPECT_EQ(r.gids, c.gids);
    }
    selkd_test::stop_selkd(d);
}

// A user's group list is built at the first successful login and reused after that, while uid and
// gid are read again each time. Alice is served before the change and bob only after it, which
// shows both sides.
TEST_F(SelkdAuth, GroupListIsKeptAfterTheGroupDatabaseChanges)
{
    selkd_test::Selkd d = start({});
    AuthResult first = auth(d, kOwn, 1, "lpt1", credentials("alice", kAlicePassword));
    ASSERT_EQ(first.gids, (std::vector<std::int32_t>{3001, 3002, 2001}));

    // alice joins a new group and gets another primary group; bob, not yet
    // served, joins it too.
    sandbox::add_group("late", 3100, {"alice", "bob"});
    std::string passwd = sandbox::read_file("/etc/passwd").value();
    std::size_t at = passwd.find("alice:x:2001:2001:");
    ASSERT_NE(at, std::string::npos);
    // 18 is the length of "alice:x:2001:2001:", and the new text is just as long. Only the primary
    // group changes; the password still comes from the shadow file, so alice can log in as before.
    passwd.replace(at, 18, "alice:x:2001:3100:");
    sandbox::write_file("/etc/passwd", passwd);

    AuthResult again = auth(d, kOwn, 1, "lpt1", credentials("alice", kAlicePassword));
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.gid, 3100);   // identity from the password database of now
    // The kept list lacks 3100 although the same reply gives 3100 as gid.
    EXPECT_EQ(again.gids, first.gids);   // the list as first built

    AuthResult bob = auth(d, kOwn, 1, "lpt1", credentials("bob", kBobPassword));
    // Bob's list was not yet built, so it includes the new group, last because its line was added
    // at the end of the group file.
    EXPECT_EQ(bob.gids, (std::vector<std::int32_t>{3001, 2002, 3100}));
    selkd_test::stop_selkd(d);
}

// With -A the named server address is not judged, and an access table changes nothing, whether -s
// comes before or after it.
TEST_F(SelkdAuth, AnyAddressWithA)
{
    // A table that by itself refuses every address, so a success below can only come from -A.
    sandbox::write_file("/etc/selkd.table", "-0\n");
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-A"}, std::vector<std::string>{"-A", "-s", "/etc/selkd.table"},
          std::vector<std::string>{"-s", "/etc/selkd.table", "-A"}}) {
        selkd_test::Selkd d = start(args);
        for (const char *server : {"127.0.1.1", "127.0.0.1", "10.9.9.9", "0.0.0.0"}) {
            SCOPED_TRACE(server);
            EXPECT_EQ(auth(d, server, 1, "x", credentials("alice", kAlicePassword)).status, 0);
            // Lifting the address rule does not lift the password check.
            EXPECT_EQ(auth(d, server, 1, "x", credentials("alice", "bad")).status, 1);
        }
        selkd_test::stop_selkd(d);
    }
}

// Covers the table syntax first, through the messages at start, and then the decision for each
// kind of line, through requests.
TEST_F(SelkdAuth, AccessTable)
{
    sandbox::write_file("/etc/selkd.table",
                        "# server addresses PCs may name\n"
                        "+sandbox\n"
                        "-10.1.2\n"
                        "+10\n"
                        "=192.168 far\n"
                        "+0.0.1\n"
                        "= labnet\tsandbox  # moved to the main address\n"
                        "+11 # lab\n"
                        " +12\n"
                        "+nosuchhost\n"
                        "=13\n"
                        "*14\n"
                        "\n"
                        "=14 nosuchhost\n"
                        "+127.0.2\n"
                        "+link-local\n"
                        "-0\n");
    selkd_test::Selkd d = start({"-s", "/etc/selkd.table"});
    // Compares the complete start output, so lines that are accepted must stay silent. A comment
    // is taken after an = line with a new address but not after a + line, and an empty line is an
    // error where a comment line is not. The unknown host is reported twice, once as the address
    // and once as the new address.
    EXPECT_EQ(d.out,
              "selkd: [read_ips] syntax error, line ignored : +11 # lab\n"
              "selkd: [read_ips] syntax error, line ignored :  +12\n"
              "selkd: [read_ips] \"nosuchhost\" invalid address.\n"
              "selkd: [read_ips] syntax error, line ignored : =13\n"
              "selkd: [read_ips] syntax error, line ignored : *14\n"
              "selkd: [read_ips] syntax error, line ignored : \n"
              "selkd: [read_ips] \"nosuchhost\" invalid address.\n");

    const std::string alice = credentials("alice", kAlicePassword);
    const std::string unknown = credentials("nobody-here", "x");
    struct {
        const char *server;
        // A reference to one of the two strings above, which outlive the table.
        const std::string &creds;
        std::int32_t status;
        // Null where no redirect is expected; the address is then not compared.
        const char *new_address;
    } cases[] = {
        {"127.0.1.1", alice, 0, nullptr},        // host name: its first address
        {"127.0.1.2", alice, 1, nullptr},        // ... and that one only (falls to -0)
        {"10.1.2.200", alice, 1, nullptr},       // three-part network, refused
        {"10.1.3.1", alice, 0, nullptr},         // one-part network
        {"10.1.3.1", unknown, 1, nullptr},       // '+' goes on to the user check
        {"192.168.77.1", alice, 3, "127.0.3.7"}, // '=' with a host as new address
        {"192.168.77.1", unknown, 3, "127.0.3.7"}, // ... whoever asks
        {"192.169.0.1", alice, 1, nullptr},
        {"1.200.3.4", alice, 0, nullptr},        // 0.0.1 is network 1
        {"172.16.5.5", alice, 3, "127.0.1.1"},   // network name, comment after '='
        {"172.17.0.1", alice, 1, nullptr},
        {"11.0.0.1", alice, 1, nullptr},         // its line was ignored
        {"12.0.0.1", alice, 1, nullptr},
        {"127.0.2.5", alice, 0, nullptr},
        {"169.254.3.3", alice, 0, nullptr},      // network written out in full
        {"169.255.0.1", alice, 1, nullptr},
        {"8.8.8.8", alice, 1, nullptr},          // -0 refuses the rest
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.server);
        AuthResult r = auth(d, c.server, 1, "x", c.creds);
        ASSERT_TRUE(r.answered);
        EXPECT_TRUE(r.well_formed);
        EXPECT_EQ(r.status, c.status);
        if (c.new_address != nullptr) {
            EXPECT_EQ(r.new_address, ip(c.new_address));
        }
    }
    selkd_test::stop_selkd(d);
}

// A table without entries differs from having no table: it refuses even the host's own address.
TEST_F(SelkdAuth, EmptyTableRefusesEverythingAndASecondFileFollowsTheFirst)
{
    sandbox::write_file("/etc/comments.table", "# nothing\n# here\n");
    sandbox::write_file("/etc/more.table", "+127.0.1.1\n");
    {
        selkd_test::Selkd d = start({"-s", "/etc/comments.table"});
        // Comment lines alone draw no message.
        EXPECT_EQ(d.out, "");
        for (const char *server : {"127.0.1.1", "0.0.0.0", "10.0.0.1"})
            EXPECT_EQ(auth(d, server, 1, "x", credentials("alice", kAlicePassword)).status, 1);
        selkd_test::stop_selkd(d);
    }
    {
        selkd_test::Selkd d = start({"-s", "/etc/comments.table", "-s", "/etc/more.table"});
        EXPECT_EQ(auth(d, kOwn, 1, "x", credentials("alice", kAlicePassword)).status, 0);
        EXPECT_EQ(auth(d, "127.0.2.5", 1, "x", credentials("alice", kAlicePassword)).status, 1);
        selkd_test::stop_selkd(d);
    }
}

// Calls the harness directly, because start() expects a clean exit status and a registration, and
// neither happens here.
TEST_F(SelkdAuth, MissingTableFileEndsTheStart)
{
    selkd_test::SelkdOptions options;
    options.expect_registration = false;
    selkd_test::Selkd d =
        selkd_test::start_selkd({"-s", "/etc/no-such.table", selkd_test::kSpool}, options);
    EXPECT_EQ(d.status, 1);
    EXPECT_EQ(d.out, "selkd: [read_ips] \"/etc/no-such.table\" file not found.\n");
    EXPECT_FALSE(d.registered);
}

// Arguments that do not decode must get a GARBAGE_ARGS reply rather than silence, and must leave
// the daemon able to serve the next request.
TEST_F(SelkdAuth, UndecodableRequests)
{
    selkd_test::Selkd d = start({"-d"});
    const std::string alice = credentials("alice", kAlicePassword);
    // The long credentials are alice's valid 22 bytes filled up with 43 more, so their length is
    // the only thing wrong with them.
    struct {
        const char *name;
        wire::Bytes args;
    } cases[] = {
        {"device padded with NUL", auth_args(ip(kOwn), 3, std::string("lp\0\0\0\0\0\0\0\0\0", 11), alice)},
        {"device field of 13 bytes", auth_args(ip(kOwn), 1, "abcdefghijklm", alice)},
        {"credentials of 65 bytes", auth_args(ip(kOwn), 1, "x", alice + std::string(65 - alice.size(), 'z'))},
        {"no credentials", [] {
             // Stops after the device field, so the decoder runs out of bytes where the
             // credentials should begin.
             wire::Writer w;
             w.u32(ip(kOwn)).i32(1).string("x");
             return w.bytes();
         }()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<wire::Reply> reply = d.call(3, c.args);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->accept_stat, wire::GARBAGE_ARGS);
    }
    // Field of 12 bytes: the twelfth is dropped; 4 bytes without a space.
    EXPECT_EQ(auth(d, kOwn, 3, "Laser      X", alice).status, 0);
    // The name is matched whole: "Lase" does not find Laser.
    EXPECT_EQ(auth(d, kOwn, 3, "Lase", alice).status, 2);
    EXPECT_TRUE(d.wait_output("selkd: Device name  : Lase\n"));
    EXPECT_TRUE(sandbox::alive(d.daemon));
    selkd_test::stop_selkd(d);
}

// Runs the same three logins at both trace levels: a success, a wrong password and an unknown
// printer.
TEST_F(SelkdAuth, TraceShowsTheUserAndNeverThePassword)
{
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-d"}, std::vector<std::string>{"-d", "-d"}}) {
        SCOPED_TRACE(args.size());
        selkd_test::Selkd d = start(args);
        EXPECT_EQ(auth(d, kOwn, 1, "lpt1", credentials("alice", kAlicePassword)).status, 0);
        EXPECT_EQ(auth(d, kOwn, 1, "lpt1", credentials("alice", "Guess-Word 8")).status, 1);
        EXPECT_EQ(auth(d, kOwn, 3, "nope", credentials("bob", kBobPassword)).status, 2);
        ASSERT_TRUE(d.wait_output("Printer nope not found"));
        // Stopping the daemon before reading its output matters for the absence checks below,
        // which mean something only on the full text.
        selkd_test::stop_selkd(d);
        std::string out = d.output();
        // Searched as one string, so the six lines must follow each other with nothing in between.
        EXPECT_NE(out.find("selkd: [xdr_auth_request] called\n"
                           "selkd: Link to 127:0:1:1\n"
                           "selkd: Request type : 1\n"
                           "selkd: Device name  : lpt1\n"
                           "selkd: Username     : alice\n"
                           "selkd: [xdr_auth_request] returns (1)\n"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("selkd: Username     : bob\n"), std::string::npos);
        // Beside whole passwords the list holds pieces of them, "Wonder" from alice's and
        // "yescrypt" from bob's, so a password that is cut short is caught too.
        for (const char *secret : {kAlicePassword, "Guess-Word", kBobPassword, "Wonder", "yescrypt"})
            EXPECT_EQ(out.find(secret), std::string::npos) << secret;
        // The second -d adds the identity line, with alice's three groups counted, and the xdr_pw
        // line; with one -d the latter must be absent.
        if (args.size() == 2) {
            EXPECT_NE(out.find("selkd: uid = 2001, gid = 2001, gids = 3\n"), std::string::npos);
            EXPECT_NE(out.find("selkd: [xdr_pw] returns (1)\n"), std::string::npos);
        } else {
            EXPECT_EQ(out.find("selkd: [xdr_pw] returns (1)\n"), std::string::npos);
        }
    }
}

} // namespace
