// quarnd's start-up, transports, registration, idle exit and dispatch,
// driven from outside: the real daemon in the sandbox, the real rpcbind and
// openbsd-inetd, calls and replies built byte by byte.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <sstream>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <dirent.h>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "rpc.h"
#include "sandbox.h"

namespace {

using namespace std::chrono_literals;
using wire::Bytes;
using wire::Writer;

// All calls and the portmapper filter use this number. The rpcinfo check in the first start test
// compares against the same number as text, so the two must change together.
constexpr uint32_t kProg = 150001;
// IP protocol numbers, as portmapper mappings carry them in their prot field.
constexpr uint32_t kUdp = 17, kTcp = 6;

std::string quarnd_path() { return sandbox::daemon_path("quarnd"); }

// The mappings of quarnd's program only. A failed dump gives an empty list, just like a portmapper
// that holds none, so the callers that poll simply try again.
std::vector<wire::Mapping> registrations()
{
    auto dump = wire::pmap_dump();
    if (!dump)
        return {};
    return wire::mappings_of(*dump, kProg);
}

// Returns 0 when no mapping fits, which the callers read as not registered yet. With duplicates
// the first one counts.
uint16_t port_of(const std::vector<wire::Mapping> &maps, uint32_t vers, uint32_t prot)
{
    for (const auto &m : maps)
        if (m.vers == vers && m.prot == prot)
            return static_cast<uint16_t>(m.port);
    return 0;
}

std::vector<sandbox::LogRecord> quarnd_log() { return sandbox::syslog_records("quarnd"); }

// ---- starting by hand ----------------------------------------------------

struct Daemon {
    // The detached child that serves, not the process that was started and has already exited.
    pid_t pid = 0;
    // Ports of the version 1 mappings. start_by_hand returns a Daemon only once version 2 has been
    // seen on the same two ports.
    uint16_t udp = 0, tcp = 0;
};

// Starts quarnd by hand (descriptor 0 is /dev/null, not a socket): the
// started process must exit 0 at once, leaving its detached child, which
// registers versions 1 and 2 on UDP and TCP.  Ports in `not_ports` are those
// of stale or earlier registrations, which must be replaced.
std::optional<Daemon> start_by_hand(const std::set<uint32_t> &not_ports = {},
                                    const std::vector<std::string> &args = {},
                                    const sandbox::SpawnOptions &options = {})
{
    // Taken before the start, so that the new daemon can be told from one left by an earlier start
    // in the same test.
    auto before = sandbox::pids_of("quarnd");
    std::vector<std::string> argv{quarnd_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t parent = sandbox::spawn(argv, options);
    auto st = sandbox::wait_for(parent, 10s);
    // Google Test's ASSERT macros need a function that returns void, so this helper records the
    // failure with EXPECT and hands back an empty optional, which the callers assert on.
    EXPECT_TRUE(st && sandbox::exit_code(*st) == 0) << "the starting process must exit 0";
    if (!st)
        return std::nullopt;

    Daemon d;
    bool ready = sandbox::wait_until(
        [&] {
            auto maps = registrations();
            // Two versions on two transports make four mappings. A smaller number means the daemon
            // is still registering, or that the portmapper could not be read, and the poll goes
            // on.
            if (maps.size() != 4)
                return false;
            // On a second start the first daemon's four mappings may still be in place and look
            // complete. Without this test the poll would succeed at once and return the old ports.
            for (const auto &m : maps)
                if (not_ports.count(m.port))
                    return false;
            // These are overwritten on each attempt, so their values count only when the whole
            // condition below holds: both ports non-zero and version 2 on the same ports as
            // version 1.
            d.udp = port_of(maps, 1, kUdp);
            d.tcp = port_of(maps, 1, kTcp);
            return d.udp != 0 && d.tcp != 0 && port_of(maps, 2, kUdp) == d.udp && port_of(maps, 2, kTcp) == d.tcp;
        },
        10s);
    EXPECT_TRUE(ready) << "registrations of 150001 v1/v2 udp/tcp";
    // Picks the process that was not there before the start. If several are new, the last one
    // listed is taken; if none is, pid stays 0 and the start counts as failed.
    for (pid_t p : sandbox::pids_of("quarnd"))
        if (std::find(before.begin(), before.end(), p) == before.end())
            d.pid = p;
    EXPECT_NE(d.pid, 0);
    if (!ready || d.pid == 0)
        return std::nullopt;
    return d;
}

// Tells what a descriptor of another process points to by reading its link under /proc. A
// descriptor that is not open has no link, so readlink fails and the result is the empty string;
// the test for inherited descriptors relies on that.
std::string fd_target(pid_t pid, int fd)
{
    char buf[256] = {};
    std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    // readlink adds no terminating null, so the string is built from the returned length.
    ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// ---- calls -----------------------------------------------------------------

enum class Transport { udp, tcp };
const char *name_of(Transport t) { return t == Transport::udp ? "udp" : "tcp"; }

// Uses a new client object for each call, so no call depends on the state an earlier one left on a
// connection. Tests about one long-lived connection use wire::Tcp directly.
std::optional<wire::Reply> call(Transport t, uint16_t port, uint32_t vers, uint32_t proc, const Bytes &args)
{
    if (t == Transport::udp) {
        wire::Udp u("127.0.0.1", port);
        return u.call(kProg, vers, proc, args);
    }
    wire::Tcp c("127.0.0.1", port);
    return c.call(kProg, vers, proc, args);
}

// The exact encoded reply to version 2 procedure 1: two strings, a count, then that many signed
// numbers. The count of 15 must match the length of the list in the loop, which holds 15 values.
// Tests compare whole replies with these bytes, whatever strings the caller sent.
Bytes server_info_reply_bytes()
{
    Writer w;
    w.string("rpc.quarnd V2.0").string("No comment").u32(15);
    for (int v : {100, 100, 100, 2000, 100, 2000, 2000, 2000, -1, -1, -1, -1, 100, 100, 100})
        w.i32(v);
    return w.bytes();
}

// The results of the reserved procedures: a status, then a fixed text. The status differs by
// procedure; the dispatch table expects 2 for procedure 8, 4 for 9 to 11 and 1 for 14.
Bytes not_supported(int32_t status) { return Writer().i32(status).string("Not supported").bytes(); }

// ---- sockets handed over on descriptor 0 ---------------------------------

int inet_socket(int type, uint16_t *port)
{
    int fd = socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 here, so the kernel picks a free one; getsockname below reads it back
    // for the caller. Binding before the daemon starts lets clients address the port straight
    // away.
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    if (type == SOCK_STREAM)
        listen(fd, 8);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

// ---- failures injected by the kernel (seccomp) ---------------------------
//
// Some start-up failures (fork, socket creation, reading the socket type,
// the service loop's poll) cannot be caused from outside on a healthy
// machine.  The daemon is run unchanged, under a seccomp filter that makes
// exactly one kind of system call fail.

struct Refusal {
    // One system call to refuse and the errno it then reports. An argument condition that is left
    // empty matches any value, so a bare number and errno refuse every call of that kind.
    long nr;
    int error;
    // Narrowing a refused socket call to AF_INET leaves AF_UNIX sockets working, which syslog
    // needs to deliver the message that the test looks for.
    std::optional<uint32_t> arg0;       // first argument must equal
    // On Linux the socket type shares its argument with flags such as SOCK_CLOEXEC. Masking with
    // 0xf drops them: SOCK_STREAM | SOCK_CLOEXEC is 0x80001, and its low four bits are 1,
    // SOCK_STREAM.
    std::optional<uint32_t> arg1_low4;  // second argument & 0xf must equal
};

// Builds one program from all refusals: an architecture check, one block per refusal, and a final
// allow. Blocks are tried in order and the first that matches returns its errno; a call that
// matches none falls through to the allow.
std::vector<sock_filter> build_filter(const std::vector<Refusal> &refusals)
{
    std::vector<sock_filter> f;
    // System call numbers depend on the architecture. On x86-64 the jump skips one instruction,
    // the allow, and goes on to the blocks; for another architecture the allow is reached and
    // nothing is refused.
    f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0));
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    for (const auto &r : refusals) {
        std::vector<sock_filter> block;
        // Each test jumps to the end of this block (the next rule) on a
        // mismatch; the offsets are filled in once the block is complete.
        std::vector<size_t> exits;
        // The number is loaded again in each block, because an argument test in the block before
        // may have left something else in the accumulator.
        block.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
        block.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(r.nr), 0, 0));
        exits.push_back(block.size() - 1);
        if (r.arg0) {
            // Loads 32 bits of a 64-bit argument. On little-endian x86-64 these are the low ones,
            // which hold the whole of a small value such as an address family.
            block.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])));
            block.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, *r.arg0, 0, 0));
            exits.push_back(block.size() - 1);
        }
        if (r.arg1_low4) {
            block.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])));
            block.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0xf));
            block.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, *r.arg1_low4, 0, 0));
            exits.push_back(block.size() - 1);
        }
        // SECCOMP_RET_ERRNO carries the errno in its low 16 bits. The kernel then skips the call
        // and the caller sees it fail with that errno.
        block.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<uint32_t>(r.error) & 0xffff)));
        // A jump offset counts the instructions skipped after the jump. With no argument tests the
        // block has 3 instructions and its jump is at index 1, so jf is 3 - 1 - 1 = 1, just past
        // the return. With both tests the block has 8, and the jumps at 1, 3 and 6 get 6, 4 and 1.
        // The offset field has 8 bits, which is ample for blocks this short.
        for (size_t i : exits)
            block[i].jf = static_cast<uint8_t>(block.size() - i - 1);
        f.insert(f.end(), block.begin(), block.end());
    }
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    return f;
}

