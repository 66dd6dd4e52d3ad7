/*
 * Hand-written ONC RPC client: Writer and Reader encode and decode big-endian XDR, build_call and
 * parse_reply turn them into messages, and Udp and Tcp carry those messages. A call takes the next
 * xid, sends the built message and reads until a parsed reply carries the same xid, dropping
 * whatever else arrives. Failure is reported by value: Reader keeps a sticky flag, a socket that
 * could not be set up leaves fd_ at -1, and the calls return nullopt or false. The portmapper
 * helpers at the end open a short-lived Udp to port 111 for each request.
 */
#include "rpc.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>

namespace wire {

// ---- Writer -----------------------------------------------------------------

Writer &Writer::u32(uint32_t v) {
    // XDR integers go out high byte first, whatever the host order: 0x01020304 becomes 01 02 03
    // 04.
    buf_.push_back(static_cast<uint8_t>(v >> 24));
    buf_.push_back(static_cast<uint8_t>(v >> 16));
    buf_.push_back(static_cast<uint8_t>(v >> 8));
    buf_.push_back(static_cast<uint8_t>(v));
    return *this;
}

// The padding loop looks at the size of the whole buffer, not of this item, so the item must start
// on a multiple of 4. An unaligned raw() before it would shift the padding.
Writer &Writer::string(std::string_view s) {
    u32(static_cast<uint32_t>(s.size()));
    raw(s);
    while (buf_.size() % 4) buf_.push_back(0);
    return *this;
}

Writer &Writer::opaque(const Bytes &b) {
    u32(static_cast<uint32_t>(b.size()));
    return fixed(b);
}

Writer &Writer::fixed(const Bytes &b) {
    raw(b);
    while (buf_.size() % 4) buf_.push_back(0);
    return *this;
}

Writer &Writer::raw(const Bytes &b) {
    buf_.insert(buf_.end(), b.begin(), b.end());
    return *this;
}

Writer &Writer::raw(std::string_view s) {
    buf_.insert(buf_.end(), s.begin(), s.end());
    return *this;
}

// ---- Reader -------------------------------------------------------------------

uint32_t Reader::u32() {
    // pos_ stays within the buffer, so the subtraction cannot wrap. Once failed_ is set it stays
    // set, which lets callers read several items and check failed() once at the end.
    if (failed_ || buf_->size() - pos_ < 4) {
        failed_ = true;
        return 0;
    }
    const uint8_t *p = buf_->data() + pos_;
    pos_ += 4;
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

Bytes Reader::fixed(size_t n) {
    // Rounds up to a multiple of 4: n = 5 gives 8, n = 8 stays 8. The padding must be present too,
    // so 5 bytes at the very end of a buffer fail.
    size_t padded = (n + 3) & ~size_t(3);
    if (failed_ || buf_->size() - pos_ < padded) {
        failed_ = true;
        return {};
    }
    Bytes out(buf_->begin() + static_cast<long>(pos_), buf_->begin() + static_cast<long>(pos_ + n));
    // Non-zero padding marks the reader failed, yet this call still returns the n bytes; only
    // failed() tells the caller.
    for (size_t i = n; i < padded; ++i)
        if ((*buf_)[pos_ + i] != 0) failed_ = true;
    pos_ += padded;
    return out;
}

Bytes Reader::opaque(uint32_t max) {
    uint32_t n = u32();
    // The limit is checked before any data is copied, and fixed() then checks the length against
    // what is left, so a huge length word fails without a large allocation.
    if (failed_ || n > max) {
        failed_ = true;
        return {};
    }
    return fixed(n);
}

std::string Reader::string(uint32_t max) {
    Bytes b = opaque(max);
    return std::string(b.begin(), b.end());
}

// ---- messages -------------------------------------------------------------------

Bytes build_call(uint32_t xid, uint32_t prog, uint32_t vers, uint32_t proc, const Bytes &args,
                 const std::optional<AuthUnix> &cred) {
    Writer w;
    w.u32(xid).u32(0).u32(2).u32(prog).u32(vers).u32(proc);
    if (cred) {
        // The credential body gets its own Writer because its length must precede it. With the
        // default AuthUnix it is 24 bytes: stamp 4, "pc" 8 with length and padding, uid 4, gid 4
        // and a group count of 0 in 4.
        Writer body;
        body.u32(cred->stamp).string(cred->machine).u32(cred->uid).u32(cred->gid);
        body.u32(static_cast<uint32_t>(cred->gids.size()));
        for (uint32_t g : cred->gids) body.u32(g);
        w.u32(1).opaque(body.bytes());
    } else {
        w.u32(0).u32(0);
    }
    w.u32(0).u32(0); // verifier AUTH_NONE
    // args must already be XDR-encoded; they are appended with no length and no padding.
    w.raw(args);
    return w.bytes();
}

std::optional<Reply> parse_reply(const Bytes &msg) {
    Reader r(msg);
    Reply out;
    out.raw = msg;
    out.xid = r.u32();
    // A message too short to hold this word reads as 0 and is refused here as well.
    if (r.u32() != 1) return std::nullopt; // REPLY
    out.reply_stat = r.u32();
    if (r.failed()) return std::nullopt;
    if (out.reply_stat == 0) {
        r.u32();               // verifier flavour
        // 400 bytes is the protocol's upper limit for an authentication body; a longer one makes
        // the reply malformed.
        r.opaque(400);         // verifier body
        out.accept_stat = r.u32();
        if (r.failed()) return std::nullopt;
        if (out.accept_stat == PROG_MISMATCH) {
            out.low = r.u32();
            out.high = r.u32();
        } else if (out.accept_stat == SUCCESS) {
            // Results are everything after accept_stat, left undecoded. With an empty verifier
            // they start at byte 24, after six words.
            out.results.assign(msg.begin() + static_cast<long>(r.position()), msg.end());
        }
    } else if (out.reply_stat == 1) {
        out.reject_stat = r.u32();
        if (out.reject_stat == 0) {
            out.low = r.u32();
            out.high = r.u32();
        } else {
            // The authentication error code must be present for the reply to count as well-formed,
            // but its value is not kept; it can still be found in raw.
            r.u32();
        }
    } else {
        return std::nullopt;
    }
    if (r.failed()) return std::nullopt;
    return out;
}

// ---- transports ---------------------------------------------------------------------

namespace {

bool resolve(const std::string &host, uint16_t port, sockaddr_in &addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // A dotted address is taken as it is, with no lookup. Other names go to getaddrinfo, and the
    // first IPv4 result is used.
    if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) == 1) return true;
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_INET;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return false;
    addr.sin_addr = reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return true;
}

uint32_t random_xid() {
    // One generator per process, seeded on first use, so clients made in the same run are unlikely
    // to start from the same xid.
    static std::mt19937 gen(std::random_device{}());
    return gen();
}

bool wait_readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        int n = poll(&p, 1, timeout_ms);
        if (n < 0 && errno == EINTR) continue;
        // poll also reports 1 for an error or hang-up on the socket; the recv that follows then
        // returns the failure or end of stream.
        return n == 1;
    }
}

} // namespace

