// The Debian package: built as a packager builds it (a build tree of its own
// with Debian's host paths, then CPack), installed with dpkg inside the
// sandbox on a tree laid out as Debian lays it out (its overlays keep
// everything away from the host), and both daemons started from the
// installed files with the command lines of the installed systemd units
// (systemd itself does not run here, so the unit's ExecStart, ExecCondition
// and EnvironmentFile are read and expanded by the test, and systemctl is a
// stand-in that records what the maintainer scripts ask of it).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "clients_fixture.h"
#include "print_client.h"
#include "quarnd_client.h"
#include "sandbox.h"

namespace {

// The value of `key` in a unit file's [Service] section ("" when absent).
std::string unit_value(const std::string &unit, const std::string &key) {
    std::istringstream in(unit);
    std::string line, value;
    while (std::getline(in, line))
        if (line.rfind(key + "=", 0) == 0) value = line.substr(key.size() + 1);
    return value;
}

// An environment file: KEY=VALUE lines, comments, optional double quotes.
std::map<std::string, std::string> read_environment(const std::string &text) {
    std::map<std::string, std::string> env;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string v = line.substr(eq + 1);
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        env[line.substr(0, eq)] = v;
    }
    return env;
}

// systemd's reading of a command line: words split at blanks, a word may be
// wrapped in single or double quotes, "$$" is a "$", "${NAME}" is the
// value anywhere, and "$NAME" standing as a word of its own becomes the
// value's words.
std::vector<std::string> systemd_argv(const std::string &line, const std::map<std::string, std::string> &env) {
    std::vector<std::string> argv;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        if (i >= line.size()) break;
        std::string word;
        bool quoted = false;
        if (line[i] == '\'' || line[i] == '"') {
            char q = line[i++];
            size_t end = line.find(q, i);
            word = line.substr(i, end - i);
            i = end == std::string::npos ? line.size() : end + 1;
            quoted = true;
        } else {
            size_t end = line.find(' ', i);
            word = line.substr(i, end == std::string::npos ? std::string::npos : end - i);
            i = end == std::string::npos ? line.size() : end;
        }
        if (!quoted && word.size() > 1 && word[0] == '$' && word[1] != '$' && word[1] != '{') {
            auto it = env.find(word.substr(1));
            std::istringstream vs(it == env.end() ? "" : it->second);
            std::string v;
            while (vs >> v) argv.push_back(v);
            continue;
        }
        std::string out;
        for (size_t k = 0; k < word.size(); ++k) {
            if (word.compare(k, 2, "$$") == 0) {
                out += '$';
                ++k;
            } else if (word.compare(k, 2, "${") == 0 && word.find('}', k) != std::string::npos) {
                size_t close = word.find('}', k);
                auto it = env.find(word.substr(k + 2, close - k - 2));
                if (it != env.end()) out += it->second;
                k = close;
            } else {
                out += word[k];
            }
        }
        argv.push_back(out);
    }
    return argv;
}

