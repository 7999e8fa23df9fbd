// The worker pool that runs a clone's instances on several threads. It is
// made once (rt::set_threads) and its threads live until the count changes
// or the process ends. One call of `run` hands the pieces of one job out and
// returns when all are done. The pieces are dealt in runs, one a thread (the
// calling thread's the first): each thread takes the pieces of its own run
// in order, and then the pieces left in the others' runs, so that a thread
// runs the same pieces job after job (their state stays in its caches) and
// a worker the machine has not scheduled holds nothing up. Neither side takes a lock or
// allocates: a worker spins a while on the job count and then sleeps on it
// (a futex); the caller spins on the count of pieces done (a spin barrier).
// Every spin yields now and then, so that a busy machine lets a thread with
// a piece run.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace mx::host {

class WorkerPool {
public:
    // Runs piece `piece` of a job; `worker` is false on the calling thread.
    using Job = void (*)(void* context, uint32_t piece, bool worker);
    static constexpr uint32_t kMaxPieces = 65535;

    explicit WorkerPool(int threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    int threads() const { return int(workers_.size()) + 1; }
    // The first piece of thread r's run among `pieces` on `threads` threads
    // (the run ends where run r + 1 starts).
    static uint32_t run_start(uint32_t pieces, uint32_t threads, uint32_t r) {
        return uint32_t(uint64_t(r) * pieces / threads);
    }
    // Runs job(context, piece, ...) once for every piece below `pieces` (at
    // most kMaxPieces) and returns once every one has returned.
    void run(Job job, void* context, uint32_t pieces);

private:
    void work(uint32_t self);
    // Takes and runs the pieces of the job left, its own run's first, while there are any.
    void take(uint32_t self);
    // Takes and runs the pieces left in run `r`.
    void take_run(uint32_t r, bool worker);

    std::vector<std::thread> workers_;
    uint32_t gen_ = 0;  // the calling thread's count of jobs
    Job job_ = nullptr;  // written before the job's claim word, read after a claim
    void* context_ = nullptr;
    alignas(64) std::atomic<uint32_t> jobs_{0};  // the latest job's count: the futex word
    std::atomic<uint32_t> sleepers_{0};
    std::atomic<bool> stop_{false};
    // Each run's end (high 32 bits) and its next piece to take (low 32),
    // taken by adding 1: a taker never retries. The low half grows by at most
    // one a thread past the end, so it never reaches the high half.
    struct alignas(64) Run {
        std::atomic<uint64_t> claim{0};
    };
    std::unique_ptr<Run[]> runs_;
    alignas(64) std::atomic<uint32_t> done_{0};  // pieces of the job done
};

}  // namespace mx::host
