// mote.flow~: an unbroken stream of grains. Each grain is one pass through
// the window table over sound read from the sound table; the next grain
// begins on the sample at which the pass wraps, so the grain rate sets both
// how often grains begin and how long each lasts.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "grain/grain.h"
#include "mote/host.h"

namespace {

struct Flow {
    mx::SignalHeader header;
    mx::Symbol* sndName;
    grain::TableSlot sndTable;
    grain::TableSlot sndPending;
    grain::SharedFlag sndInterp;
    mx::Symbol* winName;
    grain::TableSlot winTable;
    grain::TableSlot winPending;
    double winPrevPos;
    grain::SharedFlag winInterp;
    double grainFreq;
    double grainStart;
    double grainPitch;
    double winStep;
    double sndStep;
    double winPos;
    double sndPos;
    int16_t grainReverse;
    grain::SharedValue freqValue;
    grain::SharedValue beginValue;
    grain::SharedValue pitchValue;
    grain::SharedFlag reverse;
    int16_t freqConnected;
    int16_t beginConnected;
    int16_t pitchConnected;
    double sampleRateInv;
    grain::Plan plan;
    // The routine of the next block of 4 samples or more where the processor
    // has AVX2: the one for the plan's shapes, or flow_long.
    mx::Perform block;
};
static_assert(std::is_standard_layout_v<Flow> && offsetof(Flow, header) == 0);

struct FlowPlayer {
    using Record = Flow;
    static constexpr const char* className = MOTE_CLASS_NAME;
    static inline mx::Symbol* bufferClass = nullptr;
    static void first_window(Flow& x, int32_t frames) { x.winPrevPos = grain::first_previous_position(frames); }
};
static_assert(grain::Player<FlowPlayer>);

mx::Class* flowClass = nullptr;

Flow* flow_new(mx::Symbol* sound, mx::Symbol* window) {
    auto* x = static_cast<Flow*>(mx::newobject(flowClass));
    if (!x) return nullptr;
    mx::z_dsp_setup(&x->header, 3);
    mx::outlet_new(x, "signal");
    grain::init_common(*x, sound, window);
    x->winPrevPos = 0.0;
    x->grainFreq = 20.0;
    x->grainStart = 0.0;
    x->grainPitch = 1.0;
    x->winStep = 0.0;
    x->sndStep = 0.0;
    x->winPos = 0.0;
    x->sndPos = 0.0;
    x->freqValue.store(20.0);
    x->beginValue.store(0.0);
    x->pitchValue.store(1.0);
    x->freqConnected = 0;
    x->beginConnected = 0;
    x->pitchConnected = 0;
    x->sampleRateInv = 0.0;
    x->plan = grain::Plan{};
    x->block = nullptr;
    return x;
}

struct Inputs {
    const float* freq;
    const float* begin;
    const float* pitch;
};

double inlet_value(int16_t connected, const float* signal, int i, const grain::SharedValue& number) {
    return connected ? double(signal[i]) : number.load(std::memory_order_relaxed);
}

// Every frequency but 0 is taken, however fast; one that is not finite gives no step and is skipped like 0.
bool takes_frequency(double f) { return f != 0.0 && std::isfinite(f); }

// Whether the window's step from `before` to `pos` (wrapped from `unwrapped`)
// starts a grain: it falls below the previous position and 10 frames, or it
// wraps and lands below 10 frames right where it was (a step of a whole number
// of windows, which would otherwise never start a grain again).
bool starts_grain(double unwrapped, double pos, double before) {
    return grain::wraps_to_start(pos, before) || (pos == before && pos < 10.0 && unwrapped != pos);
}

// A grain starts at sample i: its frequency, pitch and begin come from the
// inlets now, and the positions restart at the window's first frame.
void start_grain(Flow& x, const grain::View& sound, const grain::View& window, const Inputs& in, int i, double srInv,
                 grain::Voice& v) {
    const double f = inlet_value(x.freqConnected, in.freq, i, x.freqValue);
    if (takes_frequency(f)) x.grainFreq = f;
    const double lengthMs = 1000.0 / x.grainFreq;
    x.grainPitch = inlet_value(x.pitchConnected, in.pitch, i, x.pitchValue);
    const double spanMs = lengthMs * x.grainPitch;
    const double begin = inlet_value(x.beginConnected, in.begin, i, x.beginValue);
    const double framesPerMs = double(sound.table->framesPerMs);
    x.grainStart = v.reverse ? (begin + spanMs) * framesPerMs : begin * framesPerMs;
    v.winStep = srInv * double(window.frames) * x.grainFreq;
    v.sndStep = double(sound.table->sampleRate) * srInv * x.grainPitch;
    v.sndPos = v.reverse ? x.grainStart + v.sndStep : x.grainStart - v.sndStep;
    v.winPos = 0.0;
}

// The samples before the next event. A falling window starts a grain below
// 10 frames; a rising one only where it wraps, so its run starts from a
// position at or above the previous one.
template <class S, class W>
int free_run(const grain::Voice& v, const grain::Hold<Flow>& h, grain::Plan& plan, int most) {
    if (v.winStep >= 0.0 && !(v.winPrevPos <= v.winPos)) return 0;
    const double low = v.winStep < 0.0 ? 10.0 : 0.0;
    return plan.steps<S, W>(v, h.sound().frames, h.window().frames, low, most);
}

// Whether the next sample comes before any event: for blocks shorter than
// the shortest run, which play such a sample with reads that do not wrap.
template <class S, class W>
bool free_step(const grain::Voice& v, const grain::Hold<Flow>& h, grain::Plan& plan) {
    if (v.winStep >= 0.0 && !(v.winPrevPos <= v.winPos)) return false;
    const double low = v.winStep < 0.0 ? 10.0 : 0.0;
    return plan.one_step<S, W>(v, h.sound().frames, h.window().frames, low);
}

// Without Runs every sample is played one at a time: for blocks shorter than
// the shortest run, which no run can enter.
template <class S, class W, bool Runs>
[[gnu::always_inline]] inline void play_samples(Flow& x, grain::Hold<Flow>& h, const Inputs& in, float* out, int n) {
    grain::Voice v = grain::load_voice(x);
    const double srInv = double(float(x.sampleRateInv));
    for (int i = 0; i < n; ++i) {
        if (const int k = Runs ? free_run<S, W>(v, h, x.plan, n - i) : 0) {
            grain::run<S, W>(h.sound().data, h.window().data, v, out + i, k, h.sound().frames, h.window().frames,
                             x.plan);
            v.winPrevPos = v.winPos;
            i += k;
            if (i == n) break;
        }
        if (!Runs && free_step<S, W>(v, h, x.plan)) {
            grain::run_narrow<S, W>(h.sound().data, h.window().data, v, out + i, 1);
            x.plan.ran(v, 1);
            v.winPrevPos = v.winPos;
            continue;
        }
        // One sample the plain way: a wrap, perhaps a grain start.
        if (!Runs) x.plan.drop();
        const double unwrapped = v.winPos + v.winStep;
        v.winPos = grain::wrap(unwrapped, h.window().frames);
        if (starts_grain(unwrapped, v.winPos, v.winPrevPos)) {
            if (!h.swap(v.reverse)) {
                std::fill(out + i, out + n, 0.0f);
                break;
            }
            start_grain(x, h.sound(), h.window(), in, i, srInv, v);
        }
        v.sndPos = grain::wrap(v.sndPos + v.snd_delta(), h.sound().frames);
        out[i] = float(S::at(h.sound().data, h.sound().frames, v.sndPos) *
                       W::at(h.window().data, h.window().frames, v.winPos));
        v.winPrevPos = v.winPos;
    }
    grain::store_voice(x, v);
}

template <class S, class W>
[[gnu::noinline]] void play_events(Flow& x, grain::Hold<Flow>& h, const Inputs& in, float* out, int n) {
    play_samples<S, W, true>(x, h, in, out, n);
}

// Most blocks lie inside one grain, between its events: the plan an earlier
// block made plays them whole, and only the others take the loop of events.
// Blocks shorter than a run play their samples where they stand.
template <class S, class W, bool Runs>
void play(Flow& x, grain::Hold<Flow>& h, const Inputs& in, float* out, int n) {
    if constexpr (Runs) {
        if ((x.winStep < 0.0 || x.winPrevPos <= x.winPos) &&
            grain::run_block<S, W>(x, h.sound().data, h.window().data, h.sound().frames, h.window().frames, out, n))
            return;
        play_events<S, W>(x, h, in, out, n);
    } else
        play_samples<S, W, false>(x, h, in, out, n);
}

// The perform routines' arguments: the instance, the three inlets' vectors,
// the output vector and the block length. Each routine takes the list and
// gives the next one, so that it can jump to the next routine with it.
using Args = grain::PerformArgs<Flow*, const float*, const float*, const float*, float*, int>;
enum : size_t { kRecord, kFreq, kBegin, kPitch, kOut, kLength };
Flow* instance_of(const mx::PerformArg* w) { return Args::get<kRecord>(w); }

mx::PerformArg* flow_long(mx::PerformArg* w);
template <class S, class W>
void choose_block(Flow& x, int n);

// A block under the policies the interpolation flags name, each pair's out
// of line: the tables held, then the samples, or zeros when they cannot be
// read; a block of runs then chooses the next block's routine (choose_block).
// The routines below jump to it, and it gives the next argument list.
template <class S, class W, bool Runs>
[[gnu::noinline]] mx::PerformArg* held_block(mx::PerformArg* w) {
    Flow* x = instance_of(w);
    float* out = Args::get<kOut>(w);
    const int n = Args::get<kLength>(w);
    grain::Hold h(*x);
    if (!h) {
        grain::silence(out, n);
        return Args::next(w);
    }
    const Inputs in{Args::get<kFreq>(w), Args::get<kBegin>(w), Args::get<kPitch>(w)};
    play<S, W, Runs>(*x, h, in, out, n);
    if constexpr (Runs) choose_block<S, W>(*x, n);
    return Args::next(w);
}

// The block for blocks shorter than the shortest run (Tiny) or for the
// others, the disabled flag tested already. The interpolation flags, which
// hold for the block, are read first to choose the block's routine, so that
// this one only passes its arguments on.
template <bool Tiny>
mx::PerformArg* flow_block(mx::PerformArg* w) {
    using grain::Linear, grain::Nearest;
    // Written out, not through with_policies, whose lambda costs a call at block length 1 an instruction.
    const grain::Interpolation interp = grain::interpolation(*instance_of(w));
    if (interp.sound) {
        if (interp.window) return held_block<Linear, Linear, !Tiny>(w);
        return held_block<Linear, Nearest, !Tiny>(w);
    }
    if (interp.window) return held_block<Nearest, Linear, !Tiny>(w);
    return held_block<Nearest, Nearest, !Tiny>(w);
}

// The routine of blocks of 2 and 3 samples.
mx::PerformArg* flow_short(mx::PerformArg* w) {
    if (instance_of(w)->header.disabled) return Args::next(w);
    return flow_block<true>(w);
}

// A block of one sample the full way, from the record as it stands: the
// single steps' plan dropped, as it counts on the voice moving by that
// routine alone, and one_sample moves it too.
[[gnu::noinline]] mx::PerformArg* flow_whole(mx::PerformArg* w) {
    instance_of(w)->plan.drop();
    return flow_block<true>(w);
}

// The frame of p as the processor truncates it, defined for every double
// (one outside the 32-bit range, or not finite, gives 2^31). p lies in
// [0, frames) exactly where its sign bit is clear and this frame is below
// the frame count; -0, whose sign bit is set, is left to the full way.
inline uint32_t frame_of(double p) {
#if defined(__x86_64__)
    return uint32_t(_mm_cvttsd_si32(_mm_set_sd(p)));
#else
    return p >= 0.0 && p < 2147483648.0 ? uint32_t(int32_t(p)) : ~uint32_t(0);
#endif
}

// A table's value at a position p in it whose frame is i, by the flag's
// read: the very arithmetic of the policies' reads. Packed frames (the
// stand-in's tables) take a frame and the next with one load and one
// widening, the same two values.
inline double read_at(const grain::View& t, double p, uint32_t i, bool interp) {
    const int32_t k = int32_t(i);
    if (!interp) return double(t.data[ptrdiff_t(k) * mx::kTableStride]);
#if defined(__x86_64__)
    if constexpr (mx::kTableStride == 1)
        if (k + 1 < t.frames) [[likely]] {
            const __m128d a = _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i_u*>(t.data + k))));
            const __m128d b = _mm_unpackhi_pd(a, a);
            const __m128d fraction = _mm_sub_sd(_mm_set_sd(p), _mm_cvtepi32_pd(_mm_cvtsi32_si128(k)));
            return _mm_cvtsd_f64(_mm_add_sd(a, _mm_mul_sd(fraction, _mm_sub_sd(b, a))));
        }
