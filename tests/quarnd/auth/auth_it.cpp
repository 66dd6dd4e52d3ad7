// quarnd's login procedures and identity mapping, through the wire, against
// accounts in the sandbox's own password, shadow and group files with hashes
// made by the system's crypt.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "quarnd_client.h"

using namespace quarnd_client;
using sandbox::Hash;
using sandbox::User;

namespace {

// The tests add accounts to the sandbox's account files, start the daemon, send it login calls of
// both protocol versions and compare the status, ids, groups and comment that come back. Accounts
// and configuration are written before the daemon starts, and the ports in the returned Daemon
// direct the clients. The constants are the exact comments a version 2 reply may carry, while for
// version 1 only status and ids are compared. Other checks read the captured system log and the
// daemon's entries under /proc, to see what it logs, which umask it has and what stays in its
// memory.
const char *const kNoComment = "No comment";
const char *const kAccountExpired = "This account may no longer be used.";
const char *const kPasswordExpired = "The password for this account has expired.";
const char *const kWarning = "The password for this account will shortly expire. Please change it.";
const char *const kNoAccess = "No access via quarnd to this account.";

Daemon started()
{
    const auto d = start_daemon();
    if (!d) {
        // ADD_FAILURE records the failure without returning. The ASSERT macros cannot be used
        // here, because they return no value and so need a void function.
        ADD_FAILURE() << "quarnd did not start";
        return {};
    }
    return *d;
}

void expect_refused_v1(const std::optional<LoginV1> &r, const std::string &why)
{
    // This ASSERT leaves only the helper when no reply came. The calling test goes on with its
    // next check, which is why each message carries the reason text.
    ASSERT_TRUE(r) << why;
    EXPECT_EQ(r->status, 2) << why;
    EXPECT_EQ(r->uid, kFailedId) << why;
    EXPECT_EQ(r->gid, kFailedId) << why;
}

void expect_refused_v2(const std::optional<LoginV2> &r, const std::string &comment,
                       const std::string &why)
{
    ASSERT_TRUE(r) << why;
    EXPECT_EQ(r->status, 2) << why;
    EXPECT_EQ(r->uid, kFailedId) << why;
    EXPECT_EQ(r->gid, kFailedId) << why;
    // A refusal must not reveal anything about the account, so the groups and the home directory
    // are checked to be empty as well as the ids.
    EXPECT_TRUE(r->groups.empty()) << why;
    EXPECT_EQ(r->home, "") << why;
    EXPECT_EQ(r->comment, comment) << why;
}

// No message of the daemon may carry a user's clear password or name.
void expect_log_free_of(const std::vector<std::string> &secrets)
{
    // This is a substring search, so a secret inside a longer message is found too. The secrets
    // passed in must be distinctive enough not to turn up in a message by chance.
    for (const sandbox::LogRecord &rec : sandbox::syslog_records()) {
        for (const std::string &s : secrets)
            EXPECT_EQ(rec.raw.find(s), std::string::npos) << "logged: " << rec.raw;
    }
}

TEST(QuarndLogin, GoodLoginWithEachHashMethodOnBothVersions)
{
    struct Account {
        std::string name;
        Hash hash;
        std::string raw_hash_command;  // a hash made by another system tool
    } accounts[] = {
        {"yes1", Hash::yescrypt, ""},   {"sha512u", Hash::sha512, ""},
        {"sha256u", Hash::sha256, ""},  {"md5user", Hash::md5, ""},
        {"bcryptu", Hash::bcrypt, ""},  {"desuser", Hash::des, ""},
        {"osslsha", Hash::sha512, "openssl passwd -6 -stdin"},
        {"osslmd5", Hash::md5, "openssl passwd -1 -stdin"},
        {"mkpyes", Hash::yescrypt, "mkpasswd -m yescrypt -s"},
    };
    // Nine characters, of which traditional DES crypt uses only the first eight. A wrong password
    // that differed only in the final 7 would still match under DES, so the wrong one below
    // changes the first character.
    const std::string password = "Pc-Login7";
    uid_t uid = 2001;
    for (const Account &a : accounts) {
        // The gid is kept apart from the uid (2001 gets 2501), so a reply with the two swapped or
        // copied would be noticed.
        User u{.name = a.name, .uid = uid, .gid = 500 + uid, .password = password, .hash = a.hash};
        if (!a.raw_hash_command.empty()) {
            // The tool reads the password from its standard input, as one line, and prints the
            // finished hash.
            const auto made = sandbox::run_command({"/bin/sh", "-c", a.raw_hash_command},
                                                   password + "\n");
            ASSERT_EQ(made.exit(), 0) << a.raw_hash_command << made.err;
            std::string hash = made.out;
            // The tool ends its output with a newline, which would split the account's line in the
            // file if it became part of the hash.
            while (!hash.empty() && hash.back() == '\n')
                hash.pop_back();
            u.raw_hash = hash;
        }
        sandbox::add_user(u);
        ++uid;
    }
    const Daemon d = started();
    wire::Udp udp("127.0.0.1", d.udp_port);
    wire::Tcp tcp("127.0.0.1", d.tcp_port);
    ASSERT_TRUE(tcp.ok());

    // Numbering starts again at 2001, so the loop has to visit the accounts in the order in which
    // they were added.
    uid = 2001;
    for (const Account &a : accounts) {
        const auto v1 = login_v1(udp, a.name, password);
        ASSERT_TRUE(v1) << a.name;
        EXPECT_EQ(v1->status, 0) << a.name;
        EXPECT_EQ(v1->uid, uid) << a.name;
        EXPECT_EQ(v1->gid, 500 + uid) << a.name;

        const auto v2 = login_v2(udp, a.name, password);
        ASSERT_TRUE(v2) << a.name;
        EXPECT_EQ(v2->status, 0) << a.name;
        EXPECT_EQ(v2->uid, uid) << a.name;
        EXPECT_EQ(v2->gid, 500 + uid) << a.name;
        EXPECT_TRUE(v2->groups.empty()) << a.name;
        EXPECT_EQ(v2->home, "") << a.name;
        EXPECT_EQ(v2->comment, kNoComment) << a.name;

        // The same arguments go over TCP, on one connection that stays open for all the accounts.
        const auto over_tcp =
            parse_login_v2(tcp.call(kProg, kV2, kV2Login, login_v2_args(a.name, password)));
        ASSERT_TRUE(over_tcp) << a.name;
        EXPECT_EQ(over_tcp->status, 0) << a.name;
        EXPECT_EQ(over_tcp->uid, uid) << a.name;

        // The first character changed: wrong for every method, DES included.
        expect_refused_v1(login_v1(udp, a.name, "pc-Login7"), a.name + " wrong v1");
        expect_refused_v2(login_v2(udp, a.name, "pc-Login7"), kNoComment, a.name + " wrong v2");
        ++uid;
    }
    expect_log_free_of({password});
}

// Every way lookup_account refuses or warns: the message on version 2, the
// same refusal without a message on version 1.
TEST(QuarndLogin, RefusalsWarningsAndTheirMessages)
{
    // Shadow dates are whole days since 1 January 1970. An account expiring today still works, and
    // one that expired yesterday does not. With max_days 30, a password changed 30 days ago is
    // accepted and one changed 31 days ago has expired. One changed 27 days ago has 3 days left,
    // which is inside a warn_days of 7, so the warning appears. A max_days that is empty or 0
    // neither expires the password nor warns.
    const long today = sandbox::today_days();
    const std::string pw = "Correct-Horse9";
    // The rows pin down both ends of the accepted uids: 100 and 60003 are refused, 101 and 60002
    // are let in. An empty shell is acceptable by itself, so with uid 100 it is the uid that
    // decides. The warning row with a wrong password shows that the comment is sent even when the
    // login fails, whereas a refused shell gives only the neutral comment.
    struct Case {
        User user;
        std::string typed;       // password sent
        bool ok;                 // login succeeds
        std::string comment;     // version-2 comment
    } cases[] = {
        {{.name = "plain", .uid = 3001}, pw, true, kNoComment},
        {{.name = "wrongpw", .uid = 3002}, "Correct-Horse8", false, kNoComment},
        {{.name = "emptytyped", .uid = 3003}, "", false, kNoComment},
        {{.name = "expyday", .uid = 3004, .expire_day = today - 1}, pw, false, kAccountExpired},
        {{.name = "exptoday", .uid = 3005, .expire_day = today}, pw, true, kNoComment},
        {{.name = "expzero", .uid = 3006, .expire_day = 0}, pw, true, kNoComment},
        // An empty field is what the shadow interface reports as -1.
        {{.name = "expempty", .uid = 3007, .last_change = today - 3}, pw, true, kNoComment},
        {{.name = "limittoday", .uid = 3008, .last_change = today - 30, .max_days = 30}, pw, true,
         kNoComment},
        {{.name = "pwexpired", .uid = 3009, .last_change = today - 31, .max_days = 30}, pw, false,
         kPasswordExpired},
        {{.name = "warned", .uid = 3010, .last_change = today - 27, .max_days = 30, .warn_days = 7},
         pw, true, kWarning},
        {{.name = "warnedbad", .uid = 3011, .last_change = today - 27, .max_days = 30,
          .warn_days = 7},
         "nope", false, kWarning},
        {{.name = "maxempty", .uid = 3012, .last_change = today - 999, .warn_days = 7},
         pw, true, kNoComment},
        {{.name = "maxzero", .uid = 3013, .last_change = today - 999, .max_days = 0,
          .warn_days = 7},
         pw, true, kNoComment},
        {{.name = "noshadow", .uid = 3014, .shadow = false}, pw, false, kNoComment},
        {{.name = "falseshell", .uid = 3015, .shell = "/bin/false"}, pw, false, kNoComment},
        {{.name = "nologin", .uid = 3016, .shell = "/usr/sbin/nologin"}, pw, false, kNoComment},
        {{.name = "shorthell", .uid = 3017, .shell = "h"}, pw, false, kNoComment},
        {{.name = "cshuser", .uid = 3018, .shell = "/bin/csh"}, pw, true, kNoComment},
        {{.name = "bashuser", .uid = 3019, .shell = "/bin/bash"}, pw, true, kNoComment},
        {{.name = "noshell", .uid = 3020, .shell = ""}, pw, true, kNoComment},
        {{.name = "noshell100", .uid = 100, .shell = ""}, pw, false, kNoAccess},
        {{.name = "uid100", .uid = 100}, pw, false, kNoAccess},
        {{.name = "uid101", .uid = 101}, pw, true, kNoComment},
        {{.name = "uid60002", .uid = 60002}, pw, true, kNoComment},
        {{.name = "uid60003", .uid = 60003}, pw, false, kNoAccess},
        {{.name = "toor", .uid = 0, .gid = 0}, pw, false, kNoAccess},
        {{.name = "locked", .uid = 3021, .raw_hash = "!"}, "!", false, kNoComment},
        {{.name = "starred", .uid = 3022, .raw_hash = "*"}, "*", false, kNoComment},
        // Expired and outside the ranges: the expiry message decides.
        {{.name = "expuid50", .uid = 50, .expire_day = today - 3}, pw, false, kAccountExpired},
    };
    for (Case &c : cases) {
        // 1000 marks a row that gave no gid; such a row gets its uid as gid, while an explicit gid
        // such as 0 stays. The loop works on references, so the gid comparison further down sees
        // the adjusted value.
        c.user.gid = c.user.gid == 1000 ? c.user.uid : c.user.gid;
        // Every account gets the same password, whatever the row types. Rows with a raw_hash have
        // that text stored instead, which no password can match.
        c.user.password = pw;
        sandbox::add_user(c.user);
    }
    // All the refusals come from one address, more of them in a row than
    // the guessing guard lets through by default.
    sandbox::write_file("/etc/quarnd.conf", "guessfailures 100\n");
    // Sixteen refused rows on two versions, plus the unknown user on both, make 34 refusals in
    // all, well below the 100 set here.
    const Daemon d = started();
    wire::Udp udp("127.0.0.1", d.udp_port);

    for (const Case &c : cases) {
        const std::string &why = c.user.name;
        const auto v1 = login_v1(udp, c.user.name, c.typed);
        const auto v2 = login_v2(udp, c.user.name, c.typed);
        if (c.ok) {
            ASSERT_TRUE(v1 && v2) << why;
            EXPECT_EQ(v1->status, 0) << why;
            EXPECT_EQ(v1->uid, c.user.uid) << why;
            EXPECT_EQ(v2->status, 0) << why;
            EXPECT_EQ(v2->uid, c.user.uid) << why;
            EXPECT_EQ(v2->gid, c.user.gid) << why;
            EXPECT_EQ(v2->comment, c.comment) << why;
        } else {
            expect_refused_v1(v1, why);
            expect_refused_v2(v2, c.comment, why);
        }
    }
    // A user without any account.
    expect_refused_v1(login_v1(udp, "nosuchuser", pw), "unknown v1");
    // The reply for an unknown user is the same as for a wrong password, so a client cannot tell
    // from it whether the name exists. Only the log line below makes the difference.
    expect_refused_v2(login_v2(udp, "nosuchuser", pw), kNoComment, "unknown v2");

    // Refusals leave nothing in the system log but the line of the failed
    // login, which names the client's address and the kind of failure.
    for (const sandbox::LogRecord &rec : sandbox::syslog_records("quarnd")) {
        const std::string prefix = "rpc.quarnd: login from 127.0.0.1 failed: ";
        EXPECT_EQ(rec.text.substr(0, prefix.size()), prefix) << rec.raw;
        // substr throws when its start lies beyond the end. The EXPECT above does not stop the
        // test, so a record shorter than the prefix still gets here and must yield an empty kind.
        const std::string kind = rec.text.substr(std::min(prefix.size(), rec.text.size()));
        EXPECT_TRUE(kind == "unknown account" || kind == "wrong password" ||
                    kind == "refused by a rule")
            << rec.raw;
    }
    expect_log_free_of({pw, "Correct-Horse8"});
}

TEST(QuarndLogin, WithoutShadowFileThePasswordFieldIsTheHash)
{
    const long today = sandbox::today_days();
    // The file has to be gone before the accounts are added and the daemon starts, so that the
    // password field is all there is to check against.
    sandbox::remove_all("/etc/shadow");
    // The aging fields are never looked at without the shadow file.
    sandbox::add_user({.name = "oldstyle", .uid = 4001, .gid = 4001, .password = "pw-in-passwd",
                       .hash = Hash::sha512, .shadow = false});
    // The password typed is the very text of the field, so a plain comparison of the two would let
    // this user in. The expiry day has passed, yet the neutral comment is expected rather than the
    // expiry message.
    sandbox::add_user({.name = "xfield", .uid = 4002, .gid = 4002, .password = "x",
                       .raw_hash = "x", .shadow = false, .expire_day = today - 5});
    const Daemon d = started();
    wire::Udp udp("127.0.0.1", d.udp_port);

    const auto ok = login_v2(udp, "oldstyle", "pw-in-passwd");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 0);
    EXPECT_EQ(ok->uid, 4001u);
    expect_refused_v2(login_v2(udp, "xfield", "x"), kNoComment, "password field x");
    expect_refused_v1(login_v1(udp, "xfield", "x"), "password field x");
}

