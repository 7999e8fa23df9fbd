// One voice state for the four players, and the runs between events.
//
// A perform routine loads the voice from its record once, at the block's
// start, and stores it back once, at the block's end. In between, the block
// is a sequence of runs: from the positions and steps, a run counts how many
// samples can pass before any event (a grain start, a table wrap, a window
// end), then plays them with nothing but two steps, two reads and a multiply
// per sample. Each event sample is played by the player's own per-sample
// step. The runs add the steps in the same order as that step does, or, where
// the positions are provably the same doubles (even_steps), form them side by
// side, so the samples are the same to the bit.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "fields.h"
#include "kernels.h"

namespace grain {

// The steps and positions stand in the order that the players' records keep
// them, so that a block's load and store move them as one piece.
struct Voice {
    double winStep = 0.0, sndStep = 0.0, winPos = 0.0, sndPos = 0.0;
    double winPrevPos = 0.0;  // the continuous players' previous window position
    int16_t reverse = 0;      // the grain's direction

    // The sound's signed step: subtracting a step and adding its negation give the same double.
    double snd_delta() const { return reverse ? -sndStep : sndStep; }
};

// The fields a record has of the voice; the others stay at 0.
template <GrainRecord R>
Voice load_voice(const R& x) {
    Voice v;
    if constexpr (requires { x.winPos; }) v.winPos = x.winPos;
    if constexpr (requires { x.winStep; }) v.winStep = x.winStep;
    if constexpr (requires { x.winPrevPos; }) v.winPrevPos = x.winPrevPos;
    v.sndPos = x.sndPos;
    v.sndStep = x.sndStep;
    v.reverse = x.grainReverse;
    return v;
}

template <GrainRecord R>
void store_voice(R& x, const Voice& v) {
    if constexpr (requires { x.winPos; }) x.winPos = v.winPos;
    if constexpr (requires { x.winStep; }) x.winStep = v.winStep;
    if constexpr (requires { x.winPrevPos; }) x.winPrevPos = v.winPrevPos;
    x.sndPos = v.sndPos;
    x.sndStep = v.sndStep;
    x.grainReverse = v.reverse;
}

// Fewer samples than this cost less the plain way than counting a run.
inline constexpr int kShortestRun = 4;

// How many steps of `step` a position p can take with every position reached
// inside [lo, hi), counted short by a margin that covers the rounding of
// adding the step that many times; at most `most`. 0 when p is outside, when
// anything is not finite, or when `most` is below the shortest run: those
// samples take the per-sample step.
inline int steps_inside(double p, double step, double lo, double hi, int most) {
    if (most < kShortestRun || !(p >= lo && p < hi)) return 0;
    if (step == 0.0) return most;
    // Each addition rounds by at most half a unit in the last place of the
    // largest position: every step counts one unit longer, and two steps of
    // room are kept (one division, so that a run starts sooner).
    const double room = step > 0.0 ? hi - p : p - lo, size = std::fabs(step);
    const double ulp = std::max(std::fabs(lo), std::fabs(hi)) * std::numeric_limits<double>::epsilon();
    const double safe = (room - 2.0 * size) / (size + ulp);
    if (!(safe >= 1.0)) return 0;
    return safe >= double(most) ? most : int(safe);
}

// The samples both positions can step with no wrap and no read past the
// tables' ends: the sound anywhere in its table, the window from `winLow` up.
template <class S, class W>
int free_steps(const Voice& v, int32_t sndFrames, int32_t winFrames, double winLow, int most) {
    const int s = steps_inside(v.sndPos, v.snd_delta(), 0.0, double(sndFrames - S::reach), most);
    if (s == 0) return 0;
    return steps_inside(v.winPos, v.winStep, winLow, double(winFrames - W::reach), s);
}

// The positions a run reaches, from its first sample (j = 1) to its last (j = k),
// as base + j * step: the very doubles that adding the step one sample at a
// time gives, so they can be formed side by side.
struct EvenSteps {
    double base = 0.0, step = 0.0;
};

// The exponent field of x (0 for 0 and the subnormals).
inline int exponent_field(double x) { return int((std::bit_cast<uint64_t>(x) >> 52) & 0x7ff); }

// The power of two of x's lowest set bit (x finite, not 0).
inline int lowest_bit(double x) {
    const uint64_t b = std::bit_cast<uint64_t>(x), e = (b >> 52) & 0x7ff;
    const uint64_t m = (b & ((uint64_t(1) << 52) - 1)) | (e != 0 ? uint64_t(1) << 52 : 0);
    return int(e != 0 ? e : 1) - 1075 + std::countr_zero(m);
}

inline double power_of_two(int e) { return std::bit_cast<double>(uint64_t(e + 1023) << 52); }

// Whether adding `step` to p k times (k >= 4, both finite, every position in
// a table) reaches each position as base + j * step, and which base and step.
// Two ways it does:
// - no addition rounds: p and the step are whole multiples of a power of two
//   q and every position is below 2^53 q (a window from 0, a sound step of
//   a few significant bits): base p, the step itself;
// - every position from the first on lies in one binade [2^e, 2^(e+1)), where
//   doubles are the multiples of one unit: each addition then adds the same
//   rounded step (a tie rounds to an even multiple, after which the ties go
//   the same way every time), found from the first three positions.
//
// EvenTest finds what both ways need of p and the step once, so that runs of
// several lengths from one position are tested for the price of one.
class EvenTest {
public:
    EvenTest(double p, double step) : p_(p), step_(step) {
        if (step == 0.0) return;
        const int q = p == 0.0 ? lowest_bit(step) : std::min(lowest_bit(p), lowest_bit(step));
        exact_ = q >= -1000 && q <= 900;
        if (exact_) exactBelow_ = power_of_two(52 + q);
        p1_ = p + step;
        const double p2 = p1_ + step, p3 = p2 + step;
        d_ = p3 - p2;
        binade_ = p1_ > 0.0 && p2 - p1_ == d_;
        e_ = exponent_field(p1_);
    }

    bool holds(int k, EvenSteps& even) const {
        if (step_ == 0.0 || (exact_ && std::fabs(p_) + double(k) * std::fabs(step_) < exactBelow_)) {
            even = {p_, step_};
            return true;
        }
        if (!binade_) return false;
        // The last position, p1 + (k - 1) d, rounds past the binade's edge if it lies past it.
        const double last = p1_ + double(k - 1) * d_;
        if (e_ == 0 || !(last > 0.0) || exponent_field(last) != e_ || last == power_of_two(e_ - 1023)) return false;
        even = {p1_ - d_, d_};
        return true;
    }

