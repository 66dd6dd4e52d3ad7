// Set-up shared by the client tests: PC users and groups, the spooler, the
// daemons started from the build tree, and a JSON reader that is not the
// clients' own (Python's json module).
#pragma once

#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "sandbox.h"

namespace clientstest {

struct Outcome {
    int code = -1;
    std::string out, err;
};

inline Outcome run_client(const std::string &path, const std::vector<std::string> &args, const std::string &input) {
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = sandbox::run_command(argv, input, std::chrono::seconds(30));
    return Outcome{r.exit(), r.out, r.err};
}

// The value at `path` ("a.b[0].c") of the one JSON object that `out` must
// hold, written back with json.dumps; "<not one JSON object>" when the
// output is anything else, "" when the path is missing.
inline std::string json_value(const std::string &out, const std::string &path) {
    static const char *const script = R"(import json, re, sys
text = sys.stdin.read()
lines = [l for l in text.split('\n') if l]
try:
    if len(lines) != 1:
        raise ValueError
    v = json.loads(lines[0])
    if not isinstance(v, dict):
        raise ValueError
except ValueError:
    print('<not one JSON object>', end='')
    sys.exit(0)
for part in re.findall(r'[^.\[\]]+|\[\d+\]', sys.argv[1]):
    try:
        v = v[int(part[1:-1])] if part.startswith('[') else v[part]
    except (KeyError, IndexError, TypeError):
        sys.exit(0)
print(json.dumps(v), end='')
)";
    auto r = sandbox::run_command({"/usr/bin/python3", "-c", script, path}, out, std::chrono::seconds(20));
    return r.out;
}

// The handle that the mount stand-in gives for a path (same rule as in
// mountd_standin.cpp).
inline std::string standin_handle_hex(const std::string &path) {
    unsigned h = 2166136261u;
    for (char c : path) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    for (int i = 0; i < 32; ++i) {
        h = h * 1103515245u + 12345u;
        unsigned char b = static_cast<unsigned char>(h >> 16);
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

// Accounts used by both daemons' tests.
inline void add_accounts() {
    sandbox::add_group("users2", 2000);
    sandbox::add_group("staff2", 2100, {"alice"});
    sandbox::add_user({.name = "alice", .uid = 2001, .gid = 2000, .password = "alice-pw"});
    sandbox::add_user({.name = "bob", .uid = 2002, .gid = 2000, .password = "bob-pw", .hash = sandbox::Hash::yescrypt});
    sandbox::add_user({.name = "carol", .uid = 2003, .gid = 2000, .password = "a[b", .hash = sandbox::Hash::md5});
}

class QuarndFixture : public ::testing::Test {
protected:
    void SetUp() override {
        add_accounts();
        sandbox::write_file("/etc/printcap", "");
        sandbox::add_lpd_printer({.name = "lp", .aliases = {"laser"}});
        sandbox::install_ucb_lpq();
        // The daemon detaches: the parent returns at once.
        auto r = sandbox::run_command({sandbox::daemon_path("quarnd")});
        ASSERT_EQ(r.exit(), 0) << r.err;
        ASSERT_TRUE(sandbox::wait_until([&] { return quarn({"-t", "1", "ping"}).code == 0; },
                                        std::chrono::seconds(10)));
    }
    Outcome quarn(const std::vector<std::string> &args, const std::string &input = "") {
        return run_client(sandbox::daemon_path("quarn"), args, input);
    }
};

class SelkdFixture : public ::testing::Test {
protected:
    const std::string kSpoolArea = "/srv/selk";

    void SetUp() override {
        add_accounts();
        sandbox::write_file("/etc/printcap", "lp|laser:lp=/dev/null:sd=/var/spool/lpd/lp:\n");
        sandbox::make_dirs(kSpoolArea, 0777);
        // No NFS server can run here: a stand-in answers the MNT call.
        mountd = sandbox::spawn({sandbox::binary_dir() + "/tests/clients_mountd_standin", kSpoolArea},
                                sandbox::output_to("/tmp/mountd.log"));
        ASSERT_TRUE(sandbox::wait_until(
            [] {
                return sandbox::run_command({"/usr/sbin/rpcinfo", "-u", "127.0.0.1", "100005", "1"}).exit() == 0;
            },
            std::chrono::seconds(10)));
        auto r = sandbox::run_command({sandbox::daemon_path("selkd"), kSpoolArea});
        ASSERT_EQ(r.exit(), 0) << r.out << r.err;
        ASSERT_TRUE(sandbox::wait_until([&] { return selk({"-t", "1", "ping"}).code == 0; },
                                        std::chrono::seconds(10)));
    }
    void TearDown() override {
        if (mountd > 0) kill(mountd, SIGTERM);
    }
    pid_t selkd_pid() {
        auto p = sandbox::pids_of("selkd");
        return p.empty() ? -1 : p.front();
    }
    Outcome selk(const std::vector<std::string> &args, const std::string &input = "") {
        return run_client(sandbox::daemon_path("selk"), args, input);
    }
    pid_t mountd = -1;
};

}  // namespace clientstest
