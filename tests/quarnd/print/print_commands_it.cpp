// Queue listings, printer statuses, cancels and the printer list build of
// several PCs at once, against Debian's BSD spooler: a command that never
// ends holds no other PC up and is still killed at its limit, requests sent
// together get the replies that they get one after another, and requests
// that need the printer list while it is built wait for that one build.
// The commands that never end are a stand-in (standins/prints-and-hangs)
// put in place of lpq, lprm or lpc: the real ones do not hang on demand.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "concurrent_calls.h"
#include "print_fixture.h"
#include "quarnd_settings.h"

using namespace printtest;

namespace {

// Puts the hanging stand-in at `path` (a spooler command of this quarnd);
// it prints `output` first.
void hang_command(const std::string &path, const std::string &output)
{
    sandbox::make_dirs("/tmp/hang");
    ASSERT_EQ(chmod("/tmp/hang", 01777), 0);
    const std::string name = path.substr(path.rfind('/') + 1);
    sandbox::write_file("/tmp/hang/" + name + ".out", output);
    const auto text = sandbox::read_file(sandbox::source_dir()
                                         + "/tests/quarnd/print/standins/prints-and-hangs");
    ASSERT_TRUE(text);
    sandbox::remove_all(path);
    sandbox::write_file(path, *text, 0755);
}

// The pids of the stand-in's runs under that command name.
std::vector<pid_t> hang_runs(const std::string &name)
{
    std::istringstream text(sandbox::read_file("/tmp/hang/" + name + ".runs").value_or(""));
    std::vector<pid_t> pids;
    for (long pid; text >> pid;)
        pids.push_back(static_cast<pid_t>(pid));
    return pids;
}

std::string padded(const std::string &text, size_t width)
{
    return text + std::string(width > text.size() ? width - text.size() : 0, ' ');
}

// A job line in the BSD lpq's fixed columns.
std::string lpq_job_line(const std::string &rank, const std::string &owner, const std::string &job,
                         const std::string &file, const std::string &size)
{
    return padded(rank, 8) + padded(owner, 8) + padded(job, 7) + padded(file, 38) + size;
}

void add_pcs(int count)
{
    for (int i = 2; i < 2 + count; ++i)
        sandbox::add_address("127.0.0." + std::to_string(i) + "/8");
}

// While other requests hang, another PC gets 50 NULL replies and its print
// of pc5's b.txt to the real lpd answered; the print reply's status goes to
// *status.
void other_pc_is_served(wire::Udp &other, uint32_t xid, int32_t *status)
{
    for (int i = 0; i < 50; ++i) {
        const auto r = other.call(printclient::kProg, 2, 0, {});
        ASSERT_TRUE(r && r->success()) << i;
    }
    ASSERT_TRUE(other.send(print_call(xid, "pc5", "lp", "bob", "b.txt")));
    const auto printed_reply = other.reply_to(xid, 9000);
    ASSERT_TRUE(printed_reply && printed_reply->success());
    *status = status_of(printed_reply->raw);
}

TEST_F(QuarndPrintTest, HungListingCancelAndStatusHoldNoOtherPcUp)
{
    setup();
    spool("pc5", "b.txt", "printed meanwhile\n");   // the printer list is built here
    hang_command(QUARND_LPQ, lpq_job_line("1st", "alice", "7", "a.txt", "123 bytes") + "\n");
    hang_command(QUARND_LPRM, "dfA007localhost dequeued\n");
    hang_command(QUARND_LPC, "lp:\n\tqueuing is enabled\n\tprinting is enabled\n\t2 entries in spool area\n");
    add_pcs(4);
    sandbox::clear_syslog();

    wire::Udp listing("127.0.0.1", daemon.port(), "127.0.0.2");
    wire::Udp cancelling("127.0.0.1", daemon.port(), "127.0.0.3");
    wire::Udp asking("127.0.0.1", daemon.port(), "127.0.0.4");
    wire::Udp other("127.0.0.1", daemon.port(), "127.0.0.5");
    ASSERT_TRUE(listing.ok() && cancelling.ok() && asking.ok() && other.ok());
    ASSERT_TRUE(listing.send(queue_call(700, "lp", "alice")));
    ASSERT_TRUE(cancelling.send(cancel_call(701, "lp", "alice", "7")));
    ASSERT_TRUE(asking.send(status_call(702, "lp")));
    ASSERT_TRUE(sandbox::wait_until(
        [] { return hang_runs("lpq").size() == 1 && hang_runs("lprm").size() == 1 && hang_runs("lpc").size() == 1; },
        std::chrono::seconds(5)));

    // Another PC is served meanwhile, its print to the real lpd included.
    int32_t print_status = -1;
    ASSERT_NO_FATAL_FAILURE(other_pc_is_served(other, 703, &print_status));
    EXPECT_EQ(print_status, 0);
    EXPECT_TRUE(printed("printed meanwhile"));
    EXPECT_FALSE(readable(listing.fd())) << "the hung listing was answered early";
    EXPECT_FALSE(readable(cancelling.fd())) << "the hung cancel was answered early";
    EXPECT_FALSE(readable(asking.fd())) << "the hung status was answered early";

    // Each is killed at its limit and answers from what it printed by then.
    const auto listed = listing.reply_to(700, 20000);
    ASSERT_TRUE(listed && listed->success());
    wire::Reader q(listed->results);
    EXPECT_EQ(q.i32(), 0);
    EXPECT_EQ(q.string(255), "No comment");
    EXPECT_FALSE(q.boolean());
    EXPECT_EQ(q.i32(), 1);   // queue length
    EXPECT_EQ(q.i32(), 1);   // shown
    ASSERT_TRUE(q.boolean());
    EXPECT_EQ(q.i32(), 1);
    EXPECT_EQ(q.string(255), "7");
    EXPECT_EQ(q.string(255), "123 bytes");
    EXPECT_EQ(q.string(255), "1st");
    EXPECT_EQ(q.string(64), "");
    EXPECT_EQ(q.string(64), "alice");
    EXPECT_EQ(q.string(64), "a.txt");
    EXPECT_EQ(q.string(255), "-");
    EXPECT_FALSE(q.boolean());
    EXPECT_TRUE(!q.failed() && q.at_end());

    const auto cancelled = cancelling.reply_to(701, 20000);
    ASSERT_TRUE(cancelled && cancelled->success());
    wire::Reader c(cancelled->results);
    EXPECT_EQ(c.i32(), 0);
    EXPECT_EQ(c.string(255), "No comment");

    const auto status = asking.reply_to(702, 20000);
    ASSERT_TRUE(status && status->success());
    wire::Reader s(status->results);
    EXPECT_EQ(s.i32(), 0);
    EXPECT_TRUE(s.boolean());    // queuing
    EXPECT_TRUE(s.boolean());    // printing
    EXPECT_EQ(s.i32(), 2);
    EXPECT_FALSE(s.boolean());   // attention
    EXPECT_EQ(s.string(255), "");
    EXPECT_EQ(s.string(255), "No comment");

    EXPECT_TRUE(printclient::wait_log("rpc.quarnd: status command timeout - killed child process"));
    int user_kills = 0;
    for (const std::string &line : printclient::quarnd_log())
        user_kills += line == "rpc.quarnd: su_popen timeout - killed child process";
    EXPECT_EQ(user_kills, 2);
    for (const char *name : {"lpq", "lprm", "lpc"})
        for (pid_t pid : hang_runs(name))
            EXPECT_FALSE(sandbox::alive(pid)) << name;
}

// Prints, listings, statuses and cancels of eight PCs, all at once: each
// reply is byte for byte the one it gets when they run one after another.
// No spooler daemon runs, so that the jobs listed stay where they are; what
// one call changes, no other call of the round reads.
TEST_F(QuarndPrintTest, ListingsStatusesCancelsAndPrintsSentTogetherGetTheirOwnReplies)
{
    setup("", false);
    sandbox::add_lpd_printer({.name = "lp2"});
    sandbox::add_lpd_printer({.name = "lp3"});
    spool("pc9", "h1.txt", "held one\n");
    spool("pc9", "h2.txt", "held two\n", kBob);
    ASSERT_EQ(daemon.print_v2("pc9", "lp2", "alice", "h1.txt")->status, 0);
    ASSERT_EQ(daemon.print_v2("pc9", "lp2", "bob", "h2.txt")->status, 0);
    add_pcs(8);

    auto run_round = [&](const std::string &tag, bool together) {
        spool("pc1", tag + "a.txt", "first " + tag + "\n");
        spool("pc2", tag + "b.txt", "second " + tag + "\n", kBob);
        spool("pc9", tag + "c.txt", "to cancel " + tag + "\n");
        EXPECT_EQ(daemon.print_v2("pc9", "lp3", "alice", tag + "c.txt")->status, 0);
        const auto lp3 = daemon.queue_list("lp3", "alice", false);
        EXPECT_TRUE(lp3 && lp3->jobs.size() == 1u);
        const std::string to_cancel = lp3 && !lp3->jobs.empty() ? lp3->jobs[0].job_id : "0";
        const std::vector<wire::Bytes> calls = {
            print_call(10, "pc1", "lp", "alice", tag + "a.txt"),
            print_call(11, "pc2", "lp", "bob", tag + "b.txt"),
            queue_call(12, "lp2", "alice"),
            queue_call(13, "lp2", "bob", true),
            status_call(14, "lp2"),
            status_call(15, "nosuch"),
            cancel_call(16, "lp3", "alice", to_cancel),
            cancel_call(17, "lp2", "bob", "999"),
        };
        const std::vector<uint32_t> xids = {10, 11, 12, 13, 14, 15, 16, 17};
        auto replies = send_from_pcs(daemon.port(), calls, xids, together);
        // The job cancelled is gone; the held ones stay.
        const auto after = daemon.queue_list("lp3", "alice", false);
        EXPECT_TRUE(after && after->queue_length == 0) << tag;
        return replies;
    };
    const auto alone = run_round("s", false);
    ASSERT_EQ(alone.size(), 8u);
    const std::vector<int32_t> statuses = {0, 0, 0, 0, 0, 1, 0, 2};
    for (size_t i = 0; i < alone.size(); ++i)
        EXPECT_EQ(status_of(alone[i]), statuses[i]) << "call " << i;
    for (int round = 0; round < 3; ++round) {
        const auto together = run_round(std::string("t").append(std::to_string(round)), true);
        for (size_t i = 0; i < together.size(); ++i)
            EXPECT_EQ(wire::hex(together[i]), wire::hex(alone[i])) << "round " << round << " call " << i;
    }
    const auto still_held = daemon.queue_list("lp2", "alice", false);
    ASSERT_TRUE(still_held);
    EXPECT_EQ(still_held->queue_length, 2);
    const auto q = daemon.queue_list("lp", "alice", false);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->queue_length, 8);
}

