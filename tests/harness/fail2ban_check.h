// What the integration tests of the password guessing guard share: the
// daemon's lines in the form a log file holds them, Debian's fail2ban-regex
// run over them with a filter shipped in packaging/fail2ban, the CPU time a
// daemon has used, the median of reply times, and the run of a hundred
// wrong guesses from one address, and the reply times of an unknown
// account against a wrong password.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "rpc.h"
#include "sandbox.h"

namespace fail2ban_check {

// A captured syslog record as the system's syslog daemon writes it to its
// file: "Mmm dd hh:mm:ss HOST ident[pid]: text".
inline std::string syslog_file_line(const sandbox::LogRecord &r)
{
    std::string s = r.raw;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\0'))
        s.pop_back();
    const std::size_t close = s.find('>');
    if (!s.empty() && s[0] == '<' && close != std::string::npos)
        s.erase(0, close + 1);
    // glibc puts the time stamp first and no host name.
    if (s.size() > 16)
        s.insert(16, std::string(sandbox::kHostName) + " ");
    return s;
}

// A line that a daemon wrote to its output, as the journal (or a syslog
// daemon fed by it) shows it: time stamp, host, ident[pid]: line.
inline std::string journal_line(const std::string &ident, pid_t pid, const std::string &line)
{
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tm);
    return std::string(stamp) + " " + sandbox::kHostName + " " + ident + "[" +
           std::to_string(pid) + "]: " + line;
}

// Installs packaging/fail2ban/filter.d/FILTER.conf where fail2ban keeps its
// filters (beside the common.conf it includes; the sandbox's /etc is a copy)
// and runs fail2ban-regex over `lines`. Returns "ADDRESS LINE" for every line
// the filter matched, in order; `*ok` is false when fail2ban-regex failed.
inline std::vector<std::string> matches(const std::string &filter,
                                        const std::vector<std::string> &lines, bool *ok)
{
    const std::string source =
        sandbox::source_dir() + "/packaging/fail2ban/filter.d/" + filter + ".conf";
    const std::string installed = "/etc/fail2ban/filter.d/" + filter + ".conf";
    const auto text = sandbox::read_file(source);
    *ok = text.has_value() && sandbox::exists("/etc/fail2ban/filter.d/common.conf");
    if (!*ok)
        return {};
    sandbox::write_file(installed, *text);
    std::string log;
    for (const std::string &l : lines)
        log += l + "\n";
    const std::string log_path = "/tmp/fail2ban-input.log";
    sandbox::write_file(log_path, log);
    const sandbox::RunResult r = sandbox::run_command(
        {"/usr/bin/fail2ban-regex", "--raw", "-o", "<ip> <msg>", log_path, installed}, "",
        std::chrono::seconds(60));
    *ok = r.exit() == 0;
    std::vector<std::string> out;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty())
            out.push_back(line);
    return out;
}

// User and system CPU time of a process so far, in milliseconds.
inline double cpu_ms(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fields after the command name, which is in parentheses and may hold blanks.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string f;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14)
            utime = std::stol(f);
        if (i == 15)
            stime = std::stol(f);
    }
    return 1000.0 * static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

inline double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline double ms_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

// A hundred wrong guesses from one address: `between("before")`, five
// guesses that the daemon checks, then 95 in five blocks of 19 with
// `between("block N")` before each, the daemon's CPU time taken around the
// guesses only.  `guess(i, times)` sends guess i and adds its reply time.
struct GuessRun {
    std::vector<double> checked_ms, held_ms;
    double cpu_checked = 0, cpu_held = 0;
    std::chrono::steady_clock::time_point hold_start;
};

