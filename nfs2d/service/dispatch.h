// The dispatch of both programs: version and credential checks, the
// procedure tables, the retransmission cache, and the hand-over of the
// requests that touch the file system to the work pool.
#pragma once

#include <cstddef>

#include "call.h"
#include "exports.h"

// Requests that may be in hand at once (handed to the work pool or waiting
// for their client's turn); a datagram beyond it is dropped (its client
// sends it again), a TCP connection is not read on.  Their room (about
// 19 KiB each) is taken and touched at start, so the daemon's memory is
// the same under load as before it.
inline constexpr std::size_t max_pool_requests = 256;

void dispatch_start(unsigned workers);
// Serves one call: answers it at once or queues it for the pool.  These
// and the others below are the loop's: another thread calls them holding
// loop_state_lock (udp_servers.h).
void dispatch_call(const nfs_call &call);
// On a thread that serves the NFS socket, without the loop's lock: answers
// at once what needs nothing of the loop's (empty procedures, RPC errors),
// and with `beside` GETATTR, LOOKUP, READ and READDIR of a hot handle,
// against `table`.  Those are `later` without `beside`: the thread asks
// again once it has handed the reading on, as they cost system calls and
// all but GETATTR may wait for a disk.  for_the_loop: the call is for
// dispatch_call.
enum class inline_outcome { answered, later, for_the_loop };
inline_outcome dispatch_inline(const nfs_call &call, const export_snapshot &table, bool beside);
// How many calls that may wait for a disk dispatch_inline may be answering
// at once (0 at start).
void dispatch_inline_waits(unsigned bound);
// Hands the queued calls to the pool (after each round of input).
void dispatch_submit();
// The pool's descriptor, readable while finished requests wait.
int dispatch_done_descriptor();
// Sends the replies of finished requests.
void dispatch_take_done();
// Whether another request can be handed to the pool now.
bool dispatch_has_room();

// The export table requests run against (swapped on SIGHUP); any thread
// may ask for it.
export_snapshot current_exports();
void replace_exports(export_snapshot table);
