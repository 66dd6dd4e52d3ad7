// Benchmark (not a test): on a host whose accounts use SHA-512, how long
// quarnd takes to refuse an unknown name and a wrong password, in the same
// rounds, in alternating order; prints the medians and the median of the
// per-round ratios (unknown / wrong).
//   build/bench/quarnd_dummy_timing_bench [rounds]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fail2ban_check.h"
#include "quarnd_client.h"
#include "sandbox.h"

namespace {

int measure(int rounds)
{
    // Most accounts SHA-512, one of the system's default method beside them.
    for (int i = 0; i < 5; ++i)
        sandbox::add_user({.name = "user" + std::to_string(i), .uid = static_cast<uid_t>(5300 + i), .gid = 5300,
                           .password = "right", .hash = sandbox::Hash::sha512});
    sandbox::add_user({.name = "other", .uid = 5399, .gid = 5300, .password = "right",
                       .hash = sandbox::Hash::yescrypt});
    auto d = quarnd_client::start_daemon();
    if (!d) {
        std::fprintf(stderr, "quarnd did not start\n");
        return 1;
    }
    bool refused = true;
    const fail2ban_check::UnknownAgainstWrong t =
        fail2ban_check::unknown_against_wrong(d->udp_port, rounds, [&](wire::Udp &udp, bool unknown) {
            auto r = quarnd_client::login_v1(udp, unknown ? "nobody-here" : "user1", "wrong guess");
            refused = refused && r && r->status == 2;
        });
    if (!refused) {
        std::fprintf(stderr, "a login was not refused\n");
        return 1;
    }
    fail2ban_check::print_unknown_against_wrong("quarnd, SHA-512 accounts:", "name", rounds, t);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
    return sandbox::run([&] { return measure(rounds); });
}
