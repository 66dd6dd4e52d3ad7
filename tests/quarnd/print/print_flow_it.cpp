// The print services against the real BSD spooler: spool directory, print
// submission, printer list, queue listing, printer status and cancel.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "print_fixture.h"

using namespace printtest;
using printclient::log_has;

namespace {

// Uses lstat, so a symbolic link counts as an entry even if its target is missing. Any lstat
// error, not only a missing name, gives false.
bool spool_entry_exists(const std::string &path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Runs one job through each protocol version, with a separate client name for each so that the two
// spool directories cannot mix. The text in lp's output file is the proof of printing, since a
// status of 0 only says that the job was accepted.
TEST_F(QuarndPrintTest, SpoolDirectoryAndSubmissionPrintThroughTheSpooler)
{
    setup();
    auto dir = daemon.spool_dir_v2("pc1", "lp");
    ASSERT_TRUE(dir);
    EXPECT_EQ(dir->status, 0);
    EXPECT_EQ(dir->directory, kRoot + "/pc1");
    EXPECT_EQ(dir->comment, "No comment");
    struct stat st {};
    ASSERT_EQ(stat((kRoot + "/pc1").c_str(), &st), 0);
    // The mask 07777 keeps the set-id and sticky bits as well as the permissions, so the directory
    // must be open to everyone and carry none of those special bits.
    EXPECT_EQ(st.st_mode & 07777, 0777u);
    ASSERT_EQ(stat(kRoot.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0777u);

    printclient::put_spool_file(kRoot + "/pc1/report.txt", "hello from pc1\n", kAlice, kUsers);
    auto printed_v2 = daemon.print_v2("pc1", "lp", "alice", "report.txt");
    ASSERT_TRUE(printed_v2);
    EXPECT_EQ(printed_v2->status, 0);
    // A job sent to lpd has an empty id in the reply, whereas an alias command can supply one, as
    // the "pc-42" of the last test shows.
    EXPECT_EQ(printed_v2->job_id, "");
    EXPECT_EQ(printed_v2->comment, "No comment");
    // Printing goes on after the reply, so this polls the output file for up to 10 seconds instead
    // of reading it once.
    EXPECT_TRUE(printed("hello from pc1"));
    EXPECT_FALSE(spool_entry_exists(kRoot + "/pc1/report.txt"));
    // The client names the file without ".spl" and the daemon queues it under the longer name, so
    // both names have to be gone after the job.
    EXPECT_FALSE(spool_entry_exists(kRoot + "/pc1/report.txt.spl"));

    // The printcap's second name is not in the spooler's status output, so
    // it is not a printer here.
    EXPECT_EQ(daemon.spool_dir_v2("pc2", "laser")->status, 1);

    // Version 1.
    auto dir1 = daemon.spool_dir_v1("pc2", "lp");
    ASSERT_TRUE(dir1);
    EXPECT_EQ(dir1->status, 0);
    EXPECT_EQ(dir1->directory, kRoot + "/pc2");
    printclient::put_spool_file(kRoot + "/pc2/memo.txt", "version one job\n", kBob, kUsers);
    auto printed_v1 = daemon.print_v1("pc2", "lp", "bob", "memo.txt");
    ASSERT_TRUE(printed_v1);
    EXPECT_EQ(*printed_v1, 0);
    EXPECT_TRUE(printed("version one job"));
}

// Goes through the submission statuses in one spool directory: 0 accepted, 1 already spooled, 2
// empty file, 3 no such file, 4 refused or failed. Each case uses its own file name, because a
// leftover ".spl" entry changes the answer for a later job of the same name.
TEST_F(QuarndPrintTest, SubmissionStatusesAndTheirLogMessages)
{
    setup();
    // Called only to have the daemon make the pc1 directory, which the files written below need.
    // The file "x" itself is never submitted.
    spool("pc1", "x", "");
    const std::string dir = kRoot + "/pc1";

    // Only the queued name exists: already spooled; neither: missing.
    printclient::put_spool_file(dir + "/old.txt.spl", "queued\n", kAlice, kUsers);
    EXPECT_EQ(daemon.print_v2("pc1", "lp", "alice", "old.txt")->status, 1);
    EXPECT_EQ(daemon.print_v2("pc1", "lp", "alice", "none.txt")->status, 3);
    // A client without a spool directory gets the same status as a missing file.
    EXPECT_EQ(daemon.print_v2("nosuchpc", "lp", "alice", "none.txt")->status, 3);

    // An empty file is removed, whatever the printer.
    printclient::put_spool_file(dir + "/empty.txt", "", kAlice, kUsers);
    // Status 2 for a printer that does not exist shows that the empty file decides the answer
    // before the printer matters.
    EXPECT_EQ(daemon.print_v2("pc1", "nosuchprinter", "alice", "empty.txt")->status, 2);
    EXPECT_FALSE(spool_entry_exists(dir + "/empty.txt"));

    // Options beginning with "d" refuse the job and leave it queued.
    printclient::put_spool_file(dir + "/d.txt", "ps630\n", kAlice, kUsers);
    EXPECT_EQ(daemon.print_v2("pc1", "lp", "alice", "d.txt", "d630")->status, 4);
    EXPECT_TRUE(printclient::wait_log("rpc.quarnd: ps630 filter disabled for " + dir + "/d.txt"));
    // The rename to the queued name came before the refusal, so the ".spl" entry stays. That is
    // why the next submission of d.txt, now without options, gets status 1.
    EXPECT_TRUE(spool_entry_exists(dir + "/d.txt.spl"));
    EXPECT_EQ(daemon.print_v2("pc1", "lp", "alice", "d.txt")->status, 1);
    printclient::put_spool_file(dir + "/D.txt", "upper D prints\n", kAlice, kUsers);
    // The option letter is case-sensitive: "d630" is refused and "D630" prints. D.txt is also a
    // different name from d.txt, so the entry left above does not get in its way.
    EXPECT_EQ(daemon.print_v2("pc1", "lp", "alice", "D.txt", "D630")->status, 0);
    EXPECT_TRUE(printed("upper D prints"));

    // File and queued name both there: the file goes to name+digits+".spl",
    // is printed and removed; the older queued file stays.
    printclient::put_spool_file(dir + "/twice.txt.spl", "older\n", kAlice, kUsers);
    printclient::put_spool_file(dir + "/twice.txt", "newer copy\n", kAlice, kUsers);
    EXPECT_EQ(daemon.print_v2("pc1", "lp", "alice", "twice.txt")->status, 0);
    EXPECT_TRUE(printed("newer copy"));
    // The older queued file must keep its own text, which proves that the new job was not renamed
    // over it.
    EXPECT_EQ(sandbox::read_file(dir + "/twice.txt.spl").value_or(""), "older\n");
    auto left = sandbox::shell("ls " + dir);
    // The newline in the search text ties the match to the end of a name: "twice.txt.spl" has a
    // dot after "twice.txt" and so does not match, while a leftover plain "twice.txt" would.
    EXPECT_EQ(left.out.find("twice.txt\n"), std::string::npos) << left.out;

    // Rename failure: every name the file could move to is a directory.
    printclient::put_spool_file(dir + "/busy.txt.spl", "older\n", kAlice, kUsers);
    // Takes busy.txt0.spl to busy.txt999.spl. A regular file cannot be renamed onto a directory,
    // so the move fails whichever number from 0 to 999 the daemon picks.
    ASSERT_EQ(sandbox::shell("cd " + dir + " && for i in $(seq 0 999); do mkdir busy.txt$i.spl && : > busy.txt$i.spl/f; done").exit(), 0);
    printclient::put_spool_file(dir + "/busy.txt", "cannot move\n", kAlice, kUsers);
    // Empties the log so that the check for exactly one message below counts this submission
    // alone.
    sandbox::clear_syslog();
    EXPECT_EQ(daemon.print_v2("pc1", "lp", "alice", "busy.txt")->status, 4);
    // After a failed rename the file keeps its name and its contents, so the job is not lost.
    EXPECT_EQ(sandbox::read_file(dir + "/busy.txt").value_or(""), "cannot move\n");
    auto log = printclient::quarnd_log();
    ASSERT_EQ(log.size(), 1u);
    // Stops before the digits, which the daemon chooses. The two checks below match the text on
    // either side of them.
    const std::string prefix = "rpc.quarnd: spool file rename (" + dir + "/busy.txt->" + dir + "/busy.txt";
    EXPECT_EQ(log[0].rfind(prefix, 0), 0u) << log[0];
    EXPECT_NE(log[0].find(".spl) failed."), std::string::npos) << log[0];
}

// Covers the answers to a spool directory request that cannot be met in full: 1 for an unusable
// printer, 2 for a directory that cannot be set up, and an RPC error when the path does not fit.
TEST_F(QuarndPrintTest, SpoolSetupRefusalsAndUnusablePrinter)
{
    setup();
    // Unusable printer: the directory is made, no path returned.
    auto bad = daemon.spool_dir_v2("pc3", "nosuchprinter");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 1);
    EXPECT_EQ(bad->directory, "");
    EXPECT_TRUE(sandbox::exists(kRoot + "/pc3"));

    // An empty client name gives the root itself.
    auto root = daemon.spool_dir_v2("", "lp");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->status, 0);
    // The path is the root, a slash and the client name, so an empty name leaves the slash at the
    // end.
    EXPECT_EQ(root->directory, kRoot + "/");

    // A client directory that cannot be made.
    sandbox::write_file(kRoot + "/pcfile", "not a directory\n");
    sandbox::clear_syslog();
    auto file = daemon.spool_dir_v2("pcfile", "lp");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->status, 2);
    EXPECT_EQ(file->directory, "");
    EXPECT_TRUE(printclient::wait_log("rpc.quarnd: unable to set up spool directory " + kRoot + "/pcfile"));

