// The worker threads of a daemon's slow request steps: every job is run once,
// away from the submitting thread, and handed back through the descriptor;
// jobs without work come back without a worker; the pool's size is bounded.
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "work_pool.h"

namespace {

struct counted_job {
    pool_job job;              // first: the pool hands this back
    int runs = 0;
    std::thread::id ran_on;
};

void count_run(pool_job *job)
{
    counted_job *c = reinterpret_cast<counted_job *>(job);
    ++c->runs;
    c->ran_on = std::this_thread::get_id();
}

// Takes finished jobs until `want` have come back (or 10 s pass).
std::vector<pool_job *> take(work_pool *pool, size_t want)
{
    std::vector<pool_job *> done;
    for (int waits = 0; done.size() < want && waits < 1000; ++waits) {
        struct pollfd p{pool_ready_descriptor(pool), POLLIN, 0};
        if (poll(&p, 1, 10) == 1)
            pool_take_done(pool, done);
    }
    return done;
}

TEST(WorkPool, EveryJobRunsOnceOnAWorker)
{
    const unsigned workers = 4;
    work_pool *pool = pool_create(workers);
    std::vector<counted_job> jobs(500);
    for (counted_job &j : jobs) {
        j.job.work = count_run;
        pool_submit(pool, &j.job);
    }
    const auto done = take(pool, jobs.size());
    ASSERT_EQ(done.size(), jobs.size());
    std::set<pool_job *> distinct(done.begin(), done.end());
    EXPECT_EQ(distinct.size(), jobs.size());
    std::set<std::thread::id> threads;
    for (const counted_job &j : jobs) {
        EXPECT_EQ(j.runs, 1);
        EXPECT_NE(j.ran_on, std::this_thread::get_id());
        threads.insert(j.ran_on);
    }
    EXPECT_LE(threads.size(), workers);
    // Nothing more comes back.
    std::vector<pool_job *> more;
    pool_take_done(pool, more);
    EXPECT_TRUE(more.empty());
}

TEST(WorkPool, JobsWithoutWorkComeBackInOrder)
{
    // Kept reachable: a pool lives as long as the process.
    static work_pool *pool = pool_create(1);
    std::vector<counted_job> jobs(5);
    for (counted_job &j : jobs) {
        j.job.work = nullptr;
        pool_submit(pool, &j.job);
    }
    const auto done = take(pool, jobs.size());
    ASSERT_EQ(done.size(), jobs.size());
    for (size_t i = 0; i < jobs.size(); ++i) {
        EXPECT_EQ(done[i], &jobs[i].job);
        EXPECT_EQ(jobs[i].runs, 0);
    }
}

TEST(WorkPool, SizeIsBounded)
{
    EXPECT_GE(pool_default_workers(), 1u);
    EXPECT_LE(pool_default_workers(), 8u);
    EXPECT_LE(pool_default_workers(), std::max(1u, std::thread::hardware_concurrency()));
    // Narrowed to the CPUs the process may run on.
    cpu_set_t saved, one;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &saved)) {
            CPU_SET(cpu, &one);
            break;
        }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(pool_default_workers(), 1u);
    ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
}

struct policy_job {
    pool_job job;              // first: the pool hands this back
    int policy = -1;
};

void record_policy(pool_job *job)
{
    reinterpret_cast<policy_job *>(job)->policy = sched_getscheduler(0);
}

TEST(WorkPool, WorkersRunUnderTheIdlePolicyAndTheLoopKeepsItsOwn)
{
    static work_pool *pool = pool_create(2);
    std::vector<policy_job> jobs(4);
    for (policy_job &j : jobs) {
        j.job.work = record_policy;
        pool_submit(pool, &j.job);
    }
    ASSERT_EQ(take(pool, jobs.size()).size(), jobs.size());
    for (const policy_job &j : jobs)
        EXPECT_EQ(j.policy, SCHED_IDLE);
    EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
}

}  // namespace

namespace {

// A job that waits until it is let go, and records the order it ran in.
struct turn_job {
    pool_job job;              // first: the pool hands this back
    int ran = -1;
};

std::atomic<int> turns_taken{0};
std::atomic<bool> let_go{false};

void take_turn(pool_job *job)
{
    reinterpret_cast<turn_job *>(job)->ran = turns_taken++;
}

void hold_worker(pool_job *)
{
    while (!let_go.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// One worker, held busy while the jobs of two addresses queue: one address
// queues 50 jobs first, the other 3 after; they run in turn, so the other
// address's jobs are not behind all 50.
TEST(WorkPool, AddressesTakeTurns)
{
    static work_pool *pool = pool_create(1);
    turn_job holder;
    holder.job.work = hold_worker;
    pool_submit(pool, &holder.job);
    std::vector<turn_job> flood(50), other(3);
    for (turn_job &j : flood) {
        j.job.work = take_turn;
        j.job.address = 0x0A000001;
        pool_submit(pool, &j.job);
    }
    for (turn_job &j : other) {
        j.job.work = take_turn;
        j.job.address = 0x0A000002;
        pool_submit(pool, &j.job);
    }
    let_go = true;
    ASSERT_EQ(take(pool, 1 + flood.size() + other.size()).size(), 1 + flood.size() + other.size());
    // The order: flood, other, flood, other, flood, other, then the rest.
    for (std::size_t i = 0; i < other.size(); ++i) {
        EXPECT_EQ(other[i].ran, static_cast<int>(2 * i + 1)) << i;
        EXPECT_EQ(flood[i].ran, static_cast<int>(2 * i)) << i;
    }
    // Each address's own jobs keep their order.
    for (std::size_t i = 1; i < flood.size(); ++i)
        EXPECT_GT(flood[i].ran, flood[i - 1].ran);
}

}  // namespace