    double first() const { return p1_; }  // p plus the step (the step not 0)

private:
    double p_, step_, exactBelow_ = 0.0, p1_ = 0.0, d_ = 0.0;
    int e_ = 0;
    bool exact_ = false, binade_ = false;
};

inline bool even_steps(double p, double step, int k, EvenSteps& even) { return EvenTest(p, step).holds(k, even); }

enum class Shape { any, next, prev, near, close };

// The cheapest way a linear read takes a run of k samples at the positions
// e.base + j * e.step (j = 1..k).
inline Shape shape_of(const EvenSteps& e, int k, int32_t frames) {
    const int32_t first = int32_t(e.base + e.step), last = int32_t(e.base + double(k) * e.step);
    if (e.step > 0.0 && e.step < 2.0 && last - first == k - 1) return Shape::next;
    if (e.step < 0.0 && e.step > -2.0 && first - last == k - 1) return Shape::prev;
    if (std::fabs(e.step) < 2.0 / 3.0 && frames >= 4) return Shape::near;
    return Shape::any;
}

// How many of k steps of `step` from p (k >= 4) even_steps can form side by
// side, with `even` their base and step: all k, or, where the positions cross
// a power of two, those up to it; 0 for none.
inline int even_count(double p, double step, int k, EvenSteps& even) {
    const EvenTest test(p, step);
    if (test.holds(k, even)) return k;
    const double p1 = test.first();
    const int e = exponent_field(p1);
    if (!(p1 > 0.0) || e == 0 || e >= 0x7fe) return 0;
    // The power of two the positions move towards, and about how many steps lie
    // before it: p1 and whole steps after it that stay short of the edge.
    const double edge = power_of_two(step > 0.0 ? e - 1022 : e - 1023);
    const double room = std::fabs(edge - p1) / std::fabs(step);
    int m = room < double(k - 1) ? int(room) + 1 : k;
    // The estimate may round past the last position in the binade: even_steps has the last word.
    for (int tries = 0; tries < 3 && m >= kShortestRun; ++tries, --m)
        if (test.holds(m, even)) return m;
    return 0;
}

// Of rising positions p + step, p + 2 step, ... (p > 0, step > 0), how many
// lie in the binade of the first, up to `most` (at least 4), with `even`
// their base and step as even_steps gives them; 0 where they are not formed
// so. The cheap count that a plan takes at each power of two its window
// passes: p1 + (m - 1) d, a multiple of the binade's unit, is exact below
// its upper edge, so one comparison with the edge decides each guess.
inline int rising_binade_count(double p, double step, int most, EvenSteps& even) {
    const double p1 = p + step, p2 = p1 + step, p3 = p2 + step, d = p3 - p2;
    const int e = exponent_field(p1);
    if (!(p1 > 0.0) || !(p2 - p1 == d) || e == 0 || e >= 0x7fe || exponent_field(p3) != e) return 0;
    const double edge = power_of_two(e - 1022);
    const double room = (edge - p1) / d;
    int m = room < double(most) ? int(room) + 1 : most;
    if (!(p1 + double(m - 1) * d < edge)) --m;
    else if (m < most && p1 + double(m) * d < edge) ++m;
    if (m < kShortestRun) return 0;
    even = {p1 - d, d};
    return m;
}

// How many samples of steps added one by one take a position whose next
// few steps cross a power of two past it, and past any binades beyond that
// hold fewer than `formed` steps, so that the next plan can form it side by
// side at once: 0 where no power of two lies within `formed` steps ahead (or
// the positions fall towards binades too short for a formed run), at most `most`.
inline int steps_past_edge(double p, double step, int formed, int most) {
    const double p1 = p + step, size = std::fabs(step);
    const int e = exponent_field(p1);
    if (!(p1 > 0.0) || e == 0 || e >= 0x7fd || !(size > 0.0)) return 0;
    double n;
    if (step > 0.0) {
        double edge = power_of_two(e - 1022);
        if (!((edge - p1) / size < double(formed))) return 0;
        while (edge < double(formed) * size && edge < 0x1p1000) edge *= 2.0;
        n = std::floor((edge - p) / size) + 1.0;
    } else {
        const double edge = power_of_two(e - 1023);
        if (!((p1 - edge) / size < double(formed)) || 0.5 * edge < double(formed) * size) return 0;
        n = std::floor((p - edge) / size) + 1.0;
    }
    return n >= double(most) ? most : std::max(int(n), 1);
}

// What the runs of a grain decide once rather than at every block: how many
// samples they may play before the next event, whether their positions are
// formed side by side, and how they read each table. A plan holds while the
// voice stands where the last run left it, with the same steps, tables and
// policies; a grain start, a sample played the plain way, another table or
// another interpolation makes it anew at the next run.
// The longest table the four-at-a-time reads index.
inline constexpr int32_t kWideFrames = (1 << 29) / mx::kTableStride;

struct Plan;

// The loop that plays a formed plan's runs, its reads chosen with the plan.
using FormedKernel = void (*)(const float* sound, const float* window, Voice& v, float* out, int k, int32_t sndFrames,
                             int32_t winFrames, Plan& plan);

template <class S, class W>
FormedKernel formed_kernel(const Plan& plan);

template <class S, class W>
FormedKernel added_kernel(Plan& plan, const Voice& v, int most, int32_t sndFrames, int32_t winFrames);

struct Plan {
    uint64_t sndPos = 0, winPos = 0, sndDelta = 0, winStep = 0;  // the voice it serves, bit for bit
    int32_t sndFrames = 0, winFrames = 0;
    int left = 0;  // the samples its runs may still play; 0 while there is no plan
    // Of a formed plan, the samples before the window's positions reach the
    // next power of two; where that comes before `left`, the kernel forms
    // them anew there (edges) and goes on.
    int winLeft = 0;
    bool edges = false;
    int policies = -1;
    bool formed = false;  // es and ew give the positions
    Shape sndShape = Shape::any, winShape = Shape::any;
    EvenSteps es, ew;
    // The four-at-a-time loop for these shapes where the runs take it, chosen
    // once a plan so that a block enters it at once; nullptr where they do not.
    FormedKernel kernel = nullptr;

    template <class S, class W>
    static constexpr int policies_of() {
        return S::reach + 2 * W::reach + 4 * (S::stride == 1) + 8 * (W::stride == 1);
    }

    template <class S, class W>
    bool serves(const Voice& v, int32_t sf, int32_t wf) const {
        return left > 0 && ((std::bit_cast<uint64_t>(v.sndPos) ^ sndPos) | (std::bit_cast<uint64_t>(v.winPos) ^ winPos) |
                            (std::bit_cast<uint64_t>(v.snd_delta()) ^ sndDelta) |
                            (std::bit_cast<uint64_t>(v.winStep) ^ winStep)) == 0 &&
               sf == sndFrames && wf == winFrames && policies == policies_of<S, W>();
    }

    void key(const Voice& v, int32_t sf, int32_t wf) {
        sndPos = std::bit_cast<uint64_t>(v.sndPos);
        winPos = std::bit_cast<uint64_t>(v.winPos);
        sndDelta = std::bit_cast<uint64_t>(v.snd_delta());
        winStep = std::bit_cast<uint64_t>(v.winStep);
        sndFrames = sf;
        winFrames = wf;
    }