    // A path longer than the reply can carry: the RPC layer's error.
    const std::string long_client(60, 'c');
    // The path would be 16 characters of root, a slash and 60 of client name, 77 in all. The call
    // is made in raw form because the check is on the RPC accept status and not on a decoded
    // result.
    auto too_long = daemon.call(2, 2, wire::Writer().string(long_client).string("lp").string("").bytes());
    ASSERT_TRUE(too_long);
    EXPECT_EQ(too_long->accept_stat, wire::SYSTEM_ERR);
}

TEST_F(QuarndPrintTest, PrinterListFromTheSpoolerAndTheAliases)
{
    // Three alias forms: "-" as the device gives an empty device, no device at all gives "lp", and
    // a name of 70 characters is left out of the list, so one real printer and two aliases make
    // the three entries expected below.
    setup("printer memo - /bin/true\nprinter laser2\nprinter " + std::string(70, 'n') + " lp\n");
    auto list = daemon.printer_list();
    ASSERT_TRUE(list);
    EXPECT_EQ(list->comment, "No comment");
    ASSERT_EQ(list->printers.size(), 3u);
    EXPECT_EQ(list->printers[0].name, "lp");
    EXPECT_EQ(list->printers[0].device, "lp");
    EXPECT_EQ(list->printers[0].extra, "");
    EXPECT_EQ(list->printers[0].comment, "-");
    EXPECT_EQ(list->printers[1].name, "memo");
    EXPECT_EQ(list->printers[1].device, "");
    EXPECT_EQ(list->printers[1].comment, "(alias)");
    EXPECT_EQ(list->printers[2].name, "laser2");
    EXPECT_EQ(list->printers[2].device, "lp");

    // An alias without a real printer is usable for spool directories.
    auto memo = daemon.spool_dir_v2("pc1", "memo");
    ASSERT_TRUE(memo);
    EXPECT_EQ(memo->status, 0);
}