TEST(QuarndLogin, GroupsSkipThePrimaryStopAt16AndKeepDatabaseOrder)
{
    // She is listed as a member here too, so only the rule about the primary group keeps 5000 out
    // of the reply.
    sandbox::add_group("alice", 5000, {"alice"});           // her primary group
    std::vector<uint32_t> expected;
    for (int i = 1; i <= 20; ++i) {
        // The gids fall from 5097 to 5040, so a list sorted by id would come out in the opposite
        // order to the file.
        const gid_t gid = static_cast<gid_t>(5100 - i * 3);  // not sorted by id
        // This group stands between the third and fourth of her groups. Its members differ from
        // her name by one added character or by case, so only an exact comparison leaves 5500 out.
        if (i == 4)
            sandbox::add_group("notmine", 5500, {"bob", "alice2", "Alice"});
        sandbox::add_group("grp" + std::to_string(i), gid, {"bob", "alice", "carol"});
        // Only the first 16 of the 20 groups are expected, 5097 down to 5052; the last four are
        // dropped and cause no error.
        if (expected.size() < 16)
            expected.push_back(gid);
    }
    sandbox::add_user({.name = "alice", .uid = 5000, .gid = 5000, .password = "her-pw"});

    sandbox::add_group("same1", 6100, {"dave"});
    sandbox::add_group("dave", 6000, {});
    sandbox::add_group("same2", 6100, {"erin", "dave"});
    // This id is above 2147483647, so it would come back wrong if a signed 32-bit number were used
    // on the way.
    sandbox::add_group("bigid", 4000000000u, {"dave"});
    sandbox::add_user({.name = "dave", .uid = 6000, .gid = 6000, .password = "his-pw"});
    sandbox::add_user({.name = "frank", .uid = 6001, .gid = 6001, .password = "pw3"});

    const Daemon d = started();
    wire::Udp udp("127.0.0.1", d.udp_port);

    const auto alice = login_v2(udp, "alice", "her-pw");
    ASSERT_TRUE(alice);
    EXPECT_EQ(alice->status, 0);
    // Comparing the vectors checks the order as well as the contents.
    EXPECT_EQ(alice->groups, expected);

    // A gid shared by two groups she is in is listed twice.
    const auto dave = login_v2(udp, "dave", "his-pw");
    ASSERT_TRUE(dave);
    EXPECT_EQ(dave->groups, (std::vector<uint32_t>{6100, 6100, 4000000000u}));

    const auto frank = login_v2(udp, "frank", "pw3");
    ASSERT_TRUE(frank);
    EXPECT_TRUE(frank->groups.empty());

    // A failed login after a successful one carries no groups.
    expect_refused_v2(login_v2(udp, "alice", "wrong"), kNoComment, "after success");
}

