// selkd's guard against password guessing, through the wire: a guessing
// address is held back for the built-in 30 seconds and then let in again,
// another address is not affected, every failed authentication leaves one
// line on the daemon's output that Debian's fail2ban-regex matches with the
// shipped filter, and an unknown user is refused in the time a wrong
// password takes.  Accounts are the fixture's, with hashes made by the
// system's crypt (bob's with the host's default method).
//
// The hold is waited out at its real, built-in length: selkd takes its
// limits from the build only, and the test runs the daemon as installed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "auth_it_support.h"
#include "fail2ban_check.h"
#include "sandbox.h"
#include "selkd_settings.h"
#include "selkd_support.h"

using namespace auth_it;
using fail2ban_check::median;
using fail2ban_check::ms_since;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kOwn = sandbox::kHostAddress;

class SelkdGuessing : public testing::Test {
protected:
    void SetUp() override
    {
        write_fixture();
        sandbox::write_file("/etc/printcap", "lp:\\\n\t:sd=/var/spool/lpd/lp:\n");
        mountd = selkd_test::start_mount_standin({});
        ASSERT_GT(mountd.pid, 0);
        d = selkd_test::start_selkd({selkd_test::kSpool});
        ASSERT_EQ(d.status, 0) << d.out << d.err;
        ASSERT_TRUE(d.registered) << d.out << d.err;
    }
    void TearDown() override { selkd_test::stop_selkd(d); }

    AuthResult auth_from(const std::string &from, const std::string &user,
                         const std::string &password, const std::string &server = kOwn)
    {
        wire::Udp udp("127.0.0.1", d.port, from);
        return parse_auth(udp.call(selkd_test::kProgram, selkd_test::kVersion, 3,
                                   auth_args(ip(server), 1, "lpt1", credentials(user, password))));
    }

    std::vector<std::string> output_lines() const
    {
        std::vector<std::string> out;
        std::istringstream in(d.output());
        std::string line;
        while (std::getline(in, line))
            out.push_back(line);
        return out;
    }

    long count_line(const std::string &line) const
    {
        long n = 0;
        for (const std::string &l : output_lines())
            n += l == line ? 1 : 0;
        return n;
    }

    selkd_test::MountStandin mountd;
    selkd_test::Selkd d;
};

std::string failed_line(const std::string &from, const std::string &kind)
{
    return "selkd: [proc_auth] authentication from " + from + " failed: " + kind;
}

// 100 wrong passwords from one address: the first five are checked, the rest
// are refused without crypt (the daemon's CPU time shows it), and so is the
// right password until the hold ends; afterwards it is accepted.  A second
// address authenticates throughout.
TEST_F(SelkdGuessing, HundredWrongGuessesFromOneAddress)
{
    ASSERT_EQ(SELKD_GUESS_FAILURES, 5) << "the test follows the default limits";
    constexpr int kHoldSeconds = SELKD_GUESS_BACKOFF;
    sandbox::add_address("127.0.0.2/8");
    sandbox::add_address("127.0.0.3/8");
    wire::Udp guesser("127.0.0.1", d.port, "127.0.0.2");
    ASSERT_TRUE(guesser.ok());

    auto other_authenticates = [&](const std::string &when) {
        const AuthResult r = auth_from("127.0.0.3", "alice", kAlicePassword);
        EXPECT_EQ(r.status, 0) << when;
        EXPECT_EQ(r.uid, 2001) << when;
    };
    auto guess = [&](int i, std::vector<double> *times) {
        const auto start = Clock::now();
        const AuthResult r = parse_auth(
            guesser.call(selkd_test::kProgram, selkd_test::kVersion, 3,
                         auth_args(ip(kOwn), 1, "lpt1",
                                   credentials("bob", "guess number " + std::to_string(i)))));
        times->push_back(ms_since(start));
        ASSERT_TRUE(r.answered) << i;
        EXPECT_TRUE(r.well_formed) << i;
        EXPECT_EQ(r.status, 1) << i;
    };

    const fail2ban_check::GuessRun run = fail2ban_check::hundred_guesses(d.daemon, guess, other_authenticates);
    ASSERT_LT(ms_since(run.hold_start), kHoldSeconds * 1000.0) << "the guesses outlasted the hold";

    // The right password is refused while the hold lasts ...
    EXPECT_EQ(auth_from("127.0.0.2", "bob", kBobPassword).status, 1);
    other_authenticates("during the hold");

    // ... and accepted once it is over.
    std::this_thread::sleep_until(run.hold_start + std::chrono::seconds(kHoldSeconds) +
                                  std::chrono::milliseconds(300));
    const AuthResult accepted = auth_from("127.0.0.2", "bob", kBobPassword);
    EXPECT_EQ(accepted.status, 0);
    EXPECT_EQ(accepted.uid, 2002);
    other_authenticates("after");

    fail2ban_check::print_guess_run("selkd", run);
    fail2ban_check::expect_guess_run(
        run, [&](const std::string &line) { return count_line(line); },
        failed_line("127.0.0.2", "wrong password"), failed_line("127.0.0.2", "throttled"),
        "selkd: [proc_auth] authentications from 127.0.0.2 held back for " +
            std::to_string(kHoldSeconds) + " s");
    EXPECT_EQ(d.output().find("127.0.0.3"), std::string::npos) << d.output();
}

