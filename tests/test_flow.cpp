// mote.flow~ through the host stand-in: registration, the stream's timing and
// reads, its inlets, table changes while it plays, silence, and inputs that
// no stream could follow.
#include <algorithm>
#include <iterator>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "assist.h"
#include "mote_test.h"

namespace {

using motetest::HostTest;
using motetest::Probe;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Rate 8192: 1/rate is exact in a float, so steps and positions come out exact.
constexpr double kRate = 8192;
constexpr int kBlock = 64;

// Two pairs of tables make every output sample tell what was read:
//  - "snd" ramp (value = frame index) under the flat window "flat": output =
//    the sound position;
//  - the flat sound "one" under the ramp window "wramp" (value = frame + 1):
//    output = 1 + the window position, and exactly 1 where a grain starts.
class Flow : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        snd = table("snd", motetest::ramp(2048, 0.f, 1.f), float(kRate));
        flat = table("flat", std::vector<float>(64, 1.f), float(kRate));
        one = table("one", std::vector<float>(16, 1.f), float(kRate));
        wramp = table("wramp", motetest::ramp(64, 1.f, 1.f), float(kRate));
    }
    mx::Object* flow(const char* s, const char* w) { return make("mote.flow~", {mx::rt::a_sym(s), mx::rt::a_sym(w)}); }
    static void msg(mx::Object* x, const char* sel, const std::vector<mx::Atom>& args) {
        mx::rt::send(x, 0, sel, args);
    }
    static void sym(mx::Object* x, const char* sel, const char* name) { msg(x, sel, {mx::rt::a_sym(name)}); }

    // Samples at which the "one"/"wramp" pair starts a grain.
    static std::vector<int> grain_starts(const std::vector<float>& v) {
        std::vector<int> at;
        for (size_t k = 0; k < v.size(); ++k)
            if (v[k] == 1.0f) at.push_back(int(k));
        return at;
    }

    mx::Buffer* snd = nullptr;
    mx::Buffer* flat = nullptr;
    mx::Buffer* one = nullptr;
    mx::Buffer* wramp = nullptr;
};

// ---- class ---------------------------------------------------------------------

TEST_F(Flow, RegistersItsMessagesAndInletsInOrder) {
    expect_signal_shape(flow("snd", "flat"),
                        {"mote.flow~",
                         {mx::T_SYM, mx::T_SYM},
                         {"setSound", "setWin", "float", "int", "reverse", "sndInterp",
                                 "winInterp", "getinfo"},
                         3,
                         "s"});
}

TEST_F(Flow, AssistStrings) {
    mx::Object* x = flow("snd", "flat");
    motetest::expect_assist(x, {
        {1, 0, "(signal/float) frequency, in hertz"},
        {1, 1, "(signal/float) sound begin, in milliseconds"},
        {1, 2, "(signal/float) grain pitch multiplier, 1.0 = unchanged"},
        {2, 0, "(signal) grain output"},
        {1, 3, ""},
        {1, -1, ""},
        {2, 1, ""},
        {3, 0, ""},
    });
}

// ---- timing ----------------------------------------------------------------------

TEST_F(Flow, WindowStepUsesTheRateInverseRoundedToAFloat) {
    // 100 Hz over a 441-frame window at 44100: with an exact 1/44100 the step
    // would be 1.0 and grains 441 samples; the float 1/44100 is a little
    // smaller, so each grain needs a 442nd sample to pass the window's end.
    table("w441", motetest::ramp(441, 1.f, 1.f), 44100.f);
    mx::Object* x = flow("one", "w441");
    Probe& p = probe(x, 0);
    mx::rt::send_float(x, 0, 100.0);
    start(44100, kBlock);
    run(13);
    EXPECT_EQ(grain_starts(p.samples), (std::vector<int>{0, 442}));
    const double step = double(float(1.0 / 44100.0)) * 441.0 * 100.0;
    for (int k : {1, 2, 100, 300, 439}) EXPECT_NEAR(p.samples[size_t(k)], 1.0 + step * k, 1e-4) << k;
}

TEST_F(Flow, GrainsFollowEachOtherAtTheFrequency) {
    // 20 Hz at 8192 over 64 frames: 0.15625 frames a sample, 410 samples a grain.
    mx::Object* x = flow("one", "wramp");
    Probe& p = probe(x, 0);
    start(kRate, kBlock);
    run(19);
    EXPECT_EQ(grain_starts(p.samples), (std::vector<int>{0, 410, 820}));
    for (int k = 0; k < 400; ++k) ASSERT_EQ(p.samples[size_t(k)], 1.f + 0.15625f * float(k)) << k;
    for (int k = 410; k < 810; ++k) ASSERT_EQ(p.samples[size_t(k)], 1.f + 0.15625f * float(k - 410)) << k;
}

