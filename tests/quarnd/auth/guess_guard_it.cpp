// quarnd's guard against password guessing, through the wire: a guessing
// address is held back and then let in again, another address is not
// affected, every failed login leaves one line in the system log that
// Debian's fail2ban-regex matches with the shipped filter, and an unknown
// account is refused in the time a wrong password takes. Accounts carry
// hashes made by the system's crypt with its default method.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fail2ban_check.h"
#include "quarnd_client.h"

using namespace quarnd_client;
using fail2ban_check::median;
using fail2ban_check::ms_since;
using sandbox::Hash;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kPassword = "Guess-Me 41";
const std::string kOtherPassword = "Not-Guessed 8";

Daemon started()
{
    const auto d = start_daemon();
    if (!d) {
        ADD_FAILURE() << "quarnd did not start";
        return {};
    }
    return *d;
}

std::vector<std::string> quarnd_texts()
{
    std::vector<std::string> out;
    for (const sandbox::LogRecord &r : sandbox::syslog_records("quarnd"))
        out.push_back(r.text);
    return out;
}

long count_text(const std::string &text)
{
    long n = 0;
    for (const std::string &t : quarnd_texts())
        n += t == text ? 1 : 0;
    return n;
}

std::string failed_line(const std::string &from, const std::string &kind)
{
    return "rpc.quarnd: login from " + from + " failed: " + kind;
}

// 100 wrong passwords from one address: the first five are checked, the rest
// are refused without crypt (the daemon's CPU time shows it), and so is the
// right password until the hold ends; afterwards it is accepted. A second
// address logs in throughout.
TEST(QuarndGuessing, HundredWrongGuessesFromOneAddress)
{
    sandbox::add_user({.name = "target", .uid = 5001, .gid = 5001, .password = kPassword,
                       .hash = Hash::yescrypt});
    sandbox::add_user({.name = "bystander", .uid = 5002, .gid = 5002, .password = kOtherPassword,
                       .hash = Hash::yescrypt});
    sandbox::add_address("127.0.0.2/8");
    sandbox::add_address("127.0.0.3/8");
    // A hold long enough for 95 quick refusals on a loaded machine, short
    // enough to wait for.
    constexpr int kHoldSeconds = 10;
    sandbox::write_file("/etc/quarnd.conf", "guessbackoff " + std::to_string(kHoldSeconds) + "\n");
    const Daemon d = started();
    wire::Udp guesser("127.0.0.1", d.udp_port, "127.0.0.2");
    wire::Udp other("127.0.0.1", d.udp_port, "127.0.0.3");
    ASSERT_TRUE(guesser.ok() && other.ok());

    auto other_logs_in = [&](const std::string &when) {
        const auto r = login_v1(other, "bystander", kOtherPassword);
        ASSERT_TRUE(r) << when;
        EXPECT_EQ(r->status, 0) << when;
        EXPECT_EQ(r->uid, 5002u) << when;
    };
    auto guess = [&](int i, std::vector<double> *times) {
        const std::string wrong = "guess number " + std::to_string(i);
        const auto start = Clock::now();
        const auto r = (i % 2) ? login_v1(guesser, "target", wrong) : std::optional<LoginV1>();
        const auto r2 = (i % 2) ? std::optional<LoginV2>() : login_v2(guesser, "target", wrong);
        times->push_back(ms_since(start));
        if (i % 2) {
            ASSERT_TRUE(r) << i;
            EXPECT_EQ(r->status, 2) << i;
            EXPECT_EQ(r->uid, kFailedId) << i;
        } else {
            ASSERT_TRUE(r2) << i;
            EXPECT_EQ(r2->status, 2) << i;
            EXPECT_EQ(r2->uid, kFailedId) << i;
            EXPECT_EQ(r2->comment, "No comment") << i;
        }
    };

    const fail2ban_check::GuessRun run = fail2ban_check::hundred_guesses(d.pid, guess, other_logs_in);
    ASSERT_LT(ms_since(run.hold_start), kHoldSeconds * 1000.0) << "the guesses outlasted the hold";

    // The right password is refused while the hold lasts ...
    const auto refused = login_v2(guesser, "target", kPassword);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 2);
    EXPECT_EQ(refused->uid, kFailedId);
    EXPECT_EQ(refused->comment, "No comment");
    other_logs_in("during the hold");

    // ... and accepted once it is over.
    std::this_thread::sleep_until(run.hold_start + std::chrono::seconds(kHoldSeconds) +
                                  std::chrono::milliseconds(300));
    const auto accepted = login_v2(guesser, "target", kPassword);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->status, 0);
    EXPECT_EQ(accepted->uid, 5001u);
    other_logs_in("after");

    fail2ban_check::print_guess_run("quarnd", run);
    fail2ban_check::expect_guess_run(
        run, count_text, failed_line("127.0.0.2", "wrong password"),
        failed_line("127.0.0.2", "throttled"),
        "rpc.quarnd: logins from 127.0.0.2 held back for " + std::to_string(kHoldSeconds) + " s");
    for (const std::string &t : quarnd_texts())
        EXPECT_EQ(t.find("127.0.0.3"), std::string::npos) << t;
}

