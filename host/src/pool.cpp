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

WorkerPool::WorkerPool(int threads) {
    workers_.reserve(size_t(threads > 1 ? threads - 1 : 0));
    for (int part = 1; part < threads; ++part) workers_.emplace_back([this, part] { work(part); });
}

WorkerPool::~WorkerPool() {
    stop_.store(true);
    jobs_.fetch_add(1, std::memory_order_seq_cst);
    futex(jobs_, FUTEX_WAKE_PRIVATE, INT_MAX);
    for (std::thread& t : workers_) t.join();
}

void WorkerPool::wake() {
    if (sleepers_.load(std::memory_order_seq_cst) > 0) futex(jobs_, FUTEX_WAKE_PRIVATE, INT_MAX);
}

void WorkerPool::run(Job job, void* context) {
    if (workers_.empty()) {
        job(context, 0);
        return;
    }
    job_ = job;
    context_ = context;
    left_.store(int(workers_.size()), std::memory_order_relaxed);
    jobs_.fetch_add(1, std::memory_order_seq_cst);  // publishes the job and the count
    wake();
    job(context, 0);
    for (uint32_t spin = 1; left_.load(std::memory_order_acquire) != 0; ++spin) {
        cpu_relax();
        if ((spin & 1023) == 0) std::this_thread::yield();
    }
}

void WorkerPool::work(int part) {
    uint32_t seen = 0;  // jobs_ as made: a job handed out before this thread ran is still its to do
    for (;;) {
        uint32_t now = jobs_.load(std::memory_order_acquire);
        for (int spin = 0; now == seen && spin < kSpins; ++spin) {
            cpu_relax();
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
        job_(context_, part);
        left_.fetch_sub(1, std::memory_order_release);
    }
}

}  // namespace mx::host