    // The positions, shapes and count of k samples from v (k >= 4, every
    // position inside both tables): the side-by-side form where even_count
    // allows it for all k, else steps added one by one.
    template <class S, class W>
    void decide(const Voice& v, int k, int32_t sf, int32_t wf) {
        formed = false;
        edges = false;
        kernel = nullptr;
        sndShape = winShape = Shape::any;
        left = winLeft = k;
        if (k < kShortestRun) return;
        const int ks = even_count(v.sndPos, v.snd_delta(), k, es);
        const int kw = ks >= kShortestRun ? even_count(v.winPos, v.winStep, ks, ew) : 0;
        // A few samples before a power of two cost less added one by one than a plan of their own.
        if (kw < std::min(k, kFormedRun)) return;
        formed = true;
        left = winLeft = kw;
        sndShape = shape_of(es, kw, sf);
        // A rising window that reaches a power of two before the sound's positions
        // leave their own binade or a table's end: its runs go on past the
        // edge, the window's positions formed anew there, with the same loop,
        // where the sound's read keeps its shape for the longer run.
        if (kw < ks && v.winStep > 0.0 && sf < kWideFrames && wf < kWideFrames && shape_of(es, ks, sf) == sndShape) {
            left = ks;
            edges = true;
        }
        winShape = shape_of(ew, kw, wf) == Shape::near ? Shape::near : Shape::any;
        // A step just below 1 from a whole frame reads its first frame twice,
        // then consecutive frames: a few samples first, and the next plan reads the rest so.
        if (sndShape != Shape::next && sndShape != Shape::prev && left > 2 * kShortestRun &&
            std::fabs(es.step) > 0.5 && std::fabs(es.step) < 2.0) {
            const Shape later = shape_of(EvenSteps{es.base + double(kShortestRun) * es.step, es.step},
                                         left - kShortestRun, sf);
            if (later == Shape::next || later == Shape::prev) {
                left = winLeft = kShortestRun;
                edges = false;
            }
        }
        if constexpr ((S::stride == 1 || S::stride == 2) && S::reach == 1)
            if (sndShape == Shape::any || sndShape == Shape::near) close_up(sndShape, es.step, sf);
        if constexpr ((W::stride == 1 || W::stride == 2) && W::reach == 1)
            if (winShape == Shape::any || winShape == Shape::near) close_up(winShape, ew.step, wf);
        if (sf < kWideFrames && wf < kWideFrames) kernel = formed_kernel<S, W>(*this);
    }

    // The eight-frame read where the step allows it: up to the table's ends,
    // where it reads the first or the last eight frames.
    static void close_up(Shape& shape, double step, int32_t frames) {
        if (std::fabs(step) < 2.0 && frames >= 16) shape = Shape::close;
    }

    // A new plan for the voice's runs before the next event: its samples
    // inside both tables, the window from winLow up.
    template <class S, class W>
    void make(const Voice& v, int32_t sf, int32_t wf, double winLow) {
        key(v, sf, wf);
        policies = policies_of<S, W>();
        const int k = free_steps<S, W>(v, sf, wf, winLow, kLongestPlan);
        if (k < kShortestRun) {
            left = 0;
            return;
        }
        decide<S, W>(v, k, sf, wf);
        // Steps added one by one for a few samples, then a new plan, which
        // may form the positions once they leave a power of two behind: where
        // one lies just ahead, the added steps end as soon as they pass it.
        if (!formed) count_added<S, W>(v, sf, wf, k);
    }

    // An unformed plan's count (make): where one lies just ahead, the added
    // steps end as soon as they pass it.
    template <class S, class W>
    [[gnu::noinline]] void count_added(const Voice& v, int32_t sf, int32_t wf, int k) {
        const int ps = steps_past_edge(v.sndPos, v.snd_delta(), kFormedRun, left);
        const int pw = steps_past_edge(v.winPos, v.winStep, kFormedRun, left);
        left = std::min(left, ps > 0 || pw > 0 ? std::max({kShortestRun, ps, pw}) : kAddedRun);
        // A window's steps that end past a power of two, as a grain's first
        // short binades take them: four at a time, and where its window rises,
        // on past the edge with its positions formed, in one plan.
        if (pw > 0 && ps == 0) kernel = added_kernel<S, W>(*this, v, k, sf, wf);
    }

    // The samples the next run plays, up to `most`: 0 for none.
    template <class S, class W>
    int steps(const Voice& v, int32_t sf, int32_t wf, double winLow, int most) {
        if (most < kShortestRun) return 0;
        if (!serves<S, W>(v, sf, wf)) make<S, W>(v, sf, wf, winLow);
        const int k = std::min(left, most);
        return k < kShortestRun ? 0 : k;
    }

    // Whether the voice's next sample comes before any event, so that it can
    // be played with reads that neither wrap nor test: for blocks shorter
    // than a run. Its plan counts the samples to the event alone, and holds
    // until the player drops it (drop()) where it moves the voice another way.
    template <class S, class W>
    bool one_step(const Voice& v, int32_t sf, int32_t wf, double winLow) {
        if (!(left > 0 && policies == policies_of<S, W>() + kOneStep && sf == sndFrames && wf == winFrames)) {
            key(v, sf, wf);
            policies = policies_of<S, W>() + kOneStep;
            formed = false;
            edges = false;
            kernel = nullptr;
            left = free_steps<S, W>(v, sf, wf, winLow, kLongestPlan);
        }
        return left > 0;
    }

    void drop() { left = 0; }

    // After a run of k samples: the plan goes on from where it left the voice.
    void ran(const Voice& v, int k) { ran(v.winPos, v.sndPos, k); }
    void ran(double win, double snd, int k) {
        left -= k;
        sndPos = std::bit_cast<uint64_t>(snd);
        winPos = std::bit_cast<uint64_t>(win);
        es.base = snd;
        ew.base = win;
    }

