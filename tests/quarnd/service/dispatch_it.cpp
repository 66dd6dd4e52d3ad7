// The dispatch routines and the client host-name cache inside one test
// process: the real library transports on loopback, dispatch_v1 and
// dispatch_v2 registered on them, and stand-in handlers (defined below) for
// the procedures that other subsystems answer, so that replies that cannot
// be encoded and the client's host name can be examined.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <rpc/rpc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "dispatch.h"
#include "handlers.h"
#include "rpc.h"
#include "runtime.h"
#include "sandbox.h"
#include "udp_requests.h"

namespace {

using wire::Bytes;
using wire::Writer;

// What the stand-in handlers were given, and what V2_SPOOL_DIR answers.
std::string spool_directory = "/var/spool/quarn/pc1";
int print_number_seen = 0;
bool login_v1_called = false;

char empty[] = "";

} // namespace

// ---- stand-in handlers -------------------------------------------------------

login_reply_v1 *V1_LOGIN(login_args_v1 *, struct svc_req *)
{
    static login_reply_v1 r;
    login_v1_called = true;
    r = {login_failed, 0, 0};
    return &r;
}

// Answers with the client's host name as the comment.
login_reply *V2_LOGIN(login_args *, struct svc_req *)
{
    static login_reply r;
    static char name[256];
    std::strncpy(name, client_host_name(), sizeof name - 1);
    r = {login_failed, 0, 0, {0, nullptr}, empty, 0, name};
    return &r;
}

map_ids_reply *V2_MAP_IDS(map_ids_args *, struct svc_req *)
{
    static map_ids_reply r;
    r = {empty, nullptr};
    return &r;
}

spool_dir_reply_v1 *V1_SPOOL_DIR(spool_dir_args_v1 *, struct svc_req *)
{
    static spool_dir_reply_v1 r;
    r = {print_ok, spool_directory.data()};
    return &r;
}

print_reply_v1 *V1_PRINT(print_args_v1 *, struct svc_req *)
{
    static print_reply_v1 r;
    r = {submit_failed};
    return &r;
}

spool_dir_reply *V2_SPOOL_DIR(spool_dir_args *, struct svc_req *)
{
    static spool_dir_reply r;
    r = {print_ok, spool_directory.data(), empty};
    return &r;
}

print_reply *V2_PRINT(print_args *args, struct svc_req *)
{
    static print_reply r;
    print_number_seen = args->number;
    r = {submit_failed, empty, empty};
    return &r;
}

// The arrival group of each V2_PRINTER_LIST call, in order.
std::vector<unsigned long> printer_list_groups;

printer_list_reply *V2_PRINTER_LIST(void *, struct svc_req *)
{
    static printer_list_reply r;
    printer_list_groups.push_back(arrival_group());
    r = {empty, nullptr};
    return &r;
}

bool_t xdr_printer_list_reply_cached(XDR *xdrs, printer_list_reply *reply)
{
    return xdr_printer_list_reply(xdrs, reply);
}

queue_list_reply *V2_QUEUE_LIST(queue_list_args *, struct svc_req *)
{
    static queue_list_reply r;
    r = {print_failed, empty, FALSE, 0, 0, nullptr};
    return &r;
}

printer_status_reply *V2_PRINTER_STATUS(printer_status_args *, struct svc_req *)
{
    static printer_status_reply r;
    r = {print_failed, FALSE, FALSE, 0, FALSE, empty, empty};
    return &r;
}

cancel_job_reply *V2_CANCEL_JOB(cancel_job_args *, struct svc_req *)
{
    static cancel_job_reply r;
    r = {cancel_failed, empty};
    return &r;
}

void read_config() {}

