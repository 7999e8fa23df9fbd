// mote.sweep~: grains timed by an outside phase. The phase at the left inlet
// sets the window position on every sample; each time that position wraps back
// near the window's start a grain begins, and between starts the sound is
// read at a rate set by the pitch alone, whatever the phase's speed.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "grain/grain.h"
#include "mote/host.h"

namespace {

struct Sweep {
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
    double grainPitch;
    int16_t grainReverse;
    double sndPos;
    double sndStep;
    grain::SharedValue beginValue;
    grain::SharedValue pitchValue;
    grain::SharedFlag reverse;
    int16_t beginConnected;
    int16_t pitchConnected;
    double sampleRateInv;
    grain::Plan plan;  // the sound's: the window does not step
    // The loop of the plan's runs, chosen with it: up to `most` samples from
    // the record's voice before the next grain start; it moves the voice and
    // the plan on and returns how many it played.
    int (*runs)(Sweep& x, const float* phase, const grain::View& sound, const grain::View& window, float* out,
                int most);
};
static_assert(std::is_standard_layout_v<Sweep> && offsetof(Sweep, header) == 0);

struct SweepPlayer {
    using Record = Sweep;
    static constexpr const char* className = MOTE_CLASS_NAME;
    static inline mx::Symbol* bufferClass = nullptr;
    static void first_window(Sweep& x, int32_t frames) { x.winPrevPos = grain::first_previous_position(frames); }
};
static_assert(grain::Player<SweepPlayer>);

mx::Class* sweepClass = nullptr;

Sweep* sweep_new(mx::Symbol* sound, mx::Symbol* window) {
    auto* x = static_cast<Sweep*>(mx::newobject(sweepClass));
    if (!x) return nullptr;
    mx::z_dsp_setup(&x->header, 3);
    mx::outlet_new(x, "signal");
    grain::init_common(*x, sound, window);
    x->winPrevPos = 0.0;
    x->grainPitch = 1.0;
    x->sndPos = 0.0;
    x->sndStep = 0.0;
    x->beginValue.store(0.0);
    x->pitchValue.store(1.0);
    x->beginConnected = 0;
    x->pitchConnected = 0;
    x->sampleRateInv = 0.0;
    x->plan = grain::Plan{};
    x->runs = nullptr;
    return x;
}

struct Inputs {
    const float* phase;
    const float* begin;
    const float* pitch;
};

double inlet_value(int16_t connected, const float* signal, int i, const grain::SharedValue& number) {
    return connected ? double(signal[i]) : number.load(std::memory_order_relaxed);
}

// A phase that is not finite puts the window at its first frame, as the wrap puts any such position.
double window_position(float phase, double frames, int32_t count) { return grain::wrap(double(phase) * frames, count); }

// A grain starts at sample i with the window at p. Its step and start come
// from the sound table now in use, which may be newer than the one this block
// reads; the block goes on reading, and wrapping the sound position at, the
// table it began with.
// A begin or pitch that is not finite puts the sound at its first frame, as the wrap puts any such position.
void start_grain(Sweep& x, const Inputs& in, int i, double p, double w, grain::Voice& v) {
    const mx::Buffer* sound = grain::sound_table(x);
    x.grainPitch = inlet_value(x.pitchConnected, in.pitch, i, x.pitchValue);
    v.sndStep = double(sound->sampleRate) * x.sampleRateInv * x.grainPitch;
    double start = inlet_value(x.beginConnected, in.begin, i, x.beginValue) * double(sound->framesPerMs);
    if (v.reverse) start += w * (p - v.winPrevPos + w);
    v.sndPos = v.reverse ? start + v.sndStep : start - v.sndStep;
}

// Samples from `j` up to `most` before the next grain start, played with the
// sound stepping without a wrap from `sndPos` and the window read where the
// phase puts it, after `prev`: where the run stopped, and the positions there.
struct Narrow {
    int j;
    double sndPos, prev;
};

template <class S, class W>
Narrow narrow_run(const float* phase, const grain::View& sound, const grain::View& window, double sndPos, double prev,
                  double delta, float* out, int j, int most) {
    const double w = double(window.frames);
    for (; j < most; ++j) {
        const double p = window_position(phase[j], w, window.frames);
        if (grain::wraps_to_start(p, prev)) break;
        sndPos += delta;
        out[j] = float(S::inside(sound.data, sndPos) * W::at(window.data, window.frames, p));
        prev = p;
    }
    return {j, sndPos, prev};
}

template <class S, class W>
int run_narrow(const float* phase, const grain::View& sound, const grain::View& window, grain::Voice& v, float* out,
               int j, int most) {
    const Narrow r = narrow_run<S, W>(phase, sound, window, v.sndPos, v.winPrevPos, v.snd_delta(), out, j, most);
    v.sndPos = r.sndPos;
    v.winPrevPos = r.prev;
    return r.j;
}

#if defined(__x86_64__)
// The window's positions of a run, four at a time, where the phase puts them.
// A start lies below both the position before it and 10 frames. A position
// below 0 starts a grain unless the one before it is below 0 too, and a run
// never begins after one below 0: the test for a start also keeps the run
// from reading below the window's first frame. Four that all lie inside the
// window short of its last frame (so that none wraps and every read stays
// inside) and start no grain go on; the first other four end the run.
struct PhasedWindow {
    // Unaligned vectors: a run's PhasedWindow stands on the stack, which an
    // aligned one would have every run realign.
    const float* phase;
    __m256d_u frames;
    __m256d_u last;  // the four positions before, or the previous one four times
    double below;  // the frame count less the read's reach
    __attribute__((target("avx2"))) PhasedWindow(const float* ph, int32_t count, int32_t reach, double previous)
        : phase(ph),
          frames(_mm256_set1_pd(double(count))),
          last(_mm256_set1_pd(previous)),
          below(double(count - reach)) {}
    __attribute__((target("avx2"), always_inline)) __m256d at(int j) const {
        return _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(phase + j)), frames);
    }
    __attribute__((target("avx2"))) bool next(int j, __m256d& p) {
        p = at(j);
        return take(p);
    }
    // Whether the run goes on through these four, which then stand before the next.
    __attribute__((target("avx2"), always_inline)) bool take(__m256d p) {
        const __m256d below = _mm256_set1_pd(this->below), near = _mm256_set1_pd(10.0);
        // Four from 10 frames up, short of the last frame, start no grain whatever came before them.
        if (_mm256_movemask_pd(_mm256_and_pd(_mm256_cmp_pd(p, near, _CMP_GE_OQ), _mm256_cmp_pd(p, below, _CMP_LT_OQ))) ==
            0xF) {
            last = p;
            return true;
        }
        // Each position's previous one: the last of the four before, then these shifted by one.
        const __m256d before = _mm256_shuffle_pd(_mm256_permute2f128_pd(last, p, 0x21), p, 0x5);
        const __m256d starts = _mm256_cmp_pd(p, _mm256_min_pd(before, near), _CMP_LT_OQ);
        if (_mm256_movemask_pd(_mm256_andnot_pd(starts, _mm256_cmp_pd(p, below, _CMP_LT_OQ))) != 0xF) return false;
        last = p;
        return true;
    }
    // The position before the run's next sample.
    __attribute__((target("avx2"))) double previous() const {
        return _mm256_cvtsd_f64(_mm256_permute4x64_pd(last, 3));
    }
};

