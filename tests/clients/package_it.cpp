// The Debian package: built as a packager builds it (a build tree of its own
// with Debian's host paths, then CPack), installed with dpkg inside the
// sandbox on a tree laid out as Debian lays it out (its overlays keep
// everything away from the host), and the three daemons started from the
// installed files with the command lines of the installed systemd units
// (systemd itself does not run here, so the unit's ExecStart, ExecCondition
// and EnvironmentFile are read and expanded by the test, and systemctl is a
// stand-in that records what the maintainer scripts ask of it). A PC's day
// runs against them: it logs in, mounts its spool areas from nfs2d, writes
// over NFS version 2, prints through quarnd and selkd, and locks.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "clients_fixture.h"
#include "nfs2_client.h"
#include "print_client.h"
#include "quarnd_client.h"
#include "sandbox.h"
#include "unit_file.h"

namespace {

using unitfile::read_environment;
using unitfile::read_until;
using unitfile::run_as_service;
using unitfile::systemd_argv;
using unitfile::unit_value;

// What the maintainer scripts ask of systemctl.  systemd's manager cannot
// run here: this stand-in records each call and takes the place of the
// manager's part (start, stop, restart, daemon-reload, is-active: nothing
// runs), while the real systemctl does, on the unit files alone, what
// works without a manager (enabling by preset, is-enabled).
const char *const kSystemctlStandin = R"(#!/bin/sh
echo "$*" >> /run/systemctl.calls
for word in "$@"; do
    case "$word" in
        start|stop|restart|daemon-reload) exit 0 ;;
        is-active) exit 3 ;;
        --root=*) exec /usr/bin/systemctl "$@" ;;
    esac
done
exec /usr/bin/systemctl --root=/ "$@"
)";

// What systemd would start at boot: the unit is enabled.
bool enabled(const std::string &unit) {
    return sandbox::run_command({"/usr/bin/systemctl", "--root=/", "is-enabled", unit}).out == "enabled\n";
}

// Makes the sandbox a host laid out as Debian lays it out: netbase's own
// /etc/rpc (the sandbox puts our names first; they go), no /usr/ucb or
// /usr/adm, /var/log/wtmp, Debian's lpr package with lpd running, no
// policy that keeps services from starting, and the systemctl stand-in
// (which the scripts call only once systemd_runs() has made systemd's
// directory under /run).
void debian_host() {
    auto rpc = sandbox::shell("grep -v -e '^quarnd[[:space:]]' -e '^selkd[[:space:]]' /etc/rpc > /tmp/rpc && "
                              "cat /tmp/rpc > /etc/rpc");
    ASSERT_EQ(rpc.exit(), 0) << rpc.err;
    ASSERT_EQ(sandbox::shell("dpkg -V netbase | grep -q /etc/rpc").exit(), 1) << "/etc/rpc is netbase's own";
    ASSERT_FALSE(sandbox::exists("/usr/ucb"));
    ASSERT_FALSE(sandbox::exists("/usr/adm"));
    if (!sandbox::exists("/var/log/wtmp")) sandbox::write_file("/var/log/wtmp", "", 0664);
    sandbox::remove_all("/usr/sbin/policy-rc.d");
    sandbox::write_file("/usr/local/sbin/systemctl", kSystemctlStandin, 0755);
    clientstest::add_accounts();
    // One printer whose device is a pipe: the job lpd prints stays in the
    // queue, being printed, until the test reads the pipe.
    sandbox::write_file("/etc/printcap", "");
    sandbox::add_lpd_printer({.name = "lp", .output = "/var/spool/lpd/lp/device", .extra = "sf:"});
    sandbox::remove_all("/var/spool/lpd/lp/device");
    ASSERT_EQ(mkfifo("/var/spool/lpd/lp/device", 0666), 0);
    chmod("/var/spool/lpd/lp/device", 0666);
    sandbox::start_lpd();
    // selkd prints with CUPS's lp: a scheduler with a queue of the same
    // name, whose device (which cannot exist here) writes into a file.
    sandbox::start_cupsd();
    sandbox::add_cups_printer("lp");
}

// The sandbox's /var is an overlay, which gives no file handles; a host's
// /var is a file system that does. A tmpfs stands in for it at a directory
// that nfs2d exports, with the mode the directory had.
void handle_giving(const std::string &dir) {
    struct stat st {};
    ASSERT_EQ(stat(dir.c_str(), &st), 0) << dir;
    char options[16];
    std::snprintf(options, sizeof options, "mode=%o", st.st_mode & 07777);
    ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", 0, options), 0) << dir;
}