TEST(QuarndLogin, UmaskIsTheDaemonsOwn)
{
    sandbox::add_user({.name = "umasku", .uid = 7001, .gid = 7001, .password = "pw"});
    // A child process inherits the umask, so it is set just around the start and then put back for
    // the test process. The leading zero makes 027 octal.
    const mode_t old = umask(027);
    const Daemon d = started();
    umask(old);
    wire::Udp udp("127.0.0.1", d.udp_port);
    for (int i = 0; i < 2; ++i) {  // reading it leaves it unchanged
        const auto good = login_v2(udp, "umasku", "pw");
        ASSERT_TRUE(good);
        // umask() can tell the old mask only by setting a new one. A daemon that reads it this way
        // has to restore it, or the next reply in this loop would show another value.
        EXPECT_EQ(good->umask, 027);
        const auto bad = login_v2(udp, "umasku", "bad");
        ASSERT_TRUE(bad);
        EXPECT_EQ(bad->umask, 027);
    }
    // And the daemon's own mask really is that one.
    const std::string status = sandbox::read_file("/proc/" + std::to_string(d.pid) + "/status")
                                   .value_or("");
    // The kernel prints the mask here in octal with four digits, so this check does not depend on
    // what the daemon says about itself.
    EXPECT_NE(status.find("Umask:\t0027"), std::string::npos) << status;
}

