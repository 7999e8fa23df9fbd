// rampfan~ through the host stand-in, and the ramp kernels it is built from.
#include <bit>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "objects/fan.h"
#include "mote_test.h"

namespace {

using motetest::HostTest;
namespace fan = mote::fan;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The ramp wrap as whole-cycle steps, bounded so that it cannot hang the test.
float wrap_by_cycles(float p) {
    // Upward steps come first because a tiny negative such as -1e-9f plus 1 rounds to exactly
    // 1.0f, which the second loop then takes to 0. The guard limits the helper to values within
    // about a thousand cycles of the range; NaN fails both conditions and comes back unchanged.
    for (int guard = 0; p < 0.0f && guard < 1000; ++guard) p += 1.0f;
    for (int guard = 0; p >= 1.0f && guard < 1000; ++guard) p -= 1.0f;
    return p;
}

// Distance between two phases around the unit circle.
float circular_gap(float a, float b) {
    const float d = std::fabs(a - b);
    // Both phases must lie in [0, 1). For 0.95 and 0.05 the plain difference is 0.9, and the
    // shorter way round is 0.1.
    return std::fmin(d, 1.0f - d);
}

// Fixture for the object tests. They attach probes before start, and a probe's samples keep
// growing from run to run, so with blocks of 64 the first sample of the third block is at index
// 128.
class Rampfan : public HostTest {
protected:
    mx::Object* make_fan(int n) { return make("rampfan~", {mx::rt::a_int(n)}); }

