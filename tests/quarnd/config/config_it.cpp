// quarnd's configuration file, each example checked through its effect on
// the running daemon: the spool root it uses, the user ids it lets in, the
// login records it writes and the printer aliases it lists.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "../auth/quarnd_client.h"

using namespace quarnd_client;

namespace {

// Drives a real daemon inside a sandbox: each case puts a configuration in place, starts the
// daemon, and runs a check that talks to it over UDP. The fixture prepares accounts, one printer
// and an empty wtmp file once per test, while run_case gives each case its own daemon and clears
// the previous configuration. The helpers turn RPC replies into plain values and record a test
// failure when a printer or spool call goes wrong. State on disk, such as the login records,
// carries over between the cases of one test.
constexpr uint32_t kV2SpoolDir = 2, kV2PrinterList = 4;
constexpr const char *kWtmp = "/usr/adm/wtmp";
constexpr const char *kConfig = "/etc/quarnd.conf";
const std::string kPassword = "conf-pw-1";
const char kJunk[] = "\x01\xff\0\x7f printer \0 junk\n";

struct PrinterEntry {
    std::string name, device, extra, comment;
    bool operator==(const PrinterEntry &) const = default;
};

std::ostream &operator<<(std::ostream &os, const PrinterEntry &p)
{
    return os << "{" << p.name << ", " << p.device << ", " << p.extra << ", " << p.comment << "}";
}

// Decodes the reply in wire order: one leading string that is dropped, then a list in which a true
// boolean precedes each entry and a false one ends it. The four strings of an entry must be read
// in exactly this order, or everything after them is misread.
std::vector<PrinterEntry> printer_list(wire::Udp &udp)
{
    std::vector<PrinterEntry> out;
    const auto reply = udp.call(kProg, kV2, kV2PrinterList, {});
    if (!reply || !reply->success()) {
        ADD_FAILURE() << "V2_PRINTER_LIST got no successful reply";
        return out;
    }
    wire::Reader r(reply->results);
    r.string(255);
    // A reader failure ends the loop too, so a truncated reply cannot keep it running.
    while (!r.failed() && r.boolean()) {
        PrinterEntry p;
        p.name = r.string(64);
        p.device = r.string(64);
        p.extra = r.string(64);
        p.comment = r.string(255);
        out.push_back(p);
    }
    // Catches both a truncated reply and bytes left over after the list.
    EXPECT_TRUE(!r.failed() && r.at_end()) << wire::hex(reply->results);
    return out;
}

// Tells aliases from real printers by their comment alone, which keeps the fixture's own printer
// lp out of the expected lists. The order of the reply is kept.
std::vector<PrinterEntry> aliases_listed(wire::Udp &udp)
{
    std::vector<PrinterEntry> out;
    for (const PrinterEntry &p : printer_list(udp))
        if (p.comment == "(alias)")
            out.push_back(p);
    return out;
}

// Asks for a spool directory and gives the path the daemon made, checking
// that it exists on disk.
std::string spool_dir(wire::Udp &udp, const std::string &system)
{
    wire::Writer w;
    w.string(system).string("lp").string("");
    const auto reply = udp.call(kProg, kV2, kV2SpoolDir, w.bytes());
    if (!reply || !reply->success()) {
        ADD_FAILURE() << "V2_SPOOL_DIR got no successful reply";
        return "";
    }
    wire::Reader r(reply->results);
    const int32_t status = r.i32();
    const std::string directory = r.string(64);
    // A bad status or a missing directory is recorded without stopping, so the caller still gets
    // the path to compare.
    EXPECT_EQ(status, 0) << "printer lp should be usable";
    EXPECT_TRUE(sandbox::exists(directory)) << directory;
    return directory;
}

// Gives -1 when no reply came, which keeps a silent daemon apart from the statuses the tests
// expect: 0 for a login let in and 2 for one refused.
int32_t login_status(wire::Udp &udp, const std::string &name)
{
    const auto r = login_v2(udp, name, kPassword);
    return r ? r->status : -1;
}

std::string login_comment(wire::Udp &udp, const std::string &name)
{
    const auto r = login_v2(udp, name, kPassword);
    return r ? r->comment : "(no reply)";
}

// Divides the file size by 384 bytes per record, so an incomplete record at the end is not
// counted. A file that cannot be read counts as zero records.
size_t wtmp_records()
{
    return sandbox::read_file(kWtmp).value_or("").size() / 384;
}

// Spool roots are kept under /srv, which the sandbox mounts a tmpfs on: the
// daemon creates them.
struct Case {
    const char *why;
    // In the examples an empty string means that no file is written at all. run_case itself never
    // reads this member; its write_config argument creates the file.
    std::string config;  // file content
    std::function<void(wire::Udp &)> check;
};

// Names each account after its user id, so "u550" in a check is user id 550. All share one
// password, which leaves the user id as the reason for a refusal. The ids lie inside, between and
// outside the ranges used in the examples.
void add_accounts()
{
    for (uid_t uid : {0u, 5u, 10u, 15u, 101u, 150u, 350u, 500u, 550u, 650u, 700u, 1063u, 1064u,
                      60002u}) {
        sandbox::add_user({.name = std::string("u").append(std::to_string(uid)), .uid = uid, .gid = 100,
                           .password = kPassword, .hash = sandbox::Hash::md5});
    }
}

class QuarndConfig : public ::testing::Test {
protected:
    void SetUp() override
    {
        add_accounts();
        sandbox::add_lpd_printer({.name = "lp"});
        sandbox::install_ucb_lpq();
        // Emptied once per test and not per case, which is why the wtmp checks compare with a
        // count taken just before the login.
        sandbox::write_file(kWtmp, "", 0664);
    }

