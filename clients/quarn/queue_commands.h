// quarn's printer commands: the printer list, a queue, a printer's state
// and the removal of a job.
#pragma once

#include "client_cli.h"

namespace quarn {

int cmd_printers(client::invocation &inv);
int cmd_queue(client::invocation &inv);
int cmd_status(client::invocation &inv);
int cmd_cancel(client::invocation &inv);

}  // namespace quarn
