// The loop of nfs2d: one poll over the MOUNT and TCP sockets, the pool's
// descriptor and the signals' pipe, and the signal work done between two
// turns; the NFS UDP socket has servers of its own (udp_servers.h).
#include "service_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <rpc/rpc.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "dispatch.h"
#include "handles.h"
#include "hot_objects.h"
#include "open_handles.h"
#include "log.h"
#include "tcp_connections.h"
#include "udp_servers.h"
#include "udp_transport.h"
#include "work_pool.h"

namespace {

// Runs the daemon's main loop and the signal handling around it. The handlers only set a flag and
// write a byte to a pipe; serve_forever acts on the flags between two polls. Each turn builds the
// poll set anew, sleeps, then handles finished work, input, output and expiry, holding
// loop_state_lock for all but the sleep and the stop test. install_signals has to run before
// serve_forever, which polls the pipe it creates.
volatile std::sig_atomic_t stop_wanted = 0;
volatile std::sig_atomic_t reload_wanted = 0;
int wake_pipe[2] = {-1, -1};

void wake()
{
    const char byte = 0;
    const ssize_t n = write(wake_pipe[1], &byte, 1);
    (void)n;   // a full pipe wakes the loop all the same
}

extern "C" void on_stop(int)
{
    // Set before the wake-up, so that a loop woken by the byte finds the flag.
    stop_wanted = 1;
    wake();
}

extern "C" void on_reload(int)
{
    reload_wanted = 1;
    wake();
}

} // namespace

void install_signals()
{
    // Created before the handlers, which write to it. Non-blocking matters at both ends: a handler
    // must not hang on a full pipe, and drain_pipe stops when read fails on an empty one.
    if (pipe2(wake_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        log_message(LOG_ERR, "cannot create the signal pipe: %m");
        std::exit(1);
    }
    struct sigaction a {};
    sigemptyset(&a.sa_mask);
    a.sa_flags = SA_RESTART;
    a.sa_handler = on_stop;
    sigaction(SIGTERM, &a, nullptr);
    sigaction(SIGINT, &a, nullptr);
    a.sa_handler = on_reload;
    sigaction(SIGHUP, &a, nullptr);
    a.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &a, nullptr);
}

namespace {

void drain_pipe()
{
    char buffer[64];
    while (read(wake_pipe[0], buffer, sizeof buffer) > 0) {
    }
}

long long now_seconds()
{
    timespec t{};
    // Monotonic, so a change of the wall clock does not disturb the sweep interval.
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec;
}

// Seconds between two sweeps of idle TCP connections.
constexpr int sweep_interval = 10;

} // namespace

bool load_exports(const char *file, bool announce)
{
    std::vector<std::string> messages;
    std::string error;
    std::shared_ptr<export_table> table = read_exports(file, messages, error);
    for (const std::string &m : messages)
        log_message(LOG_WARNING, "%s", m.c_str());
    if (table == nullptr) {
        log_message(LOG_ERR, "%s", error.c_str());
        return false;
    }
    std::string clash;
    // Each pass that continues removes one entry, so the loop ends. With the paths /a, /b, /a and
    // the clash /a, the search leaves drop at 2, the last match; drop equal to the size means no
    // match.
    while (!tag_exports(*table, clash)) {
        // The later of two paths whose tags would clash is dropped.
        std::size_t drop = table->entries.size();
        for (std::size_t i = 0; i < table->entries.size(); ++i)
            if (table->entries[i].path == clash)
                drop = i;
        if (drop == table->entries.size())
            break;
        log_message(LOG_WARNING, "%s: export %s skipped: its handles would clash with another export's", file,
                    clash.c_str());
        if (table->entries[drop].root_fd >= 0)
            close(table->entries[drop].root_fd);
        table->entries.erase(table->entries.begin() + static_cast<std::ptrdiff_t>(drop));
    }
    // Put in place only now, so that no request runs against a table still being tagged.
    replace_exports(table);
    if (announce)
        log_message(LOG_INFO, "%s read again: %zu export%s", file, table->entries.size(),
                    table->entries.size() == 1 ? "" : "s");
    return true;
}

void serve_forever(const char *exports_file, int nfs_udp, int mount_udp)
{
    std::vector<pollfd> fds;
    long long last_sweep = now_seconds();
    start_udp_servers(nfs_udp, udp_server_count(pool_default_workers()));
    std::unique_lock<std::mutex> turn(loop_state_lock(), std::defer_lock);
    for (;;) {
        // A signal that arrives after this test is not lost: its byte stays in the pipe and ends
        // the next poll at once.
        if (stop_wanted) {
            stop_udp_servers();
            unregister_programs();
            log_message(LOG_INFO, "stopped by a signal; registrations withdrawn");
            // Workers may still be in a request: no static object is
            // destroyed under them.
            std::fflush(nullptr);
            std::_Exit(0);
        }
        turn.lock();
        if (reload_wanted) {
            // Cleared before the reading, so a SIGHUP that comes during it causes another reading
            // on a later turn.
            reload_wanted = 0;
            if (!load_exports(exports_file, true))
                log_message(LOG_ERR, "%s could not be read again; the exports stay as they were", exports_file);
        }

        fds.clear();
        // A placeholder, so that the others keep their places.
        fds.push_back({-1, 0, 0});
        fds.push_back({mount_udp, POLLIN, 0});
        fds.push_back({dispatch_done_descriptor(), POLLIN, 0});
        fds.push_back({wake_pipe[0], POLLIN, 0});
        // The four places before this are tested by index below; the entries from 4 on belong to
        // the TCP code.
        const std::size_t tcp_from = fds.size();
        bool tcp_ready = false;
        tcp_poll_set(fds, tcp_ready);
        // Kept descriptors are closed within a second of their time.
        const int wait = tcp_ready ? 0 : handles_kept() ? 1000 : sweep_interval * 1000;
        turn.unlock();
        const int n = poll(fds.data(), fds.size(), wait);
        if (n < 0 && errno != EINTR) {
            log_message(LOG_ERR, "poll failed: %m");
            std::exit(1);
        }
        turn.lock();
        // tcp_ready counts even when n is 0, because complete records may lie in memory, where
        // poll cannot see them. Finished work is taken before new input, and dispatch_submit
        // follows the input so that the calls of one round can go over together.
        if (n > 0 || tcp_ready) {
            if (fds[2].revents != 0)
                dispatch_take_done();
            if (fds[1].revents != 0)
                svc_getreq_common(mount_udp);
            if (fds[3].revents != 0)
                drain_pipe();
            tcp_events(fds.data() + tcp_from, fds.size() - tcp_from);
            dispatch_submit();
            udp_flush_replies();
        }
        close_expired_handles(coarse_now_ms(), n == 0 ? open_handle_entries : 8);
        const long long now = now_seconds();
        if (now - last_sweep >= sweep_interval) {
            last_sweep = now;
            tcp_sweep();
        }
        turn.unlock();
    }
}
