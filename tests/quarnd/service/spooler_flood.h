// The TCP flood with the spooler procedures, shared by its bounded test and
// its soak program: stand-in spooler commands that are fast, slow or hung
// by printer name, a pool of valid calls of every procedure of both
// versions, the check that a reply fits its call, and the count of the
// daemon's own connections by state from /proc/net/tcp.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "flood.h"
#include "quarnd_client.h"
#include "quarnd_settings.h"
#include "rpc.h"
#include "sandbox.h"

namespace spooler_flood {

using wire::Bytes;
using wire::Writer;
using steady = std::chrono::steady_clock;

constexpr uint32_t kProg = 150001;
inline const std::string kClient = "flood-pc";
inline const std::string kSpoolDir = "/var/spool/quarn/" + kClient;
constexpr uid_t kUid = 1234;

// ---- the host ------------------------------------------------------------

// The real spooler cannot be made slow or hung on demand, so the four
// spooler commands are one stand-in (tests/quarnd/print/standins/
// flood-spooler) that answers at once for printer "fast", after 0.3 s for
// "slow" and never for "hung".
inline void install_host()
{
    sandbox::add_user({.name = "pcuser", .uid = kUid, .gid = kUid, .password = "Secret-1",
                       .hash = sandbox::Hash::md5});
    sandbox::add_group("pcusers", kUid);
    sandbox::write_file("/etc/printcap", "");
    const auto text = sandbox::read_file(sandbox::source_dir() + "/tests/quarnd/print/standins/flood-spooler");
    for (const char *path : {QUARND_LPR, QUARND_LPQ, QUARND_LPRM, QUARND_LPC}) {
        sandbox::remove_all(path);
        sandbox::write_file(path, text.value_or(""), 0755);
    }
}

// A file for V2_PRINT / V1_PRINT to find in the client's spool directory.
inline void spool_file(const std::string &name)
{
    const std::string path = kSpoolDir + "/" + name;
    sandbox::write_file(path, "flood page\n", 0644);
    if (chown(path.c_str(), kUid, kUid) != 0)
        std::perror("chown");
}

// ---- calls -----------------------------------------------------------------

inline Bytes call(uint32_t xid, uint32_t vers, uint32_t proc, const Writer &args)
{
    return wire::build_call(xid, kProg, vers, proc, args.bytes());
}

// A valid call of every procedure of both versions; the spooler ones name
// `printer` ("fast", "slow" or "hung") and, for a print, the spool file
// `file`.
inline std::vector<Bytes> every_procedure(uint32_t &xid, const std::string &printer, const std::string &file)
{
    using quarnd_client::scramble;
    std::vector<Bytes> out;
    out.push_back(call(++xid, 1, 0, Writer()));
    out.push_back(call(++xid, 1, 1, Writer().string(scramble("pcuser")).string(scramble("Secret-1"))));
    out.push_back(call(++xid, 1, 2, Writer().string(kClient).string(printer)));
    out.push_back(call(++xid, 1, 3, Writer().string(kClient).string(printer).string("pcuser").string(file + ".1")
                                      .string("")));
    out.push_back(call(++xid, 2, 0, Writer()));
    out.push_back(call(++xid, 2, 1, Writer().string("pc 1.0").string("hello")));
    out.push_back(call(++xid, 2, 2, Writer().string(kClient).string(printer).string("c")));
    out.push_back(call(++xid, 2, 3, Writer().string(kClient).string(printer).string("pcuser").string(file + ".2")
                                      .string("").i32(1).string("c")));
    out.push_back(call(++xid, 2, 4, Writer()));
    out.push_back(call(++xid, 2, 5, Writer().string(printer).string(kClient).string("pcuser").boolean(false)
                                      .string("c")));
    out.push_back(call(++xid, 2, 6, Writer().string(printer).string("c")));
    out.push_back(call(++xid, 2, 7, Writer().string(printer).string(kClient).string("pcuser").string("12")
                                      .string("c")));
    out.push_back(call(++xid, 2, 8, Writer().string(kClient).string("pcuser").string(printer).string("c")));
    out.push_back(call(++xid, 2, 9, Writer().string(printer).string(kClient).string("pcuser").string("12").i32(1)
                                      .string("c")));
    for (uint32_t proc : {10u, 11u})
        out.push_back(call(++xid, 2, proc, Writer().string(printer).string(kClient).string("pcuser").string("12")
                                               .string("c")));
    out.push_back(call(++xid, 2, 12, Writer().string("map").boolean(true).i32(0).i32(int32_t(kUid)).string("")
                                       .boolean(true).i32(2).i32(0).string("pcuser").boolean(false)));
    out.push_back(call(++xid, 2, 13, Writer().string(kClient).string(scramble("pcuser")).string(scramble("Secret-1"))
                                       .string("c")));
    out.push_back(call(++xid, 2, 14, Writer().string(kClient).string(printer).string("pcuser").string("t")));
    return out;
}

inline uint32_t be32(const Bytes &b, size_t at)
{
    return b.size() < at + 4 ? 0xffffffffu
                             : uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// Whether the results of a successful reply have the layout of the reply
// record of procedure (vers, proc), field by field, and nothing after.
inline bool results_fit(uint32_t vers, uint32_t proc, const Bytes &results)
{
    wire::Reader r(results);
    auto strings = [&](std::initializer_list<uint32_t> bounds) {
        for (uint32_t b : bounds)
            r.string(b);
    };
    if (vers == 1) {
        switch (proc) {
        case 0: break;
        case 1: r.i32(); r.u32(); r.u32(); break;
        case 2: r.i32(); strings({64}); break;
        case 3: r.i32(); break;
        default: return false;
        }
    } else if (vers == 2) {
        switch (proc) {
        case 0: break;
        case 1: {
            strings({255, 255});
            uint32_t n = r.u32();
            if (n > 32)
                return false;
            for (uint32_t i = 0; i < n; ++i)
                r.i32();
            break;
        }
        case 2: r.i32(); strings({64, 255}); break;
        case 3: r.i32(); strings({255, 255}); break;
        case 4:
            strings({255});
            while (!r.failed() && r.boolean())
                strings({64, 64, 64, 255});
            break;
        case 5:
            r.i32(); strings({255}); r.boolean(); r.i32(); r.i32();
            while (!r.failed() && r.boolean()) {
                r.i32();
                strings({255, 255, 255, 64, 64, 64, 255});
            }
            break;
        case 6: r.i32(); r.boolean(); r.boolean(); r.i32(); r.boolean(); strings({255, 255}); break;
        case 7: case 8: case 9: case 10: case 11: case 14: r.i32(); strings({255}); break;
        case 12:
            strings({255});
            while (!r.failed() && r.boolean()) {
                r.i32(); r.i32(); r.i32(); strings({64});
            }
            break;
        case 13: {
            r.i32(); r.u32(); r.u32();
            uint32_t n = r.u32();
            if (n > 16)
                return false;
            for (uint32_t i = 0; i < n; ++i)
                r.u32();
            strings({64}); r.i32(); strings({255});
            break;
        }
        default: return false;
        }
    } else {
        return false;
    }
    return !r.failed() && r.at_end();
}

// Whether `reply` (a whole record) answers `call`: the same xid, a well
// formed reply, and for an accepted call of a known procedure results of
// that procedure's layout.
inline bool reply_fits(const Bytes &call, const Bytes &reply)
{
    auto r = wire::parse_reply(reply);
    if (!r || call.size() < 24 || r->xid != be32(call, 0))
        return false;
    if (!r->success())
        return true;
    return results_fit(be32(call, 16), be32(call, 20), r->results);
}

// ---- the daemon's connections -------------------------------------------------

// The daemon's TCP sockets by state, from /proc/net/tcp matched against the
// socket inodes among its descriptors; "LISTEN" included.  `unsent`, when
// given, gets the bytes waiting in their send queues.  Connections from the
// address `skip_from` (network order; 0: none) are left out.
inline std::map<std::string, int> connections_of(pid_t pid, long *unsent = nullptr, in_addr_t skip_from = 0)
{
    static const char *const names[] = {"?",        "ESTABLISHED", "SYN_SENT", "SYN_RECV",  "FIN_WAIT1",
                                        "FIN_WAIT2", "TIME_WAIT",  "CLOSE",    "CLOSE_WAIT", "LAST_ACK",
                                        "LISTEN",    "CLOSING",    "NEW_SYN_RECV"};
    std::vector<std::string> inodes;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            char link[64] = {};
            ssize_t n = readlink((dir + "/" + e->d_name).c_str(), link, sizeof link - 1);
            std::string target(link, n > 0 ? size_t(n) : 0);
            if (target.rfind("socket:[", 0) == 0)
                inodes.push_back(target.substr(8, target.size() - 9));
        }
        closedir(d);
    }
    std::map<std::string, int> states;
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);
    while (std::getline(tcp, line)) {
        std::istringstream in(line);
        std::string slot, local, remote, st, queues, timer, retr, uid, timeout, inode;
        in >> slot >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
        if (std::find(inodes.begin(), inodes.end(), inode) == inodes.end())
            continue;
        // The remote address is written as the hex of its 32 bits in host order.
        if (skip_from != 0 && in_addr_t(std::stoul(remote.substr(0, 8), nullptr, 16)) == skip_from)
            continue;
        unsigned code = unsigned(std::stoul(st, nullptr, 16));
        if (unsent != nullptr)
            *unsent += std::stol(queues.substr(0, queues.find(':')), nullptr, 16);
        ++states[code < sizeof names / sizeof names[0] ? names[code] : "?"];
    }
    return states;
}

