// nfs-ganesha 4.3 (VFS back end) as the benchmark's peer: started in the
// sandbox without dbus, serving one tree with NFS version 3 over UDP and TCP
// on ports of its own, its MOUNT program under another number so that it
// does not take MOUNT version 1 from nfs2d at rpcbind.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "rpc.h"

namespace loadbench {

inline constexpr uint16_t kGaneshaNfsPort = 3049;
inline constexpr uint16_t kGaneshaMountPort = 3050;
inline constexpr uint32_t kGaneshaMountProgram = 100099;

struct Ganesha {
    pid_t pid = -1;
    std::string log_path;
};

// Starts ganesha.nfsd serving `path` (on tmpfs or ext4: VFS needs the
// kernel's file handles); nullopt with a message when it does not answer.
std::optional<Ganesha> start_ganesha(const std::string &path);
void stop_ganesha(Ganesha &g);
// The version 3 handle of `path` from its MOUNT version 3.
std::optional<wire::Bytes> ganesha_root(const std::string &path);

} // namespace loadbench
