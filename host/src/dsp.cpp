// The signal chain: compiling it ("dsp" in signal-flow order), running it
// block by block on the main thread or on an audio thread, and the render
// loop around it.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <ctime>
#include <cstring>
#include <queue>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "internal.h"
#include "pool.h"
#include "scheduler.h"

namespace mx {
namespace host {
namespace {

// One perform routine of the chain, as "dsp" added it: its arguments are
// w[1]..w[n] from w[0] = Chain::args[w] on.
struct Step {
    Perform fn = nullptr;
    size_t w = 0;  // index of the routine's w[0] in Chain::args
    int32_t n = 0;
};

// A step as the block runs it, its pointers fixed once compiling is done:
// the call and the pointer it must return (one past its arguments).
struct Call {
    Perform fn;
    PerformArg* w;
    PerformArg* end;
};

// A clone's instances as one step of the block, in pieces the pool's threads
// take in turn: piece k is the calls [first[k], last[k]), a run of whole
// instances in instance order.
// The calls of sum_perform that add only the instances' signals (the
// clone's outlets into what they feed) are made in the region too, in turn:
// piece k, once its instances have run, waits for piece k - 1 to have added
// its instances' signals and adds its own, [from[k], to[k]) of the call's
// sources. The sources are added one after the other as the call adds them,
// each by the thread that has just written it.
struct RegionSum {
    size_t step;
    std::vector<size_t> from, to;
};
// The sums go along the pieces a stretch of the block at a time: each sum's
// vector is cut into at most kStretches stretches of whole cache lines, and
// piece k may add into one stretch as soon as piece k - 1 has added into it,
// while k - 1 goes on with the next. Each stretch has its own turn, on a
// cache line of its own.
struct Region {
    static constexpr size_t kStretches = 8;
    struct alignas(64) Turn {
        std::atomic<uint32_t> piece{0};  // the piece whose turn it is
    };
    std::vector<size_t> first, last;
    std::vector<size_t> instances;  // the first instance of each piece, and the count at the end
    std::vector<RegionSum> sums;
    std::unique_ptr<Turn[]> turns;  // kStretches for each sum
};

// The chain as the block runs it when a clone's instances go to the pool:
// the calls [first, last) on the chain's thread, or, with a region, those
// of the region's parts on the pool's threads.
struct Stage {
    size_t first = 0, last = 0;
    int region = -1;
};

struct Chain {
    int block = 64;
    double sr = 44100;
    std::vector<std::unique_ptr<float[]>> vectors;
    std::deque<Signal> signals;  // stable: objects may keep addresses of their fields
    std::vector<PerformArg> args;
    std::vector<Step> steps;
    std::vector<Call> calls;  // the steps, ready to run
    std::unordered_map<const ObjectHost*, std::vector<float*>> outletVecs;
    std::vector<float*> sinkVecs;  // never null
    // Empty when the whole chain runs on one thread, as `calls`.
    std::vector<Stage> stages;
    std::vector<Region> regions;
    // The tables whose in-use flags the chain's thread raises around a block
    // with regions (so that players on several threads only read them), and
    // which of them it raised.
    std::vector<Buffer*> tables;
    std::vector<char> raised;

    float* new_vector() {
        vectors.push_back(std::make_unique<float[]>(size_t(block)));  // zeroed
        return vectors.back().get();
    }
};

// Several sources of one signal inlet summed into its vector:
// w[1] the vector, w[2] the block length, w[3] the count, w[4]... the sources.
PerformArg* sum_perform(PerformArg* w) {
    float* __restrict dst = reinterpret_cast<float*>(w[1]);
    const size_t n = size_t(w[2]);
    const size_t count = size_t(w[3]);
    std::memcpy(dst, reinterpret_cast<const float*>(w[4]), n * sizeof(float));
    for (size_t j = 1; j < count; ++j) {
        const float* __restrict src = reinterpret_cast<const float*>(w[4 + j]);
        for (size_t i = 0; i < n; ++i) dst[i] += src[i];
    }
    return w + count + 4;
}

void add_step(Chain& c, Perform f, int32_t n, const PerformArg* args) {
    c.steps.push_back(Step{f, c.args.size(), n});
    c.args.push_back(0);
    c.args.insert(c.args.end(), args, args + n);
}

struct SinkReg {
    ObjectHost* obj;
    int outlet;
};

// One thread rings after every change that another may be waiting for; the
// other sleeps on the count until it moves (a futex: no lock, no spinning).
// A ring costs a system call only while someone waits.
class Doorbell {
public:
    uint32_t read() const { return count_.load(); }
    void ring() {
        count_.fetch_add(1);
        if (waiters_.load() > 0) futex(FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr);
    }
    // Sleeps while the count is still `seen`, at most `timeout` if one is given.
    void wait(uint32_t seen, const timespec* timeout = nullptr) {
        waiters_.fetch_add(1);
        futex(FUTEX_WAIT_PRIVATE, seen, timeout);
        waiters_.fetch_sub(1);
    }

private:
    void futex(int op, uint32_t value, const timespec* timeout) {
        static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);
        ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&count_), op, value, timeout, nullptr, 0);
    }
    std::atomic<uint32_t> count_{0};
    std::atomic<uint32_t> waiters_{0};
};

