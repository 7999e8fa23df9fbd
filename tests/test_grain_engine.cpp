// The grain engine: its two kernels on their own, then the table binding,
// the waiting tables, the common messages and the in-use flags, seen through
// mote.flow~ as the host drives it.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "grain/kernels.h"
#include "grain/tables.h"
#include "grain/voice.h"
#include "grain_fields.h"
#include "mote_test.h"

namespace {

using motetest::HostTest;

// These are doubles because the kernels take their positions in double. Put into a table of
// floats, as one test does, a NaN remains a NaN.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// ---- position wrap ----------------------------------------------------------

TEST(GrainWrap, OrdinaryPositionsLandWhereStepwiseWrappingPutsThem) {
    struct Case {
        double p;
        int32_t frames;
        double expected;
    };
    const Case cases[] = {
        {0.0, 10, 0.0},     {3.5, 10, 3.5},      {9.999, 10, 9.999}, {10.0, 10, 0.0},
        {12.5, 10, 2.5},    {25.0, 10, 5.0},     {-0.5, 10, 9.5},    {-10.0, 10, 0.0},
        {-30.25, 10, 9.75}, {-1e-20, 10, 0.0},  // -1e-20 + 10 rounds to 10, which wraps once more
        {7.0, 1, 0.0},      {-0.25, 1, 0.75},   {1000003.0, 1000, 3.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.p << " in " << c.frames);
        const double w = grain::wrap(c.p, c.frames);
        EXPECT_EQ(w, c.expected);
        // Minus zero equals zero, so the comparison above cannot tell them apart. A plain fmod of
        // -10 by 10 gives -0.0, and the sign check is what would catch it.
        EXPECT_FALSE(std::signbit(w));
    }
}

TEST(GrainWrap, HugeAndNonFinitePositionsStayInsideTheTable) {
    // 2^60 + 256 is 1152921504606847232, which leaves 2 over a multiple of 10.
    EXPECT_EQ(grain::wrap(std::ldexp(1.0, 60) + 256.0, 10), 2.0);
    // At 2^60 neighbouring doubles are 256 apart, so the sum is exact. The remainder of the
    // negative number is -2, which one table length brings to 8.
    EXPECT_EQ(grain::wrap(-std::ldexp(1.0, 60) - 256.0, 10), 8.0);
    EXPECT_EQ(grain::wrap(10.0 * std::ldexp(1.0, 70), 10), 0.0);
    const double wild[] = {1e300, -1e300, std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
                           std::numeric_limits<double>::denorm_min(), -std::numeric_limits<double>::denorm_min()};
    for (double p : wild) {
        SCOPED_TRACE(p);
        // The smallest negative number is the hard one in this list: adding 441 to it rounds to
        // 441 itself, which is already outside the table and must become 0.
        const double w = grain::wrap(p, 441);
        EXPECT_GE(w, 0.0);
        EXPECT_LT(w, 441.0);
    }
    for (double p : {kNaN, kInf, -kInf}) {
        SCOPED_TRACE(p);
        // A remainder of NaN or infinity is NaN and could not be used as an index, so frame 0 is
        // the agreed answer.
        EXPECT_EQ(grain::wrap(p, 441), 0.0);
    }
}

TEST(GrainWrap, ATableWithoutFramesGivesFrameZero) {
    // Zero is only a harmless number here, not a frame that may be read. The block tests below
    // show that a table without frames is refused before any reading.
    for (double p : {0.0, 5.0, -5.0, kNaN, kInf}) EXPECT_EQ(grain::wrap(p, 0), 0.0);
}

// ---- table read ---------------------------------------------------------------

TEST(GrainRead, InterpolatesTowardsTheNextFrameAndTheLastTowardsTheFirst) {
    // Frame 0 holds 100 while the others hold their own index, so a last frame that blends towards
    // anything but the first shows at once: 9.25 gives 31.75. Nearest drops the fraction, so 3.99
    // reads frame 3.
    const std::vector<float> t = {100.f, 1.f, 2.f, 3.f, 4.f, 5.f, 6.f, 7.f, 8.f, 9.f};
    // 0.75 * frame 9 + 0.25 * frame 0
    EXPECT_EQ(grain::Linear::at(t.data(), 10, 9.25), 0.75 * 9.0 + 0.25 * 100.0);
    EXPECT_EQ(grain::Linear::at(t.data(), 10, 2.5), 2.5);
    EXPECT_EQ(grain::Linear::at(t.data(), 10, 0.5), 50.5);
    EXPECT_EQ(grain::Nearest::at(t.data(), 10, 9.25), 9.0);
    EXPECT_EQ(grain::Nearest::at(t.data(), 10, 3.99), 3.0);
    // With a single frame the next frame is the same one, so any fraction returns its value.
    EXPECT_EQ(grain::Linear::at(t.data(), 1, 0.5), 100.0);
}

// A host whose arrays hold each float in a two-float word (Pd's t_word) is
// read in place with a stride of 2: the second float of every word is never
// touched, here a NaN that would show in any result that read it.
TEST(GrainRead, AStridedTableReadsTheFirstFloatOfEachWord) {
    const std::vector<float> packed = {100.f, 1.f, 2.f, 3.f, 4.f, 5.f, 6.f, 7.f, 8.f, 9.f};
    std::vector<float> words;
    for (float v : packed) {
        words.push_back(v);
        words.push_back(kNaN);
    }
    const struct {
        double pos;
        bool interp;
        double want;
    } cases[] = {
        {9.25, true, 0.75 * 9.0 + 0.25 * 100.0}, {2.5, true, 2.5}, {0.5, true, 50.5}, {0.0, true, 100.0},
        {9.25, false, 9.0},  {3.99, false, 3.0},  {0.0, false, 100.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pos << (c.interp ? " interpolated" : " nearest"));
        EXPECT_EQ(grain::read<1>(packed.data(), 10, c.pos, c.interp), c.want);
        // The length passed is 10 in both calls, although this array holds 20 floats: lengths and
        // positions count frames, and the stride matters only when a frame is fetched.
        EXPECT_EQ(grain::read<2>(words.data(), 10, c.pos, c.interp), c.want);
    }
    EXPECT_EQ(mx::kTableStride, 1) << "the stand-in's buffer~ packs its floats";
}

TEST(GrainRead, IntegerPositionsReturnTheFrameExactly) {
    // At a whole position the neighbour has weight 0, so even -1e30 beside 12345.678 must not
    // change a bit of it. Frame 4 checks the same at the end, where the neighbour is frame 0.
    const std::vector<float> t = {0.1f, -0.3f, 1e-7f, 12345.678f, -1e30f};
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(grain::Linear::at(t.data(), 5, double(i)), double(t[size_t(i)]));
        EXPECT_EQ(grain::Nearest::at(t.data(), 5, double(i)), double(t[size_t(i)]));
    }
}

TEST(GrainRead, ArithmeticIsInDoublePrecision) {
    const std::vector<float> t = {0.f, 1.f};
    // Between frames of 0 and 1 the result is the fraction itself. It must be the double 0.1; had
    // it passed through a float on the way, it would equal the value the next line rules out.
    EXPECT_EQ(grain::Linear::at(t.data(), 2, 0.1), 0.1);
    EXPECT_NE(grain::Linear::at(t.data(), 2, 0.1), double(0.1f));
}

// ---- even steps: positions formed side by side --------------------------------------

