// The signal chain: compiling it on the main thread, in named steps (the
// objects in signal-flow order, the plan of the clones, each inlet's
// sources, the signals and each object's "dsp", the sums into the regions,
// the sinks, the calls fixed), and running one block of it.
#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <queue>
#include <unordered_map>
#include <unordered_set>

#include "chain.h"
#include "dsp.h"
#include "pool.h"

namespace mx {
namespace host {

thread_local bool t_inChain = false;

// Several sources of one signal inlet summed into its vector:
// w[1] the vector, w[2] the block length, w[3] the count, w[4]... the sources.
PerformArg* sum_perform(PerformArg* w) {
    float* dst = reinterpret_cast<float*>(w[1]);
    const size_t n = size_t(w[2]);
    const size_t count = size_t(w[3]);
    const PerformArg* src = w + 4;
    if (count <= kSumGroup) {
        fold_sources(dst, src, 0, count, 0, n, false);
        return w + count + 4;
    }
    // In groups (chain.h), a stretch of 16 samples at a time, each group's sum on the stack.
    for (size_t a = 0; a < n; a += 16) {
        const size_t b = std::min(n, a + 16);
        fold_sources(dst, src, 0, kSumGroup, a, b, false);
        for (size_t g = kSumGroup; g < count; g += kSumGroup) {
            float group[16];
            std::memcpy(group, reinterpret_cast<const float*>(src[g]) + a, (b - a) * sizeof(float));
            for (size_t j = g + 1; j < std::min(count, g + kSumGroup); ++j) {
                const float* __restrict t = reinterpret_cast<const float*>(src[j]) + a;
                for (size_t i = 0; i < b - a; ++i) group[i] += t[i];
            }
            for (size_t i = 0; i < b - a; ++i) dst[a + i] += group[i];
        }
    }
    return w + count + 4;
}

namespace {

void add_step(Chain& c, Perform f, int32_t n, const PerformArg* args) {
    c.steps.push_back(Step{f, c.args.size(), n});
    c.args.push_back(0);
    c.args.insert(c.args.end(), args, args + n);
}

const MethodEntry* dsp_method(const ObjectHost* h) {
    static Symbol* sel = gensym("dsp");
    const MethodEntry* m = h->cls->find(sel, true);
    return m && m->method.sig == Sig::Dsp ? m : nullptr;
}

using Next = std::unordered_map<const ObjectHost*, std::vector<ObjectHost*>>;
using Buses = std::vector<std::pair<ObjectHost*, ObjectHost*>>;
// Each signal inlet's sources (object, outlet), by object.
using Sources = std::unordered_map<const ObjectHost*, std::vector<std::vector<std::pair<ObjectHost*, int>>>>;

// The objects a chain is compiled from: every live signal object with a
// "dsp" method but the one leaving, in creation order.
struct Members {
    std::vector<ObjectHost*> objs;
    std::unordered_set<const ObjectHost*> set;
    bool has(const ObjectHost* h) const { return set.count(h) != 0; }
};

bool carries_signal(const Cord& cord) {
    return size_t(cord.inlet) < cord.to->inlets.size() && cord.to->inlets[size_t(cord.inlet)].kind == InletKind::Signal;
}

Members gather_members() {
    auto& st = state();
    auto& d = dsp();
    Members m;
    for (auto& [serial, h] : st.objects)
        if (h.get() != d.leaving && st.live.count(h->obj) && h->cls->signal && dsp_method(h.get()))
            m.objs.push_back(h.get());
    m.set.insert(m.objs.begin(), m.objs.end());
    return m;
}

// Whether `to` can be reached from `from` along `next`.
bool reaches(const Next& next, const ObjectHost* from, const ObjectHost* to) {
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

// Step 1, the sort. Signal-flow order; among objects free to go, the older
// first. What runs after what: each signal cord, and each bus, which no cord
// shows: a catch~ runs after every throw~ of its name (as a cord from each
// throw~ to it would make it), so that it sums them in the same block,
// whichever was made first. A throw~ that the catch~ itself feeds (through
// cords or other buses) cannot run before it: that throw~ is left to run
// after it, and its signal reaches the catch~ a block late. False, with
// why, when the cords form a loop.
bool sort_members(const Members& m, Next& next, Buses& buses, std::vector<ObjectHost*>& order, std::string* why) {
    std::unordered_map<const ObjectHost*, int> indegree;
    for (ObjectHost* a : m.objs)
        for (auto& out : a->outlets)
            if (out->signal)
                for (const Cord& cord : out->cords)
                    if (m.has(cord.to) && carries_signal(cord)) {
                        next[a].push_back(cord.to);
                        ++indegree[cord.to];
                    }
    compile_order_buses([&](const ObjectHost* h) { return m.has(h); }, buses);
    for (auto [from, to] : buses)
        if (!reaches(next, to, from)) {
            next[from].push_back(to);
            ++indegree[to];
        }
    auto older = [](const ObjectHost* x, const ObjectHost* y) { return x->serial > y->serial; };
    std::priority_queue<ObjectHost*, std::vector<ObjectHost*>, decltype(older)> ready(older);
    for (ObjectHost* h : m.objs)
        if (indegree[h] == 0) ready.push(h);
    while (!ready.empty()) {
        ObjectHost* a = ready.top();
        ready.pop();
        order.push_back(a);
        for (ObjectHost* b : next[a])
            if (--indegree[b] == 0) ready.push(b);
    }
    if (order.size() == m.objs.size()) return true;
    if (why) {
        *why = "the signal cords form a loop through";
        for (ObjectHost* h : m.objs)
            if (indegree[h] > 0) *why += std::string(" ") + h->cls->name->name;
    }
    return false;
}

// Step 3, the sources of each signal inlet, in the sort's order.
Sources signal_sources(const Members& m, const std::vector<ObjectHost*>& order) {
    Sources sources;
    for (ObjectHost* a : order)
        for (size_t k = 0; k < a->outlets.size(); ++k)
            if (a->outlets[k]->signal)
                for (const Cord& cord : a->outlets[k]->cords)
                    if (m.has(cord.to) && carries_signal(cord)) {
                        auto& v = sources[cord.to];
                        v.resize(size_t(std::max(cord.to->signalInlets, cord.inlet + 1)));
                        v[size_t(cord.inlet)].push_back({a, int(k)});
                    }
    return sources;
}

// Step 4 for one object: its signals (an inlet's vector, summed from
// several sources, or its one source's read in place; each outlet's own
// vector) and then its "dsp", which adds its perform routines to the chain.
void call_dsp(Chain& c, const Members& m, Sources& sources, ObjectHost* h) {
    auto& d = dsp();
    std::vector<Signal*> sp;
    std::vector<int16_t> counts;
    auto& src = sources[h];
    for (int i = 0; i < h->signalInlets; ++i) {
        std::vector<float*> from;
        if (size_t(i) < src.size())
            for (auto& [p, k] : src[size_t(i)]) from.push_back(c.outletVecs[p][size_t(k)]);
        // One source is read in place; several are summed each block. An
        // inlet without a source reads a vector zeroed once, here: no
        // block spends anything on it.
        float* vec;
        if (from.size() == 1) {
            vec = from[0];
        } else {
            vec = c.new_vector();
            if (!from.empty()) {
                std::vector<PerformArg> args{PerformArg(vec), PerformArg(c.block), PerformArg(from.size())};
                for (float* f : from) args.push_back(PerformArg(f));
                add_step(c, sum_perform, int32_t(args.size()), args.data());
            }
        }
        c.signals.push_back(Signal{c.block, vec, float(c.sr)});
        sp.push_back(&c.signals.back());
        counts.push_back(int16_t(std::min<size_t>(from.size(), 32767)));
    }
    auto& outs = c.outletVecs[h];
    outs.assign(h->outlets.size(), nullptr);
    for (size_t k = 0; k < h->outlets.size(); ++k) {
        Outlet* o = h->outlets[k].get();
        if (!o->signal) continue;
        outs[k] = c.new_vector();
        int n = 0;
        for (const Cord& cord : o->cords)
            if (m.has(cord.to) && carries_signal(cord)) ++n;
        for (const SinkReg& s : d.sinks)
            if (s.obj == h && s.outlet == int(k)) ++n;
        c.signals.push_back(Signal{c.block, outs[k], float(c.sr)});
        sp.push_back(&c.signals.back());
        counts.push_back(int16_t(std::min(n, 32767)));
    }
    sp.push_back(nullptr);
    RunningAs speaking(h);
    dsp_method(h)->method.fn.d(h->obj, sp.data(), counts.data());
}

// Step 4, every piece in the plan's order: an object's "dsp", or a clone's
// instances', which then become a region in pieces for the pool's threads.
// Gives each region's vectors (with their instance) and where the steps
// after the last region start.
size_t call_dsp_all(Chain& c, const Members& m, Sources& sources, const std::vector<Piece>& pieces,
                    std::vector<std::unordered_map<const float*, size_t>>& regionVecs) {
    auto& d = dsp();
    size_t serialFrom = 0;
    d.building = &c;
    for (const Piece& p : pieces) {
        if (p.obj) {
            call_dsp(c, m, sources, p.obj);
            continue;
        }
        if (c.steps.size() > serialFrom) c.stages.push_back(Stage{serialFrom, c.steps.size(), -1});
        std::vector<size_t> bounds{c.steps.size()};
        for (const auto& inst : p.instances) {
            for (ObjectHost* h : inst) call_dsp(c, m, sources, h);
            bounds.push_back(c.steps.size());
        }
        // Pieces of at most kPieceInstances instances, the same count for
        // every thread (the pool deals each thread a run of as many pieces),
        // so that the runs differ by one instance at most: 32 pieces on 15
        // threads would give some threads three and some two. A thread free
        // early takes what another has left of its run, so a thread the
        // machine is slow to run holds up no more than one piece. 32: smaller
        // pieces move more instances from thread to thread (and their state
        // from cache to cache), larger ones balance worse.
        const size_t count = p.instances.size();
        constexpr size_t kPieceInstances = 32;
        const size_t threads = size_t(d.threads);
        const size_t each = std::max<size_t>(1, (count + threads * kPieceInstances - 1) / (threads * kPieceInstances));
        const size_t parts = std::min({count, each * threads, size_t(WorkerPool::kMaxPieces)});
        Region r;
        for (size_t k = 0; k < parts; ++k) {
            r.first.push_back(bounds[k * count / parts]);
            r.last.push_back(bounds[(k + 1) * count / parts]);
            r.instances.push_back(k * count / parts);
        }
        r.instances.push_back(count);
        auto& vecs = regionVecs.emplace_back();
        for (size_t i = 0; i < count; ++i)
            for (ObjectHost* h : p.instances[i])
                for (float* v : c.outletVecs[h])
                    if (v) vecs[v] = i;
        c.stages.push_back(Stage{bounds.front(), bounds.back(), int(c.regions.size())});
        c.regions.push_back(std::move(r));
        serialFrom = c.steps.size();
    }
    d.building = nullptr;
    return serialFrom;
}

// Step 6, the sinks: each reads its outlet's vector. A sink whose object
// makes no signal there hears a vector of zeros of the chain's own.
void map_sinks(Chain& c) {
    float* silent = nullptr;
    for (const SinkReg& s : dsp().sinks) {
        float* v = nullptr;
        auto it = s.obj ? c.outletVecs.find(s.obj) : c.outletVecs.end();
        if (it != c.outletVecs.end() && size_t(s.outlet) < it->second.size()) v = it->second[size_t(s.outlet)];
        if (!v) v = silent ? silent : (silent = c.new_vector());
        c.sinkVecs.push_back(v);
    }
}

// Step 7: the arguments no longer move; each call gets its pointers.
void fix_calls(Chain& c) {
    c.calls.reserve(c.steps.size());
    for (const Step& s : c.steps)
        c.calls.push_back(Call{s.fn, c.args.data() + s.w, c.args.data() + s.w + size_t(s.n) + 1});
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

}  // namespace

std::unique_ptr<Chain> compile(std::string* why) {
    auto& d = dsp();
    auto c = std::make_unique<Chain>();
    c->block = d.block;
    c->sr = d.sr;

    const Members members = gather_members();
    Next next;
    Buses buses;
    std::vector<ObjectHost*> order;
    if (!sort_members(members, next, buses, order, why)) return nullptr;
    // Step 2, the plan: which clones run on the pool, and the order to run in.
    const std::vector<Piece> pieces = plan(order, next, buses);
    std::vector<ObjectHost*> runOrder;
    for (const Piece& p : pieces) {
        if (p.obj) runOrder.push_back(p.obj);
        for (const auto& inst : p.instances) runOrder.insert(runOrder.end(), inst.begin(), inst.end());
    }
    compiled_buses(runOrder);
    Sources sources = signal_sources(members, order);
    std::vector<std::unordered_map<const float*, size_t>> regionVecs;  // each region's vectors: their instance
    const size_t serialFrom = call_dsp_all(*c, members, sources, pieces, regionVecs);
    // Step 5, the sums into the regions.
    cut_region_sums(c.get(), regionVecs, serialFrom);
    map_sinks(*c);
    fix_calls(*c);
    return c;
}

uint64_t run_calls(const Call* first, const Call* last) {
    uint64_t bad = 0;
    // A branch that is never taken costs less per call than adding the comparison.
    for (const Call* s = first; s != last; ++s)
        if (s->fn(s->w) != s->end) [[unlikely]]
            ++bad;
    return bad;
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
            for (size_t k = 0; k < region.startCounts.size(); ++k)
                region.counts[k].arrived.store(region.startCounts[k], std::memory_order_relaxed);
            RegionRun r{&c, &region, 0};
#if defined(__SSE__)
            r.csr = _mm_getcsr();
#endif
            d.pool->run(run_piece, &r, uint32_t(r.region->first.size()));
            finish_region_sums(c, region);
        }
        for (size_t i = 0; i < c.tables.size(); ++i)
            if (c.raised[i]) c.tables[i]->inUse = 0;
    }
    if (bad) d.badReturns.fetch_add(bad, std::memory_order_relaxed);
    t_inChain = false;
    if (d.observer) d.observer(false);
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

}  // namespace mx
