// arcbal~ through the host stand-in, and the position-to-index kernel.
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <regex>
#include <string>
#include <vector>

#include "../objects/arcbal~/pan.h"
#include "assist.h"
#include "mote_test.h"

namespace {

using motetest::HostTest;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Compared with whole console lines; having no "error: " in front, it is expected as an ordinary
// line and not as an error.
const std::string kRangeComplaint = "arcbal~: pan value is out of range";

// The gains of table index i: cos and sin of i/1023 of a quarter circle.
double left_of(int i) { return std::cos(double(i) / 1023.0 * std::numbers::pi / 2.0); }
// Dividing by 1023 puts entry 0 at 0 degrees and entry 1023 at 90. No entry falls on 45 degrees:
// 511 is at about 44.96 and 512 at about 45.04.
double right_of(int i) { return std::sin(double(i) / 1023.0 * std::numbers::pi / 2.0); }

// Neighbouring entries differ by more than 1e-3 in one of the two gains.
constexpr double kGainTolerance = 2e-6;

// Works from the outputs alone: with a constant 1 as input, the pair of gains heard tells which
// table entry the object chose.
class Arcbal : public HostTest {
protected:
    // The probes belong to the fixture and keep their addresses as more are made, so a Pan can be
    // copied and kept until TearDown.
    struct Pan {
        mx::Object* x;
        motetest::Probe* left;
        motetest::Probe* right;
    };
    // An arcbal~ fed a constant 1 for `blocks` blocks, so that its outputs are its gains.
    Pan make_pan(const std::vector<mx::Atom>& args = {}, int blocks = 1) {
        mx::Object* x = make("arcbal~", args);
        // Long enough for `blocks` blocks of 64 samples. Running further would feed silence, and
        // the gains would read as 0.
        feed_into(x, 0, std::vector<float>(size_t(64 * blocks), 1.0f));
        return {x, &probe(x, 0), &probe(x, 1)};
    }
    // Checks samples `from` up to but not including `to`. Both gains are needed: between entries 0
    // and 1 the left one changes by about 1.2e-6, within the tolerance, while the right one
    // changes by about 1.5e-3. Near hard right the roles swap.
    static void expect_index(const Pan& p, int index, size_t from = 0, size_t to = 64) {
        ASSERT_GE(p.left->samples.size(), to);
        for (size_t k = from; k < to; ++k) {
            ASSERT_NEAR(p.left->samples[k], left_of(index), kGainTolerance) << k;
            ASSERT_NEAR(p.right->samples[k], right_of(index), kGainTolerance) << k;
        }
    }
};

// ---- kernel --------------------------------------------------------------------

TEST(PanKernel, IndexIsNearestClampedAndNaNIsHardLeft) {
    // The index is position times 1023, rounded with halves going up: 0.0004 gives 0.41 and so 0,
    // 0.0005 gives 0.51 and so 1, and 0.5 gives 511.5 and so 512. The last three cases sit on or
    // just beside a rounding step.
    struct Case {
        double position;
        int32_t index;
    } cases[] = {
        {0.0, 0},           {0.0004, 0},        {0.0005, 1},    {0.25, 256},     {0.5, 512},
        {0.75, 767},        {1.0, 1023},        {-0.0001, 0},   {1.0001, 1023},  {std::nan(""), 0},
        {HUGE_VAL, 1023},   {-HUGE_VAL, 0},     {1e300, 1023},  {-1e300, 0},     {0.5 / 1023.0, 1},
        {0.49 / 1023.0, 0}, {1022.5 / 1023.0, 1023},
    };
    for (const Case& c : cases) EXPECT_EQ(mote::pan::pan_index(c.position), c.index) << c.position;
}

// Index i takes exactly the positions from its bound up to the next one: each
// bound's index is i and the position just below it is i - 1's, and as the
// index never falls as the position rises, that holds for every position.
TEST(PanKernel, BoundsHoldEachIndexsPositions) {
    static mote::pan::Tables tables;
    mote::pan::fill_tables(tables);
    EXPECT_EQ(tables.bounds[0], -kInf);
    EXPECT_EQ(tables.bounds[mote::pan::kTableSize], kInf);
    // The rule written out in double, to judge the float bounds against. The first test is negated
    // so that NaN gives 0, and values of 1 and above are settled before the conversion to int,
    // which could not hold a huge product.
    const auto index = [](double p) { return !(p > 0.0) ? 0 : p >= 1.0 ? 1023 : int(p * 1023.0 + 0.5); };
    for (int32_t i = 1; i < mote::pan::kTableSize; ++i) {
        const float b = tables.bounds[i];
        ASSERT_EQ(index(b), i) << "bound " << i << " " << b;
        // nextafter steps to the float just below, so the two assertions together show that the
        // bound is the smallest float that gives index i.
        ASSERT_EQ(index(std::nextafter(b, -kInf)), i - 1) << "below bound " << i << " " << b;
        ASSERT_LT(tables.bounds[i - 1], b);
        EXPECT_EQ(mote::pan::pan_index(b), i);
    }
    for (float p : {-kInf, -1.0f, -0.0f, 0.0f, 1e-30f, 0.5f, 1.0f, 7.0f}) {
        const int32_t i = mote::pan::pan_index(p);
        // The last entry is checked from below only: its upper bound is infinity, and an infinite
        // position is not less than that.
        EXPECT_TRUE(i < 1023 ? tables.bounds[i] <= p && p < tables.bounds[i + 1] : tables.bounds[i] <= p) << p;
    }
}

// ---- the object ----------------------------------------------------------------

TEST_F(Arcbal, HasTwoSignalInletsAndTwoSignalOutlets) {
    mx::Object* x = make("arcbal~");
    EXPECT_EQ(mx::rt::inlet_count(x), 2);
    EXPECT_EQ(mx::rt::outlet_count(x), 2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(mx::rt::inlet_is_signal(x, i));
        EXPECT_TRUE(mx::rt::outlet_is_signal(x, i));
    }
}

TEST_F(Arcbal, PositionsSelectTheNearestTableEntry) {
    struct Case {
        double position;
        int index;
    } cases[] = {{0.0, 0}, {0.0004, 0}, {0.0005, 1}, {0.25, 256}, {0.5, 512}, {0.75, 767}, {1.0, 1023}};
    // Each position is given once as a number to the right inlet and once as a creation argument,
    // and both must choose the same entry. All objects exist before start(), so one block serves
    // them all.
    std::vector<Pan> byNumber, byArgument;
    for (const Case& c : cases) {
        byNumber.push_back(make_pan());
        mx::rt::send_float(byNumber.back().x, 1, c.position);
        byArgument.push_back(make_pan({mx::rt::a_float(float(c.position))}));
    }
    start(44100, 64);
    run(1);
    EXPECT_TRUE(console().empty());
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].position);
        expect_index(byNumber[i], cases[i].index);
        expect_index(byArgument[i], cases[i].index);
    }
}

