// The clones whose instances run on the pool: which of them can (plan), the
// sums of their signals that run inside their regions (cut_region_sums), and
// one piece of a region as a thread of the pool runs it (run_piece).
#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstring>
#include <queue>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "chain.h"
#include "dsp.h"
#include "pool.h"

namespace mx {
namespace host {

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

void cut_region_sums(Chain* c, const std::vector<std::unordered_map<const float*, size_t>>& regionVecs,
                     size_t serialFrom) {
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
                RegionSum sum;
                sum.step = k;
                size_t j = 0;
                for (size_t piece = 0; piece + 1 < r.instances.size(); ++piece) {
                    sum.from.push_back(j);
                    while (j < n && regionVecs[size_t(found)].at(reinterpret_cast<const float*>(src[j])) < r.instances[piece + 1]) ++j;
                    sum.to.push_back(j);
                }
                const size_t groups = (n + kSumGroup - 1) / kSumGroup;
                for (size_t piece = 0; piece < sum.from.size(); ++piece) {
                    sum.partFrom.push_back(sum.parts.size());
                    for (size_t j = sum.from[piece]; j < sum.to[piece];) {
                        const size_t g = j / kSumGroup, end = std::min(sum.to[piece], (g + 1) * kSumGroup);
                        r.startCounts.push_back(j == g * kSumGroup ? 1 : 0);
                        sum.parts.push_back(SumPart{g, j, end});
                        j = end;
                    }
                    sum.partTo.push_back(sum.parts.size());
                }
                sum.groups.push_back(src[-3]);
                for (size_t g = 1; g < groups; ++g) sum.groups.push_back(PerformArg(c->new_vector()));
                sum.counter = r.startCounts.size() - sum.parts.size();
                r.sums.push_back(std::move(sum));
                if (k > from) cut.push_back(Stage{from, k, -1});
                from = k + 1;
            }
            if (st.last > from) cut.push_back(Stage{from, st.last, -1});
        }
        for (Region& r : c->regions) r.counts = std::make_unique<Region::Count[]>(r.startCounts.size());
        c->stages = std::move(cut);
        buffer_records(c->tables);
        c->raised.assign(c->tables.size(), 0);
    } else {
        c->stages.clear();
    }
}

// A stretch of 16 samples is held in registers across the sources, so that
// only the sources are read; each sample's sources are added in order, as
// sum_perform adds them.
void fold_sources(float* __restrict dst, const PerformArg* src, size_t j0, size_t j1, size_t a, size_t b, bool onto) {
#if defined(__SSE__)
    for (; a + 16 <= b; a += 16) {
        const float* s = onto ? dst + a : reinterpret_cast<const float*>(src[j0]) + a;
        __m128 x0 = _mm_loadu_ps(s), x1 = _mm_loadu_ps(s + 4), x2 = _mm_loadu_ps(s + 8), x3 = _mm_loadu_ps(s + 12);
        for (size_t j = onto ? j0 : j0 + 1; j < j1; ++j) {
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
    if (!onto) std::memcpy(dst + a, reinterpret_cast<const float*>(src[j0]) + a, (b - a) * sizeof(float));
    for (size_t j = onto ? j0 : j0 + 1; j < j1; ++j) {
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
    for (const RegionSum& sum : region.sums) {
        const PerformArg* w = calls[sum.step].w;
        const size_t n = size_t(w[2]);
        for (size_t k = sum.partFrom[piece]; k < sum.partTo[piece]; ++k)
            // This piece is done; whoever comes second adds the part, and the
            // parts after it in its group that are done. The acquire and
            // release of the counts hand the signals and the sum over.
            for (size_t u = k; u < sum.parts.size() && (u == k || sum.parts[u].group == sum.parts[k].group); ++u) {
                if (region.counts[sum.counter + u].arrived.fetch_add(1, std::memory_order_acq_rel) != 1) break;
                const SumPart& part = sum.parts[u];
                fold_sources(reinterpret_cast<float*>(sum.groups[part.group]), w + 4, part.from, part.to, 0, n,
                             part.from != part.group * kSumGroup);
            }
    }
    if (worker) {
        t_inChain = false;
        if (d.observer) d.observer(false);
    }
}

void finish_region_sums(const Chain& c, const Region& region) {
    for (const RegionSum& sum : region.sums)
        if (sum.groups.size() > 1) {
            float* dst = reinterpret_cast<float*>(sum.groups[0]);
            fold_sources(dst, sum.groups.data(), 1, sum.groups.size(), 0, size_t(c.calls[sum.step].w[2]), true);
        }
}

}  // namespace host
}  // namespace mx
