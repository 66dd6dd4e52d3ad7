// Benchmark (not a test): both daemons in one sandbox, while four PCs keep
// logging in (yescrypt accounts) with one call outstanding each.  Prints,
// alone and during the logins, another PC's quarnd NULL and selkd lock +
// unlock (alternately): p50 / p99 latency and calls per second with one call outstanding;
// and the logins per second with the daemon bound to 1, 2 and 4 CPUs (its
// worker threads are as many as its CPUs).  Every figure is measured in
// rounds that alternate the order of the workloads; ratios are the median
// of the per-round ratios.  The CPUs used and the load are printed.
//
//   build/bench/slow_requests_bench [seconds-per-measurement] [rounds]
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "auth_it_support.h"
#include "quarnd_client.h"
#include "selkd_support.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
    double rate = 0;   // calls per second
    double p50 = 0, p99 = 0;
    long failures = 0;
};

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

double median(std::vector<double> v)
{
    return percentile(std::move(v), 0.5);
}

// Runs `one` (one call; false on failure) for `seconds`, one at a time.
Figures measure(double seconds, const std::function<bool()> &one)
{
    Figures f;
    std::vector<double> ms;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        const auto t = Clock::now();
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

// Four PCs calling `login` in a loop from their own addresses until stopped.
class Loggers {
public:
    explicit Loggers(const std::function<bool(int pc)> &login)
    {
        for (int pc = 0; pc < 4; ++pc)
            threads_.emplace_back([this, login, pc] {
                while (!stop_.load()) {
                    if (login(pc))
                        done_.fetch_add(1);
                    else
                        failed_.fetch_add(1);
                }
            });
        start_ = Clock::now();
    }
    // Stops them; returns logins per second.
    double stop()
    {
        const long at_stop = done_.load();
        const double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
        stop_.store(true);
        for (std::thread &t : threads_)
            t.join();
        return static_cast<double>(at_stop) / elapsed;
    }
    long failed() const { return failed_.load(); }

private:
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_{false};
    std::atomic<long> done_{0}, failed_{0};
    Clock::time_point start_;
};

std::string pc_address(int pc)
{
    return "127.0.0." + std::to_string(10 + pc);
}

std::string loadavg()
{
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

std::vector<int> allowed_cpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> out;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &set))
                out.push_back(cpu);
    return out;
}

// Runs `body` with this thread (and what it starts) bound to `cpus`.
template <typename F> auto bound_to(const std::vector<int> &cpus, F body)
{
    cpu_set_t saved, set;
    sched_getaffinity(0, sizeof saved, &saved);
    CPU_ZERO(&set);
    for (int cpu : cpus)
        CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
    auto result = body();
    sched_setaffinity(0, sizeof saved, &saved);
    return result;
}

std::string list(const std::vector<int> &cpus)
{
    std::string s;
    for (int cpu : cpus)
        s += (s.empty() ? "" : ",") + std::to_string(cpu);
    return s;
}

void print_table(const char *what, const std::vector<Figures> &alone,
                 const std::vector<Figures> &during, const std::vector<double> &logins,
                 const char *during_label = "during logins")
{
    std::vector<double> a50, a99, d50, d99, ar, dr, ratio;
    long failures = 0;
    for (size_t i = 0; i < alone.size(); ++i) {
        a50.push_back(alone[i].p50);
        a99.push_back(alone[i].p99);
        d50.push_back(during[i].p50);
        d99.push_back(during[i].p99);
        ar.push_back(alone[i].rate);
        dr.push_back(during[i].rate);
        ratio.push_back(during[i].rate / alone[i].rate);
        failures += alone[i].failures + during[i].failures;
    }
    std::printf("%s\n", what);
    std::printf("  %-34s %10s %16s\n", "", "alone", during_label);
    std::printf("  %-34s %5.3f / %5.3f ms  %6.3f / %6.3f ms\n", "another PC's call, p50 / p99",
                median(a50), median(a99), median(d50), median(d99));
    std::printf("  %-34s %10.0f %16.0f\n", "calls per second, one client", median(ar), median(dr));
    std::printf("  %-34s %27.2f\n", "rate during / alone (median)", median(ratio));
    if (!logins.empty())
        std::printf("  %-34s %27.1f\n", "logins per second (median)", median(logins));
    std::printf("  worst p99 of any round %s: %.3f ms; failed calls: %ld\n", during_label,
                *std::max_element(d99.begin(), d99.end()), failures);
}

