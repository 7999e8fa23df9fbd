// The worker pool that runs a clone's instances on several threads. It is
// made once (rt::set_threads) and its threads live until the count changes
// or the process ends. One call of `run` hands the pieces of one job out and
// returns when all are done: the calling thread and every worker that is
// awake take the next piece left until none is (so that a worker the
// machine has not scheduled holds nothing up). Neither side takes a lock or
// allocates: a worker spins a while on the job count and then sleeps on it
// (a futex); the caller spins on the count of pieces done (a spin barrier),
// yielding now and then so that a busy machine lets a worker finish.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace mx::host {

class WorkerPool {
public:
    // Runs piece `piece` of a job from its step `step` on (0 at first) and
    // returns the step it has reached, kDone once the piece is done. A step
    // may have to wait for another piece: with `wait` false the job returns
    // at such a step instead, and the pool runs the piece on from there
    // later, on the same thread. `worker` is false on the calling thread.
    using Job = uint32_t (*)(void* context, uint32_t piece, uint32_t step, bool wait, bool worker);
    static constexpr uint32_t kDone = UINT32_MAX;
    static constexpr uint32_t kMaxPieces = 65535;

    explicit WorkerPool(int threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    int threads() const { return int(workers_.size()) + 1; }
    // Runs every piece below `pieces` (at most kMaxPieces) of job(context,
    // ...) to its end and returns once every one is done. A thread takes the
    // pieces in increasing order; one that cannot go on is held while the
    // thread takes the next, and the thread runs what it holds on, the lowest
    // first, after each piece and once no piece is left to take. A piece
    // that waits only for lower pieces never waits for ever: the lowest piece
    // not done is always either running or the lowest its thread holds.
    void run(Job job, void* context, uint32_t pieces);

private:
    void work();
    // Takes and runs the pieces of the job left, while there are any, and
    // then runs what it holds to its end.
    void take(bool worker);

    static constexpr uint32_t kHold = 64;  // pieces a thread may hold at once

    std::vector<std::thread> workers_;
    uint32_t gen_ = 0;  // the calling thread's count of jobs
    Job job_ = nullptr;  // written before the job's claim word, read after a claim
    void* context_ = nullptr;
    alignas(64) std::atomic<uint32_t> jobs_{0};  // the latest job's count: the futex word
    std::atomic<uint32_t> sleepers_{0};
    std::atomic<bool> stop_{false};
    // The job's pieces (high 32 bits) and the next piece to take (low 32),
    // taken by adding 1: a taker never retries. The low half grows by at most
    // one a thread past the pieces, so it never reaches the high half.
    alignas(64) std::atomic<uint64_t> claim_{0};
    alignas(64) std::atomic<uint32_t> done_{0};  // pieces of the job done
};

}  // namespace mx::host
