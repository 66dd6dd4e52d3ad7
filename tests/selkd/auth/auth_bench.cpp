// Benchmark (not a test): selkd in a sandbox with the fixture accounts,
// driven from one client with one call outstanding.  Prints the rate of
// procedure 0 and, beside it, of authentication requests that are accepted
// (one per hash method), refused by the server address (no hashing), and of
// the name services and a print request for a missing file.  All figures
// come from one run, so they can be compared with each other; procedure 0
// is measured again at the end to show how much the machine drifted.
//
//   build/tests/selkd_auth_bench [seconds-per-measurement]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "auth_it_support.h"
#include "sandbox.h"
#include "selkd_support.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Case {
    const char *name;
    std::uint32_t procedure;
    wire::Bytes args;
};

double rate(wire::Udp &udp, const Case &c, double seconds, long *failures)
{
    // Warm-up: the first call fills the caches.
    udp.call(selkd_test::kProgram, selkd_test::kVersion, c.procedure, c.args);
    long calls = 0;
    auto start = Clock::now();
    auto end = start + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        auto r = udp.call(selkd_test::kProgram, selkd_test::kVersion, c.procedure, c.args);
        if (!r || !r->success())
            ++*failures;
        ++calls;
    }
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    return static_cast<double>(calls) / elapsed;
}

wire::Bytes ids(std::int32_t first, int n)
{
    wire::Writer w;
    w.i32(n);
    for (int i = 0; i < n; ++i)
        w.i32(first + i % 5);
    return w.bytes();
}

} // namespace

int main(int argc, char **argv)
{
    double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    return sandbox::run([seconds] {
        using namespace auth_it;
        write_fixture();
        sandbox::write_file("/etc/printcap", "lp:\n");
        selkd_test::MountStandin mountd = selkd_test::start_mount_standin({});
        selkd_test::Selkd d = selkd_test::start_selkd({selkd_test::kSpool});
        if (!d.registered) {
            std::fprintf(stderr, "selkd did not start: %s%s\n", d.out.c_str(), d.err.c_str());
            return 1;
        }
        const std::uint32_t own = ip(sandbox::kHostAddress);
        wire::Writer print;
        print.string("lp").string("absent").i32(1);
        std::vector<Case> cases = {
            {"procedure 0", 0, {}},
            {"auth accepted, sha512", 3, auth_args(own, 1, "x", credentials("alice", kAlicePassword))},
            {"auth accepted, yescrypt", 3, auth_args(own, 1, "x", credentials("bob", kBobPassword))},
            {"auth accepted, md5", 3, auth_args(own, 1, "x", credentials("erin", "erin pw"))},
            {"auth refused by address", 3, auth_args(ip("10.0.0.1"), 1, "x", credentials("alice", kAlicePassword))},
            {"auth refused, held back", 3, auth_args(own, 1, "x", credentials("nobody-x", "x"))},
            {"16 uids to names (cached)", 7, ids(2001, 16)},
            {"16 gids to names", 5, ids(3001, 16)},
            {"print, missing file", 2, print.bytes()},
            {"procedure 0 again", 0, {}},   // shows how much the machine drifted
        };
        wire::Udp udp("127.0.0.1", d.port);
        double base = 0;
        std::printf("%-30s %12s %8s\n", "request", "calls/s", "vs 0");
        for (const Case &c : cases) {
            long failures = 0;
            double r = rate(udp, c, seconds, &failures);
            if (base == 0)
                base = r;
            std::printf("%-30s %12.0f %7.2f%%%s\n", c.name, r, base > 0 ? 100.0 * r / base : 0.0,
                        failures ? "  (calls failed)" : "");
        }
        selkd_test::stop_selkd(d);
        return 0;
    });
}
