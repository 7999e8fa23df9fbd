// The callback runner: an audio API's own thread runs one block per call of
// rt::run_audio_block, while the main thread delivers events and drains
// deferred routines. A boundary keeps a rebuild and a block apart without a
// lock: the block announces itself, the main thread asks for a pause, and
// each looks at the other's flag.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "chain.h"
#include "doorbell.h"
#include "dsp.h"

namespace mx {
namespace host {
namespace {

class CallbackRunner final : public Runner {
public:
    // `inBlock` and `closed` are written and read in one total order
    // (seq_cst): the block raises `inBlock` and then reads `closed`, the main
    // thread raises `closed` and then reads `inBlock`, so either the block
    // sees the request and runs nothing or the main thread sees the block
    // and waits for its end.
    std::atomic<bool> inBlock{false};  // the API's thread, around a block
    std::atomic<bool> closed{true};    // main: a boundary, or the runner not started
    std::atomic<uint64_t> blocks_{0};  // the API's thread counts; anyone reads
    Doorbell fromBlock;                // rung by the API's thread after each block
    double guardSeconds = rt::kCallbackGuardSeconds;  // main only: how long pause waits for a block

    void at_block_boundary(const std::function<void()>& fn) override {
        pause();
        fn();
        closed.store(false, std::memory_order_seq_cst);
    }
    bool own_thread() const override { return true; }
    uint64_t blocks() const override { return blocks_.load(std::memory_order_acquire); }
    bool wait_blocks(uint64_t count, double guard) override {
        // While the audio is off the API's calls run nothing: no block is coming.
        if (dsp().runner.load(std::memory_order_acquire) != this || !dsp().running) return blocks() >= count;
        return fromBlock.wait_until([&] { return blocks() >= count; }, guard);
    }

    // Main: from now on no block runs; returns once the one in progress ends.
    // A block is a few milliseconds: one that has not come back within the
    // guard never will (a perform routine that does not return, an audio API
    // stopped inside it), and nothing the main thread changes can be safe
    // while it runs, so the program ends with a line that says so rather than
    // hang without a word.
    void pause() {
        closed.store(true, std::memory_order_seq_cst);
        if (!inBlock.load(std::memory_order_seq_cst)) return;
        using clock = std::chrono::steady_clock;
        const auto guard = clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(guardSeconds));
        for (unsigned spin = 1; inBlock.load(std::memory_order_seq_cst); ++spin) {
            std::this_thread::yield();
            if ((spin & 255) == 0 && clock::now() >= guard) stuck();
        }
    }
    [[noreturn]] void stuck() const {
        std::fprintf(stderr,
                     "mote: the audio callback has not come back from its block in %g s (a perform routine that never "
                     "returns?); ending the program\n",
                     guardSeconds);
        std::fflush(stderr);
        std::abort();
    }
};

CallbackRunner& runner() {
    static CallbackRunner* r = new CallbackRunner;
    return *r;
}

}  // namespace
}  // namespace host

namespace rt {

bool start_audio_callback(std::string* why, double guardSeconds) {
    auto& d = host::dsp();
    auto& r = host::runner();
    if (d.runner.load(std::memory_order_acquire) != &host::inline_runner()) {
        if (why) *why = "the chain already runs on an audio thread";
        return false;
    }
    if (!d.running || !d.chain || d.dirty)
        if (!dsp_start(why)) return false;
    r.inBlock = false;
    r.blocks_ = 0;
    r.guardSeconds = guardSeconds > 0 ? guardSeconds : rt::kCallbackGuardSeconds;
    d.lastAudio = &r;
    d.runner.store(&r, std::memory_order_release);
    r.closed.store(false, std::memory_order_seq_cst);
    return true;
}

bool run_audio_block(void (*take)(void* user), void* user) {
    auto& d = host::dsp();
    auto& r = host::runner();
    r.inBlock.store(true, std::memory_order_seq_cst);
    // The audio on changes only at a boundary (rt::dsp_stop makes one): relaxed.
    const bool run = !r.closed.load(std::memory_order_seq_cst) && d.running.load(std::memory_order_relaxed) && d.chain;
    if (run) {
        host::run_chain(*d.chain);
        if (take) take(user);
        // Only this thread runs blocks now: relaxed, read by perform routines.
        d.chainSample.fetch_add(d.block, std::memory_order_relaxed);
        r.blocks_.fetch_add(1, std::memory_order_release);
    }
    r.inBlock.store(false, std::memory_order_seq_cst);
    if (run) r.fromBlock.ring();
    return run;
}

const float* audio_sink_block(int sink) {
    auto& d = host::dsp();
    if (d.chain && sink >= 0 && size_t(sink) < d.chain->sinkVecs.size()) return d.chain->sinkVecs[size_t(sink)];
    return d.zeros.data();
}

// Waits for a block in progress: once it returns, no block runs until the next start.
void stop_audio_callback() {
    auto& d = host::dsp();
    auto& r = host::runner();
    if (d.runner.load(std::memory_order_acquire) != &r) return;
    r.pause();
    d.runner.store(&host::inline_runner(), std::memory_order_release);
}

}  // namespace rt
}  // namespace mx
