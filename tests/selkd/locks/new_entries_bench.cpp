// Benchmark (not a test): selkd in a sandbox filled with locks whose owner
// and file are each new (the costliest entry), then dumped on SIGUSR1 while
// another client runs lock and unlock pairs.  Prints the resident memory per
// lock over the empty daemon, and the largest gap between two replies of
// the pairs before the signal and while the dump is written; the dump must
// hold every lock, and `selk dump` must read it.
//
//   build/tests/selkd_new_entries_bench [locks, default 1000000]
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lock_bench_driver.h"
#include "lock_wire_requests.h"
#include "rpc.h"
#include "sandbox.h"
#include "selkd_support.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string dump_path = "/tmp/selklocks.dmp";
constexpr int loader_pcs = 16;

lockwire::Handle file_handle(long i)
{
    lockwire::Handle h{};
    for (int k = 0; k < 32; ++k)
        h[static_cast<std::size_t>(k)] = static_cast<unsigned char>(k * 7 + 3);
    for (int k = 0; k < 4; ++k)  // every lock its own file
        h[static_cast<std::size_t>(k)] = static_cast<unsigned char>(i >> (8 * k));
    h[17] = static_cast<unsigned char>(i);  // spread over the buckets
    return h;
}

std::string owner_name(long i)
{
    char name[18];
    std::snprintf(name, sizeof name, "N%07ld", i);
    return name;
}

wire::Bytes call_bytes(std::uint32_t proc, const wire::Bytes &args)
{
    return wire::build_call(0, lockwire::program, lockwire::version, proc, args);
}

struct stamp {
    bool exists = false;
    ino_t ino = 0;
    off_t size = 0;
};

stamp stamp_of(const std::string &path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return {};
    return {true, st.st_ino, st.st_size};
}

// One lock and unlock pair at a time from `fd` until `until` says stop;
// the largest gap between two replies, in ms.  Each call gets a fresh
// cookie; a lost one is sent again after 50 ms.
double pairs(int fd, const std::function<bool()> &until, long *calls)
{
    const auto h = lockwire::bytes(file_handle(-1));
    wire::Bytes lock = call_bytes(lockwire::proc_lock, lockwire::lock_args(0, "pairs", h, 7, 1));
    wire::Bytes unlock = call_bytes(lockwire::proc_unlock, lockwire::unlock_args(0, "pairs", h, 7, 1));
    Clock::time_point last = Clock::now();
    double largest = 0;
    std::uint32_t xid = 0x51000000;
    for (long n = 0; !until(); ++n) {
        wire::Bytes &c = n % 2 == 0 ? lock : unlock;
        put32(c, 0, ++xid);
        put32(c, cookie_at, take_cookie());
        for (;;) {
            if (send(fd, c.data(), c.size(), 0) < 0)
                return -1;
            struct pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) == 1) {
                std::uint8_t b[512];
                ssize_t got = recv(fd, b, sizeof b, 0);
                if (got >= 4 && get32(b) == xid)
                    break;
            }
        }
        const Clock::time_point now = Clock::now();
        largest = std::max(largest, std::chrono::duration<double, std::milli>(now - last).count());
        last = now;
        ++*calls;
    }
    return largest;
}

