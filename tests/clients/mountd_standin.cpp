// Stand-in for the host's MOUNT daemon (program 100005, UDP), used by the
// client tests and the demo: the kernel's NFS server cannot run in the
// sandbox, so nothing else answers the MNT call that the lock server makes at
// start. By default it serves version 1: the null procedure, MNT (an
// exported directory gives status 0 and a 32-byte handle made from the path,
// any other path status 13, EACCES) and EXPORT (the exported directories,
// open to everyone). Other modes show the mount daemons a host may have:
//   --refuse N    every MNT is answered with status N
//   --v3-only     only version 3 is registered (as a server without NFS
//                 version 2 has it); its MNT gives a 32-byte handle
//   --no-v1-mnt   version 1 is registered but its MNT is answered with
//                 PROC_UNAVAIL (as nfs-ganesha 4.3 does)
//   --silent      version 1 is registered and nothing is ever answered
//   --reserved-only  an MNT from a port that is not reserved gets status 1
//                 (EPERM), as a kernel server without "insecure" answers
//   mountd-standin [--pidfile FILE] [MODE] EXPORTED_DIR...
// Runs in the foreground until killed.
#include <arpa/inet.h>
#include <rpc/pmap_clnt.h>
#include <rpc/rpc.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const unsigned long mount_program = 100005;
const unsigned long mount_version = 1;
const unsigned long mount_version_3 = 3;
std::vector<std::string> exported;

enum class mode { serve, refuse, v3_only, no_v1_mnt, silent };
mode how = mode::serve;
int refusal = 13;
bool reserved_only = false;

struct fhstatus {
    int status = 0;
    unsigned char handle[32] = {};
};

bool_t xdr_none(XDR *, void *) { return TRUE; }

bool_t xdr_path(XDR *xdrs, char **path) { return xdr_string(xdrs, path, 1024); }

bool_t xdr_fhstatus(XDR *xdrs, fhstatus *r) {
    if (!xdr_int(xdrs, &r->status)) return FALSE;
    if (r->status != 0) return TRUE;
    return xdr_opaque(xdrs, reinterpret_cast<char *>(r->handle), 32);
}

// EXPORT reply: a chain of (directory, empty group list), the same in
// versions 1 and 3.
bool_t xdr_exports(XDR *xdrs, void *) {
    for (auto &e : exported) {
        bool_t more = TRUE, no_groups = FALSE;
        char *dir = const_cast<char *>(e.c_str());
        if (!xdr_bool(xdrs, &more) || !xdr_string(xdrs, &dir, 1024) || !xdr_bool(xdrs, &no_groups)) return FALSE;
    }
    bool_t end = FALSE;
    return xdr_bool(xdrs, &end);
}

// Version 3 MNT reply: status, handle<64>, the one flavor AUTH_UNIX.
struct mountres3 {
    int status = 0;
    unsigned char handle[32] = {};
};

bool_t xdr_mountres3(XDR *xdrs, mountres3 *r) {
    if (!xdr_int(xdrs, &r->status)) return FALSE;
    if (r->status != 0) return TRUE;
    char *h = reinterpret_cast<char *>(r->handle);
    u_int len = 32;
    int flavors[1] = {1};
    char *f = reinterpret_cast<char *>(flavors);
    u_int count = 1;
    return xdr_bytes(xdrs, &h, &len, 32) && xdr_array(xdrs, &f, &count, 1, sizeof(int),
                                                       reinterpret_cast<xdrproc_t>(xdr_int));
}

// A handle that is the same for the same path on every run.
void handle_for(const std::string &path, unsigned char *out) {
    unsigned h = 2166136261u;
    for (char c : path) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    for (int i = 0; i < 32; ++i) {
        h = h * 1103515245u + 12345u;
        out[i] = static_cast<unsigned char>(h >> 16);
    }
}

