// Benchmark (not a test): both daemons in one sandbox and one run.  While
// four PCs keep logging in (yescrypt accounts, one call outstanding each),
// another PC's quarnd NULL and selkd lock or unlock (alternately), alone and
// during the logins: p50 / p99 latency and calls per second with one call
// outstanding.  Then quarnd's logins per second with the daemon bound to 1,
// 2 and 4 CPUs (its worker threads are as many as its CPUs), and another
// PC's NULL while a print command never ends.  Every figure is measured in
// rounds that alternate the order of the workloads; ratios are the median
// of the per-round ratios.  Each party runs on CPUs of its own, the least
// busy ones of this process's when the run starts: the daemon on four,
// which its four busy workers fill (the login phases are repeated with it on
// eight, as many as its most worker threads), the four logging PCs (threads
// of this process) on two, the other PC (the thread that measures) on one.
// The last table holds every figure beside its target.
//
//   build/bench/slow_requests_bench [seconds-per-measurement] [rounds]
#include <crypt.h>
#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "auth_it_support.h"
#include "quarnd_client.h"
#include "selkd_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// The result of one timed window. Failed calls are not left out of the rate or the percentiles:
// measure() times them like the others, so a call that waits for a reply in vain raises p99.
struct Figures {
    double rate = 0;   // calls per second
    double p50 = 0, p99 = 0;
    long failures = 0;
};

// Works on its own copy of the samples, because it sorts them and callers such as measure() ask
// for several percentiles of the same list.
double percentile(std::vector<double> v, double p)
{
    // Without this, size() - 1 below would wrap around on an empty list and the index would run
    // past the end.
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    // The index is p times the count, rounded down: 5 samples at 0.5 give index 2, the middle one,
    // and 200 samples at 0.99 give index 198. The min keeps p = 1 on the last element. Nothing is
    // interpolated.
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// With an even count this is the upper of the two middle values, not their mean: for two rounds it
// is the larger one.
double median(std::vector<double> v)
{
    return percentile(std::move(v), 0.5);
}

// The largest value, so it suits figures where more is worse, such as latency. An empty list gives
// 0, as percentile() does.
double worst(const std::vector<double> &v)
{
    return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

// Runs `one` (one call; false on failure) for `seconds`, one at a time.
Figures measure(double seconds, const std::function<bool()> &one)
{
    Figures f;
    std::vector<double> ms;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    // The deadline is looked at between calls, so the last call may run past it. That is why the
    // rate below divides by the time really elapsed and not by `seconds`.
    while (Clock::now() < end) {
        const auto t = Clock::now();
        // A failure is counted and its time is still recorded below, so failures show up in the
        // latency figures too.
        if (!one())
            ++f.failures;
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    f.rate = static_cast<double>(ms.size()) / elapsed;
    f.p50 = percentile(ms, 0.5);
    f.p99 = percentile(ms, 0.99);
    return f;
}

// ---- CPUs -------------------------------------------------------------------

std::vector<int> allowed_cpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> out;
    // Pid 0 means the calling thread. If the call fails the list stays empty, since the set holds
    // nothing usable.
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &set))
                out.push_back(cpu);
    return out;
}

// Busy and total ticks per CPU from /proc/stat, and the ticks that the
// hypervisor gave to others (steal).
std::vector<std::pair<long long, long long>> cpu_ticks(std::vector<long long> *stolen = nullptr)
{
    // One slot for every possible CPU number, so callers index by CPU directly. CPUs that the
    // kernel does not list keep {0, 0}.
    std::vector<std::pair<long long, long long>> out(CPU_SETSIZE, {0, 0});
    if (stolen)
        stolen->assign(CPU_SETSIZE, 0);
    std::ifstream in("/proc/stat");
    std::string line;
    while (std::getline(in, line)) {
        // Keeps "cpu0", "cpu1" and so on. The summary line for all CPUs has a space after "cpu",
        // and the other lines of the file do not begin with "cpu".
        if (line.rfind("cpu", 0) != 0 || line.size() < 4 || line[3] == ' ')
            continue;
        std::istringstream fields(line.substr(3));
        int cpu;
        // The later fields start at zero so that a line that ends after the idle column still
        // gives defined sums.
        long long user, nice, system, idle, iowait = 0, irq = 0, softirq = 0, steal = 0;
        fields >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
        if (cpu < 0 || cpu >= CPU_SETSIZE)
            continue;
        // Stolen ticks count as busy, because a CPU that the hypervisor takes away is no use to
        // the benchmark. Waiting for I/O counts as idle and enters only the total below.
        const long long busy = user + nice + system + irq + softirq + steal;
        out[static_cast<size_t>(cpu)] = {busy, busy + idle + iowait};
        if (stolen)
            (*stolen)[static_cast<size_t>(cpu)] = steal;
    }
    return out;
}

// The allowed CPUs, least busy over one second first.
std::vector<int> cpus_by_idleness(const std::vector<int> &allowed, std::vector<double> &busy_share)
{
    // The counters grow from boot on, so a single reading says nothing about the present load; the
    // difference of two readings does.
    const auto before = cpu_ticks();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto after = cpu_ticks();
    std::vector<std::pair<double, int>> ranked;
    for (int cpu : allowed) {
        const auto c = static_cast<size_t>(cpu);
        const double total = static_cast<double>(after[c].second - before[c].second);
        const double busy = static_cast<double>(after[c].first - before[c].first);
        // If no tick passed between the readings, the share is taken as 0 instead of dividing by
        // zero.
        ranked.push_back({total > 0 ? busy / total : 0, cpu});
    }
    // Pairs compare by busy share first and then by CPU number, so equally idle CPUs come out in
    // ascending order.
    std::stable_sort(ranked.begin(), ranked.end());
    std::vector<int> out;
    // busy_share is filled in the same order as the result: its element i belongs to the CPU at
    // element i, not to CPU number i.
    busy_share.clear();
    for (const auto &r : ranked) {
        out.push_back(r.second);
        busy_share.push_back(r.first);
    }
    return out;
}

