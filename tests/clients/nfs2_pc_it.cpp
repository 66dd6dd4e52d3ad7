// nfs2 pc in the sandbox against the real quarnd, nfs2d, rpcbind and BSD
// spooler: a host that serves a PC's whole print path, then one thing
// spoiled per case, and the step at which the PC's session stops with its
// message and fix, in text and in JSON (read with Python's json module).
#include <gtest/gtest.h>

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
using nfs2test::report_line;

const std::string kSpoolRoot = "/var/spool/quarn";
const std::string kGoodExports = kSpoolRoot + " 127.0.0.0/8(rw)\n";

// What a case changes in the healthy host, before or after the daemons start.
struct Host {
    std::string exports = kGoodExports;
    bool quarnd = true, nfs2d = true;
    std::string password = "alice-pw";
    std::string printer = "lp";
    std::vector<std::string> extra;            // further arguments of nfs2 pc
    std::function<void()> before = [] {};      // before the daemons start
    std::function<void()> after = [] {};       // after they started
    bool selkd = false;                         // selkd serves /srv/selk and prints with CUPS's lp
    bool selkd_running = true;
    std::string host = "localhost";             // -H: selkd authenticates calls to its own name's address
};

const std::string kSelkSpool = "/srv/selk";

// The host: PC users, an lpd printer whose jobs wait (printing stopped, no
// lpd), the spool root on a tmpfs (the sandbox's /var is an overlay, which
// gives no file handles), quarnd and nfs2d running.
void set_up(const Host &h, nfs2d_test::Daemon &nfs2d) {
    clientstest::add_accounts();
    sandbox::write_file("/etc/printcap", "");
    sandbox::add_lpd_printer({.name = "lp"});
    sandbox::install_ucb_lpq();
    ASSERT_EQ(sandbox::shell("lpc stop lp").exit(), 0);
    sandbox::make_dirs(kSpoolRoot);
    ASSERT_EQ(mount("tmpfs", kSpoolRoot.c_str(), "tmpfs", 0, "mode=1777"), 0);
    if (h.selkd) {
        sandbox::make_dirs(kSelkSpool);
        ASSERT_EQ(mount("tmpfs", kSelkSpool.c_str(), "tmpfs", 0, "mode=1777"), 0);
        sandbox::start_cupsd();
        sandbox::add_cups_printer("lp");
    }
    h.before();
    if (h.quarnd) {
        auto r = sandbox::run_command({sandbox::daemon_path("quarnd")});
        ASSERT_EQ(r.exit(), 0) << r.err;
        ASSERT_TRUE(sandbox::wait_until(
            [] { return sandbox::run_command({sandbox::daemon_path("quarn"), "-t", "1", "ping"}).exit() == 0; },
            std::chrono::seconds(10)));
    }
    if (h.nfs2d) {
        nfs2d = nfs2d_test::start(h.exports + (h.selkd ? kSelkSpool + " 127.0.0.0/8(rw)\n" : ""));
        ASSERT_TRUE(nfs2d.running()) << nfs2d.output();
    }
    if (h.selkd && h.selkd_running) {
        // selkd asks nfs2d's MNT for its spool area's handle at start.
        auto r = sandbox::run_command({sandbox::daemon_path("selkd"), kSelkSpool});
        ASSERT_EQ(r.exit(), 0) << r.out << r.err;
        ASSERT_TRUE(sandbox::wait_until(
            [] { return sandbox::run_command({sandbox::daemon_path("selk"), "-t", "1", "ping"}).exit() == 0; },
            std::chrono::seconds(10)));
    }
    h.after();
}

Outcome run_pc(const Host &h, bool json) {
    std::vector<std::string> args{"-H", h.host, "-t", "2"};
    if (json) args.push_back("--json");
    args.insert(args.end(), {"pc", "alice", h.printer, "--system", "pc1", "--name", "letter.txt",
                             "--password-file", "-"});
    args.insert(args.end(), h.extra.begin(), h.extra.end());
    return clientstest::run_client(sandbox::daemon_path("nfs2"), args, h.password + "\n");
}

struct PcCase {
    const char *label;
    std::function<void(Host &)> spoil;
    const char *step;          // the step that fails; "" when all pass
    std::string found;         // a part of what it found
    std::string fix;           // a part of its fix
};

void nothing(Host &) {}

