// The Debian package: built with CPack from this build tree, installed with
// dpkg inside the sandbox (its overlays keep everything away from the host),
// and both daemons started from the installed files with the command lines
// of the installed systemd units (systemd itself does not run here, so the
// unit's ExecStart and EnvironmentFile are read and expanded by the test).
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
// the started process (which, for Type=forking, is the parent that
// detaches) and hands back the socket's reading end.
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

TEST(DebianPackage, BuildsInstallsAndStartsBothDaemonsFromItsUnits) {
    clientstest::add_accounts();
    // What quarnd needs of its host, for the installed check to find.
    sandbox::write_file("/etc/printcap", "");
    sandbox::add_lpd_printer({.name = "lp"});
    sandbox::install_ucb_lpq();
    sandbox::write_file("/usr/adm/wtmp", "", 0664);
    const std::string build = sandbox::binary_dir();
    auto pack = sandbox::run_command({"/usr/bin/cpack", "-G", "DEB", "-B", "/tmp/pkg", "--config",
                                      build + "/CPackConfig.cmake"},
                                     "", std::chrono::seconds(240));
    ASSERT_EQ(pack.exit(), 0) << pack.out << pack.err;
    auto found = sandbox::shell("ls /tmp/pkg/pcservices_*.deb");
    ASSERT_EQ(found.exit(), 0) << found.err;
    std::string deb = found.out.substr(0, found.out.find('\n'));

    // Debian's package checker: no error and no warning.
    auto lint = sandbox::run_command({"/usr/bin/lintian", "--fail-on", "error,warning", deb}, "",
                                     std::chrono::seconds(240));
    EXPECT_EQ(lint.exit(), 0) << lint.out << lint.err;
    EXPECT_EQ(lint.out.find("E: "), std::string::npos) << lint.out;
    EXPECT_EQ(lint.out.find("W: "), std::string::npos) << lint.out;

    auto install = sandbox::run_command({"/usr/bin/dpkg", "-i", deb}, "", std::chrono::seconds(120));
    ASSERT_EQ(install.exit(), 0) << install.out << install.err;
    for (const char *path : {"/usr/sbin/quarnd", "/usr/sbin/selkd", "/usr/bin/quarn", "/usr/bin/selk",
                             "/usr/share/man/man8/quarnd.8.gz", "/usr/share/man/man8/selkd.8.gz",
                             "/usr/share/man/man5/quarnd.conf.5.gz", "/usr/share/man/man1/quarn.1.gz",
                             "/usr/share/man/man1/selk.1.gz", "/etc/quarnd.conf", "/etc/default/selkd",
                             "/usr/share/doc/pcservices/examples/inetd.conf.quarnd",
                             "/usr/share/doc/pcservices/copyright", "/usr/share/doc/pcservices/changelog.gz"})
        EXPECT_TRUE(sandbox::exists(path)) << path;
    auto conffiles = sandbox::shell("dpkg-query --control-show pcservices conffiles");
    EXPECT_NE(conffiles.out.find("/etc/quarnd.conf"), std::string::npos) << conffiles.out << conffiles.err;
    EXPECT_EQ(sandbox::shell("man -w selkd").out, "/usr/share/man/man8/selkd.8.gz\n");

    // systemd cannot run here, but its own checker reads the units.
    if (sandbox::exists("/usr/bin/systemd-analyze")) {
        for (const char *unit : {"quarnd.service", "selkd.service"}) {
            auto v = sandbox::run_command(
                {"/usr/bin/systemd-analyze", "verify", std::string("/usr/lib/systemd/system/") + unit});
            EXPECT_EQ(v.exit(), 0) << unit << ": " << v.out << v.err;
            EXPECT_EQ(v.out + v.err, "") << unit;
        }
    }

    // quarnd.service: started by hand, it detaches.
    auto quarnd_unit = sandbox::read_file("/usr/lib/systemd/system/quarnd.service");
    ASSERT_TRUE(quarnd_unit);
    EXPECT_EQ(unit_value(*quarnd_unit, "Type"), "forking");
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
    EXPECT_EQ(clientstest::run_client("/usr/bin/quarn", {"--tcp", "ping"}, "").code, 0);

    // selkd.service: options and mount point from its environment file.
    auto selkd_unit = sandbox::read_file("/usr/lib/systemd/system/selkd.service");
    ASSERT_TRUE(selkd_unit);
    EXPECT_EQ(unit_value(*selkd_unit, "Type"), "forking");
    std::string env_file = unit_value(*selkd_unit, "EnvironmentFile");
    ASSERT_EQ(env_file, "/etc/default/selkd");
    auto env = read_environment(sandbox::read_file(env_file).value_or(""));
    ASSERT_EQ(env.count("SELKD_MOUNT_POINT"), 1u);
    const std::string mount_point = env["SELKD_MOUNT_POINT"];
    // An operator's choice of options, as the file invites.
    sandbox::append_file(env_file, "SELKD_OPTIONS=\"-A -d\"\n");
    env = read_environment(*sandbox::read_file(env_file));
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
    sandbox::make_dirs(mount_point);
    chmod(mount_point.c_str(), 01777);
    pid_t mountd = sandbox::spawn({build + "/tests/clients_mountd_standin", mount_point},
                                  sandbox::output_to("/tmp/mountd.log"));
    ASSERT_TRUE(sandbox::wait_until(
        [] { return sandbox::run_command({"/usr/sbin/rpcinfo", "-u", "127.0.0.1", "100005", "1"}).exit() == 0; },
        std::chrono::seconds(10)));
    int journal = -1;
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
    // And the requests' trace, long after the detach, reaches the stream.
    read_until(journal, "selkd: [create_spool] called", seen, std::chrono::seconds(10));
    EXPECT_NE(seen.find("selkd: [create_spool] called"), std::string::npos) << seen;

    // The installed check finds both daemons' hosts in order.
    for (const std::vector<std::string> &check :
         {std::vector<std::string>{"/usr/bin/quarn", "check"},
          std::vector<std::string>{"/usr/bin/selk", "check", "--spool", mount_point}}) {
        auto r = clientstest::run_client(check[0], std::vector<std::string>(check.begin() + 1, check.end()), "");
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("checks passed"), std::string::npos) << r.out;
    }
    close(journal);
    kill(mountd, SIGTERM);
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
