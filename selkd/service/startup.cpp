// Start-up of selkd: the option scan, the own host, the spool area's handle,
// detaching, the tables, registration, the signal handlers and the service
// loop.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "datagrams.h"
#include "pending.h"
#include "selkd_common.h"
#include "selkd_settings.h"
#include "service.h"
#include "service_notify.h"

spool_handle_reply_record spool_handle_reply;

namespace {

// Work that signal handlers leave to the service loop.
volatile sig_atomic_t termination_wanted = 0;
volatile sig_atomic_t children_ended = 0;

extern "C" void on_termination_signal(int)
{
    termination_wanted = 1;
    wake_service_loop();
}

extern "C" void on_child_signal(int)
{
    children_ended = 1;
    wake_service_loop();
}

} // namespace

void usage(const char *invoked_as)
{
    selkd_print("usage : %s [-A] [-d] [-s file] spool_area_mount_point\n",
                invoked_as ? invoked_as : "selkd");
    selkd_exit(1);
}

const char *scan_options(int argc, char **argv)
{
    int i = 1;
    for (; i < argc; ++i) {
        const char *arg = argv[i];
        if (std::strcmp(arg, "-A") == 0) {
            allow_any_address = true;
        } else if (std::strcmp(arg, "-d") == 0) {
            ++trace_level;
        } else if (std::strcmp(arg, "-s") == 0) {
            // The file must be followed by at least the mount point; the
            // file is read at once, at the trace level reached so far.
            if (i + 2 >= argc) return nullptr;
            read_ips(argv[++i]);
            use_access_table = true;
        } else {
            break;
        }
    }
    if (argc - i != 1) return nullptr;
    return argv[i];
}

bool make_spool_dir(const char *mount_point)
{
    std::size_t length = std::strlen(mount_point);
    if (length > 0 && mount_point[length - 1] == '/') --length;
    if (length >= sizeof spool_dir) return false;
    std::memcpy(spool_dir, mount_point, length);
    spool_dir[length] = '\0';
    return true;
}

void terminate_service()
{
    if (trace_level >= 1) std::fflush(stdout);
    pmap_unset(selkd_program, selkd_version);
    selkd_exit(1);
}

void free_child()
{
    SELKD_TRACE(1, "selkd: [free_child] called\n");
    // Every child that has ended, so that none is left a zombie when two
    // end before the loop gets here.
    pid_t child;
    while ((child = waitpid(-1, nullptr, WNOHANG)) > 0) {
        lock_dump_writer_ended(child);
        print_job_ended(child);
    }
}

void install_signal_handlers()
{
    wake_descriptor();   // the pipe exists before any handler can use it

    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    action.sa_handler = on_termination_signal;
    for (int signal_number : {SIGHUP, SIGINT, SIGQUIT, SIGABRT, SIGTERM})
        sigaction(signal_number, &action, nullptr);

    action.sa_handler = on_child_signal;
    action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigaction(SIGCHLD, &action, nullptr);
}