template <class Guess, class Between>
GuessRun hundred_guesses(pid_t daemon, Guess guess, Between between)
{
    GuessRun run;
    between("before");
    const double cpu_start = cpu_ms(daemon);
    for (int i = 0; i < 5; ++i)
        guess(i, &run.checked_ms);
    run.hold_start = std::chrono::steady_clock::now();
    run.cpu_checked = cpu_ms(daemon) - cpu_start;

    // The other address's calls between the blocks are left out of the CPU time.
    for (int block = 0; block < 5; ++block) {
        between("block " + std::to_string(block));
        const double before = cpu_ms(daemon);
        for (int i = 5 + block * 19; i < 5 + (block + 1) * 19; ++i)
            guess(i, &run.held_ms);
        run.cpu_held += cpu_ms(daemon) - before;
    }
    return run;
}

// The figures of a guessing run, printed by the test (never asserted).
inline void print_guess_run(const char *daemon, const GuessRun &run)
{
    std::printf("%s, 100 wrong guesses from one address: first 5 checked, median reply "
                "%.2f ms, daemon CPU %.0f ms; next 95 held back, median reply %.2f ms, daemon "
                "CPU %.0f ms\n",
                daemon, median(run.checked_ms), run.cpu_checked, median(run.held_ms),
                run.cpu_held);
}

// What a hundred-guesses run shows: the held-back guesses cost less CPU
// than the five checks (95 checks would cost some 19 times as much; a bound
// of once leaves room for any load), and `count` finds in the daemon's
// lines five failed checks, 96 throttled attempts (the 95 guesses and the
// right password during the hold) and one notice of the hold.
template <class Count>
void expect_guess_run(const GuessRun &run, Count count, const std::string &wrong_password,
                      const std::string &throttled, const std::string &held_back)
{
    EXPECT_LT(run.cpu_held, run.cpu_checked) << "the held-back guesses cost as much as checks";
    EXPECT_EQ(count(wrong_password), 5);
    EXPECT_EQ(count(throttled), 96);
    EXPECT_EQ(count(held_back), 1);
}

// Reply times of a wrong password for an unknown account against one for a
// real account, `tries` rounds of one each, alternating which goes first;
// each pair of rounds comes from an address of its own (127.0.1.100 on,
// added here), so that the guard holds nobody back.  `attempt(udp, unknown)`
// sends one try over `udp` and checks its reply; a fatal failure in it ends
// the run.
struct UnknownAgainstWrong {
    std::vector<double> unknown_ms, wrong_ms, ratios;
    double ratio = 0;   // median of the per-round ratios
};

template <class Attempt>
UnknownAgainstWrong unknown_against_wrong(uint16_t port, int tries, Attempt attempt)
{
    for (int i = 0; i < tries / 2; ++i)
        sandbox::add_address("127.0.1." + std::to_string(100 + i) + "/8");
    UnknownAgainstWrong t;
    for (int i = 0; i < tries; ++i) {
        wire::Udp udp("127.0.0.1", port, "127.0.1." + std::to_string(100 + i / 2));
        double times[2] = {0, 0};
        for (int k = 0; k < 2; ++k) {
            const bool unknown = (k == 0) == (i % 2 == 0);   // alternate the order
            const auto start = std::chrono::steady_clock::now();
            attempt(udp, unknown);
            times[unknown ? 0 : 1] = ms_since(start);
            if (::testing::Test::HasFatalFailure())
                return t;   // a missing reply ends the run, as it ends the test
        }
        t.unknown_ms.push_back(times[0]);
        t.wrong_ms.push_back(times[1]);
        t.ratios.push_back(times[0] / times[1]);
    }
    t.ratio = median(t.ratios);
    return t;
}

// Its figures, printed by the test: "DAEMON reply time ... unknown WHAT".
inline void print_unknown_against_wrong(const char *daemon, const char *what, int tries,
                                        const UnknownAgainstWrong &t)
{
    std::printf("%s reply time over %d tries each: unknown %s median %.2f ms, wrong "
                "password median %.2f ms, median of per-round ratios %.3f (%d cores)\n",
                daemon, tries, what, median(t.unknown_ms), median(t.wrong_ms), t.ratio,
                static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)));
}

}  // namespace fail2ban_check