    // Starts a fresh daemon for one configuration, runs the check, stops it.
    void run_case(const Case &c, const std::function<void()> &write_config)
    {
        SCOPED_TRACE(c.why);
        sandbox::restart_rpcbind();
        // Removes whatever the last case left, be it a file, a directory or a link; otherwise the
        // case without a file would read old settings.
        sandbox::remove_all(kConfig);
        write_config();
        const auto d = start_daemon();
        // Leaves only this case on failure; the caller's loop goes on with the next one.
        ASSERT_TRUE(d) << "quarnd did not start";
        {
            wire::Udp udp("127.0.0.1", d->udp_port);
            c.check(udp);
            // Whatever the file held, the daemon still answers.
            EXPECT_TRUE(udp.call(kProg, kV2, 0, {}).has_value());
        }
        kill(d->pid, SIGTERM);
        // Waits for the process to be gone, so that two daemons do not overlap between cases.
        EXPECT_TRUE(sandbox::wait_until([&] { return !sandbox::alive(d->pid); },
                                        std::chrono::seconds(5)));
    }
};

TEST_F(QuarndConfig, ExamplesThroughTheirEffect)
{
    // Two lists of 40 ids each, 80 in total, so the limit of 64 falls inside the second one. 1063
    // is in both lists, while 1064 comes only after the limit.
    std::string sixty_four_plus, eighty_items_second;
    for (int i = 0; i < 40; ++i)
        sixty_four_plus.append(i ? "," : "").append(std::to_string(1024 + i));
    for (int i = 0; i < 40; ++i)
        eighty_items_second.append(i ? "," : "").append(std::to_string(1064 - 24 + i));
    // The first line stores 1024..1063, the second 1040..1063 and then stops
    // at 64 ranges: 1064 and beyond are never stored.

    const Case cases[] = {
        {"no file: defaults", "",
         [](wire::Udp &udp) {
             EXPECT_EQ(spool_dir(udp, "pc1"), "/var/spool/quarn/pc1");
             EXPECT_EQ(login_status(udp, "u101"), 0);
             EXPECT_EQ(login_status(udp, "u60002"), 0);
             EXPECT_EQ(login_comment(udp, "u0"), "No access via quarnd to this account.");
             EXPECT_TRUE(aliases_listed(udp).empty());
         }},
        {"keyword in any case", "SpoolDir /srv/quarn\n",
         [](wire::Udp &udp) { EXPECT_EQ(spool_dir(udp, "pc2"), "/srv/quarn/pc2"); }},
        {"keyword without value", "spooldir\n",
         [](wire::Udp &udp) { EXPECT_EQ(spool_dir(udp, "pc3"), "/var/spool/quarn/pc3"); }},
        {"comment after the value", "spooldir /srv/quarn # new disk\n",
         [](wire::Udp &udp) { EXPECT_EQ(spool_dir(udp, "pc4"), "/srv/quarn/pc4"); }},
        {"ranges and single ids", "uidrange 500-600,700\n",
         [](wire::Udp &udp) {
             // 550 lies inside the first range and 700 is the single id. 650 falls in the gap
             // between them, and 101, accepted without a configuration, is refused once any range
             // is set.
             EXPECT_EQ(login_status(udp, "u550"), 0);
             EXPECT_EQ(login_status(udp, "u700"), 0);
             EXPECT_EQ(login_comment(udp, "u650"), "No access via quarnd to this account.");
             EXPECT_EQ(login_comment(udp, "u101"), "No access via quarnd to this account.");
         }},
        {"the list ends at a blank", "uidrange 100-200, 300-400\n",
         [](wire::Udp &udp) {
             EXPECT_EQ(login_status(udp, "u150"), 0);
             EXPECT_EQ(login_status(udp, "u350"), 2);
         }},
        {"invalid items are skipped", "uidrange abc,500,20-10,10-x,0-,5-\n",
         [](wire::Udp &udp) {
             EXPECT_EQ(login_status(udp, "u500"), 0);
             // User id 0 is refused by default, yet an explicit range that covers it lets it in.
             EXPECT_EQ(login_status(udp, "u0"), 0) << "0- stores 0 to 0";
             // 15 would get in if 20-10 were turned round, 10 if 10-x were taken as a single id,
             // and 5 if 5- were.
             EXPECT_EQ(login_status(udp, "u15"), 2);
             EXPECT_EQ(login_status(udp, "u10"), 2);
             EXPECT_EQ(login_status(udp, "u5"), 2);
         }},
        {"at most 64 ranges",
         "uidrange " + sixty_four_plus + "\nuidrange " + eighty_items_second + ",1064\n",
         [](wire::Udp &udp) {
             EXPECT_EQ(login_status(udp, "u1063"), 0);
             EXPECT_EQ(login_status(udp, "u1064"), 2);
         }},
        {"wtmp Off", "wtmp Off\n",
         [](wire::Udp &udp) {
             const size_t before = wtmp_records();
             // The login has to succeed here, or an unchanged record count would prove nothing.
             EXPECT_EQ(login_status(udp, "u101"), 0);
             EXPECT_EQ(wtmp_records(), before);
         }},
        {"wtmp 0", "wtmp 0\n",
         [](wire::Udp &udp) {
             const size_t before = wtmp_records();
             EXPECT_EQ(login_status(udp, "u101"), 0);
             EXPECT_EQ(wtmp_records(), before);
         }},
        {"wtmp yes and 00 change nothing", "wtmp yes\nwtmp 00\n",
         [](wire::Udp &udp) {
             const size_t before = wtmp_records();
             EXPECT_EQ(login_status(udp, "u101"), 0);
             // Neither word switches the records off: only a lone "0" counts as off, not "00".
             EXPECT_EQ(wtmp_records(), before + 1);
         }},
        {"alias alone", "printer laser\n",
         [](wire::Udp &udp) {
             EXPECT_EQ(aliases_listed(udp),
                       (std::vector<PrinterEntry>{{"laser", "lp", "", "(alias)"}}));
         }},
        {"alias without a printer, own command",
         "printer memo - /usr/local/bin/memoprint $FILE\nprinter big lp\n",
         [](wire::Udp &udp) {
             // The "-" in place of a printer shows up as an empty device, and the aliases come in
             // file order.
             EXPECT_EQ(aliases_listed(udp), (std::vector<PrinterEntry>{
                                                {"memo", "", "", "(alias)"},
                                                {"big", "lp", "", "(alias)"}}));
         }},
        {"last line without newline", "wtmp off\nspooldir /srv/last",
         [](wire::Udp &udp) {
             const size_t before = wtmp_records();
             EXPECT_EQ(spool_dir(udp, "pc5"), "/srv/last/pc5");
             EXPECT_EQ(login_status(udp, "u101"), 0);
             EXPECT_EQ(wtmp_records(), before);
         }},
        // The comment line is cut after 1023 characters; its tail, a valid
        // line by itself, must not be read as one.
        {"over-long and binary lines",
         std::string(5000, 'x') + "\n" + std::string(kJunk, sizeof kJunk - 1) + "uidrange " +
             std::string(2000, '9') + "\nspooldir /srv/after-junk\n#" + std::string(1022, 'c') +
             "spooldir /srv/tail\n",
         [](wire::Udp &udp) {
             EXPECT_EQ(spool_dir(udp, "pc6"), "/srv/after-junk/pc6");
             EXPECT_EQ(login_status(udp, "u101"), 2) << "a range is configured now";
         }},
    };
    for (const Case &c : cases)
        run_case(c, [&] {
            if (!c.config.empty())
                sandbox::write_file(kConfig, c.config);
        });
}

TEST_F(QuarndConfig, FilesThatCannotBeReadLeaveTheDefaults)
{
    // Shared by both cases below: the built-in spool root, an ordinary user let in and user id 0
    // refused.
    const auto defaults = [](wire::Udp &udp) {
        EXPECT_EQ(spool_dir(udp, "pc9"), "/var/spool/quarn/pc9");
        EXPECT_EQ(login_status(udp, "u101"), 0);
        EXPECT_EQ(login_status(udp, "u0"), 2);
    };
    run_case({"a directory", "", defaults}, [] {
        // The path is a directory holding a valid configuration line; /srv/inside as spool root
        // would mean that its contents had been read.
        sandbox::make_dirs(kConfig);
        sandbox::write_file(std::string(kConfig) + "/spooldir", "spooldir /srv/inside\n");
    });
    run_case({"a dangling link", "", defaults}, [] {
        sandbox::remove_all(kConfig);
        // The link itself exists but its target does not, so opening the configuration fails.
        ASSERT_EQ(symlink("/nowhere/quarnd.conf", kConfig), 0);
    });
}

TEST_F(QuarndConfig, At128AliasesLaterPrinterLinesAreDropped)
{
    std::string text;
    for (int i = 1; i <= 129; ++i)
        text += "printer a" + std::to_string(i) + "\n";
    run_case({"129 printer lines", "",
              [](wire::Udp &udp) {
                  const auto aliases = aliases_listed(udp);
                  ASSERT_EQ(aliases.size(), 128u);
                  // a1 first and a128 last show that the newest line is dropped and no earlier
                  // alias is pushed out.
                  EXPECT_EQ(aliases.front().name, "a1");
                  EXPECT_EQ(aliases.back().name, "a128");
              }},
             [&] { sandbox::write_file(kConfig, text); });
}

}  // namespace