// One failed authentication of each kind, each from an address of its own,
// and a hold, with no -d option: the lines are written all the same, name
// neither the user nor the password, and the shipped fail2ban filter
// matches exactly the failures.
TEST_F(SelkdGuessing, EachKindOfFailureIsWrittenAndMatchedByTheFilter)
{
    for (int host = 10; host <= 15; ++host)
        sandbox::add_address("127.0.0." + std::to_string(host) + "/8");
    struct Attempt {
        std::string from;
        std::string user, password;
        std::string server;
        std::int32_t status;
        std::string kind;   // of the failure written; empty: none
    } attempts[] = {
        {"127.0.0.10", "alice", kAlicePassword, kOwn, 0, ""},
        {"127.0.0.10", "No-Such-User-7", "Typed-Secret 1", kOwn, 1, "unknown account"},
        {"127.0.0.11", "alice", "Typed-Secret 2", kOwn, 1, "wrong password"},
        {"127.0.0.11", "alice", "", kOwn, 1, "wrong password"},
        // Naming a server address that is not the daemon's own.
        {"127.0.0.12", "alice", kAlicePassword, "127.0.0.1", 1, "refused by a rule"},
        // A password typed into the name field.
        {"127.0.0.13", "Typed-Secret 3", "", kOwn, 1, "unknown account"},
    };
    std::vector<std::string> expected;
    for (const Attempt &a : attempts) {
        EXPECT_EQ(auth_from(a.from, a.user, a.password, a.server).status, a.status) << a.user;
        if (!a.kind.empty())
            expected.push_back(failed_line(a.from, a.kind));
    }
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(auth_from("127.0.0.15", "alice", "Typed-Secret 4").status, 1);
    for (int i = 0; i < 5; ++i)
        expected.push_back(failed_line("127.0.0.15", "wrong password"));
    expected.push_back("selkd: [proc_auth] authentications from 127.0.0.15 held back for " +
                       std::to_string(SELKD_GUESS_BACKOFF) + " s");
    expected.push_back(failed_line("127.0.0.15", "throttled"));
    ASSERT_TRUE(d.wait_output(expected.back()));

    const std::vector<std::string> written = output_lines();
    EXPECT_EQ(written, expected);
    for (const std::string &l : written)
        for (const char *secret : {"alice", "No-Such-User", "Typed-Secret", kAlicePassword})
            EXPECT_EQ(l.find(secret), std::string::npos) << l;

    std::vector<std::string> lines, want;
    for (const std::string &l : written) {
        lines.push_back(fail2ban_check::journal_line("selkd", d.daemon, l));
        const std::string prefix = "selkd: [proc_auth] authentication from ";
        if (l.rfind(prefix, 0) == 0)
            want.push_back(l.substr(prefix.size(), l.find(' ', prefix.size()) - prefix.size()) +
                           " " + lines.back());
    }
    bool ran = false;
    const std::vector<std::string> matched = fail2ban_check::matches("selkd", lines, &ran);
    ASSERT_TRUE(ran) << "fail2ban-regex did not run";
    EXPECT_EQ(want.size(), 11u);
    EXPECT_EQ(matched, want);
}

// Reply time of an unknown user against a wrong password for a real one
// (bob, hashed with the host's default method), 200 tries each,
// alternating, each pair of rounds from an address of its own.
TEST_F(SelkdGuessing, UnknownUserTakesAsLongAsAWrongPassword)
{
    constexpr int kTries = 200;
    const fail2ban_check::UnknownAgainstWrong t = fail2ban_check::unknown_against_wrong(
        d.port, kTries, [](wire::Udp &udp, bool unknown) {
            const AuthResult r = parse_auth(
                udp.call(selkd_test::kProgram, selkd_test::kVersion, 3,
                         auth_args(ip(kOwn), 1, "lpt1",
                                   credentials(unknown ? "nobody-here" : "bob", "wrong guess"))));
            ASSERT_EQ(r.status, 1);
        });
    if (HasFatalFailure())
        return;
    fail2ban_check::print_unknown_against_wrong("selkd", "user", kTries, t);
    // Without the dummy check an unknown user is answered some 100 times
    // faster; the bound only catches that.
    EXPECT_GT(t.ratio, 0.5);
    EXPECT_LT(t.ratio, 2.0);
}

} // namespace