struct Dsp {
    double sr = 44100;
    int block = 64;
    std::atomic<bool> running{false};
    std::unique_ptr<Chain> chain;
    Chain* building = nullptr;
    const ObjectHost* leaving = nullptr;
    bool dirty = false;
    bool lastBlockRan = false;
    uint64_t chainSerial = 0;  // moves with every new chain and zero block
    std::vector<SinkReg> sinks;
    std::vector<float> zeros = std::vector<float>(64, 0.f);
    int64_t blockIndex = 0;

    std::thread audio;
    std::atomic<bool> threadRunning{false};
    // The flags below are read and written in one total order (seq_cst): the
    // audio thread clears `paused` and then reads `pauseRequest`, the main
    // thread sets `pauseRequest` and then reads `paused`, and neither may
    // see the other's older value.
    std::atomic<bool> stopThread{false};
    std::atomic<bool> pauseRequest{false};
    std::atomic<bool> paused{false};
    std::atomic<uint64_t> threadBlocks{0};  // since the audio thread started
    // Callback mode: an audio API's thread runs one block per call. `inBlock`
    // and `pauseRequest` keep a rebuild and a block apart without a lock.
    std::atomic<bool> callback{false};
    std::atomic<bool> inBlock{false};
    // The first sample of the block the chain computes, counted from time 0
    // on the render loop, from the thread's start on an audio thread.
    std::atomic<int64_t> chainSample{0};
    // Paced mode: the audio thread runs blocks while threadBlocks < limit.
    std::atomic<bool> paced{false};
    std::atomic<uint64_t> limit{0};
    Doorbell toAudio;    // rung by the main thread after each change above
    Doorbell fromAudio;  // rung by the audio thread after each block and on pausing

    void (*observer)(bool) = nullptr;
    std::atomic<uint64_t> hostCalls{0}, deferCalls{0}, badReturns{0};
    std::atomic<const char*> lastCall{nullptr};

    // The threads a clone's instances run on, and the pool (none for 1).
    int threads = 1;
    std::unique_ptr<WorkerPool> pool;
    // Each clone: its instances, each the objects in it.
    std::vector<std::vector<std::vector<const Object*>>> clones;
};
Dsp& dsp() {
    static Dsp* d = new Dsp;
    return *d;
}

thread_local bool t_inChain = false;

const MethodEntry* dsp_method(const ObjectHost* h) {
    static Symbol* sel = gensym("dsp");
    const MethodEntry* m = h->cls->find(sel, true);
    return m && m->method.sig == Sig::Dsp ? m : nullptr;
}

// Whether `to` can be reached from `from` along `next`.
bool reaches(const std::unordered_map<const ObjectHost*, std::vector<ObjectHost*>>& next, const ObjectHost* from,
             const ObjectHost* to) {
    std::vector<const ObjectHost*> stack{from};
    std::unordered_set<const ObjectHost*> seen{from};
    while (!stack.empty()) {
        const ObjectHost* h = stack.back();
        stack.pop_back();
        if (h == to) return true;
        auto it = next.find(h);
        if (it == next.end()) continue;
        for (const ObjectHost* b : it->second)
            if (seen.insert(b).second) stack.push_back(b);
    }
    return false;
}

// What the chain compiles in turn: one object, or a clone whose instances
// run on the pool (each instance's objects in signal-flow order).
struct Piece {
    ObjectHost* obj = nullptr;
    std::vector<std::vector<ObjectHost*>> instances;
};

