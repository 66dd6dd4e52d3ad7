// Shared by nfs2d's protocol tests: the hand-written UDP caller and the
// fixture (see protocol_support.h).
#include "protocol_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>

#include "sandbox.h"

namespace proto {

Bytes fh_args(const Handle &h) { return wire::Writer().fixed(Bytes(h.begin(), h.end())).bytes(); }

Bytes dirop_args(const Handle &dir, const std::string &name)
{
    return wire::Writer().fixed(Bytes(dir.begin(), dir.end())).string(name).bytes();
}

Bytes path_args(const std::string &path) { return wire::Writer().string(path).bytes(); }

void unset_sattr(wire::Writer &w)
{
    for (int i = 0; i < 8; ++i) w.u32(0xFFFFFFFFu);
}

Handle handle_of(const Bytes &bytes, std::size_t offset)
{
    Handle h{};
    if (bytes.size() >= offset + h.size()) std::memcpy(h.data(), bytes.data() + offset, h.size());
    return h;
}

// ---- RawUdp ----------------------------------------------------------------------

RawUdp::RawUdp(const std::string &to, std::uint16_t to_port, const std::string &from, std::uint16_t from_port)
    : xid_(std::random_device{}())
{
    sockaddr_in local{}, remote{};
    local.sin_family = remote.sin_family = AF_INET;
    local.sin_port = htons(from_port);
    remote.sin_port = htons(to_port);
    if (inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1 || inet_pton(AF_INET, to.c_str(), &remote.sin_addr) != 1)
        return;
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    if (bind(fd_, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
        connect(fd_, reinterpret_cast<sockaddr *>(&remote), sizeof remote) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    socklen_t length = sizeof local;
    getsockname(fd_, reinterpret_cast<sockaddr *>(&local), &length);
    local_port_ = ntohs(local.sin_port);
}

std::unique_ptr<RawUdp> RawUdp::reserved(const std::string &to, std::uint16_t to_port, const std::string &from)
{
    for (std::uint16_t port = 1023; port >= 600; --port) {
        auto udp = std::make_unique<RawUdp>(to, to_port, from, port);
        if (udp->ok()) return udp;
    }
    return nullptr;
}

RawUdp::~RawUdp()
{
    if (fd_ >= 0) ::close(fd_);
}

bool RawUdp::send(const Bytes &d)
{
    return fd_ >= 0 && ::send(fd_, d.data(), d.size(), 0) == static_cast<ssize_t>(d.size());
}

std::optional<wire::Reply> RawUdp::reply_to(std::uint32_t xid, int timeout_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    Bytes buffer(65536);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd p{fd_, POLLIN, 0};
        int n = poll(&p, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n != 1) return std::nullopt;
        ssize_t got = recv(fd_, buffer.data(), buffer.size(), 0);
        if (got < 0) continue;   // e.g. ECONNREFUSED of an earlier datagram
        Bytes datagram(buffer.begin(), buffer.begin() + got);
        auto reply = wire::parse_reply(datagram);
        if (reply && reply->xid == xid) return reply;
    }
}

std::optional<wire::Reply> RawUdp::call(std::uint32_t program, std::uint32_t version, std::uint32_t proc,
                                        const Bytes &args, const std::optional<wire::AuthUnix> &cred, int timeout_ms)
{
    std::uint32_t xid = next_xid();
    if (!send(wire::build_call(xid, program, version, proc, args, cred))) return std::nullopt;
    return reply_to(xid, timeout_ms);
}

std::optional<std::uint32_t> nfs_status(const std::optional<wire::Reply> &reply)
{
    if (!reply || !reply->success()) return std::nullopt;
    wire::Reader in(reply->results);
    std::uint32_t status = in.u32();
    if (in.failed()) return std::nullopt;
    return status;
}

wire::AuthUnix unix_cred(std::uint32_t uid, std::uint32_t gid, std::vector<std::uint32_t> groups)
{
    wire::AuthUnix cred;
    cred.uid = uid;
    cred.gid = gid;
    cred.gids = std::move(groups);
    return cred;
}

// ---- Fixture -----------------------------------------------------------------

void add_users()
{
    sandbox::add_group("staff", kStaff);
    sandbox::add_user({.name = "alice", .uid = kAlice, .gid = kAlice, .password = "a"});
    sandbox::add_user({.name = "bob", .uid = kBob, .gid = kBob, .password = "b"});
}

void Nfs2dTest::start(const std::string &exports, const std::string &top)
{
    sandbox::make_dirs(kExport, 0755);
    std::string text = exports.empty() ? std::string(kExport) + " 127.0.0.1(rw,insecure)\n" : exports;
    daemon = nfs2d_test::start(text);
    ASSERT_TRUE(daemon.running()) << daemon.output();
    root = mnt(top);
    nfs = nfs_as({});
}

void Nfs2dTest::TearDown()
{
    if (daemon.pid > 0) {
        EXPECT_TRUE(sandbox::alive(daemon.pid)) << "nfs2d ended during the test:\n" << daemon.output();
        EXPECT_TRUE(nfs2d_test::stop(daemon)) << "nfs2d did not stop cleanly:\n" << daemon.output();
    }
}

std::unique_ptr<nfs2::NfsClient> Nfs2dTest::nfs_as(const nfs2::Credentials &who)
{
    auto client = std::make_unique<nfs2::NfsClient>(who);
    EXPECT_TRUE(client->connect("127.0.0.1", daemon.nfs_tcp_port)) << client->error();
    return client;
}

std::unique_ptr<nfs2::MountClient> Nfs2dTest::mount_as(const nfs2::Credentials &who)
{
    auto client = std::make_unique<nfs2::MountClient>(who);
    EXPECT_TRUE(client->connect("127.0.0.1", daemon.mount_tcp_port)) << client->error();
    return client;
}

Handle Nfs2dTest::mnt(const std::string &path)
{
    auto client = mount_as();
    nfs2::MntResult granted = client->mnt(path);
    EXPECT_TRUE(granted.answered) << granted.error;
    EXPECT_EQ(granted.status, 0u) << "MNT " << path;
    return granted.handle;
}

nfs2::DirOpResult Nfs2dTest::walk(nfs2::NfsClient &client, const Handle &dir, const std::string &path)
{
    nfs2::DirOpResult at;
    at.answered = true;
    at.handle = dir;
    std::size_t begin = 0;
    while (begin <= path.size()) {
        std::size_t end = path.find('/', begin);
        if (end == std::string::npos) end = path.size();
        at = client.lookup(at.handle, path.substr(begin, end - begin));
        if (!at.ok()) return at;
        begin = end + 1;
    }
    return at;
}

::testing::AssertionResult has_status(const nfs2::Result &result, std::uint32_t expected)
{
    if (!result.answered) return ::testing::AssertionFailure() << "no answer: " << result.error;
    if (result.status != expected)
        return ::testing::AssertionFailure()
               << "got " << nfs2::status_name(result.status) << ", expected " << nfs2::status_name(expected);
    return ::testing::AssertionSuccess();
}

} // namespace proto
