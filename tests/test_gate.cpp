// mote.gate~ through the host stand-in: registration, the pulse test to the
// sample and across blocks, the pulse-overflow outlet, the settings report,
// parameters at the pulse, silence, restarts, values no grain can follow,
// and the audio thread.
#include <iterator>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "assist.h"
#include "mote_test.h"
#include "triggered_test.h"

namespace {

using motetest::Probe;
using motetest::Recorder;
using motetest::Runs;
using motetest::runs;

// This value feeds the NaN cases and also stands in for a missing argument in report(). NaN
// compares unequal to everything, itself included, so such an entry can never match an expected
// one.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Samples of the "one"/"wramp" pair that start a grain: window frame 0 reads 1.
std::vector<int> starts(const std::vector<float>& v) {
    // The exact comparison works because the "one" sound leaves the window value as it is, and the
    // window ramp has climbed away from 1 by the second sample. Under a window that stays at 1,
    // the samples inside a grain would be listed as well.
    std::vector<int> at;
    for (int k = 0; k < int(v.size()); ++k)
        if (v[size_t(k)] == 1.f) at.push_back(k);
    return at;
}

// `n` zeros with 1.0 at the given samples.
std::vector<float> pulses(int n, const std::vector<int>& at) {
    // The positions are not range-checked, so every entry of the list must lie in 0 to n - 1.
    std::vector<float> v(size_t(n), 0.f);
    for (int k : at) v[size_t(k)] = 1.f;
    return v;
}

// Fixture for one object kind: it adds a maker taking the two table names and a reader that turns
// the recorded messages into plain pairs, so a test can compare a whole report, order included, in
// one expectation.
class Gate : public motetest::TriggeredTest {
protected:
    // The sound name comes first and the window name second; swapping them would still make an
    // object, but with the two tables in each other's place.
    mx::Object* gate(const char* s, const char* w) { return make("mote.gate~", {mx::rt::a_sym(s), mx::rt::a_sym(w)}); }

    // Float arguments of the report's messages, by selector, in order.
    static std::vector<std::pair<std::string, float>> report(const Recorder& r) {
        std::vector<std::pair<std::string, float>> out;
        for (const motetest::Message& m : r.messages) {
            // These are EXPECT checks because the ASSERT forms return without a value and so
            // cannot be used in a function that returns one. The size check does not stop the
            // loop, hence the guards on atoms[0] below.
            EXPECT_EQ(m.atoms.size(), 1u);
            EXPECT_EQ(m.atoms.empty() ? 0 : m.atoms[0].type, mx::T_FLOAT);
            out.push_back({m.sel, m.atoms.empty() ? kNaN : m.atoms[0].w.f});
        }
        return out;
    }
};

using Report = std::vector<std::pair<std::string, float>>;

// ---- class ------------------------------------------------------------------------

TEST_F(Gate, RegistersItsMessagesInletsAndOutletsInOrder) {
    // The two symbols are the creation arguments, the 4 is the number of inlets, and "ssm" spells
    // the outlets from left to right: two signals, then messages. The assist strings in the next
    // test describe the same inlets 0 to 3 and outlets 0 to 2.
    expect_signal_shape(gate("snd", "flat"),
                        {"mote.gate~",
                         {mx::T_SYM, mx::T_SYM},
                         {"setSound", "setWin", "float", "int", "reverse", "sndInterp",
                                 "winInterp", "getinfo"},
                         4,
                         "ssm"});
}

TEST_F(Gate, AssistStringsBannerAndComplaints) {
    mx::Object* x = gate("snd", "flat");
    motetest::expect_assist(x, {
        {1, 0, "(signal) pulse to output a grain"},
        {1, 1, "(signal/float) sound begin, in milliseconds"},
        {1, 2, "(signal/float) grain length, in milliseconds"},
        {1, 3, "(signal/float) grain pitch multiplier, 1.0 = unchanged"},
        {2, 0, "(signal) grain output"},
        {2, 1, "(signal) pulse overflow"},
        {2, 2, "(msg) reports settings used for current grain"},
        {1, 4, ""},
        {2, 3, ""},
    });
    msg(x, "getinfo", {});
    mx::rt::send_float(x, 0, 1.0);
    mx::rt::send_int(x, 2, -3);
    mx::rt::send_float(x, 2, 0.0);
    const std::vector<std::string> lines = console();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "mote.gate~ object by Tamberlin");
    EXPECT_TRUE(motetest::is_build_date_line(lines[1])) << lines[1];
    EXPECT_EQ(lines[2], "mote.gate~: left inlet does not accept floats");
    EXPECT_EQ(lines[3], "mote.gate~: grain length must be greater than zero");
    EXPECT_EQ(lines[4], "mote.gate~: grain length must be greater than zero");
}

// ---- the pulse ---------------------------------------------------------------------

