// A wake-up between two threads without a lock: one rings after every change
// that the other may be waiting for; the other sleeps on the count until it
// moves (a futex: no spinning). A ring costs a system call only while someone
// waits. Used by the audio thread's runner, both ways, and by the callback
// runner for the main thread's waits.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <ctime>

namespace mx::host {

class Doorbell {
public:
    // Any thread. The count: read it before looking at what you wait for.
    uint32_t read() const { return count_.load(); }
    // Any thread, after the change (allocates nothing, takes no lock).
    void ring() {
        count_.fetch_add(1);
        if (waiters_.load() > 0) futex(FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr);
    }
    // The waiting thread: sleeps while the count is still `seen`, at most
    // `timeout` if one is given.
    void wait(uint32_t seen, const timespec* timeout = nullptr) {
        waiters_.fetch_add(1);
        futex(FUTEX_WAIT_PRIVATE, seen, timeout);
        waiters_.fetch_sub(1);
    }
    // The waiting thread: waits until `done()` holds, sleeping between rings.
    // False when the guard (if any, > 0) passes first.
    template <typename Done>
    bool wait_until(Done done, double guardSeconds) {
        using clock = std::chrono::steady_clock;
        const auto guard = clock::now() + std::chrono::duration_cast<clock::duration>(
                                              std::chrono::duration<double>(guardSeconds));
        for (;;) {
            const uint32_t seen = read();
            if (done()) return true;
            const auto now = clock::now();
            if (guardSeconds > 0 && now >= guard) return false;
            // Wake now and then anyway, so a guard is kept whatever happens.
            const auto step = guardSeconds > 0 ? std::min<clock::duration>(guard - now, std::chrono::milliseconds(100))
                                               : clock::duration(std::chrono::milliseconds(100));
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(step).count();
            const timespec ts{time_t(ns / 1000000000), long(ns % 1000000000)};
            wait(seen, &ts);
        }
    }

private:
    void futex(int op, uint32_t value, const timespec* timeout) {
        static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);
        ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&count_), op, value, timeout, nullptr, 0);
    }
    std::atomic<uint32_t> count_{0};
    std::atomic<uint32_t> waiters_{0};
};

}  // namespace mx::host