TEST_F(Flow, AWrapToFrameOneStartsAGrainAtFrameZero) {
    // 3072 Hz over 8 frames steps 3: positions 0, 3, 6, then 9 wraps to 1,
    // which starts a grain and puts the window back to 0.
    table("w8", motetest::ramp(8, 1.f, 1.f), float(kRate));
    mx::Object* x = flow("one", "w8");
    Probe& p = probe(x, 0);
    mx::rt::send_float(x, 0, 3072.0);
    start(kRate, kBlock);
    run(1);
    for (int k = 0; k < kBlock; ++k) ASSERT_EQ(p.samples[size_t(k)], float(1 + 3 * (k % 3))) << k;
}

TEST_F(Flow, AWrapLandingAtTenFramesOrBeyondStartsNoGrain) {
    // 12.5 frames a sample over 64 frames: 0, 12.5, ... 62.5, then 75 wraps to
    // 11 and the grain goes on; 73.5 wraps to 9.5 and the next one starts.
    mx::Object* x = flow("one", "wramp");
    Probe& p = probe(x, 0);
    mx::rt::send_float(x, 0, 1600.0);
    start(kRate, kBlock);
    run(1);
    EXPECT_EQ(grain_starts(p.samples), (std::vector<int>{0, 11, 22, 33, 44, 55}));
    EXPECT_EQ(p.samples[5], 1.f + 62.5f);
    EXPECT_EQ(p.samples[6], 1.f + 11.f);
    EXPECT_EQ(p.samples[10], 1.f + 61.f);
}

TEST_F(Flow, ZeroFrequencyKeepsThePreviousOne) {
    mx::Object* number = flow("one", "wramp");
    mx::Object* signal = flow("one", "wramp");
    mx::Object* later = flow("one", "wramp");
    Probe& pn = probe(number, 0);
    Probe& ps = probe(signal, 0);
    Probe& pl = probe(later, 0);
    mx::rt::send_float(number, 0, 0.0);
    feed_into(signal, 0, std::vector<float>(2000, 0.f));
    mx::rt::send_float(later, 0, 64.0);  // 0.5 frames a sample: 128-sample grains
    start(kRate, kBlock);
    run(2);
    mx::rt::send_int(later, 0, 0);
    run(12);
    const std::vector<int> at20 = {0, 410, 820};
    EXPECT_EQ(grain_starts(pn.samples), at20);
    EXPECT_EQ(grain_starts(ps.samples), at20);
    EXPECT_EQ(grain_starts(pl.samples), (std::vector<int>{0, 128, 256, 384, 512, 640, 768}));
}

TEST_F(Flow, ASignalFrequencyIsReadAtTheGrainStartAndOverridesTheNumber) {
    // 64 Hz at sample 0, 32 Hz until 127, then 16 Hz: grains of 128, then 512.
    std::vector<float> f(1400, 16.f);
    f[0] = 64.f;
    std::fill(f.begin() + 1, f.begin() + 128, 32.f);
    mx::Object* x = flow("one", "wramp");
    Probe& p = probe(x, 0);
    mx::rt::send_float(x, 0, 20.0);
    feed_into(x, 0, f);
    start(kRate, kBlock);
    run(20);
    EXPECT_EQ(grain_starts(p.samples), (std::vector<int>{0, 128, 640, 1152}));
}

TEST_F(Flow, NumbersTakeEffectAtTheNextGrainStart) {
    mx::Object* x = flow("snd", "flat");
    Probe& p = probe(x, 0);
    start(kRate, kBlock);
    run(1);
    mx::rt::send_float(x, 1, 10.0);  // begin, ms
    mx::rt::send_int(x, 2, 2);       // pitch
    run(7);
    for (int k = 0; k < 410; ++k) ASSERT_EQ(p.samples[size_t(k)], float(k)) << k;
    const double begin = 10.0 * double(snd->framesPerMs);
    for (int k = 410; k < 8 * kBlock; ++k) ASSERT_EQ(p.samples[size_t(k)], float(begin + 2.0 * (k - 410))) << k;
}

// ---- reading the sound ------------------------------------------------------------