#endif
    return grain::Linear::between(t.data, k, k + 1 < t.frames ? k + 1 : 0, p);
}

// One sample of a block of one, where each sample pays a whole call: the
// one-sample step with its reads in line and the interpolation flags tested
// at each read, when both tables can be read, the sample starts no grain
// and neither position leaves its table. Otherwise false, with nothing
// changed, and the block goes the full way.
[[gnu::always_inline]] inline bool one_sample(Flow* x, float* out) {
    int32_t spare;
    grain::QuickHold h;
    if (!h.take(*x, spare)) return false;
    const double w = x->winPos + x->winStep;
    const double s = x->sndPos + (x->grainReverse ? -x->sndStep : x->sndStep);
    const uint32_t wi = frame_of(w), si = frame_of(s);
    // In both tables, and no grain start: the window below 10 frames and below the previous sample's.
    if (((std::bit_cast<uint64_t>(w) | std::bit_cast<uint64_t>(s)) >> 63) != 0 || wi >= uint32_t(h.window.frames) ||
        si >= uint32_t(h.sound.frames) || (wi < 10 && w < x->winPrevPos)) [[unlikely]] {
        h.lower();
        return false;
    }
    const bool sndInterp = x->sndInterp.load(std::memory_order_relaxed) != 0;
    const bool winInterp = x->winInterp.load(std::memory_order_relaxed) != 0;
    *out = float(read_at(h.sound, s, si, sndInterp) * read_at(h.window, w, wi, winInterp));
    x->winPos = x->winPrevPos = w;
    x->sndPos = s;
    h.lower();
    return true;
}

