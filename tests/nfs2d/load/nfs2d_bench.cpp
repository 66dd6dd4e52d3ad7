// Benchmark, not a test: nfs2d's rates for NULL, GETATTR, LOOKUP, READ and
// WRITE of 8 KiB, and READDIR, with 16 calls outstanding over UDP, against
// nfs-ganesha serving the same tree with NFS version 3, and nfs2d's NULL
// against a bare server on the RPC library (build/bench/bare_null_server),
// all driven by the same client in one sandbox and one run.  Every round
// runs every workload for a short slice, in alternating order; the figures
// are medians of the rates and of the per-round ratios.
//   nfs2d_bench [seconds per workload, default 3] [--rounds N] [--syscalls]
//               [--fs tmpfs|ext4|xfs]
// The tree served is on the sandbox's tmpfs, or on an image of the file
// system named by --fs.
// With --syscalls, the system calls per request of each nfs2d workload are
// counted afterwards with strace -c (the rates are measured without it).
// NFS2D_BENCH_WRAP="valgrind --tool=callgrind --callgrind-out-file=F" runs
// the daemon under that command (for a profile; its rates then mean little).
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_client.h"
#include "bench_syscalls.h"
#include "ganesha_peer.h"
#include "nfs2d_process.h"
#include "nfs_wire.h"
#include "rpc.h"
#include "sandbox.h"
#include "sandbox_images.h"

namespace {

using namespace std::chrono_literals;
using loadbench::Workload;
using wire::Bytes;
namespace nw = nfswire;

// The rates and the later strace counts both run with this window, so the two describe the same
// load.
constexpr int kWindow = 16;
// The number is passed to the bare server on its command line and built into the calls sent to it,
// so both uses must agree. It lies in the range that ONC RPC leaves to local use.
constexpr uint32_t kBareProgram = 0x20001414;
const std::string kTree = "/export/tree";
// Must not exceed the 50 files that make_tree puts in /d, or the later names would not exist.
constexpr int kNames = 16;      // LOOKUP cycles through this many names
// 16 offsets of 8192 bytes cover the first 131072 bytes, well inside the 1 MiB file "r", so no
// READ runs past its end.
constexpr int kOffsets = 16;    // READ and WRITE through this many offsets

// Takes its own copy because sorting would destroy the round order that ratio() relies on. An even
// count averages the two middle values: {4, 1, 3, 2} sorts to 1, 2, 3, 4 and gives (2 + 3) / 2 =
// 2.5. An empty list gives 0.
double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t h = v.size() / 2;
    return v.size() % 2 ? v[h] : (v[h - 1] + v[h]) / 2;
}

// The file maker and the LOOKUP calls both build names here, so they cannot drift apart; 7 gives
// "file-07".
std::string entry_name(int i)
{
    char name[32];
    std::snprintf(name, sizeof name, "file-%02d", i);
    return name;
}

bool make_tree(const std::string &fstype)
{
    sandbox::make_dirs(kTree);
    // Any type but tmpfs gets an image mounted over the directory. This has to come before the
    // files are written, as a later mount would hide them.
    if (fstype != "tmpfs") {
        std::string error;
        if (!sandbox::mount_image(kTree, fstype, fstype == "xfs" ? 300 : 128, error)) {
            std::fprintf(stderr, "no %s image: %s\n", fstype.c_str(), error.c_str());
            return false;
        }
    }
    sandbox::make_dirs(kTree + "/d");
    std::string data(1 << 20, '\0');
    // The product repeats every 256 bytes, while i >> 9 changes every 512, so neighbouring blocks
    // differ: byte 0 is 0, and byte 512 is 0 ^ 1 = 1.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = char((i * 131) ^ (i >> 9));
    sandbox::write_file(kTree + "/r", data);
    // Each server writes to a file of its own, so neither one's WRITE calls touch the other's
    // data.
    sandbox::write_file(kTree + "/w2", "");
    sandbox::write_file(kTree + "/w3", "");
    for (int i = 0; i < 50; ++i)
        sandbox::write_file(kTree + "/d/" + entry_name(i), "entry\n");
    return true;
}

