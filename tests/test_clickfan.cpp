// clickfan~ through the host stand-in, and the pulse kernels it is built from.
#include <cmath>
#include <cstdint>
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

// Only the start of the message: the object appends the minimum in ms with six decimals, so tests
// add the number themselves or match on this prefix.
const char* const kIntervalComplaint = "clickfan~: pulse interval must be greater than ";
const std::string kWidthComplaint = "clickfan~: pulse width must be between 0 and 1";
const std::string kIntWidthComplaint = "clickfan~: pulse width must be a float between 0 and 1";

// The trains as whole intervals counted down from 1 + j/N, one block at a time.
struct Trains {
    // One phase per train, kept between blocks so that consecutive calls of block() form one
    // unbroken run. It may be left negative; the lift happens when the next sample is made.
    std::vector<float> phase;
    // Indexed by train, then by sample. Each block is appended, so a test can compare a whole run
    // at once.
    std::vector<std::vector<float>> out;

    explicit Trains(int n) : out(n) {
        const float share = 1.0f / float(n);
        for (int j = 0; j < n; ++j) phase.push_back(float(j) * share + 1.0f);
    }
    // For each sample the phase is lifted if negative, compared with the width, then moved down by
    // the step. With step 0.25 and width 0.5, train 0 passes 1, 0.75, 0.5, 0.25, 0 and gives 0 0 1
    // 1 1; then -0.25 is lifted to 0.75 and the cycle 0 1 1 1 repeats. A phase of exactly 0 is not
    // lifted, which is why the first interval is one sample longer.
    void block(int length, double step, float width) {
        for (size_t j = 0; j < phase.size(); ++j) {
            float p = phase[j];
            for (int k = 0; k < length; ++k) {
                for (int guard = 0; p < 0.0f && guard < 1000; ++guard) p += 1.0f;
                out[j].push_back(p <= width ? 1.0f : 0.0f);
                // The subtraction is done in double and rounded to float once per sample. The
                // tests compare with exact equality, so this rounding has to match the object's.
                p = float(p - step);
            }
            phase[j] = p;
        }
    }
};

// A pattern given as a lead-in and a repeated tail, unrolled to n samples.
std::vector<float> unroll(std::vector<float> lead, const std::vector<float>& tail, size_t n) {
    while (lead.size() < n) lead.insert(lead.end(), tail.begin(), tail.end());
    // The loop appends whole tails and may overshoot, so the excess is cut here. The tail must not
    // be empty when the lead is shorter than n, or the loop would never end.
    lead.resize(n);
    return lead;
}

class Clickfan : public HostTest {
protected:
    mx::Object* make_fan(int n, double sampleRate = 32000) {
        // The rate is set before the object is made, so interval messages sent before start() are
        // judged against the minimum for this rate.
        mx::rt::configure(sampleRate, 64);
        return make("clickfan~", {mx::rt::a_int(n)});
    }
    std::vector<motetest::Probe*> probe_all(mx::Object* x) {
        std::vector<motetest::Probe*> probes;
        for (int j = 0; j < mx::rt::outlet_count(x); ++j) probes.push_back(&probe(x, j));
        return probes;
    }
    int interval_complaints() const {
        int n = 0;
        // rfind with position 0 can match only at the start of the line, so this tests for a
        // prefix without searching the rest.
        for (const std::string& line : console()) n += line.rfind(kIntervalComplaint, 0) == 0;
        return n;
    }
};

// ---- kernels -------------------------------------------------------------------

TEST(PulseKernels, LiftMatchesWholeIntervalSteps) {
    // Phases of 0 and above must come back untouched, even 1.75, since trains start above 1. The
    // tiny negatives round to exactly 1 when 1 is added in single precision, and -1 must give 0,
    // not 1.
    const float cases[] = {0.0f, 0.5f, 1.0f, 1.75f, -1e-9f, -0.25f, -0.5f, -1.0f, -2.5f, -1e-30f};
    for (float p : cases) {
        SCOPED_TRACE(p);
        float expected = p;
        for (int guard = 0; expected < 0.0f && guard < 1000; ++guard) expected += 1.0f;
        EXPECT_EQ(fan::lift_phase(p), expected);
    }
}

