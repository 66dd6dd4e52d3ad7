// The print services of a quarnd whose host speaks another language: systemd
// hands a service the host's LANG, and the spooler's commands would then
// print translated texts.  Real locales are built in the sandbox with
// localedef; the spoolers are a real cupsd with CUPS's BSD-style commands
// (cups-bsd, whose messages are translated) and Debian's BSD spooler.  The
// replies of a quarnd started under each language must be, byte for byte,
// the replies of the one started under C, and an owner's cancel must
// remove the job.
#include <signal.h>

#include <map>

#include "print_fixture.h"

using namespace printtest;

namespace {

// The environments quarnd is started with; the first is the yardstick.
const std::vector<std::vector<std::string>> kLanguages = {
    {"LANG=C"},
    {"LANG=de_DE.UTF-8"},
    {"LANG=ja_JP.UTF-8"},
    {"LANG=de_DE.UTF-8", "LANGUAGE=de", "LC_MESSAGES=de_DE.UTF-8"},
};

// One call whose results are compared: procedure and arguments.
struct Call {
    const char *what;
    uint32_t proc;
    wire::Bytes args;
};

Call queue_call(const std::string &printer, const std::string &user, bool mine_only)
{
    wire::Writer w;
    w.string(printer).string("pc1").string(user).boolean(mine_only).string("c");
    return {mine_only ? "queue, mine only" : "queue, whole", 5, w.bytes()};
}

Call status_call(const std::string &printer)
{
    wire::Writer w;
    w.string(printer).string("c");
    return {"printer status", 6, w.bytes()};
}

std::string joined(const std::vector<std::string> &env)
{
    std::string text;
    for (const std::string &e : env)
        text += e + " ";
    return text;
}

// A UTF-8 file name: the PC's bytes must come back as they were sent.
const std::string kUmlautFile = "Gr\xc3\xbc\xc3\x9f" "e.txt";

class QuarndInAnyLanguage : public QuarndPrintTest {
protected:
    void build_locales()
    {
        for (const char *name : {"de_DE.UTF-8", "ja_JP.UTF-8"})
            ASSERT_TRUE(sandbox::add_locale(name)) << name;
    }

    // Ends the running quarnd and starts one with this environment.
    void restart(const std::vector<std::string> &env)
    {
        for (pid_t pid : sandbox::pids_of("quarnd"))
            kill(pid, SIGTERM);
        ASSERT_TRUE(sandbox::wait_until([] { return sandbox::pids_of("quarnd").empty(); },
                                        std::chrono::seconds(10)));
        sandbox::restart_rpcbind();
        ASSERT_TRUE(daemon.start(env)) << joined(env);
    }

    // The results of each call, in hexadecimal, keyed by what it asks.
    std::map<std::string, std::string> answers(const std::vector<Call> &calls)
    {
        std::map<std::string, std::string> out;
        for (const Call &c : calls) {
            const std::string key = std::string(c.what) + " " + wire::hex(c.args);
            auto reply = daemon.call(2, c.proc, c.args);
            out[key] = reply && reply->success() ? wire::hex(reply->results) : "no reply";
        }
        return out;
    }