// Scans the daemon's writable memory for a text.
bool memory_holds(pid_t pid, const std::string &needle)
{
    // The maps file lists the address ranges of the process, and the mem file gives their
    // contents. The loop goes through the ranges one by one and stops at the first that holds the
    // text.
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    const int mem = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY);
    if (mem < 0) {
        ADD_FAILURE() << "cannot read the daemon's memory";
        // The answer is true so that a check for absence cannot pass when nothing was scanned; the
        // failure recorded above covers callers that expect true.
        return true;
    }
    bool found = false;
    std::string line;
    while (!found && std::getline(maps, line)) {
        unsigned long start = 0, end = 0;
        char perms[8] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %7s", &start, &end, perms) != 3)
            continue;
        // Heap, stacks and writable data are both readable and writable. Code and constants are
        // left out.
        if (perms[0] != 'r' || perms[1] != 'w')
            continue;
        std::vector<char> buf(end - start);
        // In the mem file the offset is the virtual address, so a range is read at its own start
        // address.
        const ssize_t n = pread(mem, buf.data(), buf.size(), static_cast<off_t>(start));
        // Some mapped ranges cannot be read this way, and those are passed over. A short read is
        // still used, but only for the n bytes that arrived.
        if (n <= 0)
            continue;
        found = std::string_view(buf.data(), static_cast<size_t>(n)).find(needle) !=
                std::string_view::npos;
    }
    close(mem);
    return found;
}

