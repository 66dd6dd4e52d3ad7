// The print services on a host that prints through CUPS: a real cupsd in the
// sandbox with raw queues, and CUPS's own BSD-style commands (cups-bsd)
// where quarnd runs its spooler commands.  Only the printer device is a
// stand-in (the harness's testdev backend).  Every reply is checked against
// what cupsd itself holds, read as root with lpstat, or against what the
// device received from cupsd.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "concurrent_calls.h"
#include "print_fixture.h"
#include "quarnd_settings.h"

using namespace printtest;

namespace {


struct CupsJob {
    std::string id, owner, size;
};

// The not yet completed jobs of a printer as cupsd holds them ("lpstat -o"
// as root, who sees every owner), keyed by job number.
std::map<std::string, CupsJob> cups_jobs(const std::string &printer)
{
    std::map<std::string, CupsJob> jobs;
    auto r = sandbox::run_command({"/usr/bin/lpstat", "-o", printer});
    std::istringstream in(r.out);
    std::string dest, owner, size;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        if (!(words >> dest >> owner >> size) || dest.rfind(printer + "-", 0) != 0)
            continue;
        const std::string id = dest.substr(printer.size() + 1);
        jobs[id] = {id, owner, size};
    }
    return jobs;
}

// The state message that cupsd holds for a printer (the indented line under
// its line in "lpstat -p"), empty when it has none.
std::string cups_state_message(const std::string &printer)
{
    auto r = sandbox::run_command({"/usr/bin/lpstat", "-p", printer});
    const size_t tab = r.out.find("\n\t");
    if (tab == std::string::npos)
        return "";
    const size_t end = r.out.find('\n', tab + 2);
    return r.out.substr(tab + 2, end == std::string::npos ? std::string::npos : end - tab - 2);
}

class QuarndCupsHost : public QuarndPrintTest {
protected:
    void SetUp() override
    {
        set_up_cups_host();
        if (HasFatalFailure())
            return;
        for (const char *name : {"lp", "paused", "refusing", "jam"})
            sandbox::add_cups_raw_printer(name);
        ASSERT_EQ(sandbox::run_command({"/usr/sbin/cupsdisable", "paused"}).exit(), 0);
        ASSERT_EQ(sandbox::run_command({"/usr/sbin/cupsreject", "refusing"}).exit(), 0);
        ASSERT_TRUE(daemon.start());
        ASSERT_EQ(daemon.spool_dir_v2("pc1", "lp")->status, 0);
    }

    // Prints a file from pc1 through quarnd and gives the reply's status.
    int print(const std::string &printer, const std::string &user, uid_t uid, const std::string &file,
              const std::string &content = "")
    {
        printclient::put_spool_file(kRoot + "/pc1/" + file, content.empty() ? file + "\n" : content,
                                    uid, kUsers);
        auto r = daemon.print_v2("pc1", printer, user, file);
        return r ? r->status : -1;
    }

    std::string device_jobs(const std::string &printer)
    {
        return sandbox::read_file(sandbox::cups_device_file(printer) + ".jobs").value_or("");
    }
};

TEST_F(QuarndCupsHost, PrintingGivesTheJobThePcFileNameAsTitle)
{
    ASSERT_EQ(print("lp", "alice", kAlice, "report.txt", "report body\n"), 0);
    ASSERT_TRUE(sandbox::wait_until(
        [&] { return sandbox::read_file(sandbox::cups_device_file("lp")).value_or("") == "report body\n"; },
        std::chrono::seconds(20)));
    // What cupsd handed to the device: job 1, owned by alice, titled with
    // the PC's file name.
    EXPECT_EQ(device_jobs("lp"), "1\talice\treport.txt\n");
    EXPECT_FALSE(sandbox::exists(kRoot + "/pc1/report.txt.spl"));

    // Version 1 as well.
    printclient::put_spool_file(kRoot + "/pc1/memo.txt", "memo body\n", kChristopher, kUsers);
    EXPECT_EQ(daemon.print_v1("pc1", "lp", "christopher", "memo.txt"), 0);
    ASSERT_TRUE(sandbox::wait_until([&] { return device_jobs("lp").find("memo.txt") != std::string::npos; },
                                    std::chrono::seconds(20)));
    EXPECT_EQ(device_jobs("lp"), "1\talice\treport.txt\n2\tchristopher\tmemo.txt\n");

    // A queue that refuses jobs: nothing reaches cupsd.
    EXPECT_EQ(print("refusing", "alice", kAlice, "no.txt"), 4);
    EXPECT_TRUE(cups_jobs("refusing").empty());
}

