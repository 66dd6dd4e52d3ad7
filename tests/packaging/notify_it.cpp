// The daemons started as systemd starts a Type=notify unit: NOTIFY_SOCKET
// names a datagram socket that the test made, the stand-in for systemd's
// own (systemd does not run here).  Each daemon must stay the process that
// was started (the units' NotifyAccess=main hears that one only), say
// READY=1 only once its programs are registered with rpcbind and answer,
// and say what it serves in one STATUS= line.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include "rpc.h"
#include "sandbox.h"

namespace {

const std::string kNotifySocket = "/run/test-notify.sock";
const std::string kSpool = "/srv/selk";

struct Notification {
    std::string text;
    pid_t sender = 0;
};

// The service manager's end: a datagram socket that is told who sent each
// message, as systemd's is.
class NotifyListener {
public:
    explicit NotifyListener(const std::string &path)
    {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        unlink(path.c_str());
        const int on = 1;
        ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
              setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0;
    }
    ~NotifyListener()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    NotifyListener(const NotifyListener &) = delete;
    NotifyListener &operator=(const NotifyListener &) = delete;

    bool ok() const { return ok_; }

    std::optional<Notification> next(int timeout_ms) const
    {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1)
            return std::nullopt;
        char buffer[4096];
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        iovec io{buffer, sizeof buffer};
        msghdr m{};
        m.msg_iov = &io;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(fd_, &m, 0);
        if (n < 0)
            return std::nullopt;
        Notification out{std::string(buffer, static_cast<std::size_t>(n)), 0};
        for (cmsghdr *c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
                ucred who{};
                std::memcpy(&who, CMSG_DATA(c), sizeof who);
                out.sender = who.pid;
            }
        }
        return out;
    }

private:
    int fd_ = -1;
    bool ok_ = false;
};

// The value of one "NAME=" line of a notification; nullopt when absent.
std::optional<std::string> field(const std::string &text, const std::string &name)
{
    const std::string mark = name + "=";
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        if (text.compare(at, mark.size(), mark) == 0)
            return text.substr(at + mark.size(), end - at - mark.size());
        at = end + 1;
    }
    return std::nullopt;
}

struct Registration {
    uint32_t version, protocol;
};

struct DaemonCase {
    const char *name;
    uint32_t program;
    std::vector<Registration> registrations;
    std::function<void()> prepare;
    std::vector<std::string> arguments;
    // The status line, from the registered ports (by protocol).
    std::function<std::string(uint16_t udp, uint16_t tcp)> status;
};

constexpr uint32_t kUdp = 17, kTcp = 6;

void PrintTo(const DaemonCase &d, std::ostream *os)
{
    *os << d.name;
}

uint16_t port_of(const std::vector<wire::Mapping> &maps, uint32_t protocol)
{
    for (const auto &m : maps)
        if (m.prot == protocol)
            return static_cast<uint16_t>(m.port);
    return 0;
}

const std::vector<DaemonCase> &daemon_cases()
{
    static const std::vector<DaemonCase> cases = {
        {"quarnd",
         150001,
         {{1, kUdp}, {2, kUdp}, {1, kTcp}, {2, kTcp}},
         [] {},
         {},
         [](uint16_t udp, uint16_t tcp) {
             return "serving program 150001 versions 1 and 2 on udp port " + std::to_string(udp) +
                    " and tcp port " + std::to_string(tcp);
         }},
        {"selkd",
         788585389,
         {{1, kUdp}},
         [] {
             sandbox::write_file("/etc/printcap", "lp|laser:lp=/dev/null:sd=/var/spool/lpd/lp:\n");
             sandbox::make_dirs(kSpool, 0777);
             // No NFS server can run here: a stand-in answers the MNT call.
             sandbox::spawn({sandbox::binary_dir() + "/tests/clients_mountd_standin", kSpool},
                            sandbox::output_to("/tmp/mountd.log"));
             ASSERT_TRUE(sandbox::wait_until(
                 [] {
                     return sandbox::run_command({"/usr/sbin/rpcinfo", "-u", "127.0.0.1", "100005", "1"}).exit() ==
                            0;
                 },
                 std::chrono::seconds(10)));
         },
         {kSpool},
         [](uint16_t udp, uint16_t) {
             return "serving program 788585389 version 1 on udp port " + std::to_string(udp) +
                    " for the spool area " + kSpool;
         }},
        {"nfs2d",
         100003,
         {{2, kUdp}, {2, kTcp}},
         [] {
             sandbox::make_dirs("/srv/pcs", 0755);
             sandbox::write_file("/etc/nfs2d.exports", "/srv/pcs 127.0.0.1(rw)\n");
         },
         {"-m", "4003"},
         [](uint16_t udp, uint16_t) {
             return "serving NFS version 2 on port " + std::to_string(udp) +
                    " and MOUNT version 1 on port 4003 (UDP and TCP), 1 export";
         }},
    };
    return cases;
}