// The order the chain's objects compile and run in. On one thread, or
// without clones, `order` itself. Otherwise each clone whose instances can
// run apart becomes one piece: its instances feed no other instance (no
// cord, no bus touches them, no record~ is in them), so that each is a run
// of calls a worker can make alone, after the sources outside that feed
// every instance and before what they feed. The pieces are then put in
// signal-flow order again, the earlier in `order` first. A clone that cannot (or a plan that would loop)
// runs in `order` on the chain's thread, as everything does with 1 thread.
std::vector<Piece> plan(const std::vector<ObjectHost*>& order,
                        std::unordered_map<const ObjectHost*, std::vector<ObjectHost*>>& next,
                        const std::vector<std::pair<ObjectHost*, ObjectHost*>>& buses) {
    auto& d = dsp();
    auto& st = state();
    std::vector<Piece> pieces;
    auto serial = [&] {
        pieces.clear();
        for (ObjectHost* h : order) pieces.push_back(Piece{h, {}});
        return pieces;
    };
    if (d.threads <= 1 || d.clones.empty()) return serial();
    std::unordered_map<const ObjectHost*, size_t> pos;
    for (size_t i = 0; i < order.size(); ++i) pos[order[i]] = i;
    // Which instance of which clone each object of the chain is in (the first clone to name it).
    std::unordered_map<const ObjectHost*, std::pair<size_t, size_t>> owner;
    std::vector<size_t> used(d.clones.size(), 0);
    for (size_t k = 0; k < d.clones.size(); ++k)
        for (size_t i = 0; i < d.clones[k].size(); ++i) {
            bool any = false;
            for (const Object* x : d.clones[k][i]) {
                if (!st.live.count(const_cast<Object*>(x))) continue;
                const ObjectHost* h = host_of(x);
                if (h && pos.count(h) && owner.emplace(h, std::make_pair(k, i)).second) any = true;
            }
            used[k] += any;
        }
    std::vector<char> apart(d.clones.size(), 0);
    for (size_t k = 0; k < d.clones.size(); ++k) apart[k] = used[k] >= 2;
    for (auto [from, to] : buses)
        for (const ObjectHost* h : {from, to})
            if (auto it = owner.find(h); it != owner.end()) apart[it->second.first] = 0;
    // A record~ writes a table as it runs, which others may read in the same block.
    static Symbol* const record = gensym("record~");
    for (const auto& [h, where] : owner)
        if (h->cls->name == record) apart[where.first] = 0;
    for (ObjectHost* a : order) {
        auto oa = owner.find(a);
        if (oa == owner.end()) continue;
        for (ObjectHost* b : next[a])
            if (auto ob = owner.find(b); ob != owner.end() && ob->second.first == oa->second.first && ob->second.second != oa->second.second)
                apart[oa->second.first] = 0;
    }
    // One node per object outside the clones that run apart, one per such clone.
    std::vector<size_t> node(order.size());
    std::vector<size_t> first;  // each node's earliest place in `order`
    std::unordered_map<size_t, size_t> cloneNode;
    for (size_t i = 0; i < order.size(); ++i) {
        auto it = owner.find(order[i]);
        if (it != owner.end() && apart[it->second.first]) {
            auto [cn, added] = cloneNode.emplace(it->second.first, first.size());
            if (added) first.push_back(i);
            node[i] = cn->second;
        } else {
            node[i] = first.size();
            first.push_back(i);
        }
    }
    if (cloneNode.empty()) return serial();
    const size_t nodes = first.size();
    std::vector<std::vector<size_t>> after(nodes);
    std::vector<int> indegree(nodes, 0);
    for (size_t i = 0; i < order.size(); ++i)
        for (ObjectHost* b : next[order[i]]) {
            const size_t x = node[i], y = node[pos.at(b)];
            if (x == y) continue;
            after[x].push_back(y);
            ++indegree[y];
        }
    auto later = [&](size_t x, size_t y) { return first[x] > first[y]; };
    std::priority_queue<size_t, std::vector<size_t>, decltype(later)> ready(later);
    for (size_t x = 0; x < nodes; ++x)
        if (indegree[x] == 0) ready.push(x);
    std::vector<size_t> nodeOrder;
    while (!ready.empty()) {
        const size_t x = ready.top();
        ready.pop();
        nodeOrder.push_back(x);
        for (size_t y : after[x])
            if (--indegree[y] == 0) ready.push(y);
    }
    if (nodeOrder.size() != nodes) return serial();
    std::vector<Piece> byNode(nodes);
    for (size_t i = 0; i < order.size(); ++i) {
        auto it = owner.find(order[i]);
        if (it != owner.end() && apart[it->second.first]) {
            auto& inst = byNode[node[i]].instances;
            if (inst.size() < d.clones[it->second.first].size()) inst.resize(d.clones[it->second.first].size());
            inst[it->second.second].push_back(order[i]);
        } else {
            byNode[node[i]].obj = order[i];
        }
    }
    pieces.clear();
    for (size_t x : nodeOrder) {
        Piece& p = byNode[x];
        // Instances left with no object in the chain run nothing.
        p.instances.erase(std::remove_if(p.instances.begin(), p.instances.end(), [](const auto& v) { return v.empty(); }),
                          p.instances.end());
        pieces.push_back(std::move(p));
    }
    return pieces;
}