// Runs a unit's command as systemd does for a service whose output goes to
// the journal: standard input /dev/null, standard output and error a
// stream socket, the unit's environment added. Returns the exit status of
// the started process (which, started without a notify socket as here, is
// the parent that detaches) and hands back the socket's reading end.
int run_as_service(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env,
                   int &stream) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(pair[1], 1);
        dup2(pair[1], 2);
        for (const auto &[k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        std::vector<char *> args;
        for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(pair[1]);
    stream = pair[0];
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads from the stream until `text` has arrived or the time is up; returns
// everything read.
std::string read_until(int fd, const std::string &text, std::string &seen, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (seen.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        seen.append(buf, static_cast<size_t>(n));
    }
    return seen;
}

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

    auto install = dpkg({"-i", deb});
    ASSERT_EQ(install.exit(), 0) << install.out << install.err;
    for (const char *path : {"/usr/sbin/quarnd", "/usr/sbin/selkd", "/usr/bin/quarn", "/usr/bin/selk",
                             "/usr/share/man/man8/quarnd.8.gz", "/usr/share/man/man8/selkd.8.gz",
                             "/usr/share/man/man5/quarnd.conf.5.gz", "/usr/share/man/man1/quarn.1.gz",
                             "/usr/share/man/man1/selk.1.gz", "/etc/quarnd.conf", "/etc/default/selkd",
                             "/usr/share/doc/pcservices/examples/inetd.conf.quarnd",
                             "/usr/share/doc/pcservices/copyright", "/usr/share/doc/pcservices/changelog.gz"})
        EXPECT_TRUE(sandbox::exists(path)) << path;
    EXPECT_NE(sandbox::read_file("/usr/share/doc/pcservices/copyright").value_or("").find("License: Apache-2.0"),
              std::string::npos);
    auto conffiles = sandbox::shell("dpkg-query --control-show pcservices conffiles");
    EXPECT_EQ(conffiles.out, "/etc/quarnd.conf\n/etc/default/selkd\n") << conffiles.err;
    EXPECT_EQ(sandbox::shell("man -w selkd").out, "/usr/share/man/man8/selkd.8.gz\n");

    // Enabled; without a running systemd nothing is started.
    for (const char *unit : {"quarnd.service", "selkd.service"}) {
        EXPECT_TRUE(sandbox::exists(std::string("/etc/systemd/system/multi-user.target.wants/") + unit)) << unit;
        EXPECT_TRUE(enabled(unit)) << unit;
    }
    EXPECT_EQ(systemctl_calls().find("start"), std::string::npos) << systemctl_calls();
    // Where systemd runs, the same configuration of a new installation
    // starts both (selkd's unit skips itself until it is configured).
    systemd_runs();
    auto configure = sandbox::run_command({"/usr/bin/env", "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                           "/var/lib/dpkg/info/pcservices.postinst", "configure"});
    EXPECT_EQ(configure.exit(), 0) << configure.out << configure.err;
    EXPECT_NE(systemctl_calls().find("--quiet --system start quarnd.service selkd.service"), std::string::npos)
        << systemctl_calls();
    // The spool root as quarnd makes it.
    struct stat root {};
    ASSERT_EQ(lstat("/var/spool/quarn", &root), 0);
    EXPECT_TRUE(S_ISDIR(root.st_mode));
    EXPECT_EQ(root.st_mode & 07777, 0777u);
    EXPECT_EQ(root.st_uid, 0u);
    EXPECT_EQ(root.st_gid, 0u);

    // systemd cannot run here, but its own checker reads the units.
    if (sandbox::exists("/usr/bin/systemd-analyze")) {
        for (const char *unit : {"quarnd.service", "selkd.service"}) {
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
    auto last = sandbox::shell("last -w -f /var/log/wtmp");
    EXPECT_NE(last.out.find("alice"), std::string::npos) << last.out << last.err;

    // It prints: the job reaches lpd, and "mine only" lists it under the
    // PC user's name while lpd prints it.
    printclient::Daemon daemon;
    ASSERT_TRUE(daemon.attach());
    auto dir = daemon.spool_dir_v2("pc1", "lp");
    ASSERT_TRUE(dir);
    ASSERT_EQ(dir->status, 0);
    EXPECT_EQ(dir->directory, "/var/spool/quarn/pc1");
    printclient::put_spool_file(dir->directory + "/report.txt", "report from the PC\n", 2001, 2000);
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

    // selkd.service is skipped while /etc/default/selkd names no mount point.
    auto selkd_unit = sandbox::read_file("/usr/lib/systemd/system/selkd.service");
    ASSERT_TRUE(selkd_unit);
    EXPECT_EQ(unit_value(*selkd_unit, "Type"), "notify");
    EXPECT_EQ(unit_value(*selkd_unit, "NotifyAccess"), "main");
    std::string env_file = unit_value(*selkd_unit, "EnvironmentFile");
    ASSERT_EQ(env_file, "-/etc/default/selkd");
    env_file.erase(0, 1);
    auto env = read_environment(sandbox::read_file(env_file).value_or(""));
    EXPECT_EQ(env["SELKD_MOUNT_POINT"], "");
    auto condition = systemd_argv(unit_value(*selkd_unit, "ExecCondition"), env);
    int journal = -1;
    // An exit status from 1 to 254 is systemd's "skip", not a failure.
    EXPECT_EQ(run_as_service(condition, env, journal), 1);
    close(journal);
    // Configured as README says: the mount point and options.
    const std::string mount_point = "/var/spool/selk";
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

    // The host's mount daemon cannot run here: the test's stand-in exports
    // the mount point.
    const std::string build = sandbox::binary_dir();
    sandbox::make_dirs(mount_point);
    chmod(mount_point.c_str(), 01777);
    pid_t mountd = sandbox::spawn({build + "/tests/clients_mountd_standin", mount_point},
                                  sandbox::output_to("/tmp/mountd.log"));
    ASSERT_TRUE(sandbox::wait_until(
        [] { return sandbox::run_command({"/usr/sbin/rpcinfo", "-u", "127.0.0.1", "100005", "1"}).exit() == 0; },
        std::chrono::seconds(10)));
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
    EXPECT_EQ(clientstest::json_value(handle.out, "handle"),
              "\"" + clientstest::standin_handle_hex(mount_point) + "\"");
    // -A from the environment file: any server address is accepted.
    auto auth = clientstest::run_client("/usr/bin/selk", {"-H", "127.0.0.1", "auth", "alice"}, "alice-pw\n");
    EXPECT_EQ(auth.code, 0) << auth.out << auth.err;
    read_until(journal, "selkd: [create_spool] called", seen, std::chrono::seconds(10));
    EXPECT_NE(seen.find("selkd: [create_spool] called"), std::string::npos) << seen;
    auto selk_check = clientstest::run_client("/usr/bin/selk", {"check", "--spool", mount_point}, "");
    EXPECT_EQ(selk_check.code, 0) << selk_check.out << selk_check.err;
    EXPECT_NE(selk_check.out.find("checks passed"), std::string::npos) << selk_check.out;
    close(journal);
    kill(mountd, SIGTERM);

    // Removal stops both services; purge leaves neither programs, nor
    // enablement, nor conffiles.
    auto removed = dpkg({"--remove", "pcservices"});
    ASSERT_EQ(removed.exit(), 0) << removed.out << removed.err;
    EXPECT_NE(systemctl_calls().find("stop quarnd.service selkd.service"), std::string::npos) << systemctl_calls();
    EXPECT_TRUE(sandbox::exists("/etc/quarnd.conf")) << "conffiles stay until purge";
    auto purged = dpkg({"--purge", "pcservices"});
    ASSERT_EQ(purged.exit(), 0) << purged.out << purged.err;
    for (const char *path : {"/usr/sbin/quarnd", "/usr/sbin/selkd", "/usr/bin/quarn", "/usr/bin/selk",
                             "/usr/lib/systemd/system/quarnd.service", "/usr/lib/systemd/system/selkd.service",
                             "/etc/quarnd.conf", "/etc/default/selkd",
                             "/etc/systemd/system/multi-user.target.wants/quarnd.service",
                             "/etc/systemd/system/multi-user.target.wants/selkd.service",
                             "/var/lib/systemd/deb-systemd-helper-enabled/quarnd.service.dsh-also",
                             "/var/lib/systemd/deb-systemd-helper-enabled/selkd.service.dsh-also",
                             "/usr/share/doc/pcservices"})
        EXPECT_FALSE(sandbox::exists(path)) << path;
    for (const char *unit : {"quarnd.service", "selkd.service"})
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
    auto inetd = sandbox::read_file(stage + "/opt/pcs/share/doc/pcservices/examples/inetd.conf.quarnd").value_or("");
    EXPECT_NE(inetd.find("root\t/opt/pcs/sbin/quarnd\tquarnd"), std::string::npos) << inetd;
}

}  // namespace