    // The probes come back in outlet order, so probes[j] belongs to outlet j; the tests rely on
    // this when they expect a starting phase of j/n.
    std::vector<motetest::Probe*> probe_all(mx::Object* x) {
        std::vector<motetest::Probe*> probes;
        for (int j = 0; j < mx::rt::outlet_count(x); ++j) probes.push_back(&probe(x, j));
        return probes;
    }
};

// ---- kernels -------------------------------------------------------------------

TEST(RampKernels, WrapMatchesWholeCycleSteps) {
    const float cases[] = {0.0f, 0.25f, 0.999999f, 1.0f, 1.5f, 2.0f, 7.75f, 100.3f,
                           -1e-9f, -0.25f, -1.0f, -1.75f, -3.5f, -1e-30f};
    for (float p : cases) {
        SCOPED_TRACE(p);
        const float w = fan::wrap_unit(p);
        // Exact equality is fair here: taking 1 from a float of this size loses no bits, so
        // stepping by cycles and wrapping in one go must agree. The tiny negatives must give 0,
        // not 1.
        EXPECT_EQ(w, wrap_by_cycles(p));
        EXPECT_GE(w, 0.0f);
        EXPECT_LT(w, 1.0f);
    }
}

TEST(RampKernels, WrapOfValuesNoLoopCouldFinishStaysInRange) {
    // Taking 1 from 1e20f leaves it unchanged, and infinity never gets smaller, so no reference
    // value is computed and only the range is checked. A NaN result would fail both comparisons.
    const float cases[] = {kNaN, kInf, -kInf, 1e20f, -1e20f, std::numeric_limits<float>::max(), 16777217.0f};
    for (float p : cases) {
        SCOPED_TRACE(p);
        const float w = fan::wrap_unit(p);
        EXPECT_GE(w, 0.0f);
        EXPECT_LT(w, 1.0f);
    }
}

TEST(RampKernels, StepHoldsForFrequenciesWithoutAUsablePhase) {
    // The expected step is frequency over sample rate, as in 66150 / 44100 = 1.5, and 0 where that
    // quotient is not finite or reaches 2^24 in size. 1e30 / 44100 is about 2.3e25, so it holds;
    // 20 / 0 and 0 / 0 hold as well.
    struct Case {
        float frequency, sampleRate;
        double step;
    } cases[] = {
        {20.0f, 44100.0f, 20.0 / 44100.0}, {-20.0f, 44100.0f, -20.0 / 44100.0}, {66150.0f, 44100.0f, 1.5},
        {0.0f, 44100.0f, 0.0},             {kNaN, 44100.0f, 0.0},               {kInf, 44100.0f, 0.0},
        {-kInf, 44100.0f, 0.0},            {1e30f, 44100.0f, 0.0},              {20.0f, 0.0f, 0.0},
        {0.0f, 0.0f, 0.0},
        // Up to 2^24 cycles a sample, where adding 1 to a float phase stops changing it.
        {8388608.0f, 1.0f, 8388608.0},     {16777215.0f, 1.0f, 16777215.0},     {-16777215.0f, 1.0f, -16777215.0},
        {16777216.0f, 1.0f, 0.0},          {-16777216.0f, 1.0f, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frequency);
        EXPECT_DOUBLE_EQ(fan::ramp_step(c.frequency, c.sampleRate), c.step);
    }
}

TEST(FanKernels, OutletCountIsClamped) {
    const int32_t in[] = {-100, -1, 0, 1, 2, 3, 63, 64, 65, 100, 1 << 30};
    const int32_t out[] = {2, 2, 2, 2, 2, 3, 63, 64, 64, 64, 64};
    for (size_t i = 0; i < std::size(in); ++i) EXPECT_EQ(fan::clamp_count(in[i]), out[i]) << in[i];
}

#if defined(__x86_64__)
// The single-precision step added to any phase of the binades it serves gives
// the advance in double precision rounded back, for steps at ties, a hair from
// ties, at the bounds it serves, near 0, and at random, rising and falling.
TEST(FanKernels, BinadeStepAddsAsTheDoubleAdvanceRoundsBack) {
    std::vector<double> steps = {0.0, 440.0 / 44100.0, 20.0 / 44100.0, 1000.0 / (44100.0 * 2.5), 1e-9, 1e-30, 0.3};
    for (int ue = -8; ue <= 0; ++ue) {
        const double u = std::ldexp(1.0, ue - 23);
        for (double m : {0.0, 1.0, 3.0, 1000.0, 123457.0}) {
            for (double f : {0.5, 0.25, 0.125, 0.75, 0.0625}) steps.push_back((m + f) * u);
            for (int k : {19, 20, 21, 24, 26, 28, 30, 40})
                for (double side : {-1.0, 1.0}) steps.push_back((m + 0.5) * u + side * std::ldexp(u, -k));
        }
        for (double bound : {std::ldexp(1.0, ue - 1), std::ldexp(1.0, ue - 2)})
            for (double b : {bound, std::nextafter(bound, 0.0), std::nextafter(bound, 1.0)}) steps.push_back(b);
    }
    std::mt19937_64 rng(20270102);
    std::uniform_real_distribution<double> exponent(-40.0, -1.0);
    for (int i = 0; i < 3000; ++i) steps.push_back(std::exp2(exponent(rng)));
    const size_t named = steps.size();
    for (size_t i = 0; i < named; ++i) steps.push_back(-steps[i]);

    std::uniform_int_distribution<uint32_t> mantissa(0, (1u << 23) - 1);
    int64_t checked = 0, partial = 0;
    for (double step : steps) {
        for (int32_t top : {126, 127}) {
            const fan::BinadeStep s = fan::binade_step(step, top);
            ASSERT_EQ(s.any, s.lowestBits <= (top << 23)) << step;
            for (int32_t e = top; s.any && (e << 23) >= s.lowestBits; --e) {
                const uint32_t bits[] = {uint32_t(e) << 23, (uint32_t(e) << 23) + 1, (uint32_t(e) << 23) + 0x7FFFFF,
                                         (uint32_t(e) << 23) + 0x7FFFFE, (uint32_t(e) << 23) + 0x400000};
                std::vector<uint32_t> phases(std::begin(bits), std::end(bits));
                for (int r = 0; r < 60; ++r) phases.push_back((uint32_t(e) << 23) | mantissa(rng));
                const float t = s.step;
                for (uint32_t b : phases) {
                    const float p = std::bit_cast<float>(b);
                    const float want = float(double(p) + step);
                    const float got = p + t;
                    ASSERT_EQ(std::bit_cast<uint32_t>(got), std::bit_cast<uint32_t>(want))
                        << "step " << step << ", phase " << p << " (binade " << e << ", top " << top << ")";
                    ++checked;
                }
            }
            // The part of the binade below the lowest that it serves: its edges, its middle, and at random.
            const uint32_t from = uint32_t(s.fromBits), whole = uint32_t(s.lowestBits);
            ASSERT_LE(from, whole) << step;
            if (!s.any || from == whole) continue;
            ASSERT_GE(from, whole - (1u << 23)) << step;
            std::vector<uint32_t> part = {from, from + 1, from + 2, from + (whole - from) / 2, whole - 2, whole - 1};
            std::uniform_int_distribution<uint32_t> within(from, whole - 1);
            for (int r = 0; r < 200; ++r) part.push_back(within(rng));
            for (uint32_t b : part) {
                if (b < from || b >= whole) continue;
                const float p = std::bit_cast<float>(b);
                ASSERT_EQ(std::bit_cast<uint32_t>(p + s.step), std::bit_cast<uint32_t>(float(double(p) + step)))
                    << "step " << step << ", phase " << p << " (below the lowest binade, top " << top << ")";
                ++checked;
                ++partial;
            }
        }
    }
    EXPECT_GT(checked, 1000000);
    EXPECT_GT(partial, 100000);
}

// Which binades the step serves: those where it is, rising, below half the
// binade's lowest phase, or falling, below a quarter, sixteen at most.
TEST(FanKernels, BinadeStepServesTheBinadesWhereOneFloatHolds) {
    struct Case {
        double step;
        int32_t top, lowest;  // biased exponents; lowest top + 1 when none is served
    } cases[] = {
        {0.0, 126, 111},
        {0.0, 127, 112},
        {440.0 / 44100.0, 126, 122},              // 2^-7 < step < 2^-6: from [1/32, 1/16)
        {-440.0 / 44100.0, 126, 123},             // falling: from [1/16, 1/8)
        {-1000.0 / (44100.0 * 2.5), 127, 123},    // the pulses of 400 Hz
        {0.0078125, 126, 122},                    // 2^-7, rising: not [1/64, 1/32), where it is half
        {-0.0078125, 127, 123},                   // falling: not [1/32, 1/16), where it is a quarter
        {0.3, 126, 127},
        {-0.2, 127, 127},
        {-0.25, 127, 128},
        {20.0 / 44100.0, 126, 117},               // 2^-12 < step < 2^-11: from [2^-10, 2^-9)
        // A hair from a tie at the top binade's unit: no binade is served.
        {(5.0 + 0.5) * 0x1p-24 + 0x1p-47, 126, 127},
        // A tie itself is served: the add rounds it as the advance does.
        {(5.0 + 0.5) * 0x1p-24, 126, 111},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        const fan::BinadeStep s = fan::binade_step(c.step, c.top);
        EXPECT_EQ(s.lowestBits, c.lowest << 23);
        EXPECT_EQ(s.any, c.lowest <= c.top);
    }
}

// Below the lowest binade it serves whole, where a 25th bit is what it lacks,
// the step serves the phases whose sum lands in one binade: rising, those
// that reach the lowest; falling, those that stay in theirs. The first phase
// served is the first of those.
TEST(FanKernels, BinadeStepServesPartOfTheBinadeBelow) {
    struct Case {
        double step;
        int32_t top;
        bool part;  // whether part of the binade below is served
    } cases[] = {
        {440.0 / 44100.0, 126, true},
        {-1000.0 / (44100.0 * 2.5), 127, true},
        {-440.0 / 44100.0, 126, true},
        {20.0 / 44100.0, 126, true},
        {0.0078125, 126, true},
        {0.1, 126, true},
        {-0.2, 127, true},
        {0.0, 126, false},                              // sixteen binades whole: the windows end there
        {1e-9, 126, false},
        {(5.0 + 0.5) * 0x1p-24 + 0x1p-47, 126, false},  // none served at all
        {0.3, 126, false},                              // more than half the top binade's lowest phase
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        const fan::BinadeStep s = fan::binade_step(c.step, c.top);
        ASSERT_EQ(s.fromBits != s.lowestBits, c.part);
        if (!c.part) continue;
        const float lowest = std::bit_cast<float>(s.lowestBits), below = lowest * 0.5f;
        const float p = std::bit_cast<float>(s.fromBits), before = std::nextafter(p, 0.0f);
        const double size = std::fabs(c.step);
        ASSERT_GE(p, below);
        if (c.step > 0.0) {
            EXPECT_LE(double(lowest) - double(p), size);
            EXPECT_GT(double(lowest) - double(before), size);
        } else {
            EXPECT_GE(double(p) - double(below), size);
            EXPECT_LT(double(before) - double(below), size);
        }
    }
}
#endif

// ---- the object ----------------------------------------------------------------

TEST_F(Rampfan, OutletCountIsClampedToTwoToSixtyFour) {
    // An empty argument list must give the same two outlets as a count that is too small.
    struct Case {
        std::vector<mx::Atom> args;
        int outlets;
    } cases[] = {
        {{}, 2},
        {{mx::rt::a_int(0)}, 2},
        {{mx::rt::a_int(1)}, 2},
        {{mx::rt::a_int(-5)}, 2},
        {{mx::rt::a_int(4)}, 4},
        {{mx::rt::a_int(64)}, 64},
        {{mx::rt::a_int(65)}, 64},
        {{mx::rt::a_int(100)}, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.outlets);
        mx::Object* x = make("rampfan~", c.args);
        EXPECT_EQ(mx::rt::outlet_count(x), c.outlets);
        EXPECT_EQ(mx::rt::inlet_count(x), 1);
        EXPECT_TRUE(mx::rt::inlet_is_signal(x, 0));
        for (int j = 0; j < c.outlets; ++j) EXPECT_TRUE(mx::rt::outlet_is_signal(x, j));
    }
    // Clamping is silent: none of the counts above, in range or out, may post to the console.
    EXPECT_TRUE(console().empty());
}

TEST_F(Rampfan, FourOutletsStartAQuarterApartAndRiseAtTwentyHertz) {
    mx::Object* x = make_fan(4);
    auto probes = probe_all(x);
    start(44100, 64);
    run(1);
    const double step = 20.0 / 44100.0;
    for (int j = 0; j < 4; ++j) {
        SCOPED_TRACE(j);
        const auto& s = probes[j]->samples;
        ASSERT_EQ(s.size(), 64u);
        // The phase is written before it advances, so the first sample is exactly j/4.
        EXPECT_EQ(s[0], 0.25f * float(j));
        // Plain differences are enough because no outlet wraps in this block: the highest starts
        // at 0.75 and gains 63 * 20/44100, about 0.029.
        for (int k = 1; k < 64; ++k) EXPECT_NEAR(s[k] - s[k - 1], step, 1e-6) << k;
        EXPECT_NEAR(s[63], 0.25 * j + 63 * step, 1e-5);
    }
}

TEST_F(Rampfan, StepOfOneAndAHalfMovesHalfACyclePerSample) {
    mx::Object* x = make_fan(4);
    auto probes = probe_all(x);
    mx::rt::send_float(x, 0, 66150.0);
    start(44100, 64);
    run(1);
    for (int j = 0; j < 4; ++j) {
        SCOPED_TRACE(j);
        for (int k = 0; k < 64; ++k) {
            // Of each 1.5-cycle step only the half cycle remains after wrapping, so outlet 3
            // alternates between 0.75 and 0.25.
            const float expected = std::fmod(0.25f * float(j) + 0.5f * float(k % 2), 1.0f);
            EXPECT_FLOAT_EQ(probes[j]->samples[k], expected) << k;
        }
    }
}

TEST_F(Rampfan, FrequencyZeroHoldsEveryPhase) {
    mx::Object* x = make_fan(3);
    auto probes = probe_all(x);
    start(44100, 64);
    run(1);
    mx::rt::send_int(x, 0, 0);
    run(2);
    for (int j = 0; j < 3; ++j) {
        SCOPED_TRACE(j);
        const auto& s = probes[j]->samples;
        ASSERT_EQ(s.size(), 192u);
        // The first block ended by advancing the phase once more at 20 Hz, before the 0 was sent.
        // So s[64] is still one step beyond s[63], and the hold is measured from there.
        const float held = s[64];
        EXPECT_NEAR(held, s[63] + 20.0 / 44100.0, 1e-6);
        for (int k = 64; k < 192; ++k) EXPECT_EQ(s[k], held) << k;
    }
}

TEST_F(Rampfan, NegativeFrequencyFallsAndWrapsBelowZero) {
    mx::Object* x = make_fan(2);
    auto probes = probe_all(x);
    mx::rt::send_float(x, 0, -20.0);
    start(44100, 64);
    run(2);
    const auto& a = probes[0]->samples;
    const auto& b = probes[1]->samples;
    EXPECT_EQ(a[0], 0.0f);
    // The first step down from 0 goes below zero and comes back in just under 1.
    EXPECT_NEAR(a[1], 1.0 - 20.0 / 44100.0, 1e-6);
    EXPECT_EQ(b[0], 0.5f);
    // The comparison starts at 2 because outlet 0 jumps up at sample 1. After that neither outlet
    // wraps: 127 steps add up to only about 0.058 of a cycle.
    for (size_t k = 2; k < a.size(); ++k) {
        EXPECT_LT(a[k], a[k - 1]) << k;
        EXPECT_LT(b[k], b[k - 1]) << k;
        EXPECT_NEAR(circular_gap(a[k], b[k]), 0.5f, 1e-5) << k;
    }
}

TEST_F(Rampfan, IntegerFrequencyIsAFrequency) {
    mx::Object* x = make_fan(2);
    auto probes = probe_all(x);
    mx::rt::send_int(x, 0, 441);
    start(44100, 64);
    run(1);
    // 441 / 44100 is 0.01 a sample, so the ramp reaches 0.63 and the differences need no wrap.
    for (int k = 1; k < 64; ++k) EXPECT_NEAR(probes[0]->samples[k] - probes[0]->samples[k - 1], 0.01, 1e-6);
}

TEST_F(Rampfan, SignalFrequencyIsReadOncePerBlockFromItsFirstSample) {
    mx::Object* x = make_fan(2);
    // The filler of 22050 would step by 0.5, so reading the frequency from any sample but a
    // block's first would show up plainly in the differences.
    std::vector<float> freq(128, 22050.0f);
    freq[0] = 441.0f;   // block 1: 0.01 per sample
    freq[64] = 4410.0f;  // block 2: 0.1 per sample
    feed_into(x, 0, freq);
    auto probes = probe_all(x);
    start(44100, 64);
    run(3);
    const auto& s = probes[0]->samples;
    ASSERT_EQ(s.size(), 192u);
    for (int k = 1; k < 64; ++k) EXPECT_NEAR(s[k] - s[k - 1], 0.01, 1e-6) << k;
    // The step across the block boundary was added at the end of block 1, so it still has block
    // 1's size.
    EXPECT_NEAR(s[64] - s[63], 0.01, 1e-6);
    // At 0.1 a sample the ramp wraps several times in this block; wrapping the difference turns a
    // drop of -0.9 back into 0.1.
    for (int k = 65; k < 128; ++k) EXPECT_NEAR(wrap_by_cycles(s[k] - s[k - 1]), 0.1, 1e-5) << k;
    // The feed has ended: a frequency of 0 from its silence holds the ramp.
    for (int k = 129; k < 192; ++k) EXPECT_EQ(s[k], s[128]) << k;
}

TEST_F(Rampfan, DisabledBlocksLeaveThePhasesWhereTheyWere) {
    mx::Object* x = make_fan(2);
    auto probes = probe_all(x);
    mx::rt::send_int(x, 0, 441);
    start(44100, 64);
    run(1);
    // The cast needs the signal header to sit at the very start of the object.
    auto* header = reinterpret_cast<mx::SignalHeader*>(x);
    header->disabled = 1;
    run(2);
    header->disabled = 0;
    run(1);
    const auto& s = probes[0]->samples;
    ASSERT_EQ(s.size(), 256u);
    // Sample 192 opens the second block that was played, so 64 steps of 0.01 lie behind it. Had
    // the two disabled blocks advanced the phase, it would be 1.92 wrapped, or 0.92.
    EXPECT_NEAR(s[192], 0.64, 1e-5);
}

TEST_F(Rampfan, WildFrequenciesHoldTheRampsAndKeepTheirOffsets) {
    // The wild value arrives either as a number sent to the inlet or as a signal fed into it, and
    // both ways must end in the same hold.
    struct Case {
        double frequency;
        bool fromSignal;
    } cases[] = {
        {std::nan(""), false}, {HUGE_VAL, false}, {-HUGE_VAL, false}, {1e30, false},
        {-1e30, false},        {1e300, false},    {std::nan(""), true}, {HUGE_VAL, true},
    };
    struct Fan {
        mx::Object* x;
        std::vector<motetest::Probe*> probes;
    };
    std::vector<Fan> fans;
    for (const Case& c : cases) {
        mx::Object* x = make_fan(4);
        if (c.fromSignal) {
            // Three blocks of the wild value and then one of 441 Hz, so the signal fans recover in
            // the fourth block, just when the others are sent their 441.
            std::vector<float> freq(64 * 3, float(c.frequency));
            freq.resize(64 * 4, 441.0f);
            feed_into(x, 0, freq);
        }
        fans.push_back({x, probe_all(x)});
    }
    // Fans and cases share an index. Fans with a signal feed are skipped, as their frequencies are
    // already laid out in the feed.
    auto send_numbers = [&](auto value_of) {
        for (size_t i = 0; i < fans.size(); ++i)
            if (!cases[i].fromSignal) mx::rt::send_float(fans[i].x, 0, value_of(cases[i]));
    };
    start(44100, 64);
    run(1);
    send_numbers([](const Case& c) { return c.frequency; });
    run(2);
    send_numbers([](const Case&) { return 441.0; });
    run(1);

    for (size_t i = 0; i < fans.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.frequency);
        SCOPED_TRACE(c.fromSignal);
        const auto& first = fans[i].probes[0]->samples;
        // Blocks with a wild frequency, from the first signal block or after the number.
        const int wildFrom = c.fromSignal ? 0 : 64;
        for (int j = 0; j < 4; ++j) {
            const auto& s = fans[i].probes[j]->samples;
            ASSERT_EQ(s.size(), 256u);
            for (float v : s) {
                ASSERT_GE(v, 0.0f);
                ASSERT_LT(v, 1.0f);
            }
            // The hold must last to the end of the third block, and exact equality rules out even
            // a rounding drift.
            for (int k = wildFrom + 1; k < 192; ++k) ASSERT_EQ(s[k], s[wildFrom]) << j << " " << k;
            // With 441 Hz back, outlet j must still lead outlet 0 by j/4; the wrap covers samples
            // where outlet j has started a new cycle and outlet 0 has not.
            for (int k = 192; k < 256; ++k) EXPECT_NEAR(wrap_by_cycles(s[k] - first[k]), 0.25f * float(j), 1e-5);
            EXPECT_NEAR(wrap_by_cycles(s[255] - s[254]), 0.01, 1e-5);
        }
    }
}

