// The administrator clients against the real daemons in the sandbox: what
// an administrator sees for success, refusal and no answer, in text and in
// JSON (checked with Python's json module, independently of the clients).
#include <gtest/gtest.h>

#include <signal.h>

#include <sstream>
#include <string>
#include <vector>

#include "clients_fixture.h"
#include "sandbox.h"

namespace {

using clientstest::json_value;
using clientstest::Outcome;

// ---------------------------------------------------------------- quarnd

class QuarnClient : public clientstest::QuarndFixture {};

// Each transport is asked in turn, and the option string also supplies the expected value:
// transport + 2 skips the two dashes, giving "udp" or "tcp" for the JSON field, and transport[2]
// is 't' only for --tcp.
TEST_F(QuarnClient, InfoPingAndMapIdsOverBothTransports) {
    for (const char *transport : {"--udp", "--tcp"}) {
        SCOPED_TRACE(transport);
        Outcome ping = quarn({transport, "ping"});
        EXPECT_EQ(ping.code, 0) << ping.err;
        EXPECT_NE(ping.out.find(std::string("answers on ") + (transport[2] == 't' ? "tcp" : "udp")),
                  std::string::npos)
            << ping.out;

        Outcome info = quarn({transport, "--json", "info"});
        ASSERT_EQ(info.code, 0) << info.err;
        EXPECT_EQ(json_value(info.out, "outcome"), "\"ok\"");
        EXPECT_EQ(json_value(info.out, "transport"), std::string("\"") + (transport + 2) + "\"");
        EXPECT_NE(json_value(info.out, "server_version").find("rpc.quarnd V2.0"), std::string::npos);
        // The whole array is compared as json.dumps writes it, with a comma and a space between
        // numbers, so a change of one entry, of the order or of the length fails here.
        EXPECT_EQ(json_value(info.out, "capabilities"),
                  "[100, 100, 100, 2000, 100, 2000, 2000, 2000, -1, -1, -1, -1, 100, 100, 100]");
    }

    // Five lookups travel in one command and the results keep the order asked, so results[n]
    // belongs to the n-th argument. Only uid:4242 has no account; that one miss makes the exit
    // code 1 and the outcome "refused", while the other four still carry their values.
    Outcome map = quarn({"--json", "map", "uid:2001", "user:bob", "group:staff2", "gid:2000", "uid:4242"});
    EXPECT_EQ(map.code, 1) << "one mapping was not found";
    EXPECT_EQ(json_value(map.out, "outcome"), "\"refused\"");
    // json_value() returns JSON text, not the bare value: a string comes back with its quotes, as
    // "alice" does here, and a number without them, as 2002 does on the next line.
    EXPECT_EQ(json_value(map.out, "results[0].name"), "\"alice\"");
    EXPECT_EQ(json_value(map.out, "results[1].id"), "2002");
    EXPECT_EQ(json_value(map.out, "results[2].id"), "2100");
    EXPECT_EQ(json_value(map.out, "results[3].name"), "\"users2\"");
    EXPECT_EQ(json_value(map.out, "results[4].status"), "\"not_found\"");
    // A lookup that finds nothing still repeats the id that was asked for, so the reader can tell
    // which request it answers.
    EXPECT_EQ(json_value(map.out, "results[4].id"), "4242");

    Outcome found = quarn({"map", "uid:2001", "user:bob"});
    EXPECT_EQ(found.code, 0);
    EXPECT_NE(found.out.find("alice"), std::string::npos) << found.out;
}

TEST_F(QuarnClient, LoginWithBothVersionsAndItsRefusals) {
    // The status is JSON text with its quotes. An empty comment means that the row does not check
    // the comment, as in the rows that use -1.
    struct Case {
        std::vector<std::string> args;
        std::string password;
        int code;
        std::string status;
        std::string comment;
    };
    // A wrong password and an unknown name must give the same status and the same comment, so the
    // answer does not tell which accounts exist. root is turned away with a comment of its own.
    const std::vector<Case> cases = {
        {{"--json", "login", "alice"}, "alice-pw", 0, "\"ok\"", "\"No comment\""},
        {{"--json", "--tcp", "login", "alice"}, "alice-pw", 0, "\"ok\"", "\"No comment\""},
        {{"--json", "-1", "login", "alice"}, "alice-pw", 0, "\"ok\"", ""},
        {{"--json", "login", "alice"}, "wrong", 1, "\"failed\"", "\"No comment\""},
        {{"--json", "-1", "login", "alice"}, "wrong", 1, "\"failed\"", ""},
        // A password holding the scrambling constant's own character.
        {{"--json", "login", "carol"}, "a[b", 0, "\"ok\"", "\"No comment\""},
        {{"--json", "login", "nobody-here"}, "x", 1, "\"failed\"", "\"No comment\""},
        {{"--json", "login", "root"}, "x", 1, "\"failed\"", "\"No access via quarnd to this account.\""},
    };
    for (const auto &c : cases) {
        // args.back() is the account and args[1] is whatever follows --json, so the fourth
        // failing-or-passing combination is easy to find: the wrong password with version 1 shows
        // as "alice / wrong / -1".
        SCOPED_TRACE(c.args.back() + " / " + c.password + " / " + c.args[1]);
        // The password goes in as one line on standard input. The newline only ends it: were it
        // taken as part of the password, "alice-pw" would not match the account's password and the
        // first row would fail.
        Outcome r = quarn(c.args, c.password + "\n");
        EXPECT_EQ(r.code, c.code) << r.out << r.err;
        EXPECT_EQ(json_value(r.out, "outcome"), c.code == 0 ? "\"ok\"" : "\"refused\"");
        EXPECT_EQ(json_value(r.out, "status"), c.status);
        if (!c.comment.empty()) {
            EXPECT_EQ(json_value(r.out, "comment"), c.comment);
        }
        // The one-letter password x could turn up inside an ordinary word of the output, so it is
        // looked for with its quotes, as a whole JSON string. The longer passwords are looked for
        // as they are.
        EXPECT_EQ(r.out.find(c.password == "x" ? "\"x\"" : c.password), std::string::npos)
            << "the password must not be shown";
    }
    Outcome v2 = quarn({"--json", "login", "alice"}, "alice-pw\n");
    EXPECT_EQ(json_value(v2.out, "uid"), "2001");
    EXPECT_EQ(json_value(v2.out, "gid"), "2000");
    // The primary group 2000 is given as the gid and is not repeated here; the list holds only
    // staff2 (2100), which add_accounts() gives alice as an extra group.
    EXPECT_EQ(json_value(v2.out, "groups"), "[2100]");

    // Options may also stand after the account name, and "-" as the password file means standard
    // input.
    Outcome text = quarn({"login", "alice", "--password-file", "-"}, "alice-pw\n");
    EXPECT_EQ(text.code, 0);
    EXPECT_NE(text.out.find("login ok: alice uid 2001 gid 2000"), std::string::npos) << text.out;

    // Empty input means that there is no password to send. That is a usage error (64, EX_USAGE in
    // sysexits.h), kept apart from a login that the server refuses (1).
    Outcome no_password = quarn({"login", "alice"}, "");
    EXPECT_EQ(no_password.code, 64);
}

// The steps build on one another. Three jobs go in, for alice, for bob and again for alice by
// version 1; the counts below hold only while all three are still waiting, and the single cancel
// that succeeds leaves two.
TEST_F(QuarnClient, SpoolPrintQueueStatusAndCancel) {
    // Printing stopped and no lpd: submitted jobs wait in the queue.
    ASSERT_EQ(sandbox::shell("lpc stop lp").exit(), 0);
    sandbox::write_file("/tmp/memo.txt", "a memo for the printer\n");

    Outcome dir = quarn({"--json", "spooldir", "lp"});
    ASSERT_EQ(dir.code, 0) << dir.err;
    EXPECT_EQ(json_value(dir.out, "directory"), "\"/var/spool/quarn/sandbox\"");

    Outcome submit = quarn({"--json", "submit", "lp", "/tmp/memo.txt", "--user", "alice"});
    ASSERT_EQ(submit.code, 0) << submit.out << submit.err;
    EXPECT_EQ(json_value(submit.out, "status"), "\"submitted\"");

    // --name replaces the file's own name for the job, so the answer speaks of bob.txt although
    // /tmp/memo.txt was sent.
    Outcome bob = quarn({"submit", "lp", "/tmp/memo.txt", "--name", "bob.txt", "--user", "bob"});
    ASSERT_EQ(bob.code, 0) << bob.out << bob.err;
    EXPECT_NE(bob.out.find("submitted bob.txt to lp"), std::string::npos) << bob.out;

    // Version 1: the same steps, and no job id in its reply.
    Outcome v1 = quarn({"-1", "--json", "submit", "lp", "/tmp/memo.txt", "--name", "v1.txt", "--user", "alice"});
    ASSERT_EQ(v1.code, 0) << v1.out << v1.err;
    EXPECT_EQ(json_value(v1.out, "version"), "1");
    EXPECT_EQ(json_value(v1.out, "status"), "\"submitted\"");
    // json_value() returns nothing at all for a missing path, so this checks that the key is
    // absent. A key holding an empty string would come back as two quote characters.
    EXPECT_EQ(json_value(v1.out, "job_id"), "");

    // --user names who is asking and does not filter the list: alice is shown all three jobs,
    // bob's among them. Only --mine, used below, narrows it.
    Outcome queue = quarn({"--json", "queue", "lp", "--user", "alice"});
    ASSERT_EQ(queue.code, 0) << queue.err;
    EXPECT_EQ(json_value(queue.out, "queue_length"), "3");
    EXPECT_EQ(json_value(queue.out, "shown"), "3");
    // The test does not assume which job the spooler lists first. It reads the owner and the id
    // from the reply and picks the two users for the cancel from them.
    std::string first_owner = json_value(queue.out, "jobs[0].user");
    std::string first_job = json_value(queue.out, "jobs[0].job_id");
    // Two quotes and at least one character make three. The assertion ends the test before
    // substr() below, which throws on an empty string when the path was missing.
    ASSERT_GE(first_job.size(), 3u);
    first_job = first_job.substr(1, first_job.size() - 2);

    // With --mine only bob's own job is left of the three in the queue.
    Outcome mine = quarn({"--json", "queue", "lp", "--user", "bob", "--mine"});
    EXPECT_EQ(json_value(mine.out, "shown"), "1");
    EXPECT_EQ(json_value(mine.out, "jobs[0].user"), "\"bob\"");

    Outcome text = quarn({"queue", "lp", "-u", "bob"});
    EXPECT_EQ(text.code, 0);
    EXPECT_NE(text.out.find("3 job(s) in the queue, 3 shown"), std::string::npos) << text.out;

    Outcome status = quarn({"--json", "status", "lp"});
    ASSERT_EQ(status.code, 0) << status.err;
    EXPECT_EQ(json_value(status.out, "queuing_enabled"), "true");
    // "lpc stop" ends printing but leaves queuing on, so the two flags have to differ here; that
    // is also why the submitted jobs were accepted and stayed.
    EXPECT_EQ(json_value(status.out, "printing_enabled"), "false");
    EXPECT_EQ(json_value(status.out, "queue_length"), "3");

    // The other user may not remove the job; its owner may.
    std::string owner = first_owner == "\"alice\"" ? "alice" : "bob";
    std::string other = owner == "alice" ? "bob" : "alice";
    // The refused cancel has to come before the owner's: the job must still be in the queue for
    // the answer to be about permission, and it must survive the refusal for the next command to
    // remove it.
    Outcome denied = quarn({"--json", "cancel", "lp", first_job, "--user", other});
    EXPECT_EQ(denied.code, 1);
    EXPECT_EQ(json_value(denied.out, "status"), "\"not_permitted\"");
    Outcome removed = quarn({"cancel", "lp", first_job, "--user", owner});
    EXPECT_EQ(removed.code, 0) << removed.out;
    EXPECT_NE(removed.out.find("removed from lp"), std::string::npos);
    EXPECT_EQ(json_value(quarn({"--json", "queue", "lp", "--user", "bob"}).out, "queue_length"), "2");
    EXPECT_EQ(quarn({"queue", "lp"}).code, 64) << "the queue is read as a named user";

    // Refusals the server reports as statuses.
    Outcome bad_printer = quarn({"--json", "spooldir", "nosuch"});
    EXPECT_EQ(bad_printer.code, 1);
    EXPECT_EQ(json_value(bad_printer.out, "status"), "\"invalid_printer\"");
    // Nothing in this test has put never-written.txt in place. The printer is valid, so the answer
    // is about the file and not about the printer.
    Outcome missing = quarn({"--json", "print", "lp", "never-written.txt", "--user", "alice"});
    EXPECT_EQ(missing.code, 1);
    EXPECT_EQ(json_value(missing.out, "status"), "\"file_missing\"");
    Outcome bad_queue = quarn({"--json", "status", "nosuch"});
    EXPECT_EQ(bad_queue.code, 1);
    EXPECT_EQ(json_value(bad_queue.out, "status"), "\"invalid_printer\"");
}

TEST_F(QuarnClient, NoAnswerIsToldApartFromRefusal) {
    // A daemon that is registered but does not answer: stopped, not killed.
    auto pids = sandbox::pids_of("quarnd");
    ASSERT_FALSE(pids.empty());
    // A stopped process keeps its sockets and its rpcbind registration. The kernel still queues
    // datagrams and completes TCP connections for it, so both transports get as far as waiting for
    // a reply that does not come.
    for (pid_t p : pids) kill(p, SIGSTOP);
    for (const char *transport : {"--udp", "--tcp"}) {
        SCOPED_TRACE(transport);
        Outcome r = quarn({transport, "-t", "1", "--json", "info"});
        // Exit code 2 is kept for no answer, apart from 1 for a refusal and 64 for wrong usage, so
        // that a script can tell the three apart.
        EXPECT_EQ(r.code, 2) << r.out << r.err;
        EXPECT_EQ(json_value(r.out, "outcome"), "\"no_answer\"");
        EXPECT_NE(json_value(r.out, "error").find("no answer within 1 s"), std::string::npos) << r.out;
        Outcome t = quarn({transport, "-t", "1", "map", "uid:0"});
        EXPECT_EQ(t.code, 2);
        // In text form the message goes to standard error, whereas with --json the failure is
        // reported as an object on standard output.
        EXPECT_NE(t.err.find("quarn: no answer"), std::string::npos) << t.err;
    }
    // The daemons must run again before the SIGTERM further down, since a stopped process does not
    // act on that signal until it is continued. The ping shows that they recovered from the
    // requests left waiting.
    for (pid_t p : pids) kill(p, SIGCONT);
    EXPECT_EQ(quarn({"ping"}).code, 0);

    // Not registered at all, and an unknown host.
    for (pid_t p : pids) kill(p, SIGTERM);
    ASSERT_TRUE(sandbox::wait_until([] { return sandbox::pids_of("quarnd").empty(); }, std::chrono::seconds(5)));
    // "rpcinfo -d" deletes a program's registration, one version at a time. The exit codes are not
    // checked, as it makes no difference to the test whether the entry was already gone.
    sandbox::run_command({"/usr/sbin/rpcinfo", "-d", "150001", "1"});
    sandbox::run_command({"/usr/sbin/rpcinfo", "-d", "150001", "2"});
    Outcome gone = quarn({"--json", "ping"});
    EXPECT_EQ(gone.code, 2);
    EXPECT_NE(json_value(gone.out, "error").find("not registered"), std::string::npos) << gone.out;
    // The .invalid domain is reserved and does not resolve, so this fails at the name lookup. It
    // counts as no answer too.
    EXPECT_EQ(quarn({"-H", "no-such-host.invalid", "ping"}).code, 2);
}

TEST_F(QuarnClient, HelpAndUsageErrors) {
    Outcome help = quarn({"--help"});
    EXPECT_EQ(help.code, 0);
    for (const char *cmd : {"ping", "info", "login", "spooldir", "print", "submit", "printers", "queue", "status",
                            "cancel", "map"}) {
        SCOPED_TRACE(cmd);
        // The two spaces in front tie the match to the indented list of commands, where a bare
        // "print" would also be found inside "printers".
        EXPECT_NE(help.out.find(std::string("  ") + cmd), std::string::npos);
        // No operands are given, not even to commands that need them, so --help has to be handled
        // before a command checks its own arguments.
        Outcome h = quarn({cmd, "--help"});
        EXPECT_EQ(h.code, 0);
        EXPECT_NE(h.out.find(std::string("Usage: quarn [options] ") + cmd), std::string::npos) << h.out;
    }
    EXPECT_EQ(quarn({"frobnicate"}).code, 64);
    EXPECT_EQ(quarn({"print", "lp"}).code, 64);
    EXPECT_EQ(quarn({"--timeout", "zero", "ping"}).code, 64);
    EXPECT_EQ(quarn({"map", "uid:abc"}).code, 64);
    // Code 64 shows that the client itself turns down a name of 65 characters. An unknown printer
    // with a name of acceptable length ends in code 1, as the spool test shows.
    EXPECT_EQ(quarn({"spooldir", std::string(65, 'p')}).code, 64);
}

// The example super-server entry, as installed, under Debian's inetd.
TEST(QuarnSuperServer, ExampleEntryServesUdp) {
    // This is a plain TEST, so QuarndFixture has started no quarnd: the accounts have to be made
    // here, and the daemon that answers must come from inetd.
    clientstest::add_accounts();
    auto example = sandbox::read_file(sandbox::source_dir() + "/packaging/inetd.conf.quarnd.in");
    ASSERT_TRUE(example);
    std::string config;
    std::istringstream lines(*example);
    std::string line;
    while (std::getline(lines, line)) {
        // rfind() with position 0 can match only at the start of the line, so it works as a prefix
        // test and passes over comments and blank lines.
        if (line.rfind("quarnd/", 0) != 0) continue;
        auto at = line.find("@SBINDIR@/quarnd");
        ASSERT_NE(at, std::string::npos) << line;
        // 16 is the length of "@SBINDIR@/quarnd": 9 for the placeholder, 1 for the slash and 6 for
        // the name. Only the path is replaced; the rest of the entry is tested as it is written.
        line.replace(at, 16, sandbox::daemon_path("quarnd"));
        config += line + "\n";
    }
    // This also fails when no entry line was found, because config is then empty.
    ASSERT_NE(config.find("dgram"), std::string::npos);
    pid_t inetd = sandbox::start_inetd(config);
    clientstest::Outcome r;
    // Each round is a complete login and the first success ends the wait, since the service may
    // not be ready as soon as inetd has been started. r is declared outside the lambda so that the
    // message can show the last attempt.
    EXPECT_TRUE(sandbox::wait_until(
        [&] {
            r = clientstest::run_client(sandbox::daemon_path("quarn"), {"--json", "login", "alice"}, "alice-pw\n");
            return r.code == 0;
        },
        std::chrono::seconds(10)))
        << r.out << r.err;
    EXPECT_EQ(json_value(r.out, "uid"), "2001");
    // The daemon the super-server started serves the one socket it was handed.
    EXPECT_EQ(clientstest::run_client(sandbox::daemon_path("quarn"), {"map", "user:alice"}, "").code, 0);
    kill(inetd, SIGTERM);
}

// ---------------------------------------------------------------- selkd

class SelkClient : public clientstest::SelkdFixture {};

TEST_F(SelkClient, HandleAuthenticationAndNameLookups) {
    Outcome handle = selk({"--json", "handle"});
    ASSERT_EQ(handle.code, 0) << handle.out << handle.err;
    EXPECT_EQ(json_value(handle.out, "handle"), std::string("\"").append(clientstest::standin_handle_hex(kSpoolArea)).append("\""));

    struct Case {
        std::vector<std::string> args;
        std::string password;
        int code;
        std::string status;
    };
    // Printer names are matched with their case: "LP" is turned down although the password is
    // right and "lp" exists. That row has its own status, so a missing printer is not mistaken for
    // a bad login.
    const std::vector<Case> cases = {
        {{"-H", "sandbox", "--json", "auth", "alice"}, "alice-pw", 0, "\"ok\""},
        {{"-H", "sandbox", "--json", "auth", "alice", "--printer", "lp"}, "alice-pw", 0, "\"ok\""},
        {{"-H", "sandbox", "--json", "auth", "alice", "--printer", "LP"}, "alice-pw", 1, "\"no_printer\""},
        {{"-H", "sandbox", "--json", "auth", "nobody-here"}, "x", 1, "\"refused\""},
        // Called at another address of the host than its own first one.
        {{"-H", "127.0.0.1", "--json", "auth", "alice"}, "alice-pw", 1, "\"refused\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.args.back() + " " + c.password);
        Outcome r = selk(c.args, c.password + "\n");
        EXPECT_EQ(r.code, c.code) << r.out << r.err;
        EXPECT_EQ(json_value(r.out, "status"), c.status) << r.out;
        // The outcome is coarser than the status: "no_printer" and "refused" both become the
        // outcome "refused", with exit code 1.
        EXPECT_EQ(json_value(r.out, "outcome"), c.code == 0 ? "\"ok\"" : "\"refused\"");
    }
    Outcome ok = selk({"-H", "sandbox", "--json", "auth", "alice"}, "alice-pw\n");
    EXPECT_EQ(json_value(ok.out, "uid"), "2001");
    // Here the primary group 2000 is part of the list, after the extra group 2100. quarn's login
    // reply for the same account leaves it out.
    EXPECT_EQ(json_value(ok.out, "groups"), "[2100, 2000]");
    EXPECT_EQ(json_value(ok.out, "server_address"), "\"127.0.1.1\"");

    Outcome gid = selk({"--json", "gid", "staff2"});
    EXPECT_EQ(gid.code, 0);
    EXPECT_EQ(json_value(gid.out, "gid"), "2100");
    EXPECT_EQ(selk({"gid", "STAFF2"}).code, 1);

    // An id without a name is no failure here: an unknown gid comes back as its own number in
    // text, and an unknown uid, below, as an empty name.
    Outcome groups = selk({"--json", "groups", "2100", "4242"});
    EXPECT_EQ(groups.code, 0);
    EXPECT_EQ(json_value(groups.out, "names[0].name"), "\"staff2\"");
    EXPECT_EQ(json_value(groups.out, "names[1].name"), "\"4242\"");
    Outcome users = selk({"--json", "users", "2001", "4242"});
    EXPECT_EQ(json_value(users.out, "names[0].name"), "\"alice\"");
    EXPECT_EQ(json_value(users.out, "names[1].name"), "\"\"");
    Outcome host = selk({"--json", "hostname", "127.0.1.1"});
    EXPECT_EQ(json_value(host.out, "name"), "\"sandbox\"");
}

TEST_F(SelkClient, SharesLocksAndTheLockDump) {
    struct Step {
        std::vector<std::string> args;
        int code;
    };
    // The steps share the daemon's table, so each expected code depends on what was granted before
    // it. pc1 holds bytes 100 to 109; 105 to 114 collides with them, 110 to 119 does not. The last
    // lock begins at 2^32 - 16, beyond the signed 32-bit range, and ends at 4294967287, still
    // within 32 bits.
    const std::vector<Step> steps = {
        {{"share", "pc1", "--mode", "deny-write", "--access", "read"}, 0},
        {{"share", "pc2", "--mode", "0", "--access", "write"}, 1},    // pc1 denies writing
        {{"share", "pc2", "--mode", "deny-none", "--access", "read"}, 0},
        {{"lock", "pc1", "--offset", "100", "--length", "10"}, 0},
        {{"lock", "pc2", "--offset", "105", "--length", "10"}, 1},    // overlaps
        {{"lock", "pc2", "--offset", "110", "--length", "10"}, 0},    // adjacent
        {{"lock", "pc2", "--offset", "4294967280", "--length", "8"}, 0},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.args[0] + " " + s.args[1] + " " + s.args[3]);
        Outcome r = selk(s.args);
        EXPECT_EQ(r.code, s.code) << r.out << r.err;
    }
    // A retransmission (same cookie) is answered like the first request.
    Outcome first = selk({"--json", "lock", "pc3", "--offset", "0", "--length", "1", "--cookie", "77"});
    Outcome again = selk({"--json", "unlock", "pc3", "--offset", "0", "--length", "1", "--cookie", "77"});
    EXPECT_EQ(json_value(first.out, "status"), "\"granted\"");
    EXPECT_EQ(json_value(again.out, "reply_cookie"), "77");

    Outcome dump = selk({"--json", "dump", "--signal", std::to_string(selkd_pid())});
    ASSERT_EQ(dump.code, 0) << dump.out << dump.err;
    std::string owners = json_value(dump.out, "owners");
    EXPECT_NE(owners.find("\"owner\": \"pc1\""), std::string::npos) << owners;
    // The offset must be shown unsigned. As a signed 32-bit number the same bits would read -16.
    EXPECT_NE(owners.find("\"offset\": 4294967280"), std::string::npos) << owners;
    EXPECT_NE(json_value(dump.out, "files[0].handle"), "");
    // No request has changed the table since the JSON dump, so the text form must show the same
    // locks and shares.
    Outcome table = selk({"dump"});
    EXPECT_EQ(table.code, 0);
    EXPECT_NE(table.out.find("lock   offset 100 length 10"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("share  deny write (2)"), std::string::npos) << table.out;

    // Releasing: unlock needs the exact range; remove-owner drops the rest.
    EXPECT_EQ(selk({"unlock", "pc1", "--offset", "100", "--length", "10"}).code, 0);
    // pc1's lock is gone, so pc2 may now take bytes 105 to 109, which end just before its own lock
    // at 110.
    EXPECT_EQ(selk({"lock", "pc2", "--offset", "105", "--length", "5"}).code, 0);
    EXPECT_EQ(selk({"unshare", "pc1", "--mode", "deny-write", "--access", "read"}).code, 0);
    // This is the share that pc2 was refused in the table above. It is granted now because pc1's
    // deny-write share has just been released.
    EXPECT_EQ(selk({"share", "pc4", "--mode", "0", "--access", "write"}).code, 0);
    // pc1 has given back its lock and its share one by one. Dropping the other three owners must
    // therefore leave nothing, which the empty file list below confirms.
    EXPECT_EQ(selk({"remove-owner", "pc2"}).code, 0);
    EXPECT_EQ(selk({"remove-owner", "pc3"}).code, 0);
    EXPECT_EQ(selk({"remove-owner", "pc4"}).code, 0);
    Outcome empty = selk({"--json", "dump", "--signal", std::to_string(selkd_pid())});
    ASSERT_EQ(empty.code, 0) << empty.err;
    EXPECT_EQ(json_value(empty.out, "files"), "[]");

    // A dump file that cannot be read has its own exit code, 3, apart from refusal, no answer and
    // wrong usage.
    EXPECT_EQ(selk({"dump", "/nonexistent.dmp"}).code, 3);
}

TEST_F(SelkClient, PrintAndNoAnswer) {
    sandbox::write_file(kSpoolArea + "/report.007", "report\n");
    Outcome print = selk({"--json", "print", "lp", "REPORT.007"});
    EXPECT_EQ(print.code, 0) << print.err;
    // The reported file is the name without its number: REPORT.007 gives "REPORT", in the case
    // typed. A name without such a number, as in the next command, is a usage error.
    EXPECT_EQ(json_value(print.out, "file"), "\"REPORT\"");
    EXPECT_EQ(selk({"print", "lp", "report"}).code, 64);

    pid_t pid = selkd_pid();
    kill(pid, SIGSTOP);
    Outcome r = selk({"-t", "1", "--json", "gid", "staff2"});
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    EXPECT_EQ(json_value(r.out, "outcome"), "\"no_answer\"");
    kill(pid, SIGCONT);
    EXPECT_EQ(selk({"ping"}).code, 0);

    Outcome help = selk({"--help"});
    EXPECT_EQ(help.code, 0);
    for (const char *cmd : {"ping", "handle", "auth", "print", "gid", "groups", "users", "hostname", "share",
                            "unshare", "lock", "unlock", "remove-owner", "dump"}) {
        SCOPED_TRACE(cmd);
        Outcome h = selk({cmd, "--help"});
        EXPECT_EQ(h.code, 0);
        EXPECT_NE(h.out.find(std::string("Usage: selk [options] ") + cmd), std::string::npos);
    }
}

}  // namespace