std::unique_ptr<Chain> compile(std::string* why) {
    auto& st = state();
    auto& d = dsp();
    auto c = std::make_unique<Chain>();
    c->block = d.block;
    c->sr = d.sr;

    std::vector<ObjectHost*> objs;
    for (auto& [serial, h] : st.objects)
        if (h.get() != d.leaving && st.live.count(h->obj) && h->cls->signal && dsp_method(h.get()))
            objs.push_back(h.get());
    const std::unordered_set<const ObjectHost*> members(objs.begin(), objs.end());
    auto inChain = [&](const ObjectHost* h) { return members.count(h) != 0; };
    auto carriesSignal = [](const Cord& cord) {
        return size_t(cord.inlet) < cord.to->inlets.size() && cord.to->inlets[size_t(cord.inlet)].kind == InletKind::Signal;
    };

    // Signal-flow order; among objects free to go, the older first. What
    // runs after what: each signal cord, and each bus, which no cord shows:
    // a catch~ runs after every throw~ of its name (as a cord from each
    // throw~ to it would make it), so that it sums them in the same block,
    // whichever was made first. A throw~ that the catch~ itself feeds
    // (through cords or other buses) cannot run before it: that throw~ is
    // left to run after it, and its signal reaches the catch~ a block late.
    std::unordered_map<const ObjectHost*, std::vector<ObjectHost*>> next;
    std::unordered_map<const ObjectHost*, int> indegree;
    for (ObjectHost* a : objs)
        for (auto& out : a->outlets)
            if (out->signal)
                for (const Cord& cord : out->cords)
                    if (inChain(cord.to) && carriesSignal(cord)) {
                        next[a].push_back(cord.to);
                        ++indegree[cord.to];
                    }
    std::vector<std::pair<ObjectHost*, ObjectHost*>> buses;
    compile_order_buses(inChain, buses);
    for (auto [from, to] : buses)
        if (!reaches(next, to, from)) {
            next[from].push_back(to);
            ++indegree[to];
        }
    auto older = [](const ObjectHost* x, const ObjectHost* y) { return x->serial > y->serial; };
    std::priority_queue<ObjectHost*, std::vector<ObjectHost*>, decltype(older)> ready(older);
    for (ObjectHost* h : objs)
        if (indegree[h] == 0) ready.push(h);
    std::vector<ObjectHost*> order;
    while (!ready.empty()) {
        ObjectHost* a = ready.top();
        ready.pop();
        order.push_back(a);
        for (ObjectHost* b : next[a])
            if (--indegree[b] == 0) ready.push(b);
    }
    if (order.size() != objs.size()) {
        if (why) {
            *why = "the signal cords form a loop through";
            for (ObjectHost* h : objs)
                if (indegree[h] > 0) *why += std::string(" ") + h->cls->name->name;
        }
        return nullptr;
    }
    const std::vector<Piece> pieces = plan(order, next, buses);
    std::vector<ObjectHost*> runOrder;
    for (const Piece& p : pieces) {
        if (p.obj) runOrder.push_back(p.obj);
        for (const auto& inst : p.instances) runOrder.insert(runOrder.end(), inst.begin(), inst.end());
    }
    compiled_buses(runOrder);

    // Sources of each signal inlet.
    std::unordered_map<const ObjectHost*, std::vector<std::vector<std::pair<ObjectHost*, int>>>> sources;
    for (ObjectHost* a : order)
        for (size_t k = 0; k < a->outlets.size(); ++k)
            if (a->outlets[k]->signal)
                for (const Cord& cord : a->outlets[k]->cords)
                    if (inChain(cord.to) && carriesSignal(cord)) {
                        auto& v = sources[cord.to];
                        v.resize(size_t(std::max(cord.to->signalInlets, cord.inlet + 1)));
                        v[size_t(cord.inlet)].push_back({a, int(k)});
                    }

    d.building = c.get();
    auto compile_object = [&](ObjectHost* h) {
        std::vector<Signal*> sp;
        std::vector<int16_t> counts;
        auto& src = sources[h];
        for (int i = 0; i < h->signalInlets; ++i) {
            std::vector<float*> from;
            if (size_t(i) < src.size())
                for (auto& [p, k] : src[size_t(i)]) from.push_back(c->outletVecs[p][size_t(k)]);
            // One source is read in place; several are summed each block. An
            // inlet without a source reads a vector zeroed once, here: no
            // block spends anything on it.
            float* vec;
            if (from.size() == 1) {
                vec = from[0];
            } else {
                vec = c->new_vector();
                if (!from.empty()) {
                    std::vector<PerformArg> args{PerformArg(vec), PerformArg(c->block), PerformArg(from.size())};
                    for (float* f : from) args.push_back(PerformArg(f));
                    add_step(*c, sum_perform, int32_t(args.size()), args.data());
                }
            }
            c->signals.push_back(Signal{c->block, vec, float(c->sr)});
            sp.push_back(&c->signals.back());
            counts.push_back(int16_t(std::min<size_t>(from.size(), 32767)));
        }
        auto& outs = c->outletVecs[h];
        outs.assign(h->outlets.size(), nullptr);
        for (size_t k = 0; k < h->outlets.size(); ++k) {
            Outlet* o = h->outlets[k].get();
            if (!o->signal) continue;
            outs[k] = c->new_vector();
            int n = 0;
            for (const Cord& cord : o->cords)
                if (inChain(cord.to) && carriesSignal(cord)) ++n;
            for (const SinkReg& s : d.sinks)
                if (s.obj == h && s.outlet == int(k)) ++n;
            c->signals.push_back(Signal{c->block, outs[k], float(c->sr)});
            sp.push_back(&c->signals.back());
            counts.push_back(int16_t(std::min(n, 32767)));
        }
        sp.push_back(nullptr);
        RunningAs speaking(h);
        dsp_method(h)->method.fn.d(h->obj, sp.data(), counts.data());
    };
    size_t serialFrom = 0;
    std::vector<std::unordered_map<const float*, size_t>> regionVecs;  // each region's vectors: their instance
    for (const Piece& p : pieces) {
        if (p.obj) {
            compile_object(p.obj);
            continue;
        }
        if (c->steps.size() > serialFrom) c->stages.push_back(Stage{serialFrom, c->steps.size(), -1});
        std::vector<size_t> bounds{c->steps.size()};
        for (const auto& inst : p.instances) {
            for (ObjectHost* h : inst) compile_object(h);
            bounds.push_back(c->steps.size());
        }
        // One piece a thread: each piece is one more hand-off of the sums
        // from thread to thread, which costs more than the balance that
        // smaller pieces give, on a busy machine too.
        const size_t count = p.instances.size();
        const size_t pieces = std::min({count, size_t(d.threads), size_t(WorkerPool::kMaxPieces)});
        Region r;
        for (size_t k = 0; k < pieces; ++k) {
            r.first.push_back(bounds[k * count / pieces]);
            r.last.push_back(bounds[(k + 1) * count / pieces]);
            r.instances.push_back(k * count / pieces);
        }
        r.instances.push_back(count);
        auto& vecs = regionVecs.emplace_back();
        for (size_t i = 0; i < count; ++i)
            for (ObjectHost* h : p.instances[i])
                for (float* v : c->outletVecs[h])
                    if (v) vecs[v] = i;
        c->stages.push_back(Stage{bounds.front(), bounds.back(), int(c->regions.size())});
        c->regions.push_back(std::move(r));
        serialFrom = c->steps.size();
    }
    d.building = nullptr;
    if (!c->regions.empty()) {
        if (c->steps.size() > serialFrom) c->stages.push_back(Stage{serialFrom, c->steps.size(), -1});
        // The sums of the instances' signals alone go into their region.
        std::vector<Stage> cut;
        for (const Stage& st : c->stages) {
            if (st.region >= 0) {
                cut.push_back(st);
                continue;
            }
            size_t from = st.first;
            for (size_t k = st.first; k < st.last; ++k) {
                const Step& step = c->steps[k];
                if (step.fn != sum_perform) continue;
                const size_t n = size_t(c->args[step.w + 3]);
                const PerformArg* src = c->args.data() + step.w + 4;
                int found = -1;
                for (size_t r = 0; r < regionVecs.size() && found < 0; ++r) {
                    bool all = true;
                    size_t last = 0;
                    for (size_t j = 0; j < n && all; ++j) {
                        auto it = regionVecs[r].find(reinterpret_cast<const float*>(src[j]));
                        all = it != regionVecs[r].end() && it->second >= last;
                        if (all) last = it->second;
                    }
                    if (all) found = int(r);
                }
                if (found < 0) continue;
                Region& r = c->regions[size_t(found)];
                RegionSum sum{k, {}, {}};
                size_t j = 0;
                for (size_t piece = 0; piece + 1 < r.instances.size(); ++piece) {
                    sum.from.push_back(j);
                    while (j < n && regionVecs[size_t(found)].at(reinterpret_cast<const float*>(src[j])) < r.instances[piece + 1]) ++j;
                    sum.to.push_back(j);
                }
                r.sums.push_back(std::move(sum));
                if (k > from) cut.push_back(Stage{from, k, -1});
                from = k + 1;
            }
            if (st.last > from) cut.push_back(Stage{from, st.last, -1});
        }
        for (Region& r : c->regions) r.turns = std::make_unique<Region::Turn[]>(r.sums.size() * Region::kStretches);
        c->stages = std::move(cut);
        buffer_records(c->tables);
        c->raised.assign(c->tables.size(), 0);
    } else {
        c->stages.clear();
    }

    // A sink whose object makes no signal there hears a vector of zeros of the chain's own.
    float* silent = nullptr;
    for (const SinkReg& s : d.sinks) {
        float* v = nullptr;
        auto it = s.obj ? c->outletVecs.find(s.obj) : c->outletVecs.end();
        if (it != c->outletVecs.end() && size_t(s.outlet) < it->second.size()) v = it->second[size_t(s.outlet)];
        if (!v) v = silent ? silent : (silent = c->new_vector());
        c->sinkVecs.push_back(v);
    }
    // The arguments no longer move.
    c->calls.reserve(c->steps.size());
    for (const Step& s : c->steps)
        c->calls.push_back(Call{s.fn, c->args.data() + s.w, c->args.data() + s.w + size_t(s.n) + 1});
    return c;
}

