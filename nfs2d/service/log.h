// nfs2d's messages: to the system log (daemon facility, ident "nfs2d")
// and, in the foreground, to standard error as well.
#pragma once

#include <syslog.h>

void log_open(bool to_standard_error);
void log_message(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));