// Starts quarnd under the filter; descriptor 0 is stdin_fd (or /dev/null),
// standard error goes to stderr_path.
pid_t spawn_refused(const std::vector<Refusal> &refusals, int stdin_fd, const std::string &stderr_path)
{
    // The filter, the environment and the path are all prepared before the fork, so the child has
    // little more than system calls to make before execve. The sock_fprog only points into this
    // vector, which therefore has to outlive its use.
    std::vector<sock_filter> filter = build_filter(refusals);
    sock_fprog prog{static_cast<unsigned short>(filter.size()), filter.data()};
    std::string path = quarnd_path();
    // A sanitizer build's leak check needs the system calls refused here.
    std::vector<std::string> env_text{"ASAN_OPTIONS=detect_leaks=0"};
    // The inherited ASAN_OPTIONS is left out so that the entry above is the only one. 13 is the
    // length of the prefix including the equals sign.
    for (char **e = environ; *e; ++e)
        if (std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0)
            env_text.emplace_back(*e);
    // The pointers are collected in a second pass, once env_text has stopped growing; adding
    // strings later could move them and leave the pointers dangling. execve needs the null pointer
    // at the end.
    std::vector<char *> env;
    for (auto &e : env_text)
        env.push_back(e.data());
    env.push_back(nullptr);
    char arg0[] = "quarnd";
    char *argv[] = {arg0, nullptr};
    pid_t pid = fork();
    if (pid == 0) {
        // A negative stdin_fd gives a start by hand, with no socket on descriptor 0; otherwise the
        // socket takes that place, as a super-server would arrange it.
        int in = stdin_fd >= 0 ? stdin_fd : open("/dev/null", O_RDWR);
        dup2(in, 0);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        // Truncated on each start, so the file holds only what this daemon wrote and one case
        // cannot see the text of another.
        int err = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(err, 2);
        // Without this flag the kernel lets only a process with CAP_SYS_ADMIN install a filter.
        prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
        // Installed after the redirections, so that the filter cannot refuse the calls that set
        // them up. It stays in force across execve and is inherited over fork, so the detached
        // child runs under it too. Exit codes 120 and 121 tell a failed filter or execve from the
        // daemon's own 0 and 1.
        if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0)
            _exit(120);
        execve(path.c_str(), argv, env.data());
        _exit(121);
    }
    return pid;
}

// The detached daemon of a start by hand becomes an orphan; the test
// process takes such orphans in (child subreaper) to learn how they ended.
void adopt_orphans() { prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); }

