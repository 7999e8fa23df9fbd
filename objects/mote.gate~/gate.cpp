// mote.gate~: one grain per pulse, to the sample. A sample of exactly 1.0
// right after one of exactly 0.0 starts a grain with the parameter signals of
// that very sample; pulses that come while it sounds leave by the
// pulse-overflow outlet, and each grain's settings are reported as "offset",
// "dur" and "pscale" from the main thread.
#include <algorithm>
#include <bit>
#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "grain/triggered.h"
#include "mote/host.h"

namespace {

struct Gate {
    mx::SignalHeader header;
    mx::Symbol* sndName;
    grain::TableSlot sndTable;
    grain::TableSlot sndPending;
    grain::SharedFlag sndInterp;
    mx::Symbol* winName;
    grain::TableSlot winTable;
    grain::TableSlot winPending;
    grain::SharedFlag winInterp;
    grain::SharedValue grainStart;
    grain::SharedValue grainLength;
    grain::SharedValue grainPitch;
    double winStep;
    double sndStep;
    double winPos;
    double sndPos;
    int16_t grainReverse;
    int16_t overflowOpen;
    int16_t overflowConnected;  // 0: no cord reads the pulse-overflow outlet, which is left unwritten
    grain::SharedValue beginValue;
    grain::SharedValue lengthValue;
    grain::SharedValue pitchValue;
    grain::SharedFlag reverse;
    int16_t beginConnected;
    int16_t lengthConnected;
    int16_t pitchConnected;
    float lastPulse;
    double sampleRate;
    double sampleRateInv;
    grain::Plan plan;
    mx::Outlet* reportOutlet;
    mx::Symbol* offsetSym;
    mx::Symbol* durSym;
    mx::Symbol* pscaleSym;
    // The routine of the next block of 4 samples or more where the processor
    // has AVX2: the one for the plan's shapes, or gate_long.
    mx::Perform block;
};
static_assert(std::is_standard_layout_v<Gate> && offsetof(Gate, header) == 0);

struct GatePlayer {
    using Record = Gate;
    static constexpr const char* className = MOTE_CLASS_NAME;
    static inline mx::Symbol* bufferClass = nullptr;
    static void first_window(Gate& x, int32_t) { x.winPos = grain::kIdleWinPos; }
};
static_assert(grain::TriggeredPlayer<GatePlayer>);

mx::Class* gateClass = nullptr;

mx::PerformArg* gate_long(mx::PerformArg* w);

// What the pulse-overflow outlet holds while a table is missing.
constexpr float kNoTable = -1.0f;

Gate* gate_new(mx::Symbol* sound, mx::Symbol* window) {
    auto* x = static_cast<Gate*>(mx::newobject(gateClass));
    if (!x) return nullptr;
    mx::z_dsp_setup(&x->header, 4);
    x->reportOutlet = mx::outlet_new(x, nullptr);
    mx::outlet_new(x, "signal");
    mx::outlet_new(x, "signal");
    grain::init_fields(*x, sound, window);
    x->overflowOpen = 0;
    x->overflowConnected = 0;
    x->lastPulse = 0.0f;
    x->offsetSym = mx::gensym("offset");
    x->durSym = mx::gensym("dur");
    x->pscaleSym = mx::gensym("pscale");
    x->block = &gate_long;
    return x;
}

struct Signals {
    const float* pulse;
    const float* begin;
    const float* length;
    const float* pitch;
    float* out;
    float* overflow;  // nullptr while no cord reads it
};

// Exact 32-bit comparisons: -0.0 is 0.0, and NaN equals nothing.
bool rises(float before, float now) { return before == 0.0f && now == 1.0f; }
bool falls(float before, float now) { return before == 1.0f && now == 0.0f; }

#if defined(__x86_64__)
// The overflow outlet shut, from sample j (j >= 1) of a pulse vector it does
// not share, eight samples at a time: 0 up to the first fall. Returns the
// fall's sample, or end; the last eight samples may be looked at twice.
__attribute__((target("avx2"))) int shut_overflow_wide(const float* pulse, float* overflow, int j, int end) {
    const __m256 one = _mm256_set1_ps(1.0f), zero = _mm256_setzero_ps();
    const int first = j;
    while (j < end) {
        if (j + 8 > end) {
            if (end - 8 < first) return j;  // too few for a whole eight: the caller goes on one at a time
            j = end - 8;
        }
        const __m256 before = _mm256_cmp_ps(_mm256_loadu_ps(pulse + j - 1), one, _CMP_EQ_OQ);
        const __m256 now = _mm256_cmp_ps(_mm256_loadu_ps(pulse + j), zero, _CMP_EQ_OQ);
        if (const int m = _mm256_movemask_ps(_mm256_and_ps(before, now))) {
            const int f = std::countr_zero(unsigned(m));
            const __m256i below = _mm256_cmpgt_epi32(_mm256_set1_epi32(f), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
            _mm256_maskstore_ps(overflow + j, below, zero);
            return j + f;
        }
        _mm256_storeu_ps(overflow + j, zero);
        j += 8;
    }
    return end;
}
#endif

void gate_report(Gate* x);

// The pulse state that the two outlets share.
struct Pulses {
    float last;
    int16_t open;
};

// Samples [i, end) of a sounding grain on the pulse-overflow outlet: 0 until
// the pulse that started the grain has ended, then the input as it is. The
// outlet may share the input's vector: each sample is read before it is written.
[[gnu::noinline]] void write_overflow(const Signals& s, int i, int end, Pulses& p) {
    const float last = s.pulse[end - 1];
    if (!p.open) {
        float before = p.last;
        int j = i;
        if (const float now = s.pulse[j]; !falls(before, now)) {
            s.overflow[j++] = 0.0f;
            before = now;
#if defined(__x86_64__)
            if (grain::wide_runs() && s.overflow != s.pulse && j < end) {
                j = shut_overflow_wide(s.pulse, s.overflow, j, end);
                before = s.pulse[j - 1];
            }
#endif
            for (; j < end; ++j) {
                const float next = s.pulse[j];
                if (falls(before, next)) break;
                s.overflow[j] = 0.0f;
                before = next;
            }
        }
        p.open = j < end;
        i = j;
    }
    if (i < end && s.overflow != s.pulse) std::memcpy(s.overflow + i, s.pulse + i, sizeof(float) * size_t(end - i));
    p.last = last;
}

// With no cord from the outlet only the last pulse sample counts, for the next rise.
inline void pass_overflow(const Signals& s, int i, int end, Pulses& p) {
    if (i >= end) return;
    if (s.overflow)
        write_overflow(s, i, end, p);
    else
        p.last = s.pulse[end - 1];
}

#if defined(__x86_64__)
// The first rise in [i, n) of a pulse vector, from i >= 1, eight samples at a
// time (each against the one before it); the rest of a last group of fewer
// than eight is left to the caller, who is given its first sample.
__attribute__((target("avx2"))) int find_rise_wide(const float* pulse, int i, int n) {
    const __m256 one = _mm256_set1_ps(1.0f), zero = _mm256_setzero_ps();
    for (; i + 8 <= n; i += 8) {
        const __m256 before = _mm256_cmp_ps(_mm256_loadu_ps(pulse + i - 1), zero, _CMP_EQ_OQ);
        const __m256 now = _mm256_cmp_ps(_mm256_loadu_ps(pulse + i), one, _CMP_EQ_OQ);
        if (const int m = _mm256_movemask_ps(_mm256_and_ps(before, now))) return i + std::countr_zero(unsigned(m));
    }
    return i;
}
#endif

// The first sample in [i, n) at which the pulse rises, `last` the sample
// before i, or n.
int first_rise(const float* pulse, float last, int i, int n) {
    if (i >= n || rises(last, pulse[i])) return i;
    int r = i + 1;
#if defined(__x86_64__)
    if (grain::wide_runs()) r = find_rise_wide(pulse, r, n);
#endif
    for (; r < n && !rises(pulse[r - 1], pulse[r]); ++r) {
    }
    return r;
}

// The first sample from i at which a pulse rises, or n; both outlets are
// silent until then. Every pulse sample is read before an outlet is written,
// as the overflow outlet may share the pulse input's vector.
int wait_for_rise(const Signals& s, int i, int n, Pulses& p) {
    const int r = first_rise(s.pulse, p.last, i, n);
    if (r == i) return r;
    p.last = s.pulse[r - 1];
    std::fill(s.out + i, s.out + r, 0.0f);
    if (s.overflow) std::fill(s.overflow + i, s.overflow + r, 0.0f);
    return r;
}

template <class S, class W>
[[gnu::noinline]] void play_events(Gate& x, grain::Hold<Gate>& h, const Signals& s, int n) {
    grain::Voice v = grain::load_voice(x);
    Pulses pulses{x.lastPulse, x.overflowOpen};
    for (int i = 0; i < n; ++i) {
        if (v.winPos > double(h.window().frames) - v.winStep) {
            i = wait_for_rise(s, i, n, pulses);
            if (i == n) break;
            if (!h.swap(v.reverse)) {
                std::fill(s.out + i, s.out + n, 0.0f);
                if (s.overflow) std::fill(s.overflow + i, s.overflow + n, kNoTable);
                break;
            }
            grain::start_grain(x, h.sound(), h.window(), {s.begin[i], s.length[i], s.pitch[i]}, v);
            mx::defer<&gate_report>(&x);
            pulses.open = 0;
        } else if (const int k = grain::grain_run<S, W>(v, h.sound(), h.window(), x.plan, n - i)) {
            grain::run<S, W>(h.sound().data, h.window().data, v, s.out + i, k, h.sound().frames, h.window().frames,
                             x.plan);
            pass_overflow(s, i, i + k, pulses);
            i += k - 1;
            continue;
        }
        grain::advance(v, h.sound().frames);
        s.out[i] = grain::grain_sample<S, W>(h.sound(), h.window(), v);
        // A grain whose next step would pass the window's end is over, and stays over should the window grow.
        if (v.winPos > double(h.window().frames) - v.winStep) v.winPos = grain::kIdleWinPos;
        pass_overflow(s, i, i + 1, pulses);
    }
    grain::store_voice(x, v);
    x.lastPulse = pulses.last;
    x.overflowOpen = pulses.open;
}

// The perform routine's arguments: the instance, the four inlets' vectors,
// the grain output's and the pulse overflow's vectors and the block length.
using Args = grain::PerformArgs<Gate*, const float*, const float*, const float*, const float*, float*, float*, int>;
enum : size_t { kRecord, kPulse, kBegin, kLength, kPitch, kOut, kOverflow, kBlock };
Gate* instance_of(const mx::PerformArg* w) { return Args::get<kRecord>(w); }

Signals signals_of(const Gate& x, const mx::PerformArg* w) {
    return {Args::get<kPulse>(w), Args::get<kBegin>(w), Args::get<kLength>(w), Args::get<kPitch>(w),
            Args::get<kOut>(w),   x.overflowConnected ? Args::get<kOverflow>(w) : nullptr};
}

// The pulses of a block that a grain sounds through: with no cord from the
// overflow outlet only the block's last pulse sample counts, for the next rise.
inline void pulses_between(Gate& x, const mx::PerformArg* w, int n) {
    if (x.overflowConnected) [[unlikely]] {
        Pulses pulses{x.lastPulse, x.overflowOpen};
        write_overflow(signals_of(x, w), 0, n, pulses);
        x.lastPulse = pulses.last;
        x.overflowOpen = pulses.open;
        return;
    }
    x.lastPulse = Args::get<kPulse>(w)[n - 1];
}

// A block under the policies the interpolation flags name. Most blocks of a
// grain lie between its events: the plan an earlier block made plays them
// whole (a plan serves only a sounding grain's voice), and only the others
// take the loop of events, which reads the parameter signals.
template <class S, class W>
void choose_block(Gate& x, int n);

template <class S, class W>
[[gnu::noinline]] mx::PerformArg* held_block(mx::PerformArg* w) {
    Gate& x = *instance_of(w);
    const int n = Args::get<kBlock>(w);
    grain::Hold h(x);
    if (!h) {
        grain::silence(Args::get<kOut>(w), n);
        if (x.overflowConnected) std::fill_n(Args::get<kOverflow>(w), n, kNoTable);
        return Args::next(w);
    }
    if (grain::run_block<S, W>(x, h.sound().data, h.window().data, h.sound().frames, h.window().frames,
                               Args::get<kOut>(w), n))
        pulses_between(x, w, n);
    else
        play_events<S, W>(x, h, signals_of(x, w), n);
    if (n >= grain::kShortestRun) choose_block<S, W>(x, n);
    return Args::next(w);
}

// The routine of every block where the processor lacks AVX2 or the block is
// shorter than a run, and of the others where no formed plan plays them: the
// block the full way.
mx::PerformArg* gate_long(mx::PerformArg* w) {
    const Gate& x = *instance_of(w);
    if (x.header.disabled) return Args::next(w);
    const grain::Interpolation interp = grain::interpolation(x);
    return grain::with_policies(interp.sound, interp.window,
                                [w]<class S, class W>(S, W) { return held_block<S, W>(w); });
}

#if defined(__x86_64__)
// gate~'s routines for formed plans' blocks (grain/formed_block.h). A block
// the plan plays lies inside a sounding grain (a plan never reaches a
// grain's end), where a rise of the pulse starts nothing: it leaves by the
// overflow outlet, and the pulses pass as the full way passes them
// (pulses_between), the last one kept for the next rise. A grain start, with
// its report, is the full way's alone.
using GateFormed = grain::FormedRoutines<Args, kOut, kBlock, &gate_long, &pulses_between>;

// A block with no grain sounding and no rise of the pulse in it: both
// outlets silent, the last pulse sample kept for the next rise. The rise is
// looked for as the full way looks for it, eight samples at a time; a block
// with one, or with a table that cannot be read (where the overflow holds -1
// and a waiting table may be taken into use), goes the full way. Every pulse
// sample is read before an outlet is written.
mx::PerformArg* gate_idle(mx::PerformArg* w) {
    Gate& x = *instance_of(w);
    if (x.header.disabled) [[unlikely]]
        return Args::next(w);
    mx::Buffer *snd, *win;
    grain::View sound, window;
    if (!grain::readable_views(x, snd, win, sound, window)) [[unlikely]]
        return gate_long(w);
    const float* pulse = Args::get<kPulse>(w);
    const int n = Args::get<kBlock>(w);
    if (first_rise(pulse, x.lastPulse, 0, n) < n) return gate_long(w);
    x.lastPulse = pulse[n - 1];
    if (x.overflowConnected) [[unlikely]]
        std::fill_n(Args::get<kOverflow>(w), n, 0.0f);
    return grain::silence_then(Args::get<kOut>(w), n, Args::next(w));
}

// After a block the full way: gate_idle where it left no grain sounding,
// else the routine for the plan's shapes where the plan serves the voice.
template <class S, class W>
void choose_block(Gate& x, int n) {
    x.block = x.winPos == grain::kIdleWinPos ? &gate_idle : grain::formed_block_after<S, W, GateFormed>(x, n);
}
#else
template <class S, class W>
void choose_block(Gate&, int) {}
#endif

// The routine of blocks of 4 samples or more where the processor has AVX2:
// the block's routine as the last block left it.
mx::PerformArg* gate_jump(mx::PerformArg* w) { return instance_of(w)->block(w); }

// Positions and the last pulse sample survive: a grain goes on, and a rise
// across the restart still counts.
void gate_dsp(Gate* x, mx::Signal** sp, int16_t* connected) {
    grain::dsp_common<GatePlayer>(*x, sp, connected);
    x->overflowOpen = 0;
    x->overflowConnected = connected[grain::kGrainOutSignal + 1] != 0;
    const mx::Signal* out = sp[grain::kGrainOutSignal];
    const mx::Signal* overflow = sp[grain::kGrainOutSignal + 1];
    x->block = &gate_long;
    const int n = out->length;
    const mx::Perform f = grain::wide_runs() && n >= grain::kShortestRun ? &gate_jump : &gate_long;
    if (connected[grain::kGrainOutSignal] && connected[0])
        Args::add(f, x, sp[0]->vec, sp[1]->vec, sp[2]->vec, sp[3]->vec, out->vec, overflow->vec, n);
}

// Beyond the range of a float a value is reported as the infinity of its sign.
mx::Atom float_atom(double v) {
    constexpr float kInf = std::numeric_limits<float>::infinity();
    mx::Atom a{};
    a.type = mx::T_FLOAT;
    a.w.f = v > double(FLT_MAX) ? kInf : v < -double(FLT_MAX) ? -kInf : float(v);
    return a;
}

// Sends the values of the newest grain. Each is whole, but a grain that
// starts while this runs may give some of the three.
void gate_report(Gate* x) {
    mx::Atom offset = float_atom(x->grainStart.load(std::memory_order_relaxed));
    mx::Atom dur = float_atom(x->grainLength.load(std::memory_order_relaxed));
    mx::Atom pscale = float_atom(x->grainPitch.load(std::memory_order_relaxed));
    if (!mx::sys_getdspstate()) return;
    mx::outlet_anything(x->reportOutlet, x->offsetSym, 1, &offset);
    mx::outlet_anything(x->reportOutlet, x->durSym, 1, &dur);
    mx::outlet_anything(x->reportOutlet, x->pscaleSym, 1, &pscale);
}

constexpr const char* kInletAssist[] = {"(signal) pulse to output a grain", grain::kBeginAssist, grain::kLengthAssist,
                                        grain::kPitchAssist};
constexpr const char* kOutletAssist[] = {grain::kGrainOutAssist, "(signal) pulse overflow",
                                         "(msg) reports settings used for current grain"};

void gate_assist(Gate*, void*, int32_t which, int32_t index, char* text) {
    grain::assist_text(text, which, index, kInletAssist, kOutletAssist);
}

}  // namespace

extern "C" MX_EXPORT int main() {
    grain::register_triggered<GatePlayer, &gate_new, &gate_dsp, nullptr, &gate_assist>(&gateClass);
    return 0;
}
