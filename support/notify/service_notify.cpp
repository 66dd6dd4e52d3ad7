// The daemons' readiness message to the service manager that started them.
#include "service_notify.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>

bool service_manager_waits()
{
    const char *socket = std::getenv("NOTIFY_SOCKET");
    return socket != nullptr && *socket != '\0';
}

bool notify_ready(const std::string &status)
{
    if (!service_manager_waits())
        return false;
    std::string line = status;
    for (char &c : line)
        if (c == '\n' || c == '\r')
            c = ' ';
    const std::string message = "READY=1\nSTATUS=" + line;
    // The variable stays in the environment: the units hear only the
    // daemon's own process (NotifyAccess=main), not the commands it starts.
    return sd_notify(0, message.c_str()) > 0;
}