Udp::Udp(const std::string &host, uint16_t port) : xid_(random_xid()) {
    sockaddr_in addr;
    if (!resolve(host, port, addr)) return;
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    // Connecting a datagram socket sends nothing. It fixes the peer, so send needs no address and
    // the kernel drops datagrams from other sources.
    if (connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

Udp::Udp(const std::string &host, uint16_t port, const std::string &from) : xid_(random_xid()) {
    sockaddr_in addr, local;
    if (!resolve(host, port, addr) || !resolve(from, 0, local)) return;
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    // bind has to come before connect, which would otherwise choose the local address itself. Port
    // 0 in local lets the kernel pick a free port.
    if (bind(fd_, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
        connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

Udp::~Udp() {
    if (fd_ >= 0) ::close(fd_);
}

bool Udp::send(const Bytes &d) { return fd_ >= 0 && ::send(fd_, d.data(), d.size(), 0) == ssize_t(d.size()); }

std::optional<Bytes> Udp::receive(int timeout_ms) {
    if (fd_ < 0 || !wait_readable(fd_, timeout_ms)) return std::nullopt;
    // Larger than any IPv4 UDP payload, so a datagram is never cut short. An empty datagram yields
    // empty Bytes, not nullopt.
    Bytes buf(65536);
    ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
}

std::optional<Reply> Udp::call(uint32_t prog, uint32_t vers, uint32_t proc, const Bytes &args, int timeout_ms,
                               const std::optional<AuthUnix> &cred) {
    uint32_t xid = next_xid();
    if (!send(build_call(xid, prog, vers, proc, args, cred))) return std::nullopt;
    return reply_to(xid, timeout_ms);
}

std::optional<Reply> Udp::reply_to(uint32_t xid, int timeout_ms) {
    // The deadline is fixed once, so skipped datagrams use up the same budget: if a stray one
    // arrives 1200 ms into 3000, at most 1800 ms remain for the next wait.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
        if (left <= 0) return std::nullopt;
        auto d = receive(left);
        if (!d) return std::nullopt;
        auto r = parse_reply(*d);
        if (r && r->xid == xid) return r;
    }
}

Tcp::Tcp(const std::string &host, uint16_t port, int timeout_ms) : Tcp(host, port, std::string(), timeout_ms) {}

Tcp::Tcp(const std::string &host, uint16_t port, const std::string &from, int timeout_ms) : xid_(random_xid()) {
    sockaddr_in addr, local;
    if (!resolve(host, port, addr)) return;
    if (!from.empty() && !resolve(from, 0, local)) return;
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    // Splits milliseconds into seconds and microseconds: 2500 becomes 2 s and 500000 us. It is set
    // before connect because on Linux the send timeout also bounds connecting.
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if ((!from.empty() && bind(fd_, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) ||
        connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

Tcp::~Tcp() { close(); }

void Tcp::close() {
    if (fd_ >= 0) ::close(fd_);
    // Resetting fd_ keeps the destructor from closing the descriptor twice and makes later sends
    // and receives fail at once.
    fd_ = -1;
}

bool Tcp::send_record(const Bytes &record) {
    if (fd_ < 0) return false;
    Writer w;
    // The record mark holds the last-fragment bit on top and the length in the low 31 bits, so a
    // 44-byte record starts with 0x8000002c.
    w.u32(0x80000000u | static_cast<uint32_t>(record.size())).raw(record);
    const Bytes &b = w.bytes();
    size_t off = 0;
    while (off < b.size()) {
        // send may accept only part of the data, hence the loop. MSG_NOSIGNAL turns a connection
        // closed by the peer into an error return instead of a SIGPIPE that would end the process.
        ssize_t n = ::send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

std::optional<Bytes> Tcp::receive_record(int timeout_ms) {
    if (fd_ < 0) return std::nullopt;
    auto read_exact = [&](uint8_t *p, size_t n) {
        size_t got = 0;
        while (got < n) {
            // timeout_ms applies to each wait for more bytes, not to the record as a whole.
            if (!wait_readable(fd_, timeout_ms)) return false;
            ssize_t r = ::recv(fd_, p + got, n - got, 0);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            got += static_cast<size_t>(r);
        }
        return true;
    };
    Bytes out;
    for (;;) {
        uint8_t hdr[4];
        if (!read_exact(hdr, 4)) return std::nullopt;
        uint32_t mark = (uint32_t(hdr[0]) << 24) | (uint32_t(hdr[1]) << 16) | (uint32_t(hdr[2]) << 8) | hdr[3];
        size_t len = mark & 0x7fffffffu;
        // Fragments are joined in order until one has the top bit set: marks 0x00000004 and
        // 0x80000002 give one 6-byte record. A zero-length fragment adds nothing but can still end
        // the record.
        size_t at = out.size();
        out.resize(at + len);
        if (len && !read_exact(out.data() + at, len)) return std::nullopt;
        if (mark & 0x80000000u) return out;
    }
}

std::optional<Reply> Tcp::call(uint32_t prog, uint32_t vers, uint32_t proc, const Bytes &args, int timeout_ms,
                               const std::optional<AuthUnix> &cred) {
    uint32_t xid = ++xid_;
    if (!send_record(build_call(xid, prog, vers, proc, args, cred))) return std::nullopt;
    for (;;) {
        auto rec = receive_record(timeout_ms);
        if (!rec) return std::nullopt;
        auto r = parse_reply(*rec);
        if (r && r->xid == xid) return r;
    }
}

// ---- portmapper -----------------------------------------------------------------

std::optional<std::vector<Mapping>> pmap_dump(const std::string &host) {
    Udp u(host, 111);
    auto r = u.call(kPmapProg, 2, 4, {});
    if (!r || !r->success()) return std::nullopt;
    std::vector<Mapping> out;
    Reader rd(r->results);
    // The list is chained by a flag word before each entry, and 0 ends it. A truncated reply also
    // reads as 0, so failed() is checked after the loop to tell the two apart.
    while (rd.boolean()) {
        Mapping m{};
        m.prog = rd.u32();
        m.vers = rd.u32();
        m.prot = rd.u32();
        m.port = rd.u32();
        if (rd.failed()) return std::nullopt;
        out.push_back(m);
    }
    if (rd.failed()) return std::nullopt;
    return out;
}

std::optional<uint32_t> pmap_getport(uint32_t prog, uint32_t vers, uint32_t prot, const std::string &host) {
    Udp u(host, 111);
    Writer w;
    // The request is a whole four-word mapping; the port is what is being asked for, so it goes
    // out as 0.
    w.u32(prog).u32(vers).u32(prot).u32(0);
    auto r = u.call(kPmapProg, 2, 3, w.bytes());
    if (!r || !r->success()) return std::nullopt;
    Reader rd(r->results);
    uint32_t port = rd.u32();
    if (rd.failed()) return std::nullopt;
    return port;
}

bool pmap_set(uint32_t prog, uint32_t vers, uint32_t prot, uint32_t port, const std::string &host) {
    Udp u(host, 111);
    Writer w;
    w.u32(prog).u32(vers).u32(prot).u32(port);
    auto r = u.call(kPmapProg, 2, 1, w.bytes());
    if (!r || !r->success()) return false;
    Reader rd(r->results);
    // False covers both a refusal by the portmapper and a reply without a result word.
    return rd.boolean();
}

bool pmap_unset(uint32_t prog, uint32_t vers, const std::string &host) {
    Udp u(host, 111);
    Writer w;
    // Protocol and port are sent as 0 because the portmapper ignores them here and removes the
    // program and version for every protocol.
    w.u32(prog).u32(vers).u32(0).u32(0);
    auto r = u.call(kPmapProg, 2, 2, w.bytes());
    if (!r || !r->success()) return false;
    Reader rd(r->results);
    return rd.boolean();
}

std::vector<Mapping> mappings_of(const std::vector<Mapping> &dump, uint32_t prog) {
    std::vector<Mapping> out;
    for (const auto &m : dump)
        if (m.prog == prog) out.push_back(m);
    return out;
}

std::string hex(const Bytes &b) {
    std::string out;
    char buf[4];
    for (size_t i = 0; i < b.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%02x", b[i]);
        // Every fourth byte is set off by two spaces to show XDR words: 00 00 00 01 ff prints as
        // "00 00 00 01  ff".
        if (i) out += (i % 4 == 0) ? "  " : " ";
        out += buf;
    }
    return out;
}

} // namespace wire