// The window's position before sample j of a run whose phase is `phase`,
// `previous` before its first: as the four-position reads form it.
inline double before(const float* phase, int32_t count, double previous, int j) {
    return j > 0 ? double(phase[j - 1]) * double(count) : previous;
}

// The eight-position read's constants, each in all eight lanes.
struct alignas(32) EightLanes {
    int32_t ten[8];      // the lowest frame a load may start at: no grain starts from there up
    int32_t seven[8];    // the last lane
    int32_t one[8];      // an offset's next frame
    int32_t high[8];     // the bits an offset within a load of eight does not have
};
inline constexpr EightLanes kEightLanes = {{10, 10, 10, 10, 10, 10, 10, 10},
                                           {7, 7, 7, 7, 7, 7, 7, 7},
                                           {1, 1, 1, 1, 1, 1, 1, 1},
                                           {~7, ~7, ~7, ~7, ~7, ~7, ~7, ~7}};

// The window's positions eight at a time, for grain::run_eights, where the
// window is read linearly from packed floats and has at least kEightFrames
// frames. Eight positions whose frames all lie from 10 up, within the seven
// from the first's (the last's where the run's phase falls; the table's last
// eight near its end), start no grain, wrap nowhere and stay short of the
// window's last frame: one load of eight frames serves their reads, each
// position's two picked from them. The test is one look at the offsets of
// the positions' frames from that load: each and the one after it between 0
// and 7. Any other eight go through PhasedWindow four and four, read the
// four-position way; where those end the run, so does this, with nothing
// played.
template <class W, bool Falling>
struct PhasedEight {
    const float* phase;
    __m256d frames;
    __m256i last;  // the table's last eight frames' first, frames - 8
    __m256i ten, one, high, seven;  // kEightLanes's
    int32_t count;                  // the window's frames
    double previous;                // the position before the run
    __attribute__((target("avx2"))) PhasedEight(const float* ph, int32_t frameCount, double before)
        : phase(ph),
          frames(_mm256_set1_pd(double(frameCount))),
          last(_mm256_set1_epi32(frameCount - 8)),
          count(frameCount),
          previous(before) {
        // Loaded, not built: as numbers the compiler knows, each would take three instructions a run.
        const EightLanes* k = &kEightLanes;
        asm("" : "+r"(k));
        ten = lanes(k->ten);
        one = lanes(k->one);
        high = lanes(k->high);
        seven = lanes(k->seven);
    }

