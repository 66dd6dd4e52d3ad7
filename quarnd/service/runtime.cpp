// Request state, the idle check of the super-server mode and the client's
// host name.

#include "runtime.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

// Keeps the state of the request in hand and decides when a daemon started by the super-server may
// exit. The flags below are read by idle_check in signal context, hence their volatile
// sig_atomic_t type. When a request is dispatched, set_current_transport records its caller's
// address and settles its arrival group; client_host_name later turns that address into a name
// through a one-entry cache.
volatile std::sig_atomic_t request_in_progress = 0;
volatile std::sig_atomic_t udp_requests_held = 0;
volatile std::sig_atomic_t requests_pending = 0;
volatile std::sig_atomic_t started_by_superserver = 0;
volatile std::sig_atomic_t inherited_socket_type = 0;

namespace {

// Hard limit on open descriptors, read at the first idle check of a
// stream-socket daemon; -1 until then.
volatile std::sig_atomic_t descriptor_limit = -1;

in_addr_t current_client = 0;
// The UDP transport whose batch is being served, and the arrival group.
SVCXPRT *batch_transport = nullptr;
unsigned long current_group = 0;
in_addr_t cached_address = 0; // network order; starts as 0.0.0.0
char cached_name[128] = "";

} // namespace

void idle_check(int)
{
    // Work in hand only postpones the exit: alarm fires once, so each path that stays alive has to
    // arm it again.
    if (request_in_progress || udp_requests_held || requests_pending) {
        alarm(idle_interval);
        return;
    }
    // A datagram socket has no client connections to count, so having no request in hand is enough
    // to leave.
    if (inherited_socket_type == SOCK_DGRAM)
        _exit(0);

    if (descriptor_limit < 0) {
        struct rlimit rl;
        int limit = FD_SETSIZE;
        if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_max < static_cast<rlim_t>(FD_SETSIZE))
            limit = static_cast<int>(rl.rlim_max);
        descriptor_limit = limit;
    }
    // FD_ISSET is defined only below FD_SETSIZE, and counting stops at two because a second member
    // already settles the question.
    int end = descriptor_limit < FD_SETSIZE ? static_cast<int>(descriptor_limit) : FD_SETSIZE;
    int members = 0;
    for (int fd = 0; fd < end && members < 2; ++fd)
        if (FD_ISSET(fd, &svc_fdset))
            ++members;

    // The listening socket and at least one open client connection.
    if (members > 1) {
        alarm(idle_interval);
        return;
    }
    _exit(0);
}

void arm_idle_alarm()
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = idle_check;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGALRM, &sa, nullptr);
    alarm(idle_interval);
}

void rearm_idle_alarm()
{
    if (started_by_superserver)
        arm_idle_alarm();
}

long long monotonic_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void set_deadline_timer(int fd, long long when)
{
    struct itimerspec due;
    std::memset(&due, 0, sizeof due);
    // A zeroed it_value disarms the timer; otherwise a time of 2500 ms becomes 2 s and 500000000
    // ns.
    if (when != 0) {
        due.it_value.tv_sec = when / 1000;
        due.it_value.tv_nsec = (when % 1000) * 1000000;
    }
    timerfd_settime(fd, TFD_TIMER_ABSTIME, &due, nullptr);
}

void set_current_transport(SVCXPRT *transport)
{
    // Requests of a held batch keep the number note_datagram_batch gave them: if the read moves
    // the group from 4 to 5, its datagrams dispatched in succession all see 5, and a TCP request
    // after them gets 6.
    if (transport != batch_transport || !udp_requests_held)
        ++current_group;
    in_addr_t address = 0;
    if (transport != nullptr) {
        const struct netbuf *caller = svc_getrpccaller(transport);
        if (caller != nullptr && caller->buf != nullptr && caller->len >= sizeof(struct sockaddr_in)) {
            struct sockaddr_in sin;
            std::memcpy(&sin, caller->buf, sizeof sin);
            if (sin.sin_family == AF_INET)
                address = sin.sin_addr.s_addr;
        }
    }
    current_client = address;
}

void note_datagram_batch(SVCXPRT *udp)
{
    batch_transport = udp;
    ++current_group;
}

unsigned long arrival_group()
{
    return current_group;
}

void set_current_client(in_addr_t address)
{
    current_client = address;
}

in_addr_t client_address()
{
    return current_client;
}

const char *client_host_name()
{
    const in_addr_t address = client_address();
    if (address == cached_address)
        return cached_name;

    cached_address = address;
    struct in_addr in;
    in.s_addr = address;
    const struct hostent *host = gethostbyaddr(&in, sizeof in, AF_INET);
    const char *name = (host != nullptr && host->h_name != nullptr) ? host->h_name : inet_ntoa(in);
    // Names longer than the buffer are cut.
    std::strncpy(cached_name, name, sizeof cached_name - 1);
    // strncpy adds no terminator when the name has 127 characters or more, so the last byte is set
    // here.
    cached_name[sizeof cached_name - 1] = '\0';
    return cached_name;
}
