// Process settings, trace output, the monotonic clock and the service loop's wake-up pipe.
#include "selkd_common.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>

int trace_level = 0;
bool allow_any_address = false;
bool use_access_table = false;
char own_host_name[own_host_name_size];
std::uint32_t own_address = 0;
char spool_dir[spool_dir_size];
unsigned char spool_handle[selkd_handle_size];

long long selkd_monotonic_ms()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void selkd_print(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
}

void reply_failed(const char *site)
{
    std::printf("selkd: [create_spool] (%s) Can't reply to RPC call\n", site);
}

void selkd_exit(int status)
{
    std::fflush(stdout);
    std::exit(status);
}

namespace {

// Both ends non-blocking: a handler never blocks on a full pipe (one queued
// byte is enough to wake the loop), and the drain never waits.
int wake_pipe[2] = {-1, -1};

bool open_wake_pipe()
{
    if (wake_pipe[0] >= 0) return true;
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    wake_pipe[0] = fds[0];
    wake_pipe[1] = fds[1];
    return true;
}

} // namespace

void wake_service_loop()
{
    if (wake_pipe[1] < 0) return;   // no loop yet: the flag alone is enough
    int saved = errno;
    char byte = 0;
    ssize_t ignored = write(wake_pipe[1], &byte, 1);
    (void)ignored;
    errno = saved;
}

int wake_descriptor()
{
    return open_wake_pipe() ? wake_pipe[0] : -1;
}

void drain_wake_descriptor()
{
    if (wake_pipe[0] < 0) return;
    char buffer[64];
    while (read(wake_pipe[0], buffer, sizeof buffer) > 0) {
    }
}
