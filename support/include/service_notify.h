// Readiness told to the service manager that started a daemon (systemd's
// notify protocol, through libsystemd's sd_notify). A daemon started by hand
// or from the super-server has no such manager, and nothing is sent.
#pragma once

#include <string>

// True when a service manager started the daemon and waits to hear that it
// is ready (NOTIFY_SOCKET is set). Such a daemon stays in the foreground:
// the manager watches the process it started.
bool service_manager_waits();

// Tells the service manager that the daemon serves, with one line of status
// saying what it serves (line ends in `status` become blanks). Nothing is
// sent without a manager. True when the message was sent.
bool notify_ready(const std::string &status);