// Shows that the modification time of /etc/printcap decides whether the list is read again. The
// test sets the time itself, so the result does not depend on how fast it runs.
TEST_F(QuarndPrintTest, PrinterListIsRebuiltWhenPrintcapChangesAndNotBefore)
{
    setup();
    // A failed call gives an empty vector, which matches none of the expected lists and so fails
    // the comparison.
    auto names = [&] {
        std::vector<std::string> out;
        auto list = daemon.printer_list();
        if (list)
            for (const auto &p : list->printers)
                out.push_back(p.name);
        return out;
    };
    EXPECT_EQ(names(), std::vector<std::string>{"lp"});

    struct stat before {};
    ASSERT_EQ(stat("/etc/printcap", &before), 0);
    sandbox::add_lpd_printer({.name = "lp2"});
    // New contents under the old modification time: the cached list stays.
    struct timespec times[2] = {before.st_atim, before.st_mtim};
    // Puts back the old time to the nanosecond, since adding the printer has just given the file a
    // new one.
    ASSERT_EQ(utimensat(AT_FDCWD, "/etc/printcap", times, 0), 0);
    EXPECT_EQ(names(), std::vector<std::string>{"lp"});
    // The spool directory request judges the printer by the same cached list, so lp2 is still
    // unknown to it.
    EXPECT_EQ(daemon.spool_dir_v2("pc1", "lp2")->status, 1);

    times[1].tv_sec += 10;
    ASSERT_EQ(utimensat(AT_FDCWD, "/etc/printcap", times, 0), 0);
    EXPECT_EQ(names(), (std::vector<std::string>{"lp", "lp2"}));
    EXPECT_EQ(daemon.spool_dir_v2("pc1", "lp2")->status, 0);
}

