// What the multi-phase generators (rampfan~, clickfan~) share: the outlet
// count, the fixed-length argument vector, the outlet assist text and the
// phase kernels (fields that cross threads go through shared_field.h).
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "mote/banner.h"
#include "mote/host.h"
#include "objects/shared_field.h"

namespace mote::fan {

inline constexpr int32_t kMinOutlets = 2;
inline constexpr int32_t kMaxOutlets = 64;

// Beyond this many cycles per sample a single-precision phase keeps no fraction.
inline constexpr double kMaxStep = 8388608.0;

// From 2^24 cycles per sample on, a single-precision phase is so large that
// adding 1 to it no longer changes it; below, the ramps follow their arithmetic.
inline constexpr double kMaxRampStep = 16777216.0;

constexpr int32_t clamp_count(int32_t n) { return std::clamp(n, kMinOutlets, kMaxOutlets); }

// Outlet j starts `base` + j/N, with 1/N rounded once so that every instance
// with the same N starts from the same single-precision offsets.
inline void init_phases(float (&phase)[kMaxOutlets], int32_t count, float base) {
    std::fill(std::begin(phase), std::end(phase), 0.0f);
    const float share = 1.0f / float(count);
    for (int32_t j = 0; j < count; ++j) phase[j] = float(j) * share + base;
}

// ---- argument vector ---------------------------------------------------------
// Entry 0 the record, 1 and 2 the first outlet's block length and sample rate
// (read at every block), then the input vectors, then one vector per outlet.
// The length is fixed by the largest N so that every instance adds the same.
template <int32_t Inputs>
inline constexpr int32_t kArgCount = 3 + Inputs + kMaxOutlets;

template <int32_t Inputs, class R>
void fill_args(mx::PerformArg (&w)[kArgCount<Inputs>], R* x, mx::Signal** sp, int32_t count) {
    std::fill(std::begin(w), std::end(w), mx::PerformArg{0});
    mx::Signal* first = sp[Inputs];
    w[0] = mx::to_perform_arg(x);
    w[1] = mx::to_perform_arg(&first->length);
    w[2] = mx::to_perform_arg(&first->sampleRate);
    for (int32_t i = 0; i < Inputs; ++i) w[3 + i] = mx::to_perform_arg(sp[i]->vec);
    for (int32_t j = 0; j < count; ++j) w[3 + Inputs + j] = mx::to_perform_arg(sp[Inputs + j]->vec);
}

// What a perform routine reads from its arguments (w[1..]) at every block.
template <int32_t Inputs>
struct Block {
    int32_t length;
    float sampleRate;
    const float* in[Inputs];
    mx::PerformArg* outlets;  // one vector per outlet, left to right

    float* out(int32_t j) const { return mx::perform_ptr<float>(outlets[j]); }
};

template <int32_t Inputs>
Block<Inputs> read_block(mx::PerformArg* w) {
    Block<Inputs> b{};
    b.length = *mx::perform_ptr<const int32_t>(w[2]);
    b.sampleRate = *mx::perform_ptr<const float>(w[3]);
    for (int32_t i = 0; i < Inputs; ++i) b.in[i] = mx::perform_ptr<const float>(w[4 + i]);
    b.outlets = w + 4 + Inputs;
    return b;
}

// ---- assist ------------------------------------------------------------------
// "(signal) <kind> output <j+1> of <N>"; the longest, 64 of 64, fits the work buffer.
inline void assist_outlet(char* text, const char* kind, int32_t index, int32_t count) {
    char work[32];
    mx::sprintf(work, "(signal) %s output %ld of %ld", kind, long(index) + 1, long(count));
    mote::assist_copy(text, work);
}

// ---- fields crossed by a handler and the audio thread -----------------------
using mote::shared_load;
using mote::shared_store;

// ---- ramp kernels --------------------------------------------------------------
// p - floor(p) ends for any phase, where stepping by whole cycles might not; one not finite restarts at 0.
inline float wrap_unit(float p) {
    if (p >= 0.0f && p < 1.0f) return p;
    if (!std::isfinite(p)) return 0.0f;
    const float r = p - std::floor(p);
    return r < 1.0f ? r : 0.0f;  // a tiny negative phase rounds up to exactly 1
}

// A step not finite, or so large that adding or subtracting 1 no longer
// changes the phase, holds the ramps, so their offsets survive.
inline double ramp_step(float frequency, float sampleRate) {
    const double step = double(frequency) / double(sampleRate);
    return std::fabs(step) < kMaxRampStep ? step : 0.0;
}

// ---- the outlets together ---------------------------------------------------------
// The outlets' recursions are independent: each keeps its own phase, in
// single precision, advanced in double precision and rounded back every
// sample. Where the processor has AVX2 (chosen once, when the class is set
// up), the block is computed in tiles of eight outlets by eight samples, each
// lane doing exactly what the one-outlet form does; what is left over takes
// the one-outlet form.
inline constexpr int32_t kLanes = 8;

#if defined(__x86_64__)
inline bool& wide_outlets() {
    static bool wide = false;
    return wide;
}
inline void choose_kernels() { wide_outlets() = __builtin_cpu_supports("avx2") != 0; }

// p advanced by a step in double precision and rounded back to single, lane by lane.
__attribute__((target("avx2"))) inline __m256 step_lanes(__m256 p, __m256d step) {
    const __m128 lo = _mm256_cvtpd_ps(_mm256_add_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(p)), step));
    const __m128 hi = _mm256_cvtpd_ps(_mm256_add_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(p, 1)), step));
    return _mm256_insertf128_ps(_mm256_castps128_ps256(lo), hi, 1);
}

