// The clients' check command in the sandbox, against the real rpcbind, the
// real BSD spooler commands, the real daemons and openbsd-inetd. The kernel's
// NFS server cannot run here, so the mount daemon is the test stand-in
// (clients_mountd_standin) in each of its modes. Every case starts from a
// healthy host, spoils one thing, and expects that check's line with its
// exact fix; the JSON is read with Python's json module, not the clients'
// own writer.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "check_hosts.h"
#include "clients_fixture.h"
#include "sandbox.h"

namespace {

using namespace checktest;

// ---------------------------------------------------------------- the table

struct CheckCase {
    // Becomes the last part of the gtest name through the generator at the end, so it must be
    // unique in the table and hold only letters, digits and underscores.
    const char *label;            // the test's name
    // The test body compares this with "quarn" only; any other value gets the selk host set-up.
    const char *client;           // "quarn" or "selk"
    // Handed to the healthy set-up through host_state. False is for rows that want the program
    // unregistered, or served by a super-server entry instead of a running daemon.
    bool start_daemon;
    // Takes the host by reference, so a row can stop h.mountd and store the pid of its replacement
    // there; the end of the test then kills the replacement.
    std::function<void(host_state &)> spoil;   // after the healthy set-up
    // Must equal the check's name in the JSON; a name the report lacks comes back as "<missing>"
    // and ends the test.
    const char *check;            // the line looked at
    // Decides two things: the expected ok value, unless note is set, and, when false, that the
    // exit status must be 1.
    bool ok;
    // Searched for as a substring, so a row can leave out what varies from run to run: "version 1
    // on udp port " stops just before the port number.
    std::string found;            // a part of what was found
    // Compared whole, unlike found, so one changed word in a fix fails its row, and "" demands
    // that the line carries no fix.
    std::string fix;              // the exact fix ("" for a passing line)
    // Stands last with a default so that ordinary rows can leave it out. When true, the expected
    // value is "note" whatever ok says, and the exit status must be 0.
    bool note = false;            // a passing line that tells of something
};

// Shared by the three rows where the four commands don't make up one known spooler: mixed kinds,
// one not recognised, and none there.
const std::string kQuarnSpoolerFix =
    "take all four commands from one spooler: BSD lpd (package lpr) or CUPS (package cups-bsd), whose output "
    "quarnd reads";
// Shared by the two rows where a mount daemon runs but gives no version 1 handle: one offers
// version 3 only, the other registers version 1 without serving its MNT.
const std::string kMountV1Fix =
    "serve MOUNT version 1 with nfs2d, the PCs' file server of this package (systemctl start nfs2d), with the spool "
    "area in /etc/nfs2d.exports: the kernel's mount daemon and nfs-ganesha no longer serve the version 1 MNT";
// Expected on both the "mount daemon" and the "exports" line when no mount daemon is registered,
// as both lines have the same cause.
const std::string kNoMountdFix =
    "start nfs2d (systemctl start nfs2d) and export the spool directory to this host in /etc/nfs2d.exports";
// For a mount daemon that is registered but silent: the advice is to restart it, where
// kNoMountdFix says to start one.
const std::string kRestartMountdFix = "restart the NFS server's mount daemon (systemctl restart nfs-mountd)";
// Fits the symbolic link, the file of another user and the file others may read. A directory at
// the path has its own text in the table, because plain rm does not remove directories.
const std::string kDumpPlantedFix =
    "remove it (rm /tmp/selklocks.dmp) and find out who put it there: the dump holds NFS file handles";

// For rows that look at the host just as the set-up left it, whether or not its daemon was
// started.
void nothing(host_state &) {}

// Puts a line at the top of /etc/rpc, where look-ups by number find it first.
void name_first(const std::string &line) {
    // Goes through /tmp/rpc because redirecting straight to /etc/rpc would empty the file before
    // cat could read it. The line lands inside a single-quoted printf format, so it must not
    // contain a quote, a percent sign or a backslash. A failed assertion returns from this helper
    // only; the test body notices it with HasFatalFailure after the spoil step.
    ASSERT_EQ(sandbox::shell("{ printf '" + line + "\\n'; cat /etc/rpc; } > /tmp/rpc && cat /tmp/rpc > /etc/rpc").exit(), 0);
}

// Puts other programs at the four spooler command paths.
void spooler_commands_from(const std::vector<std::string> &targets) {
    // Fixes the order of the targets: lpr, lpq, lprm, lpc. The caller must pass at least four
    // entries, since targets[i] is read without a bounds check.
    const char *paths[] = {"/usr/bin/lpr", "/usr/ucb/lpq", "/usr/bin/lprm", "/usr/sbin/lpc"};
    for (size_t i = 0; i < 4; ++i) {
        // An empty entry leaves that command as it is: {"", "/usr/bin/lp", "", ""} replaces lpq
        // alone and so gives a host with two kinds of spooler.
        if (targets[i].empty()) continue;
        // symlink fails with EEXIST when something already stands at the path, so the old command
        // has to go first.
        sandbox::remove_all(paths[i]);
        ASSERT_EQ(symlink(targets[i].c_str(), paths[i]), 0) << paths[i];
    }
}

// Gives the rows to ValuesIn at the end of the file. gtest asks for them when it registers the
// tests, after main has begun, so the string constants the rows copy are already built by then.
const std::vector<CheckCase> &cases() {
    // Each row fills CheckCase in the order of its fields, so a new field belongs at the end with
    // a default, as note does; anywhere else it would shift the values of the existing rows.
    static const std::vector<CheckCase> table = {
        // ---- quarn: the portmapper, /etc/rpc and the registration
        {"QuarnRpcbindAnswers", "quarn", true, nothing, "rpcbind", true, "answers on localhost port 111", ""},
        {"QuarnRpcbindStopped", "quarn", true, [](host_state &) { sandbox::stop_rpcbind(); }, "rpcbind", false,
         "no answer on localhost port 111", "start rpcbind (systemctl start rpcbind) before quarnd"},
        {"QuarnRegistrationUnreadableWithoutRpcbind", "quarn", true, [](host_state &) { sandbox::stop_rpcbind(); },
         "registration", false, "cannot be read: rpcbind does not answer", "start rpcbind first, then quarnd"},
        {"QuarnRpcNamePresent", "quarn", true, nothing, "rpc name", true, "/etc/rpc names 150001 quarnd", ""},
        {"QuarnRpcNameMissing", "quarn", true, [](host_state &) { rewrite_rpc_without("150001"); }, "rpc name", false,
         "/etc/rpc has no line for 150001", "add the line \"quarnd 150001\" to /etc/rpc"},
        {"QuarnRpcNameOther", "quarn", true,
         [](host_state &) {
             // With every 150001 line gone, pcserv is the only name left and the report says an
             // entry "must use that name". The next row keeps the old line below the new one and
             // expects "must use either name".
             rewrite_rpc_without("150001");
             name_first("pcserv 150001");
         },
         "rpc name", true,
         "/etc/rpc names 150001 \"pcserv\": rpcinfo shows quarnd's program as pcserv, and a super-server entry for it "
         "must use that name",
         "", true},
        {"QuarnRpcNameOtherFirstOursBelow", "quarn", true, [](host_state &) { name_first("pcserv 150001"); },
         "rpc name", true,
         "/etc/rpc names 150001 \"pcserv\": rpcinfo shows quarnd's program as pcserv, and a super-server entry for it "
         "must use either name",
         "", true},
        {"QuarnRegisteredAndAnswering", "quarn", true, nothing, "registration", true,
         "versions 1 and 2 on udp and tcp, each answers the null procedure", ""},
        {"QuarnNotRunning", "quarn", false, nothing, "registration", false,
         "not running: program 150001 is not registered with rpcbind", "start quarnd (systemctl start quarnd)"},
        {"QuarnStoppedDaemonIsNotAnswering", "quarn", true, [](host_state &) { signal_daemon("quarnd", SIGSTOP); },
         "registration", false, "registered but not answering: version 1 on udp port ",
         "quarnd is stopped or hangs, or ended without unregistering: restart it (systemctl restart quarnd)"},
        {"QuarnKilledDaemonLeavesRegistrationsNotAnswering", "quarn", true,
         [](host_state &) {
             // SIGKILL cannot be caught, so quarnd gets no chance to unregister and rpcbind goes
             // on listing ports that nobody serves.
             signal_daemon("quarnd", SIGKILL);
             // A signal is only sent when kill returns; waiting for the process to vanish keeps
             // the check from meeting a daemon that is still ending.
             sandbox::wait_until([] { return sandbox::pids_of("quarnd").empty(); }, std::chrono::seconds(5));
         },
         "registration", false, "registered but not answering: version 1 on udp port ",
         "quarnd is stopped or hangs, or ended without unregistering: restart it (systemctl restart quarnd)"},
        {"QuarnSuperServerEntryServesUdpOnly", "quarn", false, [](host_state &) { inetd_entry("1-2"); },
         "registration", true,
         "versions 1 and 2 on udp (a super-server entry serves UDP only), each answers the null procedure", ""},
        {"QuarnSuperServerEntryWithOneVersion", "quarn", false, [](host_state &) { inetd_entry("1"); },
         "registration", false, "registered with version 1 on udp but not version 2 on udp",
         "start quarnd by hand (systemctl restart quarnd), which registers every version on every transport"},
        // ---- quarn: the spooler commands and their kind
        {"QuarnLpqAtItsPath", "quarn", true, nothing, "lpq", true, "/usr/ucb/lpq -> /usr/bin/lpq (BSD lpd)", ""},
        {"QuarnLpqMissing", "quarn", true, [](host_state &) { sandbox::remove_all("/usr/ucb/lpq"); }, "lpq", false,
         "/usr/ucb/lpq is not there",
         "install the spooler's commands (package lpr for BSD lpd, cups-bsd for CUPS) or build quarnd and quarn "
         "with -DQUARND_LPQ=PATH"},
        {"QuarnLprNotExecutable", "quarn", true, [](host_state &) { chmod("/usr/bin/lpr", 0700); }, "lpr", false,
         "/usr/bin/lpr is not a program that every user may run (mode 0700)",
         "make it executable by everyone (chmod 755 /usr/bin/lpr)"},
        {"QuarnSpoolerIsBsdLpd", "quarn", true, nothing, "spooler", true, "BSD lpd (lpd prints the jobs)", ""},
        // cups-bsd cannot be installed beside lpr: CUPS's own programs from
        // cups-client stand at the command paths, for their kind only.
        {"QuarnSpoolerIsCups", "quarn", true,
         [](host_state &) {
             // Follows the path order of the helper: lp stands in for lpr, lpstat for lpq, cancel
             // for lprm and lpadmin for lpc. All four must be replaced, or the row would report
             // mixed spoolers.
             spooler_commands_from({"/usr/bin/lp", "/usr/bin/lpstat", "/usr/bin/cancel", "/usr/sbin/lpadmin"});
         },
         "spooler", true, "CUPS (cupsd must be running)", ""},
        {"QuarnSpoolerOfTwoKinds", "quarn", true, [](host_state &) { spooler_commands_from({"", "/usr/bin/lp", "", ""}); },
         "spooler", false, "commands of different spoolers: lpr BSD lpd, lpq CUPS, lprm BSD lpd, lpc BSD lpd",
         kQuarnSpoolerFix},
        {"QuarnSpoolerNotRecognised", "quarn", true,
         [](host_state &) {
             // The healthy host has a link here to /usr/bin/lpq, as the QuarnLpqAtItsPath row
             // shows. Removing it first keeps the script from being written through the link into
             // the real program.
             sandbox::remove_all("/usr/ucb/lpq");
             // Mode 0755 keeps the script runnable by everyone, so the only thing amiss is that
             // its kind cannot be told.
             sandbox::write_file("/usr/ucb/lpq", "#!/bin/sh\necho no queue\n", 0755);
         },
         "spooler", false, "lpr BSD lpd, lpq not recognised, lprm BSD lpd, lpc BSD lpd", kQuarnSpoolerFix},
        {"QuarnNoSpoolerCommands", "quarn", true,
         [](host_state &) {
             // All four have to go: if one were left, the commands would be listed one by one
             // instead of the "none of the spooler commands is there" text.
             for (const char *p : {"/usr/bin/lpr", "/usr/ucb/lpq", "/usr/bin/lprm", "/usr/sbin/lpc"})
                 sandbox::remove_all(p);
         },
         "spooler", false, "none of the spooler commands is there", kQuarnSpoolerFix},
        // ---- quarn: spool root and login accounting file
        {"QuarnSpoolRootMadeOnDemand", "quarn", true, nothing, "spool root", true,
         "/var/spool/quarn is not there yet: quarnd makes it (mode 0777) at the first spool request", ""},
        {"QuarnSpoolRootIsADirectory", "quarn", true, [](host_state &) { sandbox::make_dirs("/var/spool/quarn", 0755); },
         "spool root", true, "/var/spool/quarn: directory, mode 0755, owner uid 0", ""},
        {"QuarnSpoolRootIsAFile", "quarn", true,
         [](host_state &) { sandbox::write_file("/var/spool/quarn", "x"); }, "spool root", false,
         "/var/spool/quarn is not a directory",
         "remove it and create the directory (mkdir -m 0777 /var/spool/quarn)"},
        {"QuarnSpoolRootFromConfigurationCannotBeMade", "quarn", true,
         [](host_state &) { sandbox::write_file("/etc/quarnd.conf", "SpoolDir /export/none/quarn  # moved\n"); },
         "spool root", false, "/export/none/quarn is not there, nor is /export/none",
         "create it (mkdir -p -m 0777 /export/none/quarn) and export it to the PCs"},
        {"QuarnWtmpPresent", "quarn", true, nothing, "wtmp", true,
         "/usr/adm/wtmp is there: quarnd appends a login record at each login", ""},
        {"QuarnWtmpAbsent", "quarn", true, [](host_state &) { sandbox::remove_all("/usr/adm/wtmp"); }, "wtmp", false,
         "/usr/adm/wtmp is not there: quarnd keeps no login records (it never creates the file)",
         "create it (mkdir -p /usr/adm && install -m 0664 /dev/null /usr/adm/wtmp) to keep login records, or "
         "write \"wtmp off\" in /etc/quarnd.conf"},
        {"QuarnWtmpAbsentAndSwitchedOff", "quarn", true,
         [](host_state &) {
             // A missing file alone fails the line, as in the QuarnWtmpAbsent row; with the switch
             // off in the configuration, the same missing file must pass.
             sandbox::remove_all("/usr/adm/wtmp");
             // The capital letter in "Off" is deliberate input: the value has to be accepted
             // whatever its case.
             sandbox::write_file("/etc/quarnd.conf", "wtmp Off\n");
         },
         "wtmp", true, "login records are switched off in /etc/quarnd.conf", ""},
        {"QuarnWtmpIsADirectory", "quarn", true,
         [](host_state &) {
             // The healthy host has a regular file at this path, and a directory cannot be made
             // until that is gone.
             sandbox::remove_all("/usr/adm/wtmp");
             sandbox::make_dirs("/usr/adm/wtmp");
         },
         "wtmp", false, "/usr/adm/wtmp is not a regular file",
         "replace it with a regular file (install -m 0664 /dev/null /usr/adm/wtmp)"},

        // ---- selk: the portmapper, /etc/rpc, the registration, the host name
        {"SelkRpcbindStopped", "selk", true, [](host_state &) { sandbox::stop_rpcbind(); }, "rpcbind", false,
         "no answer on localhost port 111", "start rpcbind (systemctl start rpcbind) before selkd"},
        {"SelkMountUnreadableWithoutRpcbind", "selk", true, [](host_state &) { sandbox::stop_rpcbind(); },
         "mount daemon", false, "cannot be read: rpcbind does not answer", "start rpcbind first, then the NFS server"},
        {"SelkRpcNameMissing", "selk", true, [](host_state &) { rewrite_rpc_without("788585389"); }, "rpc name", false,
         "/etc/rpc has no line for 788585389", "add the line \"selkd 788585389\" to /etc/rpc"},
        // Debian's own /etc/rpc (package netbase) names the number otherwise.
        {"SelkRpcNameOfTheStockFile", "selk", true,
         [](host_state &) {
             // Drops only lines that begin with selkd and white space, so another name for the
             // same number stays. The result is copied back by way of /tmp/rpc, as the file cannot
             // be read and overwritten in one redirection.
             ASSERT_EQ(sandbox::shell("grep -v '^selkd[[:space:]]' /etc/rpc > /tmp/rpc && cat /tmp/rpc > /etc/rpc").exit(),
                       0);
             // Makes sure the number is still listed under some other name. Without such a line
             // the row would really be testing the missing-name case, which has a row of its own.
             ASSERT_EQ(sandbox::shell("grep -q '[[:space:]]788585389' /etc/rpc").exit(), 0);
         },
         "rpc name", true, "/etc/rpc names 788585389 \"", "", true},
        {"SelkRegisteredAndAnswering", "selk", true, nothing, "registration", true,
         "version 1 on udp, each answers the null procedure", ""},
        {"SelkNotRunning", "selk", false, nothing, "registration", false,
         "not running: program 788585389 is not registered with rpcbind", "start selkd (systemctl start selkd)"},
        {"SelkStoppedDaemonIsNotAnswering", "selk", true, [](host_state &) { signal_daemon("selkd", SIGSTOP); },
         "registration", false, "registered but not answering: version 1 on udp port ",
         "selkd is stopped or hangs, or ended without unregistering: restart it (systemctl restart selkd)"},
        {"SelkHostNameResolves", "selk", true, nothing, "host name", true, "sandbox resolves to 127.0.1.1", ""},
        {"SelkHostNameDoesNotResolve", "selk", true,
         [](host_state &) { sandbox::write_file("/etc/hosts", "127.0.0.1\tlocalhost\n"); }, "host name", false,
         "\"sandbox\" does not resolve to an IPv4 address",
         "add a line \"ADDRESS sandbox\" to /etc/hosts with the address PCs call: selkd stops with status 255 "
         "without it"},
        // ---- selk: the mount daemon in each of its modes
        {"SelkMountHandleReturned", "selk", true, nothing, "mount daemon", true,
         "handle returned for /srv/selk: " + clientstest::standin_handle_hex(kSpool) + " (version 1 on udp port ",
         ""},
        {"SelkNoMountDaemon", "selk", true, [](host_state &h) { stop_mountd(h.mountd); }, "mount daemon", false,
         "no mount daemon: program 100005 is not registered with rpcbind", kNoMountdFix},
        {"SelkMountVersion3Only", "selk", true,
         [](host_state &h) {
             // The set-up's daemon must be gone before another takes over program 100005. The same
             // stop, start and store sequence serves all the rows that need a different mode.
             stop_mountd(h.mountd);
             h.mountd = start_mountd({"--v3-only", kSpool}, "3");
         },
         "mount daemon", false, "version 1 not offered (only version 3)", kMountV1Fix},
        {"SelkMountRefused", "selk", true,
         [](host_state &h) {
             stop_mountd(h.mountd);
             // The 13 given here is the status that must come back in the report, as "status 13
             // (Permission denied)".
             h.mountd = start_mountd({"--refuse", "13", kSpool});
         },
         "mount daemon", false, "MNT refused with status 13 (Permission denied) for /srv/selk", kExportFix},
        {"SelkMountVersion1NotServed", "selk", true,
         [](host_state &h) {
             stop_mountd(h.mountd);
             // The daemon still registers version 1, so the fault shows only when MNT is called.
             // The expected text starts with a comma because what precedes it is left unmatched.
             h.mountd = start_mountd({"--no-v1-mnt", kSpool});
         },
         "mount daemon", false, ", but its MNT is not served (procedure unavailable)", kMountV1Fix},
        // As selkd does, the check asks from a reserved port when it runs as root.
        {"SelkMountAskedFromAReservedPort", "selk", true,
         [](host_state &h) {
             stop_mountd(h.mountd);
             h.mountd = start_mountd({"--reserved-only", kSpool});
         },
         "mount daemon", true, "handle returned for /srv/selk: ", ""},
        {"SelkMountNotAnswering", "selk", true,
         [](host_state &h) {
             stop_mountd(h.mountd);
             h.mountd = start_mountd({"--silent", kSpool});
         },
         "mount daemon", false, "registered but not answering: version 1 on udp port ", kRestartMountdFix},
        // ---- selk: the EXPORT list
        {"SelkExportListHoldsTheSpoolArea", "selk", true, nothing, "exports", true,
         "EXPORT lists /srv/selk (everyone)", ""},
        {"SelkExportListLacksTheSpoolArea", "selk", true,
         [](host_state &h) {
             stop_mountd(h.mountd);
             // /srv/selkish begins with the same letters as /srv/selk, so a check that compared
             // bare prefixes would wrongly take the spool area as exported.
             h.mountd = start_mountd({"/srv/other", "/srv/selkish"});
         },
         "exports", false, "EXPORT lists /srv/other (everyone), /srv/selkish (everyone), not /srv/selk", kExportFix},
        {"SelkExportListOfVersion3", "selk", true,
         [](host_state &h) {
             stop_mountd(h.mountd);
             // Two things are shown at once: an export of the parent /srv covers /srv/selk, and
             // the list can be had from a daemon with version 3 only. The "mount daemon" line
             // fails on such a host while this line passes.
             h.mountd = start_mountd({"--v3-only", "/srv"}, "3");
         },
         "exports", true, "EXPORT lists /srv (everyone)", ""},
        {"SelkExportListNotAnswered", "selk", true,
         [](host_state &h) {
             stop_mountd(h.mountd);
             // The same silent daemon as in the mount row, but here the wait itself is reported,
             // with its limit of 1 s.
             h.mountd = start_mountd({"--silent", kSpool});
         },
         "exports", false, "no EXPORT list: no answer within 1 s", kRestartMountdFix},
        {"SelkExportListWithoutMountDaemon", "selk", true, [](host_state &h) { stop_mountd(h.mountd); }, "exports",
         false, "not asked: no mount daemon", kNoMountdFix},
        // ---- selk: spool directory, printcap, lp
        {"SelkSpoolDirectoryWorldWritableAndSticky", "selk", true, nothing, "spool directory", true,
         "/srv/selk: owner uid 0, mode 1777", ""},
        {"SelkSpoolDirectoryNotWorldWritable", "selk", true, [](host_state &) { chmod(kSpool.c_str(), 0755); },
         "spool directory", false, "/srv/selk: owner uid 0, mode 0755, not world-writable and sticky",
         "chmod 1777 /srv/selk"},
        {"SelkSpoolDirectoryNotSticky", "selk", true, [](host_state &) { chmod(kSpool.c_str(), 0777); },
         "spool directory", false, "/srv/selk: owner uid 0, mode 0777, not world-writable and sticky",
         "chmod 1777 /srv/selk"},
        {"SelkSpoolDirectoryOfAUser", "selk", true,
         [](host_state &) {
             // Only the uid appears in the report; the group 2000 does not.
             ASSERT_EQ(chown(kSpool.c_str(), 2001, 2000), 0);
             // Adds a second fault to the wrong owner, so that both must be named in one line and
             // the fix must join chown and chmod with &&.
             chmod(kSpool.c_str(), 0755);
         },
         "spool directory", false,
         "/srv/selk: owner uid 2001, mode 0755, not root's, not world-writable and sticky",
         "chown root /srv/selk && chmod 1777 /srv/selk"},
        {"SelkSpoolDirectoryMissing", "selk", true, [](host_state &) { sandbox::remove_all(kSpool); },
         "spool directory", false, "/srv/selk is not there",
         "create it (mkdir -p -m 1777 /srv/selk) and export it to this host and the PCs"},
        {"SelkPrintcapNames", "selk", true, nothing, "printcap", true, "/etc/printcap names 2 printers: lp, laser", ""},
        {"SelkPrintcapMissing", "selk", true, [](host_state &) { sandbox::remove_all("/etc/printcap"); }, "printcap",
         false, "/etc/printcap cannot be read: selkd has no printers and refuses every printer request",
         "install a spooler that provides it (lpr, or CUPS, whose printer list it links to)"},
        {"SelkPrintcapWithoutPrinters", "selk", true,
         [](host_state &) { sandbox::write_file("/etc/printcap", "# no printers\n"); }, "printcap", false,
         "/etc/printcap names no printer: selkd refuses every printer request", "add the printers to the spooler"},
        {"SelkLpPresent", "selk", true, nothing, "lp", true, "/usr/bin/lp (CUPS)", ""},
        {"SelkLpMissing", "selk", true, [](host_state &) { sandbox::remove_all("/usr/bin/lp"); }, "lp", false,
         "/usr/bin/lp is not there: print jobs fail and their files are removed",
         "install the System V print command (package cups-client) or build selkd and selk with -DSELKD_LP=PATH"},
        // ---- selk: the lock dump path
        {"SelkLockDumpAbsent", "selk", true, nothing, "lock dump", true,
         "/tmp/selklocks.dmp is not there: selkd creates it, root's alone, at the first SIGUSR1", ""},
        {"SelkLockDumpWrittenBySelkd", "selk", true,
         [](host_state &) {
             // Lets selkd write the dump itself, so the row tests the mode and owner it really
             // gives the file rather than ones set by the test.
             signal_daemon("selkd", SIGUSR1);
             // The daemon acts on the signal in its own time. A check run too early would find no
             // file and report the absent case, which also passes but with another text.
             ASSERT_TRUE(sandbox::wait_until([] { return sandbox::exists("/tmp/selklocks.dmp"); },
                                             std::chrono::seconds(10)));
         },
         "lock dump", true, "/tmp/selklocks.dmp: root's regular file, mode 0600", ""},
        {"SelkLockDumpSymbolicLink", "selk", true,
         [](host_state &) { ASSERT_EQ(symlink("/etc/shadow", "/tmp/selklocks.dmp"), 0); }, "lock dump", false,
         "/tmp/selklocks.dmp is a symbolic link to /etc/shadow, planted there", kDumpPlantedFix},
        {"SelkLockDumpOfAnotherUser", "selk", true,
         [](host_state &) {
             // The file is left empty, so its owner, changed on the next line, is what must be
             // reported and not its contents.
             sandbox::write_file("/tmp/selklocks.dmp", "");
             ASSERT_EQ(chown("/tmp/selklocks.dmp", 2001, 2000), 0);
         },
         "lock dump", false, "/tmp/selklocks.dmp is a file of uid 2001, planted there", kDumpPlantedFix},
        {"SelkLockDumpReadableByOthers", "selk", true,
         [](host_state &) { sandbox::write_file("/tmp/selklocks.dmp", "File Handles\n", 0644); }, "lock dump", false,
         "/tmp/selklocks.dmp is root's file, but others may read it (mode 0644), planted there", kDumpPlantedFix},
        {"SelkLockDumpDirectory", "selk", true, [](host_state &) { sandbox::make_dirs("/tmp/selklocks.dmp"); },
         "lock dump", false, "/tmp/selklocks.dmp is a directory, planted there",
         "remove it (rm -r /tmp/selklocks.dmp) and find out who put it there: the dump holds NFS file handles"},
    };
    // The table is static, so the reference stays valid until the program ends.
    return table;
}

// Test names and messages show the case's label, not its bytes.
void PrintTo(const CheckCase &c, std::ostream *os) { *os << c.label; }

// Holds no state: whatever a case needs lives in the test body's own host_state.
class CheckLine : public ::testing::TestWithParam<CheckCase> {};

// Runs one row: build the healthy host, spoil it, run the client once, then compare the named
// line's three fields, in the order ok or note, found and fix. The exit status is compared as
// well, where the row settles it.
TEST_P(CheckLine, ReportsWhatIsFoundAndTheFix) {
    const CheckCase &c = GetParam();
    host_state host;
    // Has to come before the set-up calls, which receive the choice through host.
    host.start_daemon = c.start_daemon;
    if (std::string(c.client) == "quarn") healthy_quarnd_host(host);
    else healthy_selkd_host(host);
    // An ASSERT inside a helper leaves only that helper, so without this test the case would go on
    // with a half-built host and report misleading differences.
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    c.spoil(host);
    // The same holds for assertions inside the row's lambda, such as a failed symlink or chown.
    ASSERT_FALSE(::testing::Test::HasFatalFailure());

    Outcome r = run_check(c.client);
    std::string line = check_line(r.out, c.check);
    // The two marker strings are told apart so that unreadable output, shown together with the
    // error stream, is not mistaken for a report that lacks this check.
    ASSERT_NE(line, "<bad json>") << r.out << r.err;
    ASSERT_NE(line, "<missing>") << r.out;
    // note is looked at first: a row with note and ok both true expects "note", not "true".
    EXPECT_EQ(field(line, 0), c.note ? "note" : c.ok ? "true" : "false") << line;
    if (c.note) {
        EXPECT_EQ(r.code, 0) << "a note on an otherwise healthy host gives exit status 0: " << r.out;
    }
    // A substring search here, an exact comparison for the fix on the next line.
    EXPECT_NE(field(line, 1).find(c.found), std::string::npos) << "found: " << field(line, 1);
    EXPECT_EQ(field(line, 2), c.fix);
    if (!c.ok) {
        EXPECT_EQ(r.code, 1) << "any failed check gives exit status 1";
    }
    // Even with failed checks the findings belong in the report on standard output; the error
    // stream must stay empty.
    EXPECT_EQ(r.err, "");
    // The check changes nothing it looks at.
    if (std::string(c.check) == "spool root") {
        // Matters for the row that configures /export/none/quarn: the advice to create the
        // directory must not have been carried out by the check itself.
        EXPECT_FALSE(sandbox::exists("/export/none"));
    }
    // Keyed on the expected text, so it applies only to the row that removed the file and expects
    // to be told so.
    if (c.found.find("/usr/adm/wtmp is not there") != std::string::npos) {
        EXPECT_FALSE(sandbox::exists("/usr/adm/wtmp"));
    }
    // Likewise only for the row that removed the spool directory.
    if (c.found.find("/srv/selk is not there") != std::string::npos) {
        EXPECT_FALSE(sandbox::exists(kSpool));
    }
    // The guard matters because kill with pid 0 signals the caller's whole process group, and with
    // -1 every process it may signal.
    if (host.mountd > 0) kill(host.mountd, SIGTERM);
    // Wakes a daemon that a row froze with SIGSTOP, since a stopped process does not act on
    // SIGTERM until it continues. For a daemon that is already running, the signal has no effect
    // by default.
    signal_daemon("quarnd", SIGCONT);
    signal_daemon("selkd", SIGCONT);
}

// The labels give names such as Table/CheckLine.ReportsWhatIsFoundAndTheFix/QuarnRpcbindAnswers,
// so one case can be picked with --gtest_filter.
INSTANTIATE_TEST_SUITE_P(Table, CheckLine, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<CheckCase> &info) { return std::string(info.param.label); });

}  // namespace
