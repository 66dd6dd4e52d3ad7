// nfs2 check, and selk check following the spool area to nfs2d, in the
// sandbox against the real rpcbind and nfs2d: a healthy host, then one
// thing spoiled per case, and that check's line with what it found and its
// fix, from the JSON report (read with Python's json module). The kernel's
// NFS server cannot run here: where it would hold port 2049, a small
// stand-in process holds that port on UDP and TCP, and the test says so.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "clients_fixture.h"
#include "nfs2_report.h"
#include "nfs2d_sandbox.h"
#include "sandbox.h"

namespace {

using clientstest::Outcome;

const std::string kGood = "/export/data 127.0.0.1(rw)\n";
const std::string kSelkSpool = "/srv/selk";
const std::string kStateDir = "/var/lib/nfs2d";

// What a case may change in the healthy host. The defaults describe a host on which the checks of
// nfs2 pass; set_up() reads the fields, and run_check() takes only spool from here. Changing
// exports after set_up() has run has no effect on the file.
struct Host {
    std::string exports = kGood;
    bool nfs2d = true;
    std::uint16_t nfs_port = 0;                 // 0: nfs2d's own default, 2049
    bool other_server = false;                  // the stand-in holding 2049
    // Both hooks default to a function that does nothing, because set_up() calls them without a
    // test and calling an empty std::function throws. This one runs before nfs2d starts.
    std::function<void()> before = [] {};
    // Runs once nfs2d is up, and is given the daemon so that a case can signal its pid. With nfs2d
    // false it still runs, on the Daemon just as the caller made it, so such a case must not use
    // the pid.
    std::function<void(nfs2d_test::Daemon &)> after = [](nfs2d_test::Daemon &) {};
    std::string spool = kSelkSpool;             // selk check's --spool
};

// Stands in for the kernel's NFS server, which cannot run here: a process
// that holds port 2049 on UDP and TCP, as the kernel's sockets would.
pid_t hold_nfs_port() {
    // The script binds UDP before TCP, so once the TCP socket is listed the UDP one is held too.
    // It answers no call: holding the port is enough for these cases.
    const char *script = "import socket, time\n"
                         "u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(('0.0.0.0', 2049))\n"
                         "t = socket.socket(socket.AF_INET, socket.SOCK_STREAM); t.bind(('0.0.0.0', 2049)); t.listen(1)\n"
                         "time.sleep(3600)\n";
    pid_t pid = sandbox::spawn({"/usr/bin/python3", "-c", script});
    // /proc/net/tcp gives ports in hexadecimal: 0801 is 8 * 256 + 1 = 2049. Waiting here keeps
    // nfs2d and the check from running before the port is taken.
    sandbox::wait_until([] { return sandbox::shell("grep -q ':0801 ' /proc/net/tcp").exit() == 0; },
                        std::chrono::seconds(10));
    return pid;
}

// Builds the host in a fixed order: directories, the before hook, the other server, nfs2d or just
// its exports file, the after hook. The daemon comes back through d because ASSERT_* needs a
// function returning void. A failed assertion leaves only this function, so callers wrap the call
// in ASSERT_NO_FATAL_FAILURE.
void set_up(const Host &h, nfs2d_test::Daemon &d) {
    sandbox::make_dirs("/export/data");
    sandbox::make_dirs(kSelkSpool);
    // The sticky, world-writable mode is set by chmod, which the umask does not cut down as it
    // does the mode given to mkdir.
    chmod(kSelkSpool.c_str(), 01777);
    // The directories above exist by now, so a hook can put a symbolic link into /export, and what
    // it makes or removes is in place when nfs2d starts.
    h.before();
    // This has to come before nfs2d starts, so that nfs2d meets a host where 2049 is already
    // taken. A case that sets this and still runs nfs2d must therefore give it another port
    // through nfs_port.
    if (h.other_server) hold_nfs_port();
    if (h.nfs2d) {
        nfs2d_test::Options options;
        options.nfs_port = h.nfs_port;
        d = nfs2d_test::start(h.exports, options);
        ASSERT_TRUE(d.running()) << d.output();
    } else {
        // The exports file is written even without the daemon, so that a case with nfs2d false
        // lacks the running server and not its configuration as well.
        sandbox::write_file(nfs2d_test::kExportsFile, h.exports);
    }
    // Damage done here reaches a daemon that started healthy. A key made readable or a file
    // removed before the start could change the start itself, and the assertion above would fail
    // in place of the check.
    h.after(d);
}

// Runs the client's check subcommand. Options common to the client go before the word "check" and
// the subcommand's own after it, so the order of the pushes matters. A client name other than
// "nfs2" gets selk's arguments.
Outcome run_check(const std::string &client, const Host &h, bool json) {
    std::vector<std::string> args{"-t", "1"};
    if (json) args.push_back("--json");
    args.push_back("check");
    if (client == "nfs2") args.insert(args.end(), {"--exports", nfs2d_test::kExportsFile});
    else args.insert(args.end(), {"--spool", h.spool});
    return clientstest::run_client(sandbox::daemon_path(client), args, "");
}

// One row of the table: how to spoil the host, which check's line to read, and what its three
// fields must hold. The test looks at that line alone, so a row need not mention other checks that
// fail along with it.
struct CheckCase {
    const char *label;
    const char *client;                         // "nfs2" or "selk"
    std::function<void(Host &)> spoil;
    const char *check;
    const char *state;                          // "true", "false" or "note"
    // Each part is searched for on its own, so text that varies can lie between two of them: "held
    // by nfs2d (pid " and " on udp and tcp" leave out the pid. Their order is not tested.
    std::vector<std::string> found;             // parts of what it found
    // Empty is a demand, not a wildcard: the line's fix must then be empty too. This holds for
    // notes as well as for passing lines.
    std::string fix;                            // a part of the fix ("" for a passing line)
};

// GoogleTest finds this by argument-dependent lookup and prints the label for a failing parameter;
// without it the object would be dumped as bytes.
void PrintTo(const CheckCase &c, std::ostream *os) { *os << c.label; }

void nothing(Host &) {}

// Shared by the three key cases: the whole command must appear in the fix whichever of owner, file
// mode or directory mode was spoiled.
const std::string kKeyFix = "chown root:root /var/lib/nfs2d /var/lib/nfs2d/key && chmod 0700 /var/lib/nfs2d && "
                            "chmod 0600 /var/lib/nfs2d/key";

// The table is built once, at the first call, and handed out by reference. Its rows copy kKeyFix,
// and the lambdas read kGood and kSelkSpool when they run, so those constants must stay defined
// above it.
const std::vector<CheckCase> &cases() {
    static const std::vector<CheckCase> table = {
        // ---- nfs2 check on a healthy host
        {"Rpcbind", "nfs2", nothing, "rpcbind", "true", {"answers on localhost port 111"}, ""},
        {"ExportsFileReadsCleanly", "nfs2", nothing, "exports file", "true",
         {"/etc/nfs2d.test.exports reads cleanly: 1 export: /export/data"}, ""},
        {"ExportedPathsGiveHandles", "nfs2", nothing, "exported paths", "true",
         {"/export/data: each a directory that gives file handles"}, ""},
        {"StateKeyRootsAlone", "nfs2", nothing, "state key", "true",
         {"/var/lib/nfs2d/key: root's alone (mode 0600), 16 bytes"}, ""},
        {"NfsRegistered", "nfs2", nothing, "nfs registration", "true",
         {"version 2 on udp and tcp, each answers the null procedure"}, ""},
        {"MountRegistered", "nfs2", nothing, "mount registration", "true",
         {"version 1 on udp and tcp, each answers the null procedure"}, ""},
        {"Nfs2dHoldsTheNfsPort", "nfs2", nothing, "port 2049", "true",
         {"held by nfs2d (pid ", " on udp and tcp: PCs that call 2049 without asking the portmapper reach nfs2d"}, ""},
        // ---- the exports file and its paths
        {"UnknownOptionReportedWithFileLineAndWord", "nfs2",
         [](Host &h) { h.exports = kGood + "/export/data 127.0.0.2(rw,bogus)\n"; }, "exports file", "false",
         {"/etc/nfs2d.test.exports:2: ", "'bogus'", "(nfs2d skips that line)"},
         "mend or remove that line (see nfs2d.exports(5)), then systemctl reload nfs2d"},
        {"BadClientFormReported", "nfs2", [](Host &h) { h.exports = kGood + "/export/data 10.0.0.0/99(rw)\n"; },
         "exports file", "false", {"/etc/nfs2d.test.exports:2: ", "'10.0.0.0/99"}, "mend or remove that line"},
        {"NoExportLineIsANote", "nfs2", [](Host &h) { h.exports = "# nothing yet\n"; }, "exports file", "note",
         {"/etc/nfs2d.test.exports holds no export line: nfs2d serves nothing"}, ""},
        {"ExportsFileMissing", "nfs2",
         [](Host &h) { h.after = [](nfs2d_test::Daemon &) { sandbox::remove_all(nfs2d_test::kExportsFile); }; },
         "exports file", "false", {"/etc/nfs2d.test.exports"},
         "create /etc/nfs2d.test.exports (see nfs2d.exports(5)); nfs2d does not start without it"},
        {"ExportedPathMissing", "nfs2", [](Host &h) { h.exports = kGood + "/export/gone 127.0.0.1(rw)\n"; },
         "exported paths", "false", {"/export/gone: not there"}, "create /export/gone or remove its line"},
        {"ExportedPathIsASymbolicLink", "nfs2",
         [](Host &h) {
             h.exports = kGood + "/export/link 127.0.0.1(rw)\n";
             // The link leads to a directory that is itself exported and good, so being a link is
             // the only thing wrong with this path.
             h.before = [] { ASSERT_EQ(symlink("/export/data", "/export/link"), 0); };
         },
         "exported paths", "false", {"/export/link: a symbolic link (nfs2d follows none)"},
         "name the directory itself in place of /export/link"},
        {"ExportedPathOnOverlayWithoutHandles", "nfs2",
         [](Host &h) {
             h.exports = kGood + "/var/tmp/share 127.0.0.1(rw)\n";
             // A plain directory is enough here: the sandbox's /var is an overlay, and its file
             // system is what this case is about.
             h.before = [] { sandbox::make_dirs("/var/tmp/share"); };
         },
         "exported paths", "false",
         {"/var/tmp/share: it lies on overlayfs mounted without its nfs_export option, which gives no file handles"},
         "mount the overlay with -o nfs_export=on"},
        // ---- the handle key
        {"KeyReadableByOthers", "nfs2",
         [](Host &h) { h.after = [](nfs2d_test::Daemon &) { chmod("/var/lib/nfs2d/key", 0644); }; }, "state key",
         "false", {"/var/lib/nfs2d/key has mode 0644: others may read it"}, kKeyFix},
        {"StateDirectoryOpenToOthers", "nfs2",
         [](Host &h) { h.after = [](nfs2d_test::Daemon &) { chmod("/var/lib/nfs2d", 0755); }; }, "state key",
         "false", {"/var/lib/nfs2d: owner uid 0, mode 0755: others could reach the handle key"}, kKeyFix},
        {"KeyOfAnotherUser", "nfs2",
         [](Host &h) {
             // Only the owner changes, and only after the start, so nfs2d has come up with a key
             // of its own.
             h.after = [](nfs2d_test::Daemon &) { ASSERT_EQ(chown("/var/lib/nfs2d/key", 2001, 2000), 0); };
         },
         "state key", "false", {"/var/lib/nfs2d/key belongs to uid 2001"}, kKeyFix},
        {"NoStateBeforeTheFirstStart", "nfs2",
         [](Host &h) {
             // nfs2d must stay down here, since a start would make the directory again. A missing
             // state directory is the normal condition before the first start, hence "true" and no
             // fix.
             h.nfs2d = false;
             h.before = [] { sandbox::remove_all(kStateDir); };
         },
         "state key", "true", {"/var/lib/nfs2d is not there: nfs2d makes it, root's alone, at its first start"}, ""},
        // ---- registrations
        {"NfsNotRegistered", "nfs2", [](Host &h) { h.nfs2d = false; }, "nfs registration", "false",
         {"not running: program 100003 is not registered with rpcbind"}, "start nfs2d (systemctl start nfs2d)"},
        {"MountNotRegistered", "nfs2", [](Host &h) { h.nfs2d = false; }, "mount registration", "false",
         {"not running: program 100005 is not registered with rpcbind"}, "start nfs2d (systemctl start nfs2d)"},
        {"StoppedNfs2dNotAnswering", "nfs2",
         [](Host &h) { h.after = [](nfs2d_test::Daemon &d) { kill(d.pid, SIGSTOP); }; }, "nfs registration", "false",
         {"registered but not answering: version 2 on udp port 2049"}, "restart it (systemctl restart nfs2d)"},
        {"RpcbindStopped", "nfs2", [](Host &h) { h.after = [](nfs2d_test::Daemon &) { sandbox::stop_rpcbind(); }; },
         "rpcbind", "false", {"no answer on localhost port 111"}, "start rpcbind (systemctl start rpcbind) before nfs2d"},
        // ---- port 2049
        {"BesideAnotherNfsServer", "nfs2",
         [](Host &h) {
             h.other_server = true;
             h.nfs_port = 2050;
         },
         "port 2049", "note",
         {"held by python3 (pid ", "on udp and tcp, another NFS server; nfs2d serves version 2 at port 2050: PCs that "
                                   "ask the portmapper find it, PCs that call 2049 reach the other server"},
         ""},
        {"OwnPortWithNothingAt2049", "nfs2", [](Host &h) { h.nfs_port = 2050; }, "port 2049", "note",
         {"nothing holds 2049; nfs2d serves version 2 at port 2050: PCs that do not ask the portmapper find no "
          "server"},
         ""},
        {"AnotherServerAndNoNfs2d", "nfs2",
         [](Host &h) {
             h.other_server = true;
             h.nfs2d = false;
         },
         "port 2049", "false", {"held by python3 (pid ", ", and no NFS version 2 is registered"},
         "start nfs2d beside it (systemctl start nfs2d): its unit then takes NFS2D_BESIDE_PORT"},
        {"NothingAt2049AndNoNfs2d", "nfs2", [](Host &h) { h.nfs2d = false; }, "port 2049", "false",
         {"nothing holds 2049 and no NFS version 2 is registered"}, "start nfs2d (systemctl start nfs2d)"},
        // ---- selk check: the spool area through the mount daemon to nfs2d
        {"SelkMountDaemonIsNfs2d", "selk",
         [](Host &h) { h.exports = kSelkSpool + " 127.0.0.1(rw) 10.0.0.0/8(rw)\n"; }, "mount daemon", "true",
         {"handle returned for /srv/selk: ", "(version 1 on udp port ", ", served by nfs2d (pid "}, ""},
        {"SelkSpoolExportedToHostAndPcs", "selk",
         [](Host &h) { h.exports = kSelkSpool + " 127.0.0.1(rw) 10.0.0.0/8(rw)\n"; }, "exports", "true",
         {"EXPORT lists /srv/selk (127.0.0.1 10.0.0.0/8): /srv/selk to this host and to the PCs"}, ""},
        {"SelkSpoolExportedToTheHostOnly", "selk", [](Host &h) { h.exports = kSelkSpool + " 127.0.0.1(rw)\n"; },
         "exports", "false", {"/srv/selk is exported to this host only: no PC may mount it"},
         "(a line \"/srv/selk 127.0.0.1(rw) PC-NETWORK(rw)\" in /etc/nfs2d.exports, then systemctl reload nfs2d)"},
        {"SelkSpoolNotExportedToTheHost", "selk", [](Host &h) { h.exports = kSelkSpool + " 10.0.0.0/8(rw)\n"; },
         "exports", "false", {"/srv/selk is not exported to this host, whose MNT selkd makes at start"},
         "/etc/nfs2d.exports"},
        {"SelkMntRefusedByNfs2dPointsAtItsFile", "selk", [](Host &h) { h.exports = kSelkSpool + " 10.0.0.0/8(rw)\n"; },
         "mount daemon", "false", {"MNT refused with status 13 (Permission denied) for /srv/selk", "served by nfs2d"},
         "in /etc/nfs2d.exports, then systemctl reload nfs2d"},
        {"SelkSpoolAreaOnOverlay", "selk",
         [](Host &h) {
             // Only --spool points here; the exports stay those the test body sets for /srv/selk.
             // The mode is made 1777 so that the directory is in order apart from its file system,
             // as the expected text shows.
             h.spool = "/var/tmp/selk";
             h.before = [] {
                 sandbox::make_dirs("/var/tmp/selk");
                 chmod("/var/tmp/selk", 01777);
             };
         },
         "spool directory", "false",
         {"/var/tmp/selk: owner uid 0, mode 1777, but no NFS server can export it: it lies on overlayfs mounted "
          "without its nfs_export option"},
         "put the spool area on a file system that gives file handles"},
        // nfs2d lists an export that gives no handles and refuses its MNT
        // with EOPNOTSUPP: the fix is the file system, not the export line.
        {"SelkMntOfASpoolAreaWithoutHandles", "selk",
         [](Host &h) {
             h.spool = "/var/tmp/selk";
             // Unlike in the case above, the exports file does name this directory, and the
             // finding must still be about the file system.
             h.exports = "/var/tmp/selk 127.0.0.1(rw) 10.0.0.0/8(rw)\n";
             h.before = [] {
                 sandbox::make_dirs("/var/tmp/selk");
                 chmod("/var/tmp/selk", 01777);
             };
         },
         // nfs2d skips an export line on such a file system, so the mount
         // daemon refuses it; the spool directory's line says why.
         "spool directory", "false",
         {"no NFS server can export it: it lies on overlayfs mounted without its nfs_export option"},
         "put the spool area on a file system that gives file handles"},
        {"SelkSpoolAreaGivesHandles", "selk", nothing, "spool directory", "true",
         {"its file system gives file handles"}, ""},
        {"SelkNoMountDaemonAtAll", "selk", [](Host &h) { h.nfs2d = false; }, "mount daemon", "false",
         {"no mount daemon: program 100005 is not registered with rpcbind"},
         "start nfs2d (systemctl start nfs2d) and export the spool directory to this host in /etc/nfs2d.exports"},
    };
    return table;
}

// Adds nothing to TestWithParam; it exists to give the parameterized test its name and GetParam().
class Nfs2CheckLine : public ::testing::TestWithParam<CheckCase> {};

TEST_P(Nfs2CheckLine, ReportsWhatIsFoundAndTheFix) {
    const CheckCase &c = GetParam();
    Host h;
    // The default exports name only /export/data, so selk's cases start from a spool area exported
    // to this host and to a PC network. This is set before spoil runs, so that a case can still
    // replace it.
    if (std::string(c.client) == "selk") h.exports = kSelkSpool + " 127.0.0.1(rw) 10.0.0.0/8(rw)\n";
    c.spoil(h);
    nfs2d_test::Daemon d;
    ASSERT_NO_FATAL_FAILURE(set_up(h, d));
    const Outcome r = run_check(c.client, h, true);
    // Picks out the one line the case is about. One fault often fails several checks: without
    // nfs2d both registrations and port 2049 fail, and each has a row of its own.
    const std::string line = nfs2test::report_line(r.out, "check", c.check);
    EXPECT_EQ(nfs2test::field(line, 0), c.state) << line << "\n" << r.out << r.err;
    for (const auto &part : c.found) EXPECT_NE(nfs2test::field(line, 1).find(part), std::string::npos) << part << "\n" << line;
    if (c.fix.empty()) EXPECT_EQ(nfs2test::field(line, 2), "") << line;
    else EXPECT_NE(nfs2test::field(line, 2).find(c.fix), std::string::npos) << line;
    // The exit status is held against the whole report, not this case's line: 1 as soon as some
    // check has "ok":false, otherwise 0. A case that expects "true" or "note" may thus still see 1
    // when another check fails.
    EXPECT_EQ(r.code, r.out.find("\"ok\":false") == std::string::npos ? 0 : 1) << r.out;
    // A case without nfs2d has no process to stop, and kill() with 0 or a negative pid would
    // signal a whole group of processes.
    if (d.pid > 0) {
        // One case leaves nfs2d stopped by SIGSTOP, and a stopped process does not act on a
        // SIGTERM until it is continued. For a running daemon the signal changes nothing.
        kill(d.pid, SIGCONT);
        nfs2d_test::stop(d);
    }
}

// The label becomes part of the test's name, so it must be unique in the table and made of
// letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Table, Nfs2CheckLine, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<CheckCase> &info) { return std::string(info.param.label); });

// The text report: every line of a healthy host as "ok", the note of a
// host beside another NFS server, the count, and the exit status.
TEST(Nfs2CheckText, HealthyHostAndOneBesideAnotherServer) {
    Host h;
    nfs2d_test::Daemon d;
    ASSERT_NO_FATAL_FAILURE(set_up(h, d));
    Outcome r = run_check("nfs2", h, false);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    // These are the seven names behind "all 7 checks passed" below; a check added to the client
    // changes both this list and the counts.
    for (const char *name : {"rpcbind", "exports file", "exported paths", "state key", "nfs registration",
                             "mount registration", "port 2049"})
        EXPECT_NE(r.out.find(std::string("ok    ") + name + ": "), std::string::npos) << name << "\n" << r.out;
    EXPECT_NE(r.out.find("all 7 checks passed\n"), std::string::npos) << r.out;
    nfs2d_test::stop(d);

    // The second half keeps the same host with nfs2d stopped and the file rewritten directly,
    // since run_check() does not look at h.exports. Two things are now wrong: a path that is not
    // there and a server that is not running.
    sandbox::write_file(nfs2d_test::kExportsFile, kGood + "/export/gone 127.0.0.1(rw)\n");
    r = run_check("nfs2", h, false);
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("FAIL  exported paths: /export/gone: not there\n      fix: create /export/gone or remove "
                         "its line, then systemctl reload nfs2d\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("FAIL  nfs registration: not running"), std::string::npos) << r.out;
    // The number of failures is left out of the match, as the stopped daemon fails more than one
    // check; only the total of 7 is fixed.
    EXPECT_NE(r.out.find(" of 7 checks failed\n"), std::string::npos) << r.out;
}

// With -H another host, only what can be asked over the network.
TEST(Nfs2CheckText, AnotherHostIsAskedOverTheNetworkOnly) {
    // The local host is fully healthy on purpose: its exports file is there to be read, so a
    // missing line for it can only come from asking about another host.
    Host h;
    nfs2d_test::Daemon d;
    ASSERT_NO_FATAL_FAILURE(set_up(h, d));
    // Called directly because run_check() has no place for -H. The -t 1 keeps the wait for a host
    // that does not answer short.
    const Outcome r = clientstest::run_client(sandbox::daemon_path("nfs2"), {"-H", "10.255.255.1", "-t", "1", "--json",
                                                                             "check"},
                                              "");
    // "<missing>" is what report_line() gives for a check that is not in the report, so this tells
    // a check left out from one that ran and failed. The rpcbind check, which goes over the
    // network, must be there and fail.
    EXPECT_EQ(nfs2test::report_line(r.out, "check", "exports file"), "<missing>") << r.out;
    EXPECT_EQ(nfs2test::field(nfs2test::report_line(r.out, "check", "rpcbind"), 0), "false") << r.out;
    nfs2d_test::stop(d);
}

}  // namespace
