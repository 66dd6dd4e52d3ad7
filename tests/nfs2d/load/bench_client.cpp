// The benchmark's batched UDP client with a window of outstanding calls.
#include "bench_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <unordered_map>

namespace loadbench {

namespace {

using Clock = std::chrono::steady_clock;

class Socket {
public:
    explicit Socket(uint16_t port)
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int big = 4 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd_, reinterpret_cast<sockaddr *>(&to), sizeof to);
        timeout(500000);
    }
    ~Socket() { ::close(fd_); }
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;
    int fd() const { return fd_; }
    void timeout(long usec)
    {
        timeval tv{0, usec};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }

private:
    int fd_ = -1;
};

uint32_t be32(const unsigned char *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return ntohl(v);
}

} // namespace

Figures run_window(const Workload &w, double seconds, int window)
{
    constexpr int most = 64;
    constexpr size_t reply_room = 9216;
    if (window > most)
        window = most;
    Figures f;
    Socket sock(w.port);
    // Each slot holds its own copy of a call, so that stamping one xid never
    // changes a datagram still queued for sending.
    std::vector<wire::Bytes> out_calls(most);
    std::vector<std::vector<unsigned char>> replies(most, std::vector<unsigned char>(reply_room));
    mmsghdr in[most], out[most];
    iovec in_v[most], out_v[most];
    std::unordered_map<uint32_t, int> waiting;
    uint32_t xid = uint32_t(Clock::now().time_since_epoch().count()) | 1u;
    size_t next_call = 0;

    auto send_calls = [&](int count) {
        for (int i = 0; i < count; ++i) {
            out_calls[i] = w.calls[next_call++ % w.calls.size()];
            const uint32_t id = htonl(++xid);
            std::memcpy(out_calls[i].data(), &id, 4);
            waiting.emplace(xid, 0);
            out_v[i] = {out_calls[i].data(), out_calls[i].size()};
            std::memset(&out[i], 0, sizeof out[i]);
            out[i].msg_hdr.msg_iov = &out_v[i];
            out[i].msg_hdr.msg_iovlen = 1;
        }
        int sent = 0;
        while (sent < count) {
            int n = ::sendmmsg(sock.fd(), out + sent, unsigned(count - sent), 0);
            if (n <= 0)
                return;
            sent += n;
        }
    };
    // REPLY, MSG_ACCEPTED, AUTH_NONE verifier of no body, SUCCESS.
    static const unsigned char accepted[20] = {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

    auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    send_calls(window);
    while (Clock::now() < end) {
        for (int i = 0; i < most; ++i) {
            in_v[i] = {replies[i].data(), replies[i].size()};
            std::memset(&in[i], 0, sizeof in[i]);
            in[i].msg_hdr.msg_iov = &in_v[i];
            in[i].msg_hdr.msg_iovlen = 1;
        }
        int n = ::recvmmsg(sock.fd(), in, most, MSG_WAITFORONE, nullptr);
        if (n <= 0) {
            f.lost += long(waiting.size());
            waiting.clear();
            send_calls(window);
            continue;
        }
        int answered = 0;
        for (int i = 0; i < n; ++i) {
            const unsigned char *r = replies[i].data();
            const size_t length = in[i].msg_len;
            if (length < 24 || waiting.erase(be32(r)) == 0)
                continue;
            ++answered;
            bool good = std::memcmp(r + 4, accepted, sizeof accepted) == 0;
            if (good && w.nfs_status)
                good = length >= 28 && be32(r + 24) == 0;
            if (good) {
                ++f.done;
                f.reply_size = long(length);
            } else {
                if (f.failed++ == 0)
                    f.first_failure = wire::hex(wire::Bytes(r, r + std::min<size_t>(length, 40)));
            }
        }
        send_calls(answered);
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    // Replies still on their way are drained before the next workload.
    sock.timeout(30000);
    unsigned char sink[reply_room];
    while (::recv(sock.fd(), sink, sizeof sink, 0) > 0) {
    }
    f.rate = f.done / elapsed;
    return f;
}

} // namespace loadbench
