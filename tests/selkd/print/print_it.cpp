// Print requests (procedure 2) through the wire: the spool file is found
// under its lower-case name, moved to ...queued and printed with lp as its
// owner.  The main case runs the real System V lp of CUPS against a cupsd
// in the sandbox whose printer writes into a file.  Where a case must see
// the exact argument vector and the identity lp ran with, /usr/bin/lp is
// replaced (in the sandbox's overlay) by a recording stand-in script.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "auth_it_support.h"
#include "sandbox.h"
#include "selkd_support.h"

namespace {

const std::string kSpool = selkd_test::kSpool;
const char *const kRecord = "/run/lp-record";

// Records its arguments and the identity it runs with, one request per
// line: "args=<arg>|<arg>|... uid=U gid=G groups=G..."
const char *const kRecordingLp = R"lp(#!/bin/sh
{
    printf 'args='
    for a in "$@"; do printf '%s|' "$a"; done
    printf ' uid=%s gid=%s groups=%s\n' "$(id -u)" "$(id -g)" "$(id -G)"
} >> /run/lp-record
# sockets this lp inherited (the daemon's must not reach it)
ls -l /proc/$$/fd | grep -c 'socket:' >> /run/lp-sockets
)lp";

wire::Bytes print_args(const std::string &printer, const std::string &file, std::int32_t ext)
{
    wire::Writer w;
    w.opaque(wire::Bytes(printer.begin(), printer.end()));
    w.opaque(wire::Bytes(file.begin(), file.end()));
    w.i32(ext);
    return w.bytes();
}

class SelkdPrint : public testing::Test {
protected:
    void SetUp() override
    {
        auth_it::write_fixture();
        sandbox::write_file("/etc/printcap", "lp|laser:\n");
        sandbox::make_dirs(kSpool, 0777);
        ::chmod(kSpool.c_str(), 0777);
        mountd = selkd_test::start_mount_standin({});
        ASSERT_GT(mountd.pid, 0);
    }

    void start_daemon()
    {
        d = selkd_test::start_selkd({"-d", "-d", kSpool});
        ASSERT_EQ(d.status, 0) << d.out << d.err;
        ASSERT_TRUE(d.registered);
    }

    void TearDown() override
    {
        if (d.daemon > 0)
            selkd_test::stop_selkd(d);
    }

    // A spool file as a PC leaves it, owned by uid:gid.
    static void spool_file(const std::string &name, uid_t uid, gid_t gid,
                           const std::string &content = "page one\n")
    {
        std::string path = kSpool + "/" + name;
        sandbox::write_file(path, content, 0644);
        ASSERT_EQ(::chown(path.c_str(), uid, gid), 0);
    }

    void print(const std::string &printer, const std::string &file, std::int32_t ext)
    {
        std::optional<wire::Reply> r = d.call(2, print_args(printer, file, ext));
        ASSERT_TRUE(r.has_value());
        EXPECT_TRUE(r->success());
        EXPECT_TRUE(r->results.empty());
    }

    static void use_recording_lp()
    {
        sandbox::write_file("/usr/bin/lp", kRecordingLp, 0755);
        sandbox::write_file(kRecord, "", 0666);
        ::chmod(kRecord, 0666);
        sandbox::write_file("/run/lp-sockets", "", 0666);
        ::chmod("/run/lp-sockets", 0666);
    }

    static std::vector<std::string> records()
    {
        std::vector<std::string> lines;
        std::string text = sandbox::read_file(kRecord).value_or("");
        std::size_t start = 0;
        for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
            lines.push_back(text.substr(start, nl - start));
        return lines;
    }

    static bool wait_records(std::size_t n)
    {
        return sandbox::wait_until([n] { return records().size() >= n; }, std::chrono::seconds(10));
    }

    selkd_test::MountStandin mountd;
    selkd_test::Selkd d;
};

TEST_F(SelkdPrint, JobInCupsWithTheOwnersLoginAsTitle)
{
    sandbox::start_cupsd();
    sandbox::add_cups_printer("office");
    spool_file("report.007", 2001, 2001, "quarterly figures\n");
    start_daemon();

    print("office     ", "REPORT", 7);
    ASSERT_TRUE(sandbox::wait_until(
        [] { return !sandbox::read_file(sandbox::cups_output("office") + ".jobs").value_or("").empty(); },
        std::chrono::seconds(30)))
        << d.output();
    // The capture device records job id, user and title.  The job is
    // alice's.  CUPS's lp reads "-T" as a content type, which it ignores with
    // a warning, so the job keeps its default title, the file's name.
    std::string jobs = sandbox::read_file(sandbox::cups_output("office") + ".jobs").value();
    std::size_t tab = jobs.find('\t');
    ASSERT_NE(tab, std::string::npos);
    EXPECT_EQ(jobs.substr(tab + 1), "alice\treport.007queued\n") << d.output();
    ASSERT_TRUE(sandbox::wait_until(
        [] { return sandbox::read_file(sandbox::cups_output("office")).value_or("") ==
                    "quarterly figures\n"; },
        std::chrono::seconds(30)));

    EXPECT_FALSE(sandbox::exists(kSpool + "/report.007"));
    EXPECT_TRUE(sandbox::exists(kSpool + "/report.007queued"));
    EXPECT_TRUE(d.wait_output("selkd: [xdr_print] jobname = alice\n"));
    EXPECT_TRUE(d.wait_output("selkd: [xdr_print] f = /srv/spool/report.007, "
                              "f1 = /srv/spool/report.007queued\n"));
}