TEST_F(Flow, AReverseGrainReadsItsSpanFromTheFarEnd) {
    // 20 Hz, begin 100 ms, pitch 2: each grain covers 100 ms of sound, and read
    // backwards it runs from 200 ms towards 100 ms, two frames a sample.
    mx::Object* x = flow("snd", "flat");
    Probe& p = probe(x, 0);
    mx::rt::send_float(x, 1, 100.0);
    mx::rt::send_float(x, 2, 2.0);
    msg(x, "reverse", {mx::rt::a_int(1)});
    start(kRate, kBlock);
    run(14);
    const double m = double(snd->framesPerMs);
    for (int g = 0; g < 2; ++g)
        for (int k = 0; k < 410; ++k)
            ASSERT_EQ(p.samples[size_t(410 * g + k)], float(200.0 * m - 2.0 * k)) << g << "/" << k;
    EXPECT_NEAR(p.samples[409], 100.0 * m, 2.0);
}

// A table keeps its rate × 0.001 as a float rounded once from the double
// product: a begin of 900 ms starts the grain at 900 × that float. Each sound
// counts up from -10 at 10 frames before that point, so the output shows the
// read position to well within a ten-thousandth of a frame.
TEST_F(Flow, ABeginIsScaledByTheFramesPerMillisecondOfTheSoundsOwnRate) {
    const double rates[] = {44100, 48000, 96000, 22050};
    std::vector<Probe*> probes;
    std::vector<double> starts;
    for (double rate : rates) {
        const double framesPerMs = double(float(rate * 0.001));
        starts.push_back(900.0 * framesPerMs);
        const int below = int(std::floor(starts.back())) - 10;
        const std::string name = "s" + std::to_string(int(rate));
        table(name, motetest::ramp(below + 64, float(-below), 1.f), float(rate));
        mx::Object* x = flow(name.c_str(), "flat");
        mx::rt::send_float(x, 1, 900.0);
        probes.push_back(&probe(x, 0));
    }
    start(kRate, kBlock);
    run(1);
    for (size_t i = 0; i < std::size(rates); ++i) {
        SCOPED_TRACE(rates[i]);
        const double below = std::floor(starts[i]) - 10.0;
        EXPECT_NEAR(probes[i]->samples[0], starts[i] - below, 2e-6);
    }
}

TEST_F(Flow, PitchZeroHoldsTheBeginValue) {
    mx::Object* x = flow("snd", "flat");
    Probe& p = probe(x, 0);
    mx::rt::send_float(x, 1, 10.0);
    mx::rt::send_float(x, 2, 0.0);
    start(kRate, kBlock);
    run(14);
    const float held = float(10.0 * double(snd->framesPerMs));
    for (size_t k = 0; k < p.samples.size(); ++k) ASSERT_EQ(p.samples[k], held) << k;
}

TEST_F(Flow, ANegativePitchReadsBackwardsAndWrapsAtTheStart) {
    table("s100", motetest::ramp(100, 0.f, 1.f), float(kRate));
    mx::Object* x = flow("s100", "flat");
    Probe& p = probe(x, 0);
    mx::rt::send_float(x, 2, -1.0);
    start(kRate, kBlock);
    run(2);
    for (int k = 0; k < 2 * kBlock; ++k) ASSERT_EQ(p.samples[size_t(k)], float((100 - k % 100) % 100)) << k;
}

TEST_F(Flow, BeginsBeyondTheTableWrapAroundIt) {
    table("s100", motetest::ramp(100, 0.f, 1.f), float(kRate));
    mx::Object* forward = flow("s100", "flat");
    mx::Object* backward = flow("s100", "flat");
    Probe& pf = probe(forward, 0);
    Probe& pb = probe(backward, 0);
    mx::rt::send_float(forward, 1, 20.0);  // 163.84 frames: 63.84
    msg(forward, "sndInterp", {mx::rt::a_int(0)});
    msg(backward, "reverse", {mx::rt::a_int(1)});  // far end at 50 ms: 409.6 frames, 9.6
    msg(backward, "sndInterp", {mx::rt::a_int(0)});
    start(kRate, kBlock);
    run(1);
    const double m = double(snd->framesPerMs);
    const double first = 20.0 * m - 100.0;
    for (int k = 0; k < 37; ++k) ASSERT_EQ(pf.samples[size_t(k)], std::floor(float(first + k))) << k;
    EXPECT_EQ(pf.samples[37], 0.f);
    const double far = 50.0 * m - 400.0;
    for (int k = 0; k < 10; ++k) ASSERT_EQ(pb.samples[size_t(k)], std::floor(float(far - k))) << k;
    EXPECT_EQ(pb.samples[10], 99.f);
    EXPECT_EQ(pb.samples[11], 98.f);
}

