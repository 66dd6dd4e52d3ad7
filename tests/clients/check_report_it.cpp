// The clients' check command as a whole report, in the sandbox against the
// real rpcbind, spooler commands and daemons (the mount daemon is the test
// stand-in): the JSON and text forms of a healthy host, of failures, of
// another host, and the command's help and usage.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "check_hosts.h"
#include "clients_fixture.h"
#include "sandbox.h"

namespace {

using namespace checktest;

// ---------------------------------------------------------------- whole reports

// A healthy host: every line passes, in text and in JSON, exit status 0.
TEST(Check, HealthyHostsReportNothingWrong) {
    host_state quarn_host, selk_host;
    healthy_quarnd_host(quarn_host);
    healthy_selkd_host(selk_host);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
        {"quarn",
         {"rpcbind", "rpc name", "registration", "lpr", "lpq", "lprm", "lpc", "spooler", "spool root", "wtmp",
          "printlogin"}},
        {"selk",
         {"rpcbind", "rpc name", "registration", "host name", "mount daemon", "exports", "spool directory", "printcap",
          "lp", "lock dump"}},
    };
    for (const auto &[client, names] : expected) {
        SCOPED_TRACE(client);
        Outcome json = run_check(client);
        EXPECT_EQ(json.code, 0) << json.out;
        EXPECT_EQ(clientstest::json_value(json.out, "outcome"), "\"ok\"");
        EXPECT_EQ(clientstest::json_value(json.out, "command"), "\"check\"");
        for (size_t i = 0; i < names.size(); ++i) {
            EXPECT_EQ(clientstest::json_value(json.out, "checks[" + std::to_string(i) + "].name"),
                      "\"" + names[i] + "\"");
            EXPECT_EQ(clientstest::json_value(json.out, "checks[" + std::to_string(i) + "].ok"), "true") << names[i];
        }
        EXPECT_EQ(clientstest::json_value(json.out, "checks[" + std::to_string(names.size()) + "]"), "");

        std::vector<std::string> args{"check"};
        if (client == "selk") args = {"check", "--spool", kSpool};
        Outcome text = clientstest::run_client(sandbox::daemon_path(client), args, "");
        EXPECT_EQ(text.code, 0);
        EXPECT_NE(text.out.find("all " + std::to_string(names.size()) + " checks passed"), std::string::npos)
            << text.out;
        EXPECT_EQ(text.out.find("FAIL"), std::string::npos) << text.out;
    }
    kill(selk_host.mountd, SIGTERM);
}

// Whether printlogin is on is a note after quarnd's other checks, in text
// and JSON; it passes either way.
TEST(Check, PrintLoginIsNotedOnOrOff) {
    host_state host;
    healthy_quarnd_host(host);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const std::string off = "off: any host may print and cancel as any permitted user (write \"printlogin HOURS\" in "
                            "/etc/quarnd.conf to bind them to a login)";
    const struct {
        const char *config;
        std::string found;
    } cases[] = {
        {"", off},
        {"printlogin 0\n", off},
        {"PrintLogin 12 # a day's work\n",
         "on: prints and cancels act for a user only from an address that user logged in from within the last 12 "
         "hours"},
        {"printlogin 721\n", off},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.config);
        sandbox::write_file("/etc/quarnd.conf", c.config);
        Outcome json = run_check("quarn");
        EXPECT_EQ(json.code, 0) << json.out;
        EXPECT_EQ(clientstest::json_value(json.out, "checks[10].name"), "\"printlogin\"") << json.out;
        EXPECT_EQ(clientstest::json_value(json.out, "checks[10].note"), "true");
        std::string quoted = "\"";   // as json.dumps writes it
        for (char ch : c.found) quoted += ch == '"' ? std::string("\\\"") : std::string(1, ch);
        EXPECT_EQ(clientstest::json_value(json.out, "checks[10].found"), quoted + "\"");
        Outcome text = clientstest::run_client(sandbox::daemon_path("quarn"), {"check"}, "");
        EXPECT_NE(text.out.find("\nnote  printlogin: " + c.found + "\n"), std::string::npos) << text.out;
    }
}