// The centre falls between two entries: 0.5 * 1023 is 511.5, which rounds up to 512, a little past
// 45 degrees, so the right side is louder by about 0.0011.
TEST_F(Arcbal, CentreIsIndex512WithUnequalGains) {
    Pan p = make_pan({mx::rt::a_float(0.5f)});
    start(44100, 64);
    run(1);
    EXPECT_NEAR(p.left->samples[0], 0.70656, 5e-6);
    EXPECT_NEAR(p.right->samples[0], 0.70765, 5e-6);
}

TEST_F(Arcbal, WithoutArgumentEverythingGoesLeft) {
    Pan p = make_pan();
    start(44100, 64);
    run(1);
    for (int k = 0; k < 64; ++k) {
        EXPECT_FLOAT_EQ(p.left->samples[k], 1.0f);
        EXPECT_NEAR(p.right->samples[k], 0.0f, 1e-7);
    }
}

TEST_F(Arcbal, FloatGainsScaleEverySample) {
    // A block of 13 is one group of eight and five left over. 64 / 13 gives 4 whole blocks, so 52
    // samples are compared in that round.
    for (const int block : {64, 13}) {  // eight at a time, and a tail left over
        SCOPED_TRACE(testing::Message() << "block " << block);
        // Gives each block size a fresh runtime. The framework also calls SetUp before the body
        // and TearDown after it, so both have to bear being called twice in a row.
        SetUp();
        // Built by hand because make_pan would feed a constant 1; here the input climbs from -1 to
        // 0.96875, so negative samples and zero are scaled too.
        Pan p{make("arcbal~", {mx::rt::a_float(0.25f)}), nullptr, nullptr};
        const std::vector<float> input = motetest::ramp(64, -1.0f, 1.0f / 32.0f);
        feed_into(p.x, 0, input);
        p.left = &probe(p.x, 0);
        p.right = &probe(p.x, 1);
        start(44100, block);
        run(64 / block);
        ASSERT_EQ(p.left->samples.size(), size_t(64 / block * block));
        for (size_t k = 0; k < p.left->samples.size(); ++k) {
            EXPECT_NEAR(p.left->samples[k], input[k] * left_of(256), 1e-6) << k;
            EXPECT_NEAR(p.right->samples[k], input[k] * right_of(256), 1e-6) << k;
        }
        TearDown();
    }
}