namespace {

// The transports and a thread that runs the library's request handling.
class Server {
public:
    explicit Server(bool bounded_udp = true)
    {
        udp_ = svcudp_create(RPC_ANYSOCK);
        tcp_ = svctcp_create(RPC_ANYSOCK, 0, 0);
        if (udp_ && bounded_udp)
            bound_udp_requests(udp_);
        for (SVCXPRT *x : {udp_, tcp_}) {
            if (!x)
                continue;
            svc_register(x, QUARNDPROG, QUARNDVERS, dispatch_v1, 0);
            svc_register(x, QUARNDPROG, QUARNDV2, dispatch_v2, 0);
        }
        thread_ = std::thread([this] {
            while (!stop_) {
                int n = poll(svc_pollfd, static_cast<nfds_t>(svc_max_pollfd), 50);
                if (n > 0)
                    svc_getreq_poll(svc_pollfd, n);
            }
        });
    }
    ~Server()
    {
        stop();
        for (SVCXPRT *x : {udp_, tcp_}) {
            if (!x)
                continue;
            svc_unregister(QUARNDPROG, QUARNDVERS);
            svc_unregister(QUARNDPROG, QUARNDV2);
            svc_destroy(x);
        }
    }
    // Ends the request thread. The client sees a reply before the
    // dispatcher has returned, so the daemon's state after a request is
    // only read once the thread has finished.
    void stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    bool ok() const { return udp_ && tcp_; }
    uint16_t udp_port() const { return udp_->xp_port; }
    uint16_t tcp_port() const { return tcp_->xp_port; }

private:
    SVCXPRT *udp_ = nullptr, *tcp_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// V2_LOGIN sent over UDP from the local address `from`; the comment of
// the reply (the stand-in handler puts the client's host name there).
std::string login_comment(const std::string &from, uint16_t port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &a.sin_addr);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    static uint32_t xid = 1000;
    Bytes call = wire::build_call(++xid, QUARNDPROG, 2, 13,
                                  Writer().string("pc").string("n").string("p").string("").bytes());
    sendto(fd, call.data(), call.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    pollfd pf{fd, POLLIN, 0};
    Bytes buf(9000);
    ssize_t n = poll(&pf, 1, 3000) > 0 ? recv(fd, buf.data(), buf.size(), 0) : -1;
    close(fd);
    if (n <= 0)
        return "<no reply>";
    buf.resize(static_cast<size_t>(n));
    auto r = wire::parse_reply(buf);
    if (!r || !r->success())
        return "<error reply>";
    wire::Reader rd(r->results);
    rd.i32();
    rd.u32();
    rd.u32();
    uint32_t groups = rd.u32();
    for (uint32_t i = 0; i < groups; ++i)
        rd.u32();
    rd.string();
    rd.i32();
    return rd.string();
}

TEST(QuarndDispatchInProcess, ReplyThatCannotBeEncodedIsASystemError)
{
    Server s;
    ASSERT_TRUE(s.ok());
    wire::Tcp tcp("127.0.0.1", s.tcp_port());
    wire::Udp udp("127.0.0.1", s.udp_port());
    const Bytes v2_args = Writer().string("pc1").string("lp").string("").bytes();
    const Bytes v1_args = Writer().string("pc1").string("lp").bytes();

    spool_directory = std::string(64, 'd');
    auto r = tcp.call(QUARNDPROG, 2, 2, v2_args);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->success());
    EXPECT_EQ(r->results, Writer().i32(0).string(spool_directory).string("").bytes());

    spool_directory = "/var/spool/quarn/" + std::string(60, 'd');
    for (int round = 0; round < 2; ++round) {
        // On a connection the client gets the error and nothing before it:
        // the next reply on the same connection is its own.
        r = tcp.call(QUARNDPROG, 2, 2, v2_args);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->accept_stat, wire::SYSTEM_ERR);
        EXPECT_TRUE(r->results.empty());
        r = tcp.call(QUARNDPROG, 1, 2, v1_args);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->accept_stat, wire::SYSTEM_ERR);
        r = udp.call(QUARNDPROG, 2, 2, v2_args);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->accept_stat, wire::SYSTEM_ERR);
        r = tcp.call(QUARNDPROG, 2, 0, {});
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->success());
    }
    s.stop();
    EXPECT_EQ(request_in_progress, 0);
}

// Requests in separate round trips, over either transport, never share an
// arrival group; requests that one read brought in share one, so groups
// only grow and each group's requests come one after the other.
TEST(QuarndDispatchInProcess, ArrivalGroupsSeparateRoundTrips)
{
    Server s;
    ASSERT_TRUE(s.ok());
    wire::Udp udp("127.0.0.1", s.udp_port());
    wire::Tcp tcp("127.0.0.1", s.tcp_port());
    printer_list_groups.clear();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(udp.call(QUARNDPROG, 2, 4, {}));
        ASSERT_TRUE(tcp.call(QUARNDPROG, 2, 4, {}));
    }
    for (int i = 0; i < 16; ++i)
        ASSERT_TRUE(udp.send(wire::build_call(udp.next_xid(), QUARNDPROG, 2, 4, {})));
    for (int i = 0; i < 16; ++i)
        ASSERT_TRUE(udp.receive(3000));
    ASSERT_TRUE(udp.call(QUARNDPROG, 2, 4, {}));
    s.stop();

    ASSERT_EQ(printer_list_groups.size(), 6u + 16u + 1u);
    for (size_t i = 1; i < printer_list_groups.size(); ++i)
        EXPECT_LE(printer_list_groups[i - 1], printer_list_groups[i]) << "call " << i;
    for (size_t i = 1; i < 6; ++i)
        EXPECT_LT(printer_list_groups[i - 1], printer_list_groups[i]) << "round trip " << i;
    EXPECT_LT(printer_list_groups[5], printer_list_groups[6]);
    EXPECT_LT(printer_list_groups[21], printer_list_groups[22]);
    EXPECT_NE(printer_list_groups[0], 0u);
}

