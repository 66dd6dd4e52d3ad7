// The "dump" command of selk: reads the lock server's share and lock dump
// (after asking for a fresh one with SIGUSR1 when told to) and shows it as a
// table or as JSON.
#pragma once

#include "client_cli.h"

namespace selk {

int cmd_dump(client::invocation &inv);

}  // namespace selk
