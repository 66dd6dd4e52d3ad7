// How requests reach the work pool: each client address has a queue of
// its own, and its waiting requests go to a worker together, in groups of
// up to group_size, at most client_worker_share groups of one client at
// once.  A group costs one hand-over to a worker and back, however many
// requests it holds; a slow request holds up only its own client's.
#pragma once

#include <cstddef>

#include "jobs.h"

// Most requests one group holds (a batch of datagrams holds at most 16).
inline constexpr std::size_t group_size = 16;
// Requests of one client waiting for a worker; beyond it a datagram is
// dropped (its client sends it again).
inline constexpr std::size_t client_waiting_bound = 64;
// Groups of one client on the workers at once: half of the workers, so a
// client whose requests wait for a slow disk leaves the others to the
// other clients.
unsigned client_worker_share(unsigned workers);

void scheduling_start(unsigned workers);
// Queues a job behind its client's others; false when the queue is full.
bool schedule_job(service_job *job);
// Hands the waiting jobs to the pool, grouped, as far as the clients'
// shares allow.  Called on the loop after each round of input.
void submit_waiting();
// Readable while groups have come back.
int scheduling_descriptor();
// Calls `finish` for each job of the groups that came back, then hands
// the next waiting jobs of their clients over.
void take_finished(void (*finish)(service_job *));
