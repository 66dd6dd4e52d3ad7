// The tests' own ONC RPC client.  It builds call messages and parses replies
// byte by byte (RFC 5531, XDR of RFC 4506) without any RPC library, so that a
// mistake in a daemon's coders cannot be mirrored here.  The socket API is
// used only as transport.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wire {

using Bytes = std::vector<uint8_t>;

// ---- XDR by hand ----------------------------------------------------------

class Writer {
public:
    Writer &u32(uint32_t v);
    Writer &i32(int32_t v) { return u32(static_cast<uint32_t>(v)); }
    Writer &boolean(bool v) { return u32(v ? 1 : 0); }
    // Length, bytes, zero padding to a multiple of 4.
    Writer &string(std::string_view s);
    Writer &opaque(const Bytes &b);            // variable length
    Writer &fixed(const Bytes &b);             // fixed length: bytes + padding
    Writer &raw(const Bytes &b);               // bytes as they are, no padding
    Writer &raw(std::string_view s);
    const Bytes &bytes() const { return buf_; }
    size_t size() const { return buf_.size(); }

private:
    Bytes buf_;
};

// Reads XDR items; any read past the end or over a bound sets failed() and
// returns zero values from then on.
class Reader {
public:
    explicit Reader(const Bytes &b, size_t offset = 0) : buf_(&b), pos_(offset) {}
    uint32_t u32();
    int32_t i32() { return static_cast<int32_t>(u32()); }
    bool boolean() { return u32() != 0; }
    // Checks the padding bytes are zero and the length within max.
    std::string string(uint32_t max = 0xffffffffu);
    Bytes opaque(uint32_t max = 0xffffffffu);
    Bytes fixed(size_t n);
    bool failed() const { return failed_; }
    bool at_end() const { return pos_ == buf_->size(); }
    size_t remaining() const { return failed_ ? 0 : buf_->size() - pos_; }
    size_t position() const { return pos_; }

private:
    const Bytes *buf_;
    size_t pos_;
    bool failed_ = false;
};

// ---- RPC messages ---------------------------------------------------------

struct AuthUnix {
    uint32_t stamp = 0;
    std::string machine = "pc";
    uint32_t uid = 0, gid = 0;
    std::vector<uint32_t> gids;
};

// A call message: xid, CALL, RPC version 2, program, version, procedure,
// credentials (AUTH_NONE unless `unix` is given), AUTH_NONE verifier, args.
Bytes build_call(uint32_t xid, uint32_t prog, uint32_t vers, uint32_t proc, const Bytes &args,
                 const std::optional<AuthUnix> &unix_cred = std::nullopt);

enum AcceptStat : uint32_t {
    SUCCESS = 0, PROG_UNAVAIL = 1, PROG_MISMATCH = 2, PROC_UNAVAIL = 3, GARBAGE_ARGS = 4, SYSTEM_ERR = 5
};

struct Reply {
    uint32_t xid = 0;
    uint32_t reply_stat = 0;      // 0 MSG_ACCEPTED, 1 MSG_DENIED
    uint32_t accept_stat = 0;     // when accepted
    uint32_t reject_stat = 0;     // when denied
    uint32_t low = 0, high = 0;   // PROG_MISMATCH / RPC_MISMATCH versions
    Bytes results;                // bytes after accept_stat SUCCESS
    Bytes raw;                    // the whole message
    bool success() const { return reply_stat == 0 && accept_stat == SUCCESS; }
};

// Parses a reply message; nullopt when it is not a well-formed reply.
std::optional<Reply> parse_reply(const Bytes &msg);

// ---- transports -------------------------------------------------------------

// One UDP socket, connected to host:port.
class Udp {
public:
    Udp(const std::string &host, uint16_t port);
    // The same, sent from the local address `from` (e.g. "127.0.0.5").
    Udp(const std::string &host, uint16_t port, const std::string &from);
    ~Udp();
    Udp(const Udp &) = delete;
    Udp &operator=(const Udp &) = delete;
    bool ok() const { return fd_ >= 0; }
    // Sends a call and waits for the reply with the same xid; nullopt when
    // none comes in time.
    std::optional<Reply> call(uint32_t prog, uint32_t vers, uint32_t proc, const Bytes &args,
                              int timeout_ms = 3000, const std::optional<AuthUnix> &cred = std::nullopt);
    bool send(const Bytes &datagram);
    std::optional<Bytes> receive(int timeout_ms);
    // The reply to `xid`, skipping any other datagram; nullopt when none
    // comes within timeout_ms.
    std::optional<Reply> reply_to(uint32_t xid, int timeout_ms = 10000);
    uint32_t next_xid() { return ++xid_; }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    uint32_t xid_;
};

// One TCP connection with record marking.
class Tcp {
public:
    Tcp(const std::string &host, uint16_t port, int timeout_ms = 3000);
    // The same, connected from the local address `from` (e.g. "127.0.0.5").
    Tcp(const std::string &host, uint16_t port, const std::string &from, int timeout_ms = 3000);
    ~Tcp();
    Tcp(const Tcp &) = delete;
    Tcp &operator=(const Tcp &) = delete;
    bool ok() const { return fd_ >= 0; }
    std::optional<Reply> call(uint32_t prog, uint32_t vers, uint32_t proc, const Bytes &args,
                              int timeout_ms = 3000, const std::optional<AuthUnix> &cred = std::nullopt);
    // Sends one record (last-fragment bit set).
    bool send_record(const Bytes &record);
    std::optional<Bytes> receive_record(int timeout_ms);
    void close();
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    uint32_t xid_;
};

// ---- portmapper (program 100000 version 2, by hand) ------------------------

inline constexpr uint32_t kPmapProg = 100000;
inline constexpr uint32_t IPPROTO_UDP_ = 17, IPPROTO_TCP_ = 6;

struct Mapping {
    uint32_t prog, vers, prot, port;
    bool operator==(const Mapping &) const = default;
};

// PMAPPROC_DUMP; nullopt when the portmapper does not answer.
std::optional<std::vector<Mapping>> pmap_dump(const std::string &host = "127.0.0.1");
// PMAPPROC_GETPORT; 0 when not registered, nullopt when no answer.
std::optional<uint32_t> pmap_getport(uint32_t prog, uint32_t vers, uint32_t prot,
                                     const std::string &host = "127.0.0.1");
// PMAPPROC_SET / PMAPPROC_UNSET, e.g. to plant a stale registration.
bool pmap_set(uint32_t prog, uint32_t vers, uint32_t prot, uint32_t port, const std::string &host = "127.0.0.1");
bool pmap_unset(uint32_t prog, uint32_t vers, const std::string &host = "127.0.0.1");
// Mappings of one program in a dump.
std::vector<Mapping> mappings_of(const std::vector<Mapping> &dump, uint32_t prog);

// Hex dump for failure messages: "00 00 00 01 ...".
std::string hex(const Bytes &b);

} // namespace wire