TEST_F(SelkdPrint, ArgumentVectorAndIdentity)
{
    use_recording_lp();
    spool_file("memo.1234", 2001, 2001);
    spool_file("report.007", 2002, 2002);
    spool_file("orphan.001", 54321, 54322);
    spool_file("x.000", 2005, 3001);
    start_daemon();

    print("lp", "MEMO", 1234);
    ASSERT_TRUE(wait_records(1)) << d.output();
    print("laser      ", "Report", 7);
    ASSERT_TRUE(wait_records(2)) << d.output();
    print("office", "ORPHAN", 1);
    ASSERT_TRUE(wait_records(3)) << d.output();
    print("lp", "x", 0);
    ASSERT_TRUE(wait_records(4)) << d.output();

    EXPECT_EQ(records(),
              (std::vector<std::string>{
                  "args=-d|lp|-c|-s|-T|alice|/srv/spool/memo.1234queued| uid=2001 gid=2001 groups=2001",
                  "args=-d|laser|-c|-s|-T|bob|/srv/spool/report.007queued| uid=2002 gid=2002 groups=2002",
                  // an owner without a password entry: no title
                  "args=-d|office|-c|-s|/srv/spool/orphan.001queued| uid=54321 gid=54322 groups=54322",
                  // the file's group, not the owner's primary group
                  "args=-d|lp|-c|-s|-T|erin|/srv/spool/x.000queued| uid=2005 gid=3001 groups=3001",
              }));
    EXPECT_TRUE(d.wait_output("selkd: [print_it] using lp\n"));
    EXPECT_TRUE(d.wait_output("selkd: [print_it] using default_print\n"));
    // lp runs as the file's owner: none of the daemon's sockets reach it.
    sandbox::wait_until([] { return sandbox::read_file("/run/lp-sockets").value_or("").size() >= 8; },
                        std::chrono::seconds(5));
    EXPECT_EQ(sandbox::read_file("/run/lp-sockets").value_or(""), "0\n0\n0\n0\n");
}

