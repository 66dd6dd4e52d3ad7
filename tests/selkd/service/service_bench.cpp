// Benchmark (prints figures, asserts nothing): what the trace costs.
//
//   build/tests/selkd_service_bench [seconds per figure, default 2]
//
// 1. In process: decoding a 16-id list with xdr_ngids at trace level 0,
//    against the same decode written without any trace call.
// 2. The daemon in a sandbox: calls per second of procedures 0 and 1, one
//    call at a time over loopback, at trace level 0 and at level 1 (the
//    trace then going to a file).
#include <rpc/rpc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "rpc.h"
#include "sandbox.h"
#include "selkd_common.h"
#include "selkd_support.h"
#include "service.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<char> id_list_bytes()
{
    wire::Writer w;
    w.u32(16);
    for (uint32_t i = 0; i < 16; ++i) w.u32(1000 + i);
    return std::vector<char>(w.bytes().begin(), w.bytes().end());
}

bool_t plain_id_list(XDR *xdrs, id_list *list)
{
    if (!xdr_int(xdrs, &list->count)) return FALSE;
    if (list->count < 0 || list->count > id_list_max) list->count = 0;
    for (int i = 0; i < list->count; ++i)
        if (!xdr_int(xdrs, &list->ids[i])) return FALSE;
    return TRUE;
}

template <typename C> double decodes_per_second(C coder, double seconds)
{
    std::vector<char> bytes = id_list_bytes();
    id_list list{};
    long n = 0;
    auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        for (int k = 0; k < 1000; ++k) {
            XDR xdrs;
            xdrmem_create(&xdrs, bytes.data(), static_cast<u_int>(bytes.size()), XDR_DECODE);
            coder(&xdrs, &list);
            xdr_destroy(&xdrs);
            asm volatile("" : : "r"(&list) : "memory");
        }
        n += 1000;
    }
    return n / seconds;
}

double calls_per_second(const selkd_test::Selkd &d, uint32_t proc, double seconds)
{
    wire::Udp udp("127.0.0.1", d.port);
    long n = 0;
    auto start = Clock::now();
    auto end = start + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        if (!udp.call(selkd_test::kProgram, 1, proc, {}, 1000)) break;
        ++n;
    }
    return n / std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

int main(int argc, char **argv)
{
    double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    if (seconds <= 0) seconds = 2.0;

    trace_level = 0;
    double traced = decodes_per_second(xdr_ngids, seconds);
    double plain = decodes_per_second(plain_id_list, seconds);
    std::printf("xdr_ngids, 16 ids, trace level 0: %.0f decodes/s\n", traced);
    std::printf("same decode without trace calls:  %.0f decodes/s\n", plain);
    std::fflush(stdout);

    return sandbox::run([seconds] {
        selkd_test::MountStandin mountd = selkd_test::start_mount_standin({});
        if (mountd.pid <= 0) return 1;
        for (int level = 0; level <= 1; ++level) {
            std::vector<std::string> args;
            if (level) args.push_back("-d");
            args.push_back(selkd_test::kSpool);
            selkd_test::Selkd d = selkd_test::start_selkd(args);
            if (!d.registered) return 1;
            double null_rate = calls_per_second(d, 0, seconds);
            double handle_rate = calls_per_second(d, 1, seconds);
            std::printf("daemon at trace level %d: procedure 0 %.0f calls/s, procedure 1 %.0f calls/s\n",
                        level, null_rate, handle_rate);
            std::fflush(stdout);
            selkd_test::stop_selkd(d);
        }
        return 0;
    });
}
