// selkd with its password-check pool full: one PC holds every check slot
// (the daemon runs on two CPUs, so two workers) with slow checks, and then
// 900 PCs fill every waiting place; another PC's lock and share calls are
// answered all the while, its own authentication gets the next free slot,
// and what finds no place is dropped and noted.  The slow hash is yescrypt
// at a high cost, made by the system's crypt.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "auth_it_support.h"
#include "sandbox.h"
#include "selkd_support.h"

using namespace auth_it;

namespace {

using steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kOwn = sandbox::kHostAddress;
const std::string kSlowPassword = "Slow Pass 1";
constexpr unsigned long kSlowCost = 9;

wire::Bytes auth_call(uint32_t xid, const std::string &user, const std::string &password)
{
    return wire::build_call(xid, selkd_test::kProgram, selkd_test::kVersion, 3,
                            auth_args(ip(kOwn), 1, "lpt1", credentials(user, password)));
}

// Procedures 20 to 24 of the other PC, on a file of its own.
wire::Bytes lock_call(uint32_t xid, uint32_t proc, int32_t cookie)
{
    wire::Writer w;
    const wire::Bytes handle(32, 0x43);
    if (proc == 20 || proc == 21)
        w.i32(4).i32(cookie).string("OTHER").opaque(handle).opaque({}).i32(0).i32(1);
    else if (proc == 22)
        w.i32(0).i32(cookie).i32(0).i32(0).string("OTHER").opaque(handle).opaque({}).i32(0).u32(100).u32(10);
    else
        w.i32(0).i32(cookie).string("OTHER").opaque(handle).opaque({}).i32(0).u32(100).u32(10);
    return wire::build_call(xid, selkd_test::kProgram, selkd_test::kVersion, proc, w.bytes());
}

class SelkdFullPool : public testing::Test {
protected:
    void SetUp() override
    {
        write_fixture();
        sandbox::add_user({.name = "slowpoke", .uid = 2101, .gid = 2101, .password = kSlowPassword,
                           .raw_hash = sandbox::make_hash(kSlowPassword, sandbox::Hash::yescrypt, kSlowCost)});
        sandbox::write_file("/etc/printcap", "lp:\\\n\t:sd=/var/spool/lpd/lp:\n");
        sandbox::add_address("127.0.0.2/8");
        sandbox::add_address("127.0.0.3/8");
        mountd = selkd_test::start_mount_standin({});
        ASSERT_GT(mountd.pid, 0);
        d = selkd_test::start_selkd({selkd_test::kSpool});
        ASSERT_EQ(d.status, 0) << d.out << d.err;
        ASSERT_TRUE(d.registered) << d.out << d.err;
        // Two CPUs, so two workers: the pool is made at the first check.
        cpu_set_t two;
        CPU_ZERO(&two);
        CPU_SET(0, &two);
        CPU_SET(1, &two);
        ASSERT_EQ(sched_setaffinity(d.daemon, sizeof two, &two), 0);
    }
    void TearDown() override { selkd_test::stop_selkd(d); }

    // The other PC's lock, unlock, share and unshare calls, one at a time,
    // each given 1 s: how many were answered, and the slowest in ms.
    std::pair<int, double> other_calls(wire::Udp &other, int rounds)
    {
        int answered = 0;
        double slowest = 0;
        for (int i = 0; i < rounds; ++i) {
            for (uint32_t proc : {22u, 24u, 20u, 21u}) {
                const uint32_t xid = next_xid++;
                const auto began = steady::now();
                if (!other.send(lock_call(xid, proc, static_cast<int32_t>(xid))))
                    continue;
                const auto r = other.reply_to(xid, 1000);
                if (r && r->success()) {
                    ++answered;
                    slowest = std::max(slowest, std::chrono::duration<double, std::milli>(steady::now() - began).count());
                }
            }
        }
        return {answered, slowest};
    }

    selkd_test::MountStandin mountd;
    selkd_test::Selkd d;
    uint32_t next_xid = 5000;
};

TEST_F(SelkdFullPool, AnotherPcIsServedWhileOnePcHoldsEveryCheckAndTheRestAreDropped)
{
    wire::Udp flooder("127.0.0.1", d.port, "127.0.0.2");
    wire::Udp other("127.0.0.1", d.port, "127.0.0.3");
    ASSERT_TRUE(flooder.ok() && other.ok());
    // Five slow checks under way, as many as the guard lets one address
    // have: both workers busy, three waiting.
    for (uint32_t i = 0; i < 5; ++i)
        ASSERT_TRUE(flooder.send(auth_call(100 + i, "slowpoke", kSlowPassword)));
    std::this_thread::sleep_for(200ms);
    // Two workers: the threads under the idle scheduling policy (a
    // sanitizer's own threads are not).
    std::size_t workers = 0;
    for (const auto &task : std::filesystem::directory_iterator("/proc/" + std::to_string(d.daemon) + "/task")) {
        const std::string stat = sandbox::read_file(task.path().string() + "/stat").value_or("");
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string field;
        // Field 41, the policy, is the 39th after the command's name.
        for (int i = 0; i < 39 && fields >> field; ++i) {
        }
        workers += field == "5";  // SCHED_IDLE
    }
    EXPECT_EQ(workers, 2u);

    const auto [answered, slowest] = other_calls(other, 25);
    std::printf("  one PC holding every check slot: the other PC's calls: %d of 100 answered, slowest %.2f ms\n",
                answered, slowest);
    EXPECT_EQ(answered, 100);
    // The other PC's own check takes the next free worker, before the
    // flooding PC's waiting ones.
    const auto began = steady::now();
    ASSERT_TRUE(other.send(auth_call(900, "alice", kAlicePassword)));
    const AuthResult mine = parse_auth(other.reply_to(900, 20000));
    const double mine_ms = std::chrono::duration<double, std::milli>(steady::now() - began).count();
    ASSERT_TRUE(mine.answered && mine.well_formed);
    EXPECT_EQ(mine.status, 0);
    std::printf("  the other PC's authentication: %.0f ms\n", mine_ms);

    // 900 more PCs with five slow checks each: more than the 4,096 places.
    // On a loaded machine the socket's queue may still overflow first, so
    // more PCs come until a drop is noted.
    auto dropped = [&] { return d.output().find("work pool full") != std::string::npos; };
    for (int pc = 0; pc < 3000 && !(pc >= 900 && pc % 50 == 0 && dropped()); ++pc) {
        const std::string address = "127.0." + std::to_string(20 + pc / 250) + "." + std::to_string(pc % 250 + 1);
        wire::Udp many("127.0.0.1", d.port, address);
        ASSERT_TRUE(many.ok()) << address;
        for (uint32_t i = 0; i < 5; ++i)
            ASSERT_TRUE(many.send(auth_call(200 + i, "slowpoke", kSlowPassword)));
        // Paced, so that the socket's queue never overflows first.
        std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(500ms);
    const auto [full_answered, full_slowest] = other_calls(other, 25);
    std::printf("  with every place taken: the other PC's calls: %d of 100 answered, slowest %.2f ms\n", full_answered,
                full_slowest);
    EXPECT_EQ(full_answered, 100);
    ASSERT_TRUE(sandbox::wait_until(dropped, 5s))
        << "no request was dropped:\n" << d.output().substr(d.output().size() > 3000 ? d.output().size() - 3000 : 0);
    std::istringstream out(d.output());
    std::string line;
    while (std::getline(out, line))
        if (line.find("work pool full") != std::string::npos) {
            std::printf("  noted: %s\n", line.c_str());
            break;
        }
}

} // namespace
