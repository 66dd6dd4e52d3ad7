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
// other round, and the median of the ratios taken within each round, with
// the CPU time per call of the daemon (user and system) and of the client
// and how busy each was over the measured time, which tells whose speed the
// rates show; then one pass of each load under perf for the daemon's
// instructions and cycles per call, where the machine has those counters.
// The daemon and the client are pinned to the two CPUs that were idle the
// most when the run began.
//
//   build/tests/selkd_locks_bench [seconds-per-measurement [window [rounds]]]
//
// With SELKD_BENCH_PERF_RECORD=DIR each load is also profiled once with
// `perf record` into DIR/mM-loadL.data (measurement M, load L).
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

#include "lock_bench_driver.h"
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
// Where the owner's name ("DBnnn") sits in an unlock call and in a lock
// call: after the 40 bytes of the call header, the words before the owner
// (two and four) and its length word.
constexpr std::size_t db_owner_at[2] = {40 + 8 + 4, 40 + 16 + 4};
constexpr std::size_t db_owner_length = 5;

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
        // The calls are made once per slot and changed in place for each
        // lock: its owner's name and its offset.
        for (int s = 0; s < window; ++s) {
            const long n = target, w = window;
            Slot &slot = oldest.slots[static_cast<std::size_t>(s)];
            slot.cycle = {unlock_call(db_owner(s), db_file, db_offset(s), 8),
                          lock_call(db_owner(s), db_file, db_offset(s), 8)};
            for (std::size_t c = 0; c < 2; ++c)
                if (std::memcmp(slot.cycle[c].data() + db_owner_at[c], db_owner(s).data(), db_owner_length) != 0) {
                    std::fprintf(stderr, "the owner's name is not where the benchmark changes it\n");
                    std::exit(1);
                }
            slot.patch = [s, n, w](std::uint64_t step, wire::Bytes &call) {
                const long k = (s + static_cast<long>(step / 2) * w) % n;
                const int o = static_cast<int>(k % db_owners);
                unsigned char *name = call.data() + db_owner_at[step % 2];
                name[2] = static_cast<unsigned char>('0' + o / 100);
                name[3] = static_cast<unsigned char>('0' + o / 10 % 10);
                name[4] = static_cast<unsigned char>('0' + o % 10);
                // Offset and length are the last two words of both calls.
                put32(call, call.size() - 8, db_offset(k));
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
    // From eight more PCs: one address may hold a sixteenth of the tables'
    // ceiling.
    long bad = 0;
    constexpr int big_pcs = 8;
    for (int pc = 0; pc < big_pcs; ++pc) {
        const std::string address = "127.0.2." + std::to_string(pc + 1);
        sandbox::add_address(address + "/8");
        wire::Udp loader("127.0.0.1", d.port, address);
        setsockopt(loader.fd(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        const long from = rest * pc / big_pcs, to = rest * (pc + 1) / big_pcs;
        bad += load(loader.fd(), to - from, [from](long i) {
            const long j = from + i;
            std::string owner = pc_name(owners + static_cast<int>(j % new_owners));
            int file = static_cast<int>(j % big_files);
            if (j % 2 == 0)
                return lock_call(owner, file, 10000000u + static_cast<std::uint32_t>(j) * 16, 8);
            return share_call(lockwire::proc_share, owner, file);
        });
    }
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