    static constexpr int kLongestPlan = 1 << 30;
    static constexpr int kAddedRun = 32;
    static constexpr int kFormedRun = 24;
    static constexpr int kOneStep = 16;  // marks a plan of single steps among the policies
};

// k samples of a grain between events: both positions step, both tables are
// read at them, and their product is the output.
template <class S, class W>
void run_narrow(const float* sound, const float* window, Voice& v, float* out, int k) {
    double sp = v.sndPos, wp = v.winPos;
    const double ds = v.snd_delta(), dw = v.winStep;
    for (int i = 0; i < k; ++i) {
        sp += ds;
        wp += dw;
        out[i] = float(S::inside(sound, sp) * W::inside(window, wp));
    }
    v.sndPos = sp;
    v.winPos = wp;
}

#if defined(__x86_64__)
// Whether the runs take the AVX2 kernel: chosen once, when a player's class is set up.
inline bool& wide_runs() {
    static bool wide = false;
    return wide;
}
inline void choose_kernels() { wide_runs() = __builtin_cpu_supports("avx2") != 0; }

// Four positions, each the one before it plus the step, added one at a time
// as the one-sample form adds them.
__attribute__((target("avx2"))) inline __m256d next_four(double& p, double step) {
    const double a = p + step, b = a + step, c = b + step, d = c + step;
    p = d;
    return _mm256_set_pd(d, c, b, a);
}

// The policies' reads, four positions at a time, with the very arithmetic of
// their one-position form. Frame indices fit 32 bits times the stride (the
// caller checks the table's length).
template <class P>
struct WideRead;

template <int32_t Stride>
struct WideRead<NearestRead<Stride>> {
    // Inlined into every loop that reads four positions at a time, however many loops a player has.
    __attribute__((target("avx2"), always_inline)) static __m256d inside(const float* t, __m256d p) {
        __m128i i = _mm256_cvttpd_epi32(p);
        if constexpr (Stride != 1) i = _mm_mullo_epi32(i, _mm_set1_epi32(Stride));
        return _mm256_cvtps_pd(_mm_i32gather_ps(t, i, 4));
    }
    __attribute__((target("avx2"))) static __m256d at(const float* t, int32_t, __m256d p) { return inside(t, p); }
};

template <int32_t Stride>
struct WideRead<LinearRead<Stride>> {
    // Inlined into every loop that reads four positions at a time, however many loops a player has.
    __attribute__((target("avx2"), always_inline)) static __m256d inside(const float* t, __m256d p) {
        const __m128i i = _mm256_cvttpd_epi32(p);
        const __m256d fraction = _mm256_sub_pd(p, _mm256_cvtepi32_pd(i));
        if constexpr (Stride == 1) {
            // Each frame and the next, as one 8-byte load per position (cheaper than gathers).
            const auto pair = [t](uint32_t k) {
                return _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i_u*>(t + k)));
            };
            // Two frame indices at a time out of the vector; they are never
            // negative, so they widen to addresses for nothing.
            const uint64_t i01 = uint64_t(_mm_cvtsi128_si64(i)), i23 = uint64_t(_mm_extract_epi64(i, 1));
            const __m128 p0 = pair(uint32_t(i01)), p1 = pair(uint32_t(i01 >> 32));
            const __m128 p2 = pair(uint32_t(i23)), p3 = pair(uint32_t(i23 >> 32));
            const __m128 u = _mm_unpacklo_ps(p0, p1), v = _mm_unpacklo_ps(p2, p3);
            const __m256d a = _mm256_cvtps_pd(_mm_movelh_ps(u, v));
            const __m256d b = _mm256_cvtps_pd(_mm_movehl_ps(v, u));
            return _mm256_add_pd(a, _mm256_mul_pd(fraction, _mm256_sub_pd(b, a)));
        }
        // A strided table: both frames gathered.
        const __m128i k = _mm_mullo_epi32(i, _mm_set1_epi32(Stride));
        const __m256d a = _mm256_cvtps_pd(_mm_i32gather_ps(t, k, 4));
        const __m256d b = _mm256_cvtps_pd(_mm_i32gather_ps(t + Stride, k, 4));
        return _mm256_add_pd(a, _mm256_mul_pd(fraction, _mm256_sub_pd(b, a)));
    }
    // Positions anywhere in [0, frames): the last frame leans towards the first.
    __attribute__((target("avx2"))) static __m256d at(const float* t, int32_t frames, __m256d p) {
        const __m128i i = _mm256_cvttpd_epi32(p);
        const __m256d fraction = _mm256_sub_pd(p, _mm256_cvtepi32_pd(i));
        __m128i j = _mm_add_epi32(i, _mm_set1_epi32(1));
        j = _mm_and_si128(j, _mm_cmplt_epi32(j, _mm_set1_epi32(frames)));
        const __m128i ai = Stride == 1 ? i : _mm_mullo_epi32(i, _mm_set1_epi32(Stride));
        const __m128i aj = Stride == 1 ? j : _mm_mullo_epi32(j, _mm_set1_epi32(Stride));
        const __m256d a = _mm256_cvtps_pd(_mm_i32gather_ps(t, ai, 4));
        const __m256d b = _mm256_cvtps_pd(_mm_i32gather_ps(t, aj, 4));
        return _mm256_add_pd(a, _mm256_mul_pd(fraction, _mm256_sub_pd(b, a)));
    }
};

// How a run reads a table, four positions at a time. Any positions take the
// policy's four-position read. Linear reads of a table of stride 1 or 2 (the
// stand-in's packed floats, Pd's two-float words) have two cheaper forms
// where the steps allow:
// - the frames of a run are consecutive (a step below 2 either way whose
//   last frame is as many frames past or before the first as the run has
//   samples): each four frames and the four after them are plain loads;
// - every four positions lie within three frames (a step below 2/3 either
//   way): one load of four frames, each position's two picked from them;
//   within seven (a step below 2, in tables of 16 frames or more), the same
//   from eight frames (CloseFrames, CloseEight).
// Each gives the policy's own arithmetic on the same frames, so the same bits.
template <class P>
struct AnyFrames {
    __attribute__((target("avx2"), always_inline)) __m256d operator()(const float* t, __m256d p) { return WideRead<P>::inside(t, p); }
};

// Four consecutive frames from the one at `at`, in the order the lanes name
// them (0..3 or 3..0): of packed floats one load; of two-float words the
// first float of each of four words, one load and one permute. Only the
// frames' own words are touched.
template <int32_t Stride, bool Falling = false>
__attribute__((target("avx2"))) inline __m128 four_frames(const float* at) {
    static_assert(Stride == 1 || Stride == 2);
    if constexpr (Stride == 1) {
        const __m128 f = _mm_loadu_ps(at);
        return Falling ? _mm_shuffle_ps(f, f, _MM_SHUFFLE(0, 1, 2, 3)) : f;
    } else {
        const __m256i lanes = Falling ? _mm256_setr_epi32(6, 4, 2, 0, 6, 4, 2, 0) : _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
        return _mm256_castps256_ps128(_mm256_permutevar8x32_ps(_mm256_loadu_ps(at), lanes));
    }
}

// The run's frames are the positions' truncations, so each fraction is the
// position less its truncation: the very difference the one-position read takes.
__attribute__((target("avx2"))) inline __m256d fraction_of(__m256d p) {
    return _mm256_sub_pd(p, _mm256_round_pd(p, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC));
}

template <int32_t Stride>
struct NextFrames {
    const float* at;
    __attribute__((target("avx2"))) NextFrames(const float* t, int32_t first) : at(t + ptrdiff_t(first) * Stride) {}
    __attribute__((target("avx2"), always_inline)) __m256d operator()(const float*, __m256d p) {
        const __m256d a = _mm256_cvtps_pd(four_frames<Stride>(at));
        const __m256d b = _mm256_cvtps_pd(four_frames<Stride>(at + Stride));
        at += 4 * Stride;
        return _mm256_add_pd(a, _mm256_mul_pd(fraction_of(p), _mm256_sub_pd(b, a)));
    }
};

template <int32_t Stride>
struct PrevFrames {
    const float* at;  // the lowest of the first four frames
    __attribute__((target("avx2"))) PrevFrames(const float* t, int32_t first) : at(t + ptrdiff_t(first - 3) * Stride) {}
    __attribute__((target("avx2"), always_inline)) __m256d operator()(const float*, __m256d p) {
        const __m256d a = _mm256_cvtps_pd(four_frames<Stride, true>(at));
        const __m256d b = _mm256_cvtps_pd(four_frames<Stride, true>(at + Stride));
        at -= 4 * Stride;
        return _mm256_add_pd(a, _mm256_mul_pd(fraction_of(p), _mm256_sub_pd(b, a)));
    }
};

template <int32_t Stride>
struct NearFrames {
    int32_t last;  // the last start of four frames inside the table
    int32_t back;  // how far below the first position's frame the four start: 2 when falling
    __attribute__((target("avx2"), always_inline)) __m256d operator()(const float* t, __m256d p) {
        const __m128i i = _mm256_cvttpd_epi32(p);
        const __m256d fraction = _mm256_sub_pd(p, _mm256_cvtepi32_pd(i));
        const int32_t from = std::max(0, std::min(_mm_cvtsi128_si32(i) - back, last));
        const __m128i o = _mm_sub_epi32(i, _mm_set1_epi32(from));
        __m256d a, b;
        if constexpr (Stride == 1) {
            const __m128 four = _mm_loadu_ps(t + from);
            a = _mm256_cvtps_pd(_mm_permutevar_ps(four, o));
            b = _mm256_cvtps_pd(_mm_permutevar_ps(four, _mm_add_epi32(o, _mm_set1_epi32(1))));
        } else {
            // Four words: each position's two frames picked by twice its offset.
            static_assert(Stride == 2);
            const __m256 words = _mm256_loadu_ps(t + ptrdiff_t(from) * 2);
            const __m256i o2 = _mm256_castsi128_si256(_mm_add_epi32(o, o));
            a = _mm256_cvtps_pd(_mm256_castps256_ps128(_mm256_permutevar8x32_ps(words, o2)));
            b = _mm256_cvtps_pd(_mm256_castps256_ps128(
                _mm256_permutevar8x32_ps(words, _mm256_add_epi32(o2, _mm256_set1_epi32(2)))));
        }
        return _mm256_add_pd(a, _mm256_mul_pd(fraction, _mm256_sub_pd(b, a)));
    }
};

