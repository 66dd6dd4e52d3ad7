// Benchmark, not a test: the datagram path of both daemons against a bare
// server on the RPC library (build/bench/bare_null_server), in one sandbox
// and one run.  Workloads: the bare server's procedure 0, quarnd's V1_NULL,
// V2_NULL and V2_PRINTER_LIST (answered from the printer list cache: six
// spooler printers and three aliases), and selkd's procedure 0; each one
// call at a time and with 16 calls outstanding.  Every round runs every
// workload for a short slice, in alternating order; the figures are the
// medians of the per-round ratios.  With --syscalls N, each server is also
// traced with strace -c over N calls per mode and the system calls per
// request are printed.
//   quarnd_print_bench [seconds per workload and mode, default 3] [--rounds N]
//                      [--syscalls N]
// BENCH_CPUS=C,S pins the client to CPU C and every server to CPU S.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "print_client.h"
#include "rpc.h"
#include "sandbox.h"
#include "selkd_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Used both as an argument to the bare server and in the calls sent to it, so the two agree. The
// number lies in the range that ONC RPC leaves to local use.
constexpr uint32_t kBareProgram = 0x20001313;
// Must not exceed the 64 slots that Client::outstanding has for a batch. The printed headings say
// 16 as fixed text and have to follow a change here.
constexpr int kWindow = 16;

// One row of the benchmark: where to send which call, and the process to pin or trace for it.
// Several rows may share a server. The port is in host byte order.
struct Workload {
    const char *name;
    uint16_t port;
    uint32_t program, version, procedure;
    pid_t server;
};

