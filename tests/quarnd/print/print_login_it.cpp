// With printlogin, prints and cancels act for a user only from an address
// that user logged in from: against the real BSD spooler, with the PCs at
// loopback addresses of their own, and across a restart by hand.
#include <signal.h>
#include <sys/stat.h>

#include "print_fixture.h"
#include "quarnd_client.h"

using namespace printtest;

namespace {

constexpr const char *kPc5 = "127.0.0.5", *kPc6 = "127.0.0.6";
const std::string kBindings = "/run/quarnd/logins";

bool file_there(const std::string &path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Jobs stay queued (no lpd, printing stopped), so that they can be cancelled.
class QuarndPrintLogin : public QuarndPrintTest {
protected:
    void SetUp() override
    {
        setup("printlogin 12\n", false);
        ASSERT_EQ(sandbox::shell("lpc stop lp").exit(), 0);
        spool("pc1", "first.txt", "");
    }

    // Ends the daemon and starts it again by hand; waits for the new
    // registration, which replaces the one the ended daemon left behind.
    void restart()
    {
        const uint16_t old_port = daemon.port();
        ASSERT_EQ(kill(daemon.pid(), SIGTERM), 0);
        ASSERT_TRUE(sandbox::wait_until([&] { return !sandbox::alive(daemon.pid()); }, std::chrono::seconds(10)));
        ASSERT_TRUE(daemon.start());
        ASSERT_TRUE(sandbox::wait_until([&] { return daemon.attach() && daemon.port() != old_port; },
                                        std::chrono::seconds(10)));
    }

    int32_t login(const char *from, const std::string &user, const std::string &password)
    {
        wire::Udp udp("127.0.0.1", daemon.port(), from);
        auto r = quarnd_client::login_v2(udp, user, password);
        return r ? r->status : -1;
    }

    // Prints `file` from `from` as `user`; the status.
    int32_t print(const char *from, const std::string &user, const std::string &file)
    {
        printclient::put_spool_file(kRoot + "/pc1/" + file, "job " + file + "\n", kAlice, kUsers);
        daemon.call_from(from);
        auto r = daemon.print_v2("pc1", "lp", user, file);
        return r ? r->status : -1;
    }

    // The id of the user's newest job in the queue ("" when none).
    std::string newest_job(const std::string &user)
    {
        daemon.call_from("");
        auto q = daemon.queue_list("lp", user, true);
        return q && !q->jobs.empty() ? q->jobs.back().job_id : "";
    }

    int32_t cancel(const char *from, const std::string &user, const std::string &job)
    {
        daemon.call_from(from);
        auto r = daemon.cancel("lp", user, job);
        return r ? r->status : -1;
    }
};

TEST_F(QuarndPrintLogin, PrintsAndCancelsActOnlyForWhoLoggedInFromThatAddress)
{
    ASSERT_EQ(login(kPc5, "alice", "a"), 0);
    EXPECT_EQ(print(kPc5, "alice", "a1.txt"), 0) << "alice logged in from here";
    const std::string a1 = newest_job("alice");
    ASSERT_FALSE(a1.empty());

    // From another address, and for another user, nothing is done.
    sandbox::clear_syslog();
    struct Refused {
        const char *from;
        const char *user;
    } refused[] = {{kPc6, "alice"}, {kPc5, "bob"}};
    for (const Refused &r : refused) {
        SCOPED_TRACE(std::string(r.user) + " from " + r.from);
        EXPECT_EQ(print(r.from, r.user, "held.txt"), 4);
        EXPECT_TRUE(printclient::wait_log(std::string("rpc.quarnd: print as ") + r.user + " from " + r.from +
                                          " refused: no login from that address within 12 hours"));
        EXPECT_TRUE(file_there(kRoot + "/pc1/held.txt")) << "the file stays where the PC put it";
        EXPECT_FALSE(file_there(kRoot + "/pc1/held.txt.spl"));
        EXPECT_EQ(cancel(r.from, r.user, a1), 3);
        EXPECT_TRUE(printclient::wait_log(std::string("rpc.quarnd: cancel as ") + r.user + " from " + r.from +
                                          " refused: no login from that address within 12 hours"));
    }
    EXPECT_EQ(newest_job("alice"), a1) << "the job is still queued";

    // A wrong password binds nothing; a login from the new address does.
    EXPECT_EQ(login(kPc6, "alice", "wrong"), 2);
    EXPECT_EQ(print(kPc6, "alice", "held.txt"), 4);
    ASSERT_EQ(login(kPc6, "alice", "a"), 0);
    EXPECT_EQ(print(kPc6, "alice", "held.txt"), 0);
    EXPECT_FALSE(file_there(kRoot + "/pc1/held.txt"));
    EXPECT_EQ(cancel(kPc6, "alice", a1), 0);
    // The first address keeps its binding.
    const std::string held = newest_job("alice");
    ASSERT_FALSE(held.empty());
    ASSERT_NE(held, a1);
    EXPECT_EQ(cancel(kPc5, "alice", held), 0);
    EXPECT_EQ(newest_job("alice"), "");

    // Version 1 prints are bound the same way.
    printclient::put_spool_file(kRoot + "/pc1/v1.txt", "v1\n", kAlice, kUsers);
    daemon.call_from(kPc6);
    EXPECT_EQ(daemon.print_v1("pc1", "lp", "bob", "v1.txt"), 4);
    EXPECT_TRUE(file_there(kRoot + "/pc1/v1.txt"));
    EXPECT_EQ(daemon.print_v1("pc1", "lp", "alice", "v1.txt"), 0);
}

TEST_F(QuarndPrintLogin, BindingsSurviveARestartByHand)
{
    ASSERT_EQ(login(kPc5, "alice", "a"), 0);
    struct stat st {};
    ASSERT_EQ(stat(kBindings.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    struct stat dir {};
    ASSERT_EQ(stat("/run/quarnd", &dir), 0);
    EXPECT_EQ(dir.st_mode & 07777, 0700u);

    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_EQ(print(kPc5, "alice", "after.txt"), 0) << "the login before the restart still counts";
    EXPECT_EQ(print(kPc6, "alice", "other.txt"), 4);
}

// A damaged or foreign saved file is ignored, with a log line, and
// replaced at the next login.
TEST_F(QuarndPrintLogin, AnUnusableSavedFileIsIgnoredAndSaid)
{
    ASSERT_EQ(login(kPc5, "alice", "a"), 0);
    const std::string saved = sandbox::read_file(kBindings).value_or("");
    ASSERT_FALSE(saved.empty());
    struct Case {
        const char *why;
        std::string content;
        mode_t mode;
        const char *problem;
    } cases[] = {
        {"cut short", saved.substr(0, saved.size() - 1), 0600, "is damaged"},
        {"readable by others", saved, 0644, "is not a root-only file of quarnd"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        sandbox::write_file(kBindings, c.content, c.mode);
        ASSERT_EQ(chmod(kBindings.c_str(), c.mode), 0);
        sandbox::clear_syslog();
        ASSERT_NO_FATAL_FAILURE(restart());
        EXPECT_TRUE(printclient::wait_log(std::string("rpc.quarnd: login bindings not restored: ") + kBindings +
                                          " " + c.problem));
        EXPECT_EQ(print(kPc5, "alice", "x.txt"), 4) << "nothing was taken from the file";
        ASSERT_EQ(login(kPc5, "alice", "a"), 0);
        EXPECT_EQ(print(kPc5, "alice", "x.txt"), 0);
        struct stat st {};
        ASSERT_EQ(stat(kBindings.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << "the next save writes the daemon's own file";
    }
}

} // namespace