// The chain runs with results too small for a normal float flushed to zero
// (flush-to-zero), as audio hosts run their audio threads: a grain's tiny
// window value times a table value leaves as 0, not as a denormal. Inputs are
// read as they are (a denormal length is still more than 0). The thread's own
// mode comes back after.
struct FlushDenormals {
#if defined(__SSE__)
    unsigned saved = _mm_getcsr();
    FlushDenormals() { _mm_setcsr(saved | 0x8000u); }
    ~FlushDenormals() { _mm_setcsr(saved); }
#endif
};

uint64_t run_calls(const Call* first, const Call* last) {
    uint64_t bad = 0;
    for (const Call* s = first; s != last; ++s) bad += s->fn(s->w) != s->end;
    return bad;
}

// One region of a block, as the pool hands its parts out.
struct RegionRun {
    const Chain* chain;
    const Region* region;
    unsigned csr;  // the chain thread's floating-point mode, which the workers take on
};

// Samples [a, b) of the sources [j0, j1) of a sum added in turn into dst
// (the first source of all copied), as sum_perform adds them, sample by
// sample in the same order; a stretch of 16 is held in registers across the
// sources, so that only the sources are read.
void add_stretch(float* __restrict dst, const PerformArg* src, size_t j0, size_t j1, size_t a, size_t b) {
    if (j0 == j1) return;
#if defined(__SSE__)
    for (; a + 16 <= b; a += 16) {
        const float* s = j0 == 0 ? reinterpret_cast<const float*>(src[0]) + a : dst + a;
        __m128 x0 = _mm_loadu_ps(s), x1 = _mm_loadu_ps(s + 4), x2 = _mm_loadu_ps(s + 8), x3 = _mm_loadu_ps(s + 12);
        for (size_t j = j0 == 0 ? 1 : j0; j < j1; ++j) {
            const float* t = reinterpret_cast<const float*>(src[j]) + a;
            x0 = _mm_add_ps(x0, _mm_loadu_ps(t));
            x1 = _mm_add_ps(x1, _mm_loadu_ps(t + 4));
            x2 = _mm_add_ps(x2, _mm_loadu_ps(t + 8));
            x3 = _mm_add_ps(x3, _mm_loadu_ps(t + 12));
        }
        _mm_storeu_ps(dst + a, x0);
        _mm_storeu_ps(dst + a + 4, x1);
        _mm_storeu_ps(dst + a + 8, x2);
        _mm_storeu_ps(dst + a + 12, x3);
    }
#endif
    if (a == b) return;
    if (j0 == 0) std::memcpy(dst + a, reinterpret_cast<const float*>(src[0]) + a, (b - a) * sizeof(float));
    for (size_t j = j0 == 0 ? 1 : j0; j < j1; ++j) {
        const float* __restrict t = reinterpret_cast<const float*>(src[j]);
        for (size_t i = a; i < b; ++i) dst[i] += t[i];
    }
}

