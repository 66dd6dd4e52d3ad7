// The worker threads of a service loop's slow steps, and their scheduling.
#include "work_pool.h"

#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

struct work_pool {
    unsigned workers = 1;
    bool started = false;          // loop only
    int ready_fd = -1;
    std::mutex lock;
    std::condition_variable wanted;
    // Under lock: the waiting jobs of each address, and the addresses with
    // jobs waiting in the order in which they take their next turn.
    std::unordered_map<std::uint32_t, std::deque<pool_job *>> waiting;
    std::deque<std::uint32_t> turns;
    std::vector<pool_job *> finished; // under lock
};

namespace {

// How much lower the workers' priority is than the loop's where the idle
// scheduling policy is refused.
constexpr int worker_niceness = 5;

void signal_ready(work_pool &pool)
{
    const std::uint64_t one = 1;
    ssize_t n = write(pool.ready_fd, &one, sizeof one);
    (void)n;  // a full counter is still readable
}

// Puts a finished job where the loop takes it; the descriptor is signalled
// only when the list was empty, as the loop empties the list on each wake.
void hand_back(work_pool &pool, pool_job *job)
{
    bool first;
    {
        std::lock_guard<std::mutex> hold(pool.lock);
        first = pool.finished.empty();
        pool.finished.push_back(job);
    }
    if (first)
        signal_ready(pool);
}

// The next job: the first of the address whose turn it is, which goes to
// the end of the turns while it has more.  Called under the lock.
pool_job *next_job(work_pool &pool)
{
    const std::uint32_t address = pool.turns.front();
    pool.turns.pop_front();
    auto found = pool.waiting.find(address);
    pool_job *job = found->second.front();
    found->second.pop_front();
    if (found->second.empty())
        pool.waiting.erase(found);
    else
        pool.turns.push_back(address);
    return job;
}

void worker(work_pool *pool)
{
    // The loop's thread comes first on a busy CPU: a check may wait a
    // little, the requests that the loop answers at once should not.  Under
    // the idle policy a worker gives its CPU up as soon as the loop wakes,
    // which a higher niceness alone does not ensure; it still runs whenever
    // nothing else wants the CPU.  When the policy cannot be had, the
    // worker runs at a higher niceness, or failing that as the loop does.
    const sched_param no_priority{};
    if (sched_setscheduler(0, SCHED_IDLE, &no_priority) != 0)
        setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), worker_niceness);
    for (;;) {
        pool_job *job = nullptr;
        {
            std::unique_lock<std::mutex> hold(pool->lock);
            pool->wanted.wait(hold, [pool] { return !pool->turns.empty(); });
            job = next_job(*pool);
        }
        job->work(job);
        hand_back(*pool, job);
    }
}

void start_workers(work_pool &pool)
{
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    for (unsigned i = 0; i < pool.workers; ++i) {
        // The threads run for the life of the process and are never joined.
        std::thread(worker, &pool).detach();
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    pool.started = true;
}

} // namespace

unsigned pool_default_workers()
{
    // The CPUs that the process may run on, which a service manager or
    // taskset may have narrowed.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    unsigned cpus = std::thread::hardware_concurrency();
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
        cpus = static_cast<unsigned>(CPU_COUNT(&allowed));
    return std::clamp(cpus, 1u, 8u);
}

work_pool *pool_create(unsigned workers)
{
    // Never freed: the workers may be waiting on it when the process ends.
    work_pool *pool = new work_pool;
    pool->workers = std::clamp(workers, 1u, 8u);
    pool->ready_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (pool->ready_fd < 0) {
        const int failure = errno;
        delete pool;
        errno = failure;
        return nullptr;
    }
    return pool;
}

void pool_submit(work_pool *pool, pool_job *job)
{
    if (job->work == nullptr) {
        hand_back(*pool, job);
        return;
    }
    if (!pool->started)
        start_workers(*pool);
    {
        std::lock_guard<std::mutex> hold(pool->lock);
        std::deque<pool_job *> &mine = pool->waiting[job->address];
        if (mine.empty())
            pool->turns.push_back(job->address);
        mine.push_back(job);
    }
    pool->wanted.notify_one();
}

int pool_ready_descriptor(const work_pool *pool)
{
    return pool->ready_fd;
}

void pool_take_done(work_pool *pool, std::vector<pool_job *> &done)
{
    std::uint64_t count = 0;
    ssize_t n = read(pool->ready_fd, &count, sizeof count);
    (void)n;
    std::lock_guard<std::mutex> hold(pool->lock);
    done.insert(done.end(), pool->finished.begin(), pool->finished.end());
    pool->finished.clear();
}
