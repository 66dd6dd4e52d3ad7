// Datagram checks of both daemons' UDP path (see datagram_checks.h).
#include "datagram_checks.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace datagram_checks {

namespace {

// Takes only dotted IPv4 text, since inet_pton looks up no names: "localhost" gives false. out is
// overwritten even then.
bool address_of(const std::string &host, uint16_t port, sockaddr_in &out)
{
    out = sockaddr_in{};
    out.sin_family = AF_INET;
    out.sin_port = htons(port);
    return inet_pton(AF_INET, host.c_str(), &out.sin_addr) == 1;
}

size_t padded(uint32_t length)
{
    // XDR pads opaque data to four bytes: 5 gives (5 + 3) / 4 * 4 = 8, while 0 and 4 stay as they
    // are.
    return (static_cast<size_t>(length) + 3) / 4 * 4;
}

} // namespace

Peer::Peer(const std::string &local)
{
    sockaddr_in a;
    // Each failure leaves fd_ at -1, which ok() reports and which makes send_to() and receive()
    // fail at once.
    if (!address_of(local, 0, a))
        return;
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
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
    // The deadline is fixed once, so datagrams that are skipped below do not extend the wait.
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
        // Larger than the biggest UDP payload over IPv4 (65507 bytes), so recvfrom cuts nothing
        // off.
        wire::Bytes buffer(65536);
        sockaddr_in from{};
        socklen_t from_length = sizeof from;
        ssize_t n = recvfrom(fd_, buffer.data(), buffer.size(), 0,
                             reinterpret_cast<sockaddr *>(&from), &from_length);
        if (n < 0)
            return std::nullopt;
        buffer.resize(static_cast<size_t>(n));
        auto reply = wire::parse_reply(buffer);
        if (!reply)
            continue;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        return Received{*reply, text, ntohs(from.sin_port)};
    }
}

std::vector<Received> burst(Peer &peer, uint16_t port, const std::vector<Outgoing> &datagrams,
                            uint32_t last_xid, int timeout_ms)
{
    std::vector<Received> replies;
    for (const Outgoing &d : datagrams)
        if (!peer.send_to(d.host, port, d.datagram))
            return replies;
    // The time limit starts after the last send; the sends themselves do not count against it.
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
        // Replies that arrive after the one with last_xid are left in the socket and can turn up
        // in a later receive().
        if (r->reply.xid == last_xid)
            return replies;
    }
}

size_t header_length(const wire::Bytes &call)
{
    wire::Reader r(call);
    // Skips xid, message type, RPC version, program, program version and procedure, 24 bytes; the
    // credential's flavor and length then end at byte 32.
    for (int i = 0; i < 6; ++i)
        r.u32();
    r.u32();
    uint32_t credential = r.u32();
    // With an empty credential and verifier the result is 32 + 8 = 40; a credential of 5 bytes
    // makes it 32 + 8 + 8 = 48.
    size_t length = 32 + padded(credential);
    wire::Reader v(call, length);
    v.u32();
    uint32_t verifier = v.u32();
    return length + 8 + padded(verifier);
}

wire::Bytes cut(const wire::Bytes &datagram, size_t length)
{
    // A length beyond the end yields the whole datagram; without the clamp the iterator would run
    // past it.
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

} // namespace datagram_checks