TEST_F(Flow, ANewSoundIsHeardFromTheNextGrainWithItsOwnDataAndLength) {
    // Ten frames recorded at half the output rate: half a frame a sample,
    // wrapping at its own 10 frames.
    table("short", motetest::ramp(10, 2000.f, 1.f), float(kRate / 2));
    mx::Object* x = flow("snd", "flat");
    Probe& p = probe(x, 0);
    start(kRate, kBlock);
    run(2);
    sym(x, "setSound", "short");
    run(6);
    for (int k = 0; k < 410; ++k) ASSERT_EQ(p.samples[size_t(k)], float(k)) << k;
    for (int j = 0; j < 18; ++j) ASSERT_EQ(p.samples[size_t(410 + j)], 2000.f + 0.5f * float(j)) << j;
    EXPECT_EQ(p.samples[428], 2009.f);
    EXPECT_EQ(p.samples[429], 2004.5f);  // frame 9 leans towards frame 0
    EXPECT_EQ(p.samples[430], 2000.f);
}

// ---- silence ------------------------------------------------------------------------

TEST_F(Flow, MissingTablesGiveZerosAndTheStreamStartsFreshOnceBound) {
    mx::Object* x = flow("latesnd", "latewin");
    Probe& p = probe(x, 0);
    mx::rt::send_float(x, 0, 64.0);
    start(kRate, kBlock);
    run(3);
    for (float v : p.samples) ASSERT_EQ(v, 0.f);
    table("latesnd", std::vector<float>(16, 1.f), float(kRate));
    sym(x, "setSound", "latesnd");
    run(2);
    for (float v : p.samples) ASSERT_EQ(v, 0.f);
    table("latewin", motetest::ramp(64, 1.f, 1.f), float(kRate));
    sym(x, "setWin", "latewin");
    run(2);
    for (int k = 0; k < 126; ++k) ASSERT_EQ(p.samples[size_t(5 * kBlock + k)], 1.f + 0.5f * float(k)) << k;
}

// A silent block writes a zero over every sample that the block before it
// sounded, whatever its length: lengths below, at and between the multiples
// of the 32 samples that the silent blocks are written in.
class FlowSilentBlock : public Flow, public testing::WithParamInterface<int> {};

TEST_P(FlowSilentBlock, ZerosEverySampleOfTheBlockBefore) {
    const int n = GetParam();
    mx::Object* x = flow("one", "wramp");
    Probe& p = probe(x, 0);
    start(kRate, n);
    run(1);
    wramp->valid = 0;
    run(1);
    wramp->valid = 1;
    run(1);
    ASSERT_EQ(p.samples.size(), size_t(3 * n));
    for (int k = 0; k < n; ++k) ASSERT_GE(p.samples[size_t(k)], 1.f) << k;
    for (int k = n; k < 2 * n; ++k) ASSERT_EQ(p.samples[size_t(k)], 0.f) << k;
    for (int k = 2 * n; k < 3 * n; ++k) ASSERT_GE(p.samples[size_t(k)], 1.f) << k;
}

INSTANTIATE_TEST_SUITE_P(Lengths, FlowSilentBlock, testing::Values(1, 3, 31, 32, 33, 40, 63, 64, 96, 100, 127, 128, 160, 200));

// Tables that change between blocks, and a disabled object, at block
// lengths that take each of the routines: blocks of one sample, blocks
// shorter than a run, and blocks of runs, of 64 samples (whose formed plans'
// routines know the loop's count) and of 32. The changes come every 64 samples,
// whatever the block length.
class FlowBetweenBlocks : public Flow, public testing::WithParamInterface<int> {
protected:
    void start_blocks() { start(kRate, GetParam()); }
    void run_samples(int n) { run(n / GetParam()); }
};

