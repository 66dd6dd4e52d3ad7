// Benchmark, not a test: inside a sandbox with a real cupsd and cups-bsd's
// commands, the time of V2_QUEUE_LIST for a queue whose owners fit lpq's
// column (lpq alone) against one whose owner fills it (lpq, then lpstat for
// the whole names), in alternating rounds; prints the medians and the median
// of the per-round ratios.
//   quarnd_print_cups_bench [rounds, default 10]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <unistd.h>

#include "print_client.h"
#include "quarnd_settings.h"
#include "sandbox.h"

namespace {

using Clock = std::chrono::steady_clock;
// Each round's figure is a mean over this many listings, so one slow call weighs only a tenth of
// it.
constexpr int kCallsPerRound = 10;

// Mean milliseconds of one queue listing over a few calls.
double listing_ms(printclient::Daemon &daemon, const std::string &printer, const std::string &user)
{
    auto start = Clock::now();
    for (int i = 0; i < kCallsPerRound; ++i) {
        auto list = daemon.queue_list(printer, user, true);
        // Only a listing with status 0 and exactly the three jobs that body() queued is worth
        // timing; anything else gives 0 in place of a time.
        if (!list || list->status != 0 || list->jobs.size() != 3) {
            std::fprintf(stderr, "bad listing of %s\n", printer.c_str());
            return 0;
        }
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / kCallsPerRound;
}

// Takes a copy, so sorting leaves the caller's round order alone. An even count averages the two
// middle values: {4, 1, 3, 2} gives 2.5. The vector must not be empty, since the even branch would
// then index before its start.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

int body(int rounds)
{
    sandbox::add_group("users2", 2000);
    sandbox::add_user({.name = "alice", .uid = 2001, .gid = 2000, .password = "a"});
    sandbox::add_user({.name = "christopher", .uid = 2003, .gid = 2000, .password = "c"});
    if (!sandbox::install_cups_bsd())
        return 1;
    // The daemon runs lpq by its configured path, so a link there leads to the installed command.
    // symlink() fails on a name that exists, hence the removal first.
    if (std::string(QUARND_LPQ) != "/usr/bin/lpq") {
        sandbox::make_dirs(std::string(QUARND_LPQ).substr(0, std::string(QUARND_LPQ).rfind('/')));
        sandbox::remove_all(QUARND_LPQ);
        if (symlink("/usr/bin/lpq", QUARND_LPQ) != 0)
            return 1;
    }
    sandbox::start_cups_host();
    sandbox::write_file("/tmp/job.txt", "job\n", 0644);
    // The uids are text because they go into setpriv's arguments; they must match the users added
    // above.
    const struct {
        const char *printer, *user, *uid;
    } queues[] = {{"short", "alice", "2001"}, {"long", "christopher", "2003"}};
    for (const auto &q : queues) {
        sandbox::add_cups_raw_printer(q.printer);
        // A disabled queue still accepts jobs but prints none, so the three jobs stay there to be
        // listed in every round.
        sandbox::run_command({"/usr/sbin/cupsdisable", q.printer});
        for (int i = 0; i < 3; ++i)
            sandbox::run_command({"/usr/bin/setpriv", std::string("--reuid=") + q.uid, "--regid=2000",
                                  "--clear-groups", "/usr/bin/lpr", std::string("-P") + q.printer,
                                  "/tmp/job.txt"});
    }
    printclient::Daemon daemon;
    if (!daemon.start()) {
        std::fprintf(stderr, "quarnd did not start\n");
        return 1;
    }
    std::vector<double> plain, completed, ratios;
    for (int r = 0; r < rounds; ++r) {
        double a, b;
        // Swapping the order each round keeps a drift in machine load from always falling on the
        // same queue: round 0 starts with the short owner, round 1 with the long one.
        if (r % 2 == 0) {
            a = listing_ms(daemon, "short", "alice");
            b = listing_ms(daemon, "long", "christopher");
        } else {
            b = listing_ms(daemon, "long", "christopher");
            a = listing_ms(daemon, "short", "alice");
        }
        plain.push_back(a);
        completed.push_back(b);
        // A failed plain listing gives 0, which cannot be a divisor, so that round adds no ratio.
        if (a > 0)
            ratios.push_back(b / a);
    }
    std::printf("V2_QUEUE_LIST on CUPS, 3 jobs, medians of %d alternating rounds of %d calls:\n", rounds,
                kCallsPerRound);
    std::printf("  owners within lpq's column (lpq only):       %7.2f ms\n", median(plain));
    std::printf("  owner filling the column (lpq, then lpstat): %7.2f ms\n", median(completed));
    std::printf("  median per-round ratio: %.2f\n", ratios.empty() ? 0.0 : median(ratios));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
    // atoi gives 0 for text that is no number, so "abc", "0" and "-3" all mean 10 rounds; median()
    // thus gets at least one value.
    if (rounds <= 0)
        rounds = 10;
    return sandbox::run([rounds] { return body(rounds); });
}