    // Under each language: the calls answer as under the first, and a job
    // printed by its owner is removed by that owner's cancel, by the id
    // that find_job gives (from the print reply or the owner's listing).
    void compare_languages(const std::vector<Call> &calls, const std::string &printer,
                           const std::function<std::string(const printclient::Print &)> &find_job,
                           const std::function<bool(const std::string &)> &job_held)
    {
        std::map<std::string, std::string> yardstick;
        for (const auto &env : kLanguages) {
            SCOPED_TRACE(joined(env));
            restart(env);
            if (HasFatalFailure())
                return;
            const auto got = answers(calls);
            if (yardstick.empty())
                yardstick = got;
            else
                for (const auto &[what, results] : yardstick)
                    EXPECT_EQ(got.at(what), results) << what;

            const std::string file = "cancel-" + std::to_string(&env - &kLanguages[0]) + ".txt";
            printclient::put_spool_file(kRoot + "/pc1/" + file, "to be cancelled\n", kBob, kUsers);
            auto printed = daemon.print_v2("pc1", printer, "bob", file);
            ASSERT_TRUE(printed);
            ASSERT_EQ(printed->status, 0);
            const std::string job = find_job(*printed);
            ASSERT_FALSE(job.empty());
            ASSERT_TRUE(job_held(job)) << job;
            auto cancelled = daemon.cancel(printer, "bob", job);
            ASSERT_TRUE(cancelled);
            EXPECT_EQ(cancelled->status, 0) << job;
            EXPECT_TRUE(sandbox::wait_until([&] { return !job_held(job); }, std::chrono::seconds(10))) << job;
            // The listings are as before the job came.
            EXPECT_EQ(answers(calls), got);
        }
    }
};

// The jobs cupsd holds for a printer, read as root with lpstat.
std::string cups_held(const std::string &printer)
{
    return sandbox::run_command({"/usr/bin/lpstat", "-o", printer}).out;
}

TEST_F(QuarndInAnyLanguage, CupsAnswersAsUnderC)
{
    build_locales();
    set_up_cups_host();
    if (HasFatalFailure())
        return;
    for (const char *name : {"lp", "paused"})
        sandbox::add_cups_raw_printer(name);
    ASSERT_EQ(sandbox::run_command({"/usr/sbin/cupsdisable", "paused"}).exit(), 0);
    ASSERT_TRUE(daemon.start());
    ASSERT_EQ(daemon.spool_dir_v2("pc1", "paused")->status, 0);
    const std::pair<std::string, uid_t> jobs[] = {
        {"alice", kAlice}, {"christopher", kChristopher}, {"alice", kAlice}, {"bob", kBob}};
    for (size_t i = 0; i < std::size(jobs); ++i) {
        const std::string file = i == 0 ? kUmlautFile : "doc" + std::to_string(i) + ".txt";
        printclient::put_spool_file(kRoot + "/pc1/" + file, std::string(100 * (i + 1), 'x'), jobs[i].second,
                                    kUsers);
        ASSERT_EQ(daemon.print_v2("pc1", "paused", jobs[i].first, file)->status, 0);
    }

    // Under C the answers are right to begin with.
    restart({"LANG=C"});
    auto status = daemon.printer_status("paused");
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->queuing);
    EXPECT_FALSE(status->printing);
    EXPECT_EQ(status->queue_length, 4);
    EXPECT_TRUE(status->attention);
    auto mine = daemon.queue_list("paused", "alice", true);
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine->queue_length, 4);
    ASSERT_EQ(mine->jobs.size(), 2u);
    EXPECT_EQ(mine->jobs[0].user, "alice");
    EXPECT_EQ(mine->jobs[0].file, kUmlautFile);

    const std::vector<Call> calls = {
        status_call("paused"),           status_call("lp"),
        queue_call("paused", "alice", false), queue_call("paused", "alice", true),
        queue_call("paused", "christopher", true), queue_call("lp", "alice", false),
        {"printer list", 4, {}},
    };
    compare_languages(
        calls, "paused", [](const printclient::Print &p) { return p.job_id; },
        [](const std::string &job) { return cups_held("paused").find("paused-" + job + " ") != std::string::npos; });
}

TEST_F(QuarndInAnyLanguage, BsdSpoolerAnswersAsUnderC)
{
    build_locales();
    // Jobs stay in the queue: printing stopped, no lpd.
    setup("", false);
    ASSERT_EQ(sandbox::shell("lpc stop lp").exit(), 0);
    ASSERT_EQ(daemon.spool_dir_v2("pc1", "lp")->status, 0);
    const std::pair<std::string, uid_t> jobs[] = {{"alice", kAlice}, {"bob", kBob}, {"alice", kAlice}};
    for (size_t i = 0; i < std::size(jobs); ++i) {
        const std::string file = i == 0 ? kUmlautFile : "doc" + std::to_string(i) + ".txt";
        printclient::put_spool_file(kRoot + "/pc1/" + file, "job\n", jobs[i].second, kUsers);
        ASSERT_EQ(daemon.print_v2("pc1", "lp", jobs[i].first, file)->status, 0);
    }
    auto all = daemon.queue_list("lp", "alice", false);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->queue_length, 3);
    auto st = daemon.printer_status("lp");
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->queuing);
    EXPECT_FALSE(st->printing);
    EXPECT_EQ(st->queue_length, 3);

    const std::vector<Call> calls = {
        status_call("lp"), status_call("laser"), queue_call("lp", "alice", false),
        queue_call("lp", "alice", true), queue_call("lp", "bob", true), {"printer list", 4, {}},
    };
    // BSD lpr names no job: the owner finds it in the listing.
    auto bobs_newest = [this](const printclient::Print &) {
        auto list = daemon.queue_list("lp", "bob", true);
        return list && list->jobs.size() == 2 ? list->jobs.back().job_id : std::string();
    };
    auto held = [this](const std::string &job) {
        auto list = daemon.queue_list("lp", "bob", true);
        if (!list)
            return true;
        for (const auto &j : list->jobs)
            if (j.job_id == job)
                return true;
        return false;
    };
    compare_languages(calls, "lp", bobs_newest, held);
}

} // namespace