TEST_F(Gate, OnlyAnExactRiseFromZeroToOneStartsAGrain) {
    // 0.5 ms grains: 5 samples.
    struct Case {
        const char* what;
        // The input begins at sample 0 of the first block. Traced for the last case, the rise at 1
        // starts a grain over samples 1 to 5, the rise at 3 falls inside it and is dropped, and
        // the rise at 8 starts the second grain.
        std::vector<float> in;
        std::vector<int> starts;
    };
    const Case cases[] = {
        {"a rise that stays high starts one grain", {0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, {2}},
        {"steps to or from other values start none", {0, 0.5f, 0, 2, 0.5f, 1, 0.5f, 1}, {}},
        {"-0.0 counts as 0.0", {-0.0f, 1}, {1}},
        {"NaN equals nothing", {kNaN, 1, 0, kNaN, 0, 0, 0, 0, 0, 1}, {9}},
        {"a 1.0 on the very first sample rises from the initial 0.0", {1, 0}, {0}},
        {"the sample after a grain's last can start the next", {0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, {1, 6, 11}},
        {"a rise during a grain is not remembered", {0, 1, 0, 1, 0, 0, 0, 0, 0, 0}, {1}},
        {"a new grain needs a new rise", {0, 1, 0, 1, 0, 0, 0, 0, 1}, {1, 8}},
    };
    std::vector<Probe*> probes;
    // Every case gets an object of its own and all of them run in the same single block, so no
    // case inherits the state of another. The probes are kept as pointers because their samples
    // exist only after the run.
    for (const Case& c : cases) {
        mx::Object* x = gate("one", "wramp");
        mx::rt::send_float(x, 2, 0.5);
        feed_into(x, 0, c.in);
        probes.push_back(&probe(x, 0));
    }
    start(kRate, kBlock);
    run(1);
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(starts(probes[i]->samples), cases[i].starts) << cases[i].what;
    // 15.625 window frames a sample: 1, 16.625, 32.25, 47.875, 63.5, then over.
    const std::vector<float>& first = probes[0]->samples;
    // The slice is half-open and covers samples 2 to 7: the five samples of the grain that starts
    // at 2, and the silent one after them. The sound is 1 throughout, so the output is the window
    // value itself.
    EXPECT_EQ(std::vector<float>(first.begin() + 2, first.begin() + 8),
              (std::vector<float>{1.f, 16.625f, 32.25f, 47.875f, 63.5f, 0.f}));
}

TEST_F(Gate, ARiseAcrossTwoBlocksCounts) {
    std::vector<float> across(3 * kBlock, 0.f);
    std::fill(across.begin() + kBlock, across.end(), 1.f);
    // The 0.5 sits two samples before the block edge, with 0.0 between it and the first 1.0. An
    // object that remembered any sample but the last one of a block would see 0.5 before the rise
    // and miss the grain.
    across[kBlock - 2] = 0.5f;
    std::vector<float> fromHalf = across;
    fromHalf[kBlock - 1] = 0.5f;  // the last sample of block 0 is not 0.0: no rise
    mx::Object* x = gate("one", "wramp");
    mx::Object* y = gate("one", "wramp");
    Probe& px = probe(x, 0);
    Probe& py = probe(y, 0);
    feed_into(x, 0, across);
    feed_into(y, 0, fromHalf);
    start(kRate, kBlock);
    run(3);
    // One start is enough although the input stays high: there is no further rise, and a grain of
    // the default 50 ms outlasts the two blocks that remain.
    EXPECT_EQ(starts(px.samples), (std::vector<int>{kBlock}));
    EXPECT_TRUE(starts(py.samples).empty());
}

TEST_F(Gate, LaterPulsesLeaveByThePulseOverflowWhileTheGrainSounds) {
    // 10 ms grains: 82 samples. One-sample pulses every 10 samples.
    std::vector<int> every10;
    // The pulses fall at 10, 20, up to 250. Four blocks are 256 samples, which is why the grain
    // from 190 is seen for 66 samples and not for its full 82.
    for (int k = 10; k < 4 * kBlock; k += 10) every10.push_back(k);
    std::vector<float> longPulse(4 * kBlock, 0.f);
    // This pulse is high from 10 to 199, longer than its grain, which ends at 91. It never falls
    // while the grain sounds, so the overflow must stay shut, and the level still high at 92 is no
    // rise and starts nothing.
    std::fill(longPulse.begin() + 10, longPulse.begin() + 200, 1.f);
    std::vector<float> shaped = pulses(4 * kBlock, {10});
    // Values other than 1.0 show that the overflow passes the input signal itself, sign and size
    // included, and does not make pulses of its own.
    shaped[40] = 0.5f;
    shaped[50] = -0.25f;
    mx::Object* train = gate("one", "flat");
    mx::Object* held = gate("one", "flat");
    mx::Object* other = gate("one", "flat");
    Probe& out = probe(train, 0);
    Probe& over = probe(train, 1);
    Probe& heldOut = probe(held, 0);
    Probe& heldOver = probe(held, 1);
    Probe& otherOver = probe(other, 1);
    for (mx::Object* x : {train, held, other}) mx::rt::send_float(x, 2, 10.0);
    feed_into(train, 0, pulses(4 * kBlock, every10));
    feed_into(held, 0, longPulse);
    feed_into(other, 0, shaped);
    // The grain outlet is connected here but its samples are not compared.
    probe(other, 0);
    start(kRate, kBlock);
    run(4);
    // Grains at 10 (to 91), 100 (to 181) and 190; the overflow opens on the
    // sample after each grain's pulse and passes every later pulse within it.
    EXPECT_EQ(runs(out.samples), (Runs{{10, 82}, {100, 82}, {190, 66}}));
    std::vector<float> expected(4 * kBlock, 0.f);
    for (int k : every10)
        if ((k > 10 && k <= 91) || (k > 100 && k <= 181) || k > 190) expected[size_t(k)] = 1.f;
    EXPECT_EQ(over.samples, expected);
    EXPECT_EQ(runs(heldOut.samples), (Runs{{10, 82}}));
    EXPECT_EQ(heldOver.samples, std::vector<float>(4 * kBlock, 0.f));
    std::vector<float> passed(4 * kBlock, 0.f);
    passed[40] = 0.5f;
    passed[50] = -0.25f;
    EXPECT_EQ(otherOver.samples, passed);
}

// With no cord from the pulse-overflow outlet the grains are the same: it
// is left unwritten, and the last pulse sample still counts for the next
// rise. Connected at the next "dsp", it is shut until the next fall.
TEST_F(Gate, GrainsAreTheSameWithTheOverflowOutletUnconnected) {
    std::vector<float> train(8 * kBlock, 0.f);
    for (int k = 10; k < 8 * kBlock; k += 90) std::fill(train.begin() + k, train.begin() + std::min(k + 45, 8 * kBlock), 1.f);
    mx::Object* both = gate("one", "flat");
    mx::Object* alone = gate("one", "flat");
    Probe& bothOut = probe(both, 0);
    probe(both, 1);
    Probe& aloneOut = probe(alone, 0);
    for (mx::Object* x : {both, alone}) {
        mx::rt::send_float(x, 2, 1.5);
        feed_into(x, 0, train);
    }
    start(kRate, kBlock);
    run(8);
    EXPECT_EQ(runs(aloneOut.samples), runs(bothOut.samples));
    EXPECT_EQ(aloneOut.samples, bothOut.samples);
    EXPECT_GE(runs(bothOut.samples).size(), 5u);
}

// ---- parameters and the report ---------------------------------------------------------------

TEST_F(Gate, ParameterSignalsCountAtTheSampleOfThePulse) {
    std::vector<float> length(2 * kBlock, 10.f);
    // The short length and the late begin stand at sample 20 alone, together with the pulse.
    // Parameters taken at the start of the block, or followed during the grain, would give 10 ms
    // from the table's start or a moving position, not five samples from 100 ms.
    length[20] = 0.5f;
    std::vector<float> begin(2 * kBlock, 0.f);
    begin[20] = 100.f;
    mx::Object* x = gate("snd", "flat");
    Probe& p = probe(x, 0);
    mx::rt::send_float(x, 1, 30.0);  // ignored: signals are connected
    mx::rt::send_float(x, 2, 20.0);
    feed_into(x, 0, pulses(2 * kBlock, {20}));
    feed_into(x, 1, begin);
    feed_into(x, 2, length);
    start(kRate, kBlock);
    run(2);
    const double first = 100.0 * double(snd->framesPerMs);
    EXPECT_EQ(runs(p.samples), (Runs{{20, 5}}));
    for (int k = 0; k < 5; ++k) EXPECT_EQ(p.samples[size_t(20 + k)], float(first + k)) << k;
}

TEST_F(Gate, EachGrainStartReportsOffsetDurAndPscale) {
    mx::Buffer* s441 = table("s441", motetest::ramp(8820, 0.f, 1.f), 44100.f);  // 44.1 frames a millisecond
    mx::Object* x = gate("s441", "flat");
    probe(x, 0);
    Recorder& r = record(x, 2);
    mx::rt::send_float(x, 1, 100.0);
    // The second pulse is at sample 2560, after the first grain has ended, and opens the 41st
    // block. The run of one block and the later run of 40 therefore reach it exactly.
    feed_into(x, 0, pulses(50 * kBlock, {0, 40 * kBlock}));  // the first grain lasts 2206 samples
    start(44100, kBlock);
    run(1);
    EXPECT_EQ(report(r), (Report{{"offset", 4410.f}, {"dur", 50.f}, {"pscale", 1.f}}));
    // Without this the second comparison would still hold the first report's three messages. The
    // settings changed below must show up in the second report alone.
    r.clear();
    msg(x, "reverse", {mx::rt::a_int(1)});
    mx::rt::send_float(x, 2, 20.0);
    mx::rt::send_float(x, 3, 0.5);
    run(40);
    // The far end of the stretch: (0.5 × 20 ms + 100 ms) × the table's frames per millisecond.
    const float far = float((0.5 * 20.0 + 100.0) * double(s441->framesPerMs));
    EXPECT_EQ(report(r), (Report{{"offset", far}, {"dur", 20.f}, {"pscale", 0.5f}}));
}

// A table keeps its rate × 0.001 as a float rounded once from the double
// product, so a begin of 1000 ms at 48 kHz is exactly frame 48000.
TEST_F(Gate, TheOffsetIsTheBeginInFramesOfTheTablesOwnRate) {
    const double rates[] = {44100, 48000, 96000, 22050};
    std::vector<Recorder*> reports;
    for (double rate : rates) {
        const std::string name = "s" + std::to_string(int(rate));
        // Sixteen frames are far fewer than the begin of 1000 ms asks for, so the expected offset
        // of 48000 at 48 kHz also shows that the report gives the begin before it is wrapped into
        // the table.
        table(name, std::vector<float>(16, 1.f), float(rate));
        mx::Object* x = gate(name.c_str(), "flat");
        probe(x, 0);
        reports.push_back(&record(x, 2));
        mx::rt::send_float(x, 1, 1000.0);
        feed_into(x, 0, pulses(kBlock, {0}));
    }
    start(kRate, kBlock);
    run(1);
    for (size_t i = 0; i < std::size(rates); ++i) {
        SCOPED_TRACE(rates[i]);
        // This repeats the table's own rounding: the product is formed in double, narrowed once to
        // float and widened again. Working from the unrounded product could differ in the last
        // bits.
        const double framesPerMs = double(float(rates[i] * 0.001));
        const Report got = report(*reports[i]);
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[0], (std::pair<std::string, float>{"offset", float(1000.0 * framesPerMs)}));
    }
    // A literal value, so that the formula above is not the sole judge of the result.
    EXPECT_EQ(report(*reports[1])[0].second, 48000.f);
}

TEST_F(Gate, TwoGrainsInOneBlockBothReportTheNewer) {
    std::vector<float> length(kBlock, 0.5f);
    // The grain from 0 takes 0.5 ms and is over after five samples; the one from 30 takes 0.25 ms.
    // Both reports go out after the block, when the newer settings have replaced the older, so
    // 0.25 is expected twice.
    std::fill(length.begin() + 30, length.end(), 0.25f);
    mx::Object* x = gate("one", "flat");
    probe(x, 0);
    Recorder& r = record(x, 2);
    feed_into(x, 0, pulses(kBlock, {0, 30}));
    feed_into(x, 2, length);
    start(kRate, kBlock);
    run(1);
    const std::pair<std::string, float> offset{"offset", 0.f}, dur{"dur", 0.25f}, pscale{"pscale", 1.f};
    EXPECT_EQ(report(r), (Report{offset, dur, pscale, offset, dur, pscale}));
}

TEST_F(Gate, AReportFindingTheAudioStoppedSendsNothing) {
    mx::Object* x = gate("one", "flat");
    probe(x, 0);
    Recorder& r = record(x, 2);
    feed_into(x, 0, pulses(400 * kBlock, {0, 300 * kBlock}));
    start(kRate, kBlock);
    std::string why;
    // The audio thread runs ten blocks, then waits for more.
    ASSERT_TRUE(mx::rt::start_paced_audio_thread(10, &why)) << why;
    ASSERT_TRUE(mx::rt::wait_audio_blocks(10));
    mx::rt::drain_defers();  // the audio runs: the first grain's report goes out
    EXPECT_EQ(r.messages.size(), 3u);
    // The argument is a total and not an increment, as the count of 310 checked below shows. The
    // second pulse opens block 300, so its grain has started by the time the wait returns.
    mx::rt::allow_audio_blocks(310);
    ASSERT_TRUE(mx::rt::wait_audio_blocks(310));
    // The stop has to come before the drain: the second report is still queued at this point, and
    // the test is about what it does on finding the audio off.
    mx::rt::dsp_stop();
    EXPECT_EQ(mx::rt::audio_thread_blocks(), 310u);
    mx::rt::drain_defers();  // the second grain's report finds the audio stopped
    EXPECT_EQ(r.messages.size(), 3u);
}

// ---- blocks by a grain's plan, and idle blocks ------------------------------------------------

// Changes between blocks while a long grain plays by its plan, and rises
// and changes while the object is idle, at block lengths that take each of
// the routines: blocks shorter than a run, and blocks of runs, of 64 samples
// (whose routines know the loop's count) and of 32.
class GateBetweenBlocks : public Gate, public testing::WithParamInterface<int> {
protected:
    void start_blocks() { start(kRate, GetParam()); }
    void run_samples(int n) { run(n / GetParam()); }
    // A grain of 1 s (8192 samples) from frame 2048 of "snd" under "flat":
    // sample k of it reads 2048 + k, all in one binade.
    mx::Object* long_grain() {
        mx::Object* x = gate("snd", "flat");
        mx::rt::send_float(x, 1, 250.0);
        mx::rt::send_float(x, 2, 1000.0);
        return x;
    }
};

// Pulses while the grain plays by its plan leave by the overflow outlet (a
// fall at a block's first sample opens it there), start nothing and report
// nothing; with no cord from the outlet the grain is the same.
TEST_P(GateBetweenBlocks, PulsesWhileAGrainPlaysLeaveByTheOverflowAndStartNothing) {
    std::vector<float> train(6 * kBlock, 0.f);
    std::fill(train.begin(), train.begin() + 2 * kBlock, 1.f);  // held from sample 0, falls at 128
    for (int k : {150, 151, 190, 255, 256, 300}) train[size_t(k)] = 1.f;
    train[0] = 0.f;
    train[1] = 1.f;  // the grain's rise, at 1
    mx::Object* x = long_grain();
    mx::Object* alone = long_grain();
    Probe& out = probe(x, 0);
    Probe& over = probe(x, 1);
    Probe& aloneOut = probe(alone, 0);
    Recorder& r = record(x, 2);
    feed_into(x, 0, train);
    feed_into(alone, 0, train);
    start_blocks();
    run_samples(6 * kBlock);
    mx::rt::drain_defers();
    ASSERT_EQ(out.samples.size(), size_t(6 * kBlock));
    EXPECT_EQ(out.samples[0], 0.f);
    for (int k = 1; k < 6 * kBlock; ++k) ASSERT_EQ(out.samples[size_t(k)], float(2048 + k - 1)) << k;
    std::vector<float> expected(6 * kBlock, 0.f);
    for (int k = 2 * kBlock; k < 6 * kBlock; ++k) expected[size_t(k)] = train[size_t(k)];
    EXPECT_EQ(over.samples, expected);
    EXPECT_EQ(aloneOut.samples, out.samples);
    EXPECT_EQ(r.messages.size(), 3u);
}

TEST_P(GateBetweenBlocks, ASoundReloadedShorterWhileAGrainPlaysIsReadAtItsNewLength) {
    mx::Object* x = long_grain();
    Probe& p = probe(x, 0);
    probe(x, 1);
    feed_into(x, 0, pulses(4 * kBlock, {1}));
    start_blocks();
    run_samples(2 * kBlock);
    mx::rt::buffer_set(snd, 1, float(kRate), std::vector<float>(50, 2.f));
    run_samples(2 * kBlock);
    ASSERT_EQ(p.samples.size(), size_t(4 * kBlock));
    for (int k = 1; k < 2 * kBlock; ++k) ASSERT_EQ(p.samples[size_t(k)], float(2048 + k - 1)) << k;
    for (int k = 2 * kBlock; k < 4 * kBlock; ++k) ASSERT_EQ(p.samples[size_t(k)], 2.f) << k;
}

// Each flag switched off while a grain plays: its table is read at the
// frame below each position from the next block on.
TEST_P(GateBetweenBlocks, InterpolationSwitchedWhileAGrainPlaysHoldsFromTheNextBlock) {
    table("ones", std::vector<float>(4096, 1.f), float(kRate));
    mx::Object* bySound = gate("snd", "flat");
    mx::Object* byWindow = gate("ones", "wramp");
    mx::rt::send_float(bySound, 3, 0.5);
    for (mx::Object* x : {bySound, byWindow}) {
        mx::rt::send_float(x, 1, 250.0);
        mx::rt::send_float(x, 2, 1000.0);
        feed_into(x, 0, pulses(5 * kBlock, {0}));
    }
    Probe& ps = probe(bySound, 0);
    Probe& pw = probe(byWindow, 0);
    start_blocks();
    run_samples(2 * kBlock);
    msg(bySound, "sndInterp", {mx::rt::a_int(0)});
    msg(byWindow, "winInterp", {mx::rt::a_int(0)});
    run_samples(3 * kBlock);
    ASSERT_EQ(ps.samples.size(), size_t(5 * kBlock));
    ASSERT_EQ(pw.samples.size(), size_t(5 * kBlock));
    // The pulse at 0 rises from the 0.0 before the audio: sample k reads the
    // sound at 2048 + k / 2, the ramp window at k / 128.
    for (int k = 0; k < 2 * kBlock; ++k) {
        ASSERT_EQ(ps.samples[size_t(k)], 2048.f + 0.5f * float(k)) << k;
        ASSERT_EQ(pw.samples[size_t(k)], 1.f + float(k) / 128.f) << k;
    }
    for (int k = 2 * kBlock; k < 5 * kBlock; ++k) {
        ASSERT_EQ(ps.samples[size_t(k)], 2048.f + float(k / 2)) << k;
        ASSERT_EQ(pw.samples[size_t(k)], 1.f + float(k / 128)) << k;
    }
}

TEST_P(GateBetweenBlocks, ADisabledObjectWritesNothingAndItsGrainWaits) {
    const int n = GetParam();
    mx::Object* x = long_grain();
    Probe& p = probe(x, 0);
    Probe& over = probe(x, 1);
    std::vector<float> train = pulses(6 * kBlock, {1});
    feed_into(x, 0, train);
    start_blocks();
    run_samples(2 * kBlock);
    reinterpret_cast<mx::SignalHeader*>(x)->disabled = 1;
    run_samples(2 * kBlock);
    reinterpret_cast<mx::SignalHeader*>(x)->disabled = 0;
    run_samples(2 * kBlock);
    ASSERT_EQ(p.samples.size(), size_t(6 * kBlock));
    for (int k = 2 * kBlock; k < 4 * kBlock; ++k)
        ASSERT_EQ(p.samples[size_t(k)], p.samples[size_t(2 * kBlock - n + (k - 2 * kBlock) % n)]) << k;
    for (int k = 4 * kBlock; k < 6 * kBlock; ++k) ASSERT_EQ(p.samples[size_t(k)], float(2048 + k - 2 * kBlock - 1)) << k;
    for (int k = 4 * kBlock; k < 6 * kBlock; ++k) ASSERT_EQ(over.samples[size_t(k)], 0.f) << k;
}

// Between grains a rise starts its grain on its very sample wherever it
// lies in the block: at its first sample (from the last one of the block
// before, held high and then fallen while idle), inside the eights the wait
// looks at together, and among the last few.
TEST_P(GateBetweenBlocks, WhileIdleARiseStartsItsGrainOnItsSample) {
    const int n = GetParam();
    std::vector<int> at;
    for (int offset : {0, 1, 7, 8, 9, 56, 57, 60, 63}) {
        if (offset >= n) continue;
        at.push_back(offset);
    }
    std::vector<mx::Object*> players;
    std::vector<Probe*> outs;
    for (int offset : at) {
        mx::Object* x = gate("one", "flat");
        mx::rt::send_float(x, 2, 5.0);  // 41 samples
        // A pulse that rises while the grain sounds and is held past its end
        // (so that the last sample of the blocks before the rise changes).
        std::vector<float> train = pulses(5 * kBlock, {3, 2 * kBlock + offset});
        std::fill(train.begin() + 30, train.begin() + 101, 1.f);
        feed_into(x, 0, train);
        probe(x, 1);
        outs.push_back(&probe(x, 0));
        players.push_back(x);
    }
    start_blocks();
    run_samples(4 * kBlock);
    for (size_t i = 0; i < at.size(); ++i) {
        SCOPED_TRACE(at[i]);
        EXPECT_EQ(runs(outs[i]->samples), (Runs{{3, 41}, {2 * kBlock + at[i], 41}}));
    }
}

// While idle a missing table holds the overflow at -1, and a disabled
// object writes nothing.
TEST_P(GateBetweenBlocks, WhileIdleAMissingTableHoldsTheOverflowAndADisabledObjectWritesNothing) {
    const int n = GetParam();
    mx::Object* x = gate("one", "flat");
    mx::rt::send_float(x, 2, 10.0);  // 82 samples
    Probe& out = probe(x, 0);
    Probe& over = probe(x, 1);
    feed_into(x, 0, pulses(8 * kBlock, {0, 50, 6 * kBlock + 2}));
    start_blocks();
    run_samples(2 * kBlock);
    reinterpret_cast<mx::SignalHeader*>(x)->disabled = 1;
    run_samples(kBlock);
    reinterpret_cast<mx::SignalHeader*>(x)->disabled = 0;
    run_samples(kBlock);
    flat->valid = 0;
    run_samples(kBlock);
    flat->valid = 1;
    run_samples(3 * kBlock);
    ASSERT_EQ(out.samples.size(), size_t(8 * kBlock));
    for (int k = 2 * kBlock; k < 3 * kBlock; ++k) {
        const size_t last = size_t(2 * kBlock - n + (k - 2 * kBlock) % n);
        ASSERT_EQ(out.samples[size_t(k)], out.samples[last]) << k;
        ASSERT_EQ(over.samples[size_t(k)], over.samples[last]) << k;
    }
    for (int k = 3 * kBlock; k < 4 * kBlock; ++k) ASSERT_EQ(over.samples[size_t(k)], 0.f) << k;
    for (int k = 4 * kBlock; k < 5 * kBlock; ++k) ASSERT_EQ(over.samples[size_t(k)], -1.f) << k;
    for (int k = 5 * kBlock; k < 6 * kBlock; ++k) ASSERT_EQ(over.samples[size_t(k)], 0.f) << k;
    std::vector<float> written = out.samples;  // without the block the outlet held
    std::fill(written.begin() + 2 * kBlock, written.begin() + 3 * kBlock, 0.f);
    EXPECT_EQ(runs(written), (Runs{{0, 82}, {6 * kBlock + 2, 82}}));
}

INSTANTIATE_TEST_SUITE_P(Lengths, GateBetweenBlocks, testing::Values(2, 32, 64));

// ---- silence and restarts ---------------------------------------------------------------

TEST_F(Gate, AMissingTableSilencesTheGrainAndHoldsTheOverflowAtMinusOne) {
    mx::Object* x = gate("one", "nowin");
    mx::Object* unfed = gate("one", "nowin");
    Probe& out = probe(x, 0);
    Probe& over = probe(x, 1);
    probe(unfed, 0);
    Probe& unfedOver = probe(unfed, 1);
    Recorder& r = record(x, 2);
    mx::rt::send_float(x, 2, 0.5);
    // The pulse at 10 comes while the window is missing and must be lost; the one at sample 197,
    // in the fourth block, comes after setWin and must start a grain.
    feed_into(x, 0, pulses(4 * kBlock, {10, 3 * kBlock + 5}));
    start(kRate, kBlock);
    run(2);
    EXPECT_EQ(over.samples, std::vector<float>(2 * kBlock, -1.f));
    EXPECT_EQ(out.samples, std::vector<float>(2 * kBlock, 0.f));
    // Without a signal at inlet 0 nothing runs: the outlets stay 0.
    EXPECT_EQ(unfedOver.samples, std::vector<float>(2 * kBlock, 0.f));
    sym(x, "setWin", "flat");
    run(2);
    EXPECT_EQ(runs(out.samples), (Runs{{3 * kBlock + 5, 5}}));
    for (int k = 2 * kBlock; k < 4 * kBlock; ++k) ASSERT_EQ(over.samples[size_t(k)], 0.f) << k;
    // Three messages are one report, so the pulse during the silence reported nothing.
    EXPECT_EQ(r.messages.size(), 3u);
}

TEST_F(Gate, ARestartClosesTheOverflowAndTheGrainGoesOn) {
    // A grain from sample 1 (82 samples); its pulse falls at 2, so 40 passes.
    // The restart closes the overflow until the next fall, after 70.
    mx::Object* x = gate("one", "flat");
    Probe& out = probe(x, 0);
    Probe& over = probe(x, 1);
    mx::rt::send_float(x, 2, 10.0);
    feed_into(x, 0, pulses(2 * kBlock, {1, 40, 70, 75}));
    start(kRate, kBlock);
    run(1);
    mx::rt::dsp_stop();
    ASSERT_TRUE(mx::rt::dsp_start());
    run(1);
    // A single run of 82 samples means that the restart neither cut the grain nor let the pulse at
    // 70, which falls inside it, begin another.
    EXPECT_EQ(runs(out.samples), (Runs{{1, 82}}));
    std::vector<float> expected(2 * kBlock, 0.f);
    expected[40] = 1.f;
    expected[75] = 1.f;
    EXPECT_EQ(over.samples, expected);
}

TEST_F(Gate, AWindowEmptyWhenBoundOrGrownAfterAGrainStartsNothingByItself) {
    mx::Buffer* empty = table("empty", {}, float(kRate));
    mx::Object* x = gate("one", "empty");
    mx::Object* y = gate("one", "flat");
    Probe& px = probe(x, 0);
    Probe& py = probe(y, 0);
    for (mx::Object* o : {x, y}) mx::rt::send_float(o, 2, 0.5);
    feed_into(x, 0, pulses(6 * kBlock, {5 * kBlock}));
    feed_into(y, 0, pulses(6 * kBlock, {3}));
    start(kRate, kBlock);
    run(1);
    mx::rt::buffer_set(empty, 1, float(kRate), std::vector<float>(64, 1.f));
    // The grain of y ended when its position passed the old end of the window. In the longer table
    // that same position may lie inside again, so an object that judged only by position would
    // start to sound without a pulse.
    mx::rt::buffer_set(flat, 1, float(kRate), std::vector<float>(4096, 1.f));
    run(5);
    EXPECT_EQ(runs(px.samples), (Runs{{5 * kBlock, 5}}));
    EXPECT_EQ(runs(py.samples), (Runs{{3, 5}}));
}

// ---- values no grain can follow -------------------------------------------------------------

TEST_F(Gate, WildParametersStayInsideTheTablesAndTheReportTellsWhatPlayed) {
    struct Case {
        int inlet;
        float value;
        int samples;  // of the "one" grain; -1: still sounding at the end
        Report report;
    };
    const Case cases[] = {
        {2, kNaN, 410, {{"offset", 0.f}, {"dur", 50.f}, {"pscale", 1.f}}},
        {2, -kInf, 410, {{"offset", 0.f}, {"dur", 50.f}, {"pscale", 1.f}}},
        {2, 0.f, 410, {{"offset", 0.f}, {"dur", 50.f}, {"pscale", 1.f}}},
        {2, kInf, -1, {{"offset", 0.f}, {"dur", kInf}, {"pscale", 1.f}}},
        {2, 1e-30f, 1, {{"offset", 0.f}, {"dur", 1e-30f}, {"pscale", 1.f}}},
        {1, kNaN, 410, {{"offset", 0.f}, {"dur", 50.f}, {"pscale", 1.f}}},
        {1, -kInf, 410, {{"offset", 0.f}, {"dur", 50.f}, {"pscale", 1.f}}},
        {1, 1e38f, 410, {{"offset", kInf}, {"dur", 50.f}, {"pscale", 1.f}}},  // beyond a float's range
        {3, kInf, 410, {{"offset", 0.f}, {"dur", 50.f}, {"pscale", 1.f}}},
        {3, kNaN, 410, {{"offset", 0.f}, {"dur", 50.f}, {"pscale", 1.f}}},
    };
    std::vector<Probe*> outs;
    std::vector<Recorder*> reports;
    for (const Case& c : cases) {
        mx::Object* x = gate("one", "flat");
        feed_into(x, 0, {1.f});
        std::vector<float> value(kBlock, 0.f);
        value[0] = c.value;
        feed_into(x, c.inlet, value);
        outs.push_back(&probe(x, 0));
        reports.push_back(&record(x, 2));
    }
    std::vector<Probe*> wild;
    for (float v : {1e30f, -1e30f, kNaN, kInf})
        for (int inlet : {1, 3})
            for (int reverse : {0, 1}) {
                mx::Object* x = gate("snd", "flat");
                msg(x, "reverse", {mx::rt::a_int(reverse)});
                feed_into(x, 0, {1.f, 0.f, 1.f});
                feed_into(x, inlet, {v, v, v});
                wild.push_back(&probe(x, 0));
            }
    start(kRate, kBlock);
    run(20);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(testing::Message() << "inlet " << cases[i].inlet << " value " << cases[i].value);
        const int n = cases[i].samples < 0 ? 20 * kBlock : cases[i].samples;
        EXPECT_EQ(runs(outs[i]->samples), (Runs{{0, n}}));
        EXPECT_EQ(report(*reports[i]), cases[i].report);
    }
    for (size_t i = 0; i < wild.size(); ++i)
        for (float s : wild[i]->samples) ASSERT_TRUE(s >= 0.f && s <= 4095.f) << "case " << i << ": " << s;
}