void dispatch(svc_req *rq, SVCXPRT *xprt) {
    if (how == mode::silent) return;
    if (rq->rq_proc == 5) {
        svc_sendreply(xprt, reinterpret_cast<xdrproc_t>(xdr_exports), nullptr);
        return;
    }
    if (rq->rq_proc == 1 && how == mode::no_v1_mnt && rq->rq_vers == mount_version) {
        svcerr_noproc(xprt);
        return;
    }
    if (rq->rq_proc == 1 && rq->rq_vers == mount_version_3) {
        char *path = nullptr;
        if (!svc_getargs(xprt, reinterpret_cast<xdrproc_t>(xdr_path), reinterpret_cast<char *>(&path))) {
            svcerr_decode(xprt);
            return;
        }
        mountres3 r;
        r.status = 13;
        for (const auto &e : exported)
            if (e == path) {
                r.status = 0;
                handle_for(e, r.handle);
            }
        svc_sendreply(xprt, reinterpret_cast<xdrproc_t>(xdr_mountres3), reinterpret_cast<char *>(&r));
        svc_freeargs(xprt, reinterpret_cast<xdrproc_t>(xdr_path), reinterpret_cast<char *>(&path));
        return;
    }
    switch (rq->rq_proc) {
    case 0:
        svc_sendreply(xprt, reinterpret_cast<xdrproc_t>(xdr_none), nullptr);
        return;
    case 1: {
        char *path = nullptr;
        if (!svc_getargs(xprt, reinterpret_cast<xdrproc_t>(xdr_path), reinterpret_cast<char *>(&path))) {
            svcerr_decode(xprt);
            return;
        }
        fhstatus r;
        r.status = 13;
        for (const auto &e : exported)
            if (e == path && how != mode::refuse) {
                r.status = 0;
                handle_for(e, r.handle);
            }
        if (how == mode::refuse) r.status = refusal;
        if (reserved_only) {
            const netbuf *caller = svc_getrpccaller(xprt);
            const auto *from = reinterpret_cast<const sockaddr_in *>(caller->buf);
            if (caller->len < sizeof(sockaddr_in) || ntohs(from->sin_port) >= 1024) r.status = 1;
        }
        svc_sendreply(xprt, reinterpret_cast<xdrproc_t>(xdr_fhstatus), reinterpret_cast<char *>(&r));
        svc_freeargs(xprt, reinterpret_cast<xdrproc_t>(xdr_path), reinterpret_cast<char *>(&path));
        return;
    }
    default:
        svcerr_noproc(xprt);
    }
}

unsigned long served_version() { return how == mode::v3_only ? mount_version_3 : mount_version; }

void stop(int) {
    pmap_unset(mount_program, served_version());
    _exit(0);
}

}  // namespace

int main(int argc, char **argv) {
    const char *pidfile = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--pidfile") == 0 && i + 1 < argc) pidfile = argv[++i];
        else if (std::strcmp(argv[i], "--refuse") == 0 && i + 1 < argc) {
            how = mode::refuse;
            refusal = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--v3-only") == 0) how = mode::v3_only;
        else if (std::strcmp(argv[i], "--no-v1-mnt") == 0) how = mode::no_v1_mnt;
        else if (std::strcmp(argv[i], "--silent") == 0) how = mode::silent;
        else if (std::strcmp(argv[i], "--reserved-only") == 0) reserved_only = true;
        else exported.emplace_back(argv[i]);
    }
    SVCXPRT *t = svcudp_create(RPC_ANYSOCK);
    if (!t) {
        std::fprintf(stderr, "mountd-standin: cannot create the UDP service\n");
        return 1;
    }
    pmap_unset(mount_program, mount_version);
    pmap_unset(mount_program, mount_version_3);
    if (!svc_register(t, mount_program, served_version(), dispatch, IPPROTO_UDP)) {
        std::fprintf(stderr, "mountd-standin: cannot register with the portmapper\n");
        return 1;
    }
    std::signal(SIGTERM, stop);
    std::signal(SIGINT, stop);
    if (pidfile) {
        if (FILE *f = std::fopen(pidfile, "w")) {
            std::fprintf(f, "%d\n", static_cast<int>(getpid()));
            std::fclose(f);
        }
    }
    svc_run();
    return 1;
}