// Waits for an adopted quarnd (not `except`) to end; its wait status.
std::optional<int> wait_adopted_quarnd(pid_t except, std::chrono::milliseconds timeout)
{
    // Stays empty if no such process ends in time, so the caller can tell a timeout from any exit
    // status.
    std::optional<int> status;
    sandbox::wait_until(
        [&] {
            DIR *d = opendir("/proc");
            if (!d)
                return false;
            pid_t found = 0;
            while (dirent *e = readdir(d)) {
                // atoi gives 0 for entries that are not process numbers, such as "self", and the
                // next test skips them.
                pid_t p = static_cast<pid_t>(std::atoi(e->d_name));
                if (p <= 0 || p == except)
                    continue;
                // A process may vanish between the directory entry and this read. The empty text
                // then lacks the name and the entry is passed over.
                auto stat = sandbox::read_file("/proc/" + std::to_string(p) + "/stat").value_or("");
                // The name in parentheses may itself contain spaces or parentheses, so the fields
                // are read from after the last one. For "812 (quarnd) Z 640 ..." the scan yields
                // state Z and parent 640.
                auto close = stat.rfind(')');
                if (stat.find("(quarnd)") == std::string::npos || close == std::string::npos)
                    continue;
                char state = 0;
                int ppid = 0;
                // Only a zombie whose parent is this process counts. It has ended and has been
                // handed over, so the waitpid below returns at once; waiting for a daemon still
                // running could block beyond the timeout.
                if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && state == 'Z' &&
                    ppid == getpid())
                    found = p;
            }
            closedir(d);
            if (found == 0)
                return false;
            int st = 0;
            // Collecting the status also removes the zombie, so the next case in a table does not
            // find this daemon again.
            if (waitpid(found, &st, 0) == found)
                status = st;
            return true;
        },
        timeout);
    return status;
}

// ---- a portmapper that refuses one registration --------------------------
//
// The real rpcbind accepts every registration of a root process, so a
// refused one needs a stand-in.  It answers rpcbind SET and UNSET calls on
// the local socket that the RPC library uses, and refuses SET for one
// version and transport.

class RefusingPortmapper {
public:
    // Takes the place of rpcbind: stops the real one, binds its socket path and starts the
    // answering thread. The test has to check ok() before it starts a daemon.
    RefusingPortmapper(uint32_t refused_vers, std::string refused_netid)
        : vers_(refused_vers), netid_(std::move(refused_netid))
    {
        sandbox::stop_rpcbind();
        // A socket file left at this path would make bind fail, even with nobody listening on it.
        unlink("/run/rpcbind.sock");
        fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, "/run/rpcbind.sock");
        ok_ = bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(fd_, 16) == 0;
        // Started last, when the listening descriptor is set, because serve() uses it from its
        // first step.
        thread_ = std::thread([this] { serve(); });
    }
    ~RefusingPortmapper()
    {
        // The order matters: the flag ends the loop, join waits for it, and only then is the
        // listening descriptor closed. Closing it earlier would leave the thread polling a number
        // that may since belong to something else. An idle thread sees the flag within its 100 ms
        // poll.
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    bool ok() const { return ok_; }
    // "vers/netid" of every SET received, in order.
    std::vector<std::string> sets() const
    {
        // The serving thread adds to the list while a test may read it, so a copy is made under
        // the lock.
        std::lock_guard<std::mutex> g(m_);
        return sets_;
    }

private:
    // Reads exactly n bytes, however they are split up. The 2 s limit applies to each wait rather
    // than to the whole, and a timeout, an error or an end of stream gives false. For n = 0, an
    // empty fragment, it succeeds without reading.
    static bool read_all(int fd, uint8_t *p, size_t n)
    {
        while (n > 0) {
            pollfd pf{fd, POLLIN, 0};
            if (poll(&pf, 1, 2000) <= 0)
                return false;
            ssize_t r = read(fd, p, n);
            if (r <= 0)
                return false;
            p += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }

    void serve()
    {
        // Serves one connection at a time and answers all its records before accepting the next. A
        // client that closes, or stays silent for 2 s, ends the inner loop. The short poll timeout
        // is there so that stop_ is looked at regularly.
        while (!stop_) {
            pollfd pf{fd_, POLLIN, 0};
            if (poll(&pf, 1, 100) <= 0)
                continue;
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0)
                continue;
            for (;;) {
                Bytes record;
                bool last = false;
                while (!last) {
                    uint8_t h[4];
                    if (!read_all(c, h, 4))
                        break;
                    // RPC over a stream puts a four-byte big-endian mark before each fragment. The
                    // top bit flags the last fragment and the other 31 bits give the length: 80 00
                    // 00 28 announces a last fragment of 40 bytes.
                    uint32_t mark = (uint32_t(h[0]) << 24) | (uint32_t(h[1]) << 16) | (uint32_t(h[2]) << 8) | h[3];
                    last = mark & 0x80000000u;
                    size_t len = mark & 0x7fffffffu;
                    // Fragments are appended to one another, so a record sent in several pieces is
                    // decoded as one.
                    size_t at = record.size();
                    record.resize(at + len);
                    if (!read_all(c, record.data() + at, len))
                        break;
                }
                if (!last)
                    break;
                answer(c, record);
            }
            close(c);
        }
    }

    // Decodes just enough of the call to recognise a SET and answers everything else with true,
    // UNSET included. The fields must be read in wire order even where their values are not used,
    // since each read moves the reader on.
    void answer(int c, const Bytes &record)
    {
        wire::Reader r(record);
        uint32_t xid = r.u32();
        r.u32(); // CALL
        r.u32(); // RPC version
        r.u32(); // program
        r.u32(); // rpcbind version
        uint32_t proc = r.u32();
        r.u32();
        r.opaque(); // credentials
        r.u32();
        r.opaque(); // verifier
        bool result = true;
        if (proc == 1) { // SET
            r.u32();     // program
            uint32_t vers = r.u32();
            std::string netid = r.string();
            {
                std::lock_guard<std::mutex> g(m_);
                // Noted before the decision, so the refused registration appears in sets() too, as
                // its last entry if the daemon gives up there.
                sets_.push_back(std::to_string(vers) + "/" + netid);
            }
            // The call is refused only if both version and transport match. What follows the netid
            // in the arguments is left unread.
            result = !(vers == vers_ && netid == netid_);
        }
        Writer w;
        // An accepted, successful reply: the caller's xid, 1 for REPLY, 0 for accepted, an empty
        // verifier as flavour 0 and length 0, 0 for success, then the result. A refusal is thus a
        // working call that returns false, not an RPC error. The seven words make 28 bytes, so the
        // mark below is 80 00 00 1c.
        w.u32(xid).u32(1).u32(0).u32(0).u32(0).u32(0).boolean(result);
        Bytes out = w.bytes();
        uint32_t mark = 0x80000000u | static_cast<uint32_t>(out.size());
        Bytes framed{uint8_t(mark >> 24), uint8_t(mark >> 16), uint8_t(mark >> 8), uint8_t(mark)};
        framed.insert(framed.end(), out.begin(), out.end());
        (void)!write(c, framed.data(), framed.size());
    }

    uint32_t vers_;
    std::string netid_;
    int fd_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    // Default-constructed here and assigned in the constructor's body. By then the mutex and the
    // list, declared after it, exist for serve() to use.
    std::thread thread_;
    mutable std::mutex m_;
    std::vector<std::string> sets_;
};