// The same for four lanes, so that four lanes' chain of conversions takes no
// move between the halves of a register.
__attribute__((target("avx2"))) inline __m128 step_half(__m128 p, __m256d step) {
    return _mm256_cvtpd_ps(_mm256_add_pd(_mm256_cvtps_pd(p), step));
}

// f of four lanes, the upper four zero.
template <__m256 (*F)(__m256)>
__attribute__((target("avx2"))) inline __m128 half_of(__m128 p) {
    return _mm256_castps256_ps128(F(_mm256_zextps128_ps256(p)));
}

// wrap_unit, lane by lane: p - floor(p) is p itself inside [0, 1), -0 included
// once floor's -0 is made +0; not a number, or a tiny negative phase that
// rounds up to exactly 1, gives 0.
__attribute__((target("avx2"))) inline __m256 wrap_lanes(__m256 p) {
    const __m256 whole = _mm256_add_ps(_mm256_floor_ps(p), _mm256_setzero_ps());
    const __m256 r = _mm256_sub_ps(p, whole);
    return _mm256_and_ps(r, _mm256_cmp_ps(r, _mm256_set1_ps(1.0f), _CMP_LT_OQ));
}

// What a ramp's wrap leaves of a phase that is finite and not below +0 (the
// sign bit clear): p - floor(p), always below 1, as wrap_unit gives it.
__attribute__((target("avx2"))) inline __m256 fraction_lanes(__m256 p) {
    return _mm256_sub_ps(p, _mm256_floor_ps(p));
}

// lift_phase of a finite phase, lane by lane: below 0 less its floor, else
// less +0, so itself (-0 included). The floor is below 0 exactly where the
// phase is, and min gives its second operand, +0, where the floor is +0 or -0.
__attribute__((target("avx2"))) inline __m256 lift_finite_lanes(__m256 p) {
    return _mm256_sub_ps(p, _mm256_min_ps(_mm256_floor_ps(p), _mm256_setzero_ps()));
}

// lift_phase, lane by lane.
__attribute__((target("avx2"))) inline __m256 lift_lanes(__m256 p) {
    const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f);
    const __m256 magnitude = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), p);
    const __m256 finite = _mm256_cmp_ps(magnitude, _mm256_set1_ps(3.40282347e38f), _CMP_LE_OQ);
    const __m256 lifted = _mm256_blendv_ps(p, _mm256_sub_ps(p, _mm256_floor_ps(p)), _mm256_cmp_ps(p, zero, _CMP_LT_OQ));
    return _mm256_blendv_ps(one, lifted, finite);
}

