// Benchmark (not a test): selkd in a sandbox, loaded over UDP and driven
// from one client with a window of outstanding calls, with every figure
// taken from one run so that they can be compared with each other.  Stages,
// all in one daemon:
//   1. the 20,000-entry fixture (1,000 owners, 100 files, 10,000 locks and
//      10,000 shares): procedure 0, lock/unlock and share/unshare pairs;
//   2. one file of a shared database with 1,000, 10,000, 50,000 and 200,000
//      locks of 100 owners: procedure 0, a new owner's lock/unlock of a free
//      range, and the unlock (and lock again) of the file's oldest lock;
//   3. the table grown to 1,000,000 held entries over 10,000 owners:
//      procedure 0 and lock/unlock pairs again, and the resident memory per
//      held entry over the empty daemon;
//   4. a lock dump of that table (SIGUSR1) while procedure 0 is driven: how
//      long the dump takes and the longest wait for a reply meanwhile.
// Each measurement is rounds of the loads in turn, in reverse order every
// other round, and the median of the ratios taken within each round; then
// one pass of each load under perf for the daemon's instructions per call.
// The daemon and the client are pinned to the two CPUs that were idle the
// most when the run began.
//
//   build/tests/selkd_locks_bench [seconds-per-measurement [window [rounds]]]
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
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
constexpr int db_owners = 100;                 // owners of the database file's locks
constexpr int big_owners = 10000;              // owners of the 1,000,000-entry table
constexpr int big_files = 1000;
constexpr long big_entries = 1000000;
constexpr std::size_t cookie_at = 44;  // 40 header bytes, then the first argument word
constexpr std::size_t stat_at = 32;    // 24 reply header bytes, then 4 and the cookie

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
    h[0] = static_cast<unsigned char>(i >> 8);  // every file its own handle
    h[1] = static_cast<unsigned char>(i);
    h[17] = static_cast<unsigned char>(i * 2 + 1);  // spread over the buckets
    return h;
}

// The shared database file of stage 2.
const int db_file = 4000;

std::string pc_name(int i)
{
    char name[18];
    std::snprintf(name, sizeof name, "PC%04d", i);
    return name;
}

std::string db_name(int i)
{
    char name[18];
    std::snprintf(name, sizeof name, "DB%03d", i);
    return name;
}

wire::Bytes call_bytes(std::uint32_t proc, const wire::Bytes &args)
{
    return wire::build_call(0, lockwire::program, lockwire::version, proc, args);
}

// Cookies are unique over the whole run, so that no call is taken for a
// replay of another owner's or slot's call.
std::uint32_t next_cookie = 1;

// One slot of the window: a cycle of calls sent one after the other, each
// only when the previous one has been answered.  The calls are either
// prepared (`cycle`) or made on the way (`make`, given the slot's step).
struct Slot {
    std::vector<wire::Bytes> cycle;
    std::function<wire::Bytes(std::uint64_t)> make;
    bool has_cookie = true;
    std::uint64_t next = 0;
    wire::Bytes current;
};

struct Result {
    double calls_per_second = 0;
    long calls = 0, retransmissions = 0, refused = 0;
    long all_replies = 0;  // warm-up included
    double longest_wait = 0;  // seconds between two replies, at most
};

// Drives the window for `seconds` (after a short warm-up) and counts replies.
// `at_start` runs once the measurement has begun.
Result drive(int fd, std::vector<Slot> &slots, double seconds, const std::function<void()> &at_start = {})
{
    const std::uint32_t window = static_cast<std::uint32_t>(slots.size());
    static std::uint32_t serial = 1;
    auto prepare = [&](std::uint32_t s) {
        Slot &slot = slots[s];
        std::uint64_t step = slot.next++;
        slot.current = slot.make ? slot.make(step) : slot.cycle[step % slot.cycle.size()];
        put32(slot.current, 0, serial++ * window + s);
        if (slot.has_cookie)
            put32(slot.current, cookie_at, next_cookie++);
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
    // Let the last answers come in before the next measurement.
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 30) > 0)
        recv(fd, buf, sizeof buf, 0);
    r.calls_per_second = static_cast<double>(r.calls) / std::chrono::duration<double>(Clock::now() - start).count();
    return r;
}

// Sends calls 0..count-1 (made by `make`, cookie filled in here) with
// `window` outstanding, retransmitting lost ones; returns the number whose
// reply was missing or refused.
long load(int fd, long count, const std::function<wire::Bytes(long)> &make, int window = 64)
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
        put32(p.call, cookie_at, next_cookie++);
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

