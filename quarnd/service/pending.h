// Requests whose reply waits for slow work: the work leaves the request
// loop, other requests are served meanwhile, and the reply is sent to the
// request's own peer when the work is done.
#pragma once

#include <cstddef>

#include <rpc/rpc.h>

// The slow part of one request, made by its handler.  `check` runs away
// from the request loop and may touch only the step's own data (null: there
// is nothing slow to do).  `complete` then runs on the loop, with the
// request's client as the current one (runtime.h), and returns the reply
// record to send, which must stay valid until `release`; `release` frees
// the step once the reply has been sent.
struct slow_step {
    void (*check)(slow_step *step);
    void *(*complete)(slow_step *step);
    void (*release)(slow_step *step);
};

// Hands the slow step of the request being dispatched over; the handler
// returns what this returns in place of its reply record.
void *reply_when_done(slow_step *step);

// Worker threads for checks (the number of CPUs, at most 8), and requests
// that may wait for their reply at once.  Checks beyond the workers wait in
// a queue; a request beyond the bound is served to its end on the loop, so
// that under overload requests wait, and none is dropped.
unsigned pending_workers();
constexpr std::size_t max_pending_requests = 4096;

// ---- for the dispatcher -------------------------------------------------

// True when the call on `transport` repeats (same peer, same transaction
// id) a request whose reply is still waiting: it is dropped.
bool pending_retransmission(SVCXPRT *transport, const struct svc_req *req);

// Brackets a handler's run: the reply coder of its procedure, used when
// the handler hands its reply over.
void pending_begin(SVCXPRT *transport, xdrproc_t reply_coder);
void pending_end();

// Whether a handler's result says that the reply comes later.
bool reply_is_deferred(const void *reply);

// Sends a reply record, or the error SYSTEM_ERR when it cannot be encoded
// or sent.  Defined by the dispatcher; used for deferred replies too.
void send_reply(SVCXPRT *transport, xdrproc_t coder, void *reply);