// ---- one single-precision step for the binades ---------------------------------
// A phase p in the binade [2^e, 2^(e+1)) is a whole number of units u = 2^(e-23).
// Its advance, p + step in double precision rounded to single, is the
// single-precision add p + t, where t is the step rounded to odd on a grid g
// at most u/4 (rising) or u/8 (falling): the rounding to odd keeps p + t on
// the same side of every point and midpoint of the grids of the binades the
// sum can reach (one above for a rise, one below for a fall, whose grids are
// 4g or coarser), so the add rounds it as it rounds the exact sum. This holds
// where t fits a float, |step| below 2^24 g, so that no sum leaves those
// binades, and where the rounding of the sum to double cannot move it onto a
// midpoint: the step lies on the grid u/2 (rising) or u/4 (falling), or
// further than 2^-20 of that grid's spacing from it (the double rounding
// moves a sum by at most 2^-26 of it). With g the grid of the lowest binade
// served, one t serves every binade from there up.
//
// Where t would need a 25th bit in the binade below the lowest, e = L - 1
// (units u), it still serves that binade's phases whose sum lands in one
// binade only, where g is a quarter of the grid: rising, the sums that reach
// L (grid 2u, and g = u/2, so each phase is an even number of g); falling, the
// sums that stay in e (grid u, and g = u/4). The double rounding is the one
// already tested for L, on the same grid. Rising, those are the phases p with
// 2^L - p (exact) at most the step; falling, those with p - 2^e (exact) at
// least the step's size: from one phase up.
inline constexpr int32_t kBinades = 16;

struct BinadeStep {
    float step;          // t
    int32_t lowestBits;  // the bits of the smallest phase of the lowest binade it serves whole
    int32_t fromBits;    // the bits of the smallest phase it serves, in the binade below where it serves part of it
    bool any;            // whether it serves the top binade at all
};

// The smallest phase of binade L - 1 (the one below `lowestBits`) whose sum lands in one binade, as above.
inline int32_t partial_binade_from(double step, int32_t lowestBits) {
    const float top = std::bit_cast<float>(lowestBits), bottom = top * 0.5f;
    const double size = std::fabs(step);
    const bool rising = step >= 0.0;
    const auto lands = [&](float p) { return rising ? double(top - p) <= size : double(p - bottom) >= size; };
    float p = std::clamp(float(rising ? double(top) - size : double(bottom) + size), bottom, top);
    while (p > bottom && lands(std::nextafter(p, 0.0f))) p = std::nextafter(p, 0.0f);
    while (p < top && !lands(p)) p = std::nextafter(p, top);
    return std::bit_cast<int32_t>(p);
}

// `top` is the biased exponent of the highest binade the phases reach (126
// for [0.5, 1), 127 for [1, 2)); t serves it and the binades below it, down
// to the first one where it does not hold, or the sixteenth.
inline BinadeStep binade_step(double step, int32_t top) {
    BinadeStep s{};
    int32_t lowest = top + 1;
    const bool rising = step >= 0.0;
    // The grid of the top binade, then halved binade by binade (exact).
    double grid = std::bit_cast<double>(uint64_t(top - 127 - 23 + 1023) << 52) / (rising ? 4 : 8), lowGrid = grid;
    bool wide = false;  // whether the binade below the lowest is where t would need a 25th bit
    for (int32_t e = top; e > top - kBinades; --e, grid *= 0.5) {
        if (!(std::fabs(step) < grid * 16777216.0)) {  // t would need more than 24 bits
            wide = true;
            break;
        }
        const double halves = step / (2 * grid);            // exact: a power of two apart
        const double near = std::fabs(halves - std::floor(halves + 0.5));
        if (near != 0.0 && near <= 0x1p-20) break;
        lowest = e;
        lowGrid = grid;
    }
    const double q = step / lowGrid, below = std::floor(q);  // |q| below 2^24
    const double odd = q == below || (int64_t(below) & 1) != 0 ? below : below + 1;
    s.step = lowest <= top ? float(odd * lowGrid) : 0.0f;  // exact: at most 24 bits
    s.lowestBits = lowest << 23;
    s.any = lowest <= top;
    // Part of the binade below, where the windows of sixteen binades from it still reach the top and it is normal.
    s.fromBits = s.any && wide && lowest > top + 1 - kBinades && lowest > 1 ? partial_binade_from(step, s.lowestBits)
                                                                           : s.lowestBits;
    return s;
}

