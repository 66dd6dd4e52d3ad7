// nfs2 check: what nfs2d needs of this host, read and asked, never changed.
#pragma once

#include "client_cli.h"

namespace nfs2c {

inline constexpr unsigned long nfs_program = 100003;
inline constexpr unsigned long mount_program = 100005;
// The port PCs call when they do not ask the portmapper.
inline constexpr unsigned long nfs_port = 2049;

int cmd_check(client::invocation &inv);

}  // namespace nfs2c
