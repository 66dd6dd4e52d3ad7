// The dispatch of both programs: version and credential checks, the
// procedure tables, the retransmission cache, and the hand-over of the
// requests that touch the file system to the work pool.
#pragma once

#include <cstddef>

#include "call.h"
#include "exports.h"

// Requests that may be in hand at once (handed to the work pool or waiting
// for their client's turn); a datagram beyond it is dropped (its client
// sends it again), a TCP connection is not read on.
inline constexpr std::size_t max_pool_requests = 512;
// Requests of one client address on the workers at once: a client whose
// requests wait for a slow disk or a large directory leaves the other
// workers to the other clients.  Its further requests wait in its own
// queue, at most client_waiting_bound of them over UDP (more are dropped).
unsigned client_worker_share(unsigned workers);
inline constexpr std::size_t client_waiting_bound = 64;

void dispatch_start(unsigned workers);
// Serves one call: answers it at once or hands it to the pool.
void dispatch_call(const nfs_call &call);
// The pool's descriptor, readable while finished requests wait.
int dispatch_done_descriptor();
// Sends the replies of finished requests.
void dispatch_take_done();
// Whether another request can be handed to the pool now.
bool dispatch_has_room();

// The export table requests run against (swapped on SIGHUP).
export_snapshot current_exports();
void replace_exports(export_snapshot table);