// Printer list calls that reach the daemon together, read with one system
// call, all see a change of /etc/printcap made before they were sent, and
// their replies (sent from one encoding of the list) are whole.
TEST_F(QuarndPrintTest, PrinterListCallsSentTogetherAllSeeAChangeMadeBeforeThem)
{
    setup();
    // Fills the daemon's cache first, so that the bursts below test a refresh and not a first
    // read.
    ASSERT_TRUE(daemon.printer_list());
    // Sends every call before reading a reply, so that requests can pile up in the daemon's
    // socket. A missing or failed reply ends the reading early, and the caller notices by the
    // number of lists.
    auto burst_names = [&](int calls) {
        std::vector<std::vector<std::string>> out;
        wire::Udp udp("127.0.0.1", daemon.port());
        for (int i = 0; i < calls; ++i)
            udp.send(wire::build_call(udp.next_xid(), printclient::kProg, 2, 4, {}));
        for (int i = 0; i < calls; ++i) {
            auto datagram = udp.receive(5000);
            if (!datagram)
                break;
            auto reply = wire::parse_reply(*datagram);
            if (!reply || !reply->success())
                break;
            wire::Reader r(reply->results);
            std::vector<std::string> names;
            // Skips the list's comment, which precedes the entries. Each entry then follows a true
            // boolean, and a false one ends the list.
            r.string(255);
            while (r.boolean()) {
                names.push_back(r.string(64));
                r.string(64);
                r.string(64);
                r.string(255);
                if (r.failed())
                    break;
            }
            // Bytes left over count as damage just like a short reply. The extra name makes the
            // list differ from the expected one.
            if (r.failed() || !r.at_end())
                names.push_back("(undecodable)");
            out.push_back(names);
        }
        return out;
    };
    struct stat before {};
    ASSERT_EQ(stat("/etc/printcap", &before), 0);
    struct timespec times[2] = {before.st_atim, before.st_mtim};
    std::vector<std::string> expected{"lp"};
    // Two rounds, so a refresh is also tested on a list that was itself refreshed: first lp and
    // lp2, then lp, lp2 and lp3. The file time moves on by 10 seconds in each.
    for (const char *added : {"lp2", "lp3"}) {
        sandbox::add_lpd_printer({.name = added});
        expected.push_back(added);
        times[1].tv_sec += 10;
        ASSERT_EQ(utimensat(AT_FDCWD, "/etc/printcap", times, 0), 0);
        auto lists = burst_names(16);
        ASSERT_EQ(lists.size(), 16u);
        for (const auto &names : lists)
            EXPECT_EQ(names, expected);
    }
}

// With printing stopped and no lpd, jobs stay in the queue.
class QuarndStoppedQueue : public QuarndPrintTest {
protected:
    // googletest runs this before each test body, so tests of this class must not call setup()
    // themselves.
    void SetUp() override
    {
        setup("", false);
        ASSERT_EQ(sandbox::shell("lpc stop lp").exit(), 0);
    }
    // Needs the pc1 directory to exist already, so a test calls spool() once before its first
    // submission.
    void submit(const std::string &file, const std::string &user, uid_t uid)
    {
        printclient::put_spool_file(kRoot + "/pc1/" + file, "job " + file + "\n", uid, kUsers);
        auto r = daemon.print_v2("pc1", "lp", user, file);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 0);
    }
};