TEST_F(Gate, LengthsOfADayAndFarBeyondAreTakenAsGivenAndReadInsideTheTables) {
    // Numbers at inlet 2; begin 100 ms. The grain goes on sounding, every
    // sample reads inside the sound (the "snd" ramp: 0 to 4095), none is
    // NaN, and "dur" reports the length as it was given.
    struct Case {
        double ms;
        int reverse;
    };
    const Case cases[] = {{1e10, 0}, {1e10, 1}, {1e30, 0}, {1e30, 1}};
    // The frame at which the grain begins: for a reverse grain, the far end of its span.
    const auto offset = [&](const Case& c) {
        return float(((c.reverse ? c.ms : 0.0) + 100.0) * double(snd->framesPerMs));
    };
    std::vector<Probe*> sounding, reads;
    std::vector<Recorder*> reports;
    for (const Case& c : cases) {
        for (const char* snd : {"one", "snd"}) {
            mx::Object* x = gate(snd, "flat");
            msg(x, "reverse", {mx::rt::a_int(c.reverse)});
            mx::rt::send_float(x, 1, 100.0);
            mx::rt::send_float(x, 2, c.ms);
            feed_into(x, 0, {1.f});
            (snd == std::string("one") ? sounding : reads).push_back(&probe(x, 0));
            if (snd == std::string("snd")) reports.push_back(&record(x, 2));
        }
    }
    EXPECT_TRUE(console().empty());
    start(kRate, kBlock);
    run(40);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(testing::Message() << cases[i].ms << " ms, reverse " << cases[i].reverse);
        EXPECT_EQ(runs(sounding[i]->samples), (Runs{{0, 40 * kBlock}}));
        for (float s : reads[i]->samples) ASSERT_TRUE(s >= 0.f && s <= 4095.f) << s;
        EXPECT_EQ(report(*reports[i]), (Report{{"offset", offset(cases[i])}, {"dur", float(cases[i].ms)}, {"pscale", 1.f}}));
    }
}

