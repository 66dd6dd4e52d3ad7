// Counting a server's system calls per request with strace -c.
#include "bench_syscalls.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "sandbox.h"

namespace loadbench {

std::string syscalls_per_request(pid_t server, const Workload &w, double seconds, int window)
{
    using namespace std::chrono_literals;
    const std::string out = "/run/strace-" + std::to_string(server) + ".txt";
    sandbox::remove_all(out);
    const pid_t tracer = sandbox::spawn({"/usr/bin/strace", "-c", "-f", "-p", std::to_string(server), "-o", out});
    sandbox::wait_until(
        [&] {
            auto status = sandbox::read_file("/proc/" + std::to_string(server) + "/status");
            return status && status->find("TracerPid:\t0\n") == std::string::npos;
        },
        5s);
    std::this_thread::sleep_for(300ms);
    const Figures f = run_window(w, seconds, window);
    std::this_thread::sleep_for(100ms);
    ::kill(tracer, SIGINT);
    sandbox::wait_for(tracer, 20s);
    const std::string report = sandbox::read_file(out).value_or("");
    if (report.empty() || f.done <= 0)
        return "strace gave nothing";
    // Lines: % time, seconds, usecs/call, calls, [errors,] syscall.
    std::istringstream lines(report);
    std::string line;
    long total = 0;
    std::vector<std::pair<long, std::string>> by_calls;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::vector<std::string> t;
        for (std::string word; words >> word;)
            t.push_back(word);
        if (t.size() < 5 || t[0].find('.') == std::string::npos)
            continue;
        const long calls = std::atol(t[3].c_str());
        if (t.back() == "total")
            total = calls;
        else
            by_calls.emplace_back(calls, t.back());
    }
    std::sort(by_calls.rbegin(), by_calls.rend());
    char buffer[160];
    std::snprintf(buffer, sizeof buffer, "%.2f per request (", double(total) / double(f.done));
    std::string text = buffer;
    for (size_t i = 0; i < by_calls.size(); ++i) {
        std::snprintf(buffer, sizeof buffer, "%s%s %.2f", i ? ", " : "", by_calls[i].second.c_str(),
                      double(by_calls[i].first) / double(f.done));
        text += buffer;
    }
    return text + ")";
}

} // namespace loadbench
