// The hosts that the check command's tests look at, set up in the sandbox:
// quarnd's and selkd's host as they should be, the mount daemon stand-in,
// and the check's JSON report read with Python's json module.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "clients_fixture.h"
#include "sandbox.h"

namespace checktest {

using clientstest::Outcome;

inline const std::string kSpool = "/srv/selk";
// The check's fix when the mount daemon does not export kSpool to this host.
inline const std::string kExportFix =
    "export /srv/selk to this host (a line \"/srv/selk HOST(rw)\" in /etc/exports, then exportfs -ra)";

// The one check line of that name in the JSON output, as "ok|found|fix";
// "<missing>" when there is none, "<bad json>" when the output is not the
// command's one object.
inline std::string check_line(const std::string &out, const std::string &name) {
    static const char *const script = R"(import json, sys
text = sys.stdin.read()
lines = [l for l in text.split('\n') if l]
try:
    v = json.loads(lines[0]) if len(lines) == 1 else None
except ValueError:
    v = None
if not isinstance(v, dict) or v.get('command') != 'check' or v.get('outcome') not in ('ok', 'problems'):
    print('<bad json>', end='')
    sys.exit(0)
for c in v['checks']:
    # A note passes and has nothing to mend.
    if set(c) != {'name', 'ok', 'found', 'fix', 'note'} or (c['note'] is True and (c['ok'] is not True or c['fix'])):
        print('<bad json>', end='')
        sys.exit(0)
hits = [c for c in v['checks'] if c['name'] == sys.argv[1]]
if len(hits) != 1:
    print('<missing>', end='')
else:
    c = hits[0]
    print(('note' if c['note'] is True else 'true' if c['ok'] is True else 'false') + '|' + c['found'] + '|' + c['fix'], end='')
)";
    auto r = sandbox::run_command({"/usr/bin/python3", "-c", script, name}, out, std::chrono::seconds(20));
    return r.out;
}

inline std::string field(const std::string &line, int index) {
    size_t start = 0;
    for (int i = 0; i < index; ++i) start = line.find('|', start) + 1;
    size_t end = index == 2 ? std::string::npos : line.find('|', start);
    return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// ---------------------------------------------------------------- the hosts

inline void wait_for_mountd(const std::string &version) {
    ASSERT_TRUE(sandbox::wait_until(
        [&] { return sandbox::shell("rpcinfo -p 127.0.0.1 | grep -q ' 100005 *" + version + " *udp'").exit() == 0; },
        std::chrono::seconds(10)));
}

inline pid_t start_mountd(const std::vector<std::string> &args, const std::string &version = "1") {
    std::vector<std::string> argv{sandbox::binary_dir() + "/tests/clients_mountd_standin"};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = sandbox::spawn(argv, sandbox::output_to("/tmp/mountd.log"));
    wait_for_mountd(version);
    return pid;
}

inline void stop_mountd(pid_t pid) {
    kill(pid, SIGTERM);
    sandbox::wait_for(pid, std::chrono::seconds(5));
    sandbox::wait_until([] { return sandbox::shell("rpcinfo -p 127.0.0.1 | grep -q ' 100005 '").exit() != 0; },
                        std::chrono::seconds(5));
}

struct host_state {
    bool start_daemon = true;
    pid_t mountd = -1;
};

// quarnd's host as it should be: the BSD spooler's commands at the built
// paths, the login accounting file, quarnd running.
inline void healthy_quarnd_host(host_state &h) {
    clientstest::add_accounts();
    sandbox::write_file("/etc/printcap", "");
    sandbox::add_lpd_printer({.name = "lp"});
    sandbox::install_ucb_lpq();
    sandbox::write_file("/usr/adm/wtmp", "", 0664);
    if (!h.start_daemon) return;
    ASSERT_EQ(sandbox::run_command({sandbox::daemon_path("quarnd")}).exit(), 0);
    ASSERT_TRUE(sandbox::wait_until(
        [] { return sandbox::run_command({sandbox::daemon_path("quarn"), "-t", "1", "--tcp", "ping"}).exit() == 0; },
        std::chrono::seconds(10)));
}

// selkd's host as it should be: a world-writable sticky spool area that the
// mount daemon exports, a printcap, lp, selkd running.
inline void healthy_selkd_host(host_state &h) {
    clientstest::add_accounts();
    sandbox::write_file("/etc/printcap", "lp|laser:lp=/dev/null:sd=/var/spool/lpd/lp:\n");
    sandbox::make_dirs(kSpool);
    chmod(kSpool.c_str(), 01777);
    h.mountd = start_mountd({kSpool});
    if (!h.start_daemon) return;
    auto r = sandbox::run_command({sandbox::daemon_path("selkd"), kSpool});
    ASSERT_EQ(r.exit(), 0) << r.out << r.err;
    ASSERT_TRUE(sandbox::wait_until(
        [] { return sandbox::run_command({sandbox::daemon_path("selk"), "-t", "1", "ping"}).exit() == 0; },
        std::chrono::seconds(10)));
}

inline Outcome run_check(const std::string &client, const std::vector<std::string> &extra = {}) {
    std::vector<std::string> args{"-t", "1", "--json", "check"};
    if (client == "selk") {
        args.push_back("--spool");
        args.push_back(kSpool);
    }
    args.insert(args.end(), extra.begin(), extra.end());
    return clientstest::run_client(sandbox::daemon_path(client), args, "");
}

// Removes every /etc/rpc line for the program's number.
inline void rewrite_rpc_without(const std::string &number) {
    ASSERT_EQ(sandbox::shell("grep -v '^[^#]*[[:space:]]" + number + "\\([[:space:]]\\|$\\)' /etc/rpc > /tmp/rpc && "
                             "cat /tmp/rpc > /etc/rpc")
                  .exit(),
              0);
    ASSERT_NE(sandbox::shell("grep -q '[[:space:]]" + number + "' /etc/rpc").exit(), 0);
}

inline void inetd_entry(const std::string &versions) {
    sandbox::start_inetd("quarnd/" + versions + " dgram rpc/udp wait root " + sandbox::daemon_path("quarnd") +
                         " quarnd\n");
    ASSERT_TRUE(sandbox::wait_until(
        [] { return sandbox::shell("rpcinfo -p 127.0.0.1 | grep -q ' 150001 '").exit() == 0; },
        std::chrono::seconds(10)));
}

inline void signal_daemon(const std::string &name, int sig) {
    for (pid_t p : sandbox::pids_of(name)) kill(p, sig);
}

}  // namespace checktest