// Eight consecutive frames from the one at `at`, in order: of packed floats
// one load; of two-float words the first float of each of eight words, two
// loads, one shuffle (frames 0 1 4 5 | 2 3 6 7) and one permute of their
// pairs. Only the frames' own words are touched.
template <int32_t Stride>
__attribute__((target("avx2"), always_inline)) inline __m256 eight_frames(const float* at) {
    static_assert(Stride == 1 || Stride == 2);
    if constexpr (Stride == 1) {
        return _mm256_loadu_ps(at);
    } else {
        const __m256 low = _mm256_loadu_ps(at), high = _mm256_loadu_ps(at + 8);
        const __m256 mixed = _mm256_shuffle_ps(low, high, _MM_SHUFFLE(2, 0, 2, 0));
        return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(mixed), _MM_SHUFFLE(3, 1, 2, 0)));
    }
}

// Every four positions within seven frames (a step below 2 either way): the
// eight frames from the first four's lowest (eight_frames: one load, or two
// of words), each position's two picked from them. Falling positions load from six frames below the first.
// Near the table's ends the eight are the first or the last eight (a rising
// run's lowest at most `last`, the table's frames less 8; a falling one's at
// least 0), which still hold each position's two, as every position of a run
// lies inside the table short of its last frame.
template <bool Falling, int32_t Stride = mx::kTableStride>
struct CloseFrames {
    int32_t last;
    __attribute__((target("avx2"), always_inline)) __m256d operator()(const float* t, __m256d p) const {
        const __m128i i = _mm256_cvttpd_epi32(p);
        const __m256d fraction = _mm256_sub_pd(p, _mm256_cvtepi32_pd(i));
        __m128i from = _mm_shuffle_epi32(i, 0);
        if constexpr (Falling) from = _mm_max_epi32(_mm_sub_epi32(from, _mm_set1_epi32(6)), _mm_setzero_si128());
        else from = _mm_min_epi32(from, _mm_set1_epi32(last));
        const __m256i o = _mm256_castsi128_si256(_mm_sub_epi32(i, from));
        const __m256 eight = eight_frames<Stride>(t + ptrdiff_t(uint32_t(_mm_cvtsi128_si32(from))) * Stride);
        const __m256d a = _mm256_cvtps_pd(_mm256_castps256_ps128(_mm256_permutevar8x32_ps(eight, o)));
        const __m256d b = _mm256_cvtps_pd(
            _mm256_castps256_ps128(_mm256_permutevar8x32_ps(eight, _mm256_add_epi32(o, _mm256_set1_epi32(1)))));
        return _mm256_add_pd(a, _mm256_mul_pd(fraction, _mm256_sub_pd(b, a)));
    }
};

// Every eight positions within seven frames (a step of at most 6/7 either
// way, such as a window's over a grain longer than its table), in a run the
// plan keeps as CloseFrames keeps its own: the eight frames from the first
// four's lowest, read once, serve all eight, each position's two picked from them.
template <bool Falling, int32_t Stride = mx::kTableStride>
struct CloseEight {
    int32_t last;  // as CloseFrames's
    __attribute__((target("avx2"), always_inline)) void operator()(const float* t, __m256d p0, __m256d p1, __m256d& r0,
                                                    __m256d& r1) const {
        const __m128i i0 = _mm256_cvttpd_epi32(p0), i1 = _mm256_cvttpd_epi32(p1);
        const __m256d f0 = _mm256_sub_pd(p0, _mm256_cvtepi32_pd(i0)), f1 = _mm256_sub_pd(p1, _mm256_cvtepi32_pd(i1));
        __m256i from = _mm256_broadcastd_epi32(i0);
        if constexpr (Falling)
            from = _mm256_max_epi32(_mm256_sub_epi32(from, _mm256_set1_epi32(6)), _mm256_setzero_si256());
        else
            from = _mm256_min_epi32(from, _mm256_set1_epi32(last));
        const __m256i o = _mm256_sub_epi32(_mm256_inserti128_si256(_mm256_castsi128_si256(i0), i1, 1), from);
        const __m256 eight = eight_frames<Stride>(t + ptrdiff_t(uint32_t(_mm256_cvtsi256_si32(from))) * Stride);
        const __m256 a = _mm256_permutevar8x32_ps(eight, o);
        const __m256 b = _mm256_permutevar8x32_ps(eight, _mm256_add_epi32(o, _mm256_set1_epi32(1)));
        const __m256d a0 = _mm256_cvtps_pd(_mm256_castps256_ps128(a)), a1 = _mm256_cvtps_pd(_mm256_extractf128_ps(a, 1));
        const __m256d b0 = _mm256_cvtps_pd(_mm256_castps256_ps128(b)), b1 = _mm256_cvtps_pd(_mm256_extractf128_ps(b, 1));
        r0 = _mm256_add_pd(a0, _mm256_mul_pd(f0, _mm256_sub_pd(b0, a0)));
        r1 = _mm256_add_pd(a1, _mm256_mul_pd(f1, _mm256_sub_pd(b1, a1)));
    }
};

// The widest step whose eight positions lie within seven frames.
inline constexpr double kEightStep = 6.0 / 7.0;

// Whether a policy's reads have the consecutive- and near-frames forms.
template <class P>
inline constexpr bool kShapedReads = false;
template <>
inline constexpr bool kShapedReads<LinearRead<1>> = true;
template <>
inline constexpr bool kShapedReads<LinearRead<2>> = true;

// Four positions j = 1..4 of a run, each formed on its own.
__attribute__((target("avx2"))) inline __m256d first_four(const EvenSteps& e) {
    return _mm256_add_pd(_mm256_set1_pd(e.base), _mm256_mul_pd(_mm256_set_pd(4.0, 3.0, 2.0, 1.0), _mm256_set1_pd(e.step)));
}

// Where a run's positions come from, four at a time (`next`, which gives
// false where the run must end before these four), and where a position
// stands after the run's first j samples (`after`):
// - AddedSteps: each the one before plus the step, added one by one as the
//   one-sample form adds them;
// - FormedSteps: where even_steps shows they are base + j * step (from the
//   first sample on: the position before the run may lie apart), formed side
//   by side, each four the four before plus four steps (exact, as every
//   position is a whole multiple of the step's unit that a double holds).
// mote.flow~, strike~ and gate~ step both positions so; mote.sweep~ steps the
// sound and reads the window's positions from its phase, with a policy of its
// own that ends the run at a grain start.
struct AddedSteps {
    double p, step;
    __attribute__((target("avx2"))) bool next(int, __m256d& four) {
        four = next_four(p, step);
        return true;
    }
    double after(int) const { return p; }
};