TEST(QuarndDispatchInProcess, HandlersGetTheDecodedArguments)
{
    Server s;
    ASSERT_TRUE(s.ok());
    wire::Udp udp("127.0.0.1", s.udp_port());
    auto r = udp.call(QUARNDPROG, 2, 3,
                      Writer().string("pc1").string("lp").string("alice").string("f.txt").string("").i32(-123456).string("c").bytes());
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->success());
    EXPECT_EQ(print_number_seen, -123456);

    // A datagram cut short is refused even after a longer one filled the
    // receive buffer: nothing of the earlier request is read into it.
    login_v1_called = false;
    r = udp.call(QUARNDPROG, 1, 1, Writer().string("alice").string(std::string(60, 'p')).bytes());
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->success());
    EXPECT_TRUE(login_v1_called);
    login_v1_called = false;
    r = udp.call(QUARNDPROG, 1, 1, Writer().string("alice").bytes());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->accept_stat, wire::GARBAGE_ARGS);
    EXPECT_FALSE(login_v1_called);
    s.stop();
    EXPECT_EQ(request_in_progress, 0);
}

TEST(QuarndDispatchInProcess, ClientHostNameIsLookedUpOncePerAddress)
{
    sandbox::add_address("127.0.2.5/8");
    sandbox::add_address("127.0.2.6/8");
    sandbox::add_address("127.0.2.7/8");
    const std::string hosts = sandbox::read_file("/etc/hosts").value_or("");
    sandbox::write_file("/etc/hosts", hosts + "127.0.2.5\tpc-five.example pc-five\n");
    Server s;
    ASSERT_TRUE(s.ok());
    const uint16_t port = s.udp_port();

    EXPECT_EQ(login_comment("127.0.2.5", port), "pc-five.example");
    // The hosts database changes; the same client is not looked up again.
    sandbox::write_file("/etc/hosts", hosts + "127.0.2.5\tpc-renamed\n");
    EXPECT_EQ(login_comment("127.0.2.5", port), "pc-five.example");
    // An address without a name gives its dotted quad, and that is cached
    // too.
    EXPECT_EQ(login_comment("127.0.2.6", port), "127.0.2.6");
    sandbox::append_file("/etc/hosts", "127.0.2.6\tpc-six\n");
    EXPECT_EQ(login_comment("127.0.2.6", port), "127.0.2.6");
    // Another address replaces the entry.
    EXPECT_EQ(login_comment("127.0.2.5", port), "pc-renamed");
    EXPECT_EQ(login_comment("127.0.2.6", port), "pc-six");

    // An official name longer than the cache holds is cut at 127.
    std::string long_name(200, 'h');
    sandbox::append_file("/etc/hosts", "127.0.2.7\t" + long_name + "\n");
    EXPECT_EQ(login_comment("127.0.2.7", port), long_name.substr(0, 127));
}

// Figures, not checks: calls per second, one call at a time, through the
// library transports and the dispatcher, with and without the datagram
// bound (which costs one extra system call per datagram).
TEST(QuarndDispatchInProcess, MeasureCallRates)
{
    using clock = std::chrono::steady_clock;
    for (bool bounded : {false, true}) {
        Server s(bounded);
        ASSERT_TRUE(s.ok());
        struct Load {
            const char *what;
            uint32_t proc;
            Bytes args;
        } loads[] = {
            {"V2_NULL", 0, {}},
            {"V2_SERVER_INFO", 1, Writer().string("client").string("").bytes()},
        };
        for (const auto &l : loads) {
            for (bool tcp : {false, true}) {
                wire::Udp u("127.0.0.1", s.udp_port());
                wire::Tcp t("127.0.0.1", s.tcp_port());
                int calls = 0;
                auto start = clock::now();
                while (clock::now() - start < std::chrono::milliseconds(700)) {
                    auto r = tcp ? t.call(QUARNDPROG, 2, l.proc, l.args) : u.call(QUARNDPROG, 2, l.proc, l.args);
                    ASSERT_TRUE(r && r->success());
                    ++calls;
                }
                double seconds = std::chrono::duration<double>(clock::now() - start).count();
                std::printf("%-15s %s %-17s %8.0f calls/s\n", l.what, tcp ? "tcp" : "udp",
                            tcp ? "" : (bounded ? "(datagram bound)" : "(library only)"), calls / seconds);
            }
        }
    }
}

} // namespace
