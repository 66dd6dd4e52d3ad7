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

// The spooler commands that a request waits for, watched by the request
// loop, one after another.  `start` is called on the loop once one of the
// command slots is free: it starts the first command and sets the
// descriptors and the deadline (command_start::started), gives ::none when
// nothing is to run (`complete` then follows at once), or ::parked
// when the step must first wait for work that another request's command
// does; command_resume then hands it back, and `start` is called again
// once a slot is free.  `read` is called while the output descriptor is
// readable and gives true once the output has ended; `ended` tells whether
// the child has ended (the exit descriptor becomes readable when it does,
// -1: none); `kill` is called once when the deadline (milliseconds of the
// monotonic clock) passes.  Once the command has ended, `next` (null: a
// single command) may start the following one in the same slot, setting
// the descriptors and the deadline anew, and gives true when it did.
// `complete` and `release` are as for slow_step.
enum class command_start { started, none, parked };
struct command_step {
    command_start (*start)(command_step *step);
    bool (*read)(command_step *step);
    bool (*ended)(command_step *step);
    void (*kill)(command_step *step);
    bool (*next)(command_step *step);
    void *(*complete)(command_step *step);
    void (*release)(command_step *step);
    int output;
    int exit_watch;
    long long deadline;
};

// Hands the request's spooler command over; the handler returns what this
// returns in place of its reply record.  At most max_running_commands run at
// once (a build setting); the others wait for a free slot.
//
// A full pool never runs a request on the loop.  Commands hold places: the
// slots and max_waiting_commands places to wait in (or to be parked).  A
// request that finds no place is put off: over UDP it is dropped, so that
// the PC sends it again as it does for any lost datagram (noted in the log
// at most once a minute per address, with the count), over TCP its
// connection is not read again until a place frees.  Each client address
// has a share of the places, and one of the slots, a quarter of each: an
// address that holds its share takes another only while more than a share
// stays free (address_shares.h), a free slot goes to the waiting command
// whose address runs the fewest, and a freed place to the held TCP request
// whose address holds the fewest.
void *reply_after_command(command_step *step);
extern const unsigned max_running_commands;
constexpr std::size_t max_waiting_commands = 64;

// Hands a parked step back: it waits for a slot again, behind the commands
// already waiting.  Called on the loop.
void command_resume(command_step *step);

// Worker threads for checks (the number of CPUs, at most 8), and the places
// of checks: requests that may wait for their reply at once.  Checks beyond
// the workers wait, the addresses taking turns; a check that finds no place
// is put off as a command is, with the same share of a quarter per address.
unsigned pending_workers();
constexpr std::size_t max_pending_requests = 4096;

// ---- for the dispatcher -------------------------------------------------

// True when the call on `transport` repeats (same peer, same transaction
// id) a request whose reply is still waiting: it is dropped.
bool pending_retransmission(SVCXPRT *transport, const struct svc_req *req);

// Sends a reply record, or the error SYSTEM_ERR when it cannot be encoded
// or sent: the dispatcher's, used for deferred replies too.
using reply_sender = void (*)(SVCXPRT *transport, xdrproc_t coder, void *reply);

// Brackets a handler's run: the reply coder of its procedure and the way
// replies are sent, used when the handler hands its reply over.
void pending_begin(SVCXPRT *transport, xdrproc_t reply_coder, reply_sender sender);
void pending_end();

// Whether a handler's result says that the reply comes later.
bool reply_is_deferred(const void *reply);