// The text form: one line per check, the fix under each failure, a count.
TEST(Check, TextReportShowsTheFixUnderEachFailure) {
    host_state host;
    healthy_selkd_host(host);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    chmod(kSpool.c_str(), 0755);
    Outcome r = clientstest::run_client(sandbox::daemon_path("selk"), {"check", "--spool", kSpool}, "");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("ok    mount daemon: handle returned for /srv/selk: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("FAIL  spool directory: /srv/selk: owner uid 0, mode 0755, not world-writable and sticky\n"
                         "      fix: chmod 1777 /srv/selk\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("1 of 10 checks failed\n"), std::string::npos) << r.out;
    kill(host.mountd, SIGTERM);
}

// With -H another host, only what can be asked over the network is checked.
TEST(Check, AnotherHostIsAskedOverTheNetworkOnly) {
    host_state quarn_host, selk_host;
    healthy_quarnd_host(quarn_host);
    healthy_selkd_host(selk_host);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    sandbox::add_address("10.20.30.40/24");
    // Files that a local check would report are spoiled: they are not looked at.
    sandbox::remove_all("/usr/adm/wtmp");
    chmod(kSpool.c_str(), 0755);
    const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
        {"quarn", {"rpcbind", "registration"}},
        {"selk", {"rpcbind", "registration", "mount daemon", "exports"}},
    };
    for (const auto &[client, names] : expected) {
        SCOPED_TRACE(client);
        std::vector<std::string> args{"-H", "10.20.30.40", "-t", "1", "--json", "check"};
        if (client == "selk") args.insert(args.end(), {"--spool", kSpool});
        Outcome r = clientstest::run_client(sandbox::daemon_path(client), args, "");
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        for (size_t i = 0; i < names.size(); ++i)
            EXPECT_EQ(clientstest::json_value(r.out, "checks[" + std::to_string(i) + "].name"), "\"" + names[i] + "\"");
        EXPECT_EQ(clientstest::json_value(r.out, "checks[" + std::to_string(names.size()) + "]"), "");
        EXPECT_NE(check_line(r.out, "rpcbind").find("answers on 10.20.30.40 port 111"), std::string::npos);
    }
    Outcome mount = clientstest::run_client(sandbox::daemon_path("selk"),
                                            {"-H", "10.20.30.40", "--json", "check", "--spool", kSpool}, "");
    EXPECT_NE(check_line(mount.out, "mount daemon").find("(MNT is asked only on the server itself)"),
              std::string::npos)
        << mount.out;
    kill(selk_host.mountd, SIGTERM);
}

// The check needs root only where selkd does: a user other than root is
// refused by a mount daemon that wants a reserved port, and told why.
TEST(Check, UserOtherThanRootIsToldThePortWasNotReserved) {
    sandbox::make_dirs(kSpool);
    chmod(kSpool.c_str(), 01777);
    pid_t mountd = start_mountd({"--reserved-only", kSpool});
    auto r = sandbox::run_command({"/usr/bin/setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups",
                                   sandbox::daemon_path("selk"), "--json", "check", "--spool", kSpool});
    EXPECT_EQ(r.exit(), 1) << r.out << r.err;
    std::string line = check_line(r.out, "mount daemon");
    // Which process serves the port is not shown to another user.
    const std::string found = field(line, 1);
    EXPECT_EQ(found.rfind("MNT refused with status 1 (Operation not permitted) for /srv/selk (version 1 on udp port ",
                          0),
              0u)
        << line;
    const std::string tail = ", served by a process not shown to this user); asked from a port that is not reserved: "
                             "run the check as root";
    EXPECT_TRUE(found.size() > tail.size() && found.compare(found.size() - tail.size(), tail.size(), tail) == 0)
        << line;
    EXPECT_EQ(field(line, 2), kExportFix);
    kill(mountd, SIGTERM);
}

TEST(Check, HelpAndUsage) {
    Outcome help = clientstest::run_client(sandbox::daemon_path("selk"), {"check", "--help"}, "");
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("Usage: selk [options] check --spool DIR"), std::string::npos) << help.out;
    Outcome quarn_help = clientstest::run_client(sandbox::daemon_path("quarn"), {"check", "--help"}, "");
    EXPECT_EQ(quarn_help.code, 0);
    EXPECT_NE(quarn_help.out.find("changing nothing"), std::string::npos) << quarn_help.out;
    Outcome no_spool = clientstest::run_client(sandbox::daemon_path("selk"), {"check"}, "");
    EXPECT_EQ(no_spool.code, 64);
    EXPECT_NE(no_spool.err.find("--spool DIR"), std::string::npos) << no_spool.err;
}

}  // namespace
