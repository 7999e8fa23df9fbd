// The signal chain as a block runs it: the perform routines "dsp" added, in
// signal-flow order, with their vectors; compiled on the main thread, run
// one block at a time by whichever runner is in use (dsp.h). The clones
// whose instances run on the pool are planned and run in clone_regions.cpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal.h"

namespace mx::host {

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

// A sum of many signals (sum_perform, and a clone's outlets on the pool)
// adds them in groups of kSumGroup in order, each group from its first
// signal on, and then the groups' sums in order: the first group's sum, plus
// the second's, and so on. A sum of kSumGroup signals or fewer is the one
// group, added one signal after the other. So the pool's threads can each add
// a group of their own, and the sound is the same bytes for every thread
// count, one thread too.
constexpr size_t kSumGroup = 64;

// dst = the sources [j0, j1) (at least one) added one after the other,
// samples [a, b); with `onto`, dst's own samples first.
void fold_sources(float* dst, const PerformArg* src, size_t j0, size_t j1, size_t a, size_t b, bool onto);

// A clone's instances as one step of the block, in pieces the pool's threads
// take as they come free: piece k is the calls [first[k], last[k]), a run of
// whole instances in instance order.
// The calls of sum_perform that add only the instances' signals (the
// clone's outlets into what they feed) are made in the region too, cut into
// parts: a part is one piece's sources within one group. A group's parts are
// added in order, into the sum's vector for the first group and into a
// vector of its own for each later one: a part is added by whichever comes
// second, the piece that wrote it finishing or the adding of the part before
// it, which then goes on to the next part if that one's piece is done. Once
// every piece is done, the chain's thread adds the later groups' sums to the
// first's. No piece waits for another, and a piece mostly adds what it has
// just written itself.
struct SumPart {
    size_t group, from, to;  // the sources [from, to), all in `group`
};
struct RegionSum {
    size_t step = 0;
    std::vector<size_t> from, to;  // each piece's sources of the call, [from[k], to[k])
    std::vector<SumPart> parts;  // in source order
    std::vector<size_t> partFrom, partTo;  // each piece's parts, [partFrom[k], partTo[k])
    std::vector<PerformArg> groups;  // where each group's sum goes: the call's vector, then vectors of the chain's
    size_t counter = 0;  // the first part's counter in Region::counts
};
struct Region {
    struct alignas(64) Count {
        std::atomic<uint32_t> arrived{0};  // the part's piece done, the part before it added: 1 each
    };
    std::vector<size_t> first, last;
    std::vector<size_t> instances;  // the first instance of each piece, and the count at the end
    std::vector<RegionSum> sums;
    std::unique_ptr<Count[]> counts;  // one a part of each sum
    std::vector<uint8_t> startCounts;  // each count at the start of a block: 1 for a group's first part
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

// Main thread, with the chain quiet or not yet in use: compiles the chain of
// every live signal object (and the sinks) at the record's sample rate and
// block length; null, with why, when the cords form a loop.
std::unique_ptr<Chain> compile(std::string* why);

// The block's thread: runs one block of `c`, its regions on the pool.
// Allocates nothing and takes no lock.
void run_chain(Chain& c);

// True on a thread while it runs the chain's calls (for the audit of host calls).
extern thread_local bool t_inChain;

// Several sources of one signal inlet summed into its vector (compile adds it).
PerformArg* sum_perform(PerformArg* w);
// The calls [first, last); how many returned a pointer other than their end.
uint64_t run_calls(const Call* first, const Call* last);

// ---- the clones on the pool (clone_regions.cpp) ----

// What the chain compiles in turn: one object, or a clone whose instances
// run on the pool (each instance's objects in signal-flow order).
struct Piece {
    ObjectHost* obj = nullptr;
    std::vector<std::vector<ObjectHost*>> instances;
};

// Main thread, compiling: the order the chain's objects compile and run in
// (see clone_regions.cpp).
std::vector<Piece> plan(const std::vector<ObjectHost*>& order,
                        std::unordered_map<const ObjectHost*, std::vector<ObjectHost*>>& next,
                        const std::vector<std::pair<ObjectHost*, ObjectHost*>>& buses);

// Main thread, compiling, once every object's "dsp" ran: moves the sums of
// the instances' signals alone into their regions and cuts the stages
// around them. `regionVecs` holds each region's vectors and their instance;
// the steps from `serialFrom` on follow the last region.
void cut_region_sums(Chain* c, const std::vector<std::unordered_map<const float*, size_t>>& regionVecs,
                     size_t serialFrom);

// One region of a block, as the pool hands its parts out.
struct RegionRun {
    const Chain* chain;
    const Region* region;
    unsigned csr;  // the chain thread's floating-point mode, which the workers take on
};

// The pool's job: one piece of a region (`worker` false on the chain's thread).
void run_piece(void* context, uint32_t piece, bool worker);
// The chain's thread, every piece of the region done: each sum's later groups added to its first.
void finish_region_sums(const Chain& c, const Region& region);

}  // namespace mx::host
