// The Debian package: built with CPack from this build tree, installed with
// dpkg inside the sandbox (its overlays keep everything away from the host),
// and both daemons started from the installed files with the command lines
// of the installed systemd units (systemd itself does not run here, so the
// unit's ExecStart and EnvironmentFile are read and expanded by the test).
#include <gtest/gtest.h>

#include <signal.h>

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

// systemd's expansion of a command line: "$NAME" as a whole word becomes the
// value's words, "${NAME}" the value as one word.
std::vector<std::string> expand_exec(const std::string &line, const std::map<std::string, std::string> &env) {
    std::vector<std::string> argv;
    std::istringstream words(line);
    std::string w;
    while (words >> w) {
        if (w.size() > 3 && w.compare(0, 2, "${") == 0 && w.back() == '}') {
            auto it = env.find(w.substr(2, w.size() - 3));
            argv.push_back(it == env.end() ? "" : it->second);
        } else if (w.size() > 1 && w[0] == '$') {
            auto it = env.find(w.substr(1));
            std::istringstream vs(it == env.end() ? "" : it->second);
            std::string v;
            while (vs >> v) argv.push_back(v);
        } else {
            argv.push_back(w);
        }
    }
    return argv;
}

TEST(DebianPackage, BuildsInstallsAndStartsBothDaemonsFromItsUnits) {
    clientstest::add_accounts();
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
    auto quarnd_argv = expand_exec(unit_value(*quarnd_unit, "ExecStart"), {});
    ASSERT_EQ(quarnd_argv, (std::vector<std::string>{"/usr/sbin/quarnd"}));
    auto q = sandbox::run_command(quarnd_argv);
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
    auto selkd_argv = expand_exec(unit_value(*selkd_unit, "ExecStart"), env);
    ASSERT_EQ(selkd_argv, (std::vector<std::string>{"/usr/sbin/selkd", "-A", "-d", mount_point}));

    // The host's mount daemon cannot run here: the test's stand-in exports
    // the mount point.
    sandbox::make_dirs(mount_point, 0777);
    pid_t mountd = sandbox::spawn({build + "/tests/clients_mountd_standin", mount_point},
                                  sandbox::output_to("/tmp/mountd.log"));
    ASSERT_TRUE(sandbox::wait_until(
        [] { return sandbox::run_command({"/usr/sbin/rpcinfo", "-u", "127.0.0.1", "100005", "1"}).exit() == 0; },
        std::chrono::seconds(10)));
    auto s = sandbox::run_command(selkd_argv);
    ASSERT_EQ(s.exit(), 0) << s.out << s.err;
    EXPECT_NE(s.out.find("selkd: [get_mount] called"), std::string::npos) << "-d traces: " << s.out;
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
    EXPECT_EQ(unit_value(unit, "ExecStart"), "/opt/pcs/sbin/selkd $SELKD_OPTIONS ${SELKD_MOUNT_POINT}");
    auto inetd = sandbox::read_file(stage + "/opt/pcs/share/doc/pcservices/examples/inetd.conf.quarnd").value_or("");
    EXPECT_NE(inetd.find("root\t/opt/pcs/sbin/quarnd\tquarnd"), std::string::npos) << inetd;
}

}  // namespace