// The routine of blocks of one sample: one_sample where it can, else the full way.
mx::PerformArg* flow_one(mx::PerformArg* w) {
    Flow* x = instance_of(w);
    if (x->header.disabled) return Args::next(w);
    if (one_sample(x, Args::get<kOut>(w))) return Args::next(w);
    return flow_whole(w);
}

// The routine of other blocks (where the processor has AVX2, the one that
// flow_jump reaches while no formed plan plays the block): a player with no
// table bound yet (whose buffer~ objects are not loaded) writes its zeros
// here, at the cost of a silent block alone; every other block goes on to
// flow_block<false>.
// (Blocks shorter than a run go straight to the hold: there the test of the
// slots would cost a bound player a larger share of its block than it saves.)
mx::PerformArg* flow_long(mx::PerformArg* w) {
    const Flow* x = instance_of(w);
    if (x->header.disabled) return Args::next(w);
    if (grain::unbound(*x))
        return grain::silence_then(Args::get<kOut>(w), Args::get<kLength>(w), Args::next(w));
    return flow_block<false>(w);
}

#if defined(__x86_64__)
// Flow's routines for formed plans' blocks (grain/formed_block.h): a whole
// block by a formed plan, for one set of the plan's shapes. flow~ has no
// events of its own between blocks beyond the disabled flag; any block the
// plan cannot play goes to flow_long, which plays it the full way and
// chooses the next block's routine.
using FlowFormed = grain::FormedRoutines<Args, kOut, kLength, &flow_long>;

