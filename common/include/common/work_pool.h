// A few threads that run one job over indices handed to them: file checks that read and hash
// while the caller goes on downloading or installing, and whose results the caller then takes
// in its own order.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace varnok {

// The threads a pool starts: the machine's, at most 4 (a check reads one file at a time with a
// bounded buffer, so each thread adds that buffer to the peak memory).
unsigned workPoolThreads();

class WorkPool {
public:
    // job(i) runs once for every index handed to submit, on one of `threads` threads, in the
    // order handed; its results are the job's to store. When no thread can be started, submit
    // runs the job itself.
    WorkPool(size_t n, std::function<void(size_t)> job, unsigned threads = workPoolThreads());
    // Drops what has not started, then waits for the jobs running.
    ~WorkPool();
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    void submit(size_t i);
    // Blocks until job(i) has returned; i must have been handed to submit. What the job stored
    // for i is then visible to the caller.
    void wait(size_t i);

private:
    void work();

    std::function<void(size_t)> job_;
    std::mutex mu_;
    std::condition_variable ready_;  // an index queued, or the pool stopping
    std::condition_variable done_;   // a job finished
    std::deque<size_t> queue_;
    std::vector<char> finished_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace varnok
