// Load driver of the lock benchmark: a window of outstanding UDP calls,
// windowed loading, rounds of loads with their ratios, CPU pinning, the
// daemon's CPU time and instruction counts.
#include "lock_bench_driver.h"

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "sandbox.h"

using Clock = std::chrono::steady_clock;

void put32(wire::Bytes &b, std::size_t at, std::uint32_t v)
{
    b[at] = static_cast<std::uint8_t>(v >> 24);
    b[at + 1] = static_cast<std::uint8_t>(v >> 16);
    b[at + 2] = static_cast<std::uint8_t>(v >> 8);
    b[at + 3] = static_cast<std::uint8_t>(v);
}

std::uint32_t get32(const std::uint8_t *p)
{
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Cookies are unique over the whole run, so that no call is taken for a
// replay of another owner's or slot's call.
namespace {
std::uint32_t next_cookie = 1;

// CPU time of a process (or of this thread) in seconds: the scheduler's
// run time in nanoseconds, which is exact where /proc/PID/stat counts ticks.
double run_seconds(const std::string &schedstat)
{
    std::string text = sandbox::read_file(schedstat).value_or("0");
    return std::atof(text.c_str()) / 1e9;
}

double cpu_seconds(pid_t pid)
{
    return run_seconds("/proc/" + std::to_string(pid) + "/schedstat");
}

double client_cpu_seconds()
{
    return run_seconds("/proc/thread-self/schedstat");
}
} // namespace

std::uint32_t take_cookie()
{
    return next_cookie++;
}




// Drives the window for `seconds` (after a short warm-up) and counts replies.
// `at_start` runs once the measurement has begun.
Result drive(int fd, std::vector<Slot> &slots, double seconds, const std::function<void()> &at_start,
             pid_t daemon)
{
    double daemon_cpu0 = 0, client_cpu0 = 0;
    const std::uint32_t window = static_cast<std::uint32_t>(slots.size());
    static std::uint32_t serial = 1;
    auto prepare = [&](std::uint32_t s) {
        Slot &slot = slots[s];
        std::uint64_t step = slot.next++;
        if (slot.make) {
            slot.current = slot.make(step);
        } else {
            slot.current = slot.cycle[step % slot.cycle.size()];
            if (slot.patch)
                slot.patch(step, slot.current);
        }
        put32(slot.current, 0, serial++ * window + s);
        if (slot.has_cookie)
            put32(slot.current, cookie_at, take_cookie());
        send(fd, slot.current.data(), slot.current.size(), 0);
    };
    for (std::uint32_t s = 0; s < window; ++s)
        prepare(s);
    Result r;
    std::uint8_t buf[2048];
    Clock::time_point warm_end = Clock::now() + std::chrono::milliseconds(20);
    Clock::time_point start{}, end{}, last_reply{};
    bool measuring = false;
    for (;;) {
        Clock::time_point now = Clock::now();
        if (!measuring && now >= warm_end) {
            measuring = true;
            start = last_reply = now;
            if (daemon > 0) {
                daemon_cpu0 = cpu_seconds(daemon);
                client_cpu0 = client_cpu_seconds();
            }
            end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
            if (at_start)
                at_start();
        }
        if (measuring && now >= end)
            break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) {
            // Lost datagrams: send every slot's current call again, same xid
            // and cookie (a retransmission is answered by the cookie rule).
            for (Slot &slot : slots)
                send(fd, slot.current.data(), slot.current.size(), 0);
            r.retransmissions += window;
            continue;
        }
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 24)
            continue;
        std::uint32_t xid = get32(buf);
        std::uint32_t s = xid % window;
        if (get32(slots[s].current.data()) != xid)
            continue;  // a late answer to a retransmitted call
        ++r.all_replies;
        if (measuring) {
            Clock::time_point at = Clock::now();
            r.longest_wait = std::max(r.longest_wait, std::chrono::duration<double>(at - last_reply).count());
            last_reply = at;
            ++r.calls;
            if (n >= 36 && get32(buf + stat_at) != 0)
                ++r.refused;
        }
        prepare(s);
    }
    // The rate over the measured time only; then the last answers come in
    // before the next measurement.
    r.measured = std::chrono::duration<double>(Clock::now() - start).count();
    r.calls_per_second = static_cast<double>(r.calls) / r.measured;
    if (daemon > 0) {
        r.daemon_cpu = cpu_seconds(daemon) - daemon_cpu0;
        r.client_cpu = client_cpu_seconds() - client_cpu0;
    }
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 30) > 0)
        recv(fd, buf, sizeof buf, 0);
    return r;
}