TEST_P(FlowBetweenBlocks, AnInvalidTableSilencesBlocksWithoutAdvancingTheStream) {
    mx::Object* x = flow("one", "wramp");
    Probe& p = probe(x, 0);
    start_blocks();
    run_samples(kBlock);
    wramp->valid = 0;
    run_samples(2 * kBlock);
    wramp->valid = 1;
    one->valid = 0;
    run_samples(kBlock);
    one->valid = 1;
    run_samples(2 * kBlock);
    ASSERT_EQ(p.samples.size(), size_t(6 * kBlock));
    for (int k = 0; k < kBlock; ++k) ASSERT_EQ(p.samples[size_t(k)], 1.f + 0.15625f * float(k)) << k;
    for (int k = kBlock; k < 4 * kBlock; ++k) ASSERT_EQ(p.samples[size_t(k)], 0.f) << k;
    for (int k = 4 * kBlock; k < 6 * kBlock; ++k)
        ASSERT_EQ(p.samples[size_t(k)], 1.f + 0.15625f * float(k - 3 * kBlock)) << k;
}

TEST_P(FlowBetweenBlocks, ADeletedWindowGivesWayToTheNextOneBound) {
    mx::Object* x = flow("one", "wramp");
    Probe& p = probe(x, 0);
    start_blocks();
    run_samples(kBlock);
    mx::rt::destroy(reinterpret_cast<mx::Object*>(wramp));
    run_samples(2 * kBlock);
    table("wramp2", std::vector<float>(64, 3.f), float(kRate));
    sym(x, "setWin", "wramp2");
    run_samples(2 * kBlock);
    ASSERT_EQ(p.samples.size(), size_t(5 * kBlock));
    for (int k = kBlock; k < 3 * kBlock; ++k) ASSERT_EQ(p.samples[size_t(k)], 0.f) << k;
    for (int k = 3 * kBlock; k < 5 * kBlock; ++k) ASSERT_EQ(p.samples[size_t(k)], 3.f) << k;
}

TEST_P(FlowBetweenBlocks, ASoundReloadedWithTwoChannelsIsSilentUntilItHasOneAgain) {
    mx::Object* x = flow("one", "wramp");
    Probe& p = probe(x, 0);
    start_blocks();
    run_samples(kBlock);
    // Bound while it had one channel; two now would be read as interleaved frames.
    mx::rt::buffer_set(one, 2, float(kRate), std::vector<float>(32, 1.f));
    run_samples(2 * kBlock);
    for (int k = kBlock; k < 3 * kBlock; ++k) ASSERT_EQ(p.samples[size_t(k)], 0.f) << k;
    mx::rt::buffer_set(one, 1, float(kRate), std::vector<float>(16, 1.f));
    run_samples(kBlock);
    ASSERT_EQ(p.samples.size(), size_t(4 * kBlock));
    // Nothing advanced while silent: the stream goes on where it stood.
    for (int k = 0; k < kBlock; ++k)
        ASSERT_EQ(p.samples[size_t(3 * kBlock + k)], 1.f + 0.15625f * float(kBlock + k)) << k;
}

TEST_P(FlowBetweenBlocks, ADisabledObjectWritesNothingAndHolds) {
    const int n = GetParam();
    mx::Object* x = flow("one", "wramp");
    Probe& p = probe(x, 0);
    start_blocks();
    run_samples(kBlock);
    reinterpret_cast<mx::SignalHeader*>(x)->disabled = 1;
    run_samples(2 * kBlock);
    reinterpret_cast<mx::SignalHeader*>(x)->disabled = 0;
    run_samples(kBlock);
    ASSERT_EQ(p.samples.size(), size_t(4 * kBlock));
    // The outlet's vector still holds the last block written.
    for (int k = kBlock; k < 3 * kBlock; ++k)
        ASSERT_EQ(p.samples[size_t(k)], p.samples[size_t(kBlock - n + (k - kBlock) % n)]) << k;
    for (int k = 0; k < kBlock; ++k)
        ASSERT_EQ(p.samples[size_t(3 * kBlock + k)], 1.f + 0.15625f * float(kBlock + k)) << k;
}

// A sound reloaded with fewer frames while a grain plays, its plan reaching
// far past the block: from the next block on it is read at its new length
// (its position wrapped into it), never past its end by the old count.
TEST_P(FlowBetweenBlocks, ASoundReloadedShorterWhileAGrainPlaysIsReadAtItsNewLength) {
    mx::Object* x = flow("snd", "flat");
    Probe& p = probe(x, 0);
    start_blocks();
    run_samples(2 * kBlock);
    mx::rt::buffer_set(snd, 1, float(kRate), std::vector<float>(50, 2.f));
    run_samples(2 * kBlock);
    ASSERT_EQ(p.samples.size(), size_t(4 * kBlock));
    for (int k = 0; k < 2 * kBlock; ++k) ASSERT_EQ(p.samples[size_t(k)], float(k)) << k;
    for (int k = 2 * kBlock; k < 4 * kBlock; ++k) ASSERT_EQ(p.samples[size_t(k)], 2.f) << k;
}