struct FormedSteps {
    EvenSteps e;
    double start;
    __m256d four, by4;
    __attribute__((target("avx2"))) FormedSteps(const EvenSteps& even, double p)
        : e(even), start(p), four(first_four(even)), by4(_mm256_set1_pd(4.0 * even.step)) {}
    __attribute__((target("avx2"))) bool next(int, __m256d& p) {
        p = four;
        four = _mm256_add_pd(four, by4);
        return true;
    }
    double after(int j) const { return after(e, start, j); }
    static double after(const EvenSteps& e, double start, int j) { return j == 0 ? start : e.base + double(j) * e.step; }
};

// The one four-at-a-time run of every player: up to k samples, four at a
// time while the window's positions allow, each sample the sound's read times
// the window's. Returns how many it played, a multiple of four; the caller
// plays the rest one at a time.
template <class SP, class WP, class RS, class RW>
__attribute__((target("avx2"), always_inline)) inline int run_four(const float* sound, const float* window, float* out, int k, SP& sp, WP& wp,
                                             RS readSound, RW readWindow) {
    int j = 0;
    for (; j + 4 <= k; j += 4) {
        __m256d w, s;
        if (!wp.next(j, w)) break;
        sp.next(j, s);
        _mm_storeu_ps(out + j, _mm256_cvtpd_ps(_mm256_mul_pd(readSound(sound, s), readWindow(window, w))));
    }
    return j;
}

// The loop of run_eight: eight samples a turn while the window's policy
// gives the reads of its next eight positions (`we.next`, false where the run
// must end before them), the sound's four and the four after them from `sp`
// and `readSound`, which goes on from where the loop leaves it. Returns how
// many it played, a multiple of eight.
template <class SP, class WE, class RS>
__attribute__((target("avx2"), always_inline)) inline int run_eights(const float* sound, const float* window,
                                                                     float* out, int k, SP& sp, WE& we,
                                                                     RS& readSound) {
    int j = 0;
    for (const int end = k - 7; j < end; j += 8) {
        __m256d r0, r1, s;
        if (!we.next(window, j, r0, r1)) break;
        sp.next(j, s);
        _mm_storeu_ps(out + j, _mm256_cvtpd_ps(_mm256_mul_pd(readSound(sound, s), r0)));
        sp.next(j + 4, s);
        _mm_storeu_ps(out + j + 4, _mm256_cvtpd_ps(_mm256_mul_pd(readSound(sound, s), r1)));
    }
    return j;
}

// A formed window's eight positions a turn, read through one load (CloseEight).
template <bool Falling, int32_t Stride = mx::kTableStride>
struct FormedEight {
    FormedSteps& wp;
    CloseEight<Falling, Stride> close;
    __attribute__((target("avx2"), always_inline)) bool next(const float* t, int, __m256d& r0, __m256d& r1) {
        const __m256d w = wp.four, w1 = _mm256_add_pd(w, wp.by4);
        close(t, w, w1, r0, r1);
        wp.four = _mm256_add_pd(w1, wp.by4);
        return true;
    }
};

// The run of run_four with the window's positions eight at a time through
// one load (CloseEight), then one last four through CloseFrames where it fits.
template <bool Falling, int32_t Stride = mx::kTableStride, class RS>
__attribute__((target("avx2"), always_inline)) inline int run_eight(const float* sound, const float* window,
                                                                 int32_t winFrames, float* out, int k, FormedSteps& sp,
                                                                 FormedSteps& wp, RS readSound) {
    FormedEight<Falling, Stride> we{wp, {winFrames - 8}};
    int j = run_eights(sound, window, out, k, sp, we, readSound);
    if (j + 4 <= k)
        j += run_four(sound, window, out + j, 4, sp, wp, readSound, CloseFrames<Falling, Stride>{winFrames - 8});
    return j;
}

// The sound's read for a formed run of these shapes.
template <class S, Shape Sh, bool Falling>
__attribute__((target("avx2"))) auto formed_sound_read(const float* sound, int32_t frames, const Plan& plan) {
    if constexpr (Sh == Shape::next) return NextFrames<S::stride>(sound, int32_t(plan.es.base + plan.es.step));
    else if constexpr (Sh == Shape::prev)
        return PrevFrames<S::stride>(sound, int32_t(plan.es.base + plan.es.step));
    else if constexpr (Sh == Shape::near)
        return NearFrames<S::stride>{frames - 4, Falling ? 2 : 0};
    else if constexpr (Sh == Shape::close)
        return CloseFrames<Falling, S::stride>{frames - 8};
    else
        return AnyFrames<S>{};
}

// A formed plan's k samples: the positions side by side, each table read as
// the plan's shapes say (the window eight positions a load where its step
// allows), the last samples one at a time.
// (formed_run_wide is formed_run in line up to its last samples, which it
// leaves to the caller, and gives how many it played: for a player's routine
// that plays a whole block by a plan with no call.)
template <class S, class W, Shape SS, bool SF, Shape WS, bool WF, bool Eight>
__attribute__((target("avx2"), always_inline)) inline int formed_run_wide(const float* sound, const float* window,
                                                                         Voice& v, float* out, int k,
                                                                         int32_t sndFrames, int32_t winFrames,
                                                                         const Plan& plan) {
    const EvenSteps &es = plan.es, &ew = plan.ew;
    const double winFrom = v.winPos, sndFrom = v.sndPos;
    FormedSteps sp(es, sndFrom), wp(ew, winFrom);
    const auto readSound = formed_sound_read<S, SS, SF>(sound, sndFrames, plan);
    int j;
    if constexpr (Eight)
        j = run_eight<WF, W::stride>(sound, window, winFrames, out, k, sp, wp, readSound);
    else if constexpr (WS == Shape::close)
        j = run_four(sound, window, out, k, sp, wp, readSound, CloseFrames<WF, W::stride>{winFrames - 8});
    else if constexpr (WS == Shape::near)
        j = run_four(sound, window, out, k, sp, wp, readSound, NearFrames<W::stride>{winFrames - 4, WF ? 2 : 0});
    else
        j = run_four(sound, window, out, k, sp, wp, readSound, AnyFrames<W>{});
    v.winPos = FormedSteps::after(ew, winFrom, j);
    v.sndPos = FormedSteps::after(es, sndFrom, j);
    return j;
}

template <class S, class W, Shape SS, bool SF, Shape WS, bool WF, bool Eight>
__attribute__((target("avx2"))) void formed_run(const float* sound, const float* window, Voice& v, float* out, int k,
                                                int32_t sndFrames, int32_t winFrames, Plan& plan) {
    const int j = formed_run_wide<S, W, SS, SF, WS, WF, Eight>(sound, window, v, out, k, sndFrames, winFrames, plan);
    if (j < k) run_narrow<S, W>(sound, window, v, out + j, k - j);
}

// Whether a window's read form takes positions a step of `step` apart.
template <Shape WS, bool Eight>
bool window_read_takes(double step) {
    const double size = std::fabs(step);
    if constexpr (Eight) return size <= kEightStep;
    else if constexpr (WS == Shape::close) return size < 2.0;
    else if constexpr (WS == Shape::near) return size < 2.0 / 3.0;
    else return true;
}