void serve_requests(int service_socket)
{
    int wake = wake_descriptor();
    std::vector<pollfd> watched;
    for (;;) {
        // Between two requests: what the signal handlers asked for.
        if (termination_wanted) terminate_service();
        if (children_ended) {
            children_ended = 0;
            free_child();
        }
        lock_dump_if_requested();

        // Datagrams read with the last one are served before waiting again,
        // one at a time, with the work above between them.
        if (service_socket >= 0 && datagrams_held()) {
            svc_getreq_common(service_socket);
            continue;
        }

        // The wait is a poll: it reports every descriptor whatever its
        // number, and ThreadSanitizer's runtime sees a thread blocked in it
        // (it does not see one blocked in select, and would hold a
        // termination signal back until the next request arrived).
        watched.clear();
        for (int fd = 0; fd <= svc_maxfd && fd < FD_SETSIZE; ++fd)
            if (FD_ISSET(fd, &svc_fdset)) watched.push_back({fd, POLLIN, 0});
        const std::size_t transports = watched.size();
        if (wake >= 0) watched.push_back({wake, POLLIN, 0});
        // Requests whose slow work is done are answered between requests.
        const int done = pending_descriptor();
        if (done >= 0) watched.push_back({done, POLLIN, 0});
        int ready = poll(watched.data(), watched.size(), -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (std::size_t i = transports; i < watched.size(); ++i) {
            if (watched[i].revents == 0) continue;
            if (watched[i].fd == wake) drain_wake_descriptor();
            else finish_pending();
        }
        for (std::size_t i = 0; i < transports; ++i) {
            // A closed descriptor would make every wait fail at once, as
            // select does: the loop returns.
            if (watched[i].revents & POLLNVAL) return;
            if (watched[i].revents != 0) svc_getreq_common(watched[i].fd);
        }
    }
}

namespace {

// Step 5: the parent ends, the child goes on without the terminal.
void detach()
{
    std::fflush(stdout);
    pid_t child = fork();
    if (child < 0) {
        selkd_print("selkd: [main] cannot detach, fork failed: %s\n", std::strerror(errno));
        selkd_exit(1);
    }
    if (child > 0) _exit(0);

    // Output from here on goes where standard input pointed at start.
    dup2(0, 1);
    dup2(0, 2);
    int tty = open(SELKD_TTY, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty >= 0) {
        ioctl(tty, TIOCNOTTY, 0);
        close(tty);
    }
    setpgid(0, 0);
}

} // namespace

void selkd_main(int argc, char **argv)
{
    // Each line is written out when it is complete: the daemon's output is
    // read by people and tools while it runs.
    setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    const char *invoked_as = argc > 0 ? argv[0] : nullptr;

    // 1. Options (the -s file is read during the scan).
    trace_level = 0;
    const char *mount_point = scan_options(argc, argv);
    if (!mount_point) usage(invoked_as);
    // The spool directory must hold the whole mount point; refused here,
    // before anything is asked of the host.
    if (!make_spool_dir(mount_point)) {
        selkd_print("selkd: Spool area mount point %s is too long (at most %d characters).\n",
                    mount_point, spool_dir_size - 1);
        selkd_exit(1);
    }

    // 2. Share and lock tables.
    init_locks();

    // 3. Own host name and address.
    if (gethostname(own_host_name, sizeof own_host_name) != 0)
        own_host_name[0] = '\0';
    own_host_name[sizeof own_host_name - 1] = '\0';
    hostent *host = gethostbyname(own_host_name);
    if (!host || host->h_addrtype != AF_INET || !host->h_addr_list[0]) {
        selkd_print("selkd: host \"%s\" is not in the /etc/hosts file\n", own_host_name);
        selkd_print("selkd: Please add it to the file and restart %s\n",
                    invoked_as ? invoked_as : "selkd");
        selkd_exit(255);
    }
    in_addr first;
    std::memcpy(&first, host->h_addr_list[0], sizeof first);
    own_address = ntohl(first.s_addr);

    // 4. The spool area's handle, with the mount point exactly as given.
    if (get_mount(spool_handle, mount_point) != 0) {
        selkd_print("selkd: Spool area mount point %s could not be mounted.\n", mount_point);
        selkd_print("selkd: Check that %s is in the /etc/exports file & world-writable\n",
                    mount_point);
        selkd_exit(1);
    }

    // 5. Detach, unless a service manager that waits for readiness started
    // the daemon: it watches the process it started, which serves.
    if (!service_manager_waits()) detach();

    // 6. spool_dir was made from the mount point above.
    // 7, 8. Printer and group tables.
    get_printers();
    get_groups();
    choose_dummy_setting();

    // 9. The reply of procedure 1.
    spool_handle_reply.status = 0;
    spool_handle_reply.length = selkd_handle_size;
    spool_handle_reply.handle = spool_handle;

    // 10. UDP transport.
    SVCXPRT *transport = svcudp_create(RPC_ANYSOCK);
    if (!transport) {
        selkd_print("selkd: [main] Unable to create an RPC server\n");
        selkd_exit(1);
    }
    // One request per pass: the service loop does its work between two.
    take_over_datagram_receive(transport, datagram_hooks{nullptr, nullptr, false});

    // 11. Registration, replacing any stale one.
    pmap_unset(selkd_program, selkd_version);
    if (!svc_register(transport, selkd_program, selkd_version, create_spool, IPPROTO_UDP)) {
        selkd_print("selkd: [main] Can't register SELK service\n");
        selkd_exit(1);
    }

    // 12. Signal handlers.
    install_signal_handlers();

    // Registered and about to serve: a service manager that started the
    // daemon may now start the units ordered after it.
    notify_ready("serving program " + std::to_string(selkd_program) + " version " +
                 std::to_string(selkd_version) + " on udp port " + std::to_string(transport->xp_port) +
                 " for the spool area " + spool_dir);

    // 13. Service loop.
    serve_requests(transport->xp_fd);
    selkd_print("selkd: [main] svc_run returned!\n");
    selkd_exit(1);
}
