// Stand-in for the kernel's NFS server of a host that runs nfs-kernel-server
// (it cannot run in the sandbox): it holds port 2049 over UDP and TCP and
// registers what that server registers there, program 100003 versions 3
// and 4, and its mount daemon's program 100005 version 3 on a port of its
// own. Like the real ones, it replaces its own versions' registrations at
// start and withdraws exactly those on SIGTERM, never another server's
// versions of the same programs. It answers the null procedure of each; a
// call of NFS version 2 at 2049 gets PROG_MISMATCH (3 to 4), as the
// kernel's server without version 2 answers.
//   kernel-nfs-standin [--pidfile FILE]
// Runs in the foreground until killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <rpc/pmap_clnt.h>
#include <rpc/rpc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

constexpr unsigned long nfs_program = 100003, mount_program = 100005;

struct registration {
    unsigned long program, version;
    bool udp;
};
// The kernel's server offers version 4 over TCP only.
constexpr registration registrations[] = {
    {nfs_program, 3, true}, {nfs_program, 4, false}, {mount_program, 3, true}};

bool_t xdr_none(XDR *, void *) { return TRUE; }

void dispatch(svc_req *rq, SVCXPRT *xprt)
{
    if (rq->rq_proc == 0)
        svc_sendreply(xprt, reinterpret_cast<xdrproc_t>(xdr_none), nullptr);
    else
        svcerr_noproc(xprt);
}

void withdraw()
{
    for (const auto &r : registrations)
        pmap_unset(r.program, r.version);
}

void stop(int)
{
    withdraw();
    _exit(0);
}

// A socket of `type` bound to 0.0.0.0:port (0: any port).
int bound(int type, unsigned short port)
{
    const int fd = socket(AF_INET, type, 0);
    if (fd < 0)
        return -1;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

struct transports {
    SVCXPRT *udp = nullptr, *tcp = nullptr;
};

// UDP and TCP on the same port, as the real servers have them; port 0: one
// that the system chooses for TCP, taken for UDP as well.
bool make(unsigned short port, transports &t)
{
    for (int attempt = 0; attempt < 20; ++attempt) {
        const int tcp = bound(SOCK_STREAM, port);
        if (tcp < 0)
            return false;
        sockaddr_in a{};
        socklen_t length = sizeof a;
        getsockname(tcp, reinterpret_cast<sockaddr *>(&a), &length);
        const int udp = bound(SOCK_DGRAM, ntohs(a.sin_port));
        if (udp < 0) {
            close(tcp);
            if (port != 0)
                return false;
            continue;
        }
        t.udp = svcudp_create(udp);
        t.tcp = svctcp_create(tcp, 0, 0);
        return t.udp != nullptr && t.tcp != nullptr;
    }
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    const char *pidfile = argc == 3 && std::strcmp(argv[1], "--pidfile") == 0 ? argv[2] : nullptr;
    transports nfs, mount;
    if (!make(2049, nfs) || !make(0, mount)) {
        std::fprintf(stderr, "kernel-nfs-standin: cannot bind port 2049 or the mount port: %s\n",
                     std::strerror(errno));
        return 1;
    }
    withdraw();
    for (const auto &r : registrations) {
        const transports &t = r.program == nfs_program ? nfs : mount;
        if ((r.udp && !svc_register(t.udp, r.program, r.version, dispatch, IPPROTO_UDP)) ||
            !svc_register(t.tcp, r.program, r.version, dispatch, IPPROTO_TCP)) {
            std::fprintf(stderr, "kernel-nfs-standin: cannot register %lu version %lu\n", r.program, r.version);
            withdraw();
            return 1;
        }
    }
    std::signal(SIGTERM, stop);
    std::signal(SIGINT, stop);
    if (pidfile != nullptr) {
        if (FILE *f = std::fopen(pidfile, "w")) {
            std::fprintf(f, "%d\n", static_cast<int>(getpid()));
            std::fclose(f);
        }
    }
    svc_run();
    return 1;
}
