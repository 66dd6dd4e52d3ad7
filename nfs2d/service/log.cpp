// The system log and the copy of each message on standard error.
#include "log.h"

#include <cstdarg>
#include <cstdio>

namespace {

bool copy_to_stderr = false;

} // namespace

void log_open(bool to_standard_error)
{
    copy_to_stderr = to_standard_error;
    openlog("nfs2d", LOG_PID | LOG_NDELAY, LOG_DAEMON);
}

void log_message(int priority, const char *format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    syslog(priority, "%s", text);
    if (copy_to_stderr)
        std::fprintf(stderr, "nfs2d: %s\n", text);
}