void run_piece(void* context, uint32_t piece, bool worker) {
    const auto& r = *static_cast<const RegionRun*>(context);
    auto& d = dsp();
    if (worker) {
#if defined(__SSE__)
        if (_mm_getcsr() != r.csr) _mm_setcsr(r.csr);
#endif
        if (d.observer) d.observer(true);
        t_inChain = true;
    }
    const Call* calls = r.chain->calls.data();
    const Region& region = *r.region;
    const uint64_t bad = run_calls(calls + region.first[piece], calls + region.last[piece]);
    if (bad) d.badReturns.fetch_add(bad, std::memory_order_relaxed);
    for (size_t k = 0; k < region.sums.size(); ++k) {
        const RegionSum& sum = region.sums[k];
        const PerformArg* w = calls[sum.step].w;
        float* dst = reinterpret_cast<float*>(w[1]);
        const size_t n = size_t(w[2]);
        // Stretches of whole cache lines (16 samples), at most kStretches.
        const size_t lines = (n + 15) / 16, per = (lines + Region::kStretches - 1) / Region::kStretches;
        for (size_t s = 0; s * per < lines; ++s) {
            std::atomic<uint32_t>& turn = region.turns[k * Region::kStretches + s].piece;
            for (uint32_t spin = 1; turn.load(std::memory_order_acquire) != piece; ++spin)
                if ((spin & 255) == 0) std::this_thread::yield();
            add_stretch(dst, w + 4, sum.from[piece], sum.to[piece], s * per * 16, std::min(n, (s + 1) * per * 16));
            turn.store(piece + 1, std::memory_order_release);
        }
    }
    if (worker) {
        t_inChain = false;
        if (d.observer) d.observer(false);
    }
}

void run_chain(Chain& c) {
    auto& d = dsp();
    const FlushDenormals flush;
    if (d.observer) d.observer(true);
    t_inChain = true;
    uint64_t bad = 0;
    if (c.stages.empty() || !d.pool) {
        bad = run_calls(c.calls.data(), c.calls.data() + c.calls.size());
    } else {
        // A player on a worker raises a table's flag only when it is down:
        // with every flag up, the workers only read them.
        for (size_t i = 0; i < c.tables.size(); ++i)
            if ((c.raised[i] = c.tables[i]->inUse == 0)) c.tables[i]->inUse = 1;
        for (const Stage& s : c.stages) {
            if (s.region < 0) {
                bad += run_calls(c.calls.data() + s.first, c.calls.data() + s.last);
                continue;
            }
            const Region& region = c.regions[size_t(s.region)];
            for (size_t k = 0; k < region.sums.size() * Region::kStretches; ++k)
                region.turns[k].piece.store(0, std::memory_order_relaxed);
            RegionRun r{&c, &region, 0};
#if defined(__SSE__)
            r.csr = _mm_getcsr();
#endif
            d.pool->run(run_piece, &r, uint32_t(r.region->first.size()));
        }
        for (size_t i = 0; i < c.tables.size(); ++i)
            if (c.raised[i]) c.tables[i]->inUse = 0;
    }
    if (bad) d.badReturns.fetch_add(bad, std::memory_order_relaxed);
    t_inChain = false;
    if (d.observer) d.observer(false);
}

