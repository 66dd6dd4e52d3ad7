// Starts build/bin/nfs2d inside the sandbox for the load tests and the
// benchmark: in the foreground (-F) on fixed ports, with an exports file of
// the test's own, and waits until both programs answer procedure 0.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rpc.h"

namespace loadrun {

inline constexpr uint16_t kNfsPort = 2049;
inline constexpr uint16_t kMountPort = 2050;
inline constexpr const char *kExportsFile = "/etc/nfs2d-load.exports";

struct Nfs2d {
    pid_t pid = -1;
    std::string output_path;    // standard output and error of the daemon
    uint16_t nfs_port = kNfsPort;
    uint16_t mount_port = kMountPort;
    std::string output() const;
};

// Writes `exports` (exports(5) lines) to kExportsFile and starts the daemon
// with it, behind the command `wrapper` when one is given (e.g. valgrind
// with its options).  nullopt (with a message on standard error) when it
// does not answer NULL on both ports within `timeout`.
std::optional<Nfs2d> start_nfs2d(const std::string &exports,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(30),
                                 const std::vector<std::string> &wrapper = {});
// SIGTERM, then waits; true when it exited by itself within 10 s.
bool stop_nfs2d(Nfs2d &daemon);

std::string nfs2d_path();
// True when the daemon was built with AddressSanitizer.
bool sanitized();

// The handle MOUNT version 1 grants for `path` (a call over UDP as root),
// or nullopt with the reason in `why`.
std::optional<wire::Bytes> mount_handle(const std::string &path, std::string *why = nullptr,
                                        uint16_t mount_port = kMountPort);

} // namespace loadrun