// The step in registers, and which phases it serves. A run of phases that one
// sign of step has put in order is served where its first and its last are:
// rising, the first at or above the lowest phase served and the last below the
// top binade's end; falling, the other way round. Each bound is one test of a
// window of sixteen binades, which the served ones lie in (binade_step serves
// sixteen at most): a phase's bits less those of the window's lowest, as
// unsigned numbers, lie below 16 * 2^23 exactly for the phases in it (negative
// phases and those below it wrap far above), and one test of the high bits of
// the two offsets or-ed tells both.
struct BinadeLanes {
    __m256 step;
    __m256i first, last, high;  // the windows' lowest bits for a run's first and last phase; the high bits

    // The lowest bits of the sixteen binades that start at the smallest phase served and of the sixteen that end at the top.
    static int32_t from_lowest(const BinadeStep& s) { return s.fromBits; }
    static int32_t to_top(int32_t top) { return (top + 1 - kBinades) << 23; }

    // A step of 0 holds every phase, so either order serves it.
    __attribute__((target("avx2"))) BinadeLanes(const BinadeStep& s, int32_t top)
        : step(_mm256_set1_ps(s.step)),
          first(_mm256_set1_epi32(s.step >= 0.0f ? from_lowest(s) : to_top(top))),
          last(_mm256_set1_epi32(s.step >= 0.0f ? to_top(top) : from_lowest(s))),
          high(_mm256_set1_epi32(int32_t(~((uint32_t(kBinades) << 23) - 1)))) {}

    // Whether every lane of a run's first phases a and last phases b is served.
    __attribute__((target("avx2"))) bool served(__m256 a, __m256 b) const {
        const __m256i both = _mm256_or_si256(_mm256_sub_epi32(_mm256_castps_si256(a), first),
                                             _mm256_sub_epi32(_mm256_castps_si256(b), last));
        return _mm256_testz_si256(both, high) != 0;
    }
    // Whether every one of four lanes of p is served: a run of one.
    __attribute__((target("avx2"))) bool served(__m128 p) const {
        const __m128i bits = _mm_castps_si128(p);
        const __m128i both = _mm_or_si128(_mm_sub_epi32(bits, _mm256_castsi256_si128(first)),
                                          _mm_sub_epi32(bits, _mm256_castsi256_si128(last)));
        return _mm_testz_si128(both, _mm256_castsi256_si128(high)) != 0;
    }
    // p advanced by t, lane by lane; every lane served.
    __attribute__((target("avx2"))) __m256 advance(__m256 p) const { return _mm256_add_ps(p, step); }
    __attribute__((target("avx2"))) __m128 advance(__m128 p) const {
        return _mm_add_ps(p, _mm256_castps256_ps128(step));
    }
};