    __attribute__((target("avx2"), always_inline)) static __m256i lanes(const int32_t (&v)[8]) {
        return _mm256_load_si256(reinterpret_cast<const __m256i*>(v));
    }

    __attribute__((target("avx2"), always_inline)) bool next(const float* t, int j, __m256d& r0, __m256d& r1) {
        const __m256d p0 = _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(phase + j)), frames);
        const __m256d p1 = _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(phase + j + 4)), frames);
        const __m128i i0 = _mm256_cvttpd_epi32(p0), i1 = _mm256_cvttpd_epi32(p1);
        const __m256i i = _mm256_set_m128i(i1, i0);
        // The lowest of eight rising positions is the first; of falling ones, the last.
        __m256i from = Falling ? _mm256_permutevar8x32_epi32(i, seven) : _mm256_broadcastd_epi32(i0);
        from = _mm256_max_epi32(_mm256_min_epi32(from, last), ten);
        const __m256i o = _mm256_sub_epi32(i, from), o1 = _mm256_add_epi32(o, one);
        // A frame below the load's first, or one whose next lies past its last, has bits above the lowest three.
        if (!_mm256_testz_si256(_mm256_or_si256(o, o1), high)) [[unlikely]]
            return four_and_four(t, phase, count, previous, j, p0, p1, r0, r1);
        const __m256 eight = _mm256_loadu_ps(t + uint32_t(_mm256_cvtsi256_si32(from)));
        const __m256 a = _mm256_permutevar8x32_ps(eight, o), b = _mm256_permutevar8x32_ps(eight, o1);
        const __m256d a0 = _mm256_cvtps_pd(_mm256_castps256_ps128(a)), a1 = _mm256_cvtps_pd(_mm256_extractf128_ps(a, 1));
        const __m256d b0 = _mm256_cvtps_pd(_mm256_castps256_ps128(b)), b1 = _mm256_cvtps_pd(_mm256_extractf128_ps(b, 1));
        const __m256d f0 = _mm256_sub_pd(p0, _mm256_cvtepi32_pd(i0)), f1 = _mm256_sub_pd(p1, _mm256_cvtepi32_pd(i1));
        r0 = _mm256_add_pd(a0, _mm256_mul_pd(f0, _mm256_sub_pd(b0, a0)));
        r1 = _mm256_add_pd(a1, _mm256_mul_pd(f1, _mm256_sub_pd(b1, a1)));
        return true;
    }

    // Sample j's eight through PhasedWindow, its tests and reads four at a
    // time, from the position before sample j: the eight above keep no
    // previous position, so it is formed again from the phase.
    [[gnu::noinline]] __attribute__((target("avx2"))) static bool four_and_four(const float* t, const float* phase,
                                                                               int32_t count, double previous, int j,
                                                                               __m256d p0, __m256d p1, __m256d& r0,
                                                                               __m256d& r1) {
        PhasedWindow at(phase, count, W::reach, before(phase, count, previous, j));
        if (!at.take(p0) || !at.take(p1)) return false;
        r0 = grain::AnyFrames<W>{}(t, p0);
        r1 = grain::AnyFrames<W>{}(t, p1);
        return true;
    }
};

// The fewest window frames the eight-position read takes: its loads start from 10 frames up.
constexpr int32_t kEightFrames = 18;