// ---- the audio thread ---------------------------------------------------------------------

TEST_F(Gate, PerformDefersOnceAGrainAndDoesNothingElseOfTheHost) {
    // Ten frames at half the rate make every grain wrap many times over once this table is taken.
    // Its frames are all 1.0, so starts() can still find the grains.
    table("short", std::vector<float>(10, 1.f), float(kRate / 2));
    std::vector<int> at;
    // The pulses run from 3 to 2556 in steps of 37, which makes 70 of them. A grain lasts 17
    // samples, so none of them finds another grain sounding.
    for (int k = 3; k < 40 * kBlock; k += 37) at.push_back(k);
    mx::Object* x = gate("one", "wramp");
    Probe& p = probe(x, 0);
    probe(x, 1);
    Recorder& r = record(x, 2);
    mx::rt::send_float(x, 2, 2.0);  // 17 samples: every pulse starts a grain
    feed_into(x, 0, pulses(40 * kBlock, at));
    feed_into(x, 3, std::vector<float>(40 * kBlock, 0.75f));
    start(kRate, kBlock);
    motetest::ChainWatch watch;
    // The audit is cleared after the start, so what the start itself asked of the host is not
    // counted.
    mx::rt::reset_chain_audit();
    for (int b = 0; b < 40; ++b) {
        if (b == 5) sym(x, "setSound", "short");
        if (b == 9) sym(x, "setWin", "wramp");
        if (b == 12) msg(x, "reverse", {mx::rt::a_int(1)});
        run(1);
    }
    EXPECT_EQ(watch.allocations(), 0u);
    EXPECT_EQ(watch.locks(), 0u);
    EXPECT_EQ(starts(p.samples).size(), at.size());
    const mx::rt::ChainAudit audit = mx::rt::chain_audit();
    EXPECT_EQ(audit.defers, at.size());
    // Equal counts mean that the deferral was the one host call made, once per grain; on failure
    // the name of the last call is printed. Seventy grains thus give 70 calls and 210 messages.
    EXPECT_EQ(audit.hostCalls, audit.defers) << (audit.lastCall ? audit.lastCall : "");
    EXPECT_EQ(audit.badReturns, 0u);
    EXPECT_EQ(r.messages.size(), 3 * at.size());
}

}  // namespace
