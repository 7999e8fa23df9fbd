// The audio thread's runner: a thread of the host's own runs block after
// block, free or paced by the main thread (which then says how many blocks
// it may run), while the main thread sends messages and drains deferred
// routines. A change between blocks pauses the thread at its next boundary.
#include <atomic>
#include <thread>

#include "chain.h"
#include "doorbell.h"
#include "dsp.h"

namespace mx {
namespace host {
namespace {

class ThreadRunner final : public Runner {
public:
    // Main thread only.
    std::thread audio;
    // The flags below are read and written in one total order (seq_cst): the
    // audio thread clears `paused` and then reads `pauseRequest`, the main
    // thread sets `pauseRequest` and then reads `paused`, and neither may
    // see the other's older value.
    std::atomic<bool> stopThread{false};    // main sets it; the thread ends
    std::atomic<bool> pauseRequest{false};  // main raises it for a boundary
    std::atomic<bool> paused{false};        // the thread raises it, paused
    std::atomic<uint64_t> blocks_{0};       // the thread counts; anyone reads
    // Paced: the thread runs blocks while blocks_ < limit (main raises it).
    std::atomic<bool> paced{false};
    std::atomic<uint64_t> limit{0};
    Doorbell toAudio;    // rung by the main thread after each change above
    Doorbell fromAudio;  // rung by the audio thread after each block and on pausing

    void at_block_boundary(const std::function<void()>& fn) override {
        pauseRequest.store(true);  // seq_cst: before reading `paused`
        toAudio.ring();
        fromAudio.wait_until([&] { return paused.load(); }, 0);
        fn();
        pauseRequest.store(false);
        toAudio.ring();
    }
    bool own_thread() const override { return true; }
    uint64_t blocks() const override { return blocks_.load(); }
    bool wait_blocks(uint64_t count, double guardSeconds) override {
        if (dsp().runner.load(std::memory_order_acquire) != this || (paced.load() && count > limit.load()))
            return blocks_.load() >= count;
        return fromAudio.wait_until([&] { return blocks_.load() >= count; }, guardSeconds);
    }

    void loop();
};

ThreadRunner& runner() {
    static ThreadRunner* r = new ThreadRunner;
    return *r;
}

// The audio thread's life: a block whenever neither a boundary nor the pace
// holds it, else a sleep until the main thread rings.
void ThreadRunner::loop() {
    auto& d = dsp();
    uint64_t spin = 0;
    for (;;) {
        const uint32_t seen = toAudio.read();
        if (stopThread.load()) break;
        if (pauseRequest.load()) {
            paused.store(true);
            fromAudio.ring();
            toAudio.wait(seen);
            continue;
        }
        paused.store(false);  // seq_cst: before reading `pauseRequest` again
        if (pauseRequest.load()) continue;
        if (paced.load() && blocks_.load() >= limit.load()) {
            toAudio.wait(seen);
            continue;
        }
        if (d.chain) run_chain(*d.chain);
        // Only this thread runs blocks now: relaxed, read by perform routines.
        d.chainSample.fetch_add(d.block, std::memory_order_relaxed);
        blocks_.fetch_add(1);
        fromAudio.ring();
        // Give the message thread room on small machines.
        if (!paced.load(std::memory_order_relaxed) && (++spin & 7) == 0) std::this_thread::yield();
    }
    paused.store(false);
}

bool start(bool paced, uint64_t limit, std::string* why) {
    auto& d = dsp();
    auto& r = runner();
    Runner* now = d.runner.load(std::memory_order_acquire);
    if (now == &r) return true;
    if (now != &inline_runner()) {
        if (why) *why = "the chain already runs in an audio callback";
        return false;
    }
    if (!d.running || !d.chain || d.dirty)
        if (!rt::dsp_start(why)) return false;
    r.stopThread = false;
    r.pauseRequest = false;
    r.paused = false;
    r.blocks_ = 0;
    r.paced = paced;
    r.limit = limit;
    d.lastAudio = &r;
    d.runner.store(&r, std::memory_order_release);
    r.audio = std::thread([] { runner().loop(); });
    return true;
}

}  // namespace
}  // namespace host

namespace rt {

bool start_audio_thread(std::string* why) { return host::start(false, 0, why); }

bool start_paced_audio_thread(uint64_t limit, std::string* why) { return host::start(true, limit, why); }

void allow_audio_blocks(uint64_t limit) {
    auto& r = host::runner();
    if (limit <= r.limit.load()) return;
    r.limit.store(limit);
    r.toAudio.ring();
}

uint64_t allowed_audio_blocks() { return host::runner().limit.load(); }

void stop_audio_thread() {
    auto& d = host::dsp();
    auto& r = host::runner();
    if (d.runner.load(std::memory_order_acquire) != &r) return;
    r.stopThread.store(true);
    r.toAudio.ring();
    r.audio.join();
    d.runner.store(&host::inline_runner(), std::memory_order_release);
    r.paced = false;
}

}  // namespace rt

}  // namespace mx
