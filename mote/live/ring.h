// A fixed-size queue of live messages between the readers (the network and
// standard-input threads, any number of them) and the control side (the
// main thread of `mote play`), which takes them at block boundaries. Lock
// free: each slot carries a sequence number that says whose turn it is
// (a bounded multi-producer queue after Vyukov's), so the order in which
// the readers claim slots is the order of delivery, across readers too.
// Nothing is allocated after it is made; a full queue refuses the push,
// and the reader decides what that means (see live.cpp).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace mote::live {

template <typename T>
class Ring {
public:
    // `capacity` must be a power of two.
    explicit Ring(size_t capacity) : mask_(capacity - 1), slots_(new Slot[capacity]) {
        for (size_t i = 0; i < capacity; ++i) slots_[i].seq.store(i, std::memory_order_relaxed);
    }
    size_t capacity() const { return mask_ + 1; }

    // Copies `item` in; false when the queue is full.
    bool push(const T& item) {
        size_t pos = tail_.load(std::memory_order_relaxed);
        for (;;) {
            Slot& s = slots_[pos & mask_];
            const size_t seq = s.seq.load(std::memory_order_acquire);
            const intptr_t diff = intptr_t(seq) - intptr_t(pos);
            if (diff == 0) {
                if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                    s.item = item;
                    s.seq.store(pos + 1, std::memory_order_release);
                    return true;
                }
            } else if (diff < 0) {
                return false;  // the slot still holds an item not taken
            } else {
                pos = tail_.load(std::memory_order_relaxed);
            }
        }
    }

    // Copies the oldest item out; false when there is none. One taker only.
    bool pop(T& out) {
        const size_t pos = head_.load(std::memory_order_relaxed);
        Slot& s = slots_[pos & mask_];
        if (s.seq.load(std::memory_order_acquire) != pos + 1) return false;
        out = s.item;
        s.seq.store(pos + mask_ + 1, std::memory_order_release);
        head_.store(pos + 1, std::memory_order_relaxed);
        return true;
    }

private:
    struct Slot {
        std::atomic<size_t> seq;
        T item;
    };
    const size_t mask_;
    std::unique_ptr<Slot[]> slots_;
    alignas(64) std::atomic<size_t> tail_{0};
    alignas(64) std::atomic<size_t> head_{0};
};

}  // namespace mote::live