// No copy of a clear password stays anywhere in the daemon's memory once
// its logins have been answered.
TEST(QuarndLogin, ClearPasswordIsGoneFromMemoryAfterTheCheck)
{
    if (daemon_sanitized())
        GTEST_SKIP() << "the sanitizer's quarantine keeps freed memory as it was";
    const std::string pw = "Qx7-clear-marker-zz";
    sandbox::add_user({.name = "memu", .uid = 7101, .gid = 7101, .password = pw,
                       .hash = Hash::yescrypt});
    sandbox::add_user({.name = "memd", .uid = 7102, .gid = 7102, .password = pw,
                       .hash = Hash::des});
    const Daemon d = started();
    wire::Udp udp("127.0.0.1", d.udp_port);
    // Without this check, a later hit could not be put down to the logins.
    ASSERT_FALSE(memory_holds(d.pid, pw)) << "the needle must not be there to begin with";
    // One account uses yescrypt and the other DES, so the passwords go through two different hash
    // methods before the scan.
    for (const char *name : {"memu", "memd"}) {
        auto v2 = login_v2(udp, name, pw);
        ASSERT_TRUE(v2);
        EXPECT_EQ(v2->status, 0);
        auto v1 = login_v1(udp, name, pw);
        ASSERT_TRUE(v1);
        EXPECT_EQ(v1->status, 0);
        // The wrong password contains the marker whole, so the later scan would find a leftover
        // copy of it too. The W in front also changes the first eight characters, so DES refuses
        // it as well.
        v2 = login_v2(udp, name, "W" + pw);
        ASSERT_TRUE(v2);
        EXPECT_EQ(v2->status, 2);
    }
    // An unknown user's password is wiped as well.
    login_v1(udp, "nobody-here", pw);
    // One scan after all the calls covers accepted, wrong and unknown logins on both versions.
    EXPECT_FALSE(memory_holds(d.pid, pw));

    // The scan does see what the daemon keeps: the last account's hash.
    const std::string shadow = sandbox::read_file("/etc/shadow").value_or("");
    // The newline in the needle ties the match to the start of a line, so a longer name ending in
    // memd cannot match. It also means that the entry must not be the first in the file.
    const size_t at = shadow.find("\nmemd:");
    ASSERT_NE(at, std::string::npos);
    // The needle is six characters long, so the hash begins at at + 6 and runs up to the next
    // colon.
    const std::string hash = shadow.substr(at + 6, shadow.find(':', at + 6) - at - 6);
    // This is the counter-check: if the scan could not find text known to be in memory, the
    // absence of the password above would prove nothing.
    EXPECT_TRUE(memory_holds(d.pid, hash)) << hash;
}

}  // namespace
