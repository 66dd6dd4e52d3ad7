// The "check" command of selk: what selkd needs of its host, looked at
// without changing anything (portmapper, /etc/rpc, registration, own host
// name, the mount daemon's MNT and EXPORT answers for the spool area, the
// spool directory, printcap, lp and the lock dump path).
#pragma once

#include "client_cli.h"

namespace selk {

int cmd_check(client::invocation &inv);

}  // namespace selk