// Swaps in a freshly compiled chain; the old one goes once no block uses it.
bool rebuild(std::string* why) {
    auto& d = dsp();
    std::string err;
    bool ok = true;
    at_block_boundary([&] {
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

void wake_audio_thread() { dsp().toAudio.ring(); }

void audio_loop() {
    auto& d = dsp();
    uint64_t spin = 0;
    for (;;) {
        const uint32_t seen = d.toAudio.read();
        if (d.stopThread.load()) break;
        if (d.pauseRequest.load()) {
            d.paused.store(true);
            d.fromAudio.ring();
            d.toAudio.wait(seen);
            continue;
        }
        d.paused.store(false);
        if (d.pauseRequest.load()) continue;
        if (d.paced.load() && d.threadBlocks.load() >= d.limit.load()) {
            d.toAudio.wait(seen);
            continue;
        }
        if (d.chain) run_chain(*d.chain);
        d.chainSample.fetch_add(d.block, std::memory_order_relaxed);
        d.threadBlocks.fetch_add(1);
        d.fromAudio.ring();
        // Give the message thread room on small machines.
        if (!d.paced.load(std::memory_order_relaxed) && (++spin & 7) == 0) std::this_thread::yield();
    }
    d.paused.store(false);
}

// Waits on the main thread until `done()` holds, sleeping between the audio
// thread's rings. False when the guard (if any, > 0) passes first.
template <typename Done>
bool wait_for(Done done, double guardSeconds) {
    using clock = std::chrono::steady_clock;
    auto& d = dsp();
    const auto guard = clock::now() + std::chrono::duration_cast<clock::duration>(
                                          std::chrono::duration<double>(guardSeconds));
    for (;;) {
        const uint32_t seen = d.fromAudio.read();
        if (done()) return true;
        const auto now = clock::now();
        if (guardSeconds > 0 && now >= guard) return false;
        // Wake now and then anyway, so a guard is kept whatever happens.
        const auto step = guardSeconds > 0 ? std::min<clock::duration>(guard - now, std::chrono::milliseconds(100))
                                           : clock::duration(std::chrono::milliseconds(100));
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(step).count();
        const timespec ts{time_t(ns / 1000000000), long(ns % 1000000000)};
        d.fromAudio.wait(seen, &ts);
    }
}

}  // namespace

void note_call(const char* name) {
    if (!t_inChain) return;
    auto& d = dsp();
    d.hostCalls.fetch_add(1, std::memory_order_relaxed);
    if (std::strcmp(name, "defer") == 0) d.deferCalls.fetch_add(1, std::memory_order_relaxed);
    d.lastCall.store(name, std::memory_order_relaxed);
}

bool in_chain() { return t_inChain; }

const std::atomic<int64_t>* chain_sample_clock() { return &dsp().chainSample; }

bool audio_thread_running() { return dsp().threadRunning.load(std::memory_order_acquire); }

void at_block_boundary(const std::function<void()>& fn) {
    auto& d = dsp();
    if (!d.threadRunning.load(std::memory_order_acquire)) {
        fn();
        return;
    }
    if (d.callback.load(std::memory_order_acquire)) {
        // Either the block sees the request and runs nothing, or this sees the block and waits for its end.
        d.pauseRequest.store(true, std::memory_order_seq_cst);
        while (d.inBlock.load(std::memory_order_seq_cst)) std::this_thread::yield();
        fn();
        d.pauseRequest.store(false, std::memory_order_seq_cst);
        return;
    }
    d.pauseRequest.store(true);
    wake_audio_thread();
    wait_for([&] { return d.paused.load(); }, 0);
    fn();
    d.pauseRequest.store(false);
    wake_audio_thread();
}

void chain_changed() {
    auto& d = dsp();
    if (!d.running) return;
    d.dirty = true;
    if (d.threadRunning) rebuild(nullptr);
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
    d.lastBlockRan = false;
    d.blockIndex = 0;
    d.chainSample = 0;
}

}  // namespace host

void dsp_addv(Perform f, int32_t n, PerformArg* args) {
    host::note_call("dsp_addv");
    auto& d = host::dsp();
    if (!d.building) {
        error("dsp_add: only a \"dsp\" handler can add to the signal chain");
        return;
    }
    if (!f || n < 0 || n > 4096 || (n > 0 && !args)) {
        error("dsp_add: the argument count does not match the arguments");
        return;
    }
    host::add_step(*d.building, f, n, args);
}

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
    auto& d = host::dsp();
    d.running = true;  // "dsp" handlers see the audio as on, as they do in the host
    return host::rebuild(why);
}