TEST(PulseKernels, LiftRestartsAPhaseThatIsNotFinite) {
    for (float p : {kNaN, kInf, -kInf}) EXPECT_EQ(fan::lift_phase(p), 1.0f) << p;
    // At this size adding 1 does not change a float, so repeated steps would never reach zero. The
    // value is a whole number, which leaves a fraction of 0.
    EXPECT_EQ(fan::lift_phase(-1e20f), 0.0f);
}

// NaN fails every ordered comparison, so it has to fall to the minimum, while positive infinity is
// a valid interval and passes through.
TEST(PulseKernels, IntervalBelowOrAtTheMinimumBecomesTheMinimum) {
    struct Case {
        float value, result;
    } cases[] = {{0.5f, 0.5f}, {0.0625f, 0.0625f}, {0.0624f, 0.0625f}, {-3.0f, 0.0625f},
                 {kNaN, 0.0625f}, {-kInf, 0.0625f}, {kInf, kInf}};
    for (const Case& c : cases) EXPECT_EQ(fan::accept_interval(c.value, 0.0625f), c.result) << c.value;
}

// The step is the share of an interval covered by one sample: 1000 / (0.125 ms * 32000 Hz) = 0.25.
// A zero rate would give an infinite step and a negative one would run the phase upwards; both
// must become 0, which holds the phase.
TEST(PulseKernels, StepHoldsWhenItIsNotFiniteOrNegative) {
    struct Case {
        float interval, sampleRate;
        double step;
    } cases[] = {{0.125f, 32000.0f, 0.25}, {1000.0f, 1000.0f, 0.001}, {kInf, 44100.0f, 0.0},
                 {1000.0f, 0.0f, 0.0},     {kNaN, 44100.0f, 0.0},     {1000.0f, -44100.0f, 0.0}};
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(fan::pulse_step(c.interval, c.sampleRate), c.step) << c.interval;
}

TEST(PulseKernels, WidthSignalIsClampedAndNaNKeepsThePrevious) {
    struct Case {
        float sample, previous, width;
    } cases[] = {{0.25f, 0.5f, 0.25f}, {0.0f, 0.5f, 0.0f}, {1.0f, 0.5f, 1.0f}, {1.7f, 0.5f, 1.0f},
                 {-0.1f, 0.5f, 0.0f},  {kInf, 0.5f, 1.0f}, {-kInf, 0.5f, 0.0f}, {kNaN, 0.3f, 0.3f}};
    for (const Case& c : cases) EXPECT_EQ(fan::signal_width(c.sample, c.previous), c.width) << c.sample;
}

// ---- the object ----------------------------------------------------------------

TEST_F(Clickfan, OutletCountIsClampedToTwoToSixtyFour) {
    struct Case {
        std::vector<mx::Atom> args;
        int outlets;
    } cases[] = {
        {{}, 2},
        {{mx::rt::a_int(0)}, 2},
        {{mx::rt::a_int(1)}, 2},
        {{mx::rt::a_int(-7)}, 2},
        {{mx::rt::a_int(3)}, 3},
        {{mx::rt::a_int(64)}, 64},
        {{mx::rt::a_int(100)}, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.outlets);
        mx::Object* x = make("clickfan~", c.args);
        EXPECT_EQ(mx::rt::outlet_count(x), c.outlets);
        EXPECT_EQ(mx::rt::inlet_count(x), 2);
        EXPECT_TRUE(mx::rt::inlet_is_signal(x, 0));
        EXPECT_TRUE(mx::rt::inlet_is_signal(x, 1));
    }
    // Clamping the outlet count is silent, unlike a refused interval or width.
    EXPECT_TRUE(console().empty());
}