// The id that V2_PRINT answers is cupsd's number of the job queued, the one
// that the listing shows and the cancel takes.
TEST_F(QuarndCupsHost, PrintAnswersTheJobIdThatListingAndCancelUse)
{
    printclient::put_spool_file(kRoot + "/pc1/held.txt", "held\n", kAlice, kUsers);
    auto printed = daemon.print_v2("pc1", "paused", "alice", "held.txt");
    ASSERT_TRUE(printed);
    ASSERT_EQ(printed->status, 0);
    const auto held = cups_jobs("paused");
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(printed->job_id, held.begin()->first);
    auto mine = daemon.queue_list("paused", "alice", true);
    ASSERT_TRUE(mine);
    ASSERT_EQ(mine->jobs.size(), 1u);
    EXPECT_EQ(mine->jobs[0].job_id, printed->job_id);
    EXPECT_EQ(mine->jobs[0].file, "held.txt");
    EXPECT_EQ(daemon.cancel("paused", "alice", printed->job_id)->status, 0);
    EXPECT_TRUE(sandbox::wait_until([] { return cups_jobs("paused").empty(); }, std::chrono::seconds(10)));
    // Version 1 still answers the status alone.
    printclient::put_spool_file(kRoot + "/pc1/v1.txt", "v1\n", kAlice, kUsers);
    EXPECT_EQ(daemon.print_v1("pc1", "paused", "alice", "v1.txt"), 0);
}

// PCs printing to one queue at the same moment: each reply names the job of
// its own file, and each owner cancels that job by it.
TEST_F(QuarndCupsHost, PcsPrintingToOneQueueAtOnceEachGetTheirOwnJobId)
{
    for (int i = 2; i <= 5; ++i)
        sandbox::add_address("127.0.0." + std::to_string(i) + "/8");
    const std::pair<std::string, uid_t> pcs[] = {
        {"alice", kAlice}, {"christopher", kChristopher}, {"bob", kBob}, {"alice", kAlice}};
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::vector<wire::Bytes> calls;
        std::vector<uint32_t> xids;
        std::vector<std::string> files;
        for (size_t i = 0; i < std::size(pcs); ++i) {
            const std::string file = "r" + std::to_string(round) + "-" + std::to_string(i) + ".txt";
            // Sizes tell the jobs apart in cupsd's own list.
            printclient::put_spool_file(kRoot + "/pc1/" + file, std::string(2048 * (i + 1), 'x'),
                                        pcs[i].second, kUsers);
            const uint32_t xid = 40 + static_cast<uint32_t>(round * 10 + i);
            calls.push_back(print_call(xid, "pc1", "paused", pcs[i].first, file));
            xids.push_back(xid);
            files.push_back(file);
        }
        const auto replies = send_from_pcs(daemon.port(), calls, xids, true);
        const auto held = cups_jobs("paused");
        ASSERT_EQ(held.size(), std::size(pcs));
        std::vector<std::string> ids;
        for (size_t i = 0; i < replies.size(); ++i) {
            const auto reply = wire::parse_reply(replies[i]);
            ASSERT_TRUE(reply && reply->success()) << i;
            wire::Reader r(reply->results);
            EXPECT_EQ(r.i32(), 0) << i;
            const std::string id = r.string();
            ASSERT_EQ(held.count(id), 1u) << i << ": " << id;
            EXPECT_EQ(held.at(id).owner, pcs[i].first) << id;
            EXPECT_EQ(held.at(id).size, std::to_string(2048 * (i + 1))) << id;
            ids.push_back(id);
        }
        std::vector<std::string> distinct = ids;
        std::sort(distinct.begin(), distinct.end());
        EXPECT_EQ(std::unique(distinct.begin(), distinct.end()), distinct.end());
        // Each owner's cancel by the id it was given.
        for (size_t i = 0; i < ids.size(); ++i) {
            const std::string &id = ids[i];
            auto cancelled = daemon.cancel("paused", pcs[i].first, id);
            ASSERT_TRUE(cancelled);
            EXPECT_EQ(cancelled->status, 0) << id;
            EXPECT_TRUE(sandbox::wait_until([&] { return cups_jobs("paused").count(id) == 0; },
                                            std::chrono::seconds(10)))
                << id;
        }
    }
}

