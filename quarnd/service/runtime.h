// Process state of the service core that other subsystems use while a
// request is handled: the client's host name, and the idle alarm that the
// spooler command runner borrows.
#pragma once

#include <csignal>

#include <netinet/in.h>
#include <rpc/rpc.h>

// 1 from the moment a dispatch routine is entered until the request's
// arguments have been freed.  Read by the idle check, a signal handler.
extern volatile std::sig_atomic_t request_in_progress;

// 1 from the moment the UDP transport reads a batch of datagrams until the
// last of them has been served (udp_requests.h).  Read by the idle check:
// datagrams already read are requests in hand, lost if the daemon left.
extern volatile std::sig_atomic_t udp_requests_held;

// 1 while requests wait for slow work to finish (pending.h).  Read by the
// idle check: they are requests in hand.
extern volatile std::sig_atomic_t requests_pending;

// 1 when descriptor 0 was an inherited IPv4 socket (super-server start).
extern volatile std::sig_atomic_t started_by_superserver;

// Socket type of the inherited descriptor 0 (SOCK_STREAM or SOCK_DGRAM),
// 0 when started by hand.
extern volatile std::sig_atomic_t inherited_socket_type;

// Seconds between idle checks.
constexpr unsigned idle_interval = 120;

// The SIGALRM handler of the super-server mode: exits with status 0 when
// the daemon is idle, otherwise arms the next check.
void idle_check(int signo);

// Installs idle_check as the SIGALRM action and arms the alarm for one
// idle interval.  Used at start-up under the super-server.
void arm_idle_alarm();

// For the spooler command runner, which takes SIGALRM and the real-time
// timer over for the length of one command and puts the previous action
// back afterwards: call this after restoring the action to start the idle
// alarm again.  Does nothing when the daemon was started by hand.
void rearm_idle_alarm();

// Milliseconds of the monotonic clock, the time base of every deadline the
// service loop keeps.
long long monotonic_ms();

// Sets timerfd `fd` to fire at `when` (monotonic_ms time); 0 disarms it.
void set_deadline_timer(int fd, long long when);

// The transport of the request being dispatched (set by the dispatchers):
// its caller becomes the current client.
void set_current_transport(SVCXPRT *transport);

// Makes `address` (network byte order) the current client, for the part of
// a request that completes after its dispatch.
void set_current_client(in_addr_t address);

// IPv4 address of the current request's client, in network byte order;
// 0.0.0.0 when there is no request or its caller is not IPv4.
in_addr_t client_address();

// Called by the UDP transport each time it reads a batch of datagrams.
void note_datagram_batch(SVCXPRT *udp);

// The arrival group of the request being dispatched: the requests that one
// read of the UDP socket brought in share a number, and every other request
// (over TCP, or outside a batch) has a number of its own.  All requests of
// a group were sent before the first of them was read, so a handler may
// reuse, for the later ones, what it checked of the host's files for the
// first.  0 before the first request.
unsigned long arrival_group();

// Host name of the current request's client: the official name from the
// hosts database, or the dotted-quad address when the lookup fails.  The
// last address and its name are cached.  The text stays valid until the
// next call; it is at most 127 characters long.
const char *client_host_name();