// Steps below 2^24 cycles a sample follow the ramp's arithmetic (a float
// phase there still changes by 1); from 2^24 on the ramps hold where they are.
TEST_F(Rampfan, StepsUpToTwoToTheTwentyFourFollowTheArithmeticAndLargerOnesHold) {
    // As it is also the sample rate, dividing step * kOut by it gives the intended step back
    // without rounding, which matters for cases one cycle apart at the limit.
    constexpr double kOut = 32768;  // a power of two: every frequency below is exact
    const double two24 = 16777216.0;
    struct Case {
        double step;
        bool held;
    } cases[] = {
        {two24 / 2, false}, {two24 - 1, false}, {-(two24 - 1), false}, {two24, true}, {-two24, true}, {64 * two24, true},
    };
    std::vector<std::vector<motetest::Probe*>> fans;
    for (const Case& c : cases) {
        mx::Object* x = make_fan(4);
        mx::rt::send_float(x, 0, c.step * kOut);
        fans.push_back(probe_all(x));
    }
    start(kOut, 64);
    run(2);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].step);
        // A held case goes through the same model as the others, with a step of 0.
        const double step = cases[i].held ? 0.0 : cases[i].step;
        for (int j = 0; j < 4; ++j) {
            const auto& s = fans[i][size_t(j)]->samples;
            ASSERT_EQ(s.size(), 128u);
            // The wrap by whole cycles, then the advance rounded to a float.
            float phase = float(j) * (1.0f / 4.0f);
            // For outlet 1 and a step of 2^23 the model shows 0.25, then adds 8388608. Floats of
            // that size are whole numbers, so the sum 8388608.25 rounds to 8388608, the next wrap
            // gives 0, and the phase stays there.
            for (int k = 0; k < 128; ++k) {
                const float p = float(double(phase) - std::floor(double(phase)));
                ASSERT_EQ(s[size_t(k)], p) << j << " " << k;
                phase = float(double(p) + step);
            }
            // Held, outlet j keeps j/4; moving, it shows j/4 and then 0.
            EXPECT_EQ(s[127], cases[i].held ? 0.25f * float(j) : 0.0f) << j;
        }
    }
}