// No width is sent, so this also fixes the default of 0.5. Train 1 starts at 1.5 and needs four
// steps to reach 0.5, hence its four leading zeros.
TEST_F(Clickfan, QuarterStepTrainsAtThirtyTwoKilohertz) {
    mx::Object* x = make_fan(2);
    auto probes = probe_all(x);
    mx::rt::send_float(x, 0, 0.125);
    start(32000, 64);
    run(2);
    EXPECT_EQ(probes[0]->samples, unroll({0, 0, 1, 1, 1}, {0, 1, 1, 1}, 128));
    EXPECT_EQ(probes[1]->samples, unroll({0, 0, 0, 0, 1, 1, 1}, {0, 1, 1, 1}, 128));
    EXPECT_TRUE(console().empty());
}

// The comparison includes the width itself. Width 0 therefore still gives one high sample per
// cycle, where the phase is exactly 0, and width 1 is high from the first sample of train 0, but
// only from the third of train 1, after 1.5 and 1.25. Quarter steps are exact in binary, so these
// hits do not drift.
TEST_F(Clickfan, WidthsAtBothEndsAndBetween) {
    struct Case {
        double width;
        std::vector<float> lead0, lead1, tail;
    } cases[] = {
        {0.0, {0, 0, 0, 0, 1}, {0, 0, 0, 0, 0, 0, 1}, {0, 0, 0, 1}},
        {1.0, {1}, {0, 0, 1}, {1}},
        {0.25, {0, 0, 0, 1, 1}, {0, 0, 0, 0, 0, 1, 1}, {0, 0, 1, 1}},
        {0.5, {0, 0, 1, 1, 1}, {0, 0, 0, 0, 1, 1, 1}, {0, 1, 1, 1}},
    };
    std::vector<std::vector<motetest::Probe*>> probes;
    for (const Case& c : cases) {
        mx::Object* x = make_fan(2);
        probes.push_back(probe_all(x));
        mx::rt::send_float(x, 0, 0.125);
        mx::rt::send_float(x, 1, c.width);
    }
    start(32000, 64);
    run(2);
    EXPECT_TRUE(console().empty());
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].width);
        EXPECT_EQ(probes[i][0]->samples, unroll(cases[i].lead0, cases[i].tail, 128));
        EXPECT_EQ(probes[i][1]->samples, unroll(cases[i].lead1, cases[i].tail, 128));
    }
}

TEST_F(Clickfan, WidthsOutsideZeroToOneAreRefusedWithAMessage) {
    struct Case {
        bool isInt;
        double value;
        std::string complaint;
    } cases[] = {
        {false, 1.0001, kWidthComplaint},   {false, -0.0001, kWidthComplaint}, {false, std::nan(""), kWidthComplaint},
        {false, HUGE_VAL, kWidthComplaint}, {true, 1, kIntWidthComplaint},     {true, 0, kIntWidthComplaint},
    };
    std::vector<motetest::Probe*> firsts;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        mx::Object* x = make_fan(2);
        firsts.push_back(probe_all(x)[0]);
        mx::rt::send_float(x, 0, 0.125);
        // Drops anything printed so far, so the comparison below sees the width complaint alone.
        clear_console();
        if (c.isInt)
            mx::rt::send_int(x, 1, int32_t(c.value));
        else
            mx::rt::send_float(x, 1, c.value);
        EXPECT_EQ(console(), std::vector<std::string>{c.complaint});
    }
    start(32000, 64);
    run(1);
    // A refused width leaves the default 0.5 in force, so every object plays the same quarter-step
    // train.
    for (auto* p : firsts) EXPECT_EQ(p->samples, unroll({0, 0, 1, 1, 1}, {0, 1, 1, 1}, 64));
}