// ===========================================================================

TEST(QuarndStart, ByHandDetachesAndRegistersBothVersionsOnBothTransports)
{
    // A stale registration from an earlier run, pointing at a dead port.
    ASSERT_TRUE(wire::pmap_set(kProg, 1, kUdp, 9));
    // The two stale entries differ in both version and transport. If the start left either in
    // place, port 9 would stay in the dump and start_by_hand would time out.
    ASSERT_TRUE(wire::pmap_set(kProg, 2, kTcp, 9));

    // An open descriptor of the starting environment is not inherited.
    int leaked = open("/etc/hostname", O_RDONLY);
    ASSERT_GE(leaked, 3);
    // F_DUPFD takes the lowest free number from 7 up, away from the low numbers that a process's
    // own new descriptors get first. The copy has no close-on-exec flag, so it would stay open in
    // the daemon unless the daemon closes it.
    int kept = fcntl(leaked, F_DUPFD, 7);
    close(leaked);
    auto d = start_by_hand({9}, {"ignored", "-x"}, {.keep_fds = {kept}});
    close(kept);
    ASSERT_TRUE(d);
    EXPECT_EQ(fd_target(d->pid, kept), "") << "descriptor " << kept << " left open";
    auto maps = registrations();
    EXPECT_EQ(maps.size(), 4u);

    // rpcinfo, as an administrator checks it.
    auto r = sandbox::shell("rpcinfo -p 127.0.0.1");
    // A set, because the order in which rpcinfo lists the mappings does not matter. Its heading
    // line drops out, as its first word is not the program number.
    std::set<std::string> seen;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream f(line);
        std::string prog, vers, proto, port;
        f >> prog >> vers >> proto >> port;
        if (prog == "150001")
            seen.insert(vers + " " + proto + " " + port);
    }
    EXPECT_EQ(seen, (std::set<std::string>{"1 udp " + std::to_string(d->udp), "2 udp " + std::to_string(d->udp),
                                           "1 tcp " + std::to_string(d->tcp), "2 tcp " + std::to_string(d->tcp)}))
        << r.out;

    // Standard descriptors on the console; no controlling terminal.
    for (int fd = 0; fd <= 2; ++fd)
        EXPECT_EQ(fd_target(d->pid, fd), "/dev/console") << "descriptor " << fd;

    for (Transport t : {Transport::udp, Transport::tcp}) {
        auto reply = call(t, t == Transport::udp ? d->udp : d->tcp, 1, 0, {});
        ASSERT_TRUE(reply) << name_of(t);
        EXPECT_TRUE(reply->success());
    }
    // A normal start and normal calls leave no trace in the system log.
    EXPECT_TRUE(quarnd_log().empty());

    // A second start replaces the first one's registrations.
    auto second = start_by_hand({9, d->udp, d->tcp});
    ASSERT_TRUE(second);
    EXPECT_NE(second->pid, d->pid);
    auto reply = call(Transport::udp, second->udp, 2, 1, Writer().string("").string("").bytes());
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->success());
}

TEST(QuarndStart, WithoutAConsoleTheStandardDescriptorsAreNull)
{
    // With the console device gone, the daemon has to fall back to /dev/null for all three
    // standard descriptors.
    sandbox::remove_all("/dev/console");
    auto d = start_by_hand();
    ASSERT_TRUE(d);
    // Nothing that is written to standard output or error can reach a
    // client socket.
    for (int fd = 0; fd <= 2; ++fd)
        EXPECT_EQ(fd_target(d->pid, fd), "/dev/null") << "descriptor " << fd;
    auto reply = call(Transport::tcp, d->tcp, 2, 0, {});
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->success());
}

TEST(QuarndDispatch, ProceduresAnsweredByTheCore)
{
    auto d = start_by_hand();
    ASSERT_TRUE(d);
    const Bytes reserved_cancel_args = Writer().string("lp").string("pc1").string("alice").string("12").string("").bytes();
    // The same table runs over both transports, since a procedure must answer with the same bytes
    // whichever way the call came.
    for (Transport t : {Transport::udp, Transport::tcp}) {
        SCOPED_TRACE(name_of(t));
        uint16_t port = t == Transport::udp ? d->udp : d->tcp;
        // The null procedures return no result bytes at all. The text of 512 characters in the
        // last row is accepted; the next test sends 513 and expects the arguments to be refused,
        // so together they pin the limit.
        struct Case {
            const char *what;
            uint32_t vers, proc;
            Bytes args;
            Bytes results;
        } cases[] = {
            {"V1_NULL", 1, 0, {}, {}},
            {"V2_NULL", 2, 0, {}, {}},
            {"V2_SERVER_INFO", 2, 1, Writer().string("pc client 4.0").string("hello").bytes(), server_info_reply_bytes()},
            {"V2_SERVER_INFO again", 2, 1, Writer().string("").string("").bytes(), server_info_reply_bytes()},
            {"V2_RESERVED_8", 2, 8, Writer().string("pc1").string("alice").string("lp").string("").bytes(), not_supported(2)},
            {"V2_RESERVED_9", 2, 9,
             Writer().string("lp").string("pc1").string("alice").string("12").i32(3).string("").bytes(), not_supported(4)},
            {"V2_RESERVED_10", 2, 10, reserved_cancel_args, not_supported(4)},
            {"V2_RESERVED_11", 2, 11, reserved_cancel_args, not_supported(4)},
            {"V2_RESERVED_14", 2, 14,
             Writer().string("pc1").string("lp").string("alice").string(std::string(512, 't')).bytes(), not_supported(1)},
        };
        for (const auto &c : cases) {
            auto reply = call(t, port, c.vers, c.proc, c.args);
            ASSERT_TRUE(reply) << c.what;
            EXPECT_TRUE(reply->success()) << c.what;
            // Compared as hex text, so that a mismatch prints readable bytes.
            EXPECT_EQ(wire::hex(reply->results), wire::hex(c.results)) << c.what;
        }
    }
}