// After a block the full way: the next block's routine, FlowFormed's for the
// plan's shapes where the plan serves the voice as the block left it and
// would play the next sample (no grain start before it), else flow_long.
template <class S, class W>
void choose_block(Flow& x, int n) {
    x.block = x.winStep < 0.0 || x.winPrevPos <= x.winPos ? grain::formed_block_after<S, W, FlowFormed>(x, n)
                                                          : &flow_long;
}
#else
template <class S, class W>
void choose_block(Flow&, int) {}
#endif

// The routine of blocks of 4 samples or more where the processor has AVX2:
// the block's routine as the last block left it.
mx::PerformArg* flow_jump(mx::PerformArg* w) { return instance_of(w)->block(w); }

// Positions, steps and grain values stay: the stream resumes where it stopped.
void flow_dsp(Flow* x, mx::Signal** sp, int16_t* connected) {
    grain::bind_sound<FlowPlayer>(*x, x->sndName);
    grain::bind_window<FlowPlayer>(*x, x->winName);
    x->freqConnected = connected[0];
    x->beginConnected = connected[1];
    x->pitchConnected = connected[2];
    x->sampleRateInv = 1.0 / double(sp[3]->sampleRate);
    if (!connected[3]) return;
    const int n = sp[3]->length;
    x->block = &flow_long;
    const bool jump = grain::wide_runs();
    mx::Perform f = n == 1 ? &flow_one : n < grain::kShortestRun ? &flow_short : jump ? &flow_jump : &flow_long;
    Args::add(f, x, sp[0]->vec, sp[1]->vec, sp[2]->vec, sp[3]->vec, n);
}

