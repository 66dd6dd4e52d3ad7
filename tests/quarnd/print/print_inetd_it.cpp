// Under the super-server the daemon still exits when idle after it has run
// a spooler command that hit the time limit, and the login bindings of
// printlogin outlast its idle exit.
#include <chrono>
#include <cstdio>

#include "print_fixture.h"
#include "quarnd_client.h"

using namespace printtest;

namespace {

TEST(QuarndPrintUnderSuperServer, ExitsWhenIdleAfterAHungCommand)
{
    sandbox::add_group("users2", kUsers);
    sandbox::add_user({.name = "alice", .uid = kAlice, .gid = kUsers, .password = "a"});
    sandbox::write_file("/etc/printcap", "");
    sandbox::add_lpd_printer({.name = "lp"});
    // Stand-in for a print command that hangs; the real spooler does not.
    const std::string hang = standin("never-ends");
    sandbox::write_file("/etc/quarnd.conf", "printer hang - " + hang + " $FILE\n");
    sandbox::start_inetd("quarnd/1-2 dgram rpc/udp wait root " + sandbox::daemon_path("quarnd") + " quarnd\n");

    printclient::Daemon daemon;
    ASSERT_TRUE(daemon.attach());
    auto dir = daemon.spool_dir_v2("pc1", "hang");
    ASSERT_TRUE(dir);
    ASSERT_EQ(dir->status, 0);
    auto pids = sandbox::pids_of("quarnd");
    ASSERT_EQ(pids.size(), 1u);
    const pid_t pid = pids[0];
    printclient::put_spool_file(dir->directory + "/a.txt", "stuck\n", kAlice, kUsers);

    auto r = daemon.print_v2("pc1", "hang", "alice", "a.txt", "", 30000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 4);
    EXPECT_TRUE(printclient::log_has("rpc.quarnd: su_popen timeout - killed child process"));
    EXPECT_TRUE(daemon.null_v2());
    EXPECT_EQ(sandbox::pids_of("quarnd"), std::vector<pid_t>{pid}) << "the same daemon answers";

    auto idle_since = std::chrono::steady_clock::now();
    EXPECT_TRUE(sandbox::wait_until([&] { return !sandbox::alive(pid); }, std::chrono::seconds(200)))
        << "the daemon stays although idle";
    std::printf("daemon exited %.0f s after its last request\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - idle_since).count());
    // The super-server starts a fresh one for the next client.
    EXPECT_TRUE(daemon.null_v2());
}

// The daemon that a PC logged in to exits when idle; the one the
// super-server starts for the next request still knows the login.
TEST(QuarndPrintUnderSuperServer, LoginBindingsOutlastTheIdleExit)
{
    sandbox::add_group("users2", kUsers);
    sandbox::add_user({.name = "alice", .uid = kAlice, .gid = kUsers, .password = "a"});
    sandbox::write_file("/etc/printcap", "");
    sandbox::add_lpd_printer({.name = "lp"});
    sandbox::install_ucb_lpq();
    ASSERT_EQ(sandbox::shell("lpc stop lp").exit(), 0);   // jobs stay queued, to be cancelled
    sandbox::write_file("/etc/quarnd.conf", "printlogin 12\n");
    sandbox::start_inetd("quarnd/1-2 dgram rpc/udp wait root " + sandbox::daemon_path("quarnd") + " quarnd\n");

    printclient::Daemon daemon;
    ASSERT_TRUE(daemon.attach());
    {
        wire::Udp pc("127.0.0.1", daemon.port(), "127.0.0.5");
        auto login = quarnd_client::login_v2(pc, "alice", "a");
        ASSERT_TRUE(login);
        ASSERT_EQ(login->status, 0);
    }
    auto pids = sandbox::pids_of("quarnd");
    ASSERT_EQ(pids.size(), 1u);
    const pid_t first = pids[0];
    ASSERT_TRUE(sandbox::wait_until([&] { return !sandbox::alive(first); }, std::chrono::seconds(200)))
        << "the daemon stays although idle";

    daemon.call_from("127.0.0.5");
    auto dir = daemon.spool_dir_v2("pc1", "lp");
    ASSERT_TRUE(dir);
    ASSERT_EQ(dir->status, 0);
    EXPECT_NE(sandbox::pids_of("quarnd"), std::vector<pid_t>{first}) << "a new daemon answers";
    printclient::put_spool_file(dir->directory + "/a.txt", "bound\n", kAlice, kUsers);
    auto printed = daemon.print_v2("pc1", "lp", "alice", "a.txt");
    ASSERT_TRUE(printed);
    EXPECT_EQ(printed->status, 0) << "the login before the idle exit still counts";
    auto queue = daemon.queue_list("lp", "alice", true);
    ASSERT_TRUE(queue);
    ASSERT_EQ(queue->jobs.size(), 1u);

    daemon.call_from("127.0.0.6");
    printclient::put_spool_file(dir->directory + "/b.txt", "unbound\n", kAlice, kUsers);
    EXPECT_EQ(daemon.print_v2("pc1", "lp", "alice", "b.txt")->status, 4);
    EXPECT_EQ(daemon.cancel("lp", "alice", queue->jobs[0].job_id)->status, 3);
    daemon.call_from("127.0.0.5");
    EXPECT_EQ(daemon.cancel("lp", "alice", queue->jobs[0].job_id)->status, 0);
}

} // namespace
