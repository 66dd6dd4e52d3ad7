// Shared by every selkd integration test: a stand-in for the host's MOUNT
// daemon, which selkd asks for the spool area's file handle at start, and a
// helper that starts selkd in the sandbox and talks to it.
//
// The stand-in: no mount daemon that speaks MOUNT version 1 can run on these
// machines (the kernel's NFS server is not available), so the tests run
// build/tests/selkd_mountd_standin instead.  It speaks MOUNT version 1 over
// UDP on 0.0.0.0, registers program 100005 version 1 with the sandbox's
// rpcbind, answers MNT with the configured 32-byte handle for an exported
// path and with the configured non-zero status for any other, answers
// procedure 0, and appends one line per MNT call to a record file:
//   "flavor=<credential flavor> port=<caller's port> path=<path asked>".
//
// Typical use, inside a sandbox test case:
//
//   selkd_test::MountStandin mountd = selkd_test::start_mount_standin({});
//   selkd_test::Selkd d = selkd_test::start_selkd({"-d", selkd_test::kSpool});
//   ASSERT_EQ(d.status, 0);            // the parent's exit status
//   ASSERT_TRUE(d.registered);         // 788585389 v1 udp seen at rpcbind
//   auto reply = d.call(1, {});        // procedure 1, no arguments
//   d.output();                        // what the daemon wrote after detaching
//   selkd_test::stop_selkd(d);         // SIGTERM, waits until it is gone
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rpc.h"

namespace selkd_test {

inline constexpr uint32_t kProgram = 788585389;
inline constexpr uint32_t kVersion = 1;
inline constexpr uint32_t kMountProgram = 100005;
inline constexpr uint32_t kMountVersion = 1;

// The spool area the default stand-in exports (created by start_selkd when
// missing) and the handle it hands out for it: bytes 0xA0, 0xA1, ... 0xBF.
inline constexpr const char *kSpool = "/srv/spool";
wire::Bytes default_handle();

// ---- The mount daemon stand-in -------------------------------------------

struct MountConfig {
    std::vector<std::string> exports{kSpool};   // paths answered with status 0
    wire::Bytes handle = default_handle();      // 32 bytes
    int32_t refusal = 13;                       // status for any other path
    pid_t stop_pid = 0;     // killed at the first MNT call, before the reply
    bool short_reply = false;   // status 0 with half a handle: undecodable
};

struct MountStandin {
    pid_t pid = -1;
    uint16_t port = 0;
    std::string record_path;
    // Paths asked so far, in order.
    std::vector<std::string> paths() const;
    // The record lines as written.
    std::vector<std::string> records() const;
};

// Starts the stand-in and waits until rpcbind knows it.  pid -1 on failure.
MountStandin start_mount_standin(const MountConfig &config);
void stop_mount_standin(MountStandin &standin);

// ---- selkd ------------------------------------------------------------------

struct Selkd {
    int status = -1;            // exit status of the process started (the parent)
    std::string out, err;       // its standard output and error (before detaching)
    pid_t daemon = 0;           // the detached daemon, 0 when none is running
    bool registered = false;    // program 788585389 v1 on UDP seen at rpcbind
    uint16_t port = 0;          // its registered UDP port
    std::string output_path;    // the file on the daemon's descriptor 0

    // Everything the daemon wrote after detaching (descriptor 0 is copied
    // onto 1 and 2).
    std::string output() const;
    // Waits until the output contains `text`; true when it did in time.
    bool wait_output(const std::string &text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    // A call to the daemon over UDP, at 127.0.0.1 and its registered port.
    std::optional<wire::Reply> call(uint32_t procedure, const wire::Bytes &arguments,
                                    int timeout_ms = 3000) const;
};

struct SelkdOptions {
    // The file that becomes the daemon's descriptor 0, opened read-write
    // (default: a fresh file under /run).  Opened read-only when
    // stdin_read_only is set, so that nothing written after detaching is kept.
    std::string output_path;
    bool stdin_read_only = false;
    // Wait for the registration (set false for starts that must fail).
    bool expect_registration = true;
    // Program to exec instead of selkd directly, with selkd's path and the
    // arguments behind it (e.g. the no-fork launcher).
    std::vector<std::string> launcher;
    std::chrono::milliseconds timeout = std::chrono::seconds(30);
};

// Runs build/bin/selkd with the arguments (argv[0] is its full path) and
// waits for the started process to end; when it detached, finds the daemon
// and waits for its registration.
Selkd start_selkd(const std::vector<std::string> &arguments, const SelkdOptions &options = {});

// Sends SIGTERM (or `signal_number`) to the daemon and waits until it has
// gone.  True when it went.
bool stop_selkd(Selkd &daemon, int signal_number = 15);

// The full path of the selkd binary and of the no-fork launcher, which
// starts a program under a system-call filter that fails every fork with
// EAGAIN (so that the detach of selkd fails as it would with no processes
// left).
std::string selkd_path();
std::string nofork_launcher_path();

// Registrations of program 788585389 in rpcbind's table (DUMP).
std::vector<wire::Mapping> selkd_mappings();

// Live processes whose command name is "selkd".
std::vector<pid_t> selkd_processes();

} // namespace selkd_test
