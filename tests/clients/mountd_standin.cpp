// Stand-in for the host's MOUNT daemon (program 100005, version 1, UDP),
// used by the client tests and the demo: the kernel's NFS server cannot run
// in the sandbox, so nothing else answers the MNT call that the lock server
// makes at start. It answers the null procedure and MNT only: MNT of an
// exported directory gives status 0 and a 32-byte handle made from the path;
// any other path gives status 13 (EACCES).
//   mountd-standin [--pidfile FILE] EXPORTED_DIR...
// Runs in the foreground until killed.
#include <rpc/pmap_clnt.h>
#include <rpc/rpc.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

const unsigned long mount_program = 100005;
const unsigned long mount_version = 1;
std::vector<std::string> exported;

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
            if (e == path) {
                r.status = 0;
                handle_for(e, r.handle);
            }
        svc_sendreply(xprt, reinterpret_cast<xdrproc_t>(xdr_fhstatus), reinterpret_cast<char *>(&r));
        svc_freeargs(xprt, reinterpret_cast<xdrproc_t>(xdr_path), reinterpret_cast<char *>(&path));
        return;
    }
    default:
        svcerr_noproc(xprt);
    }
}

void stop(int) {
    pmap_unset(mount_program, mount_version);
    _exit(0);
}

}  // namespace

int main(int argc, char **argv) {
    const char *pidfile = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--pidfile") == 0 && i + 1 < argc) pidfile = argv[++i];
        else exported.emplace_back(argv[i]);
    }
    SVCXPRT *t = svcudp_create(RPC_ANYSOCK);
    if (!t) {
        std::fprintf(stderr, "mountd-standin: cannot create the UDP service\n");
        return 1;
    }
    pmap_unset(mount_program, mount_version);
    if (!svc_register(t, mount_program, mount_version, dispatch, IPPROTO_UDP)) {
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