// formed_run for a plan whose window's positions cross powers of two: the
// samples up to each edge as formed_run plays them, then the window's
// positions formed anew from where they stand (rising_binade_count), the sound's
// going on from theirs. Where the next binade's cannot be formed, or the
// read form does not take their step, the call's last samples are played
// one at a time and the plan ends with them.
template <class S, class W, Shape SS, bool SF, Shape WS, bool WF, bool Eight>
[[gnu::noinline]] __attribute__((target("avx2"))) void formed_edges_across(const float* sound, const float* window,
                                                                           Voice& v, float* out, int k,
                                                                           int32_t sndFrames, int32_t winFrames,
                                                                           Plan& plan) {
    int done = 0;
    for (;;) {
        if (plan.winLeft == 0) {
            const int rest = plan.left - done;
            EvenSteps e;
            const int m = rest >= kShortestRun ? rising_binade_count(v.winPos, v.winStep, rest, e) : 0;
            if (m < kShortestRun || !window_read_takes<WS, Eight>(e.step)) {
                run_narrow<S, W>(sound, window, v, out + done, k - done);
                plan.left = k;  // ran() takes the call's k: no samples left
                return;
            }
            plan.ew = e;
            plan.winLeft = m;
        }
        const int m = std::min(k - done, plan.winLeft);
        formed_run<S, W, SS, SF, WS, WF, Eight>(sound, window, v, out + done, m, sndFrames, winFrames, plan);
        plan.winLeft -= m;
        done += m;
        if (done == k) return;
        plan.es.base = v.sndPos;
    }
}

// Most calls end before the window's next edge: formed_run's own, at once.
template <class S, class W, Shape SS, bool SF, Shape WS, bool WF, bool Eight>
__attribute__((target("avx2"))) void formed_edges(const float* sound, const float* window, Voice& v, float* out, int k,
                                                  int32_t sndFrames, int32_t winFrames, Plan& plan) {
    if (plan.winLeft >= k) [[likely]] {
        plan.winLeft -= k;
        return formed_run<S, W, SS, SF, WS, WF, Eight>(sound, window, v, out, k, sndFrames, winFrames, plan);
    }
    formed_edges_across<S, W, SS, SF, WS, WF, Eight>(sound, window, v, out, k, sndFrames, winFrames, plan);
}

// Only a rising window's plan crosses edges (Plan::decide), so a falling
// window's kernel is formed_run alone.
template <class S, class W, Shape SS, bool SF, Shape WS, bool WF, bool Eight>
FormedKernel run_kernel(const Plan& plan) {
    if constexpr (!WF)
        if (plan.edges) return &formed_edges<S, W, SS, SF, WS, WF, Eight>;
    return &formed_run<S, W, SS, SF, WS, WF, Eight>;
}

// What formed_kernel chooses among: the run loops. A player may choose other
// things by the same shapes (formed_choice with a chooser of its own, whose
// `of` names a thing for each set of shapes and `none` the thing for none).
struct RunKernels {
    using Type = FormedKernel;
    static constexpr Type none = nullptr;
    template <class S, class W, Shape SS, bool SF, Shape WS, bool WF, bool Eight>
    static Type of(const Plan& plan) {
        return run_kernel<S, W, SS, SF, WS, WF, Eight>(plan);
    }
};

template <class S, class W, Shape SS, bool SF, class C>
typename C::Type formed_choice_for_window(const Plan& plan) {
    const bool falling = plan.ew.step < 0.0;
    switch (plan.winShape) {
        case Shape::close:
            if (std::fabs(plan.ew.step) <= kEightStep)
                return falling ? C::template of<S, W, SS, SF, Shape::close, true, true>(plan)
                               : C::template of<S, W, SS, SF, Shape::close, false, true>(plan);
            return falling ? C::template of<S, W, SS, SF, Shape::close, true, false>(plan)
                           : C::template of<S, W, SS, SF, Shape::close, false, false>(plan);
        case Shape::near:
            return falling ? C::template of<S, W, SS, SF, Shape::near, true, false>(plan)
                           : C::template of<S, W, SS, SF, Shape::near, false, false>(plan);
        default: return C::template of<S, W, SS, SF, Shape::any, false, false>(plan);
    }
}

// The chooser's thing for a formed plan's shapes, or its `none` where the runs are not four at a time.
template <class S, class W, class C>
typename C::Type formed_choice(const Plan& plan) {
    if (!plan.formed || !wide_runs()) return C::none;
    if constexpr (kShapedReads<S> && kShapedReads<W>) {
        const bool falling = plan.es.step < 0.0;
        switch (plan.sndShape) {
            case Shape::next: return formed_choice_for_window<S, W, Shape::next, false, C>(plan);
            case Shape::prev: return formed_choice_for_window<S, W, Shape::prev, true, C>(plan);
            case Shape::near:
                return falling ? formed_choice_for_window<S, W, Shape::near, true, C>(plan)
                               : formed_choice_for_window<S, W, Shape::near, false, C>(plan);
            case Shape::close:
                return falling ? formed_choice_for_window<S, W, Shape::close, true, C>(plan)
                               : formed_choice_for_window<S, W, Shape::close, false, C>(plan);
            default: return formed_choice_for_window<S, W, Shape::any, false, C>(plan);
        }
    }
    return C::template of<S, W, Shape::any, false, Shape::any, false, false>(plan);
}

// The kernel for a formed plan's shapes, or nullptr where the runs are not four at a time.
template <class S, class W>
FormedKernel formed_kernel(const Plan& plan) {
    return formed_choice<S, W, RunKernels>(plan);
}

// A plan's k samples with the window's steps added one by one, four at a
// time, as a grain's first short binades take them (too few positions in
// each to form): the sound's positions formed side by side and each table
// read by the shape its positions allow, as a formed plan's are; the last
// samples one at a time.
template <class S, class W, Shape SS, bool SF, Shape WS, bool WF>
__attribute__((target("avx2"))) void added_run(const float* sound, const float* window, Voice& v, float* out, int k,
                                               int32_t sndFrames, int32_t winFrames, Plan& plan) {
    const double sndFrom = v.sndPos;
    FormedSteps sp(plan.es, sndFrom);
    AddedSteps wp{v.winPos, v.winStep};
    const auto readSound = formed_sound_read<S, SS, SF>(sound, sndFrames, plan);
    int j;
    if constexpr (WS == Shape::close)
        j = run_four(sound, window, out, k, sp, wp, readSound, CloseFrames<WF, W::stride>{winFrames - 8});
    else
        j = run_four(sound, window, out, k, sp, wp, readSound, AnyFrames<W>{});
    v.winPos = wp.after(j);
    v.sndPos = FormedSteps::after(plan.es, sndFrom, j);
    if (j < k) run_narrow<S, W>(sound, window, v, out + j, k - j);
}