// A client on one connected socket that keeps the client side cheap (one
// system call per batch of replies and one per batch of calls), so that the
// server is what limits the rate.
class Client {
public:
    // The call is encoded once, with id 0; stamp() later overwrites just the id, so encoding costs
    // nothing during the measurement.
    explicit Client(const Workload &w) : call_(wire::build_call(0, w.program, w.version, w.procedure, {}))
    {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(w.port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Connecting a datagram socket sends nothing. It fixes the peer, so plain send and recv
        // suffice and datagrams from other addresses are not delivered.
        connect(fd_, reinterpret_cast<sockaddr *>(&to), sizeof to);
        // Datagrams can get lost, and a blocking receive would then wait for ever. After half a
        // second it fails instead, and the loops below count the loss and go on.
        timeval tv{0, 500000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // The clock gives successive clients different starting ids, so the short-lived client of
        // one slice does not simply repeat the ids of the one before.
        xid_ = static_cast<uint32_t>(Clock::now().time_since_epoch().count()) | 1u;
    }
    ~Client() { close(fd_); }

    // Calls one at a time for `seconds` or until `limit` replies came;
    // calls per second.
    double one_at_a_time(double seconds, long limit = -1)
    {
        long done = 0;
        auto start = Clock::now();
        auto end = start + std::chrono::duration<double>(seconds);
        unsigned char reply[2048];
        // The default limit of -1 never equals the count, which starts at 0 and grows, so only the
        // time ends the loop then.
        while (Clock::now() < end && done != limit) {
            const uint32_t id = ++xid_;
            stamp(call_, id);
            if (send(fd_, call_.data(), call_.size(), 0) < 0)
                return 0;
            // Keeps reading until the reply to this very call arrives. A late reply to a call
            // already given up carries an older id and is skipped; a timeout counts one loss, and
            // the outer loop goes on with a new call rather than a repeat.
            for (;;) {
                ssize_t n = recv(fd_, reply, sizeof reply, 0);
                if (n < 0) {
                    ++lost_;
                    break;
                }
                if (answered(reply, static_cast<size_t>(n), id)) {
                    ++done;
                    break;
                }
            }
        }
        done_ = done;
        // Divides by the time that really passed, since the last call can run past the planned end
        // by as much as the receive timeout.
        return done / std::chrono::duration<double>(Clock::now() - start).count();
    }

    // Keeps `window` calls outstanding for `seconds` or until `limit`
    // replies came; replies per second.
    double outstanding(double seconds, int window, long limit = -1)
    {
        // Capacity of the arrays, which bounds `window`: send_calls uses one slot per call without
        // checking.
        constexpr int most = 64;
        // Every slot has its own copy of the call, because all messages of one sendmmsg must hold
        // their different ids in memory at the same time.
        std::vector<wire::Bytes> calls(most, call_);
        std::vector<std::vector<unsigned char>> replies(most, std::vector<unsigned char>(2048));
        mmsghdr in[most], out[most];
        iovec in_v[most], out_v[most];
        // Ids sent and not yet answered. Membership decides whether a reply belongs to the current
        // window.
        std::unordered_set<uint32_t> waiting;
        auto send_calls = [&](int count) {
            for (int i = 0; i < count; ++i) {
                const uint32_t id = ++xid_;
                stamp(calls[i], id);
                // Entered before sending, so calls that sendmmsg fails to take stay in the set and
                // count as lost when the next receive timeout clears it.
                waiting.insert(id);
                out_v[i] = {calls[i].data(), calls[i].size()};
                std::memset(&out[i], 0, sizeof out[i]);
                out[i].msg_hdr.msg_iov = &out_v[i];
                out[i].msg_hdr.msg_iovlen = 1;
            }
            int sent = 0;
            // sendmmsg may take only part of the batch; the loop continues with the first message
            // not yet sent.
            while (sent < count) {
                int n = sendmmsg(fd_, out + sent, static_cast<unsigned>(count - sent), 0);
                if (n <= 0)
                    return;
                sent += n;
            }
        };
        long done = 0;
        auto start = Clock::now();
        auto end = start + std::chrono::duration<double>(seconds);
        send_calls(window);
        while (Clock::now() < end && (limit < 0 || done < limit)) {
            // The kernel writes results into the message headers, so they are set up again before
            // each receive.
            for (int i = 0; i < most; ++i) {
                in_v[i] = {replies[i].data(), replies[i].size()};
                std::memset(&in[i], 0, sizeof in[i]);
                in[i].msg_hdr.msg_iov = &in_v[i];
                in[i].msg_hdr.msg_iovlen = 1;
            }
            // MSG_WAITFORONE blocks for the first datagram only and then takes whatever else is
            // already there. That gives the one system call per batch, while the socket's receive
            // timeout still bounds the wait.
            int n = recvmmsg(fd_, in, most, MSG_WAITFORONE, nullptr);
            if (n <= 0) {
                // Lost datagrams: start the window again.
                lost_ += static_cast<long>(waiting.size());
                waiting.clear();
                send_calls(window);
                continue;
            }
            int answered_now = 0;
            for (int i = 0; i < n; ++i) {
                uint32_t id = xid_of(replies[i].data(), in[i].msg_len);
                // Erasing tests and removes in one step. A duplicate, or a reply from a window
                // that was given up, finds no entry and must not trigger a new call, or more than
                // `window` calls would be outstanding.
                if (waiting.erase(id) == 0)
                    continue;
                if (answered(replies[i].data(), in[i].msg_len, id))
                    ++done;
                // Counted even when the reply was not a success: its slot is free again and has to
                // be refilled, though it adds nothing to the rate.
                ++answered_now;
            }
            // Stops refilling once the replies received and the calls still out reach the limit.
            // With limit 100, window 16 and 88 done after a batch of 4, 12 are still out: 88 + 12
            // is 100, so nothing more is sent.
            if (limit >= 0 && done + window - answered_now >= limit)
                answered_now = static_cast<int>(std::max<long>(0, limit - done - (window - answered_now)));
            send_calls(answered_now);
        }
        // Replies still on their way are drained before the next workload.
        unsigned char sink[2048];
        // The shorter timeout ends the drain after 50 ms of silence; the usual half second is put
        // back afterwards for a further use of this client.
        timeval tv{0, 50000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        while (recv(fd_, sink, sizeof sink, 0) > 0) {
        }
        tv = {0, 500000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        done_ = done;
        return done / std::chrono::duration<double>(Clock::now() - start).count();
    }

    long lost() const { return lost_; }
    long reply_size() const { return reply_size_; }
    long done() const { return done_; }

private:
    // The id is the first four bytes of an RPC message, in network byte order; the rest of the
    // call stays as it was built.
    static void stamp(wire::Bytes &call, uint32_t id)
    {
        uint32_t be = htonl(id);
        std::memcpy(call.data(), &be, 4);
    }
    static uint32_t xid_of(const unsigned char *reply, size_t length)
    {
        // Too short to hold an id. The 0 returned is then looked up like any other id, and
        // answered() rejects such a reply by its length anyway.
        if (length < 4)
            return 0;
        uint32_t be;
        std::memcpy(&be, reply, 4);
        return ntohl(be);
    }
    // A successful reply to `id`: REPLY, MSG_ACCEPTED, AUTH_NONE verifier
    // without body, SUCCESS.
    bool answered(const unsigned char *reply, size_t length, uint32_t id)
    {
        // 24 bytes are the id and the five header words compared below, which is the whole reply
        // of a procedure without results. Results may follow and are not looked at.
        if (length < 24 || xid_of(reply, length) != id)
            return false;
        static const unsigned char accepted[20] = {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0,
                                                   0, 0, 0, 0, 0, 0, 0, 0};
        if (std::memcmp(reply + 4, accepted, sizeof accepted) != 0)
            return false;
        reply_size_ = static_cast<long>(length);
        return true;
    }

    int fd_ = -1;
    uint32_t xid_ = 0;
    wire::Bytes call_;
    // Calls given up after a receive timeout: one at a time in the sequential mode, the whole set
    // of waiting ids in the other.
    long lost_ = 0;
    long reply_size_ = 0;
    long done_ = 0;
};

// Takes a copy because sorting would destroy the order of the rounds, which the ratios in body()
// need to pair values of the same round.
double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t h = v.size() / 2;
    // An even count gives the mean of the two middle values: for 1, 2, 4, 10, h is 2 and the
    // result (2 + 4) / 2 = 3.
    return v.size() % 2 ? v[h] : (v[h - 1] + v[h]) / 2;
}

uint16_t start_bare_server(pid_t &pid)
{
    char self[4096] = {};
    // readlink adds no terminator, hence the byte held back and the length taken from its result.
    // The server binary is expected in the directory of this program.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
    dir = dir.substr(0, dir.rfind('/'));
    const std::string port_file = "/tmp/bare-null-port";
    pid = sandbox::spawn({dir + "/bare_null_server", std::to_string(kBareProgram), "1", port_file});
    uint16_t port = 0;
    sandbox::wait_until(
        [&] {
            auto text = sandbox::read_file(port_file);
            // The file can exist before its content does, so an empty one means keep waiting. If
            // no port appears in time, 0 is returned and body() gives up.
            if (!text || text->empty())
                return false;
            port = static_cast<uint16_t>(std::atoi(text->c_str()));
            return port != 0;
        },
        5s);
    return port;
}

// Counted calls under strace -c; gives the system calls per request of the
// server and the main ones by name.
std::string syscalls_per_request(const Workload &w, long count, int window)
{
    // The quarnd workloads share one process and so the same file names; each report is read
    // before the next run writes its own.
    const std::string out = "/tmp/strace-" + std::to_string(w.server) + "-" + std::to_string(window);
    pid_t tracer = sandbox::spawn({"/usr/bin/strace", "-c", "-f", "-p", std::to_string(w.server), "-o", out});
    // Attached once the server shows a tracer.
    sandbox::wait_until(
        [&] {
            auto status = sandbox::read_file("/proc/" + std::to_string(w.server) + "/status");
            // A tracer id of 0 means not yet attached. Calls made before that would be served but
            // missing from the strace counts.
            return status && status->find("TracerPid:\t0\n") == std::string::npos;
        },
        5s);
    std::this_thread::sleep_for(200ms);
    long served = 0;
    {
        // The 120 seconds are only an upper bound; the run normally ends at `count` replies. The
        // divisor is the number of replies counted, not the number asked for.
        Client c(w);
        if (window <= 1)
            c.one_at_a_time(120, count);
        else
            c.outstanding(120, window, count);
        served = c.done();
    }
    std::this_thread::sleep_for(100ms);
    // On SIGINT strace detaches from the server, which goes on running, and writes its summary.
    // Waiting for its exit makes sure the report is complete before it is read.
    kill(tracer, SIGINT);
    sandbox::wait_for(tracer, 10s);
    auto report = sandbox::read_file(out).value_or("");
    // Lines: % time, seconds, usecs/call, calls, [errors,] syscall.
    std::istringstream lines(report);
    std::string line;
    long total = 0;
    std::map<std::string, long> by_name;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::vector<std::string> t;
        for (std::string word; words >> word;)
            t.push_back(word);
        // Rows of figures start with a percentage such as 45.10; the heading and the dashed rules
        // have no point in their first word and are skipped.
        if (t.size() < 5 || t[0].find('.') == std::string::npos)
            continue;
        // The errors column is present only for some rows, so the name is taken from the end,
        // while the calls are always the fourth word.
        long calls = std::atol(t[3].c_str());
        if (t.back() == "total")
            total = calls;
        else
            by_name[t.back()] = calls;
    }
    if (report.empty() || served <= 0)
        return "strace gave nothing";
    char buffer[128];
    std::snprintf(buffer, sizeof buffer, "%.2f per request (", static_cast<double>(total) / served);
    std::string text = buffer;
    bool first = true;
    for (const auto &[name, calls] : by_name) {
        std::snprintf(buffer, sizeof buffer, "%s%s %.2f", first ? "" : ", ", name.c_str(),
                      static_cast<double>(calls) / served);
        text += buffer;
        first = false;
    }
    return text + ")";
}

int body(double seconds, int rounds, long syscall_calls)
{
    sandbox::write_file("/etc/printcap", "");
    for (const char *name : {"lp", "laser", "draft", "plotter", "labels", "colour"})
        sandbox::add_lpd_printer({.name = name});
    sandbox::write_file("/etc/quarnd.conf",
                        "printer memo - /bin/true\nprinter wide laser\nprinter slips labels\n");
    printclient::Daemon quarnd;
    if (!quarnd.start()) {
        std::fprintf(stderr, "quarnd did not start\n");
        return 1;
    }
    // Fetched before any timing, so that no slice includes building the list.
    auto list = quarnd.printer_list();   // builds the cache
    if (!list) {
        std::fprintf(stderr, "no printer list\n");
        return 1;
    }
    selkd_test::MountStandin mountd = selkd_test::start_mount_standin({});
    selkd_test::Selkd selkd = selkd_test::start_selkd({selkd_test::kSpool});
    if (!selkd.registered) {
        std::fprintf(stderr, "selkd did not start\n");
        return 1;
    }
    pid_t bare_pid = 0;
    uint16_t bare_port = start_bare_server(bare_pid);
    if (bare_port == 0) {
        std::fprintf(stderr, "the bare server did not start\n");
        return 1;
    }

    // The order matters: the ratio lines below address the rows by index, with row 0 as the common
    // baseline and row 2 as the baseline for row 3. The ports and pids are known only now that
    // every server is up.
    const std::vector<Workload> workloads = {
        {"bare server NULL", bare_port, kBareProgram, 1, 0, bare_pid},
        {"quarnd V1_NULL", quarnd.port(), printclient::kProg, 1, 0, quarnd.pid()},
        {"quarnd V2_NULL", quarnd.port(), printclient::kProg, 2, 0, quarnd.pid()},
        {"quarnd V2_PRINTER_LIST", quarnd.port(), printclient::kProg, 2, 4, quarnd.pid()},
        {"selkd NULL", selkd.port, selkd_test::kProgram, 1, 0, selkd.daemon},
    };
    const size_t count = workloads.size();
    // BENCH_CPUS=C,S pins the client to CPU C and every server to CPU S, so
    // that where the scheduler happens to place each process plays no part.
    if (const char *cpus = std::getenv("BENCH_CPUS")) {
        int client_cpu = -1, server_cpu = -1;
        if (std::sscanf(cpus, "%d,%d", &client_cpu, &server_cpu) == 2) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(client_cpu, &set);
            sched_setaffinity(0, sizeof set, &set);
            // The set is reused and must be cleared, or the servers would be allowed on the
            // client's CPU as well.
            CPU_ZERO(&set);
            CPU_SET(server_cpu, &set);
            for (const Workload &w : workloads)
                sched_setaffinity(w.server, sizeof set, &set);
            std::printf("client on CPU %d, servers on CPU %d\n", client_cpu, server_cpu);
        }
    }
    std::printf("printer list: %zu entries (6 printers, 3 aliases)\n", list->printers.size());
    std::printf("cores: %u, load average: %s", std::thread::hardware_concurrency(),
                sandbox::read_file("/proc/loadavg").value_or("?\n").c_str());

    // The time per workload and mode is spread over the rounds: the defaults of 3 s and 20 rounds
    // give slices of 0.15 s.
    const double slice = seconds / rounds;
    // rate[mode][workload][round]
    std::vector<std::vector<std::vector<double>>> rate(2, std::vector<std::vector<double>>(count));
    std::vector<long> reply_size(count, 0), lost(count, 0);
    for (int round = 0; round < rounds; ++round)
        for (int mode = 0; mode < 2; ++mode)
            for (size_t k = 0; k < count; ++k) {
                // Runs forwards when round plus mode is even and backwards otherwise, so a steady
                // drift of the machine's speed does not always favour the same workload.
                const size_t i = (round + mode) % 2 == 0 ? k : count - 1 - k;
                // A new client means a new socket for each slice, so stragglers of the previous
                // workload cannot reach this one.
                Client c(workloads[i]);
                rate[mode][i].push_back(mode == 0 ? c.one_at_a_time(slice) : c.outstanding(slice, kWindow));
                reply_size[i] = c.reply_size();
                lost[i] += c.lost();
            }

    std::printf("%d alternating rounds of %.2f s per workload and mode; medians:\n", rounds, slice);
    std::printf("%-24s %12s %16s %10s\n", "workload", "one at a time", "16 outstanding", "reply");
    for (size_t i = 0; i < count; ++i)
        std::printf("%-24s %10.0f/s %14.0f/s %8ld B%s\n", workloads[i].name, median(rate[0][i]),
                    median(rate[1][i]), reply_size[i],
                    lost[i] ? ("  (" + std::to_string(lost[i]) + " lost)").c_str() : "");
    // Divides the rates of a and b within each round before taking the median, so a slowdown that
    // hits a whole round largely cancels: 80 to 100 and 40 to 50 both give 0.8. A baseline of 0
    // gives 0 instead of a division by zero.
    auto ratio = [&](int mode, size_t a, size_t b) {
        std::vector<double> r;
        for (int round = 0; round < rounds; ++round)
            r.push_back(rate[mode][b][round] > 0 ? rate[mode][a][round] / rate[mode][b][round] : 0);
        return median(r);
    };
    std::printf("median of per-round ratios:             one at a time  16 outstanding\n");
    for (size_t i : {1u, 2u, 4u})
        std::printf("  %-22s / bare server NULL  %8.2f  %14.2f\n", workloads[i].name, ratio(0, i, 0),
                    ratio(1, i, 0));
    // Compared with the empty procedure of the same daemon and version, which leaves the cost of
    // answering the list itself.
    std::printf("  %-22s / quarnd V2_NULL    %8.2f  %14.2f\n", workloads[3].name, ratio(0, 3, 2),
                ratio(1, 3, 2));
    std::fflush(stdout);

    // Traced only after all timing is done, because strace slows a server down considerably.
    if (syscall_calls > 0) {
        std::printf("system calls of the server, over %ld calls per mode (strace -c):\n", syscall_calls);
        for (size_t i = 0; i < count; ++i)
            for (int window : {1, kWindow}) {
                std::string figures = syscalls_per_request(workloads[i], syscall_calls, window);
                std::printf("  %-24s %-15s %s\n", workloads[i].name,
                            window == 1 ? "one at a time" : "16 outstanding", figures.c_str());
                std::fflush(stdout);
            }
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    double seconds = 3.0;
    long syscall_calls = 0;
    int rounds = 20;
    // An option without its value falls through to the number test, reads as 0 there and is
    // ignored. The rounds are held to at least 1 because body() divides by them.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--syscalls") == 0 && i + 1 < argc)
            syscall_calls = std::atol(argv[++i]);
        else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else if (std::atof(argv[i]) > 0)
            seconds = std::atof(argv[i]);
    }
    return sandbox::run([seconds, rounds, syscall_calls] { return body(seconds, rounds, syscall_calls); });
}
