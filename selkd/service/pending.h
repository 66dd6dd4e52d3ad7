// Requests whose reply waits for slow work: the work leaves the service
// loop, other requests are served meanwhile, and the reply is sent to the
// request's own peer when the work is done.
#pragma once

#include <cstddef>
#include <cstdint>

#include <sys/types.h>

#include <rpc/rpc.h>

// How a finished request's reply goes out: coder, value, the reply site
// for the message when it cannot be sent, and whether the process then ends.
struct slow_reply {
    xdrproc_t coder;
    void *value;
    const char *site;
    bool fatal_if_unsent;
};

// The slow part of one request, made by its handler.  `check` runs away
// from the service loop and may touch only the step's own data.  `complete`
// then runs on the loop and says how the reply goes out; its value must
// stay valid until `release`, which frees the step once the reply is sent.
struct slow_step {
    void (*check)(slow_step *step);
    void (*complete)(slow_step *step, slow_reply *reply);
    void (*release)(slow_step *step);
};

// Worker threads for checks: the number of CPUs, at most 8.  Places: the
// requests that may wait for their reply at once.  Checks beyond the
// workers wait, the client addresses taking turns.  A full pool never runs
// a request on the loop: a request that finds no place is dropped, so that
// the PC sends it again as it does for any lost datagram (noted at most
// once a minute per address, with the count).  Each address has a share of
// a quarter of the places: one that holds its share takes another only
// while more than a share stays free (address_shares.h).
unsigned pending_workers();
constexpr std::size_t max_pending_requests = 4096;

// Hands the slow step of the request being dispatched on `transport` over;
// its reply is sent when the step is complete.
void reply_when_done(SVCXPRT *transport, slow_step *step);

// True when the call on `transport` repeats (same peer, same transaction
// id) a request whose reply is still waiting: it is dropped.
bool pending_retransmission(SVCXPRT *transport);

// For the service loop: the descriptor that becomes readable when steps are
// done, -1 while no request waits; and the completion of the steps done.
int pending_descriptor();
void finish_pending();

// ---- print jobs ------------------------------------------------------------

// Print children that may run at once.  Each client address has a share of
// a quarter of them, by the rule of the checks' places; a print request
// that finds no place is dropped before its arguments are decoded (its
// file stays in the spool area under its name), so that the PC sends it
// again, and noted as a dropped check is.
constexpr std::size_t max_print_jobs = 16;

// Whether a print request from `address` (network byte order) finds a
// place now; when it does not, the drop is noted.
bool print_place_free(std::uint32_t address);
// The print child `child` of a request from `address` holds a place until
// print_job_ended is called with its process id, as the loop reaps it.
void print_job_started(pid_t child, std::uint32_t address);
void print_job_ended(pid_t child);
