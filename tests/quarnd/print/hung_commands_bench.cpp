// Benchmark, not a test: another PC's V2_NULL calls, one at a time, while
// no spooler command runs and while a queue listing, a job cancel and a
// printer status hang (the stand-in standins/prints-and-hangs in place of
// lpq, lprm and lpc, as the real ones do not hang on demand), in one sandbox
// and one run, against Debian's BSD spooler.  Each round measures both
// phases, in alternating order; the figures are the medians over the rounds
// of each phase's p50 and p99, and of the per-round ratio of the rates.
//   quarnd_hung_commands_bench [rounds, default 5]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "print_client.h"
#include "quarnd_settings.h"
#include "rpc.h"
#include "sandbox.h"

namespace {

using Clock = std::chrono::steady_clock;

// Enough samples for a steady p99: it is read at sorted index 2970, with 29 slower calls above it.
constexpr int kCalls = 3000;

void hang_command(const std::string &path, const std::string &output)
{
    sandbox::make_dirs("/tmp/hang");
    // Mode 01777 lets the command create files here under whatever uid it runs, and an explicit
    // chmod does not depend on the umask.
    chmod("/tmp/hang", 01777);
    const std::string name = path.substr(path.rfind('/') + 1);
    sandbox::write_file("/tmp/hang/" + name + ".out", output);
    const auto text = sandbox::read_file(sandbox::source_dir()
                                         + "/tests/quarnd/print/standins/prints-and-hangs");
    sandbox::remove_all(path);
    sandbox::write_file(path, text.value_or(""), 0755);
}

// Counts the lines of the command's run file; a file that cannot be read, as before the first run,
// counts as no runs.
size_t runs_of(const std::string &name)
{
    const std::string text = sandbox::read_file("/tmp/hang/" + name + ".runs").value_or("");
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Takes the value at sorted index p * n, rounded down, without interpolation: of 3000 values, p
// 0.5 reads index 1500. The min keeps p = 1 on the last value. The vector must not be empty, as
// size() - 1 would wrap around.
double percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

// With an even count this takes the upper of the two middle values: index 2 of 4.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Phase {
    double p50_ms, p99_ms, rate;
};

// Sends each call only after the one before has ended, so the rate reflects latency, not how many
// calls the daemon can take in parallel. A call without a reply is reported but still timed, so
// its wait raises the figures.
Phase measure(wire::Udp &pc)
{
    std::vector<double> ms;
    // Reserved up front so that growing the vector costs no time inside the measured loop.
    ms.reserve(kCalls);
    const auto begin = Clock::now();
    for (int i = 0; i < kCalls; ++i) {
        const auto t0 = Clock::now();
        const auto r = pc.call(printclient::kProg, 2, 0, {});
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (!r)
            std::fprintf(stderr, "a NULL call went unanswered\n");
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    return {percentile(ms, 0.5), percentile(ms, 0.99), kCalls / seconds};
}

wire::Bytes call_with(uint32_t xid, uint32_t proc, const wire::Writer &w)
{
    return wire::build_call(xid, printclient::kProg, 2, proc, w.bytes());
}

// Sends the three requests whose commands hang and waits until all three
// run; the replies come at the limit.
bool start_hung(wire::Udp &listing, wire::Udp &cancelling, wire::Udp &asking, uint32_t xid, size_t before)
{
    // Each record is written in the field order of its procedure: 5 lists the queue, 7 cancels a
    // job, 6 asks for the status. The three calls can share one xid because each goes out from its
    // own socket and address.
    wire::Writer q, c, s;
    q.string("lp").string("pc3").string("alice").boolean(false).string("c");
    c.string("lp").string("pc3").string("alice").string("7").string("c");
    s.string("lp").string("c");
    listing.send(call_with(xid, 5, q));
    cancelling.send(call_with(xid, 7, c));
    asking.send(call_with(xid, 6, s));
    // before is the number of runs left by earlier rounds, so only a new run of each command
    // satisfies the wait. In round 2 two runs are already recorded and the third is awaited.
    return sandbox::wait_until(
        [&] { return runs_of("lpq") > before && runs_of("lprm") > before && runs_of("lpc") > before; },
        std::chrono::seconds(5));
}

// Waiting for the late reply keeps a request of this round from still hanging when the next phase
// is measured, and leaves the socket empty for the next round.
void drain(wire::Udp &pc)
{
    pc.receive(15000);
}

int body(int rounds)
{
    sandbox::add_group("users2", 2000);
    sandbox::add_user({.name = "alice", .uid = 2001, .gid = 2000, .password = "a"});
    sandbox::write_file("/etc/printcap", "");
    sandbox::add_lpd_printer({.name = "lp"});
    sandbox::install_ucb_lpq();
    sandbox::start_lpd();
    printclient::Daemon daemon;
    if (!daemon.start() || !daemon.printer_list())
        return 1;
    hang_command(QUARND_LPQ, "");
    hang_command(QUARND_LPRM, "");
    hang_command(QUARND_LPC, "lp:\n\tqueuing is enabled\n");
    // One address for each of the four PCs; they must exist before the sockets below are bound to
    // them.
    for (int i = 2; i <= 5; ++i)
        sandbox::add_address("127.0.0." + std::to_string(i) + "/8");
    wire::Udp listing("127.0.0.1", daemon.port(), "127.0.0.2");
    wire::Udp cancelling("127.0.0.1", daemon.port(), "127.0.0.3");
    wire::Udp asking("127.0.0.1", daemon.port(), "127.0.0.4");
    wire::Udp other("127.0.0.1", daemon.port(), "127.0.0.5");

    std::vector<double> alone_p50, alone_p99, hung_p50, hung_p99, ratios;
    for (int round = 0; round < rounds; ++round) {
        Phase alone{}, hung{};
        for (int turn = 0; turn < 2; ++turn) {
            // Round 0 measures alone first and hung second; round 1 has turn 0 false against false
            // for its parity, so it goes hung first, then alone.
            if ((turn == 0) == (round % 2 == 0)) {
                alone = measure(other);
                continue;
            }
            if (!start_hung(listing, cancelling, asking, static_cast<uint32_t>(100 + round),
                            static_cast<size_t>(round))) {
                std::fprintf(stderr, "the hanging commands did not start\n");
                return 1;
            }
            hung = measure(other);
            drain(listing);
            drain(cancelling);
            drain(asking);
        }
        alone_p50.push_back(alone.p50_ms);
        alone_p99.push_back(alone.p99_ms);
        hung_p50.push_back(hung.p50_ms);
        hung_p99.push_back(hung.p99_ms);
        // Pairs two phases measured close together, so load that changes between rounds largely
        // cancels out: 1800/s hung against 2000/s alone gives 0.90.
        ratios.push_back(hung.rate / alone.rate);
        std::printf("round %d: alone p50 %.3f p99 %.3f ms %.0f/s; hung p50 %.3f p99 %.3f ms %.0f/s\n", round,
                    alone.p50_ms, alone.p99_ms, alone.rate, hung.p50_ms, hung.p99_ms, hung.rate);
        std::fflush(stdout);
    }
    double load = 0;
    // The first field is the one-minute load average; load stays 0 if the file cannot be opened.
    std::ifstream("/proc/loadavg") >> load;
    std::printf("cpus %ld, load %.2f, %d rounds of %d NULL calls per phase\n", sysconf(_SC_NPROCESSORS_ONLN),
                load, rounds, kCalls);
    std::printf("another PC's NULL, alone:                     p50 %.3f ms, p99 %.3f ms\n", median(alone_p50),
                median(alone_p99));
    std::printf("another PC's NULL, listing+cancel+status hung: p50 %.3f ms, p99 %.3f ms\n", median(hung_p50),
                median(hung_p99));
    std::printf("rate while hung / rate alone (median of rounds): %.2f\n", median(ratios));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // At least one round, because median() reads an element without checking for an empty vector.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    return sandbox::run([rounds] { return body(rounds); });
}