// One failed login of each kind, each from an address of its own, and a
// hold: the lines the daemon logs, with the facility and priority of its
// other messages, name neither the user nor the password, and the shipped
// fail2ban filter matches exactly the failures.
TEST(QuarndGuessing, EachKindOfFailureIsLoggedAndMatchedByTheFilter)
{
    const long today = sandbox::today_days();
    sandbox::add_user({.name = "okuser", .uid = 5101, .gid = 5101, .password = kPassword});
    sandbox::add_user({.name = "expireduser", .uid = 5102, .gid = 5102, .password = kPassword,
                       .expire_day = today - 2});
    sandbox::add_user({.name = "falseshelluser", .uid = 5103, .gid = 5103,
                       .password = kPassword, .shell = "/bin/false"});
    for (int host = 10; host <= 15; ++host)
        sandbox::add_address("127.0.0." + std::to_string(host) + "/8");
    const Daemon d = started();

    struct Attempt {
        std::string from;
        int version;
        std::string name, password;
        std::string kind;   // of the logged failure; empty: a success
    } attempts[] = {
        {"127.0.0.10", 1, "okuser", kPassword, ""},
        {"127.0.0.10", 2, "No-Such-User-7", "Typed-Secret 1", "unknown account"},
        {"127.0.0.11", 1, "okuser", "Typed-Secret 2", "wrong password"},
        {"127.0.0.11", 2, "okuser", "", "wrong password"},
        {"127.0.0.12", 2, "expireduser", kPassword, "refused by a rule"},
        {"127.0.0.13", 1, "falseshelluser", kPassword, "refused by a rule"},
        // A password typed into the name field.
        {"127.0.0.14", 2, "Typed-Secret 3", "", "unknown account"},
    };
    std::vector<std::string> expected;
    for (const Attempt &a : attempts) {
        wire::Udp udp("127.0.0.1", d.udp_port, a.from);
        const int32_t status = a.version == 1 ? login_v1(udp, a.name, a.password).value().status
                                              : login_v2(udp, a.name, a.password).value().status;
        EXPECT_EQ(status, a.kind.empty() ? 0 : 2) << a.name;
        if (!a.kind.empty())
            expected.push_back(failed_line(a.from, a.kind));
    }
    // Five wrong passwords hold 127.0.0.15 back; the sixth is throttled.
    wire::Udp held("127.0.0.1", d.udp_port, "127.0.0.15");
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(login_v1(held, "okuser", "Typed-Secret 4").value().status, 2);
    // Held back, a login is answered as it would be refused otherwise, the
    // account's message included.
    const LoginV2 expired = login_v2(held, "expireduser", kPassword).value();
    EXPECT_EQ(expired.status, 2);
    EXPECT_EQ(expired.uid, kFailedId);
    EXPECT_EQ(expired.comment, "This account may no longer be used.");
    for (int i = 0; i < 5; ++i)
        expected.push_back(failed_line("127.0.0.15", "wrong password"));
    expected.push_back("rpc.quarnd: logins from 127.0.0.15 held back for 30 s");
    expected.push_back(failed_line("127.0.0.15", "throttled"));
    expected.push_back(failed_line("127.0.0.15", "throttled"));

    const std::vector<sandbox::LogRecord> records = sandbox::syslog_records("quarnd");
    std::vector<std::string> texts, lines;
    for (const sandbox::LogRecord &r : records) {
        texts.push_back(r.text);
        lines.push_back(fail2ban_check::syslog_file_line(r));
        // LOG_DAEMON, LOG_ERR, as every message of the daemon.
        EXPECT_EQ(r.facility(), 3) << r.raw;
        EXPECT_EQ(r.severity(), 3) << r.raw;
        for (const char *secret : {"okuser", "expireduser", "falseshelluser", "No-Such-User",
                                   "Typed-Secret", kPassword.c_str()})
            EXPECT_EQ(r.raw.find(secret), std::string::npos) << r.raw;
    }
    EXPECT_EQ(texts, expected);

    bool ran = false;
    const std::vector<std::string> matched = fail2ban_check::matches("quarnd", lines, &ran);
    ASSERT_TRUE(ran) << "fail2ban-regex did not run";
    std::vector<std::string> want;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::string prefix = "rpc.quarnd: login from ";
        if (texts[i].rfind(prefix, 0) == 0) {
            const std::string address = texts[i].substr(prefix.size(),
                                                         texts[i].find(' ', prefix.size()) -
                                                             prefix.size());
            want.push_back(address + " " + lines[i]);
        }
    }
    EXPECT_EQ(want.size(), 13u);
    EXPECT_EQ(matched, want);
}

// Reply time of an unknown account against a wrong password for a real one
// (hashed with the host's default method), 200 tries each, alternating,
// each pair from an address of its own so that the guard holds nobody back.
TEST(QuarndGuessing, UnknownAccountTakesAsLongAsAWrongPassword)
{
    sandbox::add_user({.name = "realuser", .uid = 5201, .gid = 5201, .password = kPassword,
                       .hash = Hash::yescrypt});
    constexpr int kTries = 200;
    const Daemon d = started();
    const fail2ban_check::UnknownAgainstWrong t = fail2ban_check::unknown_against_wrong(
        d.udp_port, kTries, [](wire::Udp &udp, bool unknown) {
            const auto r = login_v1(udp, unknown ? "nobody-here" : "realuser", "wrong guess");
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 2);
        });
    if (HasFatalFailure())
        return;
    fail2ban_check::print_unknown_against_wrong("quarnd", "account", kTries, t);
    // Without the dummy check an unknown account is answered some 100 times
    // faster; the bound only catches that.
    EXPECT_GT(t.ratio, 0.5);
    EXPECT_LT(t.ratio, 2.0);
    EXPECT_EQ(count_text(failed_line("127.0.1.100", "unknown account")), 2);
}

}  // namespace
