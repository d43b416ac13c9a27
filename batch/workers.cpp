/*
 * Threads loop in work(), taking jobs from the front of the queue until the pool stops; one mutex
 * guards the queue and the done flags, so whoever sees a flag set also sees what its job wrote.
 */
#include "workers.h"

#include "../platform/threads.h"

namespace {

void work(worker_pool& pool) {
    for (;;) {
        std::pair<std::function<void()>, bool*> next;
        {
            std::unique_lock<std::mutex> hold(pool.lock);
            pool.work_ready.wait(hold, [&] { return pool.stopping || !pool.queue.empty(); });
            // Empty here means stopping: a stop with three jobs queued still runs all three.
            if (pool.queue.empty()) return;
            next = std::move(pool.queue.front());
            pool.queue.pop_front();
        }
        // Run unlocked, so other threads can take or hand over work meanwhile.
        next.first();
        {
            std::lock_guard<std::mutex> hold(pool.lock);
            *next.second = true;
        }
        pool.work_done.notify_all();
    }
}

} // namespace

worker_pool::~worker_pool() {
    {
        std::lock_guard<std::mutex> hold(lock);
        // Set under the lock, or a worker between its check and its sleep would miss the wake-up
        // and join would hang.
        stopping = true;
    }
    work_ready.notify_all();
    for (std::thread& thread : threads) thread.join();
}

void start_workers(worker_pool& pool, int count) {
    start_threads(pool.threads, count, [&pool] { work(pool); });
}

void hand_over(worker_pool& pool, std::function<void()> work, bool* done) {
    {
        std::lock_guard<std::mutex> hold(pool.lock);
        pool.queue.emplace_back(std::move(work), done);
    }
    pool.work_ready.notify_one();
}

bool is_done(worker_pool& pool, const bool* done) {
    std::lock_guard<std::mutex> hold(pool.lock);
    return *done;
}

void wait_until_done(worker_pool& pool, const bool* done) {
    std::unique_lock<std::mutex> hold(pool.lock);
    // Any finished job wakes this, so its own flag is checked again.
    pool.work_done.wait(hold, [&] { return *done; });
}
