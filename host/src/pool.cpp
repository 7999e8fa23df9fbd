// The worker pool (pool.h).
#include "pool.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#if defined(__SSE__)
#include <immintrin.h>
#endif

#include <climits>
#include <ctime>

namespace mx::host {
namespace {
inline void cpu_relax() {
#if defined(__SSE__)
    _mm_pause();
#else
    std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

void futex(std::atomic<uint32_t>& word, int op, uint32_t value) {
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);
    // A wait wakes at least every 100 ms anyway, so that a lost wake-up costs time, never a hang.
    const timespec guard{0, 100000000};
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), op, value, op == FUTEX_WAIT_PRIVATE ? &guard : nullptr,
              nullptr, 0);
}

// Rounds of spinning before a worker sleeps: about 0.1–0.5 ms, longer than
// the gap between two blocks of a render, so a render's workers never sleep.
constexpr int kSpins = 20000;
}  // namespace

WorkerPool::WorkerPool(int threads) : runs_(std::make_unique<Run[]>(size_t(threads > 1 ? threads : 1))) {
    workers_.reserve(size_t(threads > 1 ? threads - 1 : 0));
    for (int k = 1; k < threads; ++k) workers_.emplace_back([this, k] { work(uint32_t(k)); });
}

WorkerPool::~WorkerPool() {
    stop_.store(true);
    jobs_.fetch_add(1, std::memory_order_seq_cst);
    futex(jobs_, FUTEX_WAKE_PRIVATE, INT_MAX);
    for (std::thread& t : workers_) t.join();
}

void WorkerPool::run(Job job, void* context, uint32_t pieces) {
    if (pieces > kMaxPieces) pieces = kMaxPieces;
    if (workers_.empty() || pieces <= 1) {
        for (uint32_t k = 0; k < pieces; ++k) job(context, k, false);
        return;
    }
    const uint32_t gen = ++gen_;
    job_ = job;
    context_ = context;
    done_.store(0, std::memory_order_relaxed);
    const uint32_t n = uint32_t(threads());
    for (uint32_t r = 0; r < n; ++r)
        runs_[r].claim.store(uint64_t(run_start(pieces, n, r + 1)) << 32 | run_start(pieces, n, r), std::memory_order_release);
    jobs_.store(gen, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) > 0) futex(jobs_, FUTEX_WAKE_PRIVATE, INT_MAX);
    take(0);
    for (uint32_t spin = 1; done_.load(std::memory_order_acquire) != pieces; ++spin) {
        cpu_relax();
        if ((spin & 255) == 0) std::this_thread::yield();
    }
}

void WorkerPool::take(uint32_t self) {
    const uint32_t n = uint32_t(threads());
    for (uint32_t k = 0; k < n; ++k) take_run((self + k) % n, self != 0);
}

void WorkerPool::take_run(uint32_t r, bool worker) {
    std::atomic<uint64_t>& claim = runs_[r].claim;
    for (;;) {
        // Look before adding: a run whose pieces are all taken is left alone.
        const uint64_t seen = claim.load(std::memory_order_relaxed);
        if (uint32_t(seen) >= uint32_t(seen >> 32)) return;
        const uint64_t w = claim.fetch_add(1, std::memory_order_acq_rel);
        const uint32_t end = uint32_t(w >> 32), next = uint32_t(w);
        if (next >= end) return;
        // Piece `next` is not done, so its job is not either: job_ and
        // context_ (written before the claim word that this add read) are
        // still that job's, whichever job this thread last saw.
        job_(context_, next, worker);
        done_.fetch_add(1, std::memory_order_release);
    }
}

void WorkerPool::work(uint32_t self) {
    uint32_t seen = 0;  // jobs_ as made: a job handed out before this thread ran is still its to take
    for (;;) {
        uint32_t now = jobs_.load(std::memory_order_acquire);
        for (int spin = 1; now == seen && spin <= kSpins; ++spin) {
            cpu_relax();
            // On a machine with more threads to run than cores, an idle
            // worker that never yields keeps one with a piece from running.
            if ((spin & 255) == 0) std::this_thread::yield();
            now = jobs_.load(std::memory_order_acquire);
        }
        while (now == seen) {
            sleepers_.fetch_add(1, std::memory_order_seq_cst);
            if (jobs_.load(std::memory_order_seq_cst) == seen) futex(jobs_, FUTEX_WAIT_PRIVATE, seen);
            sleepers_.fetch_sub(1, std::memory_order_seq_cst);
            now = jobs_.load(std::memory_order_acquire);
        }
        seen = now;
        if (stop_.load(std::memory_order_acquire)) return;
        take(self);
    }
}

}  // namespace mx::host