// Connections held in any state but LISTEN, and their states as text;
// those from `skip_from` are left out.
inline int held_connections(pid_t pid, std::string *described = nullptr, in_addr_t skip_from = 0)
{
    int held = 0;
    std::string text;
    for (const auto &[state, count] : connections_of(pid, nullptr, skip_from)) {
        if (state == "LISTEN")
            continue;
        held += count;
        text += state + " " + std::to_string(count) + " ";
    }
    if (described != nullptr)
        *described = text;
    return held;
}

// ---- client connections ---------------------------------------------------------

inline void put_mark(Bytes &out, uint32_t mark)
{
    out.insert(out.end(), {uint8_t(mark >> 24), uint8_t(mark >> 16), uint8_t(mark >> 8), uint8_t(mark)});
}

inline Bytes framed(const Bytes &record)
{
    Bytes out;
    put_mark(out, 0x80000000u | uint32_t(record.size()));
    out.insert(out.end(), record.begin(), record.end());
    return out;
}

// A connection to the daemon on 127.0.0.1, from the local address `from`
// (network order; 0: the system's choice).
inline int connect_to(uint16_t port, int receive_buffer = 0, in_addr_t from = 0)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (receive_buffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    if (from != 0) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = from;
        if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
            close(fd);
            return -1;
        }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Closes with a reset instead of a FIN.