TEST_F(Rampfan, HugeFiniteStepStillEndsAndStaysInRange) {
    mx::Object* x = make_fan(8);
    auto probes = probe_all(x);
    // 1e9 / 44100 is about 22676 cycles a sample, below the 2^24 limit, so the ramps really move
    // and each sample has thousands of whole cycles to remove.
    mx::rt::send_float(x, 0, 1e9);
    start(44100, 64);
    run(4);
    for (auto* p : probes) {
        ASSERT_EQ(p->samples.size(), 256u);
        for (float v : p->samples) {
            ASSERT_GE(v, 0.0f);
            ASSERT_LT(v, 1.0f);
        }
    }
}

TEST_F(Rampfan, AssistNamesTheInletAndEachOutlet) {
    // In which, 1 selects inlets and 2 outlets. The index counts from 0 but the text from 1, so
    // index 2 of 8 reads "output 3 of 8". An index outside the object, or another value of which,
    // gives an empty string.
    struct Case {
        int outlets, which, index;
        const char* text;
    } cases[] = {
        {8, 2, 2, "(signal) phasor output 3 of 8"},
        {8, 2, 0, "(signal) phasor output 1 of 8"},
        {64, 2, 63, "(signal) phasor output 64 of 64"},
        {2, 1, 0, "(signal/float) phasor frequency"},
        {8, 2, 8, ""},
        {8, 2, -1, ""},
        {8, 1, 1, ""},
        {8, 3, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        mx::Object* x = make_fan(c.outlets);
        EXPECT_EQ(mx::rt::assist(x, c.which, c.index), c.text);
    }
}

TEST_F(Rampfan, GetinfoPostsTheBanner) {
    expect_getinfo(make_fan(2), "rampfan~");
}

TEST_F(Rampfan, PerformAllocatesNothingLocksNothingAndCallsNoHost) {
    // The two fans cover both sources of frequency, the stored number at the full 64 outlets and
    // the signal inlet, whose 640 samples fill ten blocks of 64.
    mx::Object* numbers = make_fan(64);
    mx::Object* signal = make_fan(8);
    feed_into(signal, 0, motetest::ramp(640, 100.0f, 1.0f));
    probe(numbers, 63);
    probe(signal, 0);
    start(44100, 64);
    expect_clean_chain(10);
}

// ---- the audio thread ------------------------------------------------------------

TEST_F(Rampfan, FrequenciesFromTheMainThreadWhileTheAudioThreadPlays) {
    mx::Object* x = make_fan(3);
    std::vector<motetest::Probe*> probes = probe_all(x);
    start(44100, 64);
    run(1);
    // The list mixes ordinary and negative frequencies with a huge step each way, NaN, and 1e-40,
    // which is below the normal range of a float.
    const double values[] = {440.0, -30.0, 0.5, 22050.0, 1e9, -1e9, std::nan(""), 1e-40, 3.0};
    motetest::storm_while_paced(400, [&](int i) { mx::rt::send_float(x, 0, values[i % std::size(values)]); });
    // The 0 has to follow the storm, or a later value would replace it and the ramps would still
    // be moving in the last block. Where they stop depends on how the threads interleaved, so the
    // checks ask only for a flat block within range.
    mx::rt::send_float(x, 0, 0.0);
    motetest::finish_paced(4);
    // At frequency 0 every phase holds: the last block is one value per outlet, in [0, 1).
    for (motetest::Probe* p : probes) {
        const float* last = mx::rt::sink_block(p->sink);
        for (int k = 0; k < 64; ++k) {
            ASSERT_EQ(last[k], last[0]) << k;
            ASSERT_GE(last[k], 0.f);
            ASSERT_LT(last[k], 1.f);
        }
    }
}

}  // namespace