int bench(long count)
{
    selkd_test::MountStandin mountd = selkd_test::start_mount_standin({});
    selkd_test::Selkd d = selkd_test::start_selkd({selkd_test::kSpool});
    if (mountd.pid <= 0 || d.status != 0 || !d.registered || d.daemon <= 0) {
        std::fprintf(stderr, "selkd did not start: %s%s\n", d.out.c_str(), d.err.c_str());
        return 1;
    }
    // The locks come from 16 PCs, each within its share of the tables
    // (a sixteenth of the ceiling, an owner and a lock counting two).
    std::vector<std::unique_ptr<wire::Udp>> loaders;
    for (int pc = 0; pc < loader_pcs; ++pc) {
        const std::string address = "127.0.1." + std::to_string(pc + 1);
        sandbox::add_address(address + "/8");
        loaders.push_back(std::make_unique<wire::Udp>("127.0.0.1", d.port, address));
        int big = 4 << 20;
        setsockopt(loaders.back()->fd(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    }
    wire::Udp other("127.0.0.1", d.port);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long rss_empty = sandbox::rss_kb(d.daemon);

    const Clock::time_point t0 = Clock::now();
    long refused = 0;
    for (int pc = 0; pc < loader_pcs; ++pc) {
        const long from = count * pc / loader_pcs, to = count * (pc + 1) / loader_pcs;
        refused += load(loaders[static_cast<std::size_t>(pc)]->fd(), to - from, [from](long i) {
            return call_bytes(lockwire::proc_lock, lockwire::lock_args(0, owner_name(from + i),
                                                                       lockwire::bytes(file_handle(from + i)), 0, 1));
        });
    }
    const double load_s = std::chrono::duration<double>(Clock::now() - t0).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long rss_loaded = sandbox::rss_kb(d.daemon);
    std::printf("selkd: %ld locks, each with a new owner and a new file, loaded in %.1f s, %ld refused\n", count,
                load_s, refused);
    std::printf("  resident memory: %ld kB empty, %ld kB loaded: %.1f bytes per lock\n", rss_empty, rss_loaded,
                static_cast<double>(rss_loaded - rss_empty) * 1024.0 / static_cast<double>(count - refused));

    // The same loop of pairs before the signal and while the dump is written.
    long before_calls = 0, during_calls = 0;
    const Clock::time_point before_end = Clock::now() + std::chrono::seconds(2);
    const double before_gap = pairs(other.fd(), [&] { return Clock::now() >= before_end; }, &before_calls);

    const stamp old = stamp_of(dump_path);
    const Clock::time_point signalled = Clock::now();
    kill(d.daemon, SIGUSR1);
    Clock::time_point dumped{};
    const double during_gap = pairs(other.fd(), [&] {
        const Clock::time_point now = Clock::now();
        if (dumped == Clock::time_point{}) {
            const stamp s = stamp_of(dump_path);
            if (s.exists && (!old.exists || s.ino != old.ino))
                dumped = now;
            return now - signalled > std::chrono::seconds(60);
        }
        return now - dumped > std::chrono::milliseconds(200);
    }, &during_calls);
    auto ms = [](Clock::duration x) { return std::chrono::duration<double, std::milli>(x).count(); };
    std::printf("  lock + unlock pairs, one at a time: %ld calls in 2 s before the signal, largest gap %.2f ms\n",
                before_calls, before_gap);
    std::printf("  dump complete %.0f ms after the signal; %ld calls meanwhile (and 200 ms after), largest gap %.2f ms"
                " (target <= 10)\n",
                dumped == Clock::time_point{} ? -1.0 : ms(dumped - signalled), during_calls, during_gap);

    // Every lock is in the dump, once in the owner section.
    const std::string text = sandbox::read_file(dump_path).value_or("");
    const size_t files_at = text.find("File Handles\n");
    long owner_locks = 0;
    for (size_t at = text.find("L/"); at != std::string::npos && at < files_at; at = text.find("L/", at + 2))
        ++owner_locks;
    std::printf("  dump: %.1f MB, %ld locks in the owner section (%ld held, the pairs' lock perhaps one more)\n",
                static_cast<double>(text.size()) / 1e6, owner_locks, count - refused);
    const auto shown = sandbox::run_command({sandbox::daemon_path("selk"), "--json", "dump", dump_path});
    std::printf("  selk dump: exit status %d\n", shown.exit());

    selkd_test::stop_selkd(d);
    selkd_test::stop_mount_standin(mountd);
    const bool whole = owner_locks >= count - refused && owner_locks <= count - refused + 1;
    return refused == 0 && whole && shown.exit() == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    const long count = argc > 1 ? std::atol(argv[1]) : 1000000;
    if (count < 1) {
        std::fprintf(stderr, "usage: %s [locks]\n", argv[0]);
        return 2;
    }
    return sandbox::run([&] { return bench(count); });
}
