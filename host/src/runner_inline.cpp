// The inline runner: the render loop runs each block on the main thread
// itself (rt::run_block), the events due before it, the chain, then the
// deferred routines, on the logical clock of blocks run. The sinks read the
// block just run. A change between blocks needs no waiting: no block runs
// while the main thread does anything else.
#include <algorithm>
#include <cmath>

#include "chain.h"
#include "dsp.h"
#include "scheduler.h"

namespace mx {
namespace host {
namespace {

class InlineRunner final : public Runner {
public:
    // Main thread only, as every block of this runner.
    int64_t blockIndex = 0;     // blocks run since rt::reset
    bool lastBlockRan = false;  // the last block ran the chain (the sinks hold it)

    void at_block_boundary(const std::function<void()>& fn) override { fn(); }
    bool own_thread() const override { return false; }
    uint64_t blocks() const override { return 0; }
    bool wait_blocks(uint64_t count, double) override { return count == 0; }
};

constinit InlineRunner g_runner;  // no guard to check on every block
InlineRunner& runner() { return g_runner; }

}  // namespace

Runner& inline_runner() { return runner(); }

void inline_audio_off() { runner().lastBlockRan = false; }

void inline_reset() {
    runner().lastBlockRan = false;
    runner().blockIndex = 0;
    dsp().chainSample = 0;
}

}  // namespace host

namespace rt {

void sink_blocks(const int* sinks, size_t count, const float** blocks) {
    auto& d = host::dsp();
    const float* zeros = d.zeros.data();
    if (!host::runner().lastBlockRan || !d.chain) {
        std::fill(blocks, blocks + count, zeros);
        return;
    }
    float* const* vecs = d.chain->sinkVecs.data();
    const size_t known = d.chain->sinkVecs.size();
    for (size_t i = 0; i < count; ++i) {
        const size_t k = size_t(sinks[i]);  // a negative sink is above every known one
        blocks[i] = k < known ? vecs[k] : zeros;
    }
}

uint64_t sink_serial() { return host::dsp().chainSerial * 2 + (host::runner().lastBlockRan ? 1 : 0); }

const float* sink_block(int sink) {
    const float* v = nullptr;
    sink_blocks(&sink, 1, &v);
    return v;
}

int64_t block_index() { return host::runner().blockIndex; }

namespace {
double time_of(const host::Dsp& d, int64_t k) { return double(k) * double(d.block) * 1000.0 / d.sr; }
}  // namespace

double block_time(int64_t k) { return time_of(host::dsp(), k); }

namespace {
// One block; `lateMs` above its start also runs the events due by then after
// the chain, before the deferred routines.
void run_one_block(double lateMs) {
    auto& d = host::dsp();
    auto& r = host::runner();
    if (d.runner.load(std::memory_order_acquire) != &r) {
        error("run_block: the audio thread is running the chain");
        return;
    }
    double start = time_of(d, r.blockIndex);
    host::run_due(start);
    host::scheduler_set_now(start);
    if (d.running && (d.dirty || !d.chain)) host::rebuild(nullptr);
    r.lastBlockRan = d.running && d.chain;
    // Only this thread runs blocks: relaxed stores, read by perform routines on it (and on the pool, after its start).
    d.chainSample.store(r.blockIndex * d.block, std::memory_order_relaxed);
    if (r.lastBlockRan) host::run_chain(*d.chain);
    if (lateMs > start) host::run_due(lateMs);
    ++r.blockIndex;
    d.chainSample.store(r.blockIndex * d.block, std::memory_order_relaxed);
    host::scheduler_set_now(time_of(d, r.blockIndex));
    drain_defers();
}
}  // namespace

void run_block() { run_one_block(-HUGE_VAL); }

void run_last_block(double lastEventMs) { run_one_block(lastEventMs); }

void run_blocks(int64_t n) {
    for (int64_t i = 0; i < n; ++i) run_block();
}

}  // namespace rt
}  // namespace mx