TEST(QuarndDispatch, RpcErrorsForUnknownProceduresAndUndecodableArguments)
{
    auto d = start_by_hand();
    ASSERT_TRUE(d);
    // Arguments for version 2 procedure 13, with the name as the second of four strings. The
    // length is variable in order to test both sides of the limit: 32 decodes, 33 does not.
    auto login = [](size_t name_length) {
        return Writer().string("pc1").string(std::string(name_length, 'n')).string("pw").string("").bytes();
    };
    for (Transport t : {Transport::udp, Transport::tcp}) {
        SCOPED_TRACE(name_of(t));
        uint16_t port = t == Transport::udp ? d->udp : d->tcp;
        // SUCCESS here means only that the arguments were decoded and a handler answered; it says
        // nothing of whether a login was granted. In the list cut short, the second entry has its
        // leading true and one number, then the data ends. Surplus bytes after the arguments, by
        // contrast, are no error.
        struct Case {
            const char *what;
            uint32_t vers, proc;
            Bytes args;
            uint32_t accept_stat;
        } cases[] = {
            {"version 1 procedure 4", 1, 4, {}, wire::PROC_UNAVAIL},
            {"version 2 procedure 15", 2, 15, {}, wire::PROC_UNAVAIL},
            {"version 2 procedure 1000", 2, 1000, {}, wire::PROC_UNAVAIL},
            {"V2_LOGIN, name of 33", 2, 13, login(33), wire::GARBAGE_ARGS},
            {"V2_LOGIN, name of 32", 2, 13, login(32), wire::SUCCESS},
            {"V1_LOGIN, name of 33", 1, 1, Writer().string(std::string(33, 'n')).string("pw").bytes(), wire::GARBAGE_ARGS},
            {"V2_RESERVED_14, text of 513", 2, 14,
             Writer().string("pc1").string("lp").string("u").string(std::string(513, 't')).bytes(), wire::GARBAGE_ARGS},
            {"V2_RESERVED_9 without its number", 2, 9,
             Writer().string("lp").string("pc1").string("alice").string("12").bytes(), wire::GARBAGE_ARGS},
            {"V2_SERVER_INFO without arguments", 2, 1, {}, wire::GARBAGE_ARGS},
            {"V2_MAP_IDS with a list cut short", 2, 12,
             Writer().string("").boolean(true).i32(0).i32(0).string("").boolean(true).i32(1).bytes(), wire::GARBAGE_ARGS},
            {"V2_PRINTER_LIST with bytes it does not read", 2, 4, Writer().string("extra").u32(7).bytes(), wire::SUCCESS},
        };
        for (const auto &c : cases) {
            auto reply = call(t, port, c.vers, c.proc, c.args);
            ASSERT_TRUE(reply) << c.what;
            // 0 means the call was accepted as an RPC message, so the error has to be in
            // accept_stat and not in a rejection of the whole call.
            EXPECT_EQ(reply->reply_stat, 0u) << c.what;
            EXPECT_EQ(reply->accept_stat, c.accept_stat) << c.what;
            if (c.accept_stat != wire::SUCCESS) {
                EXPECT_TRUE(reply->results.empty()) << c.what;
            }
        }
        // The daemon carries on.
        auto reply = call(t, port, 2, 0, {});
        ASSERT_TRUE(reply);
        EXPECT_TRUE(reply->success());
    }
    // Nothing from the core (the login handler may report the refused
    // login in its own words).
    for (const auto &l : quarnd_log())
        EXPECT_EQ(l.text.rfind("rpc.quarnd: ", 0), 0u) << l.text;
}

TEST(QuarndDispatch, ManyCallsOnOneConnection)
{
    auto d = start_by_hand();
    ASSERT_TRUE(d);
    wire::Tcp c("127.0.0.1", d->tcp);
    ASSERT_TRUE(c.ok());
    for (int i = 0; i < 50; ++i) {
        // Even rounds send a name of 40 characters, which cannot be decoded; odd rounds send a
        // valid call. Each good call thus follows a refused one on the same connection, and bytes
        // left over from the refused one would garble it.
        auto reply = i % 2 ? c.call(kProg, 2, 1, Writer().string("v").string("c").bytes())
                           : c.call(kProg, 2, 13, Writer().string("pc").string(std::string(40, 'x')).string("").string("").bytes());
        ASSERT_TRUE(reply) << i;
        if (i % 2) {
            EXPECT_EQ(reply->results, server_info_reply_bytes());
        } else {
            EXPECT_EQ(reply->accept_stat, wire::GARBAGE_ARGS);
        }
    }
}

// Number of open descriptors of a process; -1 once it is gone.
int open_descriptors(pid_t pid)
{
    DIR *dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr)
        return -1;
    int n = 0;
    // The entries are named after descriptor numbers, so leaving out names that start with a dot
    // drops just the two directory entries.
    while (const dirent *e = readdir(dir))
        if (e->d_name[0] != '.')
            ++n;
    closedir(dir);
    return n;
}