// The printer list build hangs: other PCs are served meanwhile, and the
// requests that need the list while it is built wait for that one build and
// answer from what it printed until it was killed.
TEST_F(QuarndPrintTest, HungPrinterListBuildHoldsNoOtherPcUpAndIsBuiltOnce)
{
    setup();
    spool("pc5", "b.txt", "printed meanwhile\n");
    hang_command(QUARND_LPC, "lp:\n\tqueuing is enabled\nlp2:\n\tqueuing is enabled\n");
    // A new printcap drops the list built for the spool directory above.
    sandbox::write_file("/etc/printcap", sandbox::read_file("/etc/printcap").value_or(""));
    struct timespec later[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
    ASSERT_EQ(utimensat(AT_FDCWD, "/etc/printcap", later, 0), 0);
    add_pcs(5);
    sandbox::clear_syslog();

    wire::Udp first("127.0.0.1", daemon.port(), "127.0.0.2");
    wire::Udp second("127.0.0.1", daemon.port(), "127.0.0.3");
    wire::Udp listing("127.0.0.1", daemon.port(), "127.0.0.4");
    wire::Udp spooling("127.0.0.1", daemon.port(), "127.0.0.5");
    wire::Udp other("127.0.0.1", daemon.port(), "127.0.0.6");
    ASSERT_TRUE(first.send(v2_call(800, 4)));
    ASSERT_TRUE(sandbox::wait_until([] { return hang_runs("lpc").size() == 1; }, std::chrono::seconds(5)));
    ASSERT_TRUE(second.send(v2_call(801, 4)));
    ASSERT_TRUE(listing.send(queue_call(802, "lp", "alice")));
    ASSERT_TRUE(spooling.send(spool_dir_call(803, "pc6", "lp")));

    int32_t print_status = -1;
    ASSERT_NO_FATAL_FAILURE(other_pc_is_served(other, 804, &print_status));
    EXPECT_TRUE(printed("printed meanwhile"));
    for (wire::Udp *waiting : {&first, &second, &listing, &spooling})
        EXPECT_FALSE(readable(waiting->fd())) << "answered before the list was built";

    const auto a = first.reply_to(800, 20000);
    const auto b = second.reply_to(801, 5000);
    ASSERT_TRUE(a && b && a->success() && b->success());
    EXPECT_EQ(wire::hex(a->results), wire::hex(b->results));
    wire::Reader list(a->results);
    EXPECT_EQ(list.string(255), "No comment");
    std::vector<std::string> names;
    while (list.boolean()) {
        names.push_back(list.string(64));
        EXPECT_EQ(list.string(64), names.back());
        EXPECT_EQ(list.string(64), "");
        EXPECT_EQ(list.string(255), "-");
    }
    EXPECT_EQ(names, (std::vector<std::string>{"lp", "lp2"}));

    const auto queue = listing.reply_to(802, 5000);
    ASSERT_TRUE(queue);
    EXPECT_EQ(status_of(queue->raw), 0);
    const auto spool_dir = spooling.reply_to(803, 5000);
    ASSERT_TRUE(spool_dir && spool_dir->success());
    wire::Reader dir(spool_dir->results);
    EXPECT_EQ(dir.i32(), 0);
    EXPECT_EQ(dir.string(255), kRoot + "/pc6");

    // One build, killed at its limit; the list stays cached after it.
    EXPECT_EQ(hang_runs("lpc").size(), 1u);
    EXPECT_EQ(printclient::quarnd_log(),
              std::vector<std::string>{"rpc.quarnd: status command timeout - killed child process"});
    const auto again = other.call(printclient::kProg, 2, 4, {});
    ASSERT_TRUE(again && again->success());
    EXPECT_EQ(wire::hex(again->results), wire::hex(a->results));
    EXPECT_EQ(hang_runs("lpc").size(), 1u);
    EXPECT_FALSE(sandbox::alive(hang_runs("lpc")[0]));
}

// A listing, a status and a cancel sent one behind the other on one TCP
// connection run at once and get, each, the reply they get over UDP.
TEST_F(QuarndPrintTest, ListingStatusAndCancelOnOneConnectionGetTheRepliesTheyGetOverUdp)
{
    setup("", false);
    sandbox::add_lpd_printer({.name = "lp2"});
    spool("pc9", "h1.txt", "held one\n");
    ASSERT_EQ(daemon.print_v2("pc9", "lp2", "alice", "h1.txt")->status, 0);
    const std::vector<wire::Bytes> calls = {queue_call(30, "lp2", "alice"), status_call(31, "lp2"),
                                            cancel_call(32, "lp2", "bob", "999")};
    add_pcs(3);
    const auto over_udp = send_from_pcs(daemon.port(), calls, {30, 31, 32}, false);

    const auto tcp_port = wire::pmap_getport(printclient::kProg, 2, wire::IPPROTO_TCP_);
    ASSERT_TRUE(tcp_port);
    wire::Tcp tcp("127.0.0.1", static_cast<uint16_t>(*tcp_port));
    ASSERT_TRUE(tcp.ok());
    for (const wire::Bytes &call : calls)
        ASSERT_TRUE(tcp.send_record(call));
    std::vector<wire::Bytes> over_tcp(calls.size());
    for (size_t i = 0; i < calls.size(); ++i) {
        const auto record = tcp.receive_record(15000);
        ASSERT_TRUE(record) << i;
        const auto reply = wire::parse_reply(*record);
        ASSERT_TRUE(reply && reply->xid >= 30 && reply->xid <= 32);
        over_tcp[reply->xid - 30] = *record;
    }
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_FALSE(over_udp[i].empty()) << i;
        EXPECT_EQ(wire::hex(over_tcp[i]), wire::hex(over_udp[i])) << i;
    }
    EXPECT_EQ(status_of(over_udp[0]), 0);
    EXPECT_EQ(status_of(over_udp[1]), 0);
    EXPECT_EQ(status_of(over_udp[2]), 2);
}

} // namespace