TEST_F(QuarndStoppedQueue, QueueListStatusAndCancelReadTheRealSpooler)
{
    // Makes the directory. The empty a.txt is given real text by the first submit(), without which
    // it would be refused as empty.
    spool("pc1", "a.txt", "");
    submit("a.txt", "alice", kAlice);
    submit("b.txt", "bob", kBob);
    submit("c.txt", "alice", kAlice);

    auto all = daemon.queue_list("lp", "alice", false);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->status, 0);
    EXPECT_EQ(all->comment, "No comment");
    EXPECT_FALSE(all->mine_only);
    EXPECT_EQ(all->queue_length, 3);
    EXPECT_EQ(all->shown, 3);
    ASSERT_EQ(all->jobs.size(), 3u);
    std::vector<std::string> owners;
    for (const auto &j : all->jobs) {
        owners.push_back(j.user);
        EXPECT_EQ(j.comment, "-");
        EXPECT_EQ(j.system, "");
        EXPECT_EQ(j.file.rfind(kRoot + "/pc1/", 0), 0u) << j.file;
        EXPECT_NE(j.size.find("bytes"), std::string::npos) << j.size;
        EXPECT_FALSE(j.job_id.empty());
        EXPECT_GT(j.position, 0);
    }
    // Sorted because the test fixes who owns the jobs, not the order in which they are listed.
    std::sort(owners.begin(), owners.end());
    EXPECT_EQ(owners, (std::vector<std::string>{"alice", "alice", "bob"}));

    auto mine = daemon.queue_list("lp", "alice", true);
    ASSERT_TRUE(mine);
    EXPECT_TRUE(mine->mine_only);
    // The queue length still counts everybody's jobs. Only the entries shown are narrowed to
    // Alice's two, a.txt and c.txt.
    EXPECT_EQ(mine->queue_length, 3);
    EXPECT_EQ(mine->shown, 2);
    for (const auto &j : mine->jobs)
        EXPECT_EQ(j.user, "alice");

    auto st = daemon.printer_status("lp");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->status, 0);
    EXPECT_TRUE(st->queuing);
    EXPECT_FALSE(st->printing);
    EXPECT_EQ(st->queue_length, 3);
    EXPECT_FALSE(st->attention);
    EXPECT_EQ(st->text, "");
    EXPECT_EQ(st->comment, "No comment");

    // Bob may not remove Alice's job; Alice may.
    std::string alice_job;
    for (const auto &j : all->jobs)
        if (j.user == "alice")
            alice_job = j.job_id;
    // Has to come before Alice's own cancel: once the job is gone, the answer is 2 for nothing
    // removed, not 3 for not permitted.
    auto denied = daemon.cancel("lp", "bob", alice_job);
    ASSERT_TRUE(denied);
    EXPECT_EQ(denied->status, 3);
    EXPECT_EQ(denied->comment, "No comment");
    auto removed = daemon.cancel("lp", "alice", alice_job);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->status, 0);
    EXPECT_EQ(daemon.queue_list("lp", "alice", false)->queue_length, 2);
    // Nothing left to remove under that id.
    EXPECT_EQ(daemon.cancel("lp", "alice", alice_job)->status, 2);

    // A disabled queue refuses the submission (the spooler says so).
    ASSERT_EQ(sandbox::shell("lpc disable lp").exit(), 0);
    printclient::put_spool_file(kRoot + "/pc1/d.txt", "refused\n", kAlice, kUsers);
    EXPECT_EQ(daemon.print_v2("pc1", "lp", "alice", "d.txt")->status, 4);
    // Unlike a job refused for its "d" option, one that the spooler turns down does not stay
    // behind under its queued name.
    EXPECT_FALSE(spool_entry_exists(kRoot + "/pc1/d.txt.spl"));
    auto off = daemon.printer_status("lp");
    ASSERT_TRUE(off);
    EXPECT_FALSE(off->queuing);
    EXPECT_EQ(off->queue_length, 2);
}

