// Mutated calls over TCP with record marking, in bursts checked by NULL.
#include "tcp_flood.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <memory>

namespace loadflood {

namespace {

using Clock = std::chrono::steady_clock;
using wire::Bytes;

// Sends generated calls to a daemon on the loopback address and measures whether it still answers
// afterwards. tcp_flood() frames each burst with mark() and hands it to a Connection, whose
// exchange() writes and reads in one poll loop and lets take_records() look for the check call's
// reply. Unfinished input stays in in_ and record_ between reads, so a stream that closed or timed
// out is replaced together with its Connection. Each burst has its own check xid, which ties the
// reply to it.
class Connection {
public:
    explicit Connection(uint16_t port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Connecting before O_NONBLOCK is set makes the result known here; an fd_ of -1 is how
        // ok() reports failure.
        if (::connect(fd_, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        ::fcntl(fd_, F_SETFL, O_NONBLOCK);
    }
    ~Connection()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;
    bool ok() const { return fd_ >= 0; }

    // Writes `out` while reading replies, until a reply to `xid` came
    // (true), the connection ended or the time ran out (false; `closed`
    // tells which).  Other replies are counted.
    bool exchange(const Bytes &out, uint32_t xid, int timeout_ms, uint64_t &replies, bool &closed)
    {
        closed = false;
        size_t at = 0;
        const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            const long left =
                long(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
            if (left <= 0)
                return false;
            // POLLOUT is asked for only while bytes remain, since a writable socket would make
            // poll return at once and spin. Reading in between matters too: with replies left
            // unread, both sides could fill their buffers and stall.
            pollfd p{fd_, short(POLLIN | (at < out.size() ? POLLOUT : 0)), 0};
            if (::poll(&p, 1, int(left)) <= 0)
                continue;
            if ((p.revents & POLLOUT) && at < out.size()) {
                // MSG_NOSIGNAL turns a write to a closed connection into an error instead of
                // SIGPIPE; a short send just advances at.
                ssize_t n = ::send(fd_, out.data() + at, out.size() - at, MSG_NOSIGNAL);
                if (n > 0)
                    at += size_t(n);
                else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                    closed = true;
                    return false;
                }
            }
            if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
                uint8_t buffer[65536];
                ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                    closed = true;
                    return false;
                }
                if (n > 0)
                    in_.insert(in_.end(), buffer, buffer + n);
                if (take_records(xid, replies))
                    return true;
            }
        }
    }

private:
    // Takes the complete records from the input; true when one answers xid.
    bool take_records(uint32_t xid, uint64_t &replies)
    {
        bool found = false;
        for (;;) {
            if (in_.size() < 4)
                break;
            const uint32_t mark = flood::at(in_, 0);
            // The top bit marks the last fragment and the other 31 give the length: 0x8000001c is
            // a final fragment of 28 bytes. An incomplete fragment stays in in_ for the next read.
            const size_t length = mark & 0x7fffffffu;
            if (in_.size() < 4 + length)
                break;
            record_.insert(record_.end(), in_.begin() + 4, in_.begin() + 4 + long(length));
            in_.erase(in_.begin(), in_.begin() + 4 + long(length));
            if (mark & 0x80000000u) {
                if (flood::at(record_, 0) == xid)
                    found = true;
                else
                    ++replies;
                record_.clear();
            }
        }
        return found;
    }

    int fd_ = -1;
    Bytes in_, record_;
};

// Appends m in network byte order: 0x80000028 becomes the bytes 80 00 00 28.
void mark(Bytes &out, uint32_t m)
{
    out.insert(out.end(), {uint8_t(m >> 24), uint8_t(m >> 16), uint8_t(m >> 8), uint8_t(m)});
}

} // namespace

TcpFigures tcp_flood(uint16_t port, flood::Generator &gen, uint64_t count, uint32_t program, uint32_t version,
                     int timeout_ms, std::mt19937 &rng)
{
    TcpFigures f;
    auto conn = std::make_unique<Connection>(port);
    uint32_t check_xid = 0x6e000000;
    while (f.calls.sent < count) {
        Bytes burst;
        // sent grows as calls are packed and leaves out the NULL check: a count of 300 makes
        // bursts of 128, 128 and 44.
        for (unsigned i = 0; i < 128 && f.calls.sent < count; ++i, ++f.calls.sent) {
            Bytes rec = gen.next();
            if (rng() % 8 == 0 && rec.size() > 1) {
                // Two fragments.
                const size_t cut = rng() % rec.size();
                // cut runs from 0 to size - 1, so the first fragment may be empty but the last
                // never is. For 40 bytes cut at 12 the marks are 0x0000000c and 0x8000001c.
                mark(burst, uint32_t(cut));
                burst.insert(burst.end(), rec.begin(), rec.begin() + long(cut));
                mark(burst, 0x80000000u | uint32_t(rec.size() - cut));
                burst.insert(burst.end(), rec.begin() + long(cut), rec.end());
            } else {
                mark(burst, 0x80000000u | uint32_t(rec.size()));
                burst.insert(burst.end(), rec.begin(), rec.end());
            }
        }
        const Bytes null_call = wire::build_call(++check_xid, program, version, 0, {});
        mark(burst, 0x80000000u | uint32_t(null_call.size()));
        burst.insert(burst.end(), null_call.begin(), null_call.end());
        ++f.calls.checks;
        const auto start = Clock::now();
        bool closed = false;
        bool answered = conn->ok() && conn->exchange(burst, check_xid, timeout_ms, f.calls.replies, closed);
        // Only a closed or unopened connection gets a second try; a plain timeout counts as
        // unanswered straight away. The repeat keeps the xid and has a full timeout of its own, so
        // worst_check_ms can exceed timeout_ms.
        if (!answered && (closed || !conn->ok())) {
            // The daemon may drop a connection that sent it garbage; a new
            // one must be served.
            ++f.closed;
            conn = std::make_unique<Connection>(port);
            Bytes alone;
            mark(alone, 0x80000000u | uint32_t(null_call.size()));
            alone.insert(alone.end(), null_call.begin(), null_call.end());
            answered = conn->ok() && conn->exchange(alone, check_xid, timeout_ms, f.calls.replies, closed);
        }
        const long ms = long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
        f.calls.worst_check_ms = std::max(f.calls.worst_check_ms, ms);
        if (!answered) {
            ++f.calls.unanswered;
            // A fresh connection keeps a late reply or a half-written record from spilling into
            // the next burst.
            conn = std::make_unique<Connection>(port);
        }
    }
    return f;
}

} // namespace loadflood