// The server reports its port through a file, which is polled until it holds a nonzero number.
// Returns 0 if that does not happen within 5 s; `pid` is set in either case.
uint16_t start_bare_server(pid_t &pid)
{
    const std::string port_file = "/run/bare-null-port";
    pid = sandbox::spawn({sandbox::binary_dir() + "/bench/bare_null_server", std::to_string(kBareProgram), "1",
                          port_file});
    uint16_t port = 0;
    sandbox::wait_until(
        [&] {
            auto text = sandbox::read_file(port_file);
            // A file that is absent or still empty counts as port 0, which keeps the wait going.
            port = text ? uint16_t(std::atoi(text->c_str())) : 0;
            return port != 0;
        },
        5s);
    return port;
}

// No reply, a rejected call, an undecodable result and a nonzero NFS status all come back as
// nullopt, so callers can't tell them apart.
std::optional<Bytes> v2_lookup(const Bytes &dir, const std::string &name)
{
    wire::Udp udp("127.0.0.1", loadrun::kNfsPort);
    auto r = udp.call(nw::kNfsProgram, 2, nw::LOOKUP, nw::diropargs(dir, name), 3000, nw::root_cred());
    auto d = r && r->success() ? nw::parse_diropres(r->results) : std::nullopt;
    if (!d || d->status != 0)
        return std::nullopt;
    return d->fh;
}

std::optional<Bytes> v3_lookup(const Bytes &dir, const std::string &name)
{
    wire::Udp udp("127.0.0.1", loadbench::kGaneshaNfsPort);
    auto r = udp.call(nw::kNfsProgram, 3, nw::V3_LOOKUP, nw::v3_lookup_args(dir, name), 3000, nw::root_cred());
    if (!r || !r->success())
        return std::nullopt;
    wire::Reader in(r->results);
    if (in.u32() != 0)
        return std::nullopt;
    // A version 3 handle carries its own length, up to 64 bytes. The attributes that follow it in
    // the reply are not needed and stay unread.
    Bytes fh = in.opaque(64);
    if (in.failed())
        return std::nullopt;
    return fh;
}

// Entries in one READDIR reply of version 3 (to print beside version 2's).
long v3_entries(const Bytes &results)
{
    wire::Reader in(results);
    if (in.u32() != 0)
        return -1;
    // The directory's attributes are optional and preceded by a flag; when present they must be
    // skipped, or the entries would be read from the wrong place.
    if (in.boolean())
        in.fixed(84);   // fattr3
    in.fixed(8);        // cookie verifier
    long n = 0;
    // A true flag precedes each entry and a false one ends the list. The failed() test stops the
    // loop on a truncated reply, which is then reported as -1 rather than as a short count.
    while (in.boolean() && !in.failed()) {
        in.fixed(8);
        in.string(255);
        in.fixed(8);
        ++n;
    }
    return in.failed() ? -1 : n;
}

// NULL is sent without credentials; the other procedures go out as root.
Bytes call(uint32_t version, uint32_t proc, const Bytes &args, bool cred = true)
{
    return wire::build_call(0, nw::kNfsProgram, version, proc, args,
                            cred ? std::optional<wire::AuthUnix>(nw::root_cred()) : std::nullopt);
}

// One operation of both servers.
struct Pair {
    const char *name;
    // -1 stands for a workload that was left out; ratio() and the result table test for it before
    // indexing.
    int nfs2d = -1, ganesha = -1;   // indexes of the workloads
};

