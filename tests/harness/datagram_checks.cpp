// Datagram checks of both daemons' UDP path (see datagram_checks.h).
#include "datagram_checks.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include "sandbox.h"

namespace datagram_checks {

namespace {

// Takes only a dotted IPv4 address: inet_pton resolves no names and returns 1 just for well-formed
// text, so a host name makes this false. Port 0 is passed when binding, which lets the kernel pick
// a free port.
bool address_of(const std::string &host, uint16_t port, sockaddr_in &out)
{
    out = sockaddr_in{};
    out.sin_family = AF_INET;
    out.sin_port = htons(port);
    return inet_pton(AF_INET, host.c_str(), &out.sin_addr) == 1;
}

size_t padded(uint32_t length)
{
    // XDR pads opaque data to a multiple of four: 19 becomes 22 / 4 * 4 = 20, and 20 stays 20. The
    // cast comes before the addition so that, where size_t is 64 bits, a length near the 32-bit
    // limit cannot wrap to a small number.
    return (static_cast<size_t>(length) + 3) / 4 * 4;
}

} // namespace

Peer::Peer(const std::string &local)
{
    sockaddr_in a;
    if (!address_of(local, 0, a))
        return;
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        // Resetting the descriptor after the close keeps the destructor from closing it a second
        // time, and makes send_to and receive give up at once.
        close(fd_);
        fd_ = -1;
    }
}

Peer::~Peer()
{
    if (fd_ >= 0)
        close(fd_);
}

bool Peer::send_to(const std::string &host, uint16_t port, const wire::Bytes &datagram)
{
    sockaddr_in to;
    if (fd_ < 0 || !address_of(host, port, to))
        return false;
    return sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&to),
                  sizeof to) == static_cast<ssize_t>(datagram.size());
}

std::optional<Received> Peer::receive(int timeout_ms)
{
    // The deadline is fixed once, before the loop, so datagrams that are skipped below use up the
    // caller's time instead of starting the wait afresh.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        end - std::chrono::steady_clock::now())
                        .count();
        if (fd_ < 0 || left <= 0)
            return std::nullopt;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0)
            return std::nullopt;
        // Larger than any UDP payload over IPv4 (65507 bytes), so recvfrom never truncates a
        // reply.
        wire::Bytes buffer(65536);
        sockaddr_in from{};
        socklen_t from_length = sizeof from;
        ssize_t n = recvfrom(fd_, buffer.data(), buffer.size(), 0,
                             reinterpret_cast<sockaddr *>(&from), &from_length);
        if (n < 0)
            return std::nullopt;
        buffer.resize(static_cast<size_t>(n));
        auto reply = wire::parse_reply(buffer);
        // A datagram that does not parse as an RPC reply is dropped and the wait goes on; callers
        // never see it.
        if (!reply)
            continue;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        return Received{*reply, text, ntohs(from.sin_port)};
    }
}

// Sends everything before reading anything, so the calls can queue at the daemon together and the
// replies come back in arrival order. Reading stops at the reply to last_xid, which spares the
// full timeout; a reply arriving after that one stays in the socket and would turn up in the next
// burst on the same peer. A failed send gives an empty list, a timeout whatever had arrived.
std::vector<Received> burst(Peer &peer, uint16_t port, const std::vector<Outgoing> &datagrams,
                            uint32_t last_xid, int timeout_ms)
{
    std::vector<Received> replies;
    for (const Outgoing &d : datagrams)
        if (!peer.send_to(d.host, port, d.datagram))
            return replies;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        end - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0)
            return replies;
        auto r = peer.receive(static_cast<int>(left));
        if (!r)
            return replies;
        replies.push_back(*r);
        if (r->reply.xid == last_xid)
            return replies;
    }
}

size_t header_length(const wire::Bytes &call)
{
    wire::Reader r(call);
    // Skips the six fixed words of a call: xid, message type, RPC version, program, version and
    // procedure. With the credential's flavor and length that makes the 32 bytes added below; the
    // verifier's flavor and length are the later 8. An empty credential and verifier give 32 + 0 +
    // 8 + 0 = 40.
    for (int i = 0; i < 6; ++i)
        r.u32();
    r.u32();
    uint32_t credential = r.u32();
    size_t length = 32 + padded(credential);
    wire::Reader v(call, length);
    v.u32();
    uint32_t verifier = v.u32();
    return length + 8 + padded(verifier);
}

wire::Bytes cut(const wire::Bytes &datagram, size_t length)
{
    if (length > datagram.size())
        length = datagram.size();
    return wire::Bytes(datagram.begin(), datagram.begin() + static_cast<std::ptrdiff_t>(length));
}

std::vector<uint32_t> xids(const std::vector<Received> &replies)
{
    std::vector<uint32_t> out;
    for (const Received &r : replies)
        out.push_back(r.reply.xid);
    return out;
}

namespace {

wire::AuthUnix unix_credential()
{
    wire::AuthUnix cred;
    // Nineteen characters need one byte of padding, so the cuts made with this credential also
    // fall inside a string and next to its padding.
    cred.machine = "pc-with-a-long-name";
    cred.uid = 1000;
    cred.gid = 100;
    cred.gids = {100, 24, 25};
    return cred;
}

} // namespace

