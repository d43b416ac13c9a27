// Threads that convert files while the run's own thread walks, names and commits: work is
// handed over in order and each piece says when it is done; nothing else is shared.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

struct worker_pool {
    std::vector<std::thread> threads;
    std::mutex lock;
    // Two wake-ups, each for those who wait for it: a piece of work for one idle thread, a
    // piece done for the run's thread. One for both woke every thread at every step: 160,000
    // futex calls for 3,000 tiny images on 15 threads, twice the time of one thread.
    std::condition_variable work_ready;
    std::condition_variable work_done;
    std::deque<std::pair<std::function<void()>, bool*>> queue;
    bool stopping = false;

    worker_pool() = default;
    worker_pool(const worker_pool&) = delete;
    worker_pool& operator=(const worker_pool&) = delete;
    ~worker_pool(); // finishes what was handed over, then joins
};

// Up to count threads: as many as the system starts (none for 0); the work handed over is
// the caller's to do when there are none.
void start_workers(worker_pool& pool, int count);

// Runs work on a thread of the pool, which then sets *done (under the pool's lock). work must
// not throw.
void hand_over(worker_pool& pool, std::function<void()> work, bool* done);

// Whether *done is set yet, by the work handed over with it.
bool is_done(worker_pool& pool, const bool* done);

// Waits until *done, set by the work handed over with it.
void wait_until_done(worker_pool& pool, const bool* done);
