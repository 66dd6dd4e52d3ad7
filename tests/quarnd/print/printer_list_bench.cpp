// Benchmark, not a test: inside a sandbox, one quarnd started by hand with
// the BSD spooler's status command and a few aliases, it measures in one run
// the rate of V2_PRINTER_LIST answered from the printer list cache against
// the rate of V2_NULL, one call at a time and with 16 calls outstanding.
//   quarnd_print_bench [seconds per procedure and mode, default 5]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include "print_client.h"
#include "rpc.h"
#include "sandbox.h"

namespace {

using Clock = std::chrono::steady_clock;

// Calls one at a time; gives calls per second.
double rate_sequential(uint16_t port, uint32_t proc, double seconds, size_t &reply_size)
{
    wire::Udp udp("127.0.0.1", port);
    long done = 0;
    auto start = Clock::now();
    auto end = start + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        auto reply = udp.call(printclient::kProg, 2, proc, {}, 2000);
        if (!reply || !reply->success()) {
            std::fprintf(stderr, "no reply to procedure %u\n", proc);
            return 0;
        }
        reply_size = reply->raw.size();
        ++done;
    }
    return done / std::chrono::duration<double>(Clock::now() - start).count();
}

// Keeps `window` calls outstanding; gives replies per second.
double rate_window(uint16_t port, uint32_t proc, double seconds, int window)
{
    wire::Udp udp("127.0.0.1", port);
    long done = 0, lost = 0;
    std::map<uint32_t, bool> outstanding;
    auto send_one = [&] {
        uint32_t xid = udp.next_xid();
        outstanding[xid] = true;
        udp.send(wire::build_call(xid, printclient::kProg, 2, proc, {}));
    };
    auto start = Clock::now();
    auto end = start + std::chrono::duration<double>(seconds);
    for (int i = 0; i < window; ++i)
        send_one();
    while (Clock::now() < end) {
        auto datagram = udp.receive(500);
        if (!datagram) {
            // A lost datagram: start the window again.
            lost += static_cast<long>(outstanding.size());
            outstanding.clear();
            for (int i = 0; i < window; ++i)
                send_one();
            continue;
        }
        auto reply = wire::parse_reply(*datagram);
        if (!reply || outstanding.erase(reply->xid) == 0)
            continue;
        ++done;
        send_one();
    }
    if (lost > 0)
        std::printf("  (%ld calls without reply)\n", lost);
    return done / std::chrono::duration<double>(Clock::now() - start).count();
}

int body(double seconds)
{
    sandbox::write_file("/etc/printcap", "");
    for (const char *name : {"lp", "laser", "draft", "plotter", "labels", "colour"})
        sandbox::add_lpd_printer({.name = name});
    sandbox::write_file("/etc/quarnd.conf",
                        "printer memo - /bin/true\nprinter wide laser\nprinter slips labels\n");
    printclient::Daemon daemon;
    if (!daemon.start()) {
        std::fprintf(stderr, "quarnd did not start\n");
        return 1;
    }
    auto list = daemon.printer_list();   // builds the cache
    if (!list) {
        std::fprintf(stderr, "no printer list\n");
        return 1;
    }
    std::printf("printer list: %zu entries (6 printers, 3 aliases)\n", list->printers.size());

    // The machine is noisy: short rounds that alternate between the two
    // procedures, and the median of each.
    constexpr int rounds = 10;
    const double slice = seconds / rounds;
    size_t null_size = 0, list_size = 0;
    std::vector<double> null_seq, list_seq, null_win, list_win;
    for (int i = 0; i < rounds; ++i) {
        null_seq.push_back(rate_sequential(daemon.port(), 0, slice, null_size));
        list_seq.push_back(rate_sequential(daemon.port(), 4, slice, list_size));
        null_win.push_back(rate_window(daemon.port(), 0, slice, 16));
        list_win.push_back(rate_window(daemon.port(), 4, slice, 16));
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };

    std::printf("reply sizes: V2_NULL %zu bytes, V2_PRINTER_LIST %zu bytes\n", null_size, list_size);
    const double ns = median(null_seq), ls = median(list_seq);
    const double nw = median(null_win), lw = median(list_win);
    std::printf("medians of %d alternating rounds of %.2f s each:\n", rounds, slice);
    std::printf("one call at a time:    V2_NULL %8.0f calls/s   V2_PRINTER_LIST %8.0f calls/s   ratio %.2f\n",
                ns, ls, ns > 0 ? ls / ns : 0.0);
    std::printf("16 calls outstanding:  V2_NULL %8.0f calls/s   V2_PRINTER_LIST %8.0f calls/s   ratio %.2f\n",
                nw, lw, nw > 0 ? lw / nw : 0.0);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    if (seconds <= 0)
        seconds = 5.0;
    return sandbox::run([seconds] { return body(seconds); });
}
