#include "startup.h"

#include "dispatch.h"
#include "handlers.h"
#include "quarnd_common.h"
#include "quarnd_settings.h"
#include "runtime.h"
#include "service_notify.h"
#include "tcp_requests.h"
#include "udp_requests.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int detach_close_limit = 20; // descriptors 0..19

void open_log()
{
    openlog("quarnd", LOG_PID, LOG_DAEMON);
}

// Started by hand: leave the terminal and run in the background.
void detach()
{
    pid_t pid = fork();
    if (pid < 0) {
        std::perror("cannot fork");
        std::exit(1);
    }
    if (pid > 0)
        std::exit(0);

    for (int fd = 0; fd < detach_close_limit; ++fd)
        close(fd);

    // The console becomes the standard descriptors.  Without a console
    // they are taken by /dev/null, so that no later socket lands on 0, 1
    // or 2 and receives what is written to standard output or error.
    int fd = open(QUARND_CONSOLE, O_RDWR);
    if (fd < 0)
        fd = open("/dev/null", O_RDWR);
    if (fd == 0) {
        dup2(0, 1);
        dup2(0, 2);
    } else if (fd > 0) {
        close(fd);
    }

    int tty = open(QUARND_TTY, O_RDWR);
    if (tty >= 0) {
        ioctl(tty, TIOCNOTTY, 0);
        close(tty);
    }
}

void broken_connection(int)
{
}

// A stream client that goes away before its reply is written would
// otherwise end the daemon with SIGPIPE.  With a handler the write fails
// with EPIPE instead and the library drops that one connection.  A handler
// rather than SIG_IGN, so that the spooler commands started later get the
// default action again when they exec.
void survive_broken_connections()
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = broken_connection;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGPIPE, &sa, nullptr);
}

struct registration_messages {
    const char *version1;
    const char *version2;
};

void register_versions(SVCXPRT *transport, int protocol, const registration_messages &messages)
{
    if (!svc_register(transport, QUARNDPROG, QUARNDVERS, dispatch_v1, protocol)) {
        log_error(messages.version1);
        std::exit(1);
    }
    if (!svc_register(transport, QUARNDPROG, QUARNDV2, dispatch_v2, protocol)) {
        log_error(messages.version2);
        std::exit(1);
    }
}

// After the configuration, before the first request: takes back the tables
// that an earlier run of the daemon saved (the login bindings and the
// password guessing table), so that an idle exit or a restart does not
// forget them.
void restore_saved_tables()
{
    restore_login_bindings();
    restore_guess_table();
}

// What the service manager shows for the daemon: the program, its versions
// and the ports they are registered at.
std::string serving_status(const SVCXPRT *udp, const SVCXPRT *tcp)
{
    std::string text = "serving program " + std::to_string(QUARNDPROG) + " versions " +
                       std::to_string(QUARNDVERS) + " and " + std::to_string(QUARNDV2) + " on";
    if (udp != nullptr)
        text += " udp port " + std::to_string(udp->xp_port);
    if (udp != nullptr && tcp != nullptr)
        text += " and";
    if (tcp != nullptr)
        text += " tcp port " + std::to_string(tcp->xp_port);
    return text;
}

} // namespace

void run_quarnd()
{
    int transport_socket;
    bool by_hand;

    struct sockaddr_in address;
    socklen_t length = sizeof address;
    if (getsockname(0, reinterpret_cast<struct sockaddr *>(&address), &length) == 0) {
        // Started by the super-server, which passed the service socket.
        if (address.sin_family != AF_INET)
            std::exit(1);
        int type = 0;
        socklen_t type_length = sizeof type;
        if (getsockopt(0, SOL_SOCKET, SO_TYPE, &type, &type_length) != 0)
            std::exit(1);
        inherited_socket_type = type;
        started_by_superserver = 1;
        transport_socket = 0;
        by_hand = false;
        open_log();
    } else {
        // A service manager that waits for readiness watches the process
        // it started: that one serves.
        if (!service_manager_waits())
            detach();
        open_log();
        transport_socket = RPC_ANYSOCK;
        by_hand = true;
        // A registration left by an earlier run would point at its ports.
        pmap_unset(QUARNDPROG, QUARNDVERS);
        pmap_unset(QUARNDPROG, QUARNDV2);
    }

    survive_broken_connections();

    bool created = false;
    SVCXPRT *udp = nullptr;
    SVCXPRT *tcp = nullptr;
    if (inherited_socket_type == 0 || inherited_socket_type == SOCK_DGRAM) {
        udp = svcudp_create(transport_socket);
        if (udp == nullptr) {
            log_error("cannot create udp service.");
            std::exit(1);
        }
        bound_udp_requests(udp);
        register_versions(udp, by_hand ? IPPROTO_UDP : 0,
                          {"unable to register (QUARNDPROG, QUARNDVERS, udp).",
                           "unable to register (QUARNDPROG, QUARNDV2, udp)."});
        created = true;
    }
    if (inherited_socket_type == 0 || inherited_socket_type == SOCK_STREAM) {
        // The connections of this transport are read without blocking and
        // their records bounded by the TCP request path (tcp_requests.h).
        tcp = svctcp_create(transport_socket, 0, 0);
        if (tcp == nullptr || !serve_tcp_connections(tcp)) {
            log_error("cannot create tcp service.");
            std::exit(1);
        }
        register_versions(tcp, by_hand ? IPPROTO_TCP : 0,
                          {"unable to register (QUARNDPROG, QUARNDVERS, tcp).",
                           "unable to register (QUARNDPROG, QUARNDV2, tcp)."});
        created = true;
    }
    if (!created) {
        log_error("could not create a handle");
        std::exit(1);
    }

    if (started_by_superserver)
        arm_idle_alarm();

    read_config();
    choose_dummy_setting();
    restore_saved_tables();

    // Registered and about to serve: a service manager that started the
    // daemon may now start the units ordered after it.  A super-server's
    // entry has no such manager.
    if (by_hand)
        notify_ready(serving_status(udp, tcp));

    svc_run();
    log_error("svc_run returned");
    std::exit(1);
}