// A TCP client that gives up and closes its connection while its request is
// still being handled (a PC that timed out, say).  The daemon's reply then
// meets a closed connection: the write fails, and that must cost the daemon
// nothing but the connection.
TEST(QuarndDispatch, ClientThatLeavesBeforeItsReplyDoesNotEndTheDaemon)
{
    auto d = start_by_hand();
    ASSERT_TRUE(d);
    // Many id lookups: the handler runs long enough for the client to be
    // gone, and the reply is long enough to take several writes.
    Writer args;
    // Version 2 procedure 12 takes a string and then a list: true before each entry, false at the
    // end. An entry of 4 + 4 + 4 + 4 bytes makes 20000 entries 320000 bytes, and the whole 320008,
    // well under the megabyte at which the daemon cuts a request off.
    args.string("");
    for (int i = 0; i < 20000; ++i)
        args.boolean(true).i32(0).i32(900000 + i).string("");
    args.boolean(false);
    // The baseline with no client connected. An accepted connection shows as a change from it, a
    // finished one as a return to it.
    const int idle_descriptors = open_descriptors(d->pid);
    ASSERT_GT(idle_descriptors, 0);
    // The second round shows that the daemon can go through the same thing again after the first
    // broken connection.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        {
            wire::Tcp c("127.0.0.1", d->tcp);
            ASSERT_TRUE(c.ok());
            ASSERT_TRUE(c.send_record(wire::build_call(77 + round, kProg, 2, 12, args.bytes())));
            // The connection is taken in before the client leaves.
            EXPECT_TRUE(sandbox::wait_until([&] { return open_descriptors(d->pid) != idle_descriptors; }, 10s));
            c.close();
        }
        // Through with that request: the connection is closed (or the
        // daemon has gone).
        EXPECT_TRUE(sandbox::wait_until([&] { return open_descriptors(d->pid) <= idle_descriptors; }, 120s));
        // The wait above also ends when the count is -1, so a dead daemon does not use up the 120
        // s. This check then separates the two outcomes: a return to the baseline, or no process
        // any more.
        ASSERT_EQ(open_descriptors(d->pid), idle_descriptors) << "the daemon has ended";
        auto reply = call(Transport::udp, d->udp, 2, 0, {});
        ASSERT_TRUE(reply);
        EXPECT_TRUE(reply->success());
        auto over_tcp = call(Transport::tcp, d->tcp, 2, 1, Writer().string("").string("").bytes());
        ASSERT_TRUE(over_tcp);
        EXPECT_EQ(over_tcp->results, server_info_reply_bytes());
    }
}

TEST(QuarndDispatch, HalfARecordOrAnOversizedOneHoldsUpNobody)
{
    auto d = start_by_hand();
    ASSERT_TRUE(d);
    // A record that announces 100 bytes and never sends them all.
    wire::Tcp half("127.0.0.1", d->tcp);
    ASSERT_TRUE(half.ok());
    // The mark says last fragment, 100 bytes. Only 8 of them follow, so 92 stay missing for as
    // long as the connection is open, which is until the test ends.
    const uint8_t start[] = {0x80, 0, 0, 100, 0, 0, 0, 1, 0, 0, 0, 0};
    ASSERT_EQ(::send(half.fd(), start, sizeof start, MSG_NOSIGNAL), ssize_t(sizeof start));
    // The daemon has taken the connection in and waits for the rest.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto reply = call(Transport::udp, d->udp, 2, 0, {});
    ASSERT_TRUE(reply) << "a half-sent TCP request holds up the UDP clients";
    EXPECT_TRUE(reply->success());
    auto over_tcp = call(Transport::tcp, d->tcp, 2, 0, {});
    ASSERT_TRUE(over_tcp) << "a half-sent TCP request holds up the other TCP clients";
    EXPECT_TRUE(over_tcp->success());

    // A request of more than a megabyte (fragments that never end) is cut
    // off: the connection is closed before the daemon has taken it all in.
    wire::Tcp endless("127.0.0.1", d->tcp);
    ASSERT_TRUE(endless.ok());
    std::vector<uint8_t> fragment(4 + 65536, 0);
    fragment[1] = 1; // length 65536, not the last fragment
    bool closed = false;
    // 64 fragments of 65536 bytes make 4 MB, four times what one request may hold.
    for (int i = 0; i < 64 && !closed; ++i) {
        size_t off = 0;
        while (off < fragment.size()) {
            // send may take only part of the fragment, so the loop resumes at the offset and keeps
            // the marks in step. MSG_NOSIGNAL turns a closed connection into an error return
            // instead of a SIGPIPE that would end the test process.
            ssize_t n = ::send(endless.fd(), fragment.data() + off, fragment.size() - off, MSG_NOSIGNAL);
            if (n <= 0) {
                closed = true;
                break;
            }
            off += size_t(n);
        }
    }
    // The kernel's socket buffers may take all 4 MB before the daemon has
    // read the first megabyte; then the daemon's close shows on the socket.
    if (!closed) {
        pollfd pf{endless.fd(), POLLIN, 0};
        uint8_t sink[4096];
        // Both an orderly end (0) and a reset (-1) count as closed. Received data would not, and
        // neither would 5 s without any event.
        closed = poll(&pf, 1, 5000) == 1 && ::recv(endless.fd(), sink, sizeof sink, MSG_DONTWAIT) <= 0;
    }
    EXPECT_TRUE(closed) << "4 MB of one request were taken in";
    reply = call(Transport::udp, d->udp, 2, 0, {});
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->success());
}

// ---- super-server ----------------------------------------------------------

TEST(QuarndSuperserver, RealInetdStartsItForEachIdlePeriod)
{
    // One line covers versions 1 to 2 over UDP. With "wait", inetd hands over its own bound socket
    // and leaves it alone until that daemon has ended, so one daemon serves a whole run of calls.
    pid_t inetd = sandbox::start_inetd("quarnd/1-2 dgram rpc/udp wait root " + quarnd_path() + " quarnd\n");
    ASSERT_GT(inetd, 0);
    uint16_t port = 0;
    ASSERT_TRUE(sandbox::wait_until(
        [&] {
            auto maps = registrations();
            port = port_of(maps, 1, kUdp);
            return port != 0 && port_of(maps, 2, kUdp) == port;
        },
        10s));
    auto reply = call(Transport::udp, port, 2, 1, Writer().string("").string("").bytes());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->results, server_info_reply_bytes());
    auto first = sandbox::pids_of("quarnd");
    ASSERT_EQ(first.size(), 1u);
    // The registrations are the super-server's: quarnd has added none.
    auto maps = registrations();
    // Two mappings, both UDP. A daemon started this way must not add the TCP pair that a start by
    // hand registers.
    EXPECT_EQ(maps.size(), 2u);
    EXPECT_EQ(port_of(maps, 1, kTcp), 0);

    // Idle for 120 s, it leaves; the next call starts a fresh one.
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(sandbox::wait_until([&] { return !sandbox::alive(first[0]); }, 200s));
    auto idle = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0);
    std::printf("first daemon left %lld s after its first call\n", static_cast<long long>(idle.count()));
    // The same port still works, because the socket belongs to inetd and outlives each daemon.
    reply = call(Transport::udp, port, 1, 0, {});
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->success());
    auto second = sandbox::pids_of("quarnd");
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(second[0], first[0]);
    EXPECT_TRUE(quarnd_log().empty());
}

