// Worker threads for the slow steps of requests: a step is handed over by
// a service loop, run on a worker, and handed back to the loop through a
// descriptor that becomes readable when finished steps wait.  The workers
// give way to the loop's thread on a busy CPU.
#pragma once

#include <cstdint>
#include <vector>

// One step.  `work` runs on a worker thread and may touch only the job's
// own data; a job without work is handed back without visiting a worker.
// `address` is the client address that the step serves: the workers take
// the waiting jobs of the addresses in turn, so that one address's many
// jobs do not hold up another's.
struct pool_job {
    void (*work)(pool_job *job);
    std::uint32_t address = 0;
};

struct work_pool;

// Worker threads for this process: the number of CPUs it may run on, at
// least 1, at most 8.
unsigned pool_default_workers();

// A pool of `workers` threads (1 to 8), started at the first job that has
// work, so that a daemon that forks to detach does so before any thread
// exists.  The threads block every signal: signals reach the loop's thread.
// A pool lives as long as the process.  Null, with errno set, when the
// wake-up descriptor cannot be created.
work_pool *pool_create(unsigned workers);

// Queues a job: the jobs of one address in order of submission, the
// addresses that have jobs waiting in turn, one job each.  Called by the
// loop only.
void pool_submit(work_pool *pool, pool_job *job);

// Readable while finished jobs wait to be taken.
int pool_ready_descriptor(const work_pool *pool);

// Moves the finished jobs to `done`, in the order in which they finished.
void pool_take_done(work_pool *pool, std::vector<pool_job *> &done);