INSTANTIATE_TEST_SUITE_P(Lengths, FlowBetweenBlocks, testing::Values(1, 2, 32, 64));

TEST_F(Flow, TablesWithoutFramesAreSilentAndAWindowFilledLaterStartsTheStream) {
    mx::Buffer* empty = table("empty", {}, float(kRate));
    mx::Object* emptyWindow = flow("one", "empty");
    mx::Object* emptySound = flow("empty", "wramp");
    Probe& pw = probe(emptyWindow, 0);
    Probe& ps = probe(emptySound, 0);
    start(kRate, kBlock);
    run(4);
    for (float v : pw.samples) ASSERT_EQ(v, 0.f);
    for (float v : ps.samples) ASSERT_EQ(v, 0.f);
    mx::rt::buffer_set(empty, 1, float(kRate), motetest::ramp(64, 1.f, 1.f));
    run(1);
    for (int k = 0; k < kBlock; ++k) ASSERT_EQ(pw.samples[size_t(4 * kBlock + k)], 1.f + 0.15625f * float(k)) << k;
}

TEST_F(Flow, AWindowWithoutFramesTakenAtAGrainStartSilencesTheRestOfTheBlock) {
    mx::Buffer* hollow = table("hollow", {}, float(kRate));
    mx::Object* x = flow("one", "wramp");
    Probe& p = probe(x, 0);
    start(kRate, kBlock);
    run(2);
    sym(x, "setWin", "hollow");
    run(6);
    mx::rt::buffer_set(hollow, 1, float(kRate), motetest::ramp(64, 1.f, 1.f));
    run(1);
    for (int k = 0; k < 403; ++k) ASSERT_EQ(p.samples[size_t(k)], 1.f + 0.15625f * float(k)) << k;
    for (int k = 410; k < 8 * kBlock; ++k) ASSERT_EQ(p.samples[size_t(k)], 0.f) << k;
    // Filled, the window starts a grain on the first sample it can be read.
    for (int k = 0; k < kBlock; ++k) ASSERT_EQ(p.samples[size_t(8 * kBlock + k)], 1.f + 0.15625f * float(k)) << k;
}

TEST_F(Flow, WithoutAConnectionNothingRuns) {
    mx::Object* x = flow("one", "wramp");
    start(kRate, kBlock);
    run(3);
    // Connecting now recompiles the chain: the stream begins from its start.
    Probe& p = probe(x, 0);
    run(1);
    for (int k = 0; k < kBlock; ++k) ASSERT_EQ(p.samples[size_t(k)], 1.f + 0.15625f * float(k)) << k;
}

TEST_F(Flow, RestartingTheAudioResumesTheStreamWhereItStopped) {
    mx::Object* x = flow("one", "wramp");
    Probe& p = probe(x, 0);
    start(kRate, kBlock);
    run(2);
    mx::rt::dsp_stop();
    run(1);
    ASSERT_TRUE(mx::rt::dsp_start());
    run(2);
    for (int k = 0; k < 2 * kBlock; ++k) ASSERT_EQ(p.samples[size_t(k)], 1.f + 0.15625f * float(k)) << k;
    for (int k = 0; k < 2 * kBlock; ++k)
        ASSERT_EQ(p.samples[size_t(3 * kBlock + k)], 1.f + 0.15625f * float(2 * kBlock + k)) << k;
}

// ---- values no stream can follow ------------------------------------------------------

// A frequency that is not finite is skipped like 0.
TEST_F(Flow, UnplayableFrequenciesKeepThePreviousOne) {
    const double cases[] = {double(kNaN), double(kInf), -double(kInf)};
    std::vector<Probe*> probes;
    for (double f : cases) {
        mx::Object* x = flow("one", "wramp");
        mx::rt::send_float(x, 0, f);
        probes.push_back(&probe(x, 0));
    }
    mx::Object* sig = flow("one", "wramp");
    feed_into(sig, 0, std::vector<float>(2000, kNaN));
    probes.push_back(&probe(sig, 0));
    start(kRate, kBlock);
    run(19);
    for (size_t i = 0; i < probes.size(); ++i)
        EXPECT_EQ(grain_starts(probes[i]->samples), (std::vector<int>{0, 410, 820})) << "case " << i;
}

