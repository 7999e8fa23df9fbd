// The signal side's shared record and what works on it whatever the
// runner: the audio settings, switching the audio on and off, rebuilding the
// chain at a block boundary, the sinks, the clones, the audit of host calls.
// The chain compiles and runs in chain.cpp; the runners are runner_*.cpp.
#include <algorithm>
#include <cstring>

#include "chain.h"
#include "dsp.h"
#include "pool.h"

namespace mx {
namespace host {

// Never destroyed: a thread may still look at it while the process exits.
Dsp& dsp_make() {
    auto* d = new Dsp;
    d->runner.store(&inline_runner(), std::memory_order_release);
    return *d;
}

// Swaps in a freshly compiled chain; the old one goes once no block uses it.
bool rebuild(std::string* why, bool switchOn) {
    auto& d = dsp();
    std::string err;
    bool ok = true;
    at_block_boundary([&] {
        // Inside the boundary: an audio API's block must not see the audio on with the chain of before.
        if (switchOn) d.running = true;
        auto c = compile(&err);
        if (!c) {
            ok = false;
            d.running = false;
            d.chain.reset();
            ++d.chainSerial;
            return;
        }
        d.chain = std::move(c);
        ++d.chainSerial;
        d.dirty = false;
    });
    if (!ok) {
        if (why) *why = err;
        else
            error("dsp: %s", err.c_str());
    }
    return ok;
}

void note_call(const char* name) {
    if (!t_inChain) return;
    auto& d = dsp();
    d.hostCalls.fetch_add(1, std::memory_order_relaxed);
    if (std::strcmp(name, "defer") == 0) d.deferCalls.fetch_add(1, std::memory_order_relaxed);
    d.lastCall.store(name, std::memory_order_relaxed);
}

bool in_chain() { return t_inChain; }

const std::atomic<int64_t>* chain_sample_clock() { return &dsp().chainSample; }

bool audio_thread_running() { return dsp().runner.load(std::memory_order_acquire)->own_thread(); }

// The runner in use keeps its blocks and the main thread's change apart, in its own way.
void at_block_boundary(const std::function<void()>& fn) { dsp().runner.load(std::memory_order_acquire)->at_block_boundary(fn); }

void chain_changed() {
    auto& d = dsp();
    if (!d.running) return;
    d.dirty = true;
    // An audio runner's blocks go on: rebuild now. Inline, the next block does.
    if (audio_thread_running()) rebuild(nullptr);
}

void chain_remove(ObjectHost* o) {
    auto& d = dsp();
    for (SinkReg& s : d.sinks)
        if (s.obj == o) s.obj = nullptr;
    if (!d.running || !d.chain) return;
    d.leaving = o;
    rebuild(nullptr);
    d.leaving = nullptr;
}

float* zero_block() { return dsp().zeros.data(); }

void tables_changed() {
    auto& d = dsp();
    if (d.threads > 1 && !d.clones.empty()) chain_changed();
}

void dsp_reset() {
    auto& d = dsp();
    rt::stop_audio_callback();
    rt::stop_audio_thread();
    d.running = false;
    d.chain.reset();
    ++d.chainSerial;
    d.sinks.clear();
    d.clones.clear();
    d.dirty = false;
    inline_reset();
}

}  // namespace host

float sys_getsr() {
    host::note_call("sys_getsr");
    return float(host::dsp().sr);
}

int32_t sys_getdspstate() {
    host::note_call("sys_getdspstate");
    return host::dsp().running.load() ? 1 : 0;
}

namespace rt {

void configure(double sampleRate, int blockSize) {
    auto& d = host::dsp();
    if (!(sampleRate > 0) || blockSize < 1) {
        error("configure: the sample rate and the block length must be positive");
        return;
    }
    host::at_block_boundary([&] {
        d.sr = sampleRate;
        d.block = blockSize;
        d.zeros.assign(size_t(blockSize), 0.f);
        ++d.chainSerial;
    });
    if (d.running) host::rebuild(nullptr);
}

double sample_rate() { return host::dsp().sr; }
int block_size() { return host::dsp().block; }

bool dsp_start(std::string* why) {
    // "dsp" handlers see the audio as on, as they do in the host.
    return host::rebuild(why, true);
}

void dsp_stop() {
    auto& d = host::dsp();
    stop_audio_thread();
    // In the callback mode the API's thread may be inside a block: wait for its end.
    host::at_block_boundary([&] { d.running = false; });
    host::inline_audio_off();
}

bool dsp_running() { return host::dsp().running; }

bool set_threads(int threads, std::string* why) {
    auto& d = host::dsp();
    if (threads < 1 || threads > kMaxThreads) {
        if (why) *why = "the thread count must be from 1 to " + std::to_string(kMaxThreads);
        return false;
    }
    if (threads == d.threads) return true;
    host::at_block_boundary([&] {
        d.pool.reset();
        d.threads = threads;
        if (threads > 1) d.pool = std::make_unique<host::WorkerPool>(threads);
        ++d.chainSerial;
    });
    if (d.running) host::rebuild(nullptr);
    return true;
}

int threads() { return host::dsp().threads; }

void add_clone(const std::vector<std::vector<Object*>>& instances) {
    auto& d = host::dsp();
    std::vector<std::vector<const Object*>> c;
    for (const auto& inst : instances) c.emplace_back(inst.begin(), inst.end());
    d.clones.push_back(std::move(c));
    host::chain_changed();
}

int chain_regions() {
    auto& d = host::dsp();
    int n = 0;
    if (d.chain)
        n = int(d.chain->regions.size());
    return n;
}

std::vector<size_t> region_runs(int region) {
    auto& d = host::dsp();
    std::vector<size_t> runs;
    if (!d.chain || region < 0 || size_t(region) >= d.chain->regions.size()) return runs;
    const host::Region& r = d.chain->regions[size_t(region)];
    const uint32_t pieces = uint32_t(std::min<size_t>(r.first.size(), host::WorkerPool::kMaxPieces));
    const uint32_t n = uint32_t(std::max(1, d.threads));
    for (uint32_t k = 0; k < n; ++k)
        runs.push_back(r.instances[host::WorkerPool::run_start(pieces, n, k + 1)] -
                       r.instances[host::WorkerPool::run_start(pieces, n, k)]);
    return runs;
}

int add_sink(Object* x, int outlet) {
    auto& d = host::dsp();
    ObjectHost* h = host::host_of(x);
    if (!h || outlet < 0 || size_t(outlet) >= h->outlets.size() || !h->outlets[size_t(outlet)]->signal) return -1;
    d.sinks.push_back(host::SinkReg{h, outlet});
    host::chain_changed();
    return int(d.sinks.size()) - 1;
}

uint64_t audio_thread_blocks() {
    auto& d = host::dsp();
    return d.lastAudio ? d.lastAudio->blocks() : 0;
}

bool wait_audio_blocks(uint64_t count, double guardSeconds) {
    auto& d = host::dsp();
    host::Runner* r = d.runner.load(std::memory_order_acquire);
    if (r == &host::inline_runner() && d.lastAudio) r = d.lastAudio;
    return r->wait_blocks(count, guardSeconds);
}

ChainAudit chain_audit() {
    auto& d = host::dsp();
    ChainAudit a;
    a.hostCalls = d.hostCalls.load();
    a.defers = d.deferCalls.load();
    a.lastCall = d.lastCall.load();
    a.badReturns = d.badReturns.load();
    return a;
}

void reset_chain_audit() {
    auto& d = host::dsp();
    d.hostCalls = 0;
    d.deferCalls = 0;
    d.badReturns = 0;
    d.lastCall = nullptr;
}

void set_chain_observer(void (*observer)(bool entering)) { host::dsp().observer = observer; }

void reset() {
    auto& st = host::state();
    host::dsp_reset();
    std::vector<Object*> all;
    for (auto& [serial, h] : st.objects)
        if (st.live.count(h->obj)) all.push_back(h->obj);
    for (auto it = all.rbegin(); it != all.rend(); ++it) destroy(*it);
    host::scheduler_reset();
    host::defer_forget_all();
    host::buffers_reset();
    host::builtins_reset();
    host::input_reset();
    reset_chain_audit();
    st.sendDepth = 0;
    host::guards_reset();
    clear_console();
}

}  // namespace rt
}  // namespace mx
