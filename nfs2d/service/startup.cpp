// nfs2d's start-up: handle key, exports, ports, transports, registration
// with rpcbind and detaching; then the service loop (service_loop.cpp).
#include "startup.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netconfig.h>
#include <rpc/rpc.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dispatch.h"
#include "handles.h"
#include "log.h"
#include "nfs2d_settings.h"
#include "records.h"
#include "service_loop.h"
#include "service_notify.h"
#include "tcp_connections.h"
#include "udp_transport.h"
#include "work_pool.h"

namespace {

// Set once registrations may have been made: a failure withdraws them.
bool registering = false;

void withdraw_registrations();

[[noreturn]] void fail(const char *format, const char *a = "", const char *b = "")
{
    log_message(LOG_ERR, format, a, b);
    if (registering)
        withdraw_registrations();
    std::exit(1);
}

// Kernel buffers of the UDP sockets: room for bursts of 8 KiB writes of
// many clients at once.
constexpr int udp_socket_buffer = 4 * 1024 * 1024;

int bound_socket(int type, int port)
{
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int one = 1;
    if (type == SOCK_STREAM)
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    else {
        for (int option : {SO_RCVBUF, SO_SNDBUF}) {
            const int forced = option == SO_RCVBUF ? SO_RCVBUFFORCE : SO_SNDBUFFORCE;
            if (setsockopt(fd, SOL_SOCKET, forced, &udp_socket_buffer, sizeof udp_socket_buffer) != 0)
                setsockopt(fd, SOL_SOCKET, option, &udp_socket_buffer, sizeof udp_socket_buffer);
        }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0
        || (type == SOCK_STREAM && listen(fd, 128) != 0)) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

int port_of(int fd)
{
    sockaddr_in a{};
    socklen_t length = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length);
    return ntohs(a.sin_port);
}

struct socket_pair {
    int udp = -1;
    int tcp = -1;
    int port = 0;
};

// UDP and TCP sockets on one port; with port 0, one the system chooses for
// UDP that is free for TCP too.
socket_pair bind_pair(int port, const char *what)
{
    for (int attempt = 0; attempt < 32; ++attempt) {
        socket_pair p;
        p.udp = bound_socket(SOCK_DGRAM, port);
        if (p.udp < 0) {
            char number[16];
            std::snprintf(number, sizeof number, "%d", port);
            fail("cannot use the %s port %s over UDP: %m", what, number);
        }
        p.port = port_of(p.udp);
        p.tcp = bound_socket(SOCK_STREAM, p.port);
        if (p.tcp >= 0)
            return p;
        const int error = errno;
        close(p.udp);
        if (port != 0) {
            char number[16];
            std::snprintf(number, sizeof number, "%d", port);
            errno = error;
            fail("cannot use the %s port %s over TCP: %m", what, number);
        }
    }
    fail("cannot find a port for %s that is free for both UDP and TCP", what);
}

// Whether rpcbind answers connections, on its local socket or on port 111
// of the loopback address: asked first, so that a missing rpcbind stops
// the start at once instead of after the library's long timeouts.
bool rpcbind_reachable()
{
    const int local = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (local >= 0) {
        for (const char *path : {"/run/rpcbind.sock", "/var/run/rpcbind.sock"}) {
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::strncpy(a.sun_path, path, sizeof a.sun_path - 1);
            if (connect(local, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
                close(local);
                return true;
            }
        }
        close(local);
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(111);
    bool reached = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    if (!reached && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        reached = poll(&p, 1, 3000) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
    close(fd);
    return reached;
}

SVCXPRT *udp_transport(int fd, const char *what)
{
    SVCXPRT *t = svcudp_bufcreate(fd, udp_buffer_size, udp_buffer_size);
    if (t == nullptr)
        fail("cannot create the %s UDP transport", what);
    return t;
}

// Registers one version on one transport's port with rpcbind, as the
// portmapper's SET would (any address, that port), with an address record
// of its own, which the library's pmap_set would leave unfreed.
bool register_with_rpcbind(std::uint32_t program, std::uint32_t version, const char *netid, int port)
{
    netconfig *nconf = getnetconfigent(netid);
    if (nconf == nullptr)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    netbuf address{};
    address.buf = &a;
    address.len = address.maxlen = sizeof a;
    const bool done = rpcb_set(program, version, nconf, &address);
    freenetconfigent(nconf);
    return done;
}

void register_program(SVCXPRT *udp, std::uint32_t program, std::uint32_t version, int udp_port, int tcp_port,
                      const char *what)
{
    // Known to the library's dispatch; registered with rpcbind here.
    if (!svc_register(udp, program, version, udp_program_dispatch, 0))
        fail("cannot serve %s over UDP", what);
    if (!register_with_rpcbind(program, version, "udp", udp_port))
        fail("cannot register %s over UDP with rpcbind", what);
    if (!register_with_rpcbind(program, version, "tcp", tcp_port))
        fail("cannot register %s over TCP with rpcbind", what);
}

void detach()
{
    const pid_t child = fork();
    if (child < 0)
        fail("cannot detach: fork failed: %m");
    if (child > 0)
        _exit(0);
    setsid();
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        if (null > 2)
            close(null);
    }
}

// Room for every connection, open handle and export root descriptor.
void raise_descriptor_limit()
{
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        setrlimit(RLIMIT_NOFILE, &r);
    }
}

void withdraw_registrations()
{
    pmap_unset(nfs_program, nfs_version);
    pmap_unset(mount_program, mount_version);
}

} // namespace

void unregister_programs()
{
    withdraw_registrations();
}

void run_daemon(const daemon_options &options)
{
    log_open(options.foreground);
    raise_descriptor_limit();
    // Files and directories get the modes that the client asked for; the
    // daemon's own umask is no one's choice.
    umask(0);

    std::string error;
    if (!load_handle_key(NFS2D_STATE_DIR, error))
        fail("cannot load the handle key: %s", error.c_str());
    if (!load_exports(options.exports_file.c_str(), false))
        std::exit(1);

    const socket_pair nfs = bind_pair(options.nfs_port, "NFS");
    const socket_pair mount = bind_pair(options.mount_port, "MOUNT");

    // Known to the library for the registration only: its socket is read
    // by nfs2d's own servers (udp_servers.h).
    SVCXPRT *nfs_udp = udp_transport(nfs.udp, "NFS");
    SVCXPRT *mount_udp = udp_transport(mount.udp, "MOUNT");
    tcp_add_listener(nfs.tcp);
    tcp_add_listener(mount.tcp);

    if (!rpcbind_reachable())
        fail("cannot register: rpcbind is not running");
    install_signals();
    // Stale registrations of exactly these versions, from an earlier run;
    // other versions of the programs may belong to another server.
    unregister_programs();
    registering = true;
    register_program(nfs_udp, nfs_program, nfs_version, nfs.port, nfs.port, "NFS version 2");
    register_program(mount_udp, mount_program, mount_version, mount.port, mount.port, "MOUNT version 1");

    const export_snapshot table = current_exports();
    const std::size_t count = table != nullptr ? table->entries.size() : 0;
    log_message(LOG_INFO, "serving NFS version 2 on port %d and MOUNT version 1 on port %d (UDP and TCP), %zu export%s from %s",
                nfs.port, mount.port, count, count == 1 ? "" : "s", options.exports_file.c_str());

    // A service manager that waits for readiness watches the process it
    // started, so that one stays and serves.
    if (!options.foreground && !service_manager_waits())
        detach();
    dispatch_start(pool_default_workers());
    notify_ready("serving NFS version 2 on port " + std::to_string(nfs.port) + " and MOUNT version 1 on port " +
                 std::to_string(mount.port) + " (UDP and TCP), " + std::to_string(count) +
                 (count == 1 ? " export" : " exports"));
    serve_forever(options.exports_file.c_str(), nfs.udp, mount.udp);
}