const std::vector<PcCase> &cases() {
    static const std::vector<PcCase> table = {
        {"EveryStepPasses", nothing, "", "", ""},
        {"QuarndNotRunning", [](Host &h) { h.quarnd = false; }, "login", "quarnd does not answer at localhost",
         "start quarnd (systemctl start quarnd)"},
        {"LoginRefused", [](Host &h) { h.password = "wrong"; }, "login",
         "login refused: quarnd answered failed for alice", "check the user's name and password"},
        {"NoMountDaemon", [](Host &h) { h.nfs2d = false; }, "mount",
         "no mount daemon of MOUNT version 1 answers at localhost", "start nfs2d (systemctl start nfs2d)"},
        {"ExportNotGranted", [](Host &h) { h.exports = kSpoolRoot + " 10.0.0.0/8(rw)\n"; }, "mount",
         "export not granted: MNT /var/spool/quarn refused with error 13 (Permission denied)",
         "add a line \"/var/spool/quarn PC-ADDRESS(rw)\" for this PC to /etc/nfs2d.exports"},
        {"SpoolAreaNotExported",
         [](Host &h) {
             h.exports = "/srv/other 127.0.0.0/8(rw)\n";
             h.before = [] { sandbox::make_dirs("/srv/other"); };
         },
         "mount", "export not granted: MNT /var/spool/quarn refused with error 13", "/etc/nfs2d.exports"},
        {"SpoolAreaWithoutFileHandles",
         [](Host &h) {
             h.exports = "/var/tmp/share 127.0.0.0/8(rw)\n";
             h.before = [] { sandbox::make_dirs("/var/tmp/share"); };
             h.extra = {"--spool", "/var/tmp/share"};
         },
         "mount",
         "export not granted: MNT /var/tmp/share refused with error 13 (Permission denied); it lies on overlayfs "
         "mounted without its nfs_export option, which gives no file handles",
         "put the spool area on a file system that gives file handles"},
        {"SpoolDirectoryOutsideTheMount",
         [](Host &h) {
             h.exports = kGoodExports + "/srv/other 127.0.0.0/8(rw)\n";
             h.before = [] { sandbox::make_dirs("/srv/other"); };
             h.extra = {"--spool", "/srv/other"};
         },
         "spool directory", "/var/spool/quarn/pc1 is not in the mounted spool area /srv/other",
         "mount the export that holds quarnd's spool root"},
        {"PrinterUnknown", [](Host &h) { h.printer = "nosuch"; }, "spool directory",
         "printer unknown: quarnd has no printer nosuch", "name a printer that quarn printers lists"},
        {"SpoolAreaExportedReadOnly", [](Host &h) { h.exports = kSpoolRoot + " 127.0.0.0/8(ro)\n"; }, "write",
         "spool area not writable: CREATE letter.txt in /var/spool/quarn/pc1 as uid 2001, gid 2000: NFSERR_ROFS (30)",
         "export /var/spool/quarn rw in /etc/nfs2d.exports"},
        {"SpoolDirectoryNotWorldWritable",
         [](Host &h) {
             h.after = [] {
                 sandbox::make_dirs(kSpoolRoot + "/pc1");
                 chmod((kSpoolRoot + "/pc1").c_str(), 0755);
             };
         },
         "write", "spool area not writable: CREATE letter.txt in /var/spool/quarn/pc1 as uid 2001, gid 2000: "
                  "NFSERR_ACCES (13)",
         "make the spool area world-writable and sticky (chmod 1777 /var/spool/quarn/pc1)"},
        {"AllSquashedFilesBelongToNobody", [](Host &h) { h.exports = kSpoolRoot + " 127.0.0.0/8(rw,all_squash)\n"; },
         "write", "the print file is not as written: letter.txt holds", "without all_squash"},
        {"SelkdPrintsTheFileToo",
         [](Host &h) {
             h.selkd = true;
             h.host = sandbox::kHostName;
             h.extra = {"--selk", "lp"};
         },
         "", "", ""},
        {"SelkdNotRunning",
         [](Host &h) {
             h.selkd = true;
             h.host = sandbox::kHostName;
             h.selkd_running = false;
             h.extra = {"--selk", "lp"};
         },
         "selkd print", "selkd does not answer at sandbox", "start selkd (systemctl start selkd)"},
        {"SelkdPrinterUnknown",
         [](Host &h) {
             h.selkd = true;
             h.host = sandbox::kHostName;
             h.extra = {"--selk", "nosuch"};
         },
         "selkd print", "printer unknown: selkd has no printer nosuch", "name a printer of selkd's printcap"},
        {"QueueDisabledJobNotQueued",
         [](Host &h) { h.after = [] { ASSERT_EQ(sandbox::shell("lpc disable lp").exit(), 0); }; }, "print",
         "job not queued: quarnd answered failed for letter.txt on lp", "quarn status lp"},
    };
    return table;
}