inline void reset(int fd)
{
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
}

// What a connection of the flood does once its bytes are written.
enum class Ending {
    read_to_end,   // shut down for writing, read every reply to the end
    fin_at_once,   // closed with a FIN as soon as the bytes are written
    reset_at_once, // closed with a reset as soon as the bytes are written
    fin_later,     // closed with a FIN after `linger_ms`, nothing read
    reset_later,   // closed with a reset after `linger_ms`, nothing read
    read_replies,  // left open until every call is answered, then closed
};

struct Conn {
    int fd = -1;
    Bytes out;
    size_t sent = 0;
    Ending ending = Ending::read_to_end;
    std::vector<Bytes> calls;   // the records sent, to match replies against
    size_t must_answer = 0;     // of them, the first ones that must be answered
    int linger_ms = 0;
    Bytes in;
    bool done = false;
    bool shut = false;
    steady::time_point started = steady::now();
};

struct Tally {
    uint64_t connections = 0, calls = 0, replies = 0;
    uint64_t unfit = 0;        // replies that do not fit a call sent on their connection
    uint64_t missing = 0;      // valid calls on read-to-end connections left unanswered
    uint64_t unfinished = 0;   // read-to-end connections not closed by the daemon in time
    std::string first_fault;
};

// Whole records in `in`.
inline size_t records_in(const Bytes &in)
{
    size_t records = 0;
    for (size_t at = 0; at + 4 <= in.size();) {
        const uint32_t mark = be32(in, at);
        at += 4 + (mark & 0x7fffffffu);
        if (at > in.size())
            break;
        records += (mark & 0x80000000u) != 0;
    }
    return records;
}