// added_run for a plan that goes on past the window's added steps (its
// winLeft samples): from there the plan is a formed one whose window crosses
// powers of two, with the loop of its shapes (formed_kernel) for the rest of
// this call and its later ones.
template <class S, class W, Shape SS, bool SF, Shape WS, bool WF>
[[gnu::noinline]] __attribute__((target("avx2"))) void added_then_formed(const float* sound, const float* window,
                                                                         Voice& v, float* out, int k,
                                                                         int32_t sndFrames, int32_t winFrames,
                                                                         Plan& plan) {
    // The added steps end on a whole four (added steps are exact anywhere), so
    // that none is left to a one-at-a-time tail; the formed binade after them
    // has room for a run still.
    const int m = std::min(k, (plan.winLeft + 3) & ~3);
    added_run<S, W, SS, SF, WS, WF>(sound, window, v, out, m, sndFrames, winFrames, plan);
    plan.winLeft = std::max(0, plan.winLeft - m);
    if (m == k) return;
    // The window stands past its short binades: the plan is formed from here,
    // its window's positions formed in the binade they stand in (where they
    // cannot be, the call's last samples one at a time, and the plan ends).
    EvenSteps e;
    const int rest = plan.left - m;
    const int f = rest >= kShortestRun ? rising_binade_count(v.winPos, v.winStep, rest, e) : 0;
    if (f < kShortestRun) {
        run_narrow<S, W>(sound, window, v, out + m, k - m);
        plan.kernel = nullptr;
        plan.left = k;  // ran() takes the call's k: no samples left
        return;
    }
    plan.es.base = v.sndPos;
    plan.ew = e;
    plan.winLeft = f;
    plan.formed = true;
    plan.winShape = shape_of(e, f, winFrames) == Shape::near ? Shape::near : Shape::any;
    if constexpr ((W::stride == 1 || W::stride == 2) && W::reach == 1)
        if (plan.winShape == Shape::any || plan.winShape == Shape::near) Plan::close_up(plan.winShape, e.step, winFrames);
    plan.kernel = formed_kernel<S, W>(plan);
    // The formed loop counts the plan's samples from where the voice stands;
    // ran() then takes the call's k.
    plan.left = rest;
    plan.kernel(sound, window, v, out + m, k - m, sndFrames, winFrames, plan);
    plan.left += m;
}

// added_run's loop for a plan's shapes, chosen as formed_kernel chooses: the
// window's eight-frame read takes four positions at a time here, and the
// near-frames read the any-frames one; added_then_formed's where the plan
// goes on past the window's added steps (edges).
struct AddedKernels {
    using Type = FormedKernel;
    static constexpr Type none = nullptr;
    template <class S, class W, Shape SS, bool SF, Shape WS, bool WF, bool Eight>
    static Type of(const Plan& plan) {
        if constexpr (WS == Shape::close) {
            if (!WF && plan.edges) return &added_then_formed<S, W, SS, SF, Shape::close, false>;
            return &added_run<S, W, SS, SF, Shape::close, WF>;
        } else {
            if (plan.edges) return &added_then_formed<S, W, SS, SF, Shape::any, false>;
            return &added_run<S, W, SS, SF, Shape::any, false>;
        }
    }
};

// The widest window step whose four positions added one by one lie within
// seven frames, as the eight-frame read needs: three steps of 1.99 span less
// than six frames even with each sum rounded (a window shorter than 2^29 frames).
inline constexpr double kAddedCloseStep = 1.99;

// The loop of a plan that is not formed, whose window's steps are added up
// to a power of two (Plan::make, `left` of them, of `most` free samples):
// its sound's positions formed where even_count allows it for all of them,
// its window's read eight frames at a time where its step and reads allow.
// Where the sound's can be formed further and the window rises, the plan
// goes on past the added steps, formed (added_then_formed): `left` becomes
// the sound's count and `winLeft` the added steps'. nullptr where the
// sound's cannot be formed (the steps then both added, by run_wide).
template <class S, class W>
[[gnu::noinline]] FormedKernel added_kernel(Plan& plan, const Voice& v, int most, int32_t sndFrames,
                                            int32_t winFrames) {
    if (!wide_runs() || plan.left < kShortestRun || sndFrames >= kWideFrames || winFrames >= kWideFrames)
        return nullptr;
    EvenSteps e;
    const int ks = even_count(v.sndPos, v.snd_delta(), most, e);
    if (ks < plan.left) return nullptr;
    const bool goesOn = v.winStep > 0.0 && ks >= plan.left + Plan::kFormedRun;
    const int left = goesOn ? ks : plan.left;
    plan.es = e;
    plan.ew = {v.winPos, v.winStep};
    plan.sndShape = shape_of(e, left, sndFrames);
    if constexpr ((S::stride == 1 || S::stride == 2) && S::reach == 1)
        if (plan.sndShape == Shape::any || plan.sndShape == Shape::near) Plan::close_up(plan.sndShape, e.step, sndFrames);
    plan.winShape = Shape::any;
    if constexpr ((W::stride == 1 || W::stride == 2) && W::reach == 1)
        if (std::fabs(v.winStep) < kAddedCloseStep && winFrames >= 16) plan.winShape = Shape::close;
    plan.edges = goesOn;
    plan.winLeft = plan.left;
    plan.left = left;
    // Chosen as a formed plan's loop is, then the plan marked as not formed again.
    plan.formed = true;
    const FormedKernel k = formed_choice<S, W, AddedKernels>(plan);
    plan.formed = false;
    return k;
}

// A grain's k samples between events with the steps added one by one, four
// at a time; the last samples one at a time.
template <class S, class W>
__attribute__((target("avx2"))) void run_wide(const float* sound, const float* window, Voice& v, float* out, int k) {
    AddedSteps sp{v.sndPos, v.snd_delta()}, wp{v.winPos, v.winStep};
    const int j = run_four(sound, window, out, k, sp, wp, AnyFrames<S>{}, AnyFrames<W>{});
    v.sndPos = sp.after(j);
    v.winPos = wp.after(j);
    run_narrow<S, W>(sound, window, v, out + j, k - j);
}
#else
inline void choose_kernels() {}
inline bool wide_runs() { return false; }
template <class S, class W>
FormedKernel formed_kernel(const Plan&) {
    return nullptr;
}
template <class S, class W>
FormedKernel added_kernel(Plan&, const Voice&, int, int32_t, int32_t) {
    return nullptr;
}
#endif

// k samples as the plan says (Plan::steps gave k or more), which then goes on from where they leave the voice.
template <class S, class W>
void run(const float* sound, const float* window, Voice& v, float* out, int k, int32_t sndFrames, int32_t winFrames,
         Plan& plan) {
#if defined(__x86_64__)
    if (plan.kernel)
        plan.kernel(sound, window, v, out, k, sndFrames, winFrames, plan);
    else if (wide_runs() && sndFrames < kWideFrames && winFrames < kWideFrames)
        run_wide<S, W>(sound, window, v, out, k);
    else
#endif
        run_narrow<S, W>(sound, window, v, out, k);
    plan.ran(v, k);
}

// A whole block of n samples by the plan an earlier block made, where it
// serves the record's voice and reaches past the block: its kernel entered at
// once, with none of the per-run tests. False, with nothing done, elsewhere.
template <class S, class W, GrainRecord R>
bool run_block(R& x, const float* sound, const float* window, int32_t sndFrames, int32_t winFrames, float* out,
               int n) {
    Plan& plan = x.plan;
    if (!(plan.kernel && plan.formed && plan.left >= n)) return false;
    Voice v = load_voice(x);
    if (!plan.serves<S, W>(v, sndFrames, winFrames)) return false;
    plan.kernel(sound, window, v, out, n, sndFrames, winFrames, plan);
    plan.ran(v, n);
    v.winPrevPos = v.winPos;
    store_voice(x, v);
    return true;
}

}  // namespace grain