// Hex of a handle, as selk takes it.
std::string upper_hex(const nfs2::Handle &h) {
    std::string out = nfs2::hex(h);
    for (char &c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// A PC writes a file into a mounted directory over NFS version 2, as the
// user its login gave; the file's handle.
nfs2::Handle pc_writes(const nfs2::Handle &dir, const std::string &name, const std::string &content, uint32_t uid,
                       uint32_t gid) {
    nfs2::NfsClient nfs(nfs2::Credentials{uid, gid, {gid}, "pc1", false});
    EXPECT_TRUE(nfs.connect("127.0.0.1")) << nfs.error();
    nfs2::SetAttributes mode;
    mode.mode = 0644;
    const auto file = nfs.create(dir, name, mode);
    EXPECT_TRUE(file.ok()) << name << ": " << nfs2::status_name(file.status) << " " << file.error;
    EXPECT_EQ(file.attributes.uid, uid);
    const auto written = nfs.write(file.handle, 0, nfs2::Bytes(content.begin(), content.end()));
    EXPECT_TRUE(written.ok()) << name << ": " << nfs2::status_name(written.status) << " " << written.error;
    EXPECT_EQ(written.attributes.size, content.size());
    return file.handle;
}

// MNT of a directory from the host's mount daemon: the handle.
nfs2::Handle pc_mounts(const std::string &dir) {
    nfs2::MountClient mount;
    EXPECT_TRUE(mount.connect("127.0.0.1")) << mount.error();
    const auto root = mount.mnt(dir);
    EXPECT_TRUE(root.answered) << root.error;
    EXPECT_EQ(root.status, 0u) << dir;
    return root.handle;
}

// The package as its build makes it: a build tree of its own configured
// with packaging/debian.cmake, and cpack.
std::string build_package() {
    const std::string tree = "/tmp/package-build";
    auto configure = sandbox::run_command({"/usr/bin/cmake", "-S", sandbox::source_dir(), "-B", tree, "-C",
                                           sandbox::source_dir() + "/packaging/debian.cmake",
                                           "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DBUILD_TESTING=OFF",
                                           "-DWARNINGS_AS_ERRORS=ON"},
                                          "", std::chrono::seconds(120));
    EXPECT_EQ(configure.exit(), 0) << configure.out << configure.err;
    auto build = sandbox::run_command({"/usr/bin/cmake", "--build", tree, "-j8"}, "", std::chrono::seconds(400));
    EXPECT_EQ(build.exit(), 0) << build.out << build.err;
    auto pack = sandbox::run_command({"/usr/bin/cpack", "-G", "DEB", "-B", "/tmp/pkg", "--config",
                                      tree + "/CPackConfig.cmake"},
                                     "", std::chrono::seconds(240));
    EXPECT_EQ(pack.exit(), 0) << pack.out << pack.err;
    auto found = sandbox::shell("ls /tmp/pkg/pcservices_*.deb");
    EXPECT_EQ(found.exit(), 0) << found.err;
    return found.out.substr(0, found.out.find('\n'));
}

// dpkg as root runs it, with the path that finds the systemctl stand-in.
sandbox::RunResult dpkg(const std::vector<std::string> &args) {
    std::vector<std::string> argv{"/usr/bin/env", "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                  "/usr/bin/dpkg"};
    argv.insert(argv.end(), args.begin(), args.end());
    return sandbox::run_command(argv, "", std::chrono::seconds(120));
}

void systemd_runs() { sandbox::make_dirs("/run/systemd/system"); }

std::string systemctl_calls() { return sandbox::read_file("/run/systemctl.calls").value_or(""); }

// Every check's (name, ok, note, found), from the JSON report.
struct reported_check {
    std::string name, ok, note, found;
};
std::vector<reported_check> check_lines(const std::string &json) {
    std::vector<reported_check> lines;
    for (int i = 0;; ++i) {
        const std::string at = "checks[" + std::to_string(i) + "]";
        const std::string name = clientstest::json_value(json, at + ".name");
        if (name.empty()) break;
        lines.push_back({name, clientstest::json_value(json, at + ".ok"), clientstest::json_value(json, at + ".note"),
                         clientstest::json_value(json, at + ".found")});
    }
    return lines;
}

TEST(DebianPackage, InstallsOnADebianHostServesPcsAndPurgesClean) {
    debian_host();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const std::string deb = build_package();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());

    // Debian's package checker, maintainer scripts and all: no error and no
    // warning.
    auto control = sandbox::run_command({"/usr/bin/dpkg-deb", "-e", deb, "/tmp/control"});
    ASSERT_EQ(control.exit(), 0) << control.err;
    for (const char *script : {"postinst", "prerm", "postrm"}) {
        struct stat st {};
        ASSERT_EQ(stat((std::string("/tmp/control/") + script).c_str(), &st), 0) << script;
        EXPECT_EQ(st.st_mode & 07777, 0755u) << script;
    }
    auto lint = sandbox::run_command({"/usr/bin/lintian", "--fail-on", "error,warning", deb}, "",
                                     std::chrono::seconds(240));
    EXPECT_EQ(lint.exit(), 0) << lint.out << lint.err;
    EXPECT_EQ(lint.out.find("E: "), std::string::npos) << lint.out;
    EXPECT_EQ(lint.out.find("W: "), std::string::npos) << lint.out;

    // nfs2's PC session speaks NFS through libnfs: the package depends on it.
    auto depends = sandbox::run_command({"/usr/bin/dpkg-deb", "-f", deb, "Depends"});
    EXPECT_NE(depends.out.find("libnfs13"), std::string::npos) << depends.out;
    auto install = dpkg({"-i", deb});
    ASSERT_EQ(install.exit(), 0) << install.out << install.err;
    for (const char *path : {"/usr/sbin/quarnd", "/usr/sbin/selkd", "/usr/sbin/nfs2d", "/usr/bin/quarn",
                             "/usr/bin/selk", "/usr/bin/nfs2", "/usr/share/man/man1/nfs2.1.gz",
                             "/usr/share/man/man8/quarnd.8.gz", "/usr/share/man/man8/selkd.8.gz",
                             "/usr/share/man/man8/nfs2d.8.gz", "/usr/share/man/man5/nfs2d.exports.5.gz",
                             "/usr/share/man/man5/quarnd.conf.5.gz", "/usr/share/man/man1/quarn.1.gz",
                             "/usr/share/man/man1/selk.1.gz", "/etc/quarnd.conf", "/etc/default/selkd",
                             "/etc/default/nfs2d", "/etc/nfs2d.exports", "/usr/lib/systemd/system/nfs2d.service",
                             "/usr/share/doc/pcservices/examples/inetd.conf.quarnd",
                             "/usr/share/doc/pcservices/copyright", "/usr/share/doc/pcservices/changelog.gz"})
        EXPECT_TRUE(sandbox::exists(path)) << path;
    EXPECT_NE(sandbox::read_file("/usr/share/doc/pcservices/copyright").value_or("").find("License: Apache-2.0"),
              std::string::npos);
    auto conffiles = sandbox::shell("dpkg-query --control-show pcservices conffiles");
    EXPECT_EQ(conffiles.out, "/etc/quarnd.conf\n/etc/default/selkd\n/etc/default/nfs2d\n/etc/nfs2d.exports\n")
        << conffiles.err;
    EXPECT_EQ(sandbox::shell("man -w selkd").out, "/usr/share/man/man8/selkd.8.gz\n");
    EXPECT_EQ(sandbox::shell("man -w nfs2d.exports").out, "/usr/share/man/man5/nfs2d.exports.5.gz\n");
    // The exports file holds only comments, one of them a spool area's line.
    const std::string exports = sandbox::read_file("/etc/nfs2d.exports").value_or("");
    std::istringstream exports_lines(exports);
    for (std::string line; std::getline(exports_lines, line);)
        EXPECT_TRUE(line.empty() || line[0] == '#') << line;
    EXPECT_NE(exports.find("\n#/var/spool/selk "), std::string::npos) << exports;

    // Enabled; without a running systemd nothing is started.
    for (const char *unit : {"nfs2d.service", "quarnd.service", "selkd.service"}) {
        EXPECT_TRUE(sandbox::exists(std::string("/etc/systemd/system/multi-user.target.wants/") + unit)) << unit;
        EXPECT_TRUE(enabled(unit)) << unit;
    }
    EXPECT_EQ(systemctl_calls().find("start"), std::string::npos) << systemctl_calls();
    // Where systemd runs, the same configuration of a new installation
    // starts all three (selkd's unit skips itself until it is configured).
    systemd_runs();
    auto configure = sandbox::run_command({"/usr/bin/env", "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                           "/var/lib/dpkg/info/pcservices.postinst", "configure"});
    EXPECT_EQ(configure.exit(), 0) << configure.out << configure.err;
    EXPECT_NE(systemctl_calls().find("--quiet --system start nfs2d.service quarnd.service selkd.service"),
              std::string::npos)
        << systemctl_calls();
    // The spool root as quarnd makes it.
    struct stat root {};
    ASSERT_EQ(lstat("/var/spool/quarn", &root), 0);
    EXPECT_TRUE(S_ISDIR(root.st_mode));
    EXPECT_EQ(root.st_mode & 07777, 0777u);
    EXPECT_EQ(root.st_uid, 0u);
    EXPECT_EQ(root.st_gid, 0u);

    // nfs2d.service: the unit's ExecStart with the installed settings, which
    // detaches once both programs are registered. With no export line it
    // serves nothing and is no failed unit.
    auto nfs2d_unit = sandbox::read_file("/usr/lib/systemd/system/nfs2d.service");
    ASSERT_TRUE(nfs2d_unit);
    EXPECT_EQ(unit_value(*nfs2d_unit, "Type"), "notify");
    EXPECT_EQ(unit_value(*nfs2d_unit, "NotifyAccess"), "main");
    std::string nfs2d_env_file = unit_value(*nfs2d_unit, "EnvironmentFile");
    ASSERT_EQ(nfs2d_env_file, "-/etc/default/nfs2d");
    const auto nfs2d_env = read_environment(sandbox::read_file(nfs2d_env_file.substr(1)).value_or(""));
    EXPECT_EQ(nfs2d_env.at("NFS2D_PORT"), "");
    int nfs2d_journal = -1;
    ASSERT_EQ(run_as_service(sandbox::under_unit("/usr/lib/systemd/system/nfs2d.service",
                                                 systemd_argv(unit_value(*nfs2d_unit, "ExecStart"), nfs2d_env)),
                             nfs2d_env, nfs2d_journal),
              0);
    close(nfs2d_journal);
    ASSERT_EQ(sandbox::pids_of("nfs2d").size(), 1u);
    const pid_t nfs2d = sandbox::pids_of("nfs2d")[0];
    EXPECT_TRUE(sandbox::restricted_as_asked(nfs2d));
    EXPECT_EQ(wire::pmap_getport(100003, 2, wire::IPPROTO_UDP_).value_or(0), 2049u);
    auto no_exports = sandbox::run_command({"/usr/sbin/showmount", "-e", "127.0.0.1"});
    EXPECT_EQ(no_exports.exit(), 0) << no_exports.err;
    EXPECT_EQ(no_exports.out, "Export list for 127.0.0.1:\n");
    // Its key, made at the first start in the state directory, root's alone.
    struct stat state {};
    ASSERT_EQ(stat("/var/lib/nfs2d", &state), 0);
    EXPECT_EQ(state.st_mode & 07777, 0700u);
    EXPECT_EQ(state.st_uid, 0u);

    // The spool areas exported as the file's comment shows (both daemons'
    // spool areas, for the PCs and the host itself), read on the unit's
    // reload.
    const std::string mount_point = "/var/spool/selk";
    sandbox::make_dirs(mount_point);
    chmod(mount_point.c_str(), 01777);
    ASSERT_NO_FATAL_FAILURE(handle_giving("/var/spool/quarn"));
    ASSERT_NO_FATAL_FAILURE(handle_giving(mount_point));
    sandbox::append_file("/etc/nfs2d.exports", "/var/spool/quarn 127.0.0.0/8(rw)\n" + mount_point +
                                                   "  127.0.0.0/8(rw)\n");
    EXPECT_EQ(unit_value(*nfs2d_unit, "ExecReload"), "/bin/kill -HUP $MAINPID");
    kill(nfs2d, SIGHUP);
    sandbox::RunResult exported;
    EXPECT_TRUE(sandbox::wait_until(
        [&] {
            exported = sandbox::run_command({"/usr/sbin/showmount", "-e", "127.0.0.1"});
            return exported.out.find(mount_point) != std::string::npos;
        },
        std::chrono::seconds(10)))
        << exported.out << exported.err;
    EXPECT_EQ(exported.out,
              "Export list for 127.0.0.1:\n/var/spool/quarn 127.0.0.0/8\n/var/spool/selk  127.0.0.0/8\n");

    // systemd cannot run here, but its own checker reads the units.
    if (sandbox::exists("/usr/bin/systemd-analyze")) {
        for (const char *unit : {"nfs2d.service", "quarnd.service", "selkd.service"}) {
            auto v = sandbox::run_command(
                {"/usr/bin/systemd-analyze", "verify", std::string("/usr/lib/systemd/system/") + unit});
            EXPECT_EQ(v.exit(), 0) << unit << ": " << v.out << v.err;
            EXPECT_EQ(v.out + v.err, "") << unit;
        }
    }

    // quarnd.service: the unit's ExecStart, which detaches when no service
    // manager waits for it (started under one: packaging_notify_it).
    auto quarnd_unit = sandbox::read_file("/usr/lib/systemd/system/quarnd.service");
    ASSERT_TRUE(quarnd_unit);
    EXPECT_EQ(unit_value(*quarnd_unit, "Type"), "notify");
    EXPECT_EQ(unit_value(*quarnd_unit, "NotifyAccess"), "main");
    auto quarnd_argv = systemd_argv(unit_value(*quarnd_unit, "ExecStart"), {});
    ASSERT_EQ(quarnd_argv, (std::vector<std::string>{"/usr/sbin/quarnd"}));
    // Under the unit's restrictions when the run asks for them (SANDBOX_UNITS).
    auto q = sandbox::run_command(sandbox::under_unit("/usr/lib/systemd/system/quarnd.service", quarnd_argv));
    ASSERT_EQ(q.exit(), 0) << q.err;
    clientstest::Outcome info;
    ASSERT_TRUE(sandbox::wait_until(
        [&] {
            info = clientstest::run_client("/usr/bin/quarn", {"--json", "info"}, "");
            return info.code == 0;
        },
        std::chrono::seconds(10)))
        << info.out << info.err;
    EXPECT_NE(clientstest::json_value(info.out, "server_version").find("rpc.quarnd V2.0"), std::string::npos);

    // The installed check passes on this host: every line ok, and netbase's
    // name for the program and the printlogin setting (off) notes.
    auto check = clientstest::run_client("/usr/bin/quarn", {"--json", "check"}, "");
    EXPECT_EQ(check.code, 0) << check.out << check.err;
    const auto lines = check_lines(check.out);
    EXPECT_EQ(lines.size(), 11u) << check.out;
    for (const auto &l : lines) {
        EXPECT_EQ(l.ok, "true") << l.name << ": " << l.found;
        EXPECT_EQ(l.note, l.name == "\"rpc name\"" || l.name == "\"printlogin\"" ? "true" : "false")
            << l.name << ": " << l.found;
        if (l.name == "\"lpq\"") {
            EXPECT_EQ(l.found, "\"/usr/bin/lpq (BSD lpd)\"");
        }
        if (l.name == "\"wtmp\"") {
            EXPECT_NE(l.found.find("/var/log/wtmp is there"), std::string::npos) << l.found;
        }
    }
    auto text_check = clientstest::run_client("/usr/bin/quarn", {"check"}, "");
    EXPECT_EQ(text_check.code, 0) << text_check.out;
    EXPECT_NE(text_check.out.find("all 11 checks passed, 2 with notes"), std::string::npos) << text_check.out;

    // A PC logs in: a record that last shows.
    const auto udp_port = wire::pmap_getport(quarnd_client::kProg, quarnd_client::kV2, wire::IPPROTO_UDP_);
    ASSERT_TRUE(udp_port && *udp_port != 0);
    wire::Udp pc("127.0.0.1", static_cast<uint16_t>(*udp_port));
    auto login = quarnd_client::login_v2(pc, "alice", "alice-pw");
    ASSERT_TRUE(login);
    EXPECT_EQ(login->status, 0);
    EXPECT_EQ(login->uid, 2001u);
    auto last = sandbox::shell("last -w -f /var/log/wtmp");
    EXPECT_NE(last.out.find("alice"), std::string::npos) << last.out << last.err;

    // It prints: it mounts its spool directory from nfs2d, writes its file
    // there over NFS version 2 as the user the login gave, and the job
    // reaches lpd; "mine only" lists it under the PC user's name while lpd
    // prints it.
    printclient::Daemon daemon;
    ASSERT_TRUE(daemon.attach());
    auto dir = daemon.spool_dir_v2("pc1", "lp");
    ASSERT_TRUE(dir);
    ASSERT_EQ(dir->status, 0);
    EXPECT_EQ(dir->directory, "/var/spool/quarn/pc1");
    pc_writes(pc_mounts(dir->directory), "report.txt", "report from the PC\n", login->uid, login->gid);
    struct stat report {};
    ASSERT_EQ(stat("/var/spool/quarn/pc1/report.txt", &report), 0);
    EXPECT_EQ(report.st_uid, 2001u);
    auto printed = daemon.print_v2("pc1", "lp", "alice", "report.txt");
    ASSERT_TRUE(printed);
    EXPECT_EQ(printed->status, 0);
    std::optional<printclient::QueueList> mine;
    EXPECT_TRUE(sandbox::wait_until(
        [&] {
            mine = daemon.queue_list("lp", "alice", true);
            return mine && mine->jobs.size() == 1;
        },
        std::chrono::seconds(10)));
    ASSERT_TRUE(mine);
    ASSERT_EQ(mine->jobs.size(), 1u);
    EXPECT_EQ(mine->jobs[0].user, "alice");
    EXPECT_EQ(mine->queue_length, 1);
    auto device = sandbox::shell("timeout 20 cat /var/spool/lpd/lp/device", std::chrono::seconds(30));
    EXPECT_EQ(device.out, "report from the PC\n");

    // The operators' commands: nfs2 check finds nfs2d's host in order, and
    // nfs2 pc plays a second PC through every step; its test page reaches
    // lpd's device.
    auto nfs2_check = clientstest::run_client("/usr/bin/nfs2", {"check"}, "");
    EXPECT_EQ(nfs2_check.code, 0) << nfs2_check.out << nfs2_check.err;
    EXPECT_NE(nfs2_check.out.find("all 7 checks passed"), std::string::npos) << nfs2_check.out;
    auto pc_session = clientstest::run_client(
        "/usr/bin/nfs2", {"pc", "alice", "lp", "--system", "pc2", "--password-file", "-"}, "alice-pw\n");
    EXPECT_EQ(pc_session.code, 0) << pc_session.out << pc_session.err;
    EXPECT_NE(pc_session.out.find("all 6 steps passed"), std::string::npos) << pc_session.out;
    device = sandbox::shell("timeout 20 cat /var/spool/lpd/lp/device", std::chrono::seconds(30));
    EXPECT_EQ(device.out, "Test page of nfs2 pc: user alice, printer lp, system pc2\n");

    // selkd.service is skipped while /etc/default/selkd names no mount point.
    auto selkd_unit = sandbox::read_file("/usr/lib/systemd/system/selkd.service");
    ASSERT_TRUE(selkd_unit);
    EXPECT_EQ(unit_value(*selkd_unit, "Type"), "notify");
    EXPECT_EQ(unit_value(*selkd_unit, "NotifyAccess"), "main");
    std::string env_file = unit_value(*selkd_unit, "EnvironmentFile");
    ASSERT_EQ(env_file, "-/etc/default/selkd");
    // After nfs2d's unit, whose mount daemon it asks at start.
    EXPECT_NE(unit_value(*selkd_unit, "After").find(" nfs2d.service "), std::string::npos);
    EXPECT_NE(unit_value(*selkd_unit, "Wants").find("nfs2d.service"), std::string::npos);
    env_file.erase(0, 1);
    auto env = read_environment(sandbox::read_file(env_file).value_or(""));
    EXPECT_EQ(env["SELKD_MOUNT_POINT"], "");
    auto condition = systemd_argv(unit_value(*selkd_unit, "ExecCondition"), env);
    int journal = -1;
    // An exit status from 1 to 254 is systemd's "skip", not a failure.
    EXPECT_EQ(run_as_service(condition, env, journal), 1);
    close(journal);
    // Configured as README says: the mount point and options.
    sandbox::shell("sed -i 's|^SELKD_MOUNT_POINT=.*|SELKD_MOUNT_POINT=" + mount_point + "|' " + env_file);
    sandbox::append_file(env_file, "SELKD_OPTIONS=\"-A -d\"\n");
    env = read_environment(*sandbox::read_file(env_file));
    EXPECT_EQ(run_as_service(systemd_argv(unit_value(*selkd_unit, "ExecCondition"), env), env, journal), 0);
    close(journal);
    // The unit runs selkd through the shell, with standard input a copy of
    // standard output (the journal), so that what selkd writes after it has
    // detached is kept.
    auto selkd_argv = systemd_argv(unit_value(*selkd_unit, "ExecStart"), env);
    ASSERT_EQ(selkd_argv, (std::vector<std::string>{
                              "/bin/sh", "-c",
                              "set -f; exec /usr/sbin/selkd $SELKD_OPTIONS \"$SELKD_MOUNT_POINT\" <&1"}));
    EXPECT_EQ(unit_value(*selkd_unit, "StandardOutput"), "journal");

    // The host's mount daemon is nfs2d, started above: selkd asks it for
    // the spool area's handle.
    ASSERT_EQ(run_as_service(sandbox::under_unit("/usr/lib/systemd/system/selkd.service", selkd_argv), env, journal),
              0);
    std::string seen;
    read_until(journal, "selkd: [get_mount] called", seen, std::chrono::seconds(10));
    EXPECT_NE(seen.find("selkd: [get_mount] called"), std::string::npos) << "-d traces: " << seen;
    // Written after the detach: the printer table is loaded in the child.
    read_until(journal, "selkd: [get_printers] called", seen, std::chrono::seconds(10));
    EXPECT_NE(seen.find("selkd: [get_printers] called"), std::string::npos) << seen;
    clientstest::Outcome handle;
    ASSERT_TRUE(sandbox::wait_until(
        [&] {
            handle = clientstest::run_client("/usr/bin/selk", {"--json", "handle"}, "");
            return handle.code == 0;
        },
        std::chrono::seconds(10)))
        << handle.out << handle.err;
    // Exactly the handle that a PC mounting the spool area gets.
    const nfs2::Handle spool = pc_mounts(mount_point);
    EXPECT_EQ(clientstest::json_value(handle.out, "handle"), "\"" + upper_hex(spool) + "\"");
    // -A from the environment file: any server address is accepted.
    auto auth = clientstest::run_client("/usr/bin/selk", {"-H", "127.0.0.1", "auth", "alice"}, "alice-pw\n");
    EXPECT_EQ(auth.code, 0) << auth.out << auth.err;
    read_until(journal, "selkd: [create_spool] called", seen, std::chrono::seconds(10));
    EXPECT_NE(seen.find("selkd: [create_spool] called"), std::string::npos) << seen;
    auto selk_check = clientstest::run_client("/usr/bin/selk", {"check", "--spool", mount_point}, "");
    EXPECT_EQ(selk_check.code, 0) << selk_check.out << selk_check.err;
    EXPECT_NE(selk_check.out.find("checks passed"), std::string::npos) << selk_check.out;

    // The PC writes a print file NAME.NNN into the spool area over NFS
    // version 2; selkd prints it with lp, as its owner, and the bytes reach
    // CUPS.
    const nfs2::Handle memo = pc_writes(spool, "memo.001", "memo from the PC\n", login->uid, login->gid);
    auto print = clientstest::run_client("/usr/bin/selk", {"print", "lp", "memo.001"}, "");
    EXPECT_EQ(print.code, 0) << print.out << print.err;
    EXPECT_TRUE(sandbox::wait_until(
        [] { return sandbox::read_file(sandbox::cups_output("lp")).value_or("") == "memo from the PC\n"; },
        std::chrono::seconds(30)))
        << sandbox::read_file(sandbox::cups_output("lp")).value_or("") << seen;
    EXPECT_NE(sandbox::read_file(sandbox::cups_output("lp") + ".jobs").value_or("").find("\talice\t"),
              std::string::npos);
    // Then it takes a share reservation and a lock on the handle of the
    // file it wrote (nfs2d's handles outlive selkd's rename of the file);
    // another PC's conflicting ones are refused.
    for (const auto &[args, code] : std::vector<std::pair<std::vector<std::string>, int>>{
             {{"share", "pc1", "--mode", "deny-write", "--access", "read-write"}, 0},
             {{"share", "pc2", "--mode", "deny-none", "--access", "write"}, 1},
             {{"lock", "pc1", "--offset", "0", "--length", "512"}, 0},
             {{"lock", "pc2", "--offset", "100", "--length", "10"}, 1}}) {
        std::vector<std::string> with_handle = args;
        with_handle.insert(with_handle.end(), {"--handle", upper_hex(memo)});
        auto r = clientstest::run_client("/usr/bin/selk", with_handle, "");
        EXPECT_EQ(r.code, code) << args[0] << " " << args[1] << ": " << r.out << r.err;
    }
    close(journal);

    // Removal stops both services; purge leaves neither programs, nor
    // enablement, nor conffiles.
    auto removed = dpkg({"--remove", "pcservices"});
    ASSERT_EQ(removed.exit(), 0) << removed.out << removed.err;
    EXPECT_NE(systemctl_calls().find("stop nfs2d.service quarnd.service selkd.service"), std::string::npos)
        << systemctl_calls();
    EXPECT_TRUE(sandbox::exists("/etc/quarnd.conf")) << "conffiles stay until purge";
    // What systemd's stop would end; the spool areas' stand-in file systems
    // go with them.
    for (const char *daemon : {"nfs2d", "quarnd", "selkd"})
        for (pid_t pid : sandbox::pids_of(daemon)) kill(pid, SIGTERM);
    EXPECT_TRUE(sandbox::wait_until([] { return sandbox::pids_of("nfs2d").empty(); }, std::chrono::seconds(10)));
    umount2("/var/spool/quarn", MNT_DETACH);
    umount2(mount_point.c_str(), MNT_DETACH);
    auto purged = dpkg({"--purge", "pcservices"});
    ASSERT_EQ(purged.exit(), 0) << purged.out << purged.err;
    for (const char *path : {"/usr/sbin/quarnd", "/usr/sbin/selkd", "/usr/sbin/nfs2d", "/usr/bin/quarn",
                             "/usr/bin/selk", "/usr/bin/nfs2", "/usr/lib/systemd/system/quarnd.service",
                             "/usr/lib/systemd/system/selkd.service", "/usr/lib/systemd/system/nfs2d.service",
                             "/etc/quarnd.conf", "/etc/default/selkd", "/etc/default/nfs2d", "/etc/nfs2d.exports",
                             "/var/lib/nfs2d", "/etc/systemd/system/multi-user.target.wants/quarnd.service",
                             "/etc/systemd/system/multi-user.target.wants/selkd.service",
                             "/etc/systemd/system/multi-user.target.wants/nfs2d.service",
                             "/var/lib/systemd/deb-systemd-helper-enabled/quarnd.service.dsh-also",
                             "/var/lib/systemd/deb-systemd-helper-enabled/selkd.service.dsh-also",
                             "/var/lib/systemd/deb-systemd-helper-enabled/nfs2d.service.dsh-also",
                             "/usr/share/doc/pcservices"})
        EXPECT_FALSE(sandbox::exists(path)) << path;
    for (const char *unit : {"nfs2d.service", "quarnd.service", "selkd.service"})
        EXPECT_FALSE(enabled(unit)) << unit;
    EXPECT_EQ(sandbox::shell("dpkg-query -W -f='${Status}' pcservices").out, "") << "no trace in dpkg's database";
}

}  // namespace

namespace {

// "cmake --install" into a staging root: the programs, pages and units land
// under the prefix, the units name the installed programs, and a
// configuration file that is already there is kept as it is.
TEST(Install, PlacesEverythingAndKeepsExistingConfiguration) {
    const std::string stage = "/tmp/stage";
    sandbox::write_file(stage + "/etc/quarnd.conf", "spooldir /export/quarn  # the site's own\n");
    auto r = sandbox::run_command({"/usr/bin/env", "DESTDIR=" + stage, "/usr/bin/cmake", "--install",
                                   sandbox::binary_dir(), "--prefix", "/opt/pcs"},
                                  "", std::chrono::seconds(120));
    ASSERT_EQ(r.exit(), 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Keeping the existing " + stage + "/etc/quarnd.conf"), std::string::npos) << r.out;
    EXPECT_EQ(sandbox::read_file(stage + "/etc/quarnd.conf").value_or(""),
              "spooldir /export/quarn  # the site's own\n");
    EXPECT_TRUE(sandbox::exists(stage + "/etc/default/selkd"));
    for (const char *path : {"/opt/pcs/sbin/quarnd", "/opt/pcs/sbin/selkd", "/opt/pcs/bin/quarn", "/opt/pcs/bin/selk",
                             "/opt/pcs/share/man/man8/quarnd.8", "/opt/pcs/share/man/man5/quarnd.conf.5",
                             "/opt/pcs/share/doc/pcservices/examples/quarnd.conf"})
        EXPECT_TRUE(sandbox::exists(stage + path)) << path;
    auto unit = sandbox::read_file(stage + "/opt/pcs/lib/systemd/system/selkd.service").value_or("");
    EXPECT_EQ(unit_value(unit, "ExecStart"),
              "/bin/sh -c 'set -f; exec /opt/pcs/sbin/selkd $$SELKD_OPTIONS \"$$SELKD_MOUNT_POINT\" <&1'");
    EXPECT_TRUE(sandbox::exists(stage + "/etc/nfs2d.exports"));
    EXPECT_TRUE(sandbox::exists(stage + "/etc/default/nfs2d"));
    auto nfs2d_unit = sandbox::read_file(stage + "/opt/pcs/lib/systemd/system/nfs2d.service").value_or("");
    EXPECT_NE(unit_value(nfs2d_unit, "ExecStart").find("; exec /opt/pcs/sbin/nfs2d -p \"$$port\" $$NFS2D_OPTIONS'"),
              std::string::npos)
        << nfs2d_unit;
    auto inetd = sandbox::read_file(stage + "/opt/pcs/share/doc/pcservices/examples/inetd.conf.quarnd").value_or("");
    EXPECT_NE(inetd.find("root\t/opt/pcs/sbin/quarnd\tquarnd"), std::string::npos) << inetd;
}

}  // namespace