// Splits `in` into records and checks each against the connection's calls.
inline void check_replies(Conn &c, Tally &t)
{
    std::vector<bool> answered(c.calls.size(), false);
    size_t at = 0;
    while (at + 4 <= c.in.size()) {
        Bytes record;
        bool last = false;
        while (!last && at + 4 <= c.in.size()) {
            uint32_t mark = be32(c.in, at);
            size_t length = mark & 0x7fffffffu;
            last = (mark & 0x80000000u) != 0;
            if (at + 4 + length > c.in.size()) {
                ++t.unfit;
                return;
            }
            record.insert(record.end(), c.in.begin() + long(at + 4), c.in.begin() + long(at + 4 + length));
            at += 4 + length;
        }
        ++t.replies;
        bool fits = false;
        for (size_t i = 0; i < c.calls.size() && !fits; ++i)
            if (!answered[i] && reply_fits(c.calls[i], record))
                answered[i] = fits = true;
        if (!fits) {
            ++t.unfit;
            if (t.first_fault.empty())
                t.first_fault = "reply " + wire::hex(record) + " to " + wire::hex(c.calls.front());
        }
    }
    for (size_t i = 0; i < c.must_answer && i < answered.size(); ++i)
        if (!answered[i]) {
            ++t.missing;
            if (t.first_fault.empty())
                t.first_fault = "no reply to " + wire::hex(c.calls[i]);
        }
}

// Drives the connections until each has done its part, or `limit_ms`.
inline void drive(std::vector<Conn> &conns, Tally &t, int limit_ms)
{
    const auto end = steady::now() + std::chrono::milliseconds(limit_ms);
    uint8_t buffer[65536];
    for (const Conn &c : conns) {
        ++t.connections;
        t.calls += c.calls.size();
    }
    for (;;) {
        std::vector<pollfd> fds;
        std::vector<Conn *> who;
        const auto now = steady::now();
        for (Conn &c : conns) {
            if (c.done)
                continue;
            const bool later = c.ending == Ending::fin_later || c.ending == Ending::reset_later;
            const bool at_once = c.ending == Ending::fin_at_once || c.ending == Ending::reset_at_once;
            // A later close comes `linger_ms` after the start, written or not.
            if ((at_once && c.sent == c.out.size())
                || (later && now - c.started >= std::chrono::milliseconds(c.linger_ms))) {
                if (c.ending == Ending::fin_at_once || c.ending == Ending::fin_later)
                    close(c.fd);
                else
                    reset(c.fd);
                c.done = true;
                continue;
            }
            const bool reads = c.ending == Ending::read_to_end || c.ending == Ending::read_replies;
            short events = short((c.sent < c.out.size() ? POLLOUT : 0) | (reads ? POLLIN : 0));
            if (events == 0)
                events = POLLPRI; // nothing to do but wait for the close
            fds.push_back({c.fd, events, 0});
            who.push_back(&c);
        }
        if (who.empty() || steady::now() >= end)
            break;
        if (poll(fds.data(), fds.size(), 20) < 0)
            continue;
        for (size_t i = 0; i < fds.size(); ++i) {
            Conn &c = *who[i];
            if (fds[i].revents & POLLOUT) {
                ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0)
                    c.sent += size_t(n);
                if (n < 0 && errno != EAGAIN) {
                    c.sent = c.out.size();
                    c.shut = true;
                }
                if (c.sent == c.out.size() && c.ending == Ending::read_to_end)
                    shutdown(c.fd, SHUT_WR);
            }
            const bool reads = c.ending == Ending::read_to_end || c.ending == Ending::read_replies;
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) && reads) {
                ssize_t n = ::recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n > 0)
                    c.in.insert(c.in.end(), buffer, buffer + n);
                if (n == 0 || (n < 0 && errno != EAGAIN)
                    || (n > 0 && c.ending == Ending::read_replies && records_in(c.in) >= c.calls.size())) {
                    check_replies(c, t);
                    close(c.fd);
                    c.done = true;
                }
            }
        }
    }
    for (Conn &c : conns) {
        if (c.done)
            continue;
        if (c.ending == Ending::read_replies)
            check_replies(c, t);
        if (c.ending == Ending::read_to_end) {
            ++t.unfinished;
            if (t.first_fault.empty() && !c.calls.empty())
                t.first_fault = "connection not ended by the daemon after " + wire::hex(c.calls.front());
        }
        close(c.fd);
        c.done = true;
    }
}

} // namespace spooler_flood