wire::Bytes lock_call(const std::string &owner, int file, std::uint32_t offset, std::uint32_t length)
{
    return call_bytes(lockwire::proc_lock, lockwire::lock_args(0, owner, lockwire::bytes(file_handle(file)), offset, length));
}

wire::Bytes unlock_call(const std::string &owner, int file, std::uint32_t offset, std::uint32_t length)
{
    return call_bytes(lockwire::proc_unlock,
                      lockwire::unlock_args(0, owner, lockwire::bytes(file_handle(file)), offset, length));
}

wire::Bytes share_call(std::uint32_t proc, const std::string &owner, int file)
{
    return call_bytes(proc, lockwire::share_args(0, owner, lockwire::bytes(file_handle(file)), 0, 1));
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

// One load of a measurement and its figures over the rounds.
struct Load {
    std::string name;
    std::vector<Slot> slots;
    bool pairs = true;
    std::vector<double> rates, ratios, cpu_us;
    long retransmissions = 0, refused = 0;
};

// Rounds of the loads in turn (the first is the reference, procedure 0),
// every other round in reverse order, so that a drift of the machine's
// speed favours none of them; prints the medians.
void measure(const char *title, int fd, pid_t daemon, std::vector<Load> &loads, double seconds, int rounds)
{
    const std::size_t n = loads.size();
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t i = 0; i < n; ++i) {
            Load &f = loads[round % 2 == 0 ? i : n - 1 - i];
            double cpu0 = cpu_seconds(daemon);
            Result r = drive(fd, f.slots, seconds);
            double cpu1 = cpu_seconds(daemon);
            f.rates.push_back(r.calls_per_second);
            f.cpu_us.push_back(r.calls ? (cpu1 - cpu0) * 1e6 / static_cast<double>(r.calls) : 0);
            f.retransmissions += r.retransmissions;
            f.refused += r.refused;
        }
        for (Load &f : loads)
            f.ratios.push_back(loads[0].rates.back() > 0 ? f.rates.back() / loads[0].rates.back() : 0);
    }
    // One more pass of each load under perf, which slows the daemon (so the
    // rates above are taken without it): instructions per call do not
    // depend on what else the machine runs.
    std::vector<std::pair<double, double>> instr;
    for (Load &f : loads) {
        InstructionCount count;
        count.start(daemon);
        Result r = drive(fd, f.slots, seconds);
        auto [user, kernel] = count.stop();
        double calls = static_cast<double>(std::max(r.all_replies, 1L));
        instr.push_back({user / calls, kernel / calls});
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
    for (std::size_t i = 1; i < n; ++i) {
        std::printf("  %s vs null per round:", loads[i].name.c_str());
        for (double r : loads[i].ratios)
            std::printf(" %.2f", r);
        std::printf("\n");
    }
    if (instr[0].first > 0) {
        const double null_total = instr[0].first + instr[0].second;
        for (std::size_t i = 0; i < n; ++i)
            std::printf("  daemon instructions per call, %-34s user %6.0f kernel %6.0f total vs null %.2f\n",
                        loads[i].name.c_str(), instr[i].first, instr[i].second,
                        (instr[i].first + instr[i].second) / null_total);
    }
    long retrans = 0;
    for (const Load &f : loads)
        retrans += f.retransmissions;
    std::printf("  null calls/s per round:");
    for (double r : loads[0].rates)
        std::printf(" %.0f", r);
    std::printf("\n  retransmissions: %ld\n", retrans);
    std::fflush(stdout);
}

Load null_load(int window)
{
    Load l;
    l.name = "0 (null)";
    l.pairs = false;
    l.slots.resize(static_cast<std::size_t>(window));
    for (Slot &s : l.slots) {
        s.has_cookie = false;
        s.cycle = {call_bytes(0, {})};
    }
    return l;
}

// A new owner per slot locks and unlocks a free range of the file(s).
Load new_owner_lock_load(int window, const std::function<int(int)> &file_of, const char *name)
{
    Load l;
    l.name = name;
    l.slots.resize(static_cast<std::size_t>(window));
    for (int s = 0; s < window; ++s) {
        char owner[18];
        std::snprintf(owner, sizeof owner, "bench-%02d", s);
        std::uint32_t offset = 0xF0000000u + static_cast<std::uint32_t>(s) * 100;
        l.slots[static_cast<std::size_t>(s)].cycle = {lock_call(owner, file_of(s), offset, 50),
                                                      unlock_call(owner, file_of(s), offset, 50)};
    }
    return l;
}