TEST_F(Arcbal, EveryEntryHasUnitPowerAndThePositionSignalWalksThemAll) {
    Pan p = make_pan({}, 16);
    std::vector<float> positions;
    // Position i / 1023 lands on entry i to within rounding, and 1024 positions fill the 16 blocks
    // exactly, one entry per sample.
    for (int i = 0; i < 1024; ++i) positions.push_back(float(i) / 1023.0f);
    feed_into(p.x, 1, positions);
    start(44100, 64);
    run(16);
    ASSERT_EQ(p.left->samples.size(), 1024u);
    for (int i = 0; i < 1024; ++i) {
        SCOPED_TRACE(i);
        const double l = p.left->samples[i];
        const double r = p.right->samples[i];
        EXPECT_NEAR(l * l + r * r, 1.0, 1e-6);
        EXPECT_NEAR(l, left_of(i), kGainTolerance);
        EXPECT_NEAR(r, right_of(i), kGainTolerance);
        if (i > 0) {
            // A strict rise shows that no entry is used twice. The smallest step, from 1022 to
            // 1023, is about 1.2e-6, still well above the spacing of floats just below 1, about
            // 6e-8.
            EXPECT_GT(r, p.right->samples[i - 1]);
        }
    }
}

TEST_F(Arcbal, PositionSamplesOutsideTheRangeAreClampedSilently) {
    struct Case {
        float position;
        int index;
    } cases[] = {{-0.0001f, 0}, {1.0001f, 1023}, {kNaN, 0},    {kInf, 1023},
                 {-kInf, 0},    {1e30f, 1023},   {-1e30f, 0}, {2.0f, 1023}};
    // The argument would show as entry 512 if a sample out of range, or the silence after the
    // feed, made the object fall back on it.
    Pan p = make_pan({mx::rt::a_float(0.5f)});
    std::vector<float> positions;
    for (const Case& c : cases) positions.push_back(c.position);
    feed_into(p.x, 1, positions);
    start(44100, 64);
    run(1);
    EXPECT_TRUE(console().empty());
    for (size_t k = 0; k < std::size(cases); ++k) {
        SCOPED_TRACE(cases[k].position);
        EXPECT_NEAR(p.left->samples[k], left_of(cases[k].index), kGainTolerance);
        EXPECT_NEAR(p.right->samples[k], right_of(cases[k].index), kGainTolerance);
    }
    // The feed has ended: position 0 from its silence.
    expect_index(p, 0, std::size(cases), 64);
}

TEST_F(Arcbal, NumbersOutsideTheRangeAreRefusedAndChangeNothing) {
    const double refused[] = {1.0001, -0.0001, std::nan(""), HUGE_VAL, -HUGE_VAL, 2.0};
    std::vector<Pan> pans;
    for (double v : refused) {
        SCOPED_TRACE(v);
        // Starts from 0.25, entry 256, so neither clamping to 0 or 1023 nor going back to hard
        // left could pass for leaving the position alone.
        pans.push_back(make_pan({mx::rt::a_float(0.25f)}));
        clear_console();
        mx::rt::send_float(pans.back().x, 1, v);
        EXPECT_EQ(console(), std::vector<std::string>{kRangeComplaint});
    }
    start(44100, 64);
    run(1);
    for (const Pan& p : pans) expect_index(p, 256);
}

// An argument out of range leaves the object hard left, as with no argument.
TEST_F(Arcbal, CreationArgumentOutOfRangeComplainsAndStaysHardLeft) {
    std::vector<Pan> pans;
    // 1.5 tells discarding from clamping: clamped it would give entry 1023, but entry 0 is
    // expected.
    for (float v : {1.5f, -0.5f, kNaN}) {
        SCOPED_TRACE(v);
        clear_console();
        pans.push_back(make_pan({mx::rt::a_float(v)}));
        EXPECT_EQ(console(), std::vector<std::string>{kRangeComplaint});
    }
    start(44100, 64);
    run(1);
    for (const Pan& p : pans) expect_index(p, 0);
}

TEST_F(Arcbal, FloatAtTheLeftInletIsRefused) {
    Pan p = make_pan({mx::rt::a_float(0.75f)});
    mx::rt::send_float(p.x, 0, 0.25);
    EXPECT_EQ(console(), std::vector<std::string>{"arcbal~: left inlet does not accept floats"});
    start(44100, 64);
    run(1);
    // 767 is the argument's entry, 0.75 * 1023 being 767.25; had the refused 0.25 been taken, it
    // would be 256.
    expect_index(p, 767);
}

