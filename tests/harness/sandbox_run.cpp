// sandbox-run: runs a command inside a fresh sandbox (private namespaces,
// overlays, rpcbind, syslog capture) and exits with its status.
//   sandbox-run [--syslog] command [args...]
// With --syslog the captured system log is printed when the command ends.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sandbox.h"

int main(int argc, char **argv) {
    int first = 1;
    bool show_syslog = false;
    if (first < argc && std::strcmp(argv[first], "--syslog") == 0) {
        show_syslog = true;
        ++first;
    }
    if (first < argc && std::strcmp(argv[first], "--") == 0) ++first;
    if (first >= argc) {
        std::fprintf(stderr, "usage: sandbox-run [--syslog] command [args...]\n");
        return 2;
    }
    return sandbox::run([&] {
        std::fflush(stdout);
        pid_t pid = fork();
        if (pid == 0) {
            execvp(argv[first], argv + first);
            std::fprintf(stderr, "sandbox-run: %s: %s\n", argv[first], std::strerror(errno));
            _exit(127);
        }
        int st = 0;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        if (show_syslog) {
            std::printf("---- system log ----\n");
            for (const auto &r : sandbox::syslog_records())
                std::printf("<%d> %s[%d]: %s\n", r.priority, r.ident.c_str(), static_cast<int>(r.pid), r.text.c_str());
        }
        std::fflush(stdout);
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    });
}
