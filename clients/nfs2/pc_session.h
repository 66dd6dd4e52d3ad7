// nfs2 pc: one PC's steps against a host, each reported as the PC meets it,
// ending at the first that fails with what failed and how to mend it.
#pragma once

#include "client_cli.h"

namespace nfs2c {

int cmd_pc(client::invocation &inv);

}  // namespace nfs2c