TEST_F(Clickfan, IntervalComplaintPrintsTheMinimum) {
    mx::Object* x = make_fan(2, 44100);
    // The minimum is two samples long in ms: 2000 / 44100 is about 0.045351. The limit itself is
    // refused, as the message says "greater than", and an infinite interval is accepted.
    const float minimum = float(2000.0 / 44100.0);
    const std::string complaint = std::string(kIntervalComplaint) + "0.045351";
    const double refused[] = {0.04, double(minimum), 0.0, -1.0, std::nan(""), -HUGE_VAL};
    for (double v : refused) {
        SCOPED_TRACE(v);
        clear_console();
        mx::rt::send_float(x, 0, v);
        EXPECT_EQ(console(), std::vector<std::string>{complaint});
    }
    clear_console();
    mx::rt::send_float(x, 0, 0.0454);
    mx::rt::send_int(x, 0, 5);
    mx::rt::send_float(x, 0, HUGE_VAL);
    EXPECT_TRUE(console().empty());
    mx::rt::send_int(x, 0, 0);
    EXPECT_EQ(console(), std::vector<std::string>{complaint});
}

TEST_F(Clickfan, RefusedIntervalLeavesTheShortestInPlace) {
    // At 32000 Hz the minimum is 0.0625 ms, exactly half a cycle per sample.
    const std::vector<float> halfStep = unroll({0, 0, 1}, {0, 1}, 64);
    const double refused[] = {0.04, 0.0625, 0.0, std::nan("")};
    std::vector<motetest::Probe*> firsts;
    for (double v : refused) {
        mx::Object* x = make_fan(2);
        firsts.push_back(probe_all(x)[0]);
        // With steps of a half the phase only visits 0.5 and 0 after the start. The default width
        // of 0.5 would keep the train high from the second sample on; 0.25 separates the two and
        // gives 0 0 1 0 1.
        mx::rt::send_float(x, 1, 0.25);
        mx::rt::send_float(x, 0, v);
    }
    EXPECT_EQ(interval_complaints(), int(std::size(refused)));
    EXPECT_TRUE(console_has(std::string(kIntervalComplaint) + "0.062500"));
    start(32000, 64);
    run(1);
    for (size_t i = 0; i < firsts.size(); ++i) EXPECT_EQ(firsts[i]->samples, halfStep) << refused[i];
}

// All three intervals are above the 44100 Hz minimum of about 0.04535 ms when sent. At 32000 Hz
// the minimum is 0.0625 ms, so 0.05 is raised to it, 0.0625 already equals it, and 0.125 is kept.
TEST_F(Clickfan, DspAtALowerRateRaisesTheIntervalSilently) {
    struct Case {
        double interval;
        double step;  // at 32000 Hz after "dsp"
    } cases[] = {{0.05, 0.5}, {0.0625, 0.5}, {0.125, 0.25}};
    std::vector<motetest::Probe*> firsts;
    for (const Case& c : cases) {
        mx::Object* x = make_fan(2, 44100);
        firsts.push_back(probe_all(x)[0]);
        mx::rt::send_float(x, 1, 0.25);
        mx::rt::send_float(x, 0, c.interval);
    }
    start(32000, 64);
    run(1);
    EXPECT_TRUE(console().empty());
    for (size_t i = 0; i < firsts.size(); ++i) {
        SCOPED_TRACE(cases[i].interval);
        Trains expected(2);
        expected.block(64, cases[i].step, 0.25f);
        EXPECT_EQ(firsts[i]->samples, expected.out[0]);
    }
}

TEST_F(Clickfan, MinimumFollowsTheRunningChain) {
    mx::Object* x = make_fan(2, 44100);
    probe(x, 0);
    start(32000, 64);
    clear_console();
    // Accepted at the 44100 Hz the object was made with, but below the minimum at the 32000 Hz now
    // running.
    mx::rt::send_float(x, 0, 0.05);
    EXPECT_TRUE(console_has(std::string(kIntervalComplaint) + "0.062500"));
}