// Affects the calling thread alone. Threads and processes that it starts later inherit the mask;
// threads already running keep theirs.
void pin_this_thread(const std::vector<int> &cpus)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus)
        CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
}

// Runs `body` with this thread (and what it starts) bound to `cpus`.
template <typename F> auto bound_to(const std::vector<int> &cpus, F body)
{
    // The old mask is put back after `body`, but a child process started inside inherited the
    // narrow one through fork and exec and keeps it. That is how a daemon ends up on its own CPUs
    // while this thread goes back to its own.
    cpu_set_t saved;
    sched_getaffinity(0, sizeof saved, &saved);
    pin_this_thread(cpus);
    // The result is held in a variable so that the mask can be restored before returning, hence
    // `body` must return a value and cannot be void.
    auto result = body();
    sched_setaffinity(0, sizeof saved, &saved);
    return result;
}

// Joins the numbers with commas for the printed report: {2, 5, 7} gives "2,5,7", and an empty list
// gives an empty string.
std::string list(const std::vector<int> &cpus)
{
    std::string s;
    for (int cpu : cpus)
        s.append(s.empty() ? "" : ",").append(std::to_string(cpu));
    return s;
}

// The first three fields of the file are the load averages over 1, 5 and 15 minutes; the rest of
// the line is ignored.
std::string loadavg()
{
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// ---- The logging PCs ------------------------------------------------------------

// Four PCs calling `login` in a loop until stopped, each in its own thread
// bound to `cpus`.
class Loggers {
public:
    // Every thread gets its own copy of `cpus` and `login`, but whatever `login` captured by
    // reference, such as the sockets, must live until stop() has returned. stop() must be called
    // before the object goes away, because destroying a std::thread that has not been joined ends
    // the process.
    Loggers(const std::vector<int> &cpus, const std::function<bool(int pc)> &login)
    {
        for (int pc = 0; pc < 4; ++pc)
            threads_.emplace_back([this, cpus, login, pc] {
                // Replaces the mask inherited from the constructing thread. Without it the four
                // PCs would share the CPU of the thread that measures and spoil its latencies.
                pin_this_thread(cpus);
                // Times are gathered in a list private to the thread and merged once at the end,
                // so the threads never wait for each other's lock between logins.
                std::vector<double> ms;
                while (!stop_.load()) {
                    const auto t = Clock::now();
                    if (login(pc))
                        done_.fetch_add(1);
                    else
                        failed_.fetch_add(1);
                    // Failed logins are timed as well, so they weigh on login_ms().
                    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
                }
                std::lock_guard<std::mutex> hold(lock_);
                ms_.insert(ms_.end(), ms.begin(), ms.end());
            });
        // The clock starts once all four threads have been created; stop() measures from here.
        start_ = Clock::now();
    }
    // Stops them; returns logins per second.
    double stop()
    {
        // The count is read together with the clock, before the threads are told to stop. Logins
        // still under way then finish during the join and are left out, so they cannot inflate the
        // rate of a period that was already over.
        const long at_stop = done_.load();
        const double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
        stop_.store(true);
        // After the joins no thread writes to ms_ any more, which is why login_ms() may read it
        // without the lock.
        for (std::thread &t : threads_)
            t.join();
        return static_cast<double>(at_stop) / elapsed;
    }
    // Exact once stop() has returned; before that, the threads may still be adding to it.
    long failed() const { return failed_.load(); }
    // The time of one login as its PC saw it, median; after stop().
    double login_ms() const { return median(ms_); }

private:
    std::mutex lock_;
    std::vector<double> ms_;
    // The threads use the members declared below. They are started in the constructor's body, when
    // all members are already initialised, so moving the start into the initialiser list would
    // break this.
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_{false};
    std::atomic<long> done_{0}, failed_{0};
    Clock::time_point start_;
};

std::string pc_address(int pc)
{
    return "127.0.0." + std::to_string(10 + pc);
}

// The machine's own ceiling: checks per second of `hash` with crypt_rn in
// one thread per CPU of `cpus`, each bound to its CPU, for `seconds`.
double crypt_rate(const std::vector<int> &cpus, const std::string &password, const std::string &hash,
                  double seconds)
{
    std::atomic<bool> stop{false};
    std::atomic<long> done{0};
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int cpu : cpus)
        threads.emplace_back([&, cpu] {
            // One thread per CPU, each fixed to its own, so the scheduler cannot put two checks on
            // one CPU and leave another idle.
            pin_this_thread({cpu});
            // crypt_rn keeps its working state here, so each thread needs its own, and it must be
            // zeroed before the first use.
            crypt_data data{};
            while (!stop.load()) {
                // The whole stored hash serves as the setting: crypt_rn takes the method, cost and
                // salt from its beginning. A matching password therefore reproduces the same
                // string, and only such results are counted. A null result means failure and must
                // be tested before the comparison.
                const char *out = crypt_rn(password.c_str(), hash.c_str(), &data, sizeof data);
                if (out != nullptr && hash == out)
                    done.fetch_add(1);
            }
        });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    // Read before the stop flag is raised, as in Loggers::stop(), so that checks finishing
    // afterwards do not count.
    const long at_stop = done.load();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    stop.store(true);
    for (std::thread &t : threads)
        t.join();
    return static_cast<double>(at_stop) / elapsed;
}

// ---- quarnd, started and stopped -------------------------------------------------

