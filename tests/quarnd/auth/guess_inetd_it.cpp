// Under the super-server (Debian's openbsd-inetd in the sandbox), a hold of
// the password guessing guard outlasts the daemon's idle exit: the daemon
// that the next request starts still refuses the held address.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "quarnd_client.h"

using namespace quarnd_client;

namespace {

bool logged(const std::string &text)
{
    for (const sandbox::LogRecord &r : sandbox::syslog_records("quarnd"))
        if (r.text == text)
            return true;
    return false;
}

TEST(QuarndGuessingUnderSuperServer, AHoldOutlastsTheIdleExit)
{
    sandbox::add_user({.name = "realuser", .uid = 5201, .gid = 5201, .password = "right"});
    // Two failures hold an address back for ten minutes: longer than the
    // wait for the idle exit.
    sandbox::write_file("/etc/quarnd.conf", "guessfailures 2\nguessbackoff 600\nguessbackoffmax 900\n");
    sandbox::start_inetd("quarnd/1-2 dgram rpc/udp wait root " + sandbox::daemon_path("quarnd") + " quarnd\n");
    uint16_t port = 0;
    ASSERT_TRUE(sandbox::wait_until(
        [&] {
            const auto p = wire::pmap_getport(kProg, kV1, wire::IPPROTO_UDP_);
            port = p ? static_cast<uint16_t>(*p) : 0;
            return port != 0;
        },
        std::chrono::seconds(10)));

    wire::Udp guesser("127.0.0.1", port, "127.0.0.5");
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(login_v1(guesser, "realuser", "wrong")->status, 2);
    ASSERT_TRUE(sandbox::wait_for_log_text("quarnd", "rpc.quarnd: logins from 127.0.0.5 held back for 600 s"));
    const auto pids = sandbox::pids_of("quarnd");
    ASSERT_EQ(pids.size(), 1u);
    const auto idle_since = std::chrono::steady_clock::now();
    ASSERT_TRUE(sandbox::wait_until([&] { return !sandbox::alive(pids[0]); }, std::chrono::seconds(250)))
        << "the daemon stays although idle";
    std::printf("daemon exited %.0f s after its last request\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - idle_since).count());

    sandbox::clear_syslog();
    EXPECT_EQ(login_v1(guesser, "realuser", "right")->status, 2) << "still held back, even with the password";
    EXPECT_TRUE(logged("rpc.quarnd: login from 127.0.0.5 failed: throttled"));
    EXPECT_NE(sandbox::pids_of("quarnd"), pids) << "a new daemon answered";
    wire::Udp other("127.0.0.1", port, "127.0.0.6");
    EXPECT_EQ(login_v1(other, "realuser", "right")->status, 0) << "other addresses are not held";
}

} // namespace