TEST_F(Clickfan, IntervalSignalIsReadOncePerBlockAndRaisedSilently) {
    mx::Object* x = make_fan(3);
    // The filler lies below the minimum, so a first or third block that took its interval from any
    // later sample would step by a half and fail.
    std::vector<float> interval(64 * 3, 0.001f);
    interval[0] = 0.125f;   // a quarter per sample
    interval[64] = kNaN;    // the minimum: a half per sample
    interval[128] = 0.25f;  // an eighth per sample
    feed_into(x, 0, interval);
    auto probes = probe_all(x);
    start(32000, 64);
    run(4);  // the last block reads the feed's silence: the minimum again
    EXPECT_TRUE(console().empty());
    // With three trains the starting phases are not exact in binary, so the expected output comes
    // from the same float arithmetic instead of a written pattern.
    Trains expected(3);
    for (double step : {0.25, 0.5, 0.125, 0.5}) expected.block(64, step, 0.5f);
    for (int j = 0; j < 3; ++j) EXPECT_EQ(probes[j]->samples, expected.out[j]) << j;
}

TEST_F(Clickfan, WidthSignalSetsTheWidthOncePerBlock) {
    mx::Object* x = make_fan(2);
    // The filler would leave the first block almost entirely high, where the 0.25 at its head
    // keeps it high for only half of each cycle.
    std::vector<float> width(64 * 3, 0.9f);
    width[0] = 0.25f;
    width[64] = 1.7f;   // clamped to 1
    width[128] = kNaN;  // keeps 1
    feed_into(x, 1, width);
    auto probes = probe_all(x);
    mx::rt::send_float(x, 0, 0.125);
    start(32000, 64);
    run(4);  // the last block reads the feed's silence: width 0
    EXPECT_TRUE(console().empty());
    Trains expected(2);
    // Width 0 in the last block is not silence: each train still gives one high sample whenever
    // its phase is exactly 0.
    for (float w : {0.25f, 1.0f, 1.0f, 0.0f}) expected.block(64, 0.25, w);
    for (int j = 0; j < 2; ++j) EXPECT_EQ(probes[j]->samples, expected.out[j]) << j;
}

TEST_F(Clickfan, EndlessIntervalHoldsEveryTrain) {
    mx::Object* x = make_fan(4);
    auto probes = probe_all(x);
    mx::rt::send_float(x, 0, 0.125);
    start(32000, 64);
    run(1);
    mx::rt::send_float(x, 0, HUGE_VAL);
    run(2);
    // The step becomes about 3.1e-32. Train 0 was held at exactly 0, so it plays 1 at sample 192,
    // falls just below zero and is lifted to 1, which is above the width: low from sample 193 on.
    // For the trains held at 0.25, 0.5 and 0.75 such a step is lost in rounding.
    mx::rt::send_float(x, 0, 1e30);
    run(1);
    for (int j = 0; j < 4; ++j) {
        const auto& s = probes[j]->samples;
        ASSERT_EQ(s.size(), 256u);
        for (int k = 65; k < 192; ++k) ASSERT_EQ(s[k], s[64]) << j << " " << k;
        // A step of ~1e-32 still carries a phase of exactly 0 over into the next interval.
        for (int k = 194; k < 256; ++k) ASSERT_EQ(s[k], s[193]) << j << " " << k;
        for (float v : s) ASSERT_TRUE(v == 0.0f || v == 1.0f);
    }
}

TEST_F(Clickfan, DisabledBlocksLeaveThePhasesWhereTheyWere) {
    mx::Object* x = make_fan(2);
    auto probes = probe_all(x);
    mx::rt::send_float(x, 0, 0.125);
    start(32000, 64);
    // The cast relies on the signal header lying at the very start of the object.
    auto* header = reinterpret_cast<mx::SignalHeader*>(x);
    run(1);
    header->disabled = 1;
    run(3);
    header->disabled = 0;
    run(1);
    Trains expected(2);
    expected.block(64, 0.25, 0.5f);
    expected.block(64, 0.25, 0.5f);
    const auto& s = probes[0]->samples;
    ASSERT_EQ(s.size(), 320u);
    // Samples 256 to 319 must equal the model's second block, as if the three disabled blocks had
    // not happened. The carried phase is 0, so this block opens with a 1; a restart from 1 would
    // open with 0 0 1.
    EXPECT_EQ(std::vector<float>(s.begin() + 256, s.end()),
              std::vector<float>(expected.out[0].begin() + 64, expected.out[0].end()));
}