// At 32768 Hz a frequency of a whole multiple of the rate steps the window by
// whole windows: each wrap lands where it left, on frame 0, and starts a
// grain, so the inlets are taken at every sample and later values count.
TEST_F(Flow, AStepOfWholeWindowsStartsAGrainAtEveryWrapAndTakesLaterValues) {
    constexpr double kOut = 32768;
    const double frequencies[] = {32768.0, -32768.0, 65536.0, -98304.0};
    std::vector<Probe*> windows, sounds;
    std::vector<mx::Object*> players;
    for (double f : frequencies) {
        mx::Object* w = flow("one", "wramp");
        mx::Object* s = flow("snd", "flat");
        for (mx::Object* x : {w, s}) mx::rt::send_float(x, 0, f);
        windows.push_back(&probe(w, 0));
        sounds.push_back(&probe(s, 0));
        players.push_back(w);
        players.push_back(s);
    }
    start(kOut, kBlock);
    run(2);
    for (size_t i = 0; i < players.size(); i += 2) {
        mx::rt::send_float(players[i], 0, 20.0);      // the window: 64 × 20 / 32768 frames a sample
        mx::rt::send_float(players[i + 1], 1, 10.0);  // the sound: begin 10 ms, held by pitch 0
        mx::rt::send_float(players[i + 1], 2, 0.0);
    }
    run(1);
    const float begin = float(10.0 * double(snd->framesPerMs));
    for (size_t i = 0; i < std::size(frequencies); ++i) {
        SCOPED_TRACE(frequencies[i]);
        const std::vector<float>& w = windows[i]->samples;
        const std::vector<float>& s = sounds[i]->samples;
        // Until then every sample is a grain's first: window frame 0, sound frame 0.
        for (int k = 0; k < 2 * kBlock; ++k) {
            ASSERT_EQ(w[size_t(k)], 1.f) << k;
            ASSERT_EQ(s[size_t(k)], 0.f) << k;
        }
        for (int j = 0; j < kBlock; ++j) {
            ASSERT_EQ(w[size_t(2 * kBlock + j)], 1.f + 0.0390625f * float(j)) << j;
            ASSERT_EQ(s[size_t(2 * kBlock + j)], begin) << j;
        }
    }
}

// A frequency far above the output rate is taken: the window steps by its
// frame count × frequency × (1/rate as a float) and wraps, and a grain starts
// wherever it lands below the previous position and below 10 frames, or
// wraps and lands below 10 frames where it was.
TEST_F(Flow, FrequenciesAboveTheOutputRateRestartGrainsAsTheWindowSteps) {
    constexpr double kOut = 44100;
    constexpr int kBlocks = 20;
    struct Case {
        double frequency;
        int grains;  // in the 1280 samples; 20 Hz would start one
    };
    // A step of 1e30 Hz is a whole number of windows: every wrap lands on frame 0 and starts a grain.
    const Case cases[] = {{50000.0, 160}, {1e6, 427}, {-50000.0, 183}, {-1e6, 59}, {1e30, kBlocks * kBlock}};
    std::vector<Probe*> probes;
    for (const Case& c : cases) {
        mx::Object* x = flow("one", "wramp");
        mx::rt::send_float(x, 0, c.frequency);
        msg(x, "winInterp", {mx::rt::a_int(0)});
        probes.push_back(&probe(x, 0));
    }
    start(kOut, kBlock);
    run(kBlocks);
    const double srInv = double(float(1.0 / kOut));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].frequency);
        const double f = double(float(cases[i].frequency));
        // The stream's arithmetic sample by sample, wrapping by whole windows.
        double pos = 0.0, prev = 64.0, step = 0.0;
        int grains = 0;
        for (int k = 0; k < kBlocks * kBlock; ++k) {
            pos += step;
            const bool wraps = pos < 0.0 || pos >= 64.0;
            if (std::fabs(pos) < 1e9) {
                while (pos < 0.0) pos += 64.0;
                while (pos >= 64.0) pos -= 64.0;
            } else {
                pos = std::fmod(pos, 64.0);
                if (pos < 0.0) pos += 64.0;
            }
            if ((pos < prev && pos < 10.0) || (wraps && pos == prev && pos < 10.0)) {
                step = srInv * 64.0 * f;
                pos = 0.0;
                ++grains;
            }
            // Read without interpolation from the window whose frame n holds n + 1.
            ASSERT_EQ(probes[i]->samples[size_t(k)], float(std::floor(pos) + 1.0)) << k;
            prev = pos;
        }
        EXPECT_EQ(grains, cases[i].grains);
    }
}