template <class W>
constexpr bool kEightReads = W::stride == 1 && W::reach == 1;

// The rest of a run from sample j: four at a time through grain::run_four,
// then the four that end it, or the last few, one at a time.
template <class S, class W, class Steps, class Read>
[[gnu::always_inline]] __attribute__((target("avx2"))) inline Narrow four_then_one(
    const float* phase, const grain::View& sound, const grain::View& window, double previous, double delta, float* out,
    int most, int j, Steps& steps, Read& readSound) {
    PhasedWindow at(phase + j, window.frames, W::reach, before(phase, window.frames, previous, j));
    j += grain::run_four(sound.data, window.data, out + j, most - j, steps, at, readSound, grain::AnyFrames<W>{});
    const double sndPos = steps.after(j), prev = at.previous();
    if (j == most) return {j, sndPos, prev};
    return narrow_run<S, W>(phase, sound, window, sndPos, prev, delta, out, j, std::min(j + 4, most));
}

// The same after a run's eights, out of line: the steps and the sound's read,
// taken as they stand, keep their state in registers in the eights before.
template <class S, class W, class Steps, class Read>
[[gnu::noinline]] __attribute__((target("avx2"))) Narrow run_four_then_one(const float* phase, const grain::View& sound,
                                                                           const grain::View& window, double previous,
                                                                           double delta, float* out, int most, int j,
                                                                           Steps steps, Read readSound) {
    return four_then_one<S, W>(phase, sound, window, previous, delta, out, most, j, steps, readSound);
}

// Up to `most` samples before the next grain start, eight at a time where
// the window's read allows it, then as run_four_then_one plays them, with
// the sound read as `readSound` allows.
template <class S, class W, class Steps, class Read>
__attribute__((target("avx2"))) int run_phased(const float* phase, const grain::View& sound, const grain::View& window,
                                               grain::Voice& v, float* out, int most, Steps steps, Read readSound) {
    const auto back = [&](const Narrow& r) {
        v.sndPos = r.sndPos;
        v.winPrevPos = r.prev;
        return r.j;
    };
    if constexpr (!kEightReads<W>) {
        return back(
            four_then_one<S, W>(phase, sound, window, v.winPrevPos, v.snd_delta(), out, most, 0, steps, readSound));
    } else {
        int j = 0;
        if (window.frames >= kEightFrames && most >= 8) {
            // Eight positions load from the first's frame where the phase
            // rises, from the last's where it falls: the run takes the way its
            // first eight go, and any eight that go the other way take the
            // four-position reads.
            const auto eights = [&](auto eight) __attribute__((target("avx2"))) {
                j = grain::run_eights(sound.data, window.data, out, most, steps, eight, readSound);
            };
            if (phase[7] < phase[0]) eights(PhasedEight<W, true>(phase, window.frames, v.winPrevPos));
            else eights(PhasedEight<W, false>(phase, window.frames, v.winPrevPos));
            if (j == most) {
                v.sndPos = steps.after(j);
                v.winPrevPos = before(phase, window.frames, v.winPrevPos, j);
                return j;
            }
        }
        return back(
            run_four_then_one<S, W>(phase, sound, window, v.winPrevPos, v.snd_delta(), out, most, j, steps, readSound));
    }
}

// A plan's runs on the record's voice: `run` plays them on a copy, which then goes back.
template <class Run>
[[gnu::always_inline]] inline int on_record(Sweep& x, Run run) {
    grain::Voice v = grain::load_voice(x);
    const int m = run(v);
    if (m) {
        x.sndPos = v.sndPos;
        x.winPrevPos = v.winPrevPos;
        x.plan.ran(0.0, v.sndPos, m);
    }
    return m;
}

// The run with the sound's positions as the plan gives them, formed side by
// side and read by the shape of their frames (as every player's runs read
// them), or added one by one.
template <class S, class W, grain::Shape Sh, bool Falling>
__attribute__((target("avx2"))) int run_formed(Sweep& x, const float* phase, const grain::View& sound,
                                               const grain::View& window, float* out, int most) {
    return on_record(x, [&](grain::Voice& v) __attribute__((target("avx2"))) {
        return run_phased<S, W>(phase, sound, window, v, out, most, grain::FormedSteps(x.plan.es, v.sndPos),
                                grain::formed_sound_read<S, Sh, Falling>(sound.data, sound.frames, x.plan));
    });
}