// The order of the setup matters: the tree exists before the servers export it, and the handles
// are fetched before the workloads are built, because each call is encoded once with its handle
// inside. A setup step that fails returns 1 before anything is measured.
int body(double seconds, int rounds, bool syscalls, const std::string &fstype)
{
    if (!make_tree(fstype))
        return 1;
    std::printf("tree on %s\n", fstype.c_str());
    pid_t bare_pid = 0;
    const uint16_t bare_port = start_bare_server(bare_pid);
    if (bare_port == 0) {
        std::fprintf(stderr, "the bare server did not start\n");
        return 1;
    }
    auto ganesha = loadbench::start_ganesha(kTree);
    if (!ganesha)
        return 1;
    std::vector<std::string> wrapper;
    if (const char *wrap = std::getenv("NFS2D_BENCH_WRAP")) {
        // Words are split at white space only, so quotes in the variable do not group anything:
        // "valgrind --tool=callgrind" becomes two arguments.
        std::istringstream words(wrap);
        for (std::string w; words >> w;)
            wrapper.push_back(w);
    }
    // A wrapped daemon gets 120 s instead of 30 s to answer, since tools such as valgrind slow its
    // start. no_root_squash matters because the calls present uid 0.
    auto daemon = loadrun::start_nfs2d(kTree + " *(rw,insecure,no_root_squash)\n", wrapper.empty() ? 30s : 120s,
                                       wrapper);
    // Without the daemon the peers are still measured, so that the client
    // can be checked against them.
    if (!daemon)
        std::printf("nfs2d did not start: only the peers are measured\n");

    std::string why;
    std::optional<Bytes> root2, r2, w2, d2;
    if (daemon) {
        root2 = loadrun::mount_handle(kTree, &why);
        if (!root2) {
            std::fprintf(stderr, "nfs2d: %s\n", why.c_str());
            return 1;
        }
        // MOUNT yields only the root handle, so the handles below it are obtained by LOOKUP.
        r2 = v2_lookup(*root2, "r"), w2 = v2_lookup(*root2, "w2"), d2 = v2_lookup(*root2, "d");
        if (!r2 || !w2 || !d2) {
            std::fprintf(stderr, "nfs2d: LOOKUP in the tree failed (r %d, w2 %d, d %d)\n", bool(r2), bool(w2),
                         bool(d2));
            return 1;
        }
    }
    auto root3 = loadbench::ganesha_root(kTree);
    if (!root3)
        return 1;
    auto r3 = v3_lookup(*root3, "r"), w3 = v3_lookup(*root3, "w3"), d3 = v3_lookup(*root3, "d");
    if (!r3 || !w3 || !d3) {
        std::fprintf(stderr, "ganesha: LOOKUP in the tree failed (r %d, w3 %d, d %d)\n", bool(r3), bool(w3), bool(d3));
        return 1;
    }

    std::vector<Workload> w;
    // A workload of nfs2d is left out (index -1) when the daemon is not there.
    auto add = [&](const std::string &name, uint16_t port, std::vector<Bytes> calls, bool status) {
        // Port 0 means that the server is absent. The calls have already been built by then,
        // because they are arguments of add().
        if (port == 0)
            return -1;
        // The returned index stays valid because workloads are only ever appended. `status` is
        // false for the NULL workloads, whose replies have no NFS status word.
        w.push_back({name, port, std::move(calls), status});
        return int(w.size() - 1);
    };
    auto cycle = [](int n, const auto &make) {
        std::vector<Bytes> calls;
        for (int i = 0; i < n; ++i)
            calls.push_back(make(i));
        return calls;
    };
    const uint16_t p2 = daemon ? daemon->nfs_port : 0, p3 = loadbench::kGaneshaNfsPort;
    const Bytes piece(nw::kMaxData, 0x3c);
    // The version 2 calls are still encoded when the daemon is absent, before add() drops them.
    // These fillers keep the lambdas from dereferencing an empty optional.
    if (!daemon)
        r2 = w2 = d2 = Bytes(nw::kFhSize);
    const int bare = add("bare server NULL", bare_port, {wire::build_call(0, kBareProgram, 1, 0, {})}, false);
    // The order is relied on further down: entry 0 must be NULL, and entries 1 and 2 must be
    // GETATTR and LOOKUP.
    std::vector<Pair> pairs;
    pairs.push_back({"NULL", add("nfs2d NULL", p2, {call(2, 0, {}, false)}, false),
                     add("ganesha NULL", p3, {call(3, 0, {}, false)}, false)});
    // GETATTR cycles through the handles of as many files as LOOKUP names.
    std::vector<Bytes> files2(kNames, Bytes(nw::kFhSize)), files3;
    for (int i = 0; i < kNames; ++i) {
        // The handles are resolved ahead of the measurement so that no LOOKUP is counted in the
        // GETATTR rate. A name that can't be resolved leaves a filler handle, which keeps the list
        // at kNames entries.
        if (daemon)
            files2[size_t(i)] = v2_lookup(*d2, entry_name(i)).value_or(Bytes(nw::kFhSize));
        files3.push_back(v3_lookup(*d3, entry_name(i)).value_or(Bytes(28)));
    }
    pairs.push_back({"GETATTR",
                     add("nfs2d GETATTR", p2,
                         cycle(kNames, [&](int i) { return call(2, nw::GETATTR, nw::fh_only(files2[size_t(i)])); }),
                         true),
                     add("ganesha GETATTR", p3,
                         cycle(kNames, [&](int i) { return call(3, nw::V3_GETATTR, nw::v3_fh_only(files3[size_t(i)])); }),
                         true)});
    pairs.push_back({"LOOKUP",
                     add("nfs2d LOOKUP", p2,
                         cycle(kNames, [&](int i) { return call(2, nw::LOOKUP, nw::diropargs(*d2, entry_name(i))); }),
                         true),
                     add("ganesha LOOKUP", p3,
                         cycle(kNames,
                               [&](int i) { return call(3, nw::V3_LOOKUP, nw::v3_lookup_args(*d3, entry_name(i))); }),
                         true)});
    pairs.push_back({"READ 8 KiB",
                     add("nfs2d READ", p2, cycle(kOffsets, [&](int i) {
                             // The last call, i = 15, reads from 122880 up to 131072.
                             return call(2, nw::READ, nw::read_args(*r2, uint32_t(i) * nw::kMaxData, nw::kMaxData));
                         }), true),
                     add("ganesha READ", p3, cycle(kOffsets, [&](int i) {
                             return call(3, nw::V3_READ, nw::v3_read_args(*r3, uint64_t(i) * nw::kMaxData, nw::kMaxData));
                         }), true)});
    // Version 2 writes are stable when answered; version 3's are asked to
    // be (FILE_SYNC), so that both servers do the same work.
    pairs.push_back({"WRITE 8 KiB",
                     add("nfs2d WRITE", p2, cycle(kOffsets, [&](int i) {
                             // The calls keep overwriting the same 128 KiB, so the file stops
                             // growing once every offset has been written.
                             return call(2, nw::WRITE, nw::write_args(*w2, uint32_t(i) * nw::kMaxData, piece));
                         }), true),
                     add("ganesha WRITE", p3, cycle(kOffsets, [&](int i) {
                             return call(3, nw::V3_WRITE, nw::v3_write_args(*w3, uint64_t(i) * nw::kMaxData, piece, 2));
                         }), true)});
    // Every call starts again at cookie 0, so each one asks for the first part of the listing, not
    // for a continuation.
    pairs.push_back({"READDIR", add("nfs2d READDIR", p2, {call(2, nw::READDIR, nw::readdir_args(*d2, 0, 8192))}, true),
                     add("ganesha READDIR", p3, {call(3, nw::V3_READDIR, nw::v3_readdir_args(*d3, 0, 8192))}, true)});

    {
        // One READDIR per server shows how many entries a reply holds; calls per second are hard
        // to compare if one server returns more entries per call.
        wire::Udp u2("127.0.0.1", p2), u3("127.0.0.1", p3);
        auto a = u2.call(nw::kNfsProgram, 2, nw::READDIR, nw::readdir_args(*d2, 0, 8192), 3000, nw::root_cred());
        auto b = u3.call(nw::kNfsProgram, 3, nw::V3_READDIR, nw::v3_readdir_args(*d3, 0, 8192), 3000, nw::root_cred());
        auto listing = daemon && a && a->success() ? nw::parse_readdirres(a->results) : std::nullopt;
        std::printf("READDIR of a directory of 52 entries (with . and ..): nfs2d gives %ld per reply%s, "
                    "ganesha %ld\n",
                    listing ? long(listing->entries.size()) : -1L, listing && listing->eof ? " (eof)" : "",
                    b && b->success() ? v3_entries(b->results) : -1L);
    }
    std::printf("cores: %u, load average: %s", std::thread::hardware_concurrency(),
                sandbox::read_file("/proc/loadavg").value_or("?\n").c_str());
    // Flushed so that the header is visible during the long measurement even when the output goes
    // to a pipe.
    std::fflush(stdout);

    const size_t count = w.size();
    // The time per workload is shared among the rounds: 3 s over 10 rounds gives slices of 0.3 s.
    const double slice = seconds / rounds;
    std::vector<std::vector<double>> rate(count);
    std::vector<loadbench::Figures> last(count);
    std::vector<long> failed(count, 0), lost(count, 0);
    for (int round = 0; round < rounds; ++round)
        for (size_t k = 0; k < count; ++k) {
            // Even rounds run forwards and odd ones backwards, so a steady drift of the machine
            // does not always favour the same workloads. With 13 workloads, an odd round starts at
            // 12 and ends at 0.
            const size_t i = round % 2 == 0 ? k : count - 1 - k;
            loadbench::Figures f = loadbench::run_window(w[i], slice, kWindow);
            // Each workload adds exactly one rate per round, so rate[i][round] lines up across
            // workloads, as ratio() requires.
            rate[i].push_back(f.rate);
            failed[i] += f.failed;
            lost[i] += f.lost;
            // Failures are summed over the rounds, but only the first message is kept for the
            // table.
            if (f.failed && last[i].first_failure.empty())
                last[i].first_failure = f.first_failure;
            last[i].reply_size = std::max(last[i].reply_size, f.reply_size);
        }
    // Divides within each round and then takes the median, so that noise hitting a whole round
    // largely cancels. Rates {300, 100} against {100, 50} give 3 and 2, so 2.5, where dividing the
    // medians would give 200 / 75 = 2.67. A missing workload, or a zero rate in the divisor,
    // counts as 0.
    auto ratio = [&](int a, int b) {
        std::vector<double> r;
        if (a < 0 || b < 0)
            return 0.0;
        for (int round = 0; round < rounds; ++round)
            r.push_back(rate[size_t(b)][size_t(round)] > 0 ? rate[size_t(a)][size_t(round)] / rate[size_t(b)][size_t(round)]
                                                            : 0);
        return median(r);
    };

    std::printf("%d alternating rounds of %.2f s per workload, %d calls outstanding over UDP; medians:\n", rounds,
                slice, kWindow);
    std::printf("%-18s %11s %11s %8s %7s   %s\n", "workload", "calls/s", "reply", "failed", "lost", "");
    for (size_t i = 0; i < count; ++i)
        std::printf("%-18s %11.0f %9ld B %8ld %7ld   %s\n", w[i].name.c_str(), median(rate[i]), last[i].reply_size,
                    failed[i], lost[i], last[i].first_failure.c_str());
    std::printf("\n%-12s %12s %12s %16s\n", "operation", "nfs2d/s", "ganesha/s", "ratio (target >= 3)");
    // Only the nfs2d index needs a guard, because ganesha's port is a nonzero constant and its
    // workloads are always added.
    for (const Pair &p : pairs)
        std::printf("%-12s %12.0f %12.0f %10.3f%s\n", p.name, p.nfs2d < 0 ? 0.0 : median(rate[size_t(p.nfs2d)]),
                    median(rate[size_t(p.ganesha)]), ratio(p.nfs2d, p.ganesha),
                    std::strcmp(p.name, "NULL") == 0 ? "  (no target)" : ratio(p.nfs2d, p.ganesha) >= 3 ? "  met" : "  MISSED");
    const int null2 = pairs[0].nfs2d;
    // Compares GETATTR and LOOKUP with the same daemon's NULL, which shows what they cost beyond
    // plain RPC handling; 0.8 means they keep 80 % of the NULL rate.
    for (size_t k : {size_t(1), size_t(2)}) {
        const double r = ratio(pairs[k].nfs2d, null2);
        std::printf("%-7s / nfs2d NULL       %6.3f  (target >= 0.8)%s\n", pairs[k].name, r, r >= 0.8 ? "  met" : "  MISSED");
    }
    const double r = ratio(null2, bare);
    std::printf("nfs2d NULL / bare NULL   %6.3f  (target >= 1.0)%s\n", r, r >= 1.0 ? "  met" : "  MISSED");
    std::fflush(stdout);

    // Runs after all rates are taken, because strace slows the daemon. Without the daemon the
    // indexes would be -1, hence the second condition.
    if (syscalls && daemon) {
        std::printf("\nsystem calls of nfs2d per request, 1 s of each workload under strace -c:\n");
        for (const Pair &p : pairs) {
            std::printf("  %-12s %s\n", p.name,
                        loadbench::syscalls_per_request(daemon->pid, w[size_t(p.nfs2d)], 1.0, kWindow).c_str());
            std::fflush(stdout);
        }
    }
    if (daemon)
        loadrun::stop_nfs2d(*daemon);
    loadbench::stop_ganesha(*ganesha);
    // A missed target is only printed; it does not change the result.
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    double seconds = 3.0;
    int rounds = 10;
    bool syscalls = false;
    std::string fstype = "tmpfs";
    for (int i = 1; i < argc; ++i) {
        // An option that lacks its value falls through to the number test and is ignored, as is
        // any other unknown word. A plain positive number sets the seconds.
        if (std::strcmp(argv[i], "--syscalls") == 0)
            syscalls = true;
        else if (std::strcmp(argv[i], "--fs") == 0 && i + 1 < argc)
            fstype = argv[++i];
        else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else if (std::atof(argv[i]) > 0)
            seconds = std::atof(argv[i]);
    }
    return sandbox::run([&] { return body(seconds, rounds, syscalls, fstype); });
}