TEST_F(Flow, WildBeginsAndPitchesStayInsideTheTables) {
    struct Case {
        int inlet;
        double value;
    };
    const Case cases[] = {
        {1, double(kNaN)}, {1, double(kInf)}, {1, -double(kInf)}, {1, 1e300},         {1, -1e300},
        {2, double(kNaN)}, {2, double(kInf)}, {2, -double(kInf)}, {2, 1e300},         {2, -1e300},
        {2, 1e-300},       {2, 3e7},          {0, 1e-300},        {0, -1e-300},
    };
    std::vector<Probe*> probes;
    for (const Case& c : cases) {
        mx::Object* x = flow("snd", "wramp");
        mx::rt::send_float(x, c.inlet, c.value);
        msg(x, "reverse", {mx::rt::a_int(1)});
        probes.push_back(&probe(x, 0));
    }
    mx::Object* sig = flow("snd", "wramp");
    for (int i = 0; i < 3; ++i) feed_into(sig, i, {kNaN, kInf, -kInf, 1e30f, -1e30f, 0.f, kNaN});
    probes.push_back(&probe(sig, 0));
    start(kRate, kBlock);
    run(40);
    // Sound values 0..2047 under window values 1..64.
    for (size_t i = 0; i < probes.size(); ++i)
        for (size_t k = 0; k < probes[i]->samples.size(); ++k) {
            const float v = probes[i]->samples[k];
            ASSERT_TRUE(std::isfinite(v) && v >= 0.f && v <= 2047.f * 64.f) << "case " << i << " sample " << k;
        }
}

// ---- the audio thread --------------------------------------------------------------------

TEST_P(FlowBetweenBlocks, PerformAllocatesNothingLocksNothingAndCallsNoHost) {
    table("short", motetest::ramp(10, 2000.f, 1.f), float(kRate / 2));
    table("w8", motetest::ramp(8, 1.f, 1.f), float(kRate));
    mx::Object* x = flow("snd", "flat");
    mx::Object* y = flow("one", "wramp");
    probe(x, 0);
    probe(y, 0);
    feed_into(y, 0, std::vector<float>(3000, 300.f));
    msg(y, "sndInterp", {mx::rt::a_int(0)});
    start_blocks();
    run_samples(kBlock);
    motetest::ChainWatch watch;
    mx::rt::reset_chain_audit();
    for (int b = 0; b < 40; ++b) {
        if (b == 5) sym(x, "setSound", "short");
        if (b == 9) sym(y, "setWin", "w8");
        if (b == 12) msg(x, "reverse", {mx::rt::a_int(1)});
        run_samples(kBlock);
    }
    EXPECT_EQ(watch.allocations(), 0u);
    EXPECT_EQ(watch.locks(), 0u);
    const mx::rt::ChainAudit audit = mx::rt::chain_audit();
    EXPECT_EQ(audit.hostCalls, 0u) << (audit.lastCall ? audit.lastCall : "");
    EXPECT_EQ(audit.badReturns, 0u);
}

TEST_F(Flow, MessagesWhileTheAudioThreadPlays) {
    table("alt", motetest::ramp(2048, 5000.f, 1.f), float(kRate));
    mx::Object* x = flow("snd", "flat");
    Probe& p = probe(x, 0);
    mx::rt::send_float(x, 0, 200.0);  // 41-sample grains
    start(kRate, kBlock);
    run(1);
    motetest::storm_while_paced(400, [&](int i) {
        sym(x, "setSound", i % 2 ? "snd" : "alt");
        mx::rt::send_float(x, 1, double(i % 50));
        mx::rt::send_float(x, 2, 0.5 + (i % 3));
        msg(x, "reverse", {mx::rt::a_int(i % 2)});
        mx::rt::send_float(x, 0, 100.0 + i % 300);
    });
    mx::rt::send_float(x, 0, 200.0);
    mx::rt::send_float(x, 1, 0.0);
    mx::rt::send_float(x, 2, 1.0);
    msg(x, "reverse", {mx::rt::a_int(0)});
    sym(x, "setSound", "alt");
    motetest::finish_paced(8);
    // The last block the audio thread computed plays "alt", forward from its start.
    const float* last = mx::rt::sink_block(p.sink);
    std::vector<float> block(last, last + kBlock);
    for (float v : block) {
        ASSERT_GE(v, 5000.f);
        ASSERT_LT(v, 5041.f);
    }
}

}  // namespace