// A quarnd whose very first request is a print: it has not listed the
// printers yet, and still prints with CUPS's command (the file name as the
// title, the job's id in the reply).
TEST_F(QuarndCupsHost, FirstRequestAPrintGoesOutAsACupsJob)
{
    for (pid_t pid : sandbox::pids_of("quarnd"))
        kill(pid, SIGTERM);
    ASSERT_TRUE(sandbox::wait_until([] { return sandbox::pids_of("quarnd").empty(); }, std::chrono::seconds(10)));
    sandbox::restart_rpcbind();
    ASSERT_TRUE(daemon.start());
    printclient::put_spool_file(kRoot + "/pc1/first.txt", "first\n", kAlice, kUsers);
    auto printed = daemon.print_v2("pc1", "lp", "alice", "first.txt");
    ASSERT_TRUE(printed);
    EXPECT_EQ(printed->status, 0);
    ASSERT_TRUE(sandbox::wait_until([&] { return !device_jobs("lp").empty(); }, std::chrono::seconds(20)));
    EXPECT_EQ(device_jobs("lp"), printed->job_id + "\talice\tfirst.txt\n");
}

TEST_F(QuarndCupsHost, PrinterListFollowsCupsdsPrintcap)
{
    auto names = [&] {
        std::vector<std::string> out;
        auto list = daemon.printer_list();
        if (list)
            for (const auto &p : list->printers)
                out.push_back(p.name);
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(names(), (std::vector<std::string>{"jam", "lp", "paused", "refusing"}));
    // /etc/printcap is cupsd's list: a new printer changes it, and the
    // next request builds the list again.
    struct stat before {};
    ASSERT_EQ(stat("/etc/printcap", &before), 0);
    sandbox::add_cups_raw_printer("late");
    ASSERT_TRUE(sandbox::wait_until(
        [&] {
            struct stat now {};
            return stat("/etc/printcap", &now) == 0
                && (now.st_mtim.tv_sec != before.st_mtim.tv_sec || now.st_mtim.tv_nsec != before.st_mtim.tv_nsec);
        },
        std::chrono::seconds(10)));
    EXPECT_EQ(names(), (std::vector<std::string>{"jam", "late", "lp", "paused", "refusing"}));
}

TEST_F(QuarndCupsHost, PausedQueueOfSeveralUsersWholeAndMineOnly)
{
    const std::vector<std::pair<std::string, uid_t>> submitters = {
        {"alice", kAlice}, {"christopher", kChristopher}, {"bob", kBob}, {"christopher", kChristopher}};
    std::map<std::string, std::string> file_of_owner_job;
    for (size_t i = 0; i < submitters.size(); ++i)
        ASSERT_EQ(print("paused", submitters[i].first, submitters[i].second,
                        "doc" + std::to_string(i) + ".txt", std::string(100 * (i + 1), 'x')),
                  0);
    const auto held = cups_jobs("paused");
    ASSERT_EQ(held.size(), 4u);

    for (const std::string user : {"christopher", "alice"}) {
        SCOPED_TRACE(user);
        auto all = daemon.queue_list("paused", user, false);
        ASSERT_TRUE(all);
        EXPECT_EQ(all->status, 0);
        EXPECT_EQ(all->queue_length, 4);
        EXPECT_EQ(all->shown, 4);
        ASSERT_EQ(all->jobs.size(), 4u);
        int rank = 1;
        for (const auto &job : all->jobs) {
            SCOPED_TRACE(job.job_id);
            ASSERT_EQ(held.count(job.job_id), 1u);
            const CupsJob &truth = held.at(job.job_id);
            EXPECT_EQ(job.size, truth.size + " bytes");
            EXPECT_EQ(job.position, rank++);
            EXPECT_EQ(job.comment, "-");
            // Under Debian's policy cupsd shows a job's owner and title to
            // its owner only; other users' jobs read "unknown".
            if (truth.owner == user) {
                EXPECT_EQ(job.user, user);
                EXPECT_EQ(job.file.rfind("doc", 0), 0u) << job.file;
            } else {
                EXPECT_EQ(job.user, "unknown");
                EXPECT_EQ(job.file, "unknown");
            }
        }
    }

    auto mine = daemon.queue_list("paused", "christopher", true);
    ASSERT_TRUE(mine);
    EXPECT_TRUE(mine->mine_only);
    EXPECT_EQ(mine->queue_length, 4);
    EXPECT_EQ(mine->shown, 2);
    ASSERT_EQ(mine->jobs.size(), 2u);
    std::vector<std::string> files;
    for (const auto &job : mine->jobs) {
        EXPECT_EQ(job.user, "christopher");
        EXPECT_EQ(held.at(job.job_id).owner, "christopher");
        files.push_back(job.file);
    }
    EXPECT_EQ(files, (std::vector<std::string>{"doc1.txt", "doc3.txt"}));
    auto alice_mine = daemon.queue_list("paused", "alice", true);
    ASSERT_TRUE(alice_mine);
    ASSERT_EQ(alice_mine->jobs.size(), 1u);
    EXPECT_EQ(alice_mine->jobs[0].file, "doc0.txt");
    EXPECT_EQ(alice_mine->jobs[0].status, "1st");
}

TEST_F(QuarndCupsHost, TheJobBeingPrintedAndCancelByOwnerOtherUserAndMissingJob)
{
    sandbox::cups_hold_jobs("lp", true);
    ASSERT_EQ(print("lp", "alice", kAlice, "first.txt"), 0);
    ASSERT_EQ(print("lp", "christopher", kChristopher, "second.txt"), 0);
    ASSERT_TRUE(sandbox::wait_until([&] { return !device_jobs("lp").empty(); }, std::chrono::seconds(20)));
    const auto held = cups_jobs("lp");
    ASSERT_EQ(held.size(), 2u);
    const std::string active = held.begin()->first, waiting = std::next(held.begin())->first;

    auto list = daemon.queue_list("lp", "alice", true);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->queue_length, 2);
    ASSERT_EQ(list->jobs.size(), 1u);
    EXPECT_EQ(list->jobs[0].job_id, active);
    EXPECT_EQ(list->jobs[0].status, "active");
    EXPECT_EQ(list->jobs[0].position, 0);
    EXPECT_EQ(list->jobs[0].user, "alice");
    EXPECT_EQ(list->jobs[0].file, "first.txt");

    // Another user may not remove it, and cupsd keeps it.
    auto denied = daemon.cancel("lp", "christopher", active);
    ASSERT_TRUE(denied);
    EXPECT_EQ(denied->status, 3);
    EXPECT_EQ(cups_jobs("lp").count(active), 1u);
    // A job that cupsd does not hold.
    EXPECT_EQ(daemon.cancel("lp", "alice", "999")->status, 2);
    // The owners remove their jobs, the one being printed too.
    auto removed = daemon.cancel("lp", "alice", active);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->status, 0);
    EXPECT_EQ(removed->comment, "No comment");
    // cupsd ends the device's run of a job being printed before the job
    // leaves its list.
    EXPECT_TRUE(sandbox::wait_until([&] { return cups_jobs("lp").count(active) == 0; }, std::chrono::seconds(10)));
    EXPECT_EQ(daemon.cancel("lp", "christopher", waiting)->status, 0);
    EXPECT_TRUE(sandbox::wait_until([] { return cups_jobs("lp").empty(); }, std::chrono::seconds(10)));
    // Once removed, it is a missing job.
    EXPECT_EQ(daemon.cancel("lp", "alice", active)->status, 2);
    EXPECT_EQ(daemon.cancel("nosuch", "alice", active)->status, 1);
}