// Eight rows of eight floats, transposed: row j of the result is column j.
__attribute__((target("avx2"))) inline void transpose8(__m256 (&r)[8]) {
    const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
    const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
    const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
    const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
    const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
    const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
    r[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
    r[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
    r[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
    r[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
    r[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
    r[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
    r[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
    r[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

// A batch of Groups groups of eight outlets, eight samples a turn, each
// group's eight rows transposed into its outlets' vectors.
template <int32_t Groups, int32_t Inputs, class Lane>
__attribute__((target("avx2"))) void batch(float* phase, const Block<Inputs>& b, int32_t first, int32_t samples,
                                           const Lane& lane) {
    __m256 p[Groups];
    float* out[Groups][kLanes];  // held here, as a store to an outlet could otherwise be read as one to b
    for (int32_t g = 0; g < Groups; ++g) {
        p[g] = _mm256_loadu_ps(phase + kLanes * (first + g));
        for (int32_t j = 0; j < kLanes; ++j) out[g][j] = b.out(kLanes * (first + g) + j);
    }
    for (int32_t k = 0; k < samples; k += kLanes) {
        __m256 rows[Groups][kLanes];
        for (int32_t r = 0; r < kLanes; ++r)
            for (int32_t g = 0; g < Groups; ++g) rows[g][r] = lane(p[g]);
        for (int32_t g = 0; g < Groups; ++g) {
            transpose8(rows[g]);
            for (int32_t j = 0; j < kLanes; ++j) _mm256_storeu_ps(out[g][j] + k, rows[g][j]);
        }
    }
    for (int32_t g = 0; g < Groups; ++g) _mm256_storeu_ps(phase + kLanes * (first + g), p[g]);
}

// Tiles of eight outlets by eight samples, over outlets [0, 8 * groups) and
// samples [0, samples), samples a multiple of 8. `lane(p)` gives a tile row
// (the eight outlets' samples) from the phases p and advances p. One row
// depends on the row before it through a chain of conversions some thirty
// cycles long, so up to kBatch groups advance side by side, row by row, and
// the processor overlaps their chains.
inline constexpr int32_t kBatch = 8;

template <int32_t Inputs, class Lane>
__attribute__((target("avx2"))) void tiles(float* phase, int32_t groups, const Block<Inputs>& b, int32_t samples,
                                           const Lane& lane) {
    int32_t g = 0;
    for (; g + kBatch <= groups; g += kBatch) batch<kBatch>(phase, b, g, samples, lane);
    switch (groups - g) {
        case 7: batch<7>(phase, b, g, samples, lane); break;
        case 6: batch<6>(phase, b, g, samples, lane); break;
        case 5: batch<5>(phase, b, g, samples, lane); break;
        case 4: batch<4>(phase, b, g, samples, lane); break;
        case 3: batch<3>(phase, b, g, samples, lane); break;
        case 2: batch<2>(phase, b, g, samples, lane); break;
        case 1: batch<1>(phase, b, g, samples, lane); break;
        default: break;
    }
}

// Eight rows at a time where a lane's single-precision add serves: a group
// takes eight adds, q1..q8 from its phases q0, and where q0 and q7 are served
// the rows are `lane.row(q)` of q0..q7 and the phases become q8. That is
// exact: q0..q7 are in order (adding a step of one sign to a float never moves
// it the other way), so q1..q6 lie between two served phases and are served
// too, and each add from a served phase is the advance. A group where q0 or q7
// is not served takes its eight rows one by one, four lanes at a time, each
// four served adding and the others taking the whole form, `lane.whole.half(p)`. A
// lane with `kUniform` may find, from q0 and q7, that every one of a served
// tile's samples is one value (`lane.uniform`): the tile is that value. The
// groups of a batch take their turn side by side, so the processor overlaps
// their chains of adds.
template <int32_t Groups, int32_t Inputs, class Lane>
__attribute__((target("avx2"))) void run_batch(float* phase, const Block<Inputs>& b, int32_t first, int32_t samples,
                                               const Lane& lane) {
    __m256 p[Groups];
    float* out[Groups][kLanes];  // held here, as a store to an outlet could otherwise be read as one to b
#pragma GCC unroll 8
    for (int32_t g = 0; g < Groups; ++g) {
        p[g] = _mm256_loadu_ps(phase + kLanes * (first + g));
        for (int32_t j = 0; j < kLanes; ++j) out[g][j] = b.out(kLanes * (first + g) + j);
    }
    for (int32_t k = 0; k < samples; k += kLanes) {
#pragma GCC unroll 8
        for (int32_t g = 0; g < Groups; ++g) {
            __m256 rows[kLanes], q = p[g];
#pragma GCC unroll 8
            for (int32_t r = 0; r < kLanes; ++r) {
                rows[r] = q;
                q = lane.by.advance(q);
            }
            if (__builtin_expect(lane.by.served(rows[0], rows[kLanes - 1]), 1)) {
                p[g] = q;
                if constexpr (Lane::kUniform) {
                    __m256 same;
                    if (lane.uniform(rows[0], rows[kLanes - 1], same)) {
#pragma GCC unroll 8
                        for (int32_t j = 0; j < kLanes; ++j) _mm256_storeu_ps(out[g][j] + k, same);
                        continue;
                    }
                }
#pragma GCC unroll 8
                for (int32_t r = 0; r < kLanes; ++r) rows[r] = lane.row(rows[r]);
            } else {
                // Row by row, each half of the lanes on its own: a served half
                // adds, the other takes the whole form, whose chain is long,
                // and holds the other half back not at all.
                __m128 lo = _mm256_castps256_ps128(p[g]), hi = _mm256_extractf128_ps(p[g], 1);
#pragma GCC unroll 8
                for (int32_t r = 0; r < kLanes; ++r) {
                    __m128 a, c;
                    if (lane.by.served(lo)) {
                        a = lo;
                        lo = lane.by.advance(lo);
                    } else
                        a = lane.whole.half(lo);
                    if (lane.by.served(hi)) {
                        c = hi;
                        hi = lane.by.advance(hi);
                    } else
                        c = lane.whole.half(hi);
                    rows[r] = lane.row(_mm256_set_m128(c, a));
                }
                p[g] = _mm256_set_m128(hi, lo);
            }
            transpose8(rows);
#pragma GCC unroll 8
            for (int32_t j = 0; j < kLanes; ++j) _mm256_storeu_ps(out[g][j] + k, rows[j]);
        }
    }
#pragma GCC unroll 8
    for (int32_t g = 0; g < Groups; ++g) _mm256_storeu_ps(phase + kLanes * (first + g), p[g]);
}

// Tiles of eight outlets by eight samples, as `tiles` but for lanes whose
// single-precision add serves, Lane::kGroups groups side by side (4 or 8).
template <int32_t Inputs, class Lane>
__attribute__((target("avx2"))) void run_tiles(float* phase, int32_t groups, const Block<Inputs>& b, int32_t samples,
                                               const Lane& lane) {
    static_assert(Lane::kGroups == 4 || Lane::kGroups == 8);
    int32_t g = 0;
    for (; g + Lane::kGroups <= groups; g += Lane::kGroups) run_batch<Lane::kGroups>(phase, b, g, samples, lane);
    if (g + 4 <= groups) {
        run_batch<4>(phase, b, g, samples, lane);
        g += 4;
    }
    switch (groups - g) {
        case 3: run_batch<3>(phase, b, g, samples, lane); break;
        case 2: run_batch<2>(phase, b, g, samples, lane); break;
        case 1: run_batch<1>(phase, b, g, samples, lane); break;
        default: break;
    }
}

// ---- what a block's phases are -------------------------------------------------
// Every one of the first 8 * groups phases' bits, with `mask` applied, at or
// below `most` as unsigned numbers: the largest of them is.
__attribute__((target("avx2"))) inline bool lanes_at_most(const float* phase, int32_t groups, uint32_t mask,
                                                         uint32_t most) {
    const __m256i m = _mm256_set1_epi32(int32_t(mask));
    __m256i top = _mm256_setzero_si256();
    for (int32_t g = 0; g < groups; ++g) {
        const __m256i bits = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(phase + kLanes * g));
        top = _mm256_max_epu32(top, _mm256_and_si256(bits, m));
    }
    const __m256i within = _mm256_cmpeq_epi32(_mm256_min_epu32(top, _mm256_set1_epi32(int32_t(most))), top);
    return _mm256_movemask_epi8(within) == -1;
}

// Every one of the first 8 * groups phases finite with its sign bit clear (so not -0).
inline bool phases_nonnegative(const float* phase, int32_t groups) {
    return lanes_at_most(phase, groups, 0xFFFFFFFFu, 0x7F7FFFFFu);
}

// Every one of the first 8 * groups phases finite.
inline bool phases_finite(const float* phase, int32_t groups) { return lanes_at_most(phase, groups, 0x7FFFFFFFu, 0x7F7FFFFFu); }
#else
inline void choose_kernels() {}
#endif


// ---- pulse kernels -------------------------------------------------------------
// A phase below 0 climbs back by whole intervals in one go; one not finite restarts its interval at 1.
inline float lift_phase(float p) {
    if (!std::isfinite(p)) return 1.0f;
    return p < 0.0f ? p - std::floor(p) : p;
}

// The shortest interval wins over anything not above it, NaN included.
inline float accept_interval(float value, float minInterval) { return value > minInterval ? value : minInterval; }

// An endless interval gives step 0; a step not finite or negative (a rate of 0 or below) holds too.
inline double pulse_step(float interval, float sampleRate) {
    const double step = 1000.0 / (double(sampleRate) * double(interval));
    return (step >= 0.0 && step < kMaxStep) ? step : 0.0;
}

// A width signal is clamped to 0..1; a sample that is not a number keeps the width before it.
inline float signal_width(float sample, float previous) {
    if (std::isnan(sample)) return previous;
    return std::clamp(sample, 0.0f, 1.0f);
}

}  // namespace mote::fan