TEST_F(SelkdPrint, WhatIsNotPrinted)
{
    use_recording_lp();
    spool_file("REPORT.007", 2001, 2001);            // not its lower-case name
    sandbox::write_file("/root-only", "secret\n", 0600);
    ASSERT_EQ(::symlink("/root-only", (kSpool + "/evil.001").c_str()), 0);
    ASSERT_EQ(::symlink("/etc/shadow", (kSpool + "/shadow.002").c_str()), 0);
    ASSERT_EQ(::mkfifo((kSpool + "/pipe.003").c_str(), 0666), 0);
    ASSERT_EQ(::mkdir((kSpool + "/dir.004").c_str(), 0777), 0);
    start_daemon();

    print("lp", "REPORT", 7);
    print("lp", "EVIL", 1);
    print("lp", "shadow", 2);
    print("lp", "PIPE", 3);
    print("lp", "dir", 4);
    print("lp", "nothing", 5);
    print("lp", "../srv", 6);
    // A last request that is printed shows that the ones before it started
    // nothing.
    spool_file("last.009", 2001, 2001);
    print("lp", "last", 9);
    ASSERT_TRUE(wait_records(1)) << d.output();
    usleep(200 * 1000);
    EXPECT_EQ(records(), (std::vector<std::string>{
                             "args=-d|lp|-c|-s|-T|alice|/srv/spool/last.009queued| uid=2001 "
                             "gid=2001 groups=2001"}));
    EXPECT_TRUE(sandbox::exists(kSpool + "/REPORT.007"));
    struct stat st {};
    EXPECT_EQ(::lstat((kSpool + "/evil.001").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_NE(::lstat((kSpool + "/evil.001queued").c_str(), &st), 0);
    EXPECT_NE(::lstat((kSpool + "/shadow.002queued").c_str(), &st), 0);
    EXPECT_NE(::lstat((kSpool + "/pipe.003queued").c_str(), &st), 0);
    EXPECT_NE(::lstat((kSpool + "/dir.004queued").c_str(), &st), 0);
}

TEST_F(SelkdPrint, SecondRequestForTheSameFileStartsNothing)
{
    use_recording_lp();
    spool_file("once.001", 2001, 2001);
    start_daemon();
    print("lp", "once", 1);
    ASSERT_TRUE(wait_records(1));
    print("lp", "once", 1);
    spool_file("mark.002", 2001, 2001);
    print("lp", "mark", 2);
    ASSERT_TRUE(wait_records(2));
    EXPECT_EQ(records().size(), 2u);
    EXPECT_NE(records()[1].find("mark.002queued"), std::string::npos);
}

TEST_F(SelkdPrint, MissingLpRemovesTheQueuedFile)
{
    ASSERT_EQ(::unlink("/usr/bin/lp"), 0);
    spool_file("gone.001", 2001, 2001);
    start_daemon();
    print("lp", "gone", 1);
    EXPECT_TRUE(d.wait_output("selkd: [default_print] print failed, unlinking print-file\n"
                              "selkd: [default_print] unlinking /srv/spool/gone.001queued\n"))
        << d.output();
    EXPECT_TRUE(sandbox::wait_until(
        [] {
            return !sandbox::exists(kSpool + "/gone.001queued") &&
                   !sandbox::exists(kSpool + "/gone.001");
        },
        std::chrono::seconds(5)));
    EXPECT_TRUE(sandbox::alive(d.daemon));
}

TEST_F(SelkdPrint, ChildThatCannotTakeTheOwnersIdentityPrintsNothing)
{
    // A daemon started as alice instead of root cannot hand bob's file to lp
    // as bob: the print child gives up before lp runs.
    use_recording_lp();
    spool_file("bobs.001", 2002, 2002);
    spool_file("mine.002", 2001, 2001);
    selkd_test::SelkdOptions options;
    options.launcher = {"/usr/bin/setpriv", "--reuid=2001", "--regid=2001", "--clear-groups"};
    d = selkd_test::start_selkd({"-d", kSpool}, options);
    ASSERT_EQ(d.status, 0) << d.out << d.err;
    ASSERT_TRUE(d.registered) << d.out << d.err;

    print("lp", "bobs", 1);
    // alice's own file is printed as alice: the change to her own identity
    // is allowed, but not the supplementary group list, so nothing runs.
    print("lp", "mine", 2);
    ASSERT_TRUE(d.wait_output("selkd: Filename = /srv/spool/mine.002queued\n"));
    usleep(300 * 1000);
    EXPECT_EQ(records(), std::vector<std::string>{}) << d.output();
    EXPECT_TRUE(sandbox::exists(kSpool + "/bobs.001queued"));
    EXPECT_EQ(d.output().find("selkd: [default_print] called"), std::string::npos) << d.output();
}

TEST_F(SelkdPrint, UndecodableRequests)
{
    start_daemon();
    struct {
        const char *name;
        wire::Bytes args;
    } cases[] = {
        {"printer of 12 bytes", print_args("abcdefghijkl", "x", 1)},
        {"file of 9 bytes", print_args("lp", "abcdefghi", 1)},
        {"no extension", [] {
             wire::Writer w;
             w.string("lp").string("x");
             return w.bytes();
         }()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<wire::Reply> r = d.call(2, c.args);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->accept_stat, wire::GARBAGE_ARGS);
    }
    EXPECT_TRUE(d.wait_output("selkd: [xdr_print] printer = lp, file = x, ext = (none)\n"));
}

} // namespace

namespace {

// A print job whose lp never ends holds its place: one PC starts twelve,
// three quarters of the sixteen places, and its next requests are dropped
// before their files are queued, so those files wait under their names;
// another PC still gets a place.  The hanging lp is a stand-in, as the real
// one does not hang on demand.
TEST_F(SelkdPrint, PrintJobsOfOnePcHoldAtMostThreeQuartersOfThePlaces)
{
    sandbox::write_file("/usr/bin/lp", "#!/bin/sh\necho \"$@\" >> /run/lp-record\nexec sleep 60\n", 0755);
    sandbox::write_file(kRecord, "", 0666);
    ::chmod(kRecord, 0666);
    for (int i = 0; i < 14; ++i)
        spool_file("f.0" + std::string(i < 10 ? "0" : "") + std::to_string(i), 2001, 2001);
    spool_file("g.000", 2002, 2002);
    sandbox::add_address("127.0.0.2/8");
    sandbox::add_address("127.0.0.3/8");
    start_daemon();

    wire::Udp flooder("127.0.0.1", d.port, "127.0.0.2");
    for (int i = 0; i < 14; ++i) {
        const auto r = flooder.call(selkd_test::kProgram, selkd_test::kVersion, 2, print_args("lp", "F", i), 1000);
        EXPECT_EQ(r.has_value(), i < 12) << "request " << i;
    }
    ASSERT_TRUE(wait_records(12)) << d.output();
    EXPECT_TRUE(sandbox::exists(kSpool + "/f.011queued"));
    EXPECT_TRUE(sandbox::exists(kSpool + "/f.012")) << "a dropped request's file was queued";
    EXPECT_TRUE(sandbox::exists(kSpool + "/f.013"));
    EXPECT_TRUE(d.wait_output("selkd: [main] work pool full, 1 request from 127.0.0.2 dropped\n")) << d.output();

    wire::Udp other("127.0.0.1", d.port, "127.0.0.3");
    const auto r = other.call(selkd_test::kProgram, selkd_test::kVersion, 2, print_args("lp", "G", 0), 1000);
    ASSERT_TRUE(r && r->success());
    ASSERT_TRUE(wait_records(13)) << d.output();
    EXPECT_TRUE(sandbox::exists(kSpool + "/g.000queued"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(records().size(), 13u);
}

} // namespace