// Where even_steps says yes, base + j * step is, bit for bit, what adding the
// step one sample at a time gives, for every sample of the run.
int64_t even_mismatches(double p, double step, int k, bool& even) {
    grain::EvenSteps e;
    even = grain::even_steps(p, step, k, e);
    // A refusal counts as no mismatch, so a caller that wants the run formed has to test `even` as
    // well.
    if (!even) return 0;
    int64_t bad = 0;
    double serial = p;
    // The count starts at 1 because p is the position before the first sample. A sound that should
    // begin on frame 0 is therefore given a p of one step below 0.
    for (int j = 1; j <= k; ++j) {
        serial += step;
        const double formed = e.base + double(j) * e.step;
        // Comparing the bytes makes this a test of bits: 0.0 against -0.0 would count as a
        // mismatch here, though == would let it pass.
        if (std::memcmp(&serial, &formed, sizeof serial) != 0) ++bad;
    }
    return bad;
}

TEST(GrainEvenSteps, TheWorkOfAStreamIsFormedSideBySide) {
    // A window from 0 at 20 grains a second, and a sound at pitch 1 between
    // powers of two (where every addition rounds, each the same way).
    const double srInv = double(float(1.0 / 44100.0));
    // The window moves by about 0.464 frames a sample, so 1024 frames last 2205 samples. The first
    // case forms 2204 steps from 0, and its last position is still inside the window.
    const double win = srInv * 1024.0 * 20.0, snd = 44100.0 * srInv;
    struct Case {
        const char* name;
        double p, step;
        int k;
    } cases[] = {
        {"window from its start", 0.0, win, 2204},
        {"sound from frame 0", -snd, snd, 2205},
        {"sound inside [2^17, 2^18): every addition a tie", 140000.0 - snd, snd, 2205},
        {"sound inside [2^18, 2^19)", 300000.0, snd, 64},
        {"backwards inside [2^17, 2^18)", 200000.0, -snd, 2205},
        {"pitch 0.5 inside a binade", 150000.0, 0.5 * snd, 1000},
        {"a still position", 123.25, 0.0, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool even = false;
        EXPECT_EQ(even_mismatches(c.p, c.step, c.k, even), 0);
        // Here a refusal would be a failure: these are the everyday runs, and without this line a
        // kernel that always said no would pass.
        EXPECT_TRUE(even);
    }
}

TEST(GrainEvenSteps, RunsAcrossPowersOfTwoAndTiesFromOddStartsAreFormedOrRefused) {
    const double srInv = double(float(1.0 / 44100.0));
    const double u = std::ldexp(1.0, -35);  // the unit of [2^17, 2^18)
    // Two rows traced in units of u. From 22 above 2^17, a step of -2.5 rounds to -2 ten times and
    // reaches 2; the eleventh addition gives -0.5 exactly, because the unit is half as large below
    // 2^17, where even steps would give 0. From an odd start, 1 + u/2 first rounds up to 1 + u and
    // then adds just 1, so the steps are unequal.
    struct Case {
        const char* name;
        double p, step;
        int k;
    } cases[] = {
        {"rising across 2^17", 131072.0 - 30.0, 44100.0 * srInv, 64},
        {"falling across 2^17", 131072.0 + 30.0, -44100.0 * srInv, 64},
        {"falling onto 2^17, the last addition rounding below it", 131072.0 + 22 * u, -2.5 * u, 11},
        {"rising onto 2^18", 262144.0 - 64.0, 1.0 + u / 2, 64},
        {"a tie from an odd multiple of the unit", 140000.0 + u, 1.0 + u / 2, 64},
        {"a tie from an odd start below the binade", 131072.0 - 1.5 * u, 1.0 + u / 2, 64},
        {"a tie from an odd start below the binade, 3/4", 131072.0 - 1.5 * u, 1.0 + 1.5 * u, 64},
        {"a step of 53 bits from 0", 0.0, 1.0 + std::ldexp(1.0, -52), 1000},
        {"a step below half the unit", 140000.0, u / 4, 64},
        {"a step of exactly half the unit from an odd start", 140000.0 + u, u / 2, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool even = false;
        // Whether the run was formed or refused is left open; what counts is that a formed one
        // matches the serial sums.
        EXPECT_EQ(even_mismatches(c.p, c.step, c.k, even), 0);
    }
    // Random runs near powers of two, with steps of float pitches and rates.
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> pitch(-3.f, 3.f), offset(-300.f, 300.f);
    std::uniform_int_distribution<int> power(1, 20), length(4, 3000), bits(0, 3);
    int64_t bad = 0, formed = 0, runs = 0;
    for (int r = 0; r < 20000; ++r) {
        // The draw picks the kind of step: 0 is pitch 1, 1 a pitch between -3 and 3, and 2 and 3 a
        // thousandth of such a pitch, with 3 also playing a 48 kHz table at 44.1 kHz.
        const int b = bits(rng);
        const double pitchValue = b == 0 ? 1.0 : b == 1 ? double(pitch(rng)) : double(float(pitch(rng) * 0.001f));
        const double step = double(b == 3 ? 48000.f : 44100.f) * srInv * pitchValue;
        // A start on a fine grid (odd multiples of small powers of two), near a power of two.
        const double p = std::ldexp(1.0, power(rng)) + double(offset(rng)) + std::ldexp(double(r % 7), -36 - r % 5);
        bool even = false;
        const int k = length(rng);
        const int64_t m = even_mismatches(p, step, k, even);
        // Only the first failing run is printed, as `bad` is still 0 then. Hexadecimal floats give
        // its position and step without rounding, so the run can be repeated exactly.
        if (m && bad == 0) ADD_FAILURE() << std::hexfloat << p << " " << step << " " << k;
        bad += m;
        formed += even;
        ++runs;
    }
    EXPECT_EQ(bad, 0);
    EXPECT_GT(formed, runs / 4) << "most runs of ordinary steps are formed side by side";
}

// Where a run crosses a power of two, even_count forms every position up to
// it: its count is that of the one-at-a-time positions from the first that
// stay in the first one's binade, and each is base + j * step to the bit.
TEST(GrainEvenSteps, ARunUpToAPowerOfTwoFormsEveryPositionBeforeIt) {
    const double srInv = double(float(1.0 / 44100.0));
    struct Case {
        const char* name;
        double p, step;
    } cases[] = {
        {"a window of a 49 ms grain below 128", 100.0, 1024.0 / (44100.0 * 0.049)},
        {"a window of a 49.9 ms grain below 512", 480.0, 1024.0 / (44100.0 * 0.0499)},
        {"a sound at pitch 1.37 below 2048", 1990.0, 1.37 * 44100.0 * srInv},
        {"a sound falling at pitch 1.11 onto 2048", 2100.0, -1.11 * 44100.0 * srInv},
        {"a window of a 49 ms grain just below 256", 250.0, 1024.0 / (44100.0 * 0.049)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The judge: the positions added one by one while they keep the first one's exponent.
        std::vector<double> serial;
        const int e = std::ilogb(c.p + c.step);
        for (double q = c.p + c.step; std::ilogb(q) == e && q != std::ldexp(1.0, e); q += c.step) serial.push_back(q);
        ASSERT_GE(serial.size(), 4u);
        grain::EvenSteps even;
        const int k = int(serial.size()) + 50;
        ASSERT_EQ(grain::even_count(c.p, c.step, k, even), int(serial.size()));
        for (size_t j = 0; j < serial.size(); ++j) {
            const double formed = even.base + double(j + 1) * even.step;
            EXPECT_EQ(std::memcmp(&formed, &serial[j], sizeof formed), 0) << "position " << j + 1;
        }
        // Rising positions take the cheap count at a plan's edges: the same count, the same positions.
        if (c.step > 0.0) {
            grain::EvenSteps rising;
            ASSERT_EQ(grain::rising_binade_count(c.p, c.step, k, rising), int(serial.size()));
            for (size_t j = 0; j < serial.size(); ++j) {
                const double formed = rising.base + double(j + 1) * rising.step;
                EXPECT_EQ(std::memcmp(&formed, &serial[j], sizeof formed), 0) << "rising position " << j + 1;
            }
        }
    }
    // Steps of a few bits whose last position before the edge lies whole steps
    // from it (100.5, 101, ..., 127.5, then 128): the cheap count stops short of it.
    {
        grain::EvenSteps rising;
        EXPECT_EQ(grain::rising_binade_count(100.0, 0.5, 1000, rising), 55);
        EXPECT_EQ(grain::rising_binade_count(100.0, 0.5, 20, rising), 20) << "at most the count asked for";
        EXPECT_EQ(grain::rising_binade_count(126.0, 0.5, 1000, rising), 0) << "fewer than a run's shortest";
    }
    // Random runs towards powers of two: each position even_count forms is
    // the one-at-a-time one, and a run it cuts short stops at the binade's edge.
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uniform_int_distribution<int> power(1, 20), length(4, 3000);
    int64_t wrong = 0, shortOfEdge = 0, cut = 0, risingWrong = 0, risingShort = 0, risingFormed = 0;
    for (int r = 0; r < 20000; ++r) {
        const double edge = std::ldexp(1.0, power(rng)), step = (r % 2 ? 1.0 : -1.0) * (0.05 + 3.0 * unit(rng));
        const double p = edge - step * (2.0 + 60.0 * unit(rng));
        if (!(p > 0.0)) continue;
        const int k = length(rng);
        grain::EvenSteps even;
        const int m = grain::even_count(p, step, k, even);
        double q = p;
        for (int j = 1; j <= m; ++j) {
            q += step;
            const double formed = even.base + double(j) * even.step;
            if (std::memcmp(&formed, &q, sizeof q) != 0) ++wrong;
        }
        if (m > 0 && m < k) {
            ++cut;
            const double next = q + step, first = p + step;
            if (std::ilogb(next) == std::ilogb(first) && next != std::ldexp(1.0, std::ilogb(first))) ++shortOfEdge;
        }
        if (step > 0.0) {
            const int mr = grain::rising_binade_count(p, step, k, even);
            q = p;
            for (int j = 1; j <= mr; ++j) {
                q += step;
                const double formed = even.base + double(j) * even.step;
                if (std::memcmp(&formed, &q, sizeof q) != 0) ++risingWrong;
            }
            if (mr > 0 && mr < k && std::ilogb(q + step) == std::ilogb(p + step)) ++risingShort;
            risingFormed += mr > 0;
        }
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(shortOfEdge, 0);
    EXPECT_GT(cut, 5000);
    EXPECT_EQ(risingWrong, 0);
    EXPECT_EQ(risingShort, 0) << "the cheap count stops at the binade's edge";
    EXPECT_GT(risingFormed, 5000);
}

// ---- run lengths ----------------------------------------------------------------------

// A run's every position stays inside its range, and the run ends no more
// than three samples before the first position that would leave it.
TEST(GrainRunLength, ARunStaysInsideItsRangeAndEndsNearItsEdge) {
    std::mt19937 rng(9);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uniform_int_distribution<int> power(-20, 30);
    int64_t outside = 0, early = 0, runs = 0;
    for (int r = 0; r < 20000; ++r) {
        // The upper edge lies between 2 and 2^31, and every third range begins at 10. Ranges that
        // come out empty are skipped by the next line, which is why the number of runs is checked
        // at the end.
        const double hi = std::ldexp(1.0, 1 + (r % 30)) * (1.0 + unit(rng)), lo = r % 3 == 0 ? 10.0 : 0.0;
        if (hi <= lo) continue;
        const double p = lo + (hi - lo) * unit(rng);
        const double step = (r % 2 ? -1.0 : 1.0) * std::ldexp(unit(rng), power(rng));
        // The limit stays between 4 and 3003, as a block of 3 samples gets no run at all, which is
        // checked separately below.
        const int most = 4 + r % 3000;
        // The kernel predicts the length from p and step alone; the loop after it finds the true
        // one by adding step after step, with the same rounding a serial reader would have.
        const int n = grain::steps_inside(p, step, lo, hi, most);
        double q = p;
        int reach = 0;  // the samples before the first position outside, up to `most`
        for (; reach < most; ++reach) {
            q += step;
            if (!(q >= lo && q < hi)) break;
            if (reach < n && !(q >= lo && q < hi)) ++outside;
        }
        // Promising more samples than the serial walk allows is the dangerous side, since the
        // samples of a run would then be read outside the table, so no slack is given here.
        if (n > reach) ++outside;
        if (n < reach - 3 && n < most) ++early;
        ++runs;
    }
    EXPECT_EQ(outside, 0);
    EXPECT_EQ(early, 0);
    EXPECT_GT(runs, 10000);
    // Not finite, outside, or too short a block: no run.
    EXPECT_EQ(grain::steps_inside(kNaN, 1.0, 0.0, 100.0, 64), 0);
    EXPECT_EQ(grain::steps_inside(5.0, kInf, 0.0, 100.0, 64), 0);
    EXPECT_EQ(grain::steps_inside(5.0, kNaN, 0.0, 100.0, 64), 0);
    // The upper edge is not part of the range. A position of 100 is already outside, even though
    // the next step would lead to 99.
    EXPECT_EQ(grain::steps_inside(100.0, -1.0, 0.0, 100.0, 64), 0);
    EXPECT_EQ(grain::steps_inside(5.0, 1.0, 0.0, 100.0, 3), 0);
    // A still position never leaves the range, so the run takes the whole block.
    EXPECT_EQ(grain::steps_inside(5.0, 0.0, 0.0, 100.0, 64), 64);
}

// ---- runs: four positions at a time against one at a time ----------------------------

// A run's samples, the same to the bit however it reads: one position at a
// time from packed floats (the judge), and through grain::run (four at a
// time where the machine has AVX2, by the shape of the run's frames) from
// packed floats and from two-float words, as Pd's arrays hold them. The
// second float of each word is a NaN that would show in any sample that read it.
template <class S, class W>
std::vector<float> run_samples(const std::vector<float>& sound, const std::vector<float>& window, grain::Voice v,
                               int k, bool wide) {
    std::vector<float> out(size_t(k), -1.f);
    const int32_t sf = int32_t(sound.size()) / S::stride, wf = int32_t(window.size()) / W::stride;
    if (wide) {
        // A plan for these k samples alone: formed only if it holds for all of them.
        grain::Plan plan;
        plan.decide<S, W>(v, k, sf, wf);
        if (plan.left < k) {
            plan.formed = false;
            plan.kernel = nullptr;
        }
        grain::run<S, W>(sound.data(), window.data(), v, out.data(), k, sf, wf, plan);
    } else
        grain::run_narrow<S, W>(sound.data(), window.data(), v, out.data(), k);
    return out;
}

std::vector<float> in_words(const std::vector<float>& packed) {
    std::vector<float> words;
    for (float f : packed) {
        words.push_back(f);
        words.push_back(kNaN);
    }
    return words;
}

// A voice with its sound and window at these positions and steps.
grain::Voice voice_at(double sndPos, double sndStep, int16_t reverse, double winPos, double winStep) {
    grain::Voice v;
    v.sndPos = sndPos;
    v.sndStep = sndStep;
    v.reverse = reverse;
    v.winPos = winPos;
    v.winStep = winStep;
    return v;
}

// A sound of two sines over 4000 frames and a 1024-point Hann window, as
// packed floats and in Pd's two-float words.
struct RunTables {
    std::vector<float> sound = std::vector<float>(4000), window = std::vector<float>(1024);
    std::vector<float> soundWords, windowWords;
    RunTables() {
        for (size_t i = 0; i < sound.size(); ++i)
            sound[i] = float(std::sin(0.01 * double(i)) + 0.3 * std::sin(0.173 * double(i)));
        for (size_t i = 0; i < window.size(); ++i)
            window[i] = float(0.5 - 0.5 * std::cos(6.283185307179586 * double(i) / 1024.0));
        soundWords = in_words(sound);
        windowWords = in_words(window);
    }
};

TEST(GrainRuns, EveryShapeOfRunGivesTheOneAtATimeSamplesFromPackedFloatsAndFromWords) {
    grain::choose_kernels();
    const RunTables tables;
    const auto& [sound, window, soundWords, windowWords] = tables;
    const double srInv = double(float(1.0 / 44100.0)), hann = srInv * 1024.0 * 20.0;
    struct Case {
        const char* name;
        double sndPos, sndStep;
        int16_t reverse;
        double winPos, winStep;
        int k;
    } cases[] = {
        {"consecutive frames up, near window frames", 99.0, 1.0, 0, 0.0, hann, 61},
        {"consecutive frames up at pitch 0.75", 1000.25, 0.75, 0, 3.0, hann, 64},
        {"consecutive frames down", 3000.0, 1.0, 1, 10.0, hann, 64},
        {"near frames up", 500.0, 0.4, 0, 0.0, hann, 63},
        {"near frames down", 500.0, 0.3, 1, 900.0, -hann, 64},
        {"any frames, both tables", 10.0, 2.5, 0, 0.0, 3.0, 64},
        {"any frames down, a sound step off the float grid", 3500.0, 1.7 * srInv * 44100.0, 1, 5.0, 1.9, 57},
        {"near frames at the table's start", 0.0, 0.25, 0, 0.0, 0.5, 64},
        {"a still sound", 123.5, 0.0, 0, 0.0, hann, 64},
        {"close frames up to both tables' last frames", 3960.0, 0.6, 0, 1000.0, hann, 48},
        {"close frames down to both tables' first frames", 27.0, 0.5, 1, 18.75, -hann, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const grain::Voice v = voice_at(c.sndPos, c.sndStep, c.reverse, c.winPos, c.winStep);
        using P1 = grain::LinearRead<1>;
        using P2 = grain::LinearRead<2>;
        const std::vector<float> judge = run_samples<P1, P1>(sound, window, v, c.k, false);
        ASSERT_NE(judge.front(), -1.f);
        const auto same = [&](const std::vector<float>& got) {
            return std::memcmp(got.data(), judge.data(), judge.size() * sizeof(float)) == 0;
        };
        EXPECT_TRUE(same(run_samples<P1, P1>(sound, window, v, c.k, true))) << "packed";
        EXPECT_TRUE(same(run_samples<P2, P2>(soundWords, windowWords, v, c.k, false))) << "words, one at a time";
        EXPECT_TRUE(same(run_samples<P2, P2>(soundWords, windowWords, v, c.k, true))) << "words";
        EXPECT_TRUE(same(run_samples<P2, P1>(soundWords, window, v, c.k, true))) << "sound in words";
        EXPECT_TRUE(same(run_samples<P1, P2>(sound, windowWords, v, c.k, true))) << "window in words";
        // The nearest reads, in words and packed, agree too.
        using N1 = grain::NearestRead<1>;
        using N2 = grain::NearestRead<2>;
        const std::vector<float> nearest = run_samples<N1, P1>(sound, window, v, c.k, false);
        const std::vector<float> nearestWords = run_samples<N2, P2>(soundWords, windowWords, v, c.k, true);
        EXPECT_EQ(nearestWords, nearest);
    }
}

// ---- plans: a grain's runs decided once, played block by block ------------------------

// Samples [0, n) of a voice as a player plays them: blocks of `block`, each
// sample taken by a run where the plan gives one, else one at a time.
// `planned` counts the samples the runs played.
// `tally`, where given, counts the plans made and the samples their runs
// played with steps added one by one.
struct PlanTally {
    int plans = 0;
    int64_t added = 0;
};

template <class S, class W>
std::vector<float> planned_samples(const std::vector<float>& sound, const std::vector<float>& window, grain::Voice v,
                                   int n, int block, bool wide, int64_t& planned, PlanTally* tally = nullptr,
                                   grain::Voice* last = nullptr) {
    const int32_t sf = int32_t(sound.size()) / S::stride, wf = int32_t(window.size()) / W::stride;
    std::vector<float> out(size_t(n), -1.f);
    const bool wasWide = grain::wide_runs();
    grain::wide_runs() = wide && wasWide;
    grain::Plan plan;
    for (int b0 = 0; b0 < n; b0 += block) {
        const int end = std::min(n, b0 + block);
        for (int i = b0; i < end;) {
            const bool fresh = !plan.serves<S, W>(v, sf, wf);
            if (const int k = plan.steps<S, W>(v, sf, wf, 0.0, end - i)) {
                if (tally && fresh) ++tally->plans;
                // A plan that goes on formed past its window's added steps adds only those (winLeft).
                if (tally && !plan.formed) tally->added += std::min(k, plan.winLeft);
                grain::run<S, W>(sound.data(), window.data(), v, out.data() + i, k, sf, wf, plan);
                i += k;
                planned += k;
            } else {
                grain::run_narrow<S, W>(sound.data(), window.data(), v, out.data() + i, 1);
                ++i;
            }
        }
    }
    grain::wide_runs() = wasWide;
    if (last) *last = v;
    return out;
}

// The samples a voice can step with both positions inside [0, frames - 1).
int inside_samples(double p, double step, int32_t frames) {
    return int(std::floor((step > 0.0 ? double(frames - 1) - p : p) / std::fabs(step))) - 2;
}

TEST(GrainPlans, BlockByBlockRunsGiveTheOneAtATimeSamplesUpToTheTablesEnds) {
    grain::choose_kernels();
    const RunTables tables;
    const auto& [sound, window, soundWords, windowWords] = tables;
    const double srInv = double(float(1.0 / 44100.0)), hann = srInv * 1024.0 * 20.0, unity = 44100.0 * srInv;
    struct Case {
        const char* name;
        double sndPos, sndStep;
        int16_t reverse;
        double winPos, winStep;
    } cases[] = {
        {"a stream at pitch 1: a step just below 1 from a whole frame", 99.0, unity, 0, 0.0, hann},
        {"pitch 1.5 under a window of step 0.9", 10.25, 1.5, 0, 0.0, 0.9},
        {"backwards at pitch 1.3", 3990.0, 1.3 * unity, 1, 0.0, hann},
        {"pitch 0.3 under a falling window", 500.0, 0.3, 0, 1020.0, -hann},
        {"a step of 2.5 under a window of step 1.9", 3.0, 2.5, 0, 0.0, 1.9},
        {"across 2048 at a pitch off the float grid", 1900.0, 1.37 * unity, 0, 0.0, 0.7},
        {"down across 2048 and 1024", 3000.0, 1.11 * unity, 1, 1022.0, -1.3},
        {"a still sound near the table's end", 3996.5, 0.0, 0, 0.0, hann},
        {"a window from 0 at a length's quotient, four added steps a read", 99.0, unity, 0, 0.0, 1024.0 / 2161.0},
        {"a window from 0 by a step just below 2", 40.0, 1.5, 0, 0.0, 1.98},
        {"a window falling to 0 at a length's quotient", 3000.0, 1.0, 1, 60.0, -1024.0 / 2161.0},
        {"a window from 0 under a sound in tiny steps", 700.0, 0x1p-12, 0, 0.0, 1024.0 / 2205.0},
    };
    using P1 = grain::LinearRead<1>;
    using P2 = grain::LinearRead<2>;
    for (const Case& c : cases) {
        const grain::Voice v = voice_at(c.sndPos, c.sndStep, c.reverse, c.winPos, c.winStep);
        const int n = std::min(c.sndStep == 0.0 ? 100000 : inside_samples(c.sndPos, v.snd_delta(), 4000),
                               inside_samples(c.winPos, c.winStep, 1024));
        ASSERT_GT(n, 100) << c.name;
        std::vector<float> judge(size_t(n), -1.f);
        grain::Voice j = v;
        grain::run_narrow<P1, P1>(sound.data(), window.data(), j, judge.data(), n);
        for (const int block : {64, 37, 1024, 5}) {
            for (const bool wide : {true, false}) {
                SCOPED_TRACE(testing::Message() << c.name << ", block " << block << (wide ? "" : ", one at a time"));
                int64_t planned = 0;
                const auto same = [&](const std::vector<float>& got) {
                    return std::memcmp(got.data(), judge.data(), judge.size() * sizeof(float)) == 0;
                };
                grain::Voice last;
                EXPECT_TRUE(same(planned_samples<P1, P1>(sound, window, v, n, block, wide, planned, nullptr, &last)))
                    << "packed";
                EXPECT_EQ(std::bit_cast<uint64_t>(last.winPos), std::bit_cast<uint64_t>(j.winPos)) << "the window's position";
                EXPECT_EQ(std::bit_cast<uint64_t>(last.sndPos), std::bit_cast<uint64_t>(j.sndPos)) << "the sound's position";
                if (block >= 37) {
                    EXPECT_GE(planned * 10, int64_t(n) * 9) << "runs play nearly every sample";
                }
                EXPECT_TRUE(same(planned_samples<P2, P2>(soundWords, windowWords, v, n, block, wide, planned))) << "words";
                EXPECT_TRUE(same(planned_samples<P1, P2>(sound, windowWords, v, n, block, wide, planned)))
                    << "window in words";
            }
        }
    }
}

// A triggered player's window rises from 0 through every power of two to its
// end. Its steps are added one by one only until they reach the first binade
// that holds enough of them for a formed run; from there one plan takes the
// window through every binade to its end, its positions formed anew at each
// edge, unless the rounded step of a binade is one its read cannot take.
TEST(GrainPlans, AWindowRisingThroughPowersOfTwoTakesOnePlanAcrossItsBinades) {
    grain::choose_kernels();
    std::vector<float> sound(4000), window(1024);
    for (size_t i = 0; i < sound.size(); ++i) sound[i] = float(std::sin(0.01 * double(i)));
    for (size_t i = 0; i < window.size(); ++i) window[i] = float(0.5 - 0.5 * std::cos(6.283185307179586 * double(i) / 1024.0));
    using P1 = grain::LinearRead<1>;
    struct Case {
        const char* name;
        double lengthMs, sndStep;
        bool soundEdges;  // whether the sound's powers of two end plans too (a step of many bits)
        double winStep;   // where not 0, the window's step instead of the length's
    } cases[] = {
        {"49 ms at pitch 1", 49.0, 1.0, false, 0.0},
        {"49.9 ms at pitch 1", 49.9, 1.0, false, 0.0},
        {"30 ms at pitch 1.37", 30.0, 1.37 * 44100.0 * double(float(1.0 / 44100.0)), true, 0.0},
        // Rounded in [32, 64) to at most 6/7, the widest step of eight positions a
        // load, and in [64, 128) and [512, 1024) to above it: there the plan ends.
        {"a window step of 6/7 at pitch 1", 0.0, 1.0, false, grain::kEightStep},
    };
    for (const Case& c : cases) {
        grain::Voice v;
        v.sndPos = 99.0;
        v.sndStep = c.sndStep;
        v.winStep = c.winStep != 0.0 ? c.winStep : 1024.0 / (44100.0 * c.lengthMs * 0.001);
        v.winPos = 0.0;
        const int n = std::min(inside_samples(v.sndPos, v.sndStep, 4000), inside_samples(0.0, v.winStep, 1024));
        // The first binade with room for a formed run, and the binades from it to the window's end.
        double roomy = 1.0;
        while (roomy < double(grain::Plan::kFormedRun) * v.winStep) roomy *= 2.0;
        int binades = 0, soundEdges = 0;
        for (double edge = roomy; edge < 1024.0; edge *= 2.0) ++binades;
        for (double edge = 128.0; c.soundEdges && edge < v.sndPos + double(n) * v.sndStep; edge *= 2.0) ++soundEdges;
        std::vector<float> judge(size_t(n), -1.f);
        grain::Voice j = v;
        grain::run_narrow<P1, P1>(sound.data(), window.data(), j, judge.data(), n);
        for (const int block : {64, 37}) {
            SCOPED_TRACE(testing::Message() << c.name << ", block " << block);
            int64_t planned = 0;
            PlanTally tally;
            grain::Voice last;
            const std::vector<float> got =
                planned_samples<P1, P1>(sound, window, v, n, block, true, planned, &tally, &last);
            EXPECT_EQ(std::memcmp(got.data(), judge.data(), judge.size() * sizeof(float)), 0);
            EXPECT_EQ(std::bit_cast<uint64_t>(last.winPos), std::bit_cast<uint64_t>(j.winPos)) << "the window's position";
            EXPECT_EQ(std::bit_cast<uint64_t>(last.sndPos), std::bit_cast<uint64_t>(j.sndPos)) << "the sound's position";
            // Besides one at each of the sound's edges (two where the window's next one comes
            // soon after), and, where a binade's rounded step ends it, one a binade: one before
            // the window's first roomy binade, one for the last samples before the table's end,
            // one where a block's end leaves a plan fewer samples than a run.
            const int readEnds = c.winStep != 0.0 ? binades : 0;
            EXPECT_LE(tally.plans, readEnds + 2 * soundEdges + 3);
            // Where the machine has AVX2, the plan made at the grain's first sample
            // takes the window's added steps and goes on across its binades to the end.
            if (grain::wide_runs() && readEnds == 0 && soundEdges == 0) {
                EXPECT_EQ(tally.plans, 1) << "one plan from the first sample to the table's end";
            }
            if (c.winStep != 0.0 && grain::wide_runs()) {
                EXPECT_GE(tally.plans, 2) << "the plan ends where a binade's step is too wide for its read";
            }
            EXPECT_LE(tally.added, int64_t(std::ceil(roomy / v.winStep)) + grain::kShortestRun * (1 + soundEdges) +
                                       readEnds * grain::Plan::kFormedRun)
                << "steps added one by one only before the first roomy binade, a run's worth past a sound's edge "
                   "and fewer than a formed run's where a plan ended inside a binade";
        }
    }
}

// A plan serves only the voice, tables and reads it was made for: any other
// gets a new one, whose runs stay inside the tables as they are now.
TEST(GrainPlans, AnotherTableLengthPositionOrReadMakesANewPlan) {
    using P1 = grain::LinearRead<1>;
    using N1 = grain::NearestRead<1>;
    grain::Voice v;
    v.sndPos = 100.0;
    v.sndStep = 1.0;
    v.winPos = 0.0;
    v.winStep = 0.5;
    const auto changed = [&](auto edit) {
        grain::Voice m = v;
        edit(m);
        return m;
    };
    struct Case {
        const char* name;
        grain::Voice v;
        int32_t sf, wf;
        bool nearest;
    } cases[] = {
        {"a shorter sound", v, 300, 1024, false},
        {"a shorter window", v, 4000, 200, false},
        {"the sound moved near its end", changed([](grain::Voice& m) { m.sndPos = 3900.0; }), 4000, 1024, false},
        {"a faster window", changed([](grain::Voice& m) { m.winStep = 3.0; }), 4000, 1024, false},
        {"backwards", changed([](grain::Voice& m) { m.reverse = 1; }), 4000, 1024, false},
        {"nearest reads, to the window's very end", changed([](grain::Voice& m) { m.winPos = 1000.0; }), 4000, 1024, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        grain::Plan plan;
        const int before = plan.steps<P1, P1>(v, 4000, 1024, 0.0, 1 << 20);
        const int after = c.nearest ? plan.steps<P1, N1>(c.v, c.sf, c.wf, 0.0, 1 << 20)
                                    : plan.steps<P1, P1>(c.v, c.sf, c.wf, 0.0, 1 << 20);
        const int room = c.nearest ? grain::free_steps<P1, N1>(c.v, c.sf, c.wf, 0.0, 1 << 20)
                                   : grain::free_steps<P1, P1>(c.v, c.sf, c.wf, 0.0, 1 << 20);
        ASSERT_GT(room, 0);
        EXPECT_GT(after, 0);
        EXPECT_LE(after, room);
        if (!c.nearest) {
            EXPECT_GT(before, room) << "the old plan would have run past the change";
        }
        EXPECT_NE(before, after);
    }
}

// ---- block protocol and table swap, on a record of the common fields ----------------

class GrainTables : public testing::Test {
protected:
    // The second argument of each record is its in-use flag. The window starts with 1 and the
    // sound with 0, so the tests can tell a flag put back to its earlier value from one that is
    // merely cleared. The two interpolation switches differ as well, to show a mix-up between
    // them.
    void SetUp() override {
        a = motetest::table_record(aData, 0);
        b = motetest::table_record(bData, 0);
        w = motetest::table_record(wData, 1);
        x.sndTable.store(&a);
        x.winTable.store(&w);
        x.sndInterp.store(1);
        x.winInterp.store(0);
    }
    // Tables that exist only as records: the block protocol reads nothing else.
    std::vector<float> aData = std::vector<float>(8, 1.f);
    std::vector<float> bData = std::vector<float>(5, 2.f);
    std::vector<float> wData = std::vector<float>(4, 3.f);
    mx::Buffer a{}, b{}, w{};
    motetest::GrainFields x{};
};

TEST_F(GrainTables, ABlockHoldsBothTablesAndPutsTheirFlagsBack) {
    {
        grain::Hold h(x);
        ASSERT_TRUE(h);
        EXPECT_EQ(a.inUse, 1);
        EXPECT_EQ(w.inUse, 1);
        EXPECT_EQ(h.sound().data, aData.data());
        EXPECT_EQ(h.sound().frames, 8);
        EXPECT_EQ(h.window().frames, 4);
        EXPECT_TRUE(grain::interpolation(x).sound);
        EXPECT_FALSE(grain::interpolation(x).window);
    }
    EXPECT_EQ(a.inUse, 0);
    EXPECT_EQ(w.inUse, 1);
}

TEST_F(GrainTables, ABlockWithoutReadableTablesHoldsNothing) {
    const auto silent = [&](auto&& spoil) {
        // The set-up runs again before every spoiling, so each of the six cases has exactly one
        // thing wrong with it.
        SetUp();
        spoil();
        {
            grain::Hold h(x);
            EXPECT_FALSE(h);
            // The sound table is intact in some of these cases and must still not stay marked: a
            // block has either both tables or none.
            EXPECT_EQ(a.inUse, 0);
            EXPECT_EQ(w.inUse, 1);
        }
        EXPECT_EQ(a.inUse, 0);
        EXPECT_EQ(w.inUse, 1);
    };
    silent([&] { x.sndTable.store(nullptr); });
    silent([&] { x.winTable.store(nullptr); });
    silent([&] { a.valid = 0; });
    silent([&] { w.valid = 0; });
    silent([&] { a.frames = 0; });
    silent([&] { w.samples = nullptr; });
}

TEST_F(GrainTables, AnUnreadableTableGivesWayToTheOneWaiting) {
    // With the sound invalid and another one waiting, the hold takes the waiting one as it is
    // built, without a call to swap, and empties the waiting slot.
    a.valid = 0;
    x.sndPending.store(&b);
    {
        grain::Hold h(x);
        ASSERT_TRUE(h);
        EXPECT_EQ(x.sndTable.load(), &b);
        EXPECT_EQ(x.sndPending.load(), nullptr);
        EXPECT_EQ(h.sound().data, bData.data());
    }
    EXPECT_EQ(b.inUse, 0);
    EXPECT_EQ(a.inUse, 0);
}

TEST_F(GrainTables, ASwapThatReleasesNowReadsTheNewTableAtOnce) {
    {
        grain::Hold h(x);
        ASSERT_TRUE(h);
        x.sndPending.store(&b);
        x.reverse.store(1);
        int16_t reverse = 0;
        ASSERT_TRUE(h.swap(reverse));
        EXPECT_EQ(reverse, 1);
        EXPECT_EQ(x.sndTable.load(), &b);
        EXPECT_EQ(x.sndPending.load(), nullptr);
        // The old table is let go inside the block, not at its end. From here on the block may
        // read the new table only.
        EXPECT_EQ(a.inUse, 0);
        EXPECT_EQ(b.inUse, 1);
        EXPECT_EQ(w.inUse, 1);
        EXPECT_EQ(h.sound().data, bData.data());
        EXPECT_EQ(h.sound().frames, 5);
    }
    EXPECT_EQ(b.inUse, 0);
    EXPECT_EQ(w.inUse, 1);
}

TEST_F(GrainTables, ASwapThatReleasesAtBlockEndKeepsReadingAndHoldingTheOldTable) {
    std::vector<float> cData(3, 4.f);
    mx::Buffer c = motetest::table_record(cData, 0);
    {
        grain::Hold h(x, grain::Release::atBlockEnd);
        ASSERT_TRUE(h);
        x.sndPending.store(&b);
        int16_t reverse = 0;
        ASSERT_TRUE(h.swap(reverse));
        EXPECT_EQ(x.sndTable.load(), &b);
        EXPECT_EQ(grain::sound_table(x), &b);
        EXPECT_EQ(a.inUse, 1);
        EXPECT_EQ(h.sound().data, aData.data());
        EXPECT_EQ(h.sound().frames, 8);
        // A second swap in the same block changes nothing that the block holds.
        x.sndPending.store(&c);
        ASSERT_TRUE(h.swap(reverse));
        EXPECT_EQ(grain::sound_table(x), &c);
    }
    EXPECT_EQ(a.inUse, 0);
    EXPECT_EQ(b.inUse, 0);
    EXPECT_EQ(c.inUse, 0);
    EXPECT_EQ(w.inUse, 1);
    // The next block reads the table now in use.
    grain::Hold next(x);
    ASSERT_TRUE(next);
    EXPECT_EQ(next.sound().data, cData.data());
}

TEST_F(GrainTables, ASwapWithNothingWaitingOnlyTakesTheDirection) {
    {
        grain::Hold h(x);
        ASSERT_TRUE(h);
        x.reverse.store(1);
        int16_t reverse = 0;
        // True means that the block can go on reading, not that a table was exchanged.
        ASSERT_TRUE(h.swap(reverse));
        EXPECT_EQ(reverse, 1);
        EXPECT_EQ(a.inUse, 1);
        EXPECT_EQ(h.sound().data, aData.data());
    }
    EXPECT_EQ(a.inUse, 0);
}

TEST_F(GrainTables, ASwapToAnUnreadableTableHoldsNothing) {
    {
        grain::Hold h(x);
        ASSERT_TRUE(h);
        b.frames = 0;
        x.winPending.store(&b);
        int16_t reverse = 0;
        // The unreadable window is taken all the same and stays the object's table. The hold gives
        // up both tables at once, so the sound returns to 0 and the old window to 1 before the
        // block ends.
        EXPECT_FALSE(h.swap(reverse));
        EXPECT_FALSE(h);
        EXPECT_EQ(x.winTable.load(), &b);
        EXPECT_EQ(h.sound().data, nullptr);
        EXPECT_EQ(a.inUse, 0);
        EXPECT_EQ(w.inUse, 1);
        EXPECT_EQ(b.inUse, 0);
    }
    EXPECT_EQ(a.inUse, 0);
    EXPECT_EQ(w.inUse, 1);
}

// ---- through the host -----------------------------------------------------------

// Rate 8192: 1/rate is exact in a float, so steps and positions come out exact.
constexpr double kRate = 8192;

// The sound is a ramp (value = frame index + base) and the window is flat 1.0,
// so each output sample is the sound position that was read.
class GrainEngine : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        // The ramp begins at 1000, so that frame 0 cannot be mistaken for silence. The table has
        // the rate of the run, which makes pitch 1 exactly one frame a sample.
        snd = table("snd", motetest::ramp(2048, 1000.f, 1.f), float(kRate));
        win = table("win", std::vector<float>(64, 1.f), float(kRate));
    }
    mx::Object* player(const char* s = "snd", const char* w = "win") {
        return make("mote.flow~", {mx::rt::a_sym(s), mx::rt::a_sym(w)});
    }
    static void msg(mx::Object* x, const char* sel, const std::vector<mx::Atom>& args = {}) {
        mx::rt::send(x, 0, sel, args);
    }
    static void sym(mx::Object* x, const char* sel, const char* name) { msg(x, sel, {mx::rt::a_sym(name)}); }
    static void num(mx::Object* x, const char* sel, int32_t v) { msg(x, sel, {mx::rt::a_int(v)}); }

    mx::Buffer* snd = nullptr;
    mx::Buffer* win = nullptr;
};

// At 20 Hz and rate 8192 a 64-frame window gives grains of 410 samples.
constexpr int kGrain = 410;

TEST_F(GrainEngine, BindingFailuresComplainAndKeepTheTablesInUse) {
    table("stereo", std::vector<float>(32, 5.f), float(kRate), 2);
    // Two names that exist but lead to something else: one to a symbol, the other to an object of
    // another class. A name with something bound to it is thus not enough to be accepted as a
    // buffer~.
    mx::gensym("marker")->thing = mx::gensym("some marker");
    mx::gensym("other")->thing = mx::rt::feed({1.f});
    struct Case {
        const char* sel;
        const char* name;
        const char* line;
    };
    const Case cases[] = {
        {"setSound", "nosuch", "error: mote.flow~: no buffer~ * nosuch * found"},
        {"setWin", "nosuch", "error: mote.flow~: no buffer~ > nosuch < found"},
        {"setSound", "marker", "error: mote.flow~: no buffer~ * marker * found"},
        {"setWin", "marker", "error: mote.flow~: no buffer~ > marker < found"},
        {"setSound", "other", "error: mote.flow~: no buffer~ * other * found"},
        {"setWin", "other", "error: mote.flow~: no buffer~ > other < found"},
        {"setSound", "stereo", "error: mote.flow~: buffer~ > stereo < must be mono"},
        {"setWin", "stereo", "error: mote.flow~: buffer~ > stereo < must be mono"},
    };
    std::vector<mx::Object*> players;
    std::vector<motetest::Probe*> probes;
    for (size_t i = 0; i < std::size(cases); ++i) {
        players.push_back(player());
        probes.push_back(&probe(players.back(), 0));
    }
    start(kRate, 64);
    run(1);
    for (size_t i = 0; i < std::size(cases); ++i) {
        // Clearing before every message makes the comparison cover the whole console, so a second,
        // unwanted line would fail too.
        clear_console();
        sym(players[i], cases[i].sel, cases[i].name);
        EXPECT_EQ(console(), std::vector<std::string>{cases[i].line});
    }
    run(8);
    // Each stream goes on over the same tables, across the next grain start.
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(testing::Message() << cases[i].sel << " " << cases[i].name);
        // Nine blocks are 576 samples, so the next grain start at 410 is included. That is where a
        // wrongly accepted table would be taken up.
        for (int k = 0; k < 9 * 64; ++k)
            ASSERT_EQ(probes[i]->samples[size_t(k)], 1000.f + float(k % kGrain)) << "sample " << k;
    }
}

TEST_F(GrainEngine, TheDspBindingComplainsWithTheCreationNames) {
    mx::Object* x = player("nos", "now");
    motetest::Probe& p = probe(x, 0);
    start(kRate, 64);
    // The complaints are looked for only after the start, because that is when the names given at
    // creation are bound to tables.
    EXPECT_TRUE(console_has("error: mote.flow~: no buffer~ * nos * found"));
    EXPECT_TRUE(console_has("error: mote.flow~: no buffer~ > now < found"));
    run(2);
    for (float v : p.samples) ASSERT_EQ(v, 0.0f);
}

TEST_F(GrainEngine, OfTwoTablesBoundBeforeTheNextGrainTheSecondIsTaken) {
    table("second", motetest::ramp(2048, 2000.f, 1.f), float(kRate));
    table("third", motetest::ramp(2048, 3000.f, 1.f), float(kRate));
    mx::Object* x = player();
    motetest::Probe& p = probe(x, 0);
    start(kRate, 64);
    run(1);
    sym(x, "setSound", "second");
    sym(x, "setSound", "third");
    run(12);
    for (int k = 0; k < 12 * 64; ++k) {
        // The first grain plays out on its old table although the messages came at sample 64. From
        // 410 the values begin at 3000, and none near 2000 may appear, because the later binding
        // replaces the waiting one.
        const float expected = k < kGrain ? 1000.f + float(k) : 3000.f + float(k - kGrain);
        ASSERT_EQ(p.samples[size_t(k)], expected) << "sample " << k;
    }
}

TEST_F(GrainEngine, AFailedBindingCancelsTheTableThatWaited) {
    table("second", motetest::ramp(2048, 2000.f, 1.f), float(kRate));
    table("stereo", std::vector<float>(32, 5.f), float(kRate), 2);
    const char* failing[] = {"nosuch", "stereo"};
    std::vector<mx::Object*> players;
    std::vector<motetest::Probe*> probes;
    for (size_t i = 0; i < std::size(failing); ++i) {
        players.push_back(player());
        probes.push_back(&probe(players.back(), 0));
    }
    start(kRate, 64);
    run(1);
    for (size_t i = 0; i < std::size(failing); ++i) {
        sym(players[i], "setSound", "second");
        // The second message fails, yet it still removes the table left waiting by the first.
        // Fifteen blocks reach past the grain starts at 410 and 820, and both must stay with the
        // original sound.
        sym(players[i], "setSound", failing[i]);
    }
    run(14);
    for (size_t i = 0; i < std::size(failing); ++i) {
        SCOPED_TRACE(failing[i]);
        for (int k = 0; k < 15 * 64; ++k)
            ASSERT_EQ(probes[i]->samples[size_t(k)], 1000.f + float(k % kGrain)) << "sample " << k;
    }
}

TEST_F(GrainEngine, AWaitingWindowIsTakenAtTheNextGrainStart) {
    table("halfwin", std::vector<float>(32, 0.5f), float(kRate));
    mx::Object* x = player();
    motetest::Probe& p = probe(x, 0);
    start(kRate, 64);
    run(1);
    sym(x, "setWin", "halfwin");
    run(8);
    // A 32-frame window at 20 Hz: the same 410-sample grains, now at half level.
    for (int k = 0; k < 8 * 64; ++k) {
        // If the window were exchanged at once, the level would drop to one half at sample 64
        // already.
        const float level = k < kGrain ? 1.f : 0.5f;
        ASSERT_EQ(p.samples[size_t(k)], level * (1000.f + float(k % kGrain))) << k;
    }
}

TEST_F(GrainEngine, RefusedSwitchValuesComplainAndChangeNothing) {
    table("one", std::vector<float>(16, 1.f), float(kRate));
    table("wramp", motetest::ramp(64, 1.f, 1.f), float(kRate));
    mx::Object* x = player();
    mx::Object* y = player("one", "wramp");
    motetest::Probe& px = probe(x, 0);
    motetest::Probe& py = probe(y, 0);
    // The switches are set to 0 first, so that a refused value that was stored anyway would show:
    // with interpolation on, sample 1 of x would be 1000.5 and not 1000.
    num(x, "reverse", 0);
    num(x, "sndInterp", 0);
    num(y, "winInterp", 0);
    struct Case {
        mx::Object* to;
        const char* sel;
        int32_t v;
        const char* line;
    };
    const Case cases[] = {
        {x, "reverse", 2, "error: mote.flow~: reverse was not understood"},
        {x, "reverse", -1, "error: mote.flow~: reverse was not understood"},
        {x, "sndInterp", -1, "error: mote.flow~: sndInterp message was not understood"},
        {x, "sndInterp", 2, "error: mote.flow~: sndInterp message was not understood"},
        {y, "winInterp", 5, "error: mote.flow~: winInterp was not understood"},
        {y, "winInterp", -1, "error: mote.flow~: winInterp was not understood"},
    };
    for (const Case& c : cases) {
        clear_console();
        num(c.to, c.sel, c.v);
        EXPECT_EQ(console(), std::vector<std::string>{c.line}) << c.sel << " " << c.v;
    }
    mx::rt::send_float(x, 2, 0.5);
    start(kRate, 64);
    run(2);
    // Still forward and without interpolation: a pitch of 0.5 reads each frame twice.
    for (int k = 0; k < 128; ++k) ASSERT_EQ(px.samples[size_t(k)], 1000.f + float(k / 2)) << k;
    // The window is still read without interpolation: frame values 1, 1, ... at 0.15625 frames a sample.
    for (int k = 0; k < 128; ++k) ASSERT_EQ(py.samples[size_t(k)], 1.f + std::floor(0.15625f * float(k))) << k;
}

TEST_F(GrainEngine, SwitchesTakeTheirEffect) {
    mx::Object* x = player();
    motetest::Probe& p = probe(x, 0);
    mx::rt::send_float(x, 2, 0.5);
    start(kRate, 64);
    run(1);
    // The two switches act at different times. Interpolation ends at sample 64, in the middle of
    // the grain, while the direction waits for the grain that starts at 410.
    num(x, "sndInterp", 0);  // from the next block
    num(x, "reverse", 1);    // from the next grain
    run(7);
    for (int k = 0; k < 64; ++k) ASSERT_EQ(p.samples[size_t(k)], 1000.f + 0.5f * float(k)) << k;
    for (int k = 64; k < kGrain; ++k) ASSERT_EQ(p.samples[size_t(k)], 1000.f + float(k / 2)) << k;
    // The reverse grain reads its 25 ms span (204.8 frames) from its far end.
    const double far = 25.0 * double(snd->framesPerMs);
    for (int k = kGrain; k < 7 * 64; ++k) {
        // At pitch 0.5 the 50 ms grain covers 25 ms of sound. Samples 410 and 411 stand at about
        // 204.8 and 204.3 and both read frame 204, value 1204; sample 412 stands at 203.8 and
        // reads 1203.
        const double pos = far - 0.5 * double(k - kGrain);
        ASSERT_EQ(p.samples[size_t(k)], 1000.f + float(std::floor(pos))) << k;
    }
}

TEST_F(GrainEngine, InUseFlagsAreRestoredAfterEveryBlock) {
    mx::Buffer* second = table("second", motetest::ramp(2048, 2000.f, 1.f), float(kRate));
    mx::Object* x = player();
    motetest::Probe& p = probe(x, 0);
    // The sound is marked as in use by someone else before the run, so its flag has to read 1
    // after every block, even after the object has moved on to another table.
    snd->inUse = 1;
    start(kRate, 64);
    for (int b = 0; b < 16; ++b) {
        if (b == 3) sym(x, "setSound", "second");  // taken at sample 410, in block 6
        if (b == 8) {                              // the rebinding leaves both tables waiting
            mx::rt::dsp_stop();
            ASSERT_TRUE(mx::rt::dsp_start());
        }
        run(1);
        EXPECT_EQ(snd->inUse, 1) << "block " << b;
        EXPECT_EQ(win->inUse, 0) << "block " << b;
        EXPECT_EQ(second->inUse, 0) << "block " << b;
    }
    EXPECT_EQ(p.samples[409], 1409.f);
    EXPECT_EQ(p.samples[410], 2000.f);
    // The third grain starts at 820, twice 410, so stopping and starting the audio before block 8
    // did not shift the grains.
    EXPECT_EQ(p.samples[820], 2000.f);
}

TEST_F(GrainEngine, OneTableServingAsSoundAndWindowEndsEachBlockAsItBegan) {
    mx::Buffer* flat = table("flat", std::vector<float>(64, 1.f), float(kRate));
    // One record now serves twice in a block. If its flag is saved as 0 for one use and as 1 for
    // the other, putting them back in the wrong order would leave it marked for good.
    mx::Object* x = player("snd", "snd");
    motetest::Probe& p = probe(x, 0);
    start(kRate, 64);
    for (int b = 0; b < 12; ++b) {
        if (b == 2) sym(x, "setWin", "flat");
        run(1);
        EXPECT_EQ(snd->inUse, 0) << "block " << b;
        EXPECT_EQ(flat->inUse, 0) << "block " << b;
    }
    // A 2048-frame window at 20 Hz steps 5 frames a sample: grains of 410 samples.
    EXPECT_EQ(p.samples[1], 1001.f * 1005.f);
    EXPECT_EQ(p.samples[411], 1001.f);
}

TEST_F(GrainEngine, GetinfoPrintsTheBanner) { expect_getinfo(player(), "mote.flow~"); }

}  // namespace
