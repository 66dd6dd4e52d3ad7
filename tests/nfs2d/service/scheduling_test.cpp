// How requests reach the workers: a client whose requests are stuck (a slow
// disk) holds at most its share of the workers, another client's request
// still runs; every request runs once; a client's queue is bounded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "scheduling.h"

namespace {

std::mutex gate_lock;
std::condition_variable gate_opened;
bool gate_open = false;
std::atomic<int> runs{0};
std::atomic<int> stuck_now{0};
std::atomic<bool> other_ran{false};

// A request that waits for the gate, as one waiting for a slow disk would.
void stuck_request(service_job &)
{
    ++runs;
    ++stuck_now;
    std::unique_lock<std::mutex> hold(gate_lock);
    gate_opened.wait(hold, [] { return gate_open; });
    --stuck_now;
}

void quick_request(service_job &)
{
    ++runs;
    other_ran = true;
}

std::unique_ptr<service_job> job_from(const char *address, void (*run)(service_job &))
{
    auto job = std::make_unique<service_job>();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(700);
    inet_pton(AF_INET, address, &a.sin_addr);
    std::memcpy(&job->route.peer, &a, sizeof a);
    job->route.peer_length = sizeof a;
    job->route.stream = false;
    job->run = run;
    job->keep_reply = true;       // nothing for the worker to send
    return job;
}

std::vector<service_job *> finished;
void note_finished(service_job *job)
{
    finished.push_back(job);
}

// Takes what came back until `count` jobs have, or the time is up.
bool collect(std::size_t count, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (finished.size() < count && std::chrono::steady_clock::now() < end) {
        pollfd p{scheduling_descriptor(), POLLIN, 0};
        if (poll(&p, 1, 20) == 1)
            take_finished(note_finished);
    }
    return finished.size() >= count;
}

// The pool of four workers, made once per process (ctest runs each case
// in a process of its own, a plain run runs them all in one).
constexpr unsigned workers = 4;
void start_once()
{
    static bool started = false;
    if (!started)
        scheduling_start(workers);
    started = true;
}

} // namespace

TEST(Scheduling, AStuckClientLeavesWorkersToTheOthers)
{
    ASSERT_EQ(client_worker_share(workers), 2u);
    ASSERT_EQ(client_worker_share(1), 1u);
    start_once();
    {
        std::lock_guard<std::mutex> hold(gate_lock);
        gate_open = false;
    }
    finished.clear();
    runs = 0;

    std::vector<std::unique_ptr<service_job>> jobs;
    constexpr std::size_t stuck_jobs = 40;
    for (std::size_t i = 0; i < stuck_jobs; ++i) {
        jobs.push_back(job_from("10.0.0.1", stuck_request));
        ASSERT_TRUE(schedule_job(jobs.back().get()));
    }
    submit_waiting();
    // Two groups of the stuck client are on workers, the rest wait.
    for (int i = 0; i < 200 && stuck_now.load() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(stuck_now.load(), 2);

    jobs.push_back(job_from("10.0.0.2", quick_request));
    ASSERT_TRUE(schedule_job(jobs.back().get()));
    submit_waiting();
    ASSERT_TRUE(collect(1, std::chrono::seconds(5))) << "the other client's request waited behind the stuck one";
    EXPECT_TRUE(other_ran.load());
    EXPECT_EQ(finished.front(), jobs.back().get());
    EXPECT_EQ(stuck_now.load(), 2) << "more of the stuck client's requests got workers than its share";

    {
        std::lock_guard<std::mutex> hold(gate_lock);
        gate_open = true;
    }
    gate_opened.notify_all();
    ASSERT_TRUE(collect(stuck_jobs + 1, std::chrono::seconds(10)));
    EXPECT_EQ(runs.load(), static_cast<int>(stuck_jobs + 1));
    std::sort(finished.begin(), finished.end());
    EXPECT_EQ(std::adjacent_find(finished.begin(), finished.end()), finished.end()) << "a request ran twice";
}

TEST(Scheduling, AClientsQueueIsBoundedOverUdpOnly)
{
    start_once();
    // The workers are left stuck, so that everything scheduled waits.
    {
        std::lock_guard<std::mutex> hold(gate_lock);
        gate_open = false;
    }
    finished.clear();
    std::vector<std::unique_ptr<service_job>> jobs;
    std::size_t taken = 0;
    for (std::size_t i = 0; i < 2 * group_size + client_waiting_bound + 10; ++i) {
        jobs.push_back(job_from("10.0.0.3", stuck_request));
        if (schedule_job(jobs.back().get()))
            ++taken;
        submit_waiting();
    }
    EXPECT_LE(taken, 2 * group_size + client_waiting_bound);
    EXPECT_GE(taken, client_waiting_bound);
    auto over_tcp = job_from("10.0.0.3", stuck_request);
    over_tcp->route.stream = true;
    EXPECT_TRUE(schedule_job(over_tcp.get())) << "a TCP request was dropped";

    {
        std::lock_guard<std::mutex> hold(gate_lock);
        gate_open = true;
    }
    gate_opened.notify_all();
    EXPECT_TRUE(collect(taken + 1, std::chrono::seconds(10)));
}