// Sends calls 0..count-1 (made by `make`, cookie filled in here) with
// `window` outstanding, retransmitting lost ones; returns the number whose
// reply was missing or refused.
long load(int fd, long count, const std::function<wire::Bytes(long)> &make, int window)
{
    struct Pending {
        wire::Bytes call;
        bool busy = false;
    };
    std::vector<Pending> pending(static_cast<std::size_t>(window));
    static std::uint32_t serial = 1;
    long issued = 0, answered = 0, refused = 0;
    auto issue = [&](std::uint32_t s) {
        Pending &p = pending[s];
        if (issued == count) {
            p.busy = false;
            return;
        }
        p.call = make(issued++);
        put32(p.call, 0, serial++ * static_cast<std::uint32_t>(window) + s);
        put32(p.call, cookie_at, take_cookie());
        p.busy = true;
        send(fd, p.call.data(), p.call.size(), 0);
    };
    for (std::uint32_t s = 0; s < static_cast<std::uint32_t>(window); ++s)
        issue(s);
    std::uint8_t buf[2048];
    int silent = 0;
    while (answered < count) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) {
            if (++silent > 50)
                break;  // the daemon has stopped answering
            for (Pending &q : pending)
                if (q.busy)
                    send(fd, q.call.data(), q.call.size(), 0);
            continue;
        }
        silent = 0;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 24)
            continue;
        std::uint32_t xid = get32(buf);
        std::uint32_t s = xid % static_cast<std::uint32_t>(window);
        if (!pending[s].busy || get32(pending[s].call.data()) != xid)
            continue;
        ++answered;
        if (n < 36 || get32(buf + stat_at) != 0)
            ++refused;
        issue(s);
    }
    return refused + (count - answered);
}

namespace {


// User and system CPU time of a process in clock ticks, from /proc.
std::pair<double, double> cpu_ticks(pid_t pid)
{
    std::string stat = sandbox::read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
    std::size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos)
        return {0, 0};
    // Fields after the command name: state is field 3; utime 14, stime 15.
    std::vector<std::string> fields;
    std::size_t at = close_paren + 2;
    while (at < stat.size() && fields.size() < 13) {
        std::size_t sp = stat.find(' ', at);
        fields.push_back(stat.substr(at, sp - at));
        at = sp == std::string::npos ? stat.size() : sp + 1;
    }
    if (fields.size() < 13)
        return {0, 0};
    return {std::atof(fields[11].c_str()), std::atof(fields[12].c_str())};
}

// Instructions and cycles the daemon spends (user and kernel), counted by
// perf while one load runs: instructions do not depend on what else the
// machine runs; cycles show where the daemon waits on memory.
struct CallCount {
    double instructions_user = 0, instructions_kernel = 0, cycles_user = 0, cycles_kernel = 0;
};

struct InstructionCount {
    pid_t perf = -1;
    std::string out = "/run/selkd-bench-perf.txt";
    void start(pid_t daemon)
    {
        if (access("/usr/bin/perf", X_OK) != 0)
            return;
        sandbox::remove_all(out);
        perf = sandbox::spawn({"/usr/bin/perf", "stat", "-x", ",", "-e",
                               "instructions:u,instructions:k,cycles:u,cycles:k", "-o", out, "-p",
                               std::to_string(daemon)});
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // attached
    }
    // Totals over the load; zero when perf is missing or failed.
    CallCount stop()
    {
        CallCount c;
        if (perf <= 0)
            return c;
        kill(perf, SIGINT);
        sandbox::wait_for(perf, std::chrono::seconds(5));
        perf = -1;
        std::string text = sandbox::read_file(out).value_or("");
        std::size_t at = 0;
        while (at < text.size()) {
            std::size_t end = text.find('\n', at);
            std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
            at = end == std::string::npos ? text.size() : end + 1;
            double value = std::atof(line.c_str());
            if (line.find("instructions:u") != std::string::npos)
                c.instructions_user = value;
            else if (line.find("instructions:k") != std::string::npos)
                c.instructions_kernel = value;
            else if (line.find("cycles:u") != std::string::npos)
                c.cycles_user = value;
            else if (line.find("cycles:k") != std::string::npos)
                c.cycles_kernel = value;
        }
        return c;
    }
};

