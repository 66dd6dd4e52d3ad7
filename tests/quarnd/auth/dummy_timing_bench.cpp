// Benchmark (not a test): on a host whose accounts use SHA-512, how long
// quarnd takes to refuse an unknown name and a wrong password, in the same
// rounds, in alternating order; prints the medians and the median of the
// per-round ratios (unknown / wrong).
//   build/bench/quarnd_dummy_timing_bench [rounds]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "quarnd_client.h"
#include "sandbox.h"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

int measure(int rounds)
{
    // Most accounts SHA-512, one of the system's default method beside them.
    for (int i = 0; i < 5; ++i)
        sandbox::add_user({.name = "user" + std::to_string(i), .uid = static_cast<uid_t>(5300 + i), .gid = 5300,
                           .password = "right", .hash = sandbox::Hash::sha512});
    sandbox::add_user({.name = "other", .uid = 5399, .gid = 5300, .password = "right",
                       .hash = sandbox::Hash::yescrypt});
    // Two failures per address and round stay below the guessing guard's threshold.
    for (int i = 0; i < rounds; ++i)
        sandbox::add_address("127.0.3." + std::to_string(10 + i % 200) + "/8");
    auto d = quarnd_client::start_daemon();
    if (!d) {
        std::fprintf(stderr, "quarnd did not start\n");
        return 1;
    }
    std::vector<double> unknown_ms, wrong_ms, ratios;
    for (int i = 0; i < rounds; ++i) {
        wire::Udp udp("127.0.0.1", d->udp_port, "127.0.3." + std::to_string(10 + i % 200));
        double times[2] = {0, 0};
        for (int k = 0; k < 2; ++k) {
            const bool unknown = (k == 0) == (i % 2 == 0);
            const auto start = Clock::now();
            auto r = quarnd_client::login_v1(udp, unknown ? "nobody-here" : "user1", "wrong guess");
            times[unknown ? 0 : 1] = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            if (!r || r->status != 2) {
                std::fprintf(stderr, "round %d: no refusal\n", i);
                return 1;
            }
        }
        unknown_ms.push_back(times[0]);
        wrong_ms.push_back(times[1]);
        ratios.push_back(times[0] / times[1]);
    }
    std::printf("SHA-512 accounts, %d rounds: unknown name median %.2f ms, wrong password median %.2f ms, "
                "median of per-round ratios %.3f (%ld cores)\n",
                rounds, median(unknown_ms), median(wrong_ms), median(ratios), sysconf(_SC_NPROCESSORS_ONLN));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
    return sandbox::run([&] { return measure(rounds); });
}