struct StatusCase {
    const char *printer;
    int status;
    bool queuing, printing, attention;
    int queue_length;
};

TEST_F(QuarndCupsHost, PrinterStatusOfEachState)
{
    // The jam printer stops on its first job, which stays queued.
    sandbox::cups_fail_jobs("jam", "paper jam in tray 2");
    ASSERT_EQ(print("jam", "alice", kAlice, "jammed.txt"), 0);
    ASSERT_TRUE(sandbox::wait_until([] { return cups_state_message("jam") == "paper jam in tray 2"; },
                                    std::chrono::seconds(20)));
    ASSERT_EQ(print("paused", "bob", kBob, "waits.txt"), 0);

    const StatusCase cases[] = {
        {"lp", 0, true, true, false, 0},
        {"paused", 0, true, false, true, 1},
        {"refusing", 0, false, true, false, 0},
        {"jam", 0, true, false, true, 1},
        {"nosuch", 1, false, false, false, 0},
    };
    for (const StatusCase &c : cases) {
        SCOPED_TRACE(c.printer);
        auto st = daemon.printer_status(c.printer);
        ASSERT_TRUE(st);
        EXPECT_EQ(st->status, c.status);
        EXPECT_EQ(st->queuing, c.queuing);
        EXPECT_EQ(st->printing, c.printing);
        EXPECT_EQ(st->attention, c.attention);
        EXPECT_EQ(st->queue_length, c.queue_length);
        EXPECT_EQ(st->comment, "No comment");
        // The text is cupsd's state message ("Paused", "Rejecting Jobs",
        // the device's error).
        EXPECT_EQ(st->text, c.status == 0 ? cups_state_message(c.printer) : "");
        EXPECT_EQ(static_cast<int>(cups_jobs(c.printer).size()), c.queue_length);
    }
    EXPECT_EQ(daemon.printer_status("jam")->text, "paper jam in tray 2");
}

