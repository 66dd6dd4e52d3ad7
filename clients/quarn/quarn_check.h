// The "check" command of quarn: what quarnd needs of its host, looked at
// without changing anything (portmapper, /etc/rpc, registration, spooler
// commands and their kind, spool root, login accounting file).
#pragma once

#include "client_cli.h"

namespace quarn {

int cmd_check(client::invocation &inv);

}  // namespace quarn