// With SELKD_BENCH_PERF_RECORD set to a directory, each load of each
// measurement is also run once under `perf record -g`, into a file of that
// directory named after the measurement and the load, for `perf report`.
void record_profile(int measurement, std::size_t load_number, int fd, pid_t daemon, Load &load, double seconds)
{
    const char *dir = std::getenv("SELKD_BENCH_PERF_RECORD");
    if (!dir || !*dir || access("/usr/bin/perf", X_OK) != 0)
        return;
    const std::string out = std::string(dir) + "/m" + std::to_string(measurement) + "-load" +
                            std::to_string(load_number) + ".data";
    pid_t perf = sandbox::spawn({"/usr/bin/perf", "record", "--call-graph", "dwarf,16384", "-q", "-o", out, "-p", std::to_string(daemon)});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Result r = drive(fd, load.slots, seconds);
    kill(perf, SIGINT);
    sandbox::wait_for(perf, std::chrono::seconds(20));
    std::printf("  profile of \"%s\" (%ld calls) in %s\n", load.name.c_str(), r.all_replies, out.c_str());
}

} // namespace

// Holds the daemon and this client each to one CPU of those allowed, two
// different ones when there are two: the scheduler moving either between
// CPUs is the largest source of noise in the figures.  Returns a note for
// the report.
std::string pin_cpus(pid_t daemon)
{
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return "not pinned";
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &allowed))
            cpus.push_back(c);
    if (cpus.size() < 2)
        return "not pinned (one CPU)";
    // The two that were idle the most over half a second (the machine is
    // shared), CPU 0 last: it tends to take the most interrupts.
    auto idle_times = [] {
        std::vector<double> idle(CPU_SETSIZE, 0);
        std::string text = sandbox::read_file("/proc/stat").value_or("");
        std::size_t at = 0;
        while ((at = text.find("\ncpu", at)) != std::string::npos) {
            at += 4;
            int cpu = std::atoi(text.c_str() + at);
            std::size_t sp = text.find(' ', at);
            unsigned long long v[5] = {};
            std::sscanf(text.c_str() + sp, "%llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4]);
            if (cpu >= 0 && cpu < CPU_SETSIZE)
                idle[static_cast<std::size_t>(cpu)] = static_cast<double>(v[3] + v[4]);
        }
        return idle;
    };
    std::vector<double> before = idle_times();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::vector<double> after = idle_times();
    std::stable_sort(cpus.begin(), cpus.end(), [&](int x, int y) {
        double ix = after[static_cast<std::size_t>(x)] - before[static_cast<std::size_t>(x)] - (x == 0 ? 1e9 : 0);
        double iy = after[static_cast<std::size_t>(y)] - before[static_cast<std::size_t>(y)] - (y == 0 ? 1e9 : 0);
        return ix > iy;
    });
    int daemon_cpu = cpus[0], client_cpu = cpus[1];
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(daemon_cpu, &one);
    if (sched_setaffinity(daemon, sizeof one, &one) != 0)
        return "not pinned";
    CPU_ZERO(&one);
    CPU_SET(client_cpu, &one);
    sched_setaffinity(0, sizeof one, &one);
    return "daemon on CPU " + std::to_string(daemon_cpu) + ", client on CPU " + std::to_string(client_cpu);
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}


