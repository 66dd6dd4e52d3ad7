// What the integration tests of the password guessing guard share: the
// daemon's lines in the form a log file holds them, Debian's fail2ban-regex
// run over them with a filter shipped in packaging/fail2ban, the CPU time a
// daemon has used, and the median of reply times.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

}  // namespace fail2ban_check