TEST_F(Arcbal, IntegerAtThePositionInletIsAPosition) {
    Pan right = make_pan();
    mx::rt::send_int(right.x, 1, 1);
    // Starts hard right so that the integer 0 has something to move, just as the object above
    // starts hard left and is sent 1. The later 2 must leave this one at 0.
    Pan left = make_pan({mx::rt::a_float(1.0f)});
    mx::rt::send_int(left.x, 1, 0);
    EXPECT_TRUE(console().empty());
    mx::rt::send_int(left.x, 1, 2);
    EXPECT_EQ(console(), std::vector<std::string>{kRangeComplaint});
    start(44100, 64);
    run(1);
    expect_index(right, 1023);
    expect_index(left, 0);
}

TEST_F(Arcbal, NumbersPassTheRangeTestButTheSignalDecides) {
    Pan p = make_pan();
    feed_into(p.x, 1, std::vector<float>(64, 0.75f));
    start(44100, 64);
    // Both numbers come after start(), with a signal already on the position inlet. 0.25 is
    // accepted without a word and 3.0 brings the single complaint, yet the output follows the
    // signal's 0.75.
    mx::rt::send_float(p.x, 1, 0.25);
    mx::rt::send_float(p.x, 1, 3.0);
    EXPECT_EQ(console(), std::vector<std::string>{kRangeComplaint});
    run(1);
    expect_index(p, 767);
}

TEST_F(Arcbal, NumberDuringTheAudioTakesEffectAtTheNextBlock) {
    Pan p = make_pan({}, 2);
    start(44100, 64);
    run(1);
    mx::rt::send_float(p.x, 1, 1.0);
    run(1);
    // The change is a step at the block's edge, with no glide: sample 63 still has the gains of
    // entry 0 and sample 64 those of entry 1023.
    expect_index(p, 0, 0, 64);
    expect_index(p, 1023, 64, 128);
}

TEST_F(Arcbal, AssistNamesEveryInletAndOutlet) {
    // Each row is a kind (1 for inlets, 2 for outlets), an index and the text expected. An index
    // past the last, a negative one or another kind expects an empty text.
    motetest::expect_assist(make("arcbal~"), {
        {1, 0, "(signal) input"},
        {1, 1, "(signal/float) pan position; 0. = hard left, 1. = hard right"},
        {2, 0, "(signal) left channel output"},
        {2, 1, "(signal) right channel output"},
        {1, 2, ""},
        {2, 2, ""},
        {2, -1, ""},
        {3, 0, ""},
    });
}

TEST_F(Arcbal, GetinfoPostsTheBanner) {
    expect_getinfo(make("arcbal~"), "arcbal~");
}

TEST_F(Arcbal, BothRoutinesAllocateNothingLockNothingAndCallNoHost) {
    Pan byNumber = make_pan({mx::rt::a_float(0.3f)}, 10);
    Pan bySignal = make_pan({}, 10);
    // Climbs from -0.5 to about 1.497 over the 640 samples, so positions below, inside and above
    // the range are all played while the chain is watched.
    feed_into(bySignal.x, 1, motetest::ramp(640, -0.5f, 1.0f / 320.0f));
    start(44100, 64);
    expect_clean_chain(10);
    // 0.3 * 1023 is 306.9, which rounds to 307.
    expect_index(byNumber, 307);
    EXPECT_EQ(bySignal.left->samples.size(), 640u);
}

// ---- the audio thread ------------------------------------------------------------

TEST_F(Arcbal, PositionsFromTheMainThreadWhileTheAudioThreadPlays) {
    // 400 blocks of input are more than will be played: 1 here, 200 in the storm and 4 at the end.
    // If the input ran out, the left gain would read as 0 in the last check.
    const Pan p = make_pan({}, 400);
    start(44100, 64);
    run(1);
    // Mixes positions that are taken with ones that are refused, and a value so small that a float
    // holds it only as a subnormal.
    const double positions[] = {0.5, 1.0, -3.0, 7.0, 0.25, std::nan(""), 1e-40, 0.9};
    motetest::storm_while_paced(400, [&](int i) { mx::rt::send_float(p.x, 1, positions[i % std::size(positions)]); });
    // The storm's last position is 0.9, since 399 % 8 is 7, so hard left at the end can come only
    // from this message.
    mx::rt::send_float(p.x, 1, 0.0);  // hard left
    motetest::finish_paced(4);
    // Read straight from the sink, because the probes are filled by run() and the paced thread
    // does not go through it. The thread has stopped by now, so the block no longer changes.
    const float* left = mx::rt::sink_block(p.left->sink);
    const float* right = mx::rt::sink_block(p.right->sink);
    for (int k = 0; k < 64; ++k) {
        ASSERT_NEAR(left[k], 1.0, kGainTolerance) << k;
        ASSERT_NEAR(right[k], 0.0, kGainTolerance) << k;
    }
}

}  // namespace
