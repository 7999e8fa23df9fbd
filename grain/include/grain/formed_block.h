// A whole block by a formed plan, in one routine of the player's own: the
// hold, the plan's tests and the run's loop in line and no call. A player
// that keeps a routine a block (its `block`) names its routines by
// FormedRoutines, over its perform arguments:
//
//   using FlowFormed = grain::FormedRoutines<Args, kOut, kLength, &flow_long>;
//
// and after each block the full way takes formed_block_after<S, W, FlowFormed>(x, n)
// as the next block's routine.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "fields.h"
#include "mote/host.h"
#include "perform.h"
#include "tables.h"
#include "voice.h"

namespace grain {

#if defined(__x86_64__)
// A table as a block by a formed plan finds it: readable, and of the frame
// count the plan was made for (never 0: a plan is made only from tables
// that can be read).
[[gnu::always_inline]] inline bool plan_table(const mx::Buffer* t, int32_t frames) {
    return t && t->frames == frames && t->channels == 1 && t->valid != 0 && t->samples != nullptr;
}

// The n samples of a block by the record's plan, for one set of the plan's
// shapes, or false, with nothing changed, where the block must go the full
// way. The routine that calls it is the record's `block` only while its plan
// serves the record's voice as it stands (formed_block_after sees to that,
// and only the player's routines move the voice between "dsp" messages), so
// it tests only what can change between two blocks: the tables, the
// interpolation flags, and whether the plan reaches past the block. A
// window whose positions cross powers of two is formed anew inside the block
// where the next one lies in it, by the plan's own loop, as the full way
// would (formed_edges_across).
// The disabled flag and the player's own events are the caller's to test.
template <class S, class W, Shape SS, bool SF, Shape WS, bool WF, bool Eight, bool Edges, GrainRecord R>
__attribute__((target("avx2"), always_inline)) inline bool formed_block(R& x, float* out, int n) {
    Plan& plan = x.plan;
    mx::Buffer* snd = x.sndTable.load(std::memory_order_acquire);
    mx::Buffer* win = x.winTable.load(std::memory_order_acquire);
    if (plan.left < n) [[unlikely]]
        return false;
    if ((x.sndInterp.load(std::memory_order_relaxed) != 0) != (S::reach == 1)) [[unlikely]]
        return false;
    if ((x.winInterp.load(std::memory_order_relaxed) != 0) != (W::reach == 1)) [[unlikely]]
        return false;
    if (!plan_table(snd, plan.sndFrames) || !plan_table(win, plan.winFrames)) [[unlikely]]
        return false;
    const float* sound = snd->samples;
    const float* window = win->samples;
    int32_t spare;
    RaisedFlags flags;
    flags.raise(snd, win, spare);
    Voice v = load_voice(x);
    if (Edges && plan.winLeft < n) [[unlikely]] {
        // The window's positions reach a power of two inside the block: the
        // plan's own loop across it, as the full way's block would run it.
        Voice across = v;  // a copy, so that v may stay in registers
        formed_edges_across<S, W, SS, SF, WS, WF, Eight>(sound, window, across, out, n, plan.sndFrames,
                                                         plan.winFrames, plan);
        v = across;
    } else {
        if constexpr (Edges) plan.winLeft -= n;
        const int j = formed_run_wide<S, W, SS, SF, WS, WF, Eight>(sound, window, v, out, n, plan.sndFrames,
                                                                  plan.winFrames, plan);
        if (j < n) [[unlikely]] {
            Voice rest = v;  // a copy, so that v may stay in registers
            run_narrow<S, W>(sound, window, rest, out + j, n - j);
            v = rest;
        }
    }
    plan.ran(v, n);
    if constexpr (requires { x.winPrevPos; }) x.winPrevPos = v.winPos;
    x.winPos = v.winPos;
    x.sndPos = v.sndPos;
    flags.lower();
    return true;
}

// A player's routines for formed plans' blocks, over its perform arguments
// Args (the record first): the disabled flag, the block by the plan, then
// the player's own work of a block the plan played, `after(x, w, n)` where
// it has some; a block the plan cannot play goes to `none`, the full way,
// which chooses the next block's routine. N is the block length where "dsp"
// found the hosts' usual 64 (the loop's count then known), else 0.
template <class Args, size_t Out, size_t Length, mx::Perform None, auto After = nullptr>
struct FormedRoutines {
    static constexpr mx::Perform none = None;
    template <class S, class W, Shape SS, bool SF, Shape WS, bool WF, bool Eight, bool Edges, int N>
    __attribute__((target("avx2"))) static mx::PerformArg* formed(mx::PerformArg* w) {
        auto* x = Args::template get<0>(w);
        if (x->header.disabled) [[unlikely]]
            return Args::next(w);
        const int n = N ? N : Args::template get<Length>(w);
        if (!formed_block<S, W, SS, SF, WS, WF, Eight, Edges>(*x, Args::template get<Out>(w), n)) [[unlikely]]
            return None(w);
        if constexpr (!std::is_null_pointer_v<decltype(After)>) After(*x, w, n);
        return Args::next(w);
    }
};

// The routine of each formed plan's shapes (a rising window's plan that
// crosses powers of two has its own), for formed_choice: P's, at block length N.
template <class P, int N>
struct FormedBlocks {
    using Type = mx::Perform;
    static constexpr Type none = P::none;
    template <class S, class W, Shape SS, bool SF, Shape WS, bool WF, bool Eight>
    static Type of(const Plan& plan) {
        if constexpr (!WF)
            if (plan.edges) return &P::template formed<S, W, SS, SF, WS, WF, Eight, true, N>;
        return &P::template formed<S, W, SS, SF, WS, WF, Eight, false, N>;
    }
};

// After a block the full way of n samples: the next block's routine, P's for
// the plan's shapes where the plan serves the voice as the block left it
// (the loop's count known where n is the hosts' usual 64), else P::none.
template <class S, class W, class P, GrainRecord R>
mx::Perform formed_block_after(const R& x, int n) {
    const Plan& p = x.plan;
    if (!(p.kernel && p.serves<S, W>(load_voice(x), p.sndFrames, p.winFrames))) return P::none;
    return n == 64 ? formed_choice<S, W, FormedBlocks<P, 64>>(p) : formed_choice<S, W, FormedBlocks<P, 0>>(p);
}
#endif

}  // namespace grain