// Rounds of the loads in turn (the first is the reference, procedure 0),
// every other round in reverse order, so that a drift of the machine's
// speed favours none of them; prints the medians.
void measure(const char *title, int fd, pid_t daemon, std::vector<Load> &loads, double seconds, int rounds)
{
    const std::size_t n = loads.size();
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t i = 0; i < n; ++i) {
            Load &f = loads[round % 2 == 0 ? i : n - 1 - i];
            const auto ticks0 = cpu_ticks(daemon);
            Result r = drive(fd, f.slots, seconds, {}, daemon);
            const auto ticks1 = cpu_ticks(daemon);
            const double calls = static_cast<double>(std::max(r.calls, 1L));
            f.rates.push_back(r.calls_per_second);
            f.cpu_us.push_back(r.daemon_cpu * 1e6 / calls);
            f.client_us.push_back(r.client_cpu * 1e6 / calls);
            f.daemon_busy.push_back(r.measured > 0 ? r.daemon_cpu / r.measured : 0);
            f.client_busy.push_back(r.measured > 0 ? r.client_cpu / r.measured : 0);
            // The split between user and system time, from ticks over the
            // whole drives.
            f.user_ticks += ticks1.first - ticks0.first;
            f.system_ticks += ticks1.second - ticks0.second;
            f.retransmissions += r.retransmissions;
            f.refused += r.refused;
        }
        for (Load &f : loads)
            f.ratios.push_back(loads[0].rates.back() > 0 ? f.rates.back() / loads[0].rates.back() : 0);
    }
    // One more pass of each load under perf, which slows the daemon (so the
    // rates above are taken without it): instructions per call do not
    // depend on what else the machine runs.
    std::vector<CallCount> per_call;
    for (Load &f : loads) {
        InstructionCount count;
        count.start(daemon);
        Result r = drive(fd, f.slots, seconds);
        CallCount c = count.stop();
        double calls = static_cast<double>(std::max(r.all_replies, 1L));
        per_call.push_back({c.instructions_user / calls, c.instructions_kernel / calls, c.cycles_user / calls,
                            c.cycles_kernel / calls});
    }
    const double null_cpu = median(loads[0].cpu_us);
    std::printf("\n%s\n", title);
    std::printf("  %-34s %9s %9s %8s %8s %8s %8s %8s\n", "load", "calls/s", "pairs/s", "vs null", "min", "max",
                "cpu/null", "refused");
    for (const Load &f : loads) {
        double rate = median(f.rates), cpu = median(f.cpu_us);
        std::printf("  %-34s %9.0f %9s %8.2f %8.2f %8.2f %8.2f %8ld\n", f.name.c_str(), rate,
                    f.pairs ? std::to_string(static_cast<long>(rate / 2)).c_str() : "-", median(f.ratios),
                    *std::min_element(f.ratios.begin(), f.ratios.end()),
                    *std::max_element(f.ratios.begin(), f.ratios.end()), null_cpu > 0 ? cpu / null_cpu : 0.0,
                    f.refused);
    }
    // Where the time goes: CPU per call of the daemon (user and system
    // shares from its tick counts over all rounds) and of this client, and
    // how busy each was.  A daemon busy near 100% is the bottleneck; a
    // client busier than the daemon would make the figures the client's.
    std::printf("  %-34s %10s %8s %8s %10s %8s %8s\n", "", "daemon us", "user us", "sys us", "client us",
                "daemon %", "client %");
    for (const Load &f : loads) {
        const double ticks = f.user_ticks + f.system_ticks;
        const double cpu = median(f.cpu_us);
        std::printf("  %-34s %10.2f %8.2f %8.2f %10.2f %8.0f %8.0f\n", f.name.c_str(), cpu,
                    ticks > 0 ? cpu * f.user_ticks / ticks : 0.0, ticks > 0 ? cpu * f.system_ticks / ticks : 0.0,
                    median(f.client_us), median(f.daemon_busy) * 100, median(f.client_busy) * 100);
    }
    for (std::size_t i = 1; i < n; ++i) {
        std::printf("  %s vs null per round:", loads[i].name.c_str());
        for (double r : loads[i].ratios)
            std::printf(" %.2f", r);
        std::printf("\n");
    }
    if (per_call[0].instructions_user > 0) {
        const CallCount &z = per_call[0];
        const double null_instructions = z.instructions_user + z.instructions_kernel;
        const double null_cycles = z.cycles_user + z.cycles_kernel;
        for (std::size_t i = 0; i < n; ++i) {
            const CallCount &c = per_call[i];
            std::printf("  daemon per call, %-34s instructions user %6.0f kernel %6.0f (vs null %.2f); "
                        "cycles user %6.0f kernel %6.0f (vs null %.2f)\n",
                        loads[i].name.c_str(), c.instructions_user, c.instructions_kernel,
                        (c.instructions_user + c.instructions_kernel) / null_instructions, c.cycles_user,
                        c.cycles_kernel, null_cycles > 0 ? (c.cycles_user + c.cycles_kernel) / null_cycles : 0.0);
        }
    }
    static int measurement = 0;
    ++measurement;
    for (std::size_t i = 0; i < n; ++i)
        record_profile(measurement, i, fd, daemon, loads[i], seconds);
    long retrans = 0;
    for (const Load &f : loads)
        retrans += f.retransmissions;
    std::printf("  null calls/s per round:");
    for (double r : loads[0].rates)
        std::printf(" %.0f", r);
    std::printf("\n  retransmissions: %ld\n", retrans);
    std::fflush(stdout);
}