void flow_float(Flow* x, double v) {
    switch (x->header.inlet) {
        case 0: x->freqValue.store(v, std::memory_order_relaxed); break;
        case 1: x->beginValue.store(v, std::memory_order_relaxed); break;
        case 2: x->pitchValue.store(v, std::memory_order_relaxed); break;
        default: break;
    }
}

void flow_int(Flow* x, int32_t v) { flow_float(x, double(v)); }

constexpr const char* kInletAssist[] = {
    "(signal/float) frequency, in hertz",
    "(signal/float) sound begin, in milliseconds",
    "(signal/float) grain pitch multiplier, 1.0 = unchanged",
};
constexpr const char* kOutletAssist[] = {"(signal) grain output"};

void flow_assist(Flow*, void*, int32_t which, int32_t index, char* text) {
    grain::assist_text(text, which, index, kInletAssist, kOutletAssist);
}

}  // namespace

extern "C" MX_EXPORT int main() {
    mx::setup<&flow_new, &mx::z_dsp_free>(&flowClass, sizeof(Flow), {mx::T_SYM, mx::T_SYM});
    mx::addmess<&flow_dsp>("dsp", {mx::T_PRIVATE});
    mx::addmess<&grain::set_sound<FlowPlayer>>("setSound", {mx::T_SYM});
    mx::addmess<&grain::set_win<FlowPlayer>>("setWin", {mx::T_SYM});
    mx::addfloat<&flow_float>();
    mx::addint<&flow_int>();
    mx::addmess<&grain::set_reverse<FlowPlayer>>("reverse", {mx::T_INT});
    mx::addmess<&grain::set_snd_interp<FlowPlayer>>("sndInterp", {mx::T_INT});
    mx::addmess<&grain::set_win_interp<FlowPlayer>>("winInterp", {mx::T_INT});
    mx::addmess<&flow_assist>("assist", {mx::T_PRIVATE});
    mx::addmess<&grain::getinfo<FlowPlayer>>("getinfo", {});
    mx::z_add_signalmethod();
    grain::choose_kernels();
    FlowPlayer::bufferClass = mx::gensym("buffer~");
    return 0;
}
