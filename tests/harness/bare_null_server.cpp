// The yardstick of the datagram benchmarks: a bare server on the RPC
// library's UDP transport and service loop that answers procedure 0 of one
// program and nothing else, as a minimal daemon on this library would.
//   bare_null_server PROGRAM VERSION PORT-FILE
// It writes its UDP port to PORT-FILE once it is ready, and serves until
// killed.  Nothing is registered with the portmapper.
#include <rpc/rpc.h>

#include <cstdio>
#include <cstdlib>

namespace {

// The empty result of procedure 0 (what xdr_void does).
bool_t encode_nothing(XDR *, void *)
{
    return TRUE;
}

void answer_null(struct svc_req *request, SVCXPRT *transport)
{
    if (request->rq_proc != 0) {
        svcerr_noproc(transport);
        return;
    }
    svc_sendreply(transport, reinterpret_cast<xdrproc_t>(encode_nothing), nullptr);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: bare_null_server PROGRAM VERSION PORT-FILE\n");
        return 2;
    }
    const unsigned long program = std::strtoul(argv[1], nullptr, 0);
    const unsigned long version = std::strtoul(argv[2], nullptr, 0);
    SVCXPRT *transport = svcudp_create(RPC_ANYSOCK);
    if (transport == nullptr || !svc_register(transport, program, version, answer_null, 0)) {
        std::fprintf(stderr, "bare_null_server: no transport\n");
        return 1;
    }
    std::FILE *f = std::fopen(argv[3], "w");
    if (f == nullptr)
        return 1;
    std::fprintf(f, "%u\n", static_cast<unsigned>(transport->xp_port));
    std::fclose(f);
    svc_run();
    return 1;
}