// The local UDP ports of the sockets that process `pid` holds.
std::set<uint16_t> udp_ports_of(pid_t pid)
{
    // Two views are joined by socket inode: the process's descriptor links say which sockets it
    // holds, and /proc/net/udp says which port belongs to which inode. The first step collects the
    // inodes.
    std::set<std::string> inodes;
    const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR *dir = opendir(fd_dir.c_str())) {
        while (dirent *e = readdir(dir)) {
            char target[128];
            // readlink does not terminate the string, so the length it returns is used below. The
            // entries "." and ".." are not links, fail here and are skipped.
            const ssize_t n = readlink((fd_dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
            if (n <= 0)
                continue;
            const std::string t(target, static_cast<size_t>(n));
            // The link reads like "socket:[12345]", 14 characters. Dropping the 8 before the
            // number and the closing bracket leaves 14 - 9 = 5 characters, "12345".
            if (t.rfind("socket:[", 0) == 0)
                inodes.insert(t.substr(8, t.size() - 9));
        }
        closedir(dir);
    }
    std::set<uint16_t> ports;
    std::ifstream in("/proc/net/udp");
    std::string line;
    // The first line holds the column titles.
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        // The inode is the tenth column when the line is split at blanks. The queue sizes and the
        // timer are pairs joined by a colon, so each pair is read as one word.
        f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        // The address is written in hexadecimal as address:port; "0100007F:1F90" gives port
        // 0x1F90, which is 8080.
        if (inodes.count(inode) && local.find(':') != std::string::npos)
            ports.insert(static_cast<uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16)));
    }
    return ports;
}

// Starts quarnd bound to `cpus` and returns it once the port that rpcbind
// gives for version 2 over UDP is one of this daemon's own sockets and a
// NULL call is answered there.  Until the new daemon has replaced it, the
// registration may still be the last daemon's, whose port nobody serves.
std::optional<quarnd_client::Daemon> start_quarnd(const std::vector<int> &cpus)
{
    using namespace quarnd_client;
    // The daemon inherits the CPU mask from this thread at its start, and the thread is back on
    // its own CPUs before it begins polling.
    auto d = bound_to(cpus, [] { return start_daemon(); });
    if (!d)
        return std::nullopt;
    const bool ready = sandbox::wait_until(
        [&] {
            // Asked again on each try, since the registration can change while the daemon is
            // starting. The ownership check comes before the NULL call, so a port left over from
            // an earlier daemon is turned down without waiting for an answer.
            const auto port = wire::pmap_getport(kProg, kV2, wire::IPPROTO_UDP_);
            if (!port || *port == 0 || !udp_ports_of(d->pid).count(static_cast<uint16_t>(*port)))
                return false;
            wire::Udp probe("127.0.0.1", static_cast<uint16_t>(*port), "127.0.0.3");
            const auto r = probe.call(kProg, kV2, 0, {}, 500);
            if (!r || !r->success())
                return false;
            // Callers connect to this port, so it is the one that has just answered and not an
            // earlier registration.
            d->udp_port = static_cast<uint16_t>(*port);
            return true;
        },
        std::chrono::seconds(10));
    if (!ready)
        return std::nullopt;
    return d;
}

// Waits for the process to be gone, so that the next daemon or the crypt_rn run does not share its
// CPUs with this one. The wait gives up after 5 seconds and does not report it.
void stop_quarnd(pid_t pid)
{
    kill(pid, SIGTERM);
    sandbox::wait_until([&] { return !sandbox::alive(pid); }, std::chrono::seconds(5));
}

// ---- Results -------------------------------------------------------------------

// One workload measured alone and during other work, round by round.
struct Paired {
    // Element i of both lists comes from the same round, whichever of the two ran first in it.
    // ratios() depends on this pairing.
    std::vector<Figures> alone, during;
    std::vector<double> logins;   // logins per second during each round

    // Dividing within a round cancels slow changes of the machine's speed from one round to the
    // next. For example, 9000 calls per second during the logins against 10000 alone give 0.9.
    std::vector<double> ratios() const
    {
        std::vector<double> r;
        for (size_t i = 0; i < alone.size() && i < during.size(); ++i)
            r.push_back(during[i].rate / alone[i].rate);
        return r;
    }
    // Picks one field out of every round's figures. The pointer to member lets the same function
    // serve p50, p99 and rate.
    static std::vector<double> of(const std::vector<Figures> &v, double Figures::*field)
    {
        std::vector<double> out;
        for (const Figures &f : v)
            out.push_back(f.*field);
        return out;
    }
    long failures() const
    {
        long n = 0;
        for (const Figures &f : alone)
            n += f.failures;
        for (const Figures &f : during)
            n += f.failures;
        return n;
    }
};

// Prints one workload's table. Login failures are passed in separately because Paired counts only
// the failures of the measured calls.
void print_paired(const char *what, const Paired &p, const char *during_label, long login_failures)
{
    std::printf("\n%s\n", what);
    std::printf("  %-34s %18s %18s\n", "", "alone", during_label);
    std::printf("  %-34s %7.3f / %6.3f ms %7.3f / %6.3f ms\n", "p50 / p99 (median of rounds)",
                median(Paired::of(p.alone, &Figures::p50)), median(Paired::of(p.alone, &Figures::p99)),
                median(Paired::of(p.during, &Figures::p50)), median(Paired::of(p.during, &Figures::p99)));
    std::printf("  %-34s %18.3f %18.3f\n", "worst p99 of any round, ms", worst(Paired::of(p.alone, &Figures::p99)),
                worst(Paired::of(p.during, &Figures::p99)));
    std::printf("  %-34s %18.0f %18.0f\n", "calls per second, one client", median(Paired::of(p.alone, &Figures::rate)),
                median(Paired::of(p.during, &Figures::rate)));
    // This is the median of the per-round ratios, so it need not equal the quotient of the two
    // median rates printed just above.
    std::printf("  %-34s %37.2f\n", "rate during / alone (median)", median(p.ratios()));
    // Empty for the print command phase, which has no logging PCs, so the line is dropped there.
    if (!p.logins.empty())
        std::printf("  %-34s %37.1f\n", "logins per second (median)", median(p.logins));
    std::printf("  failed calls: %ld; failed logins: %ld\n", p.failures(), login_failures);
}

