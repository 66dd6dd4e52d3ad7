// Starts nfs2d inside the test sandbox: writes its exports file, runs
// build/bin/nfs2d in the foreground (-F) with its output in a file, and
// waits until rpcbind lists both of its programs on UDP and TCP and both
// answer their NULL procedure.
//
//   nfs2d_test::Daemon d = nfs2d_test::start("/export/data 127.0.0.1(rw,insecure)\n");
//   ASSERT_TRUE(d.running()) << d.output();
//   ... d.nfs_port, d.mount_port ...
//   nfs2d_test::reload(d, "...new exports...");    // rewrites the file, SIGHUP
//   nfs2d_test::stop(d);                           // SIGTERM, waits
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "rpc.h"

namespace nfs2d_test {

inline constexpr const char *kExportsFile = "/etc/nfs2d.test.exports";

struct Options {
    std::string exports_path = kExportsFile;
    std::uint16_t nfs_port = 0;     // 0: no -p (the daemon's default, 2049)
    std::uint16_t mount_port = 0;   // 0: no -m (the system chooses)
    std::vector<std::string> extra; // further arguments
    bool wait = true;               // wait for the registrations
    std::chrono::milliseconds timeout = std::chrono::seconds(60);
};

struct Daemon {
    pid_t pid = -1;
    std::uint16_t nfs_port = 0, mount_port = 0;   // from rpcbind (UDP)
    std::uint16_t nfs_tcp_port = 0, mount_tcp_port = 0;
    std::string exports_path;
    std::string output_path;                      // standard output and error
    bool registered = false;
    bool running() const;                         // alive and registered
    std::string output() const;
};

// The exports text is written to options.exports_path first (the file is
// left alone when the text is empty, so that a test may write its own).
Daemon start(const std::string &exports_text, const Options &options = {});
// SIGTERM and wait; true when it exited with status 0 in time.
bool stop(Daemon &daemon);
// Rewrites the exports file and sends SIGHUP; then waits until the
// daemon's EXPORT list holds exactly the paths of the new file's lines
// (their first words), true when it did in time.
bool reload(Daemon &daemon, const std::string &exports_text);

// Registrations of 100003 and 100005 in rpcbind's table (DUMP).
std::vector<wire::Mapping> registrations();
// The directories of a MOUNT EXPORT reply, asked by hand over UDP.
std::vector<std::string> exported_directories(const Daemon &daemon);

} // namespace nfs2d_test
