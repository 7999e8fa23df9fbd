// The worker pool that runs a clone's instances on several threads. It is
// made once (rt::set_threads) and its threads live until the process ends or
// the count changes. One call of `run` hands every part of one job out and
// returns when all are done: the caller runs part 0 itself, each worker one
// other part. Neither side takes a lock or allocates: a worker spins a
// while on the job count and then sleeps on it (a futex); the caller spins
// on the count of parts left (a spin barrier), yielding now and then so that
// a busy machine still lets a descheduled worker finish.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace mx::host {

class WorkerPool {
public:
    using Job = void (*)(void* context, int part);

    explicit WorkerPool(int threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    int threads() const { return int(workers_.size()) + 1; }
    // Runs job(context, part) for every part from 0 to threads() - 1, part 0
    // on the calling thread, and returns once every part has returned.
    void run(Job job, void* context);

private:
    void work(int part);
    void wake();

    std::vector<std::thread> workers_;
    alignas(64) std::atomic<uint32_t> jobs_{0};  // moves once per job; the futex word
    std::atomic<uint32_t> sleepers_{0};
    std::atomic<bool> stop_{false};
    Job job_ = nullptr;      // written before jobs_ moves, read after
    void* context_ = nullptr;
    alignas(64) std::atomic<int> left_{0};  // parts of the job still running on workers
};

}  // namespace mx::host