// One row of the last table. The strings are for display only and `met` is decided where the row
// is added. A row with an empty target is there for information, and its `met` is not printed.
struct Target {
    std::string what;
    std::string measured;
    std::string target;
    bool met;
};

// The format must take exactly one double. Results longer than 63 characters are cut off.
std::string fmt(const char *format, double value)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, format, value);
    return buf;
}

} // namespace

// The body returns 1 as soon as a daemon fails to start. A missed target does not change its
// result: it returns 0 and the table says NO.
int main(int argc, char **argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    return sandbox::run([seconds, rounds] {
        using namespace quarnd_client;
        std::vector<Target> targets;

        // ---- CPUs for each party -------------------------------------------
        const std::vector<int> allowed = allowed_cpus();
        std::vector<double> busy;
        // Ranked before this thread is pinned and before any workload starts, so the shares show
        // the load of other programs and not the benchmark's own.
        const std::vector<int> ranked = cpus_by_idleness(allowed, busy);
        // The daemon gets 4 CPUs, which its 4 busy workers fill; a second
        // run of the login phases gives it as many as its most worker
        // threads (8), as on a host of 8 CPUs or more.
        std::vector<int> wide_cpus, daemon_cpus, logger_cpus, other_cpus;
        // The parties need the daemon's CPUs plus one for the measuring PC and two for the logging
        // PCs: 8 + 3 = 11 for the wide run, 4 + 3 = 7 for the narrow one. With 7 to 10 CPUs both
        // sets are the same four, and the wide phases are skipped later.
        const size_t wide = ranked.size() >= 11 ? 8 : 4;
        if (ranked.size() >= wide + 3) {
            // With 11 CPUs, ranks 0 to 7 go to the wide daemon, rank 8 to the measuring PC and
            // ranks 9 and 10 to the logging PCs. The narrow daemon takes ranks 0 to 3 of the wide
            // set, so the daemon has the idlest CPUs in both cases.
            wide_cpus.assign(ranked.begin(), ranked.begin() + static_cast<long>(wide));
            daemon_cpus.assign(ranked.begin(), ranked.begin() + 4);
            other_cpus.assign(ranked.begin() + static_cast<long>(wide), ranked.begin() + static_cast<long>(wide) + 1);
            logger_cpus.assign(ranked.begin() + static_cast<long>(wide) + 1,
                               ranked.begin() + static_cast<long>(wide) + 3);
        } else {
            // Too few CPUs to keep the parties apart: all share them.
            wide_cpus = daemon_cpus = logger_cpus = other_cpus = ranked;
        }
        // From here on the sets are in numerical order, no longer by idleness. The phase that
        // varies the CPU count takes its CPUs from the front of daemon_cpus, so its order decides
        // which ones are used for 1 and 2.
        std::sort(wide_cpus.begin(), wide_cpus.end());
        std::sort(daemon_cpus.begin(), daemon_cpus.end());
        std::sort(logger_cpus.begin(), logger_cpus.end());
        double daemon_busy = 0;
        // `busy` is still in ranked order, so its first `wide` entries belong to the wide daemon's
        // CPUs although that list has been sorted since.
        for (size_t i = 0; i < std::min(wide, busy.size()); ++i)
            daemon_busy += busy[i];
        std::printf("CPUs: %zu (nproc), load average before: %s\n", allowed.size(), loadavg().c_str());
        std::printf("CPUs given: daemon %s (its 8-CPU runs on %s, busy %.0f%% on average in the second before), "
                    "the other PC %s, the 4 logging PCs %s; %d rounds of %.1f s\n",
                    list(daemon_cpus).c_str(), list(wide_cpus).c_str(), 100 * daemon_busy / static_cast<double>(wide), list(other_cpus).c_str(), list(logger_cpus).c_str(), rounds,
                    seconds);
        // Must come before the measurements. The threads of Loggers and crypt_rate() would inherit
        // this single CPU, so they pin themselves anew.
        pin_this_thread(other_cpus);   // this thread is the other PC
        std::vector<long long> steal_start;
        // The reading at the start of the run; the one at the end is compared with it to find the
        // share of stolen time.
        const auto ticks_start = cpu_ticks(&steal_start);

        auth_it::write_fixture();
        sandbox::write_file("/etc/printcap", "lp:\n");
        const std::string password = "Login Pass 9";
        // Each PC gets an account and an address of its own: pc0 to pc3 with user ids 6000 to
        // 6003. They share one group and one password.
        for (int pc = 0; pc < 4; ++pc) {
            sandbox::add_user({.name = "pc" + std::to_string(pc), .uid = static_cast<uid_t>(6000 + pc),
                               .gid = 6000, .password = password, .hash = sandbox::Hash::yescrypt});
            sandbox::add_address(pc_address(pc) + "/8");
        }
        sandbox::add_address("127.0.0.3/8");

        // Shared by all quarnd phases and raised from four threads at once. Each phase notes the
        // value at its start and reports the difference.
        std::atomic<long> login_failures{0};
        auto quarnd_login = [&](int pc, wire::Udp &udp) {
            const auto t = Clock::now();
            const auto reply = udp.call(kProg, kV2, kV2Login, login_v2_args("pc" + std::to_string(pc), password));
            // A login succeeds only if there is a reply, the call itself was accepted, the result
            // decodes and its status is 0.
            const auto r = reply && reply->success() ? parse_login_v2(reply) : std::nullopt;
            if (!r || r->status != 0) {
                // fetch_add returns the value before the addition, so the first three failures of
                // the whole run are printed and later ones are only counted. The temporary status
                // string lives until the end of the fprintf call, which makes its c_str() usable
                // there.
                if (login_failures.fetch_add(1) < 3)
                    std::fprintf(stderr, "login of pc%d: %s after %.0f ms\n", pc,
                                 !reply ? "no reply" : r ? ("status " + std::to_string(r->status)).c_str()
                                                          : "not decoded",
                                 std::chrono::duration<double, std::milli>(Clock::now() - t).count());
                return false;
            }
            return true;
        };

        // ---- quarnd: another PC's NULL while 4 PCs log in --------------------
        auto quarnd_during = [&](const std::vector<int> &cpus, Paired &q, long &q_login_failures) {
            // One daemon process serves all rounds of the phase, so "alone" and "during" compare
            // the same process and not two separate starts.
            const auto qd = start_quarnd(cpus);
            if (!qd) {
                std::fprintf(stderr, "quarnd did not start\n");
                return false;
            }
            // One socket per PC. Each is used by a single logging thread, so no locking is needed
            // and no thread can pick up another's reply.
            std::vector<std::unique_ptr<wire::Udp>> pcs;
            for (int pc = 0; pc < 4; ++pc)
                pcs.push_back(std::make_unique<wire::Udp>("127.0.0.1", qd->udp_port, pc_address(pc)));
            wire::Udp other("127.0.0.1", qd->udp_port, "127.0.0.3");
            auto null_call = [&] {
                const auto r = other.call(kProg, kV2, 0, {});
                return r && r->success();
            };
            const long failures_before = login_failures.load();
            for (int round = 0; round < rounds; ++round) {
                auto during = [&] {
                    // The threads use `pcs` by reference; the stop() below joins them before this
                    // function returns.
                    Loggers l(logger_cpus, [&](int pc) { return quarnd_login(pc, *pcs[pc]); });
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));   // all four under way
                    q.during.push_back(measure(seconds, null_call));
                    // Stopped only after the measurement, so the logins go on for the whole of it.
                    // The login rate covers the 200 ms of run-up as well.
                    q.logins.push_back(l.stop());
                };
                // Even rounds measure alone first, odd rounds last, so an effect of the order,
                // such as a machine warming up, does not always favour the same side.
                if (round % 2 == 0) {
                    q.alone.push_back(measure(seconds, null_call));
                    during();
                } else {
                    during();
                    q.alone.push_back(measure(seconds, null_call));
                }
            }
            // All logging threads have been joined by now, so the difference is final.
            q_login_failures = login_failures.load() - failures_before;
            stop_quarnd(qd->pid);
            return true;
        };
        Paired q, q_wide;
        long q_login_failures = 0, q_wide_login_failures = 0;
        if (!quarnd_during(daemon_cpus, q, q_login_failures))
            return 1;
        print_paired("quarnd over UDP: another PC's NULL while 4 PCs log in (yescrypt); "
                     "the daemon on 4 CPUs, 4 worker threads",
                     q, "during logins", q_login_failures);

        // ---- quarnd: logins per second by CPUs (= worker threads) -------------
        const size_t sizes[] = {1, 2, 4};
        // The outer index follows `sizes`: 0 is one CPU, 1 is two and 2 is four. The inner index
        // is the round.
        std::vector<std::vector<double>> by_size(3), raw_by_size(3), login_ms_by_size(3);
        long scale_failures = 0;
        std::string pc0_hash;
        {
            const std::string shadow = sandbox::read_file("/etc/shadow").value_or("");
            // The leading line break ties the match to the start of a line, so a name that merely
            // ends in pc0 does not match. The 5 is the length of the search text, and the hash
            // runs from there to the next colon.
            const size_t at = shadow.find("\npc0:");
            if (at != std::string::npos)
                pc0_hash = shadow.substr(at + 5, shadow.find(':', at + 5) - at - 5);
        }
        if (daemon_cpus.size() >= 4) {
            const long failures_before = login_failures.load();
            for (int round = 0; round < rounds; ++round) {
                for (int k = 0; k < 3; ++k) {
                    // Even rounds go through 1, 2, 4 CPUs and odd rounds through 4, 2, 1.
                    const int index = round % 2 == 0 ? k : 2 - k;
                    // The sets are nested: the two-CPU run includes the CPU of the one-CPU run,
                    // and the four-CPU run includes both.
                    const std::vector<int> use(daemon_cpus.begin(),
                                               daemon_cpus.begin() + static_cast<long>(sizes[index]));
                    // Every size needs a new daemon, because the CPUs are handed over by
                    // inheritance at its start.
                    const auto d = start_quarnd(use);
                    if (!d) {
                        std::fprintf(stderr, "quarnd did not start on %zu CPUs\n", use.size());
                        return 1;
                    }
                    std::vector<std::unique_ptr<wire::Udp>> pcs;
                    for (int pc = 0; pc < 4; ++pc)
                        pcs.push_back(std::make_unique<wire::Udp>("127.0.0.1", d->udp_port, pc_address(pc)));
                    Loggers l(logger_cpus, [&](int pc) { return quarnd_login(pc, *pcs[pc]); });
                    // This thread only sleeps here; the logging PCs do the work and Loggers keeps
                    // the time.
                    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
                    by_size[static_cast<size_t>(index)].push_back(l.stop());
                    login_ms_by_size[static_cast<size_t>(index)].push_back(l.login_ms());
                    stop_quarnd(d->pid);
                    // Run after the daemon has been stopped and the logging threads joined, on the
                    // same CPUs and in the same round, so the checks do not compete with the
                    // daemon and the two rates can be compared.
                    raw_by_size[static_cast<size_t>(index)].push_back(crypt_rate(use, password, pc0_hash, seconds));
                }
            }
            scale_failures = login_failures.load() - failures_before;
        }
        std::vector<double> two, four, raw_two, raw_four;
        // Ratios to the one-CPU rate of the same round: 70 logins per second on four CPUs against
        // 20 on one give 3.5. If the phase was skipped the loop does not run, and the empty lists
        // later drop their rows from the table.
        for (size_t round = 0; round < by_size[0].size(); ++round) {
            two.push_back(by_size[1][round] / by_size[0][round]);
            four.push_back(by_size[2][round] / by_size[0][round]);
            raw_two.push_back(raw_by_size[1][round] / raw_by_size[0][round]);
            raw_four.push_back(raw_by_size[2][round] / raw_by_size[0][round]);
        }
        if (!by_size[0].empty()) {
            std::printf("\nquarnd logins per second (4 PCs, yescrypt) by the daemon's CPUs (= worker threads), "
                        "taken in order from %s\n", list(daemon_cpus).c_str());
            std::printf("  1 CPU: %.1f   2 CPUs: %.1f (x%.2f)   4 CPUs: %.1f (x%.2f)   "
                        "(medians; ratios per round); failed logins: %ld\n",
                        median(by_size[0]), median(by_size[1]), median(two), median(by_size[2]),
                        median(four), scale_failures);
            std::printf("  one login as its PC sees it, p50: 1 CPU: %.1f ms   2 CPUs: %.1f ms   4 CPUs: %.1f ms\n",
                        median(login_ms_by_size[0]), median(login_ms_by_size[1]), median(login_ms_by_size[2]));
            std::printf("  the same CPUs' own ceiling, crypt_rn of pc0's hash in one thread per CPU, no daemon, "
                        "in the same rounds:\n");
            std::printf("  1 CPU: %.1f   2 CPUs: %.1f (x%.2f)   4 CPUs: %.1f (x%.2f)\n", median(raw_by_size[0]),
                        median(raw_by_size[1]), median(raw_two), median(raw_by_size[2]), median(raw_four));
            // Milliseconds per check. Four threads finish four checks at a time, hence 4000: 80
            // checks per second on four CPUs are 50 ms each, the same as 20 per second on one. A
            // higher figure for four CPUs means that the checks slow each other down.
            std::printf("  one check alone: 1 CPU: %.1f ms   4 CPUs: %.1f ms\n", 1000 / median(raw_by_size[0]),
                        4000 / median(raw_by_size[2]));
        } else {
            std::printf("\nquarnd logins by CPUs: skipped, fewer than 7 CPUs\n");
        }

        // ---- quarnd: another PC's NULL while a print command never ends -------
        Paired h;
        std::vector<double> answered_after;
        std::vector<int> hung_status;
        long left_running = 0;
        {
            // Never exits by itself, so its end must come from outside.
            sandbox::write_file("/usr/local/libexec/bench-hang", "#!/bin/sh\nwhile :; do sleep 1; done\n", 0755);
            // Written before this phase's daemon starts and removed after it stops, so the selkd
            // and wide quarnd phases run without the hanging printer.
            sandbox::write_file("/etc/quarnd.conf", "printer hang - /usr/local/libexec/bench-hang $FILE\n");
            sandbox::make_dirs("/var/spool/quarn", 01777);
            const auto hd = start_quarnd(daemon_cpus);
            if (!hd) {
                std::fprintf(stderr, "quarnd did not start with the hang printer\n");
                return 1;
            }
            // The print request and the measured NULL calls use different sockets and addresses,
            // so the unanswered request does not hold up the client side of the others.
            wire::Udp stuck("127.0.0.1", hd->udp_port, pc_address(0));
            wire::Udp other("127.0.0.1", hd->udp_port, "127.0.0.3");
            auto null_call = [&] {
                const auto r = other.call(kProg, kV2, 0, {});
                return r && r->success();
            };
            // Fewer rounds than elsewhere, because each one waits for the hung request to be
            // answered, but at least two: 5 rounds give 2, and so does 1.
            for (int round = 0; round < std::max(2, rounds / 2); ++round) {
                wire::Writer dir;
                dir.string("pcb").string("hang").string("c");
                stuck.call(kProg, kV2, 2, dir.bytes());
                const std::string file = "hang" + std::to_string(round) + ".txt";
                sandbox::write_file("/var/spool/quarn/pcb/" + file, "never printed\n", 0644);
                // The file is given to user 6000, pc0, who is the user named in the print request
                // below.
                if (chown(("/var/spool/quarn/pcb/" + file).c_str(), 6000, 6000) != 0)
                    std::perror("chown");
                h.alone.push_back(measure(seconds, null_call));
                wire::Writer w;
                w.string("pcb").string("hang").string("pc0").string(file).string("").i32(7).string("c");
                // A number of its own for each round, 9000, 9001 and so on, by which the loop
                // below recognises the answer to this request.
                const uint32_t xid = 9000 + static_cast<uint32_t>(round);
                const auto sent = Clock::now();
                // Sent without waiting, since the answer is not due until the command has ended
                // and the NULL calls must be measured before that.
                stuck.send(wire::build_call(xid, kProg, kV2, 3, w.bytes()));
                std::this_thread::sleep_for(std::chrono::milliseconds(200));   // the command is running
                // Three times the usual length for more samples, but at most 8 seconds: with the
                // 200 ms before it, the window closes ahead of the 10 seconds after which the
                // answer is expected. The default of 2 gives 6 seconds.
                h.during.push_back(measure(std::min(seconds * 3, 8.0), null_call));
                // Both stay -1 if no answer comes, which fails the checks of the last table.
                double after = -1;
                int status = -1;
                // Replies with another number are passed over and the wait begins again; the loop
                // ends with the right reply or when receive() returns nothing.
                for (;;) {
                    const auto bytes = stuck.receive(20000);
                    if (!bytes)
                        break;
                    const auto reply = wire::parse_reply(*bytes);
                    if (reply && reply->xid == xid && reply->success()) {
                        wire::Reader r(reply->results);
                        status = r.i32();
                        after = std::chrono::duration<double>(Clock::now() - sent).count();
                        break;
                    }
                }
                answered_after.push_back(after);
                hung_status.push_back(status);
                // The command and what it started are gone.
                sandbox::wait_until([] { return sandbox::pids_of("bench-hang").empty(); }, std::chrono::seconds(2));
                // Counts the processes still there after the two seconds of grace, summed over the
                // rounds. A single survivor in one round is enough to miss the target.
                left_running += static_cast<long>(sandbox::pids_of("bench-hang").size());
            }
            stop_quarnd(hd->pid);
            sandbox::remove_all("/etc/quarnd.conf");
        }
        print_paired("quarnd over UDP: another PC's NULL while a print command never ends",
                     h, "during the command", 0);
        std::string answers;
        for (size_t i = 0; i < answered_after.size(); ++i)
            answers += fmt(" %.2f s", answered_after[i]) + " (status " + std::to_string(hung_status[i]) + ")";
        std::printf("  the hung print request answered after:%s; status 4 is failed; "
                    "commands left running: %ld\n", answers.c_str(), left_running);

        // ---- selkd: another PC's lock or unlock while 4 PCs authenticate -------
        auto selkd_during = [&](const std::vector<int> &cpus, Paired &s, long &s_login_failures) {
            // Started before selkd and stopped after it, so it is there for the daemon's whole
            // life.
            selkd_test::MountStandin mountd = selkd_test::start_mount_standin({});
            selkd_test::Selkd sd = bound_to(cpus, [] { return selkd_test::start_selkd({selkd_test::kSpool}); });
            if (!sd.registered) {
                std::fprintf(stderr, "selkd did not start: %s%s\n", sd.out.c_str(), sd.err.c_str());
                return false;
            }
            const uint32_t own = auth_it::ip(sandbox::kHostAddress);
            std::vector<std::unique_ptr<wire::Udp>> pcs;
            for (int pc = 0; pc < 4; ++pc)
                pcs.push_back(std::make_unique<wire::Udp>("127.0.0.1", sd.port, pc_address(pc)));
            // Counts this phase's failed logins only, so unlike login_failures it needs no value
            // from before to subtract.
            std::atomic<long> failed{0};
            auto selkd_auth = [&](int pc) {
                const auto a = auth_it::parse_auth(pcs[static_cast<size_t>(pc)]->call(
                    selkd_test::kProgram, selkd_test::kVersion, 3,
                    auth_it::auth_args(own, 1, "lpt1", auth_it::credentials("pc" + std::to_string(pc), password))));
                if (a.answered && a.status == 0)
                    return true;
                failed.fetch_add(1);
                return false;
            };
            wire::Udp other("127.0.0.1", sd.port, "127.0.0.3");
            const wire::Bytes handle(32, 0x42);
            wire::Writer lock_w, unlock_w;
            // Both argument lists name the same caller, handle and closing numbers, so that each
            // unlock refers to what the lock before it took. Changing one without the other would
            // break the pair.
            lock_w.i32(0).i32(1).i32(0).i32(0).string("PC3").opaque(handle).opaque({}).i32(0).u32(100).u32(10);
            unlock_w.i32(0).i32(1).string("PC3").opaque(handle).opaque({}).i32(0).u32(100).u32(10);
            // A lock, then its unlock, and so on: each call is one figure.
            bool locked = false;
            auto lock_unlock = [&] {
                // The state lives outside the measurement and carries over from one window to the
                // next: if a window ends with a lock, the next begins with its unlock. It flips
                // whether or not the call succeeds.
                locked = !locked;
                const auto a = locked ? other.call(selkd_test::kProgram, selkd_test::kVersion, 22, lock_w.bytes())
                                      : other.call(selkd_test::kProgram, selkd_test::kVersion, 24, unlock_w.bytes());
                // Success means an accepted reply to the call; the lock status inside the result
                // is not decoded here.
                return a && a->success();
            };
            for (int round = 0; round < rounds; ++round) {
                auto during = [&] {
                    Loggers l(logger_cpus, selkd_auth);
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                    s.during.push_back(measure(seconds, lock_unlock));
                    s.logins.push_back(l.stop());
                };
                if (round % 2 == 0) {
                    s.alone.push_back(measure(seconds, lock_unlock));
                    during();
                } else {
                    during();
                    s.alone.push_back(measure(seconds, lock_unlock));
                }
            }
            // Read after the last round, when all logging threads have been joined.
            s_login_failures = failed.load();
            selkd_test::stop_selkd(sd);
            selkd_test::stop_mount_standin(mountd);
            return true;
        };
        Paired s, s_wide;
        long s_login_failures = 0, s_wide_login_failures = 0;
        if (!selkd_during(daemon_cpus, s, s_login_failures))
            return 1;
        print_paired("selkd: another PC's lock or unlock (alternately) while 4 PCs authenticate (yescrypt); "
                     "the daemon on 4 CPUs, 4 worker threads",
                     s, "during logins", s_login_failures);

        // ---- The same with the daemon on 8 CPUs, half of its workers idle ------
        if (wide_cpus.size() > daemon_cpus.size()) {
            // If quarnd does not start, selkd is not tried. Both results go to separate objects,
            // so the four-CPU figures used for the targets stay as they are.
            if (!quarnd_during(wide_cpus, q_wide, q_wide_login_failures) ||
                !selkd_during(wide_cpus, s_wide, s_wide_login_failures))
                return 1;
            const std::string on = " CPUs and as many worker threads";
            print_paired(("quarnd over UDP, the same with the daemon on " + std::to_string(wide_cpus.size()) + on).c_str(),
                         q_wide, "during logins", q_wide_login_failures);
            print_paired(("selkd, the same with the daemon on " + std::to_string(wide_cpus.size()) + on).c_str(),
                         s_wide, "during logins", s_wide_login_failures);
        }

        // ---- Every figure against its target ------------------------------------
        const double q_p99 = median(Paired::of(q.during, &Figures::p99));
        const double s_p99 = median(Paired::of(s.during, &Figures::p99));
        const double h_p99 = median(Paired::of(h.during, &Figures::p99));
        targets.push_back({"quarnd NULL p99 during logins (median of rounds; worst)",
                           fmt("%.3f ms", q_p99) + fmt("; %.3f", worst(Paired::of(q.during, &Figures::p99))),
                           "<= 1 ms", q_p99 <= 1.0});
        targets.push_back({"quarnd NULL rate during / alone", fmt("%.2f", median(q.ratios())), ">= 0.8",
                           median(q.ratios()) >= 0.8});
        targets.push_back({"selkd lock/unlock p99 during logins (median; worst)",
                           fmt("%.3f ms", s_p99) + fmt("; %.3f", worst(Paired::of(s.during, &Figures::p99))),
                           "<= 1 ms", s_p99 <= 1.0});
        targets.push_back({"selkd lock/unlock rate during / alone", fmt("%.2f", median(s.ratios())), ">= 0.8",
                           median(s.ratios()) >= 0.8});
        // Filled only if the wide phases ran. These rows have no target and are marked as met
        // merely to complete the row.
        if (!q_wide.during.empty()) {
            targets.push_back({"  (daemons on 8 CPUs: quarnd NULL p99; rate during / alone)",
                               fmt("%.3f ms", median(Paired::of(q_wide.during, &Figures::p99))) +
                                   fmt("; %.2f", median(q_wide.ratios())),
                               "", true});
            targets.push_back({"  (daemons on 8 CPUs: selkd p99; rate during / alone)",
                               fmt("%.3f ms", median(Paired::of(s_wide.during, &Figures::p99))) +
                                   fmt("; %.2f", median(s_wide.ratios())),
                               "", true});
        }
        if (!four.empty())
            targets.push_back({"quarnd logins/s, 4 workers on 4 CPUs / 1 CPU",
                               fmt("x%.2f", median(four)) + fmt(" (%.1f", median(by_size[2])) +
                                   fmt(" / %.1f)", median(by_size[0])),
                               ">= x3", median(four) >= 3.0});
        // Shown right below the daemon's own ratio: if crypt_rn alone does not reach x3 on this
        // machine, the daemon can hardly be expected to.
        if (!raw_four.empty())
            targets.push_back({"  (ceiling: crypt_rn alone, 4 threads on 4 CPUs / 1)", fmt("x%.2f", median(raw_four)),
                               "", true});
        targets.push_back({"quarnd NULL p99 while a command never ends (median; worst)",
                           fmt("%.3f ms", h_p99) + fmt("; %.3f", worst(Paired::of(h.during, &Figures::p99))),
                           "<= 1 ms", h_p99 <= 1.0});
        bool killed = left_running == 0;
        bool failed_status = true;
        for (size_t i = 0; i < answered_after.size(); ++i) {
            // Every round must be answered between 9.5 and 11 seconds: 10.02 passes, and the -1 of
            // an unanswered request fails.
            killed = killed && answered_after[i] >= 9.5 && answered_after[i] <= 11.0;
            failed_status = failed_status && hung_status[i] == 4;
        }
        targets.push_back({"hung command killed at 10 s (answered after; left running)",
                           fmt("%.2f s", worst(answered_after)) + "; " + std::to_string(left_running),
                           "10 s; 0", killed});
        // Shows the first round's status only, while the verdict covers all rounds, so a 4 can
        // stand beside NO.
        targets.push_back({"its request answers failed (status 4)", std::to_string(hung_status.empty() ? -1 : hung_status[0]),
                           "4", failed_status});
        // Adds up every phase, including the wide ones, which count 0 if they did not run. The
        // hung print requests are not in this sum; the two rows above judge them.
        const long all_failures = q.failures() + s.failures() + h.failures() + q_wide.failures() +
                                  s_wide.failures() + q_login_failures + s_login_failures + scale_failures +
                                  q_wide_login_failures + s_wide_login_failures;
        targets.push_back({"failed calls and logins, whole run", std::to_string(all_failures), "0", all_failures == 0});

        {
            // How much of the daemon's CPUs the hypervisor gave to others
            // during the run: the machine's own noise, beside the figures.
            std::vector<long long> steal_end;
            const auto ticks_end = cpu_ticks(&steal_end);
            double stolen = 0, total = 0;
            // Taken over the wide set, which contains the four CPUs of the narrow runs. 50 stolen
            // ticks out of 10000 give 0.5%.
            for (int cpu : wide_cpus) {
                const auto c = static_cast<size_t>(cpu);
                stolen += static_cast<double>(steal_end[c] - steal_start[c]);
                total += static_cast<double>(ticks_end[c].second - ticks_start[c].second);
            }
            std::printf("\nthe daemon's CPUs were stolen by the hypervisor for %.1f%% of the run\n",
                        total > 0 ? 100 * stolen / total : 0.0);
        }
        std::printf("\nTargets (nproc %zu; daemon on CPUs %s, other PC on %s, logging PCs on %s; load average now %s)\n",
                    allowed.size(), list(daemon_cpus).c_str(), list(other_cpus).c_str(), list(logger_cpus).c_str(),
                    loadavg().c_str());
        // The column widths must match those of the rows printed below, or the titles shift.
        std::printf("  %-58s %-22s %-9s %s\n", "figure", "measured", "target", "met");
        for (const Target &t : targets)
            std::printf("  %-58s %-22s %-9s %s\n", t.what.c_str(), t.measured.c_str(), t.target.c_str(),
                        t.target.empty() ? "" : t.met ? "yes" : "NO");
        return 0;
    });
}
