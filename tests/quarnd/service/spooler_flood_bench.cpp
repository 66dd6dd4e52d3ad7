// Soak program, not a test: the TCP flood with the spooler procedures
// (stand-in commands that are fast, slow and hung) run against quarnd for
// a number of seconds, several times in a row, each run with a fresh
// daemon in one sandbox.  Each round holds 200 connections, closes 20 in
// the middle of a record, and sends 400 carrying records: valid calls of
// every procedure of both versions, their mutations, calls closed (FIN or
// reset) while their command runs, pipelined calls behind a pending one,
// and replies left half written.  Meanwhile NULL calls on new connections
// are timed and NULL calls over UDP go on.  Prints per run: the slowest
// NULL on a new connection, the connections quarnd holds 1 s after the
// client has closed all (worst round), the growth of its resident memory
// from the first round to the last, replies that do not fit their call,
// and the child processes left.
//   quarnd_spooler_flood_bench [seconds per run, default 120] [runs, default 3]
#include <signal.h>

#include <cstdlib>

#include "spooler_flood_rounds.h"

namespace {

using namespace spooler_flood;

struct RunFigures {
    int rounds = 0;
    long worst_null_ms = 0;
    uint64_t probes = 0, late = 0, unanswered = 0;
    uint64_t udp_calls = 0, udp_unanswered = 0;
    int worst_held = 0;
    std::string worst_held_states;
    long rss_first = 0, rss_last = 0;
    Tally tally;
    size_t children_left = 0;
    bool alive = false;
};

RunFigures one_run(int seconds, uint32_t seed)
{
    RunFigures f;
    // The last run's daemon left its registrations behind.
    sandbox::restart_rpcbind();
    auto d = quarnd_client::start_daemon();
    if (!d)
        return f;
    // The client's spool directory, made once.
    wire::Udp udp("127.0.0.1", d->udp_port);
    udp.call(kProg, 2, 2, Writer().string(kClient).string("fast").string("c").bytes(), 15000);

    Rounds rounds(d->tcp_port, d->pid, seed);
    Prober prober(d->tcp_port);
    UdpAlongside alongside(d->udp_port);
    const auto end = steady::now() + std::chrono::seconds(seconds);
    while (steady::now() < end && sandbox::alive(d->pid)) {
        RoundFigures r = rounds.round(RoundShape{});
        ++f.rounds;
        if (f.rounds == 1)
            f.rss_first = sandbox::rss_kb(d->pid);
        f.rss_last = sandbox::rss_kb(d->pid);
        if (r.held_after > f.worst_held) {
            f.worst_held = r.held_after;
            f.worst_held_states = r.held_states;
        }
        f.tally.connections += r.tally.connections;
        f.tally.calls += r.tally.calls;
        f.tally.replies += r.tally.replies;
        f.tally.unfit += r.tally.unfit;
        f.tally.missing += r.tally.missing;
        f.tally.unfinished += r.tally.unfinished;
        if (f.tally.first_fault.empty())
            f.tally.first_fault = r.tally.first_fault;
        std::printf("  round %d: %llu replies, %llu unfit, %llu missing, %llu unended; held 1 s after: %d %s\n",
                    f.rounds, (unsigned long long)r.tally.replies, (unsigned long long)r.tally.unfit,
                    (unsigned long long)r.tally.missing, (unsigned long long)r.tally.unfinished, r.held_after,
                    r.held_states.c_str());
        std::fflush(stdout);
    }
    prober.stop();
    alongside.stop();
    f.worst_null_ms = prober.worst_ms();
    f.probes = prober.calls();
    f.late = prober.late();
    f.unanswered = prober.unanswered();
    f.udp_calls = alongside.calls();
    f.udp_unanswered = alongside.unanswered();
    f.alive = sandbox::alive(d->pid);
    // A hung command is killed at its 10 s limit.
    sandbox::wait_until([&] { return sandbox::children_of(d->pid).empty(); }, std::chrono::seconds(15));
    f.children_left = sandbox::children_of(d->pid).size();
    kill(d->pid, SIGTERM);
    sandbox::wait_until([&] { return !sandbox::alive(d->pid); }, std::chrono::seconds(5));
    return f;
}

int body(int seconds, int runs)
{
    install_host();
    bool good = true;
    for (int run = 1; run <= runs; ++run) {
        std::printf("run %d of %d, %d s:\n", run, runs, seconds);
        RunFigures f = one_run(seconds, uint32_t(2500 + run));
        std::printf("run %d: %d rounds; NULL on a new connection: %llu calls, worst %ld ms, %llu over 100 ms, "
                    "%llu unanswered in 2 s; UDP NULL %llu calls, %llu unanswered\n",
                    run, f.rounds, (unsigned long long)f.probes, f.worst_null_ms, (unsigned long long)f.late,
                    (unsigned long long)f.unanswered, (unsigned long long)f.udp_calls,
                    (unsigned long long)f.udp_unanswered);
        std::printf("run %d: connections held 1 s after the client closed all: worst round %d %s\n", run,
                    f.worst_held, f.worst_held_states.c_str());
        std::printf("run %d: resident %ld kB after the first round, %ld kB after the last, growth %ld kB\n", run,
                    f.rss_first, f.rss_last, f.rss_last - f.rss_first);
        std::printf("run %d: %llu connections, %llu calls, %llu replies, %llu not fitting their call, %llu valid "
                    "calls unanswered on connections read to their end, %llu connections not ended; %zu child "
                    "processes left; daemon %s\n",
                    run, (unsigned long long)f.tally.connections, (unsigned long long)f.tally.calls,
                    (unsigned long long)f.tally.replies, (unsigned long long)f.tally.unfit,
                    (unsigned long long)f.tally.missing, (unsigned long long)f.tally.unfinished, f.children_left,
                    f.alive ? "alive" : "GONE");
        if (!f.tally.first_fault.empty())
            std::printf("run %d: first fault: %s\n", run, f.tally.first_fault.c_str());
        std::fflush(stdout);
        good = good && f.alive && f.worst_held == 0 && f.tally.unfit == 0 && f.children_left == 0;
    }
    return good ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 120;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    return sandbox::run([=] { return body(seconds, runs); });
}