TEST_F(QuarndCupsHost, HostileNamesReachNoShellOnTheCupsCommandLines)
{
    sandbox::write_file("/usr/local/bin/qpwn", "#!/bin/sh\ntouch /tmp/qpwn.ran\n", 0755);
    // Jobs whose owners fill lpq's column, so that the listing asks lpstat.
    ASSERT_EQ(print("paused", "christopher", kChristopher, "mine.txt"), 0);
    ASSERT_EQ(print("paused", "bob", kBob, "other.txt"), 0);
    printclient::put_spool_file(kRoot + "/pc1/ok.txt", "ok\n", kAlice, kUsers);
    for (char c : std::string(" \t;|&<>`'#!?*()[]^/${}\n\r\"\\:")) {
        const std::string bad = std::string("a") + c + "qpwn";
        SCOPED_TRACE(wire::hex(wire::Bytes(bad.begin(), bad.end())));
        // lpr with the file name as title.
        EXPECT_EQ(daemon.print_v2("pc1", "lp", "alice", bad)->status, 4);
        EXPECT_EQ(daemon.print_v2("pc1", bad, "alice", "ok.txt")->status, 4);
        // lpq followed by lpstat -o.
        EXPECT_EQ(daemon.queue_list(bad, "christopher", true)->status, 1);
        // lpc status followed by lpstat -p.
        EXPECT_EQ(daemon.printer_status(bad)->status, 1);
        // The user name reaches only the account lookup: no such account.
        EXPECT_EQ(daemon.queue_list("paused", bad, true)->status, 2);
        // lprm read by its exit status.
        EXPECT_EQ(daemon.cancel("lp", "alice", bad)->status, 2);
        EXPECT_EQ(daemon.cancel(bad, "alice", "1")->status, 1);
    }
    EXPECT_FALSE(sandbox::exists("/tmp/qpwn.ran"));
    // The same command lines with good names still work.
    auto mine = daemon.queue_list("paused", "christopher", true);
    ASSERT_TRUE(mine);
    ASSERT_EQ(mine->jobs.size(), 1u);
    EXPECT_EQ(mine->jobs[0].user, "christopher");
    EXPECT_EQ(daemon.printer_status("paused")->text, "Paused");
    EXPECT_EQ(daemon.print_v2("pc1", "paused", "alice", "ok.txt")->status, 0);
}

