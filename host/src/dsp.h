// What the signal side's parts share: the record of the audio settings, the
// sinks and the chain in use, and the interface of the runners that run that
// chain block by block (inline, on an audio thread, or in an audio API's
// callback). The chain itself compiles and runs in chain.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal.h"

namespace mx::host {

struct Chain;
class WorkerPool;
class Runner;

// A signal outlet read after every block (rt::add_sink).
struct SinkReg {
    ObjectHost* obj;
    int outlet;
};

// The shared record. "Main" is the control side (a thread holding the
// control lock); "block" is whichever thread runs the chain (the main thread
// inline, the audio thread, an audio API's thread, the pool's workers).
// Fields a block reads change only inside at_block_boundary.
struct Dsp {
    double sr = 44100;  // main writes (at a boundary); block reads
    int block = 64;     // main writes (at a boundary); block reads
    // The audio on: main writes (at a boundary); main reads, and the callback block reads (relaxed).
    std::atomic<bool> running{false};
    std::unique_ptr<Chain> chain;     // main swaps and retires it (at a boundary); block runs it
    Chain* building = nullptr;        // main only: the chain "dsp" handlers add to
    const ObjectHost* leaving = nullptr;  // main only: the object a rebuild leaves out
    bool dirty = false;               // main only: the chain no longer matches the patch
    uint64_t chainSerial = 0;         // main only: moves with every new chain and zero block
    std::vector<SinkReg> sinks;       // main only
    std::vector<float> zeros = std::vector<float>(64, 0.f);  // main writes (at a boundary); anyone reads
    // The first sample of the block the chain computes: the runner that runs
    // blocks writes it (relaxed), perform routines read it (relaxed).
    std::atomic<int64_t> chainSample{0};

    // Main writes; block calls it (entering, leaving the chain).
    void (*observer)(bool) = nullptr;
    // Block adds (relaxed); main reads and clears.
    std::atomic<uint64_t> hostCalls{0}, deferCalls{0}, badReturns{0};
    std::atomic<const char*> lastCall{nullptr};

    int threads = 1;                     // main writes (at a boundary); block reads
    std::unique_ptr<WorkerPool> pool;    // main makes it (at a boundary); block runs regions on it
    // Main only: each clone's instances, each the objects in it.
    std::vector<std::vector<std::vector<const Object*>>> clones;

    // The runner in use: main writes (release), any thread reads (acquire).
    std::atomic<Runner*> runner{nullptr};
    Runner* lastAudio = nullptr;  // main only: the audio thread's or callback's runner last started
};
Dsp& dsp_make();  // once, on the first dsp()
// Any thread, once the host has started (the main thread makes it first).
inline Dsp& dsp() {
    static Dsp& d = dsp_make();
    return d;
}

// Compiles the chain anew and swaps it in at a block boundary; false (and
// the audio off) when it cannot be compiled, with why or a console line.
// `switchOn` switches the audio on at that boundary, before the compile.
bool rebuild(std::string* why, bool switchOn = false);

// One way of running the chain block after block. Exactly one is in use
// (Dsp::runner); the main thread switches between them and calls these.
class Runner {
public:
    virtual ~Runner() = default;
    // Main: runs fn while no block runs, before the next block starts; fn
    // may change whatever a block reads (the chain, the block length).
    virtual void at_block_boundary(const std::function<void()>& fn) = 0;
    // Any thread: whether blocks run on a thread of their own, so that a
    // message reaches the chain at no sample the main thread can know.
    virtual bool own_thread() const = 0;
    // Any thread: the blocks run since the runner last started.
    virtual uint64_t blocks() const = 0;
    // Main: waits until blocks() reaches `count` (rt::wait_audio_blocks);
    // at once when the runner is not in use, or paced short of `count`.
    virtual bool wait_blocks(uint64_t count, double guardSeconds) = 0;
};

// The inline runner (it lives as long as the process), in use unless the
// audio thread's (runner_thread.cpp) or the callback's (runner_callback.cpp)
// was started.
Runner& inline_runner();

// The inline runner's own: forgets the last block (the audio went off) or
// every block (rt::reset).
void inline_audio_off();
void inline_reset();

}  // namespace mx::host
