// Benchmark (not a test): selkd in a sandbox, loaded over UDP with a table
// of 1,000 owners, 100 files and 20,000 held locks and shares, then driven
// with procedure 0, lock/unlock pairs and share/unshare pairs from one client
// with a window of outstanding calls.  Prints the rates, their ratio to
// procedure 0 and the resident memory per held entry.  All figures come from
// one run, so they can be compared with each other.
//
//   build/tests/selkd_locks_bench [seconds-per-measurement [window [rounds]]]
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lock_wire_requests.h"
#include "rpc.h"
#include "sandbox.h"
#include "selkd_support.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int owners = 1000, files = 100, locks_per_owner = 10, shares_per_owner = 10;
constexpr std::size_t cookie_at = 44;  // 40 header bytes, then the first argument word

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

lockwire::Handle file_handle(int i)
{
    lockwire::Handle h{};
    for (int k = 0; k < 32; ++k)
        h[static_cast<std::size_t>(k)] = static_cast<unsigned char>(i * 31 + k * 7 + 3);
    h[17] = static_cast<unsigned char>(i * 2 + 1);  // spread over the buckets
    return h;
}

// One slot of the window: a cycle of prepared calls sent one after the
// other, each only when the previous one has been answered.
struct Slot {
    std::vector<wire::Bytes> cycle;
    bool has_cookie = true;
    std::size_t next = 0;
    std::uint32_t cookie = 1;
    wire::Bytes current;
};

struct Result {
    double calls_per_second = 0;
    long calls = 0, retransmissions = 0, refused = 0;
    long all_replies = 0;  // warm-up included
};

// Drives the window for `seconds` (after a short warm-up) and counts replies.
Result drive(int fd, std::vector<Slot> &slots, double seconds)
{
    const std::uint32_t window = static_cast<std::uint32_t>(slots.size());
    std::uint32_t serial = 1;
    auto prepare = [&](std::uint32_t s) {
        Slot &slot = slots[s];
        slot.current = slot.cycle[slot.next];
        slot.next = (slot.next + 1) % slot.cycle.size();
        put32(slot.current, 0, serial++ * window + s);
        if (slot.has_cookie)
            put32(slot.current, cookie_at, slot.cookie++);
        send(fd, slot.current.data(), slot.current.size(), 0);
    };
    for (std::uint32_t s = 0; s < window; ++s)
        prepare(s);
    Result r;
    std::uint8_t buf[2048];
    Clock::time_point warm_end = Clock::now() + std::chrono::milliseconds(100);
    Clock::time_point start{}, end{};
    bool measuring = false;
    for (;;) {
        Clock::time_point now = Clock::now();
        if (!measuring && now >= warm_end) {
            measuring = true;
            start = now;
            end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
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
            ++r.calls;
            if (n >= 36 && get32(buf + 32) != 0)
                ++r.refused;
        }
        prepare(s);
    }
    // Let the last answers come in before the next measurement.
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 100) > 0)
        recv(fd, buf, sizeof buf, 0);
    r.calls_per_second = static_cast<double>(r.calls) / std::chrono::duration<double>(Clock::now() - start).count();
    return r;
}

// CPU time (user + system) of a process in seconds, from /proc.
double cpu_seconds(pid_t pid)
{
    std::string stat = sandbox::read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
    std::size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos)
        return 0;
    // Fields after the command name: state is field 3; utime 14, stime 15.
    std::vector<std::string> fields;
    std::size_t at = close_paren + 2;
    while (at < stat.size() && fields.size() < 13) {
        std::size_t sp = stat.find(' ', at);
        fields.push_back(stat.substr(at, sp - at));
        at = sp == std::string::npos ? stat.size() : sp + 1;
    }
    if (fields.size() < 13)
        return 0;
    double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    return (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) / ticks;
}

// Instructions the daemon executes (user and kernel), counted by perf while
// one load runs: a figure the machine's other work does not disturb.
struct InstructionCount {
    pid_t perf = -1;
    std::string out = "/run/selkd-bench-perf.txt";
    void start(pid_t daemon)
    {
        if (access("/usr/bin/perf", X_OK) != 0)
            return;
        sandbox::remove_all(out);
        perf = sandbox::spawn({"/usr/bin/perf", "stat", "-x", ",", "-e", "instructions:u,instructions:k", "-o", out,
                               "-p", std::to_string(daemon)});
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // attached
    }
    // Instructions user, kernel; zero when perf is missing or failed.
    std::pair<double, double> stop()
    {
        if (perf <= 0)
            return {0, 0};
        kill(perf, SIGINT);
        sandbox::wait_for(perf, std::chrono::seconds(5));
        perf = -1;
        double user = 0, kernel = 0;
        std::string text = sandbox::read_file(out).value_or("");
        std::size_t at = 0;
        while (at < text.size()) {
            std::size_t end = text.find('\n', at);
            std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
            at = end == std::string::npos ? text.size() : end + 1;
            double value = std::atof(line.c_str());
            if (line.find("instructions:u") != std::string::npos)
                user = value;
            else if (line.find("instructions:k") != std::string::npos)
                kernel = value;
        }
        return {user, kernel};
    }
};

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
    // The last two: CPU 0 tends to take the most interrupts.
    int client_cpu = cpus[cpus.size() - 2], daemon_cpu = cpus.back();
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