// Lock k of the database file: owner k % 100, bytes 16k to 16k + 7.
std::string db_owner(long k)
{
    return db_name(static_cast<int>(k % db_owners));
}
std::uint32_t db_offset(long k)
{
    return static_cast<std::uint32_t>(k) * 16;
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
    int big = 4 << 20;
    setsockopt(udp.fd(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    const int fd = udp.fd();

    const std::string pinned = pin_cpus(d.daemon);
    std::printf("selkd lock benchmark, trace level 0, one UDP client, %d calls outstanding, %d rounds of %.1f s; %s\n",
                window, rounds, seconds, pinned.c_str());
    std::printf("machine: %ld CPUs online; load average at start: %s", sysconf(_SC_NPROCESSORS_ONLN),
                sandbox::read_file("/proc/loadavg").value_or("?\n").c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long rss_empty = sandbox::rss_kb(d.daemon);
    long failed = 0, held = 0;

    // ---- 1: the 20,000-entry fixture ---------------------------------------
    Clock::time_point t0 = Clock::now();
    const long per_owner = locks_per_owner + shares_per_owner;
    failed += load(fd, owners * per_owner, [](long i) {
        int o = static_cast<int>(i / (locks_per_owner + shares_per_owner));
        int j = static_cast<int>(i % (locks_per_owner + shares_per_owner));
        if (j < locks_per_owner)
            return lock_call(pc_name(o), (o + j * 10) % files, static_cast<std::uint32_t>(o * 1000 + j * 10), 10);
        return share_call(lockwire::proc_share, pc_name(o), (o + j - locks_per_owner) % files);
    });
    held += owners * per_owner;
    std::printf("\nfixture: %d owners, %d files, %ld held entries; loaded in %.2f s, %ld refused\n", owners, files,
                held, std::chrono::duration<double>(Clock::now() - t0).count(), failed);
    {
        std::vector<Load> loads;
        loads.push_back(null_load(window));
        loads.push_back(new_owner_lock_load(window, [](int s) { return s % files; }, "22/24 lock + unlock"));
        Load sh;
        sh.name = "20/21 share + unshare";
        sh.slots.resize(static_cast<std::size_t>(window));
        for (int s = 0; s < window; ++s) {
            char owner[18];
            std::snprintf(owner, sizeof owner, "bench-%02d", s);
            sh.slots[static_cast<std::size_t>(s)].cycle = {share_call(lockwire::proc_share, owner, s % files),
                                                           share_call(lockwire::proc_unshare, owner, s % files)};
        }
        loads.push_back(std::move(sh));
        measure("stage 1: the 20,000-entry fixture", fd, d.daemon, loads, seconds, rounds);
    }

    // ---- 2: one database file with many locks -------------------------------
    long db_locks = 0;
    for (long target : {1000L, 10000L, 50000L, 200000L}) {
        t0 = Clock::now();
        const long from = db_locks;
        long bad = load(fd, target - from, [from](long i) {
            return lock_call(db_owner(from + i), db_file, db_offset(from + i), 8);
        });
        failed += bad;
        held += target - from;
        db_locks = target;
        char title[160];
        std::snprintf(title, sizeof title,
                      "stage 2: one file with %ld locks of %d owners (loaded %ld more in %.2f s, %ld refused)", target,
                      db_owners, target - from, std::chrono::duration<double>(Clock::now() - t0).count(), bad);
        std::vector<Load> loads;
        loads.push_back(null_load(window));
        loads.push_back(new_owner_lock_load(window, [](int) { return db_file; }, "22/24 new owner lock + unlock"));
        // Slot s releases the locks k = s, s + window, ... in turn, each
        // locked again at once: it goes to the head of the file's list, so
        // the locks released are always the file's oldest.
        Load oldest;
        oldest.name = "24/22 oldest unlock + lock again";
        oldest.slots.resize(static_cast<std::size_t>(window));
        for (int s = 0; s < window; ++s) {
            const long n = target, w = window;
            oldest.slots[static_cast<std::size_t>(s)].make = [s, n, w](std::uint64_t step) {
                long k = (s + static_cast<long>(step / 2) * w) % n;
                return step % 2 == 0 ? unlock_call(db_owner(k), db_file, db_offset(k), 8)
                                     : lock_call(db_owner(k), db_file, db_offset(k), 8);
            };
        }
        loads.push_back(std::move(oldest));
        measure(title, fd, d.daemon, loads, seconds, rounds);
    }

    // ---- 3: 1,000,000 held entries over 10,000 owners -----------------------
    // The owners not yet seen (PC1000 onwards) take the rest, half locks and
    // half shares, over 1,000 files.
    const long rest = big_entries - held;
    const int new_owners = big_owners - owners - db_owners;
    t0 = Clock::now();
    long bad = load(fd, rest, [](long j) {
        std::string owner = pc_name(owners + static_cast<int>(j % new_owners));
        int file = static_cast<int>(j % big_files);
        if (j % 2 == 0)
            return lock_call(owner, file, 10000000u + static_cast<std::uint32_t>(j) * 16, 8);
        return share_call(lockwire::proc_share, owner, file);
    });
    double big_load_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    failed += bad;
    held += rest;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long rss_loaded = sandbox::rss_kb(d.daemon);
    {
        char title[200];
        std::snprintf(title, sizeof title,
                      "stage 3: %ld held entries over %d owners, %d files (loaded %ld more in %.1f s, %.0f calls/s, %ld "
                      "refused)",
                      held, big_owners, big_files, rest, big_load_seconds, static_cast<double>(rest) / big_load_seconds,
                      bad);
        std::vector<Load> loads;
        loads.push_back(null_load(window));
        loads.push_back(new_owner_lock_load(window, [](int s) { return (s * 37) % big_files; }, "22/24 lock + unlock"));
        measure(title, fd, d.daemon, loads, seconds, rounds);
    }
    std::printf("  resident memory: %ld kB empty, %ld kB with %ld held entries: %.1f bytes per held entry\n", rss_empty,
                rss_loaded, held, static_cast<double>(rss_loaded - rss_empty) * 1024.0 / static_cast<double>(held));

    // ---- 4: the dump of that table, written between requests -----------------
    {
        const std::string dump = "/tmp/selklocks.dmp";
        std::vector<Slot> slots = null_load(window).slots;
        Clock::time_point signalled{}, first_change{}, last_change{};
        off_t last_size = -1;
        bool watching = true;
        std::thread watcher;
        Result r = drive(fd, slots, 4.0, [&] {
            // Signals the daemon and watches the file grow, from a thread,
            // while the calls go on.
            watcher = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                signalled = Clock::now();
                kill(d.daemon, SIGUSR1);
                struct stat st {};
                off_t before = stat(dump.c_str(), &st) == 0 ? st.st_size : -1;
                last_size = before;
                while (watching) {
                    if (stat(dump.c_str(), &st) == 0 && st.st_size != last_size) {
                        Clock::time_point now = Clock::now();
                        if (first_change == Clock::time_point{})
                            first_change = now;
                        last_change = now;
                        last_size = st.st_size;
                    }
                    std::this_thread::sleep_for(std::chrono::microseconds(500));
                }
            });
        });
        watching = false;
        if (watcher.joinable())
            watcher.join();
        auto ms = [](Clock::duration x) { return std::chrono::duration<double, std::milli>(x).count(); };
        std::printf("\nstage 4: lock dump of %ld held entries on SIGUSR1 while procedure 0 is driven for 4 s\n", held);
        std::printf("  dump file: %.1f MB, written from %.0f ms to %.0f ms after the signal (%.0f ms)\n",
                    static_cast<double>(last_size) / 1e6, ms(first_change - signalled), ms(last_change - signalled),
                    ms(last_change - first_change));
        std::printf("  procedure 0 meanwhile: %ld replies, %.0f calls/s over the 4 s, longest wait for a reply %.0f ms, "
                    "%ld retransmissions\n",
                    r.calls, r.calls_per_second, r.longest_wait * 1e3, r.retransmissions);
    }
    std::printf("\nload average at the end: %s", sandbox::read_file("/proc/loadavg").value_or("?\n").c_str());
    std::printf("refused or unanswered while loading: %ld\n", failed);
    std::fflush(stdout);
    selkd_test::stop_selkd(d);
    selkd_test::stop_mount_standin(mountd);
    return failed == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    double seconds = argc > 1 ? std::atof(argv[1]) : 0.2;
    int window = argc > 2 ? std::atoi(argv[2]) : 16;
    int rounds = argc > 3 ? std::atoi(argv[3]) : 41;
    if (seconds <= 0 || window < 1 || window > 64 || rounds < 1) {
        std::fprintf(stderr, "usage: %s [seconds-per-measurement [window 1..64 [rounds]]]\n", argv[0]);
        return 2;
    }
    return sandbox::run([&] { return bench(seconds, window, rounds); });
}