void PrintTo(const PcCase &c, std::ostream *os) { *os << c.label; }

class PcSession : public ::testing::TestWithParam<PcCase> {};

TEST_P(PcSession, StopsAtTheStepThatFailsWithItsMessage) {
    const PcCase &c = GetParam();
    Host h;
    c.spoil(h);
    nfs2d_test::Daemon nfs2d;
    ASSERT_NO_FATAL_FAILURE(set_up(h, nfs2d));

    const Outcome json = run_pc(h, true);
    std::vector<std::string> all = {"login", "mount", "spool directory", "write", "print", "queue"};
    if (h.selkd) all.push_back("selkd print");
    const std::string step = c.step;
    EXPECT_EQ(json.code, step.empty() ? 0 : 1) << json.out << json.err;
    // Every step before the failing one passed, and none ran after it.
    bool reached = false;
    for (const auto &name : all) {
        const std::string line = report_line(json.out, "pc", name);
        if (reached) {
            EXPECT_EQ(line, "<missing>") << name << " ran after " << step;
        } else if (name == step) {
            reached = true;
            EXPECT_EQ(nfs2test::field(line, 0), "false") << json.out;
            EXPECT_NE(nfs2test::field(line, 1).find(c.found), std::string::npos) << line;
            EXPECT_NE(nfs2test::field(line, 2).find(c.fix), std::string::npos) << line;
        } else {
            EXPECT_EQ(nfs2test::field(line, 0), "true") << name << ": " << line << "\n" << json.out;
        }
    }

    // The text says the same: the failing step's line, its fix, the count.
    const Outcome text = run_pc(h, false);
    EXPECT_EQ(text.code, json.code) << text.out << text.err;
    if (step.empty()) {
        EXPECT_NE(text.out.find("ok    queue: job "), std::string::npos) << text.out;
        EXPECT_NE(text.out.find("all " + std::to_string(all.size()) + " steps passed\n"), std::string::npos)
            << text.out;
    } else {
        EXPECT_NE(text.out.find("FAIL  " + step + ": "), std::string::npos) << text.out;
        EXPECT_NE(text.out.find(c.found), std::string::npos) << text.out;
        EXPECT_NE(text.out.find("      fix: "), std::string::npos) << text.out;
        EXPECT_NE(text.out.find("1 of "), std::string::npos) << text.out;
    }
    // Through selkd, the bytes the PC wrote reach CUPS, twice (one run each form).
    if (h.selkd && step.empty()) {
        const std::string page = "Test page of nfs2 pc: user alice, printer lp, system pc1\n";
        EXPECT_TRUE(sandbox::wait_until(
            [&] { return sandbox::read_file(sandbox::cups_output("lp")).value_or("") == page + page; },
            std::chrono::seconds(30)))
            << sandbox::read_file(sandbox::cups_output("lp")).value_or("");
    }
    nfs2d_test::stop(nfs2d);
}

INSTANTIATE_TEST_SUITE_P(Steps, PcSession, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<PcCase> &info) { return std::string(info.param.label); });

// The session's file went over NFS as the user and reached the spooler:
// the job waits in lpd's queue as alice's, with the bytes the PC wrote.
TEST(PcSessionEnd, TheJobWaitsInTheSpoolerAsTheUsersWithTheBytesWritten) {
    Host h;
    nfs2d_test::Daemon nfs2d;
    ASSERT_NO_FATAL_FAILURE(set_up(h, nfs2d));
    sandbox::write_file("/tmp/letter", "Dear colleague,\nthe report is attached.\n");
    h.extra = {"--file", "/tmp/letter"};
    const Outcome r = run_pc(h, false);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("ok    write: /var/spool/quarn/pc1/letter.txt: 40 bytes over NFS version 2 as uid 2001, "
                         "gid 2000, owner uid 2001"),
              std::string::npos)
        << r.out;
    auto queue = sandbox::shell("lpq -P lp");
    EXPECT_NE(queue.out.find("alice"), std::string::npos) << queue.out;
    auto data = sandbox::shell("cat /var/spool/lpd/lp/df* 2>/dev/null");
    EXPECT_EQ(data.out, "Dear colleague,\nthe report is attached.\n");
    nfs2d_test::stop(nfs2d);
}

}  // namespace
