// rampfan~ through the host stand-in, and the ramp kernels it is built from.
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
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
    for (int guard = 0; p < 0.0f && guard < 1000; ++guard) p += 1.0f;
    for (int guard = 0; p >= 1.0f && guard < 1000; ++guard) p -= 1.0f;
    return p;
}

// Distance between two phases around the unit circle.
float circular_gap(float a, float b) {
    const float d = std::fabs(a - b);
    return std::fmin(d, 1.0f - d);
}

class Rampfan : public HostTest {
protected:
    mx::Object* make_fan(int n) { return make("rampfan~", {mx::rt::a_int(n)}); }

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
        EXPECT_EQ(w, wrap_by_cycles(p));
        EXPECT_GE(w, 0.0f);
        EXPECT_LT(w, 1.0f);
    }
}

TEST(RampKernels, WrapOfValuesNoLoopCouldFinishStaysInRange) {
    const float cases[] = {kNaN, kInf, -kInf, 1e20f, -1e20f, std::numeric_limits<float>::max(), 16777217.0f};
    for (float p : cases) {
        SCOPED_TRACE(p);
        const float w = fan::wrap_unit(p);
        EXPECT_GE(w, 0.0f);
        EXPECT_LT(w, 1.0f);
    }
}

TEST(RampKernels, StepHoldsForFrequenciesWithoutAUsablePhase) {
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

// ---- the object ----------------------------------------------------------------

TEST_F(Rampfan, OutletCountIsClampedToTwoToSixtyFour) {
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
        EXPECT_EQ(s[0], 0.25f * float(j));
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
    EXPECT_NEAR(a[1], 1.0 - 20.0 / 44100.0, 1e-6);
    EXPECT_EQ(b[0], 0.5f);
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
    for (int k = 1; k < 64; ++k) EXPECT_NEAR(probes[0]->samples[k] - probes[0]->samples[k - 1], 0.01, 1e-6);
}

TEST_F(Rampfan, SignalFrequencyIsReadOncePerBlockFromItsFirstSample) {
    mx::Object* x = make_fan(2);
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
    EXPECT_NEAR(s[64] - s[63], 0.01, 1e-6);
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
    auto* header = reinterpret_cast<mx::SignalHeader*>(x);
    header->disabled = 1;
    run(2);
    header->disabled = 0;
    run(1);
    const auto& s = probes[0]->samples;
    ASSERT_EQ(s.size(), 256u);
    EXPECT_NEAR(s[192], 0.64, 1e-5);
}

TEST_F(Rampfan, WildFrequenciesHoldTheRampsAndKeepTheirOffsets) {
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
            std::vector<float> freq(64 * 3, float(c.frequency));
            freq.resize(64 * 4, 441.0f);
            feed_into(x, 0, freq);
        }
        fans.push_back({x, probe_all(x)});
    }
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
            for (int k = wildFrom + 1; k < 192; ++k) ASSERT_EQ(s[k], s[wildFrom]) << j << " " << k;
            for (int k = 192; k < 256; ++k) EXPECT_NEAR(wrap_by_cycles(s[k] - first[k]), 0.25f * float(j), 1e-5);
            EXPECT_NEAR(wrap_by_cycles(s[255] - s[254]), 0.01, 1e-5);
        }
    }
}

// Steps below 2^24 cycles a sample follow the ramp's arithmetic (a float
// phase there still changes by 1); from 2^24 on the ramps hold where they are.
TEST_F(Rampfan, StepsUpToTwoToTheTwentyFourFollowTheArithmeticAndLargerOnesHold) {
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
        const double step = cases[i].held ? 0.0 : cases[i].step;
        for (int j = 0; j < 4; ++j) {
            const auto& s = fans[i][size_t(j)]->samples;
            ASSERT_EQ(s.size(), 128u);
            // The wrap by whole cycles, then the advance rounded to a float.
            float phase = float(j) * (1.0f / 4.0f);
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
    const double values[] = {440.0, -30.0, 0.5, 22050.0, 1e9, -1e9, std::nan(""), 1e-40, 3.0};
    motetest::storm_while_paced(400, [&](int i) { mx::rt::send_float(x, 0, values[i % std::size(values)]); });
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