void dsp_stop() {
    auto& d = host::dsp();
    stop_audio_thread();
    d.running = false;
    d.lastBlockRan = false;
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

int add_sink(Object* x, int outlet) {
    auto& d = host::dsp();
    ObjectHost* h = host::host_of(x);
    if (!h || outlet < 0 || size_t(outlet) >= h->outlets.size() || !h->outlets[size_t(outlet)]->signal) return -1;
    d.sinks.push_back(host::SinkReg{h, outlet});
    host::chain_changed();
    return int(d.sinks.size()) - 1;
}

void sink_blocks(const int* sinks, size_t count, const float** blocks) {
    auto& d = host::dsp();
    const float* zeros = d.zeros.data();
    if (!d.lastBlockRan || !d.chain) {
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

uint64_t sink_serial() {
    auto& d = host::dsp();
    return d.chainSerial * 2 + (d.lastBlockRan ? 1 : 0);
}

const float* sink_block(int sink) {
    const float* v = nullptr;
    sink_blocks(&sink, 1, &v);
    return v;
}

int64_t block_index() { return host::dsp().blockIndex; }

double block_time(int64_t k) {
    auto& d = host::dsp();
    return double(k) * double(d.block) * 1000.0 / d.sr;
}

namespace {
// One block; `lateMs` above its start also runs the events due by then after
// the chain, before the deferred routines.
void run_one_block(double lateMs) {
    auto& d = host::dsp();
    if (d.threadRunning) {
        error("run_block: the audio thread is running the chain");
        return;
    }
    double start = block_time(d.blockIndex);
    host::run_due(start);
    host::scheduler_set_now(start);
    if (d.running && (d.dirty || !d.chain)) host::rebuild(nullptr);
    d.lastBlockRan = d.running && d.chain;
    d.chainSample.store(d.blockIndex * d.block, std::memory_order_relaxed);
    if (d.lastBlockRan) host::run_chain(*d.chain);
    if (lateMs > start) host::run_due(lateMs);
    ++d.blockIndex;
    d.chainSample.store(d.blockIndex * d.block, std::memory_order_relaxed);
    host::scheduler_set_now(block_time(d.blockIndex));
    drain_defers();
}
}  // namespace

void run_block() { run_one_block(-HUGE_VAL); }

void run_last_block(double lastEventMs) { run_one_block(lastEventMs); }

void run_blocks(int64_t n) {
    for (int64_t i = 0; i < n; ++i) run_block();
}

namespace {
bool start_thread(bool paced, uint64_t limit, std::string* why) {
    auto& d = host::dsp();
    if (d.threadRunning) return true;
    if (!d.running || !d.chain || d.dirty)
        if (!dsp_start(why)) return false;
    d.stopThread = false;
    d.pauseRequest = false;
    d.paused = false;
    d.threadBlocks = 0;
    d.paced = paced;
    d.limit = limit;
    d.threadRunning = true;
    d.audio = std::thread(host::audio_loop);
    return true;
}
}  // namespace

bool start_audio_thread(std::string* why) { return start_thread(false, 0, why); }

bool start_paced_audio_thread(uint64_t limit, std::string* why) { return start_thread(true, limit, why); }

void allow_audio_blocks(uint64_t limit) {
    auto& d = host::dsp();
    if (limit <= d.limit.load()) return;
    d.limit.store(limit);
    host::wake_audio_thread();
}

uint64_t allowed_audio_blocks() { return host::dsp().limit.load(); }

bool wait_audio_blocks(uint64_t count, double guardSeconds) {
    auto& d = host::dsp();
    if (!d.threadRunning.load() || (d.paced.load() && count > d.limit.load())) return d.threadBlocks.load() >= count;
    return host::wait_for([&] { return d.threadBlocks.load() >= count; }, guardSeconds);
}

void stop_audio_thread() {
    auto& d = host::dsp();
    if (!d.threadRunning || d.callback) return;
    d.stopThread.store(true);
    host::wake_audio_thread();
    d.audio.join();
    d.threadRunning = false;
    d.paced = false;
}

bool start_audio_callback(std::string* why) {
    auto& d = host::dsp();
    if (d.threadRunning) {
        if (why) *why = "the chain already runs on an audio thread";
        return false;
    }
    if (!d.running || !d.chain || d.dirty)
        if (!dsp_start(why)) return false;
    d.pauseRequest = false;
    d.inBlock = false;
    d.callback = true;
    d.threadRunning = true;
    return true;
}

bool run_audio_block(void (*take)(void* user), void* user) {
    auto& d = host::dsp();
    d.inBlock.store(true, std::memory_order_seq_cst);
    const bool run = !d.pauseRequest.load(std::memory_order_seq_cst) && d.running.load(std::memory_order_relaxed) && d.chain;
    if (run) {
        host::run_chain(*d.chain);
        if (take) take(user);
        d.chainSample.fetch_add(d.block, std::memory_order_relaxed);
        d.threadBlocks.fetch_add(1, std::memory_order_release);
    }
    d.inBlock.store(false, std::memory_order_seq_cst);
    return run;
}

const float* audio_sink_block(int sink) {
    auto& d = host::dsp();
    if (d.chain && sink >= 0 && size_t(sink) < d.chain->sinkVecs.size()) return d.chain->sinkVecs[size_t(sink)];
    return d.zeros.data();
}

void stop_audio_callback() {
    auto& d = host::dsp();
    if (!d.callback) return;
    d.threadRunning = false;
    d.callback = false;
}

uint64_t audio_thread_blocks() { return host::dsp().threadBlocks.load(); }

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
