// Tells the control side whether the audio thread ran a block while it
// delivered messages, so that a live message's logged time is the block it
// reached. The audio thread marks each block's start and end (two atomic
// additions: no lock, no allocation, no wait); the control side waits,
// briefly and on its own thread, for a moment between blocks before it
// delivers, and then checks that no block started meanwhile.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace mote::live {

class BlockGate {
public:
    // Audio thread, around each block that runs the chain.
    void enter() { seq_.fetch_add(1, std::memory_order_acq_rel); }
    void leave() { seq_.fetch_add(1, std::memory_order_acq_rel); }

    // Control side: a mark taken between two blocks (a block takes
    // microseconds; after `patience` the mark is taken inside one, and the
    // delivery that follows counts as overlapped).
    uint64_t between_blocks(std::chrono::microseconds patience = std::chrono::microseconds(2000)) const {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        uint64_t s = seq_.load(std::memory_order_acquire);
        while ((s & 1) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
            s = seq_.load(std::memory_order_acquire);
        }
        return s;
    }
    // Control side, after delivering: how many blocks started since `mark`
    // (0: everything delivered reached the block the audio thread runs next).
    // A release on the gate, so that a block starting later sees what was delivered.
    uint64_t blocks_since(uint64_t mark) {
        uint64_t s = mark;
        seq_.compare_exchange_strong(s, mark, std::memory_order_acq_rel);  // s: the gate now
        // Blocks started after the mark, and one running at the mark.
        return (mark & 1) ? 1 + (s - mark) / 2 : (s - mark + 1) / 2;
    }

private:
    std::atomic<uint64_t> seq_{0};
};

}  // namespace mote::live