TEST(QuarndSuperserver, InheritedUdpSocketServesOnlyUdpAndExitsAtTheFirstAlarm)
{
    uint16_t port = 0;
    int fd = inet_socket(SOCK_DGRAM, &port);
    // Read before the start, so the measured time includes the start-up and cannot come out
    // shorter than the daemon's own run.
    auto t0 = std::chrono::steady_clock::now();
    // The socket is already bound, so calls sent before the daemon is ready wait in its queue
    // instead of being refused.
    pid_t pid = sandbox::spawn({quarnd_path()}, {.stdin_fd = fd});
    close(fd);

    // Busy from the start: unknown procedures and bad arguments included.
    for (int i = 0; i < 20; ++i) {
        auto r = call(Transport::udp, port, 1, 4, {});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->accept_stat, wire::PROC_UNAVAIL);
        r = call(Transport::udp, port, 2, 13, Writer().string("pc").string(std::string(33, 'n')).bytes());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->accept_stat, wire::GARBAGE_ARGS);
        r = call(Transport::udp, port, 2, 1, Writer().string("").string("").bytes());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->results, server_info_reply_bytes());
    }
    // No portmapper registration, no TCP service.
    EXPECT_TRUE(registrations().empty());
    wire::Tcp tcp("127.0.0.1", port, 500);
    EXPECT_FALSE(tcp.ok());

    // The limit lies between one period of 120 s and two, so a daemon whose exit the earlier calls
    // put off by a further period fails here.
    auto st = sandbox::wait_for(pid, 200s);
    ASSERT_TRUE(st) << "still running 200 s after start";
    auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0);
    std::printf("inherited UDP socket: idle exit after %lld s\n", static_cast<long long>(took.count()));
    EXPECT_EQ(sandbox::exit_code(*st), 0);
    // The cast to whole seconds drops the fraction, so 119.9 s counts as 119. The bound therefore
    // sits one below the 120 s.
    EXPECT_GE(took.count(), 119);
    EXPECT_TRUE(quarnd_log().empty());
}

TEST(QuarndSuperserver, InheritedListeningTcpSocketStaysWhileAConnectionIsOpen)
{
    uint16_t port = 0;
    int fd = inet_socket(SOCK_STREAM, &port);
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = sandbox::spawn({quarnd_path()}, {.stdin_fd = fd});
    close(fd);

    // Held by pointer so that the test can close the connection at a chosen moment, with reset()
    // further down.
    auto conn = std::make_unique<wire::Tcp>("127.0.0.1", port);
    ASSERT_TRUE(conn->ok());
    auto r = conn->call(kProg, 2, 1, Writer().string("").string("").bytes());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->results, server_info_reply_bytes());
    EXPECT_TRUE(registrations().empty());
    wire::Udp udp("127.0.0.1", port);
    EXPECT_FALSE(udp.call(kProg, 2, 0, {}, 500));

    // Past the first alarm with the connection open: still serving.
    EXPECT_FALSE(sandbox::wait_for(pid, 130s)) << "left with a client connection open";
    // Uses the connection opened at the start, which has been silent for more than 120 s, so it
    // must have been kept open as well as the process.
    r = conn->call(kProg, 1, 0, {});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->success());

    conn.reset();
    auto closed = std::chrono::steady_clock::now();
    // 150 s leaves room for one full period of 120 s after the close, but not for two.
    auto st = sandbox::wait_for(pid, 150s);
    ASSERT_TRUE(st) << "still running 150 s after the last connection closed";
    auto now = std::chrono::steady_clock::now();
    std::printf("inherited TCP socket: exit %lld s after start, %lld s after the connection closed\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(now - t0).count()),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(now - closed).count()));
    EXPECT_EQ(sandbox::exit_code(*st), 0);
    EXPECT_TRUE(quarnd_log().empty());
}

TEST(QuarndSuperserver, SocketsOfAnotherFamilyEndItSilently)
{
    struct Case {
        const char *what;
        int domain, type;
    } cases[] = {
        {"IPv6 datagram", AF_INET6, SOCK_DGRAM},
        {"IPv6 stream", AF_INET6, SOCK_STREAM},
        {"unix datagram", AF_UNIX, SOCK_DGRAM},
        {"unix stream", AF_UNIX, SOCK_STREAM},
    };
    for (const auto &c : cases) {
        int fd = socket(c.domain, c.type, 0);
        ASSERT_GE(fd, 0) << c.what;
        pid_t pid = sandbox::spawn({quarnd_path()}, {.stdin_fd = fd});
        close(fd);
        auto st = sandbox::wait_for(pid, 10s);
        ASSERT_TRUE(st) << c.what;
        // Same exit status as in the next test; the difference is that here nothing may appear in
        // the log.
        EXPECT_EQ(sandbox::exit_code(*st), 1) << c.what;
    }
    EXPECT_TRUE(quarnd_log().empty());
    EXPECT_TRUE(registrations().empty());
}

TEST(QuarndSuperserver, SocketsOfAnotherTypeCannotMakeAHandle)
{
    struct Case {
        const char *what;
        int type, protocol;
    } cases[] = {
        {"raw", SOCK_RAW, IPPROTO_UDP},
        {"sequenced packets", SOCK_SEQPACKET, IPPROTO_SCTP},
    };
    for (const auto &c : cases) {
        int fd = socket(AF_INET, c.type, c.protocol);
        // Some kernels lack a protocol such as SCTP. That case is skipped with a note on the
        // output rather than failed, as there is no socket to hand over.
        if (fd < 0) {
            std::printf("%s: no such IPv4 socket on this kernel (%s), case skipped\n", c.what, std::strerror(errno));
            continue;
        }
        // Cleared for each case, because exactly one record is expected below.
        sandbox::clear_syslog();
        pid_t pid = sandbox::spawn({quarnd_path()}, {.stdin_fd = fd});
        close(fd);
        auto st = sandbox::wait_for(pid, 10s);
        ASSERT_TRUE(st) << c.what;
        EXPECT_EQ(sandbox::exit_code(*st), 1) << c.what;
        auto log = quarnd_log();
        ASSERT_EQ(log.size(), 1u) << c.what;
        EXPECT_EQ(log[0].text, "could not create a handle");
        // A syslog priority combines facility and level, so this checks both at once.
        EXPECT_EQ(log[0].priority, LOG_DAEMON | LOG_ERR);
        // The logging process is the one that was started, which shows that a daemon given a
        // socket does not detach first.
        EXPECT_EQ(log[0].pid, pid);
    }
}