// Ends a quarnd and removes its registrations, so that the next one started
// is not mistaken for it.
void stop_quarnd(pid_t pid)
{
    kill(pid, SIGTERM);
    sandbox::wait_until([&] { return !sandbox::alive(pid); }, std::chrono::seconds(5));
    wire::pmap_unset(quarnd_client::kProg, quarnd_client::kV1);
    wire::pmap_unset(quarnd_client::kProg, quarnd_client::kV2);
}

} // namespace

int main(int argc, char **argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    return sandbox::run([seconds, rounds] {
        using namespace quarnd_client;
        const std::vector<int> cpus = allowed_cpus();
        std::printf("CPUs %zu (nproc), load before: %s\n", cpus.size(), loadavg().c_str());
        auth_it::write_fixture();
        sandbox::write_file("/etc/printcap", "lp:\n");
        const std::string password = "Login Pass 9";
        for (int pc = 0; pc < 4; ++pc) {
            sandbox::add_user({.name = "pc" + std::to_string(pc), .uid = static_cast<uid_t>(6000 + pc),
                               .gid = 6000, .password = password, .hash = sandbox::Hash::yescrypt});
            sandbox::add_address(pc_address(pc) + "/8");
        }
        sandbox::add_address("127.0.0.3/8");

        // ---- quarnd ----
        const auto qd = start_daemon();
        if (!qd) {
            std::fprintf(stderr, "quarnd did not start\n");
            return 1;
        }
        auto quarnd_login = [&](int pc, wire::Udp &udp) {
            const auto t = Clock::now();
            const auto reply = udp.call(kProg, kV2, kV2Login, login_v2_args("pc" + std::to_string(pc), password));
            if (!reply || !reply->success()) {
                static std::atomic<int> told{0};
                if (told.fetch_add(1) < 3)
                    std::fprintf(stderr, "login of pc%d: %s after %.0f ms\n", pc,
                                 reply ? ("accept_stat " + std::to_string(reply->accept_stat)).c_str()
                                       : "no reply",
                                 std::chrono::duration<double, std::milli>(Clock::now() - t).count());
                return false;
            }
            const auto r = parse_login_v2(reply);
            return r && r->status == 0;
        };
        std::vector<std::unique_ptr<wire::Udp>> q_pcs;
        for (int pc = 0; pc < 4; ++pc)
            q_pcs.push_back(std::make_unique<wire::Udp>("127.0.0.1", qd->udp_port, pc_address(pc)));
        wire::Udp q_other("127.0.0.1", qd->udp_port, "127.0.0.3");
        auto q_null = [&] {
            const auto r = q_other.call(kProg, kV2, 0, {});
            return r && r->success();
        };
        std::vector<Figures> q_alone, q_during;
        std::vector<double> q_logins;
        for (int round = 0; round < rounds; ++round) {
            auto during = [&] {
                Loggers l([&](int pc) { return quarnd_login(pc, *q_pcs[pc]); });
                q_during.push_back(measure(seconds, q_null));
                q_logins.push_back(l.stop());
            };
            if (round % 2 == 0) {
                q_alone.push_back(measure(seconds, q_null));
                during();
            } else {
                during();
                q_alone.push_back(measure(seconds, q_null));
            }
        }
        print_table("quarnd over UDP: another PC's NULL while 4 PCs log in (yescrypt)", q_alone,
                    q_during, q_logins);
        std::printf("  the daemon's CPUs: %zu, its worker threads: %zu\n", cpus.size(),
                    std::min<size_t>(cpus.size(), 8));
        q_pcs.clear();
        stop_quarnd(qd->pid);

        // A print command that never ends: another PC's NULL meanwhile, and
        // when the hung request is answered.
        {
            sandbox::write_file("/usr/local/libexec/bench-hang", "#!/bin/sh\nwhile :; do sleep 1; done\n", 0755);
            sandbox::write_file("/etc/quarnd.conf", "printer hang - /usr/local/libexec/bench-hang $FILE\n");
            sandbox::make_dirs("/var/spool/quarn", 01777);
            const auto hd = start_daemon();
            if (!hd) {
                std::fprintf(stderr, "quarnd did not start with the hang printer\n");
                return 1;
            }
            wire::Udp stuck("127.0.0.1", hd->udp_port, pc_address(0));
            wire::Udp other("127.0.0.1", hd->udp_port, "127.0.0.3");
            auto null_call = [&] {
                const auto r = other.call(kProg, kV2, 0, {});
                return r && r->success();
            };
            std::vector<Figures> before, meanwhile;
            double answered_after = 0;
            int32_t hung_status = -1;
            for (int round = 0; round < std::min(rounds, 2); ++round) {
                wire::Writer dir;
                dir.string("pcb").string("hang").string("c");
                stuck.call(kProg, kV2, 2, dir.bytes());
                const std::string file = "hang" + std::to_string(round) + ".txt";
                sandbox::write_file("/var/spool/quarn/pcb/" + file, "never printed\n", 0644);
                if (chown(("/var/spool/quarn/pcb/" + file).c_str(), 6000, 6000) != 0)
                    std::perror("chown");
                before.push_back(measure(seconds, null_call));
                wire::Writer w;
                w.string("pcb").string("hang").string("pc0").string(file).string("").i32(7).string("c");
                const uint32_t xid = 9000 + static_cast<uint32_t>(round);
                const auto sent = Clock::now();
                stuck.send(wire::build_call(xid, kProg, kV2, 3, w.bytes()));
                meanwhile.push_back(measure(std::min(seconds * 3, 8.0), null_call));
                for (;;) {
                    const auto bytes = stuck.receive(20000);
                    if (!bytes)
                        break;
                    const auto reply = wire::parse_reply(*bytes);
                    if (reply && reply->xid == xid && reply->success()) {
                        wire::Reader r(reply->results);
                        hung_status = r.i32();
                        answered_after = std::chrono::duration<double>(Clock::now() - sent).count();
                        break;
                    }
                }
            }
            print_table("quarnd over UDP: another PC's NULL while a print command never ends", before,
                        meanwhile, {}, "during the command");
            std::printf("  the hung print request answered after %.1f s with status %d (4: failed)\n",
                        answered_after, hung_status);
            stop_quarnd(hd->pid);
            sandbox::remove_all("/etc/quarnd.conf");
        }

        // Logins per second with the daemon on 1, 2 and 4 CPUs, the last
        // four of those this process may use (the login clients run on the
        // others).
        if (cpus.size() >= 6) {
            const std::vector<int> daemon_cpus(cpus.end() - 4, cpus.end());
            std::vector<int> client_cpus(cpus.begin(), cpus.end() - 4);
            std::vector<std::vector<double>> by_size(3);
            const size_t sizes[] = {1, 2, 4};
            for (int round = 0; round < rounds; ++round) {
                for (int k = 0; k < 3; ++k) {
                    const size_t n = sizes[round % 2 == 0 ? k : 2 - k];
                    const std::vector<int> use(daemon_cpus.begin(), daemon_cpus.begin() + n);
                    const auto d = bound_to(use, [] { return start_daemon(); });
                    if (!d) {
                        std::fprintf(stderr, "quarnd did not start on %zu CPUs\n", n);
                        return 1;
                    }
                    const double rate = bound_to(client_cpus, [&] {
                        std::vector<std::unique_ptr<wire::Udp>> pcs;
                        for (int pc = 0; pc < 4; ++pc)
                            pcs.push_back(std::make_unique<wire::Udp>("127.0.0.1", d->udp_port, pc_address(pc)));
                        Loggers l([&](int pc) { return quarnd_login(pc, *pcs[pc]); });
                        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
                        return l.stop();
                    });
                    by_size[n == 1 ? 0 : n == 2 ? 1 : 2].push_back(rate);
                    stop_quarnd(d->pid);
                }
            }
            std::vector<double> two, four;
            for (int round = 0; round < rounds; ++round) {
                two.push_back(by_size[1][round] / by_size[0][round]);
                four.push_back(by_size[2][round] / by_size[0][round]);
            }
            std::printf("quarnd logins per second by CPUs (= worker threads), daemon on CPUs %s, clients on %s\n",
                        list(daemon_cpus).c_str(), list(client_cpus).c_str());
            std::printf("  1 CPU: %.1f   2 CPUs: %.1f (x%.2f)   4 CPUs: %.1f (x%.2f)   (medians; ratios per round)\n",
                        median(by_size[0]), median(by_size[1]), median(two), median(by_size[2]), median(four));
        } else {
            std::printf("quarnd logins by CPUs: skipped, fewer than 6 CPUs\n");
        }

        // ---- selkd ----
        selkd_test::MountStandin mountd = selkd_test::start_mount_standin({});
        selkd_test::Selkd sd = selkd_test::start_selkd({selkd_test::kSpool});
        if (!sd.registered) {
            std::fprintf(stderr, "selkd did not start: %s%s\n", sd.out.c_str(), sd.err.c_str());
            return 1;
        }
        const uint32_t own = auth_it::ip(sandbox::kHostAddress);
        std::vector<std::unique_ptr<wire::Udp>> s_pcs;
        for (int pc = 0; pc < 4; ++pc)
            s_pcs.push_back(std::make_unique<wire::Udp>("127.0.0.1", sd.port, pc_address(pc)));
        auto selkd_auth = [&](int pc) {
            const auto a = auth_it::parse_auth(s_pcs[pc]->call(
                selkd_test::kProgram, selkd_test::kVersion, 3,
                auth_it::auth_args(own, 1, "lpt1", auth_it::credentials("pc" + std::to_string(pc), password))));
            return a.answered && a.status == 0;
        };
        wire::Udp s_other("127.0.0.1", sd.port, "127.0.0.3");
        const wire::Bytes handle(32, 0x42);
        wire::Writer lock_w, unlock_w;
        lock_w.i32(0).i32(1).i32(0).i32(0).string("PC3").opaque(handle).opaque({}).i32(0).u32(100).u32(10);
        unlock_w.i32(0).i32(1).string("PC3").opaque(handle).opaque({}).i32(0).u32(100).u32(10);
        // A lock, then its unlock, and so on: each call is one figure.
        bool locked = false;
        auto lock_unlock = [&] {
            locked = !locked;
            const auto a = locked ? s_other.call(selkd_test::kProgram, selkd_test::kVersion, 22, lock_w.bytes())
                                  : s_other.call(selkd_test::kProgram, selkd_test::kVersion, 24, unlock_w.bytes());
            return a && a->success();
        };
        std::vector<Figures> s_alone, s_during;
        std::vector<double> s_logins;
        for (int round = 0; round < rounds; ++round) {
            auto during = [&] {
                Loggers l(selkd_auth);
                s_during.push_back(measure(seconds, lock_unlock));
                s_logins.push_back(l.stop());
            };
            if (round % 2 == 0) {
                s_alone.push_back(measure(seconds, lock_unlock));
                during();
            } else {
                during();
                s_alone.push_back(measure(seconds, lock_unlock));
            }
        }
        print_table("selkd: another PC's lock or unlock (alternately) while 4 PCs authenticate (yescrypt)",
                    s_alone, s_during, s_logins);
        selkd_test::stop_selkd(sd);
        std::printf("load after: %s\n", loadavg().c_str());
        return 0;
    });
}