void expect_cut_headers_unanswered(const Daemon &daemon, const std::vector<uint32_t> &versions)
{
    Peer peer;
    ASSERT_TRUE(peer.ok());
    struct credential_case {
        const char *name;
        std::optional<wire::AuthUnix> credential;
    };
    const credential_case cases[] = {{"AUTH_NONE", std::nullopt}, {"AUTH_UNIX", unix_credential()}};
    const uint32_t prog = daemon.program;
    // The counter belongs to the daemon's description, so ids go on rising from one check to the
    // next and a late reply cannot be taken for a new one.
    uint32_t &xid = daemon.xid;
    for (const credential_case &c : cases) {
        for (uint32_t version : versions) {
            const wire::Bytes probe = wire::build_call(++xid, prog, version, 0, {}, c.credential);
            const size_t header = header_length(probe);
            // Procedure 0 is called without arguments, so the header is the whole datagram and
            // every shorter length cuts inside it.
            ASSERT_EQ(header, probe.size());
            for (size_t length = 1; length < header; ++length) {
                // The initializers run left to right: from a counter at 10, the ids are 11, 12 and
                // 13.
                const uint32_t before = ++xid, cut_xid = ++xid, after = ++xid;
                const wire::Bytes cut_call =
                    wire::build_call(cut_xid, prog, version, 0, {}, c.credential);
                auto replies = burst(
                    peer, daemon.port,
                    {{"127.0.0.1", wire::build_call(before, prog, version, 0, {}, c.credential)},
                     {"127.0.0.1", cut(cut_call, length)},
                     {"127.0.0.1", wire::build_call(after, prog, version, 0, {}, c.credential)}},
                    after);
                // The reply to the last call shows that the daemon went on past the cut datagram,
                // so silence about that one is established without waiting for a timeout.
                EXPECT_EQ(xids(replies), (std::vector<uint32_t>{before, after}))
                    << c.name << " version " << version << ", " << length << " of " << header
                    << " header bytes";
                for (const auto &r : replies)
                    EXPECT_TRUE(r.reply.success());
            }
        }
    }
}

void expect_cut_arguments_garbage(const Daemon &daemon, const std::vector<Call> &calls)
{
    Peer peer;
    ASSERT_TRUE(peer.ok());
    const uint32_t prog = daemon.program;
    uint32_t &xid = daemon.xid;
    for (const Call &c : calls) {
        const wire::Bytes whole = wire::build_call(0, prog, c.version, c.procedure, c.arguments);
        const size_t header = header_length(whole);
        // Starts with a complete header and no arguments at all, and ends one byte short of the
        // whole call. A call that has no arguments gets no rounds here.
        for (size_t length = header; length < whole.size(); ++length) {
            const uint32_t before = ++xid, cut_xid = ++xid;
            auto replies = burst(
                peer, daemon.port,
                {{"127.0.0.1", wire::build_call(before, prog, c.version, c.procedure, c.arguments)},
                 {"127.0.0.1",
                  cut(wire::build_call(cut_xid, prog, c.version, c.procedure, c.arguments),
                      length)}},
                cut_xid);
            // Must be an ASSERT, since the lines below index both replies. The whole call goes
            // first with the same arguments, so those have to be ones the daemon accepts.
            ASSERT_EQ(xids(replies), (std::vector<uint32_t>{before, cut_xid}))
                << c.name << ", " << length << " of " << whole.size() << " bytes";
            EXPECT_TRUE(replies[0].reply.success()) << c.name;
            // Zero is MSG_ACCEPTED: the header was good, so the error has to come back in an
            // accepted reply and not as a denial.
            EXPECT_EQ(replies[1].reply.reply_stat, 0u) << c.name << ", " << length << " bytes";
            EXPECT_EQ(replies[1].reply.accept_stat, wire::GARBAGE_ARGS)
                << c.name << ", " << length << " of " << whole.size() << " bytes";
        }
    }
}

void expect_replies_from_called_address(const Daemon &daemon, const std::vector<Call> &calls,
                                        const Call &connected)
{
    sandbox::add_address("10.20.30.40/24");
    const std::vector<std::string> addresses{"127.0.0.1", sandbox::kHostAddress, "10.20.30.40"};

    // This socket is never connected, so it receives replies from whatever source address the
    // daemon used, and a wrong one can be seen and compared.
    Peer peer("127.0.0.1");
    ASSERT_TRUE(peer.ok());
    std::vector<Outgoing> sent;
    std::vector<std::pair<uint32_t, std::string>> expected;
    for (size_t round = 0; round < 4; ++round)
        for (const std::string &a : addresses) {
            // Four rounds over three addresses make twelve calls, with the procedure changing by
            // round; with two calls the rounds use 0, 1, 0, 1. The list must not be empty, because
            // of the modulo. Arguments are sent empty whatever the entry holds.
            const Call &c = calls[round % calls.size()];
            const uint32_t id = ++daemon.xid;
            sent.push_back({a, wire::build_call(id, daemon.program, c.version, c.procedure, {})});
            expected.push_back({id, a});
        }
    auto replies = burst(peer, daemon.port, sent, expected.back().first);
    ASSERT_EQ(replies.size(), expected.size());
    // Compares by position, so the daemon must also answer in the order the calls were sent.
    for (size_t i = 0; i < replies.size(); ++i) {
        EXPECT_EQ(replies[i].reply.xid, expected[i].first);
        EXPECT_EQ(replies[i].source, expected[i].second) << "reply to xid " << replies[i].reply.xid;
        EXPECT_EQ(replies[i].source_port, daemon.port);
    }

    // A connected client, which only sees datagrams from the address it
    // called, gets its reply at every address.
    for (const std::string &a : addresses) {
        wire::Udp udp(a, daemon.port);
        auto reply = udp.call(daemon.program, connected.version, connected.procedure, {}, 2000);
        ASSERT_TRUE(reply) << "no reply at " << a << " (" << connected.name << ")";
        EXPECT_TRUE(reply->success());
    }
}

} // namespace datagram_checks