wire::Bytes call_bytes(std::uint32_t proc, const wire::Bytes &args)
{
    return wire::build_call(0, lockwire::program, lockwire::version, proc, args);
}

int load_table(wire::Udp &udp)
{
    int failed = 0;
    std::int32_t cookie = 1;
    for (int o = 0; o < owners; ++o) {
        char name[18];
        std::snprintf(name, sizeof name, "PC%04d", o);
        for (int j = 0; j < locks_per_owner; ++j) {
            wire::Bytes h = lockwire::bytes(file_handle((o + j * 10) % files));
            auto r = udp.call(lockwire::program, lockwire::version, lockwire::proc_lock,
                              lockwire::lock_args(cookie++, name, h, static_cast<std::uint32_t>(o * 1000 + j * 10), 10));
            failed += !r || r->results != lockwire::lock_result(cookie - 1, 0);
        }
        for (int j = 0; j < shares_per_owner; ++j) {
            wire::Bytes h = lockwire::bytes(file_handle((o + j) % files));
            auto r = udp.call(lockwire::program, lockwire::version, lockwire::proc_share,
                              lockwire::share_args(cookie++, name, h, 0, 1));
            failed += !r || r->results.size() != 16 || r->results[11] != 0;
        }
    }
    return failed;
}

int bench(double seconds, int window, int rounds)
{
    selkd_test::MountStandin mountd = selkd_test::start_mount_standin({});
    selkd_test::Selkd d = selkd_test::start_selkd({selkd_test::kSpool});
    if (mountd.pid <= 0 || d.status != 0 || !d.registered || d.daemon <= 0) {
        std::fprintf(stderr, "selkd did not start: %s%s\n", d.out.c_str(), d.err.c_str());
        return 1;
    }
    wire::Udp udp("127.0.0.1", d.port);
    int big = 1 << 20;
    setsockopt(udp.fd(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);

    const std::string pinned = pin_cpus(d.daemon);
    long rss_empty = sandbox::rss_kb(d.daemon);
    Clock::time_point t0 = Clock::now();
    int failed = load_table(udp);
    double load_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    long rss_loaded = sandbox::rss_kb(d.daemon);
    const int held = owners * (locks_per_owner + shares_per_owner);

    std::vector<Slot> null_slots(static_cast<std::size_t>(window));
    std::vector<Slot> lock_slots(static_cast<std::size_t>(window));
    std::vector<Slot> share_slots(static_cast<std::size_t>(window));
    for (int s = 0; s < window; ++s) {
        char name[18];
        std::snprintf(name, sizeof name, "bench-%02d", s);
        wire::Bytes h = lockwire::bytes(file_handle(s % files));
        std::uint32_t offset = 5000000u + static_cast<std::uint32_t>(s) * 100;
        Slot &n = null_slots[static_cast<std::size_t>(s)];
        n.has_cookie = false;
        n.cycle = {call_bytes(0, {})};
        Slot &l = lock_slots[static_cast<std::size_t>(s)];
        l.cycle = {call_bytes(lockwire::proc_lock, lockwire::lock_args(0, name, h, offset, 50)),
                   call_bytes(lockwire::proc_unlock, lockwire::unlock_args(0, name, h, offset, 50))};
        Slot &sh = share_slots[static_cast<std::size_t>(s)];
        sh.cycle = {call_bytes(lockwire::proc_share, lockwire::share_args(0, name, h, 0, 1)),
                    call_bytes(lockwire::proc_unshare, lockwire::share_args(0, name, h, 0, 1))};
    }
    // Rounds of the three loads in turn, so that every load sees the same
    // machine; medians of the rounds are compared.  The daemon's own CPU time
    // per call is measured as well: it does not depend on the client.
    struct Figures {
        const char *name;
        std::vector<Slot> *slots;
        std::vector<double> rates, ratios, cpu_us, user_instr, kernel_instr;
        long retransmissions = 0, refused = 0;
    } loads[] = {{"0 (null)", &null_slots, {}, {}, {}, {}, {}},
                 {"22/24 lock + unlock", &lock_slots, {}, {}, {}, {}, {}},
                 {"20/21 share + unshare", &share_slots, {}, {}, {}, {}, {}}};
    for (int round = 0; round < rounds; ++round) {
        // Every other round runs the loads in reverse order, so that a drift
        // of the machine's speed within a round favours none of them.
        for (int i = 0; i < 3; ++i) {
            Figures &f = loads[round % 2 == 0 ? i : 2 - i];
            double cpu0 = cpu_seconds(d.daemon);
            Result r = drive(udp.fd(), *f.slots, seconds);
            double cpu1 = cpu_seconds(d.daemon);
            f.rates.push_back(r.calls_per_second);
            f.cpu_us.push_back(r.calls ? (cpu1 - cpu0) * 1e6 / static_cast<double>(r.calls) : 0);
            f.retransmissions += r.retransmissions;
            f.refused += r.refused;
        }
        // The machine's speed drifts between rounds; a ratio is taken
        // between loads of the same round, measured right after each other.
        for (Figures &f : loads)
            f.ratios.push_back(loads[0].rates.back() > 0 ? f.rates.back() / loads[0].rates.back() : 0);
    }
    // One more pass of each load under perf (it slows the daemon, so the
    // rates above are taken without it).
    bool counted = false;
    for (Figures &f : loads) {
        InstructionCount count;
        count.start(d.daemon);
        Result r = drive(udp.fd(), *f.slots, seconds);
        auto [user, kernel] = count.stop();
        if (user > 0 && r.all_replies > 0) {
            counted = true;
            f.user_instr.push_back(user / static_cast<double>(r.all_replies));
            f.kernel_instr.push_back(kernel / static_cast<double>(r.all_replies));
        }
    }
    const double null_cpu = median(loads[0].cpu_us);

    std::printf("selkd lock benchmark, trace level 0, one UDP client, %d calls outstanding, %d rounds of %.1f s; %s\n",
                window, rounds, seconds, pinned.c_str());
    std::printf("table: %d owners, %d files, %d held entries (%d locks, %d shares); loaded in %.2f s, %d refused\n",
                owners, files, held, owners * locks_per_owner, owners * shares_per_owner, load_seconds, failed);
    std::printf("%-24s %10s %10s %8s %10s %8s %8s\n", "procedure", "calls/s", "pairs/s", "vs null", "cpu us/call",
                "vs null", "retrans");
    std::printf("(calls/s and cpu: medians of the rounds; vs null: median of the rounds' own ratios)\n");
    for (const Figures &f : loads) {
        double rate = median(f.rates), cpu = median(f.cpu_us);
        bool pairs = f.slots != &null_slots;
        std::printf("%-24s %10.0f %10s %8.2f %10.2f %8.2f %8ld\n", f.name, rate,
                    pairs ? std::to_string(static_cast<long>(rate / 2)).c_str() : "-", median(f.ratios), cpu,
                    null_cpu > 0 ? cpu / null_cpu : 0.0, f.retransmissions);
    }
    if (counted) {
        std::printf("daemon instructions per call (perf):\n");
        for (const Figures &f : loads) {
            double u = f.user_instr.empty() ? 0 : f.user_instr[0], k = f.kernel_instr.empty() ? 0 : f.kernel_instr[0];
            double u0 = loads[0].user_instr.empty() ? 0 : loads[0].user_instr[0];
            double k0 = loads[0].kernel_instr.empty() ? 0 : loads[0].kernel_instr[0];
            std::printf("  %-24s user %8.0f  kernel %8.0f  total %8.0f  total vs null %.2f\n", f.name, u, k, u + k,
                        u0 + k0 > 0 ? (u + k) / (u0 + k0) : 0.0);
        }
    }
    std::printf("calls/s per round:");
    for (const Figures &f : loads) {
        std::printf("  %s:", f.name);
        for (double r : f.rates)
            std::printf(" %.0f", r);
    }
    std::printf("\n");
    std::printf("lock path vs null per round:");
    for (double r : loads[1].ratios)
        std::printf(" %.2f", r);
    std::printf("\n");
    std::printf("refused during the runs: lock path %ld, share path %ld\n", loads[1].refused, loads[2].refused);
    std::printf("resident memory: %ld kB empty, %ld kB loaded: %.1f bytes per held entry\n", rss_empty, rss_loaded,
                static_cast<double>(rss_loaded - rss_empty) * 1024.0 / held);
    std::fflush(stdout);
    selkd_test::stop_selkd(d);
    selkd_test::stop_mount_standin(mountd);
    return failed == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    double seconds = argc > 1 ? std::atof(argv[1]) : 0.5;
    int window = argc > 2 ? std::atoi(argv[2]) : 16;
    int rounds = argc > 3 ? std::atoi(argv[3]) : 15;
    if (seconds <= 0 || window < 1 || window > 64 || rounds < 1) {
        std::fprintf(stderr, "usage: %s [seconds-per-measurement [window 1..64 [rounds]]]\n", argv[0]);
        return 2;
    }
    return sandbox::run([&] { return bench(seconds, window, rounds); });
}