// Outlets are asked for with 2 and inlets with 1. Indices count from 0 while the text counts from
// 1, and an index past the end or another kind gives an empty text.
TEST_F(Clickfan, AssistNamesBothInletsAndEachOutlet) {
    struct Case {
        int outlets, which, index;
        const char* text;
    } cases[] = {
        {3, 2, 0, "(signal) pulse output 1 of 3"},
        {3, 2, 2, "(signal) pulse output 3 of 3"},
        {64, 2, 63, "(signal) pulse output 64 of 64"},
        {2, 1, 0, "(signal/float) pulse interval in ms"},
        {2, 1, 1, "(signal/float) pulse width from 0 to 1"},
        {3, 2, 3, ""},
        {3, 1, 2, ""},
        {3, 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        mx::Object* x = make_fan(c.outlets);
        EXPECT_EQ(mx::rt::assist(x, c.which, c.index), c.text);
    }
}

TEST_F(Clickfan, GetinfoPostsTheBanner) {
    expect_getinfo(make_fan(2), "clickfan~");
}

// One fan has the most outlets and takes no signals, the other is driven by signals at both
// inlets, so both ways of setting interval and width are run. The feeds hold 640 samples, enough
// for the 10 blocks.
TEST_F(Clickfan, PerformAllocatesNothingLocksNothingAndCallsNoHost) {
    mx::Object* numbers = make_fan(64);
    mx::Object* signals = make_fan(8);
    feed_into(signals, 0, std::vector<float>(640, 0.5f));
    feed_into(signals, 1, motetest::ramp(640, 0.0f, 0.001f));
    probe(numbers, 0);
    probe(signals, 7);
    start(32000, 64);
    expect_clean_chain(10);
}

// ---- the audio thread ------------------------------------------------------------

TEST_F(Clickfan, IntervalsAndWidthsFromTheMainThreadWhileTheAudioThreadPlays) {
    mx::Object* x = make_fan(2);
    std::vector<motetest::Probe*> probes = probe_all(x);
    start(32000, 64);
    run(1);
    // Seven intervals and six widths share no common factor, so 42 consecutive values of i give
    // every pairing, refused values included.
    const double intervals[] = {1.0, 0.5, 250.0, -5.0, 1e9, std::nan(""), 3.0};
    const double widths[] = {0.5, 0.0, 1.0, -1.0, 2.0, 0.25};
    motetest::storm_while_paced(400, [&](int i) {
        mx::rt::send_float(x, 0, intervals[i % std::size(intervals)]);
        mx::rt::send_float(x, 1, widths[i % std::size(widths)]);
    });
    mx::rt::send_float(x, 0, 1.0);  // 32 samples: a cycle of pulses every half block
    // The storm may have left the width at 0 or 1, so it is set again before the last blocks are
    // judged.
    mx::rt::send_float(x, 1, 0.5);
    motetest::finish_paced(4);
    // Which block picks up which message depends on timing, so no exact pattern is expected. Two
    // full cycles of 32 samples fit the last block, so whatever phase the storm left, it must
    // contain both levels.
    for (motetest::Probe* p : probes) {
        const float* last = mx::rt::sink_block(p->sink);
        int high = 0;
        for (int k = 0; k < 64; ++k) {
            ASSERT_TRUE(last[k] == 0.f || last[k] == 1.f) << k << ": " << last[k];
            high += last[k] == 1.f;
        }
        EXPECT_GT(high, 0);
        EXPECT_LT(high, 64);
    }
}

}  // namespace
