// Print requests of several PCs at once: a print command that never ends
// holds no other PC up and is still killed at its limit, and prints sent
// together with a queue listing, against Debian's BSD spooler, get the
// replies that they get one after another.  The hung command is a stand-in
// (standins/never-ends): the real spooler does not hang on demand.
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "concurrent_calls.h"
#include "print_fixture.h"

using namespace printtest;

namespace {

TEST_F(QuarndPrintTest, HungCommandHoldsNoOtherPcUp)
{
    const std::string hang = standin("never-ends");
    setup("printer hang - " + hang + " $FILE\n");
    spool("pc1", "a.txt", "stuck\n");
    spool("pc2", "b.txt", "printed meanwhile\n");
    sandbox::add_address("127.0.0.2/8");
    sandbox::add_address("127.0.0.3/8");
    sandbox::clear_syslog();

    wire::Udp stuck("127.0.0.1", daemon.port(), "127.0.0.2");
    wire::Udp other("127.0.0.1", daemon.port(), "127.0.0.3");
    ASSERT_TRUE(stuck.ok() && other.ok());
    ASSERT_TRUE(stuck.send(print_call(500, "pc1", "hang", "alice", "a.txt")));
    ASSERT_TRUE(sandbox::wait_until([] { return sandbox::exists("/tmp/never-ends.pid"); },
                                    std::chrono::seconds(5)));

    // Another PC is served meanwhile, its own print command included.
    for (int i = 0; i < 50; ++i) {
        const auto r = other.call(printclient::kProg, 2, 0, {});
        ASSERT_TRUE(r && r->success()) << i;
    }
    const auto listed = other.call(printclient::kProg, 2, 4, {});
    ASSERT_TRUE(listed && listed->success());
    ASSERT_TRUE(other.send(print_call(501, "pc2", "lp", "bob", "b.txt")));
    const auto printed_reply = other.reply_to(501, 9000);
    ASSERT_TRUE(printed_reply && printed_reply->success());
    EXPECT_TRUE(printed("printed meanwhile"));
    EXPECT_FALSE(readable(stuck.fd())) << "the hung command's request was answered early";

    // The hung one is still killed at its limit and answers failed.
    const auto hung = stuck.reply_to(500, 20000);
    ASSERT_TRUE(hung && hung->success());
    wire::Reader r(hung->results);
    EXPECT_EQ(r.i32(), 4);
    EXPECT_EQ(r.string(255), "");
    EXPECT_EQ(r.string(255), "No comment");
    EXPECT_TRUE(printclient::wait_log("rpc.quarnd: su_popen timeout - killed child process"));
    const auto pid = sandbox::read_file("/tmp/never-ends.pid");
    ASSERT_TRUE(pid);
    EXPECT_FALSE(sandbox::alive(static_cast<pid_t>(std::atol(pid->c_str()))));
}

// Two PCs print and a third lists a queue, all at once: each reply is byte
// for byte the one it gets when they run one after another.  The listed
// queue holds jobs that wait while no spooler daemon runs.
TEST_F(QuarndPrintTest, PrintsAndAListingSentTogetherGetTheirOwnReplies)
{
    setup("", false);
    sandbox::add_lpd_printer({.name = "lp2"});
    spool("pc9", "h1.txt", "held one\n");
    spool("pc9", "h2.txt", "held two\n", kBob);
    ASSERT_EQ(daemon.print_v2("pc9", "lp2", "alice", "h1.txt")->status, 0);
    ASSERT_EQ(daemon.print_v2("pc9", "lp2", "bob", "h2.txt")->status, 0);
    for (int i = 2; i <= 4; ++i)
        sandbox::add_address("127.0.0." + std::to_string(i) + "/8");

    auto run_round = [&](const std::string &tag, bool together) {
        spool("pc1", tag + "a.txt", "first " + tag + "\n");
        spool("pc2", tag + "b.txt", "second " + tag + "\n", kBob);
        std::vector<std::unique_ptr<wire::Udp>> pcs;
        for (int i = 2; i <= 4; ++i)
            pcs.push_back(std::make_unique<wire::Udp>("127.0.0.1", daemon.port(),
                                                      "127.0.0." + std::to_string(i)));
        const std::vector<wire::Bytes> calls = {print_call(10, "pc1", "lp", "alice", tag + "a.txt"),
                                                print_call(11, "pc2", "lp", "bob", tag + "b.txt"),
                                                queue_call(12, "lp2", "alice")};
        std::vector<wire::Bytes> replies(3);
        if (together) {
            for (size_t i = 0; i < 3; ++i) {
                EXPECT_TRUE(pcs[i]->send(calls[i]));
            }
        }
        for (size_t i = 0; i < 3; ++i) {
            if (!together) {
                EXPECT_TRUE(pcs[i]->send(calls[i]));
            }
            const auto r = pcs[i]->reply_to(static_cast<uint32_t>(10 + i), 15000);
            EXPECT_TRUE(r) << tag << " " << i;
            if (r)
                replies[i] = r->raw;
        }
        return replies;
    };
    const auto alone = run_round("s", false);
    for (int round = 0; round < 3; ++round) {
        const auto together = run_round(std::string("t").append(std::to_string(round)), true);
        for (size_t i = 0; i < 3; ++i)
            EXPECT_EQ(wire::hex(together[i]), wire::hex(alone[i])) << "round " << round << " call " << i;
    }
    // Every job reached the spooler's queue.
    const auto q = daemon.queue_list("lp", "alice", false);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->queue_length, 8);
}

} // namespace