// ---- the failure table -------------------------------------------------------

TEST(QuarndFailures, StartUpFailuresUnderInjectedSystemCallErrors)
{
    // Has to come before any daemon starts: an orphan goes to whichever reaper is in place when
    // its parent exits. The setting lasts for the rest of the test process.
    adopt_orphans();
    struct Case {
        const char *what;
        bool inherited_udp;            // descriptor 0: a bound UDP socket, else /dev/null
        // The C library may create a process through any of several calls, so the fork case covers
        // them all. clone3 reports ENOSYS, on which the library falls back to clone, and that
        // gives the EAGAIN seen in the message. Likewise both poll and ppoll are refused for the
        // service loop.
        std::vector<Refusal> refusals;
        const char *message;           // system log, or nullptr for none
        const char *stderr_text;       // expected standard error, or nullptr
    } cases[] = {
        {"socket type cannot be read", true, {{SYS_getsockopt, EBADF}}, nullptr, nullptr},
        {"fork fails", false, {{SYS_clone, EAGAIN}, {SYS_fork, EAGAIN}, {SYS_vfork, EAGAIN}, {SYS_clone3, ENOSYS}},
         nullptr, "cannot fork: Resource temporarily unavailable\n"},
        {"no UDP socket", false, {{SYS_socket, EACCES, AF_INET, SOCK_DGRAM}}, "cannot create udp service.", nullptr},
        {"no TCP socket", false, {{SYS_socket, EACCES, AF_INET, SOCK_STREAM}}, "cannot create tcp service.", nullptr},
        {"service loop cannot wait", true, {{SYS_poll, ENOMEM}, {SYS_ppoll, ENOMEM}}, "svc_run returned", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        sandbox::clear_syslog();
        uint16_t port = 0;
        int fd = c.inherited_udp ? inet_socket(SOCK_DGRAM, &port) : -1;
        pid_t pid = spawn_refused(c.refusals, fd, "/tmp/quarnd.err");
        if (fd >= 0)
            close(fd);
        auto st = sandbox::wait_for(pid, 20s);
        ASSERT_TRUE(st);
        int status = sandbox::exit_code(*st);
        // 0 will mean that the logging process is not known: wait_adopted_quarnd gives back only a
        // status, so the pid can be checked only where the started process itself fails.
        pid_t logged_by = pid;
        // A case with expected error text is the failed fork, where no child exists and the
        // started process itself ends with 1. The inherited-socket cases do not detach either.
        // Only the two socket failures remain for this branch.
        if (!c.inherited_udp && c.stderr_text == nullptr) {
            // Started by hand: the starting process exits 0, its detached
            // child meets the failure.
            EXPECT_EQ(status, 0);
            auto child = wait_adopted_quarnd(pid, 20s);
            ASSERT_TRUE(child) << "detached daemon did not end";
            status = sandbox::exit_code(*child);
            logged_by = 0;
        }
        EXPECT_EQ(status, 1);
        auto log = quarnd_log();
        if (c.message) {
            // The RPC library may log its own diagnostic first; the
            // daemon's message is the last one.
            ASSERT_FALSE(log.empty());
            EXPECT_EQ(log.back().text, c.message);
            EXPECT_EQ(log.back().priority, LOG_DAEMON | LOG_ERR);
            if (logged_by) {
                EXPECT_EQ(log.back().pid, logged_by);
            }
        } else {
            EXPECT_TRUE(log.empty());
        }
        if (c.stderr_text) {
            EXPECT_EQ(sandbox::read_file("/tmp/quarnd.err").value_or(""), c.stderr_text);
        }
    }
}

TEST(QuarndFailures, RefusedRegistrationsEndTheDaemon)
{
    adopt_orphans();
    struct Case {
        // The four rows follow the order in which the daemon registers. Each list ends with the
        // refused entry, so the test also proves that the daemon asks for nothing more after a
        // refusal.
        uint32_t vers;
        const char *netid;
        const char *message;
        std::vector<std::string> sets; // registrations asked for, in order
    } cases[] = {
        {1, "udp", "unable to register (QUARNDPROG, QUARNDVERS, udp).", {"1/udp"}},
        {2, "udp", "unable to register (QUARNDPROG, QUARNDV2, udp).", {"1/udp", "2/udp"}},
        {1, "tcp", "unable to register (QUARNDPROG, QUARNDVERS, tcp).", {"1/udp", "2/udp", "1/tcp"}},
        {2, "tcp", "unable to register (QUARNDPROG, QUARNDV2, tcp).", {"1/udp", "2/udp", "1/tcp", "2/tcp"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        sandbox::clear_syslog();
        RefusingPortmapper pm(c.vers, c.netid);
        ASSERT_TRUE(pm.ok());
        pid_t parent = sandbox::spawn({quarnd_path()});
        auto st = sandbox::wait_for(parent, 10s);
        ASSERT_TRUE(st);
        // The starting process reports success although the registration fails, since the detached
        // child registers only after the parent has let go of it; the failure shows in the child's
        // status.
        EXPECT_EQ(sandbox::exit_code(*st), 0);
        auto child = wait_adopted_quarnd(parent, 30s);
        ASSERT_TRUE(child);
        EXPECT_EQ(sandbox::exit_code(*child), 1);
        auto log = quarnd_log();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].text, c.message);
        EXPECT_EQ(log[0].priority, LOG_DAEMON | LOG_ERR);
        // Read after the child has ended, so no more calls can arrive. UNSET calls are answered
        // but not listed.
        EXPECT_EQ(pm.sets(), c.sets);
    }
}

} // namespace