template <class S, class W>
__attribute__((target("avx2"))) int run_added(Sweep& x, const float* phase, const grain::View& sound,
                                              const grain::View& window, float* out, int most) {
    return on_record(x, [&](grain::Voice& v) __attribute__((target("avx2"))) {
        return run_phased<S, W>(phase, sound, window, v, out, most, grain::AddedSteps{v.sndPos, v.snd_delta()},
                                grain::AnyFrames<S>{});
    });
}
#endif

template <class S, class W>
int run_plain(Sweep& x, const float* phase, const grain::View& sound, const grain::View& window, float* out,
              int most) {
    return on_record(x, [&](grain::Voice& v) { return run_narrow<S, W>(phase, sound, window, v, out, 0, most); });
}

using PhasedRun = decltype(Sweep::runs);

template <class S, class W>
PhasedRun run_for(const grain::Plan& plan, int32_t sndFrames, int32_t winFrames) {
#if defined(__x86_64__)
    using grain::Shape;
    if (!grain::wide_runs() || sndFrames >= grain::kWideFrames || winFrames >= grain::kWideFrames)
        return &run_plain<S, W>;
    if (!plan.formed) return &run_added<S, W>;
    if constexpr (grain::kShapedReads<S>) {
        const bool falling = plan.es.step < 0.0;
        switch (plan.sndShape) {
            case Shape::next: return &run_formed<S, W, Shape::next, false>;
            case Shape::prev: return &run_formed<S, W, Shape::prev, true>;
            case Shape::near:
                return falling ? &run_formed<S, W, Shape::near, true> : &run_formed<S, W, Shape::near, false>;
            case Shape::close:
                return falling ? &run_formed<S, W, Shape::close, true> : &run_formed<S, W, Shape::close, false>;
            case Shape::any: break;
        }
    }
    return &run_formed<S, W, Shape::any, false>;
#else
    (void)plan, (void)sndFrames, (void)winFrames;
    return &run_plain<S, W>;
#endif
}

// The sound's part of the voice, for its plan: a window that stands still at its first frame.
grain::Voice sound_part(const grain::Voice& v) {
    grain::Voice s = v;
    s.winPos = 0.0;
    s.winStep = 0.0;
    return s;
}

// The samples the next run may play, up to `most` (0 for none): the plan
// made anew, with its loop, where it does not serve the voice.
template <class S, class W>
int free_run(Sweep& x, const grain::Voice& v, int32_t sndFrames, int32_t winFrames, int most) {
    if (most < grain::kShortestRun) return 0;
    grain::Plan& plan = x.plan;
    const grain::Voice s = sound_part(v);
    if (!plan.serves<S, W>(s, sndFrames, winFrames)) {
        plan.make<S, W>(s, sndFrames, winFrames, 0.0);
        x.runs = run_for<S, W>(plan, sndFrames, winFrames);
    }
    const int k = std::min(plan.left, most);
    return k < grain::kShortestRun ? 0 : k;
}

// The block's samples from sample i on: runs where the plan allows them, and
// each sample between them the plain way (a grain start, a wrap); sample i
// the plain way where a run has just ended there.
template <class S, class W>
[[gnu::noinline]] void play_samples(Sweep& x, grain::Hold<Sweep>& h, const Inputs& in, float* out, int n, int i,
                                    bool ranOut) {
    grain::Voice v = grain::load_voice(x);
    const grain::View& sound = h.sound();
    const grain::View& window = h.window();
    const double w = double(window.frames);
    // The sound data and frame counts of the block's start serve the whole
    // block, a grain start that swaps in another table included: the sound
    // position wraps at the frame count of the table read until the block
    // ends, and the next block reads the new table from where it stands.
    for (bool runs = !ranOut; i < n; ++i, runs = true) {
        if (const int most = runs ? free_run<S, W>(x, v, sound.frames, window.frames, n - i) : 0) {
            grain::store_voice(x, v);
            const int m = x.runs(x, in.phase + i, sound, window, out + i, most);
            v = grain::load_voice(x);
            if (m) {
                i += m;
                if (i == n) break;
            }
        }
        // One sample the plain way: perhaps a grain start, perhaps a wrap.
        const double p = window_position(in.phase[i], w, window.frames);
        if (grain::wraps_to_start(p, v.winPrevPos)) {
            h.swap(v.reverse);
            start_grain(x, in, i, p, w, v);
        }
        const double win = W::at(window.data, window.frames, p);
        v.sndPos = grain::wrap(v.sndPos + v.snd_delta(), sound.frames);
        out[i] = float(S::at(sound.data, sound.frames, v.sndPos) * win);
        v.winPrevPos = p;
    }
    grain::store_voice(x, v);
}