TEST_F(QuarndStoppedQueue, SixtyJobsListFiftyOneEntries)
{
    sandbox::write_file("/tmp/j.txt", "j\n", 0644);
    // Calls lpr directly under each user's id, so the jobs get their owners without passing
    // through the daemon: 40 for Alice, then 20 for Bob.
    ASSERT_EQ(sandbox::shell("for i in $(seq 1 40); do setpriv --reuid 2001 --regid 2000 --clear-groups "
                             "lpr -Plp /tmp/j.txt 2>/dev/null; done; "
                             "for i in $(seq 1 20); do setpriv --reuid 2002 --regid 2000 --clear-groups "
                             "lpr -Plp /tmp/j.txt 2>/dev/null; done")
                  .exit(),
              0);
    auto all = daemon.queue_list("lp", "bob", false);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->queue_length, 60);
    // The list stops at 51 entries while the queue length goes on counting to 60.
    EXPECT_EQ(all->shown, 51);
    EXPECT_EQ(all->jobs.size(), 51u);
    auto mine = daemon.queue_list("lp", "bob", true);
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine->queue_length, 60);
    // The owner filter comes before the limit. Cutting the list at 51 first would, in order of
    // submission, leave Bob only 51 - 40 = 11 of his 20 jobs.
    EXPECT_EQ(mine->shown, 20);
}

TEST_F(QuarndPrintTest, AliasCommandRunsAsTheUserWithOnlyThePipe)
{
    // Installed before setup(), because the configuration needs the command's path when the daemon
    // starts.
    const std::string cmd = standin("report-identity");
    setup("printer sysv - " + cmd + " $USER $HOST $FILE\n");
    spool("pc7", "a.txt", "");
    printclient::put_spool_file(kRoot + "/pc7/page.txt", "alias page\n", kAlice, kUsers);
    // Keep a TCP connection of another client open meanwhile.
    auto tcp_port = wire::pmap_getport(printclient::kProg, 2, wire::IPPROTO_TCP_);
    ASSERT_TRUE(tcp_port);
    wire::Tcp other("127.0.0.1", static_cast<uint16_t>(*tcp_port));
    ASSERT_TRUE(other.ok());
    // A completed call proves that the daemon has accepted this connection, so its socket is open
    // in the daemon when the command is started.
    ASSERT_TRUE(other.call(printclient::kProg, 2, 0, {}));

    auto r = daemon.print_v2("pc7", "sysv", "alice", "page.txt");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 0);
    EXPECT_EQ(r->job_id, "pc-42");
    auto report = sandbox::read_file("/tmp/identity.out").value_or("");
    EXPECT_NE(report.find("uid 2001 2001\n"), std::string::npos) << report;
    EXPECT_NE(report.find("gid 2000 2000\n"), std::string::npos) << report;
    // Alice is also in staff2 (2100), yet the list must end after 2000: the command runs with her
    // primary group only.
    EXPECT_NE(report.find("groups 2000\n"), std::string::npos) << report;
    // $FILE is replaced by the queued ".spl" name, and the page text after it shows that the user
    // can read that file.
    EXPECT_NE(report.find("user alice\nhost pc7\nfile " + kRoot + "/pc7/page.txt.spl\nalias page\n"),
              std::string::npos)
        << report;
    auto fds = sandbox::read_file("/tmp/identity.out.fds").value_or("");
    // Neither the connection held open above nor the daemon's own sockets may reach the command.
    // Descriptor 0 must be absent too, and descriptor 2 must be a pipe.
    EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds;
    EXPECT_EQ(fds.find(" 0 -> "), std::string::npos) << fds;
    EXPECT_NE(fds.find(" 2 -> pipe:"), std::string::npos) << fds;
    EXPECT_FALSE(spool_entry_exists(kRoot + "/pc7/page.txt.spl"));

    // Version 1 drops the job id.
    printclient::put_spool_file(kRoot + "/pc7/v1.txt", "v1 page\n", kAlice, kUsers);
    EXPECT_EQ(daemon.print_v1("pc7", "sysv", "alice", "v1.txt"), 0);
}

} // namespace