// Listings whose owners lpq cuts, so that lpstat completes them, a status
// and cancels of six PCs, all at once: each reply is byte for byte the one it
// gets when they run one after another.  The queue listed is paused, so its
// jobs stay; the job cancelled in each round waits in a queue of its own.
TEST_F(QuarndCupsHost, ListingsStatusAndCancelsSentTogetherGetTheirOwnReplies)
{
    ASSERT_EQ(print("paused", "christopher", kChristopher, "long.txt"), 0);
    ASSERT_EQ(print("paused", "alice", kAlice, "short.txt"), 0);
    ASSERT_EQ(sandbox::run_command({"/usr/sbin/cupsdisable", "jam"}).exit(), 0);
    for (int i = 2; i <= 7; ++i)
        sandbox::add_address("127.0.0." + std::to_string(i) + "/8");

    auto run_round = [&](const std::string &tag, bool together) {
        EXPECT_EQ(print("jam", "bob", kBob, tag + ".txt"), 0);
        const auto waiting = cups_jobs("jam");
        EXPECT_EQ(waiting.size(), 1u);
        const std::string job = waiting.empty() ? "0" : waiting.begin()->first;
        const std::vector<wire::Bytes> calls = {
            queue_call(20, "paused", "christopher"),
            queue_call(21, "paused", "christopher", true),
            queue_call(22, "paused", "alice"),
            status_call(23, "paused"),
            cancel_call(24, "jam", "bob", job),
            cancel_call(25, "jam", "alice", "999"),
        };
        auto replies = send_from_pcs(daemon.port(), calls, {20, 21, 22, 23, 24, 25}, together);
        EXPECT_TRUE(sandbox::wait_until([] { return cups_jobs("jam").empty(); }, std::chrono::seconds(10)))
            << tag;
        return replies;
    };
    const auto alone = run_round("s", false);
    const std::vector<int32_t> statuses = {0, 0, 0, 0, 0, 2};
    for (size_t i = 0; i < alone.size(); ++i)
        EXPECT_EQ(status_of(alone[i]), statuses[i]) << "call " << i;
    // The owner that lpq cut comes back whole from lpstat.
    const std::string whole = "christopher";
    EXPECT_NE(std::search(alone[0].begin(), alone[0].end(), whole.begin(), whole.end()), alone[0].end());
    const auto mine = daemon.queue_list("paused", "christopher", true);
    ASSERT_TRUE(mine);
    ASSERT_EQ(mine->jobs.size(), 1u);
    EXPECT_EQ(mine->jobs[0].user, "christopher");
    for (int round = 0; round < 3; ++round) {
        const auto together = run_round(std::string("t").append(std::to_string(round)), true);
        for (size_t i = 0; i < together.size(); ++i) {
            EXPECT_FALSE(together[i].empty()) << "round " << round << " call " << i;
            EXPECT_EQ(wire::hex(together[i]), wire::hex(alone[i])) << "round " << round << " call " << i;
        }
    }
}

} // namespace