// Most blocks lie inside one run, with the plan an earlier block made
// reaching past their end: its loop plays them at once, with none of the
// per-run tests, and only a block where a run ends takes the loop of samples.
template <class S, class W>
void play(Sweep& x, grain::Hold<Sweep>& h, const Inputs& in, float* out, int n) {
    if (n >= grain::kShortestRun && x.plan.left >= n &&
        x.plan.serves<S, W>(sound_part(grain::load_voice(x)), h.sound().frames, h.window().frames)) {
        const int i = x.runs(x, in.phase, h.sound(), h.window(), out, n);
        if (i < n) play_samples<S, W>(x, h, in, out, n, i, true);
        return;
    }
    play_samples<S, W>(x, h, in, out, n, 0, false);
}

void sweep_block(Sweep* xp, const float* phase, const float* begin, const float* pitch, float* out, int n) {
    Sweep& x = *xp;
    const Inputs in{phase, begin, pitch};
    if (x.header.disabled) return;
    grain::Hold h(x, grain::Release::atBlockEnd);
    if (!h) {
        grain::silence(out, n);
        return;
    }
    const grain::Interpolation interp = grain::interpolation(x);
    grain::with_policies(interp.sound, interp.window,
                         [&]<class S, class W>(S, W) { play<S, W>(x, h, in, out, n); });
}

// Positions and the step stay: the sweep resumes where it stopped.
void sweep_dsp(Sweep* x, mx::Signal** sp, int16_t* connected) {
    grain::bind_sound<SweepPlayer>(*x, x->sndName);
    grain::bind_window<SweepPlayer>(*x, x->winName);
    x->beginConnected = connected[1];
    x->pitchConnected = connected[2];
    x->sampleRateInv = 1.0 / double(sp[3]->sampleRate);
    if (connected[3])
        grain::add_perform<&sweep_block>(x, sp[0]->vec, sp[1]->vec, sp[2]->vec, sp[3]->vec, sp[3]->length);
}

void sweep_float(Sweep* x, double v) {
    switch (x->header.inlet) {
        case 0: mx::post("%s: left inlet does not accept floats", SweepPlayer::className); break;
        case 1: x->beginValue.store(v, std::memory_order_relaxed); break;
        case 2: x->pitchValue.store(v, std::memory_order_relaxed); break;
        default: break;
    }
}

void sweep_int(Sweep* x, int32_t v) { sweep_float(x, double(v)); }

constexpr const char* kInletAssist[] = {
    "(signal) phase, 0 to 1",
    "(signal/float) sound begin, in milliseconds",
    "(signal/float) grain pitch multiplier, 1.0 = unchanged",
};
constexpr const char* kOutletAssist[] = {"(signal) grain output"};

void sweep_assist(Sweep*, void*, int32_t which, int32_t index, char* text) {
    grain::assist_text(text, which, index, kInletAssist, kOutletAssist);
}

}  // namespace

extern "C" MX_EXPORT int main() {
    mx::setup<&sweep_new, &mx::z_dsp_free>(&sweepClass, sizeof(Sweep), {mx::T_SYM, mx::T_SYM});
    mx::addmess<&sweep_dsp>("dsp", {mx::T_PRIVATE});
    mx::addmess<&grain::set_sound<SweepPlayer>>("setSound", {mx::T_SYM});
    mx::addmess<&grain::set_win<SweepPlayer>>("setWin", {mx::T_SYM});
    mx::addfloat<&sweep_float>();
    mx::addint<&sweep_int>();
    mx::addmess<&sweep_assist>("assist", {mx::T_PRIVATE});
    mx::addmess<&grain::getinfo<SweepPlayer>>("getinfo", {});
    mx::addmess<&grain::set_reverse<SweepPlayer>>("reverse", {mx::T_INT});
    mx::addmess<&grain::set_snd_interp<SweepPlayer>>("sndInterp", {mx::T_INT});
    mx::addmess<&grain::set_win_interp<SweepPlayer>>("winInterp", {mx::T_INT});
    mx::z_add_signalmethod();
    grain::choose_kernels();
    SweepPlayer::bufferClass = mx::gensym("buffer~");
    return 0;
}
