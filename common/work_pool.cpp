/*
 * Runs one job function for indexes below n on a few threads. submit queues an index, work runs it
 * with mu_ released and then marks it finished, and wait sleeps until that mark is set.
 */
#include "common/work_pool.h"

#include <algorithm>
#include <system_error>

namespace varnok {

// hardware_concurrency may return 0 when the count is unknown; the clamp makes that 1.
unsigned workPoolThreads() { return std::clamp(std::thread::hardware_concurrency(), 1u, 4u); }

WorkPool::WorkPool(size_t n, std::function<void(size_t)> job, unsigned threads)
    : job_(std::move(job)), finished_(n, 0) {
    threads = static_cast<unsigned>(std::min<size_t>(threads, n));
    for (unsigned t = 0; t < threads; ++t) {
        try {
            threads_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            break;  // fewer threads, or none: submit then runs the jobs itself
        }
    }
}

WorkPool::~WorkPool() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stopping_ = true;
        // Queued indexes are dropped, while jobs already running are finished before join returns.
        queue_.clear();
    }
    ready_.notify_all();
    for (auto& t : threads_) t.join();
}

void WorkPool::submit(size_t i) {
    if (threads_.empty()) {
        job_(i);
        finished_[i] = 1;
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mu_);
        queue_.push_back(i);
    }
    ready_.notify_one();
}

void WorkPool::wait(size_t i) {
    std::unique_lock<std::mutex> lock(mu_);
    done_.wait(lock, [&] { return finished_[i] != 0; });
}

void WorkPool::work() {
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
        ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        const size_t i = queue_.front();
        queue_.pop_front();
        lock.unlock();
        job_(i);
        lock.lock();
        finished_[i] = 1;
        // Wakes every waiter, since each waits for its own index and a single wake-up could reach
        // the wrong one.
        done_.notify_all();
    }
}

}  // namespace varnok