class StartedAsANotifyUnit : public ::testing::TestWithParam<DaemonCase> {};

TEST_P(StartedAsANotifyUnit, ReadyOnlyOnceRegisteredAndAnsweringWithItsStatus)
{
    const DaemonCase &d = GetParam();
    ASSERT_NO_FATAL_FAILURE(d.prepare());
    NotifyListener listener(kNotifySocket);
    ASSERT_TRUE(listener.ok()) << std::strerror(errno);

    std::vector<std::string> argv{sandbox::daemon_path(d.name)};
    argv.insert(argv.end(), d.arguments.begin(), d.arguments.end());
    sandbox::SpawnOptions options = sandbox::output_to("/tmp/daemon.log");
    options.env.push_back("NOTIFY_SOCKET=" + kNotifySocket);
    const pid_t pid = sandbox::spawn(argv, options);
    ASSERT_GT(pid, 0);

    const std::optional<Notification> ready = listener.next(15000);
    // Held still at once, so that what rpcbind holds now is what it held
    // when the message was sent.
    kill(pid, SIGSTOP);
    ASSERT_TRUE(ready) << "no notification; the daemon wrote:\n"
                       << sandbox::read_file("/tmp/daemon.log").value_or("");
    const auto dump = wire::pmap_dump();
    kill(pid, SIGCONT);
    ASSERT_TRUE(dump);
    const std::vector<wire::Mapping> maps = wire::mappings_of(*dump, d.program);
    for (const auto &r : d.registrations) {
        SCOPED_TRACE("version " + std::to_string(r.version) + " protocol " + std::to_string(r.protocol));
        EXPECT_TRUE(std::any_of(maps.begin(), maps.end(), [&](const wire::Mapping &m) {
            return m.vers == r.version && m.prot == r.protocol;
        })) << "READY=1 came before the registration";
        const std::string flag = r.protocol == kUdp ? "-u" : "-t";
        EXPECT_EQ(sandbox::run_command({"/usr/sbin/rpcinfo", flag, "127.0.0.1", std::to_string(d.program),
                                        std::to_string(r.version)})
                      .exit(),
                  0);
    }

    EXPECT_EQ(field(ready->text, "READY"), "1") << ready->text;
    EXPECT_EQ(field(ready->text, "STATUS"), d.status(port_of(maps, kUdp), port_of(maps, kTcp))) << ready->text;
    // One status line, no other field.
    EXPECT_EQ(std::count(ready->text.begin(), ready->text.end(), '\n'), 1) << ready->text;
    // The sender is the process started, which did not detach and serves.
    EXPECT_EQ(ready->sender, pid);
    EXPECT_TRUE(sandbox::alive(pid));
    const auto running = sandbox::pids_of(d.name);
    EXPECT_NE(std::find(running.begin(), running.end(), pid), running.end());
    EXPECT_TRUE(sandbox::restricted_as_asked(pid));
    // Readiness is told once.
    EXPECT_EQ(listener.next(300), std::nullopt);

    kill(pid, SIGTERM);
    EXPECT_TRUE(sandbox::wait_for(pid, std::chrono::seconds(10)));
}

INSTANTIATE_TEST_SUITE_P(Daemons, StartedAsANotifyUnit, ::testing::ValuesIn(daemon_cases()),
                         [](const ::testing::TestParamInfo<DaemonCase> &info) { return std::string(info.param.name); });

}  // namespace
