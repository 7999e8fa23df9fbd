// mote.strike~ through the host stand-in: registration, the bang and its
// overflow, the grain's length and reads, its inlets, table changes, silence,
// the audio switched off and on, values no grain can follow, and the audio thread.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "grain/triggered.h"
#include "assist.h"
#include "mote_test.h"
#include "triggered_test.h"

namespace {

using motetest::Probe;
using motetest::Recorder;
using motetest::Runs;
using motetest::runs;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Holds what the tests share. The tables "snd", "one", "flat" and "wramp", kRate and kBlock come
// from the base fixture. The worked numbers below rest on 8192 samples a second and 64 samples a
// block, so 1 ms is 8.192 samples and 1000 ms is 128 blocks.
class Strike : public motetest::TriggeredTest {
protected:
    // Takes the sound's name first and the window's second. Neither table has to exist yet: some
    // tests name one that is made later or never.
    mx::Object* strike(const char* s, const char* w) {
        return make("mote.strike~", {mx::rt::a_sym(s), mx::rt::a_sym(w)});
    }
    static void bang(mx::Object* x, int inlet = 0) { mx::rt::send_bang(x, inlet); }
};

// ---- the kernels of the triggered grain start -----------------------------------------

TEST(TriggeredKernels, UnplayableLengthsPitchesAndBeginsAreReplaced) {
    const double previous = 7.0;
    struct Case {
        double in, length, pitch, begin;
    };
    const Case cases[] = {
        {50.0, 50.0, 50.0, 50.0},
        {-3.0, previous, -3.0, -3.0},
        {0.0, previous, 0.0, 0.0},
        {1e-300, 1e-300, 1e-300, 1e-300},
        {1e10, 1e10, 1e10, 1e10},
        {1e300, 1e300, 1e300, 1e300},
        {double(kInf), double(kInf), previous, 0.0},
        {-double(kInf), previous, previous, 0.0},
        {double(kNaN), previous, previous, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(grain::playable_length(c.in, previous), c.length);
        EXPECT_EQ(grain::playable_pitch(c.in, previous), c.pitch);
        EXPECT_EQ(grain::playable_begin(c.in), c.begin);
    }
}

TEST(TriggeredKernels, TheWindowStepCrossesTheWindowOncePerGrainAndNeverMoreThanAtOnce) {
    EXPECT_EQ(grain::window_step(64, 8192.0, 62.5), 0.125);
    EXPECT_EQ(grain::window_step(512, 44100.0, 50.0), 512.0 / (44100.0 * 50.0 * 0.001));
    EXPECT_EQ(grain::window_step(64, 8192.0, 1e-300), 65.0);
    EXPECT_EQ(grain::window_step(64, 8192.0, 1e-320), 65.0);
    EXPECT_EQ(grain::window_step(64, 0.0, 10.0), 65.0);
    EXPECT_EQ(grain::window_step(441, 44100.0, 1e10), 441.0 / (44100.0 * 1e10 * 0.001));
    EXPECT_GT(grain::window_step(1, 192000.0, 1e300), 0.0);
    // A step that would come out 0 is the least there is.
    EXPECT_EQ(grain::window_step(64, 44100.0, 1e306), std::numeric_limits<double>::denorm_min());
    EXPECT_EQ(grain::window_step(64, 44100.0, double(kInf)), std::numeric_limits<double>::denorm_min());
}

TEST(TriggeredKernels, AGrainSampleReadsInsideBothTablesAtTheWindowsEnd) {
    std::vector<float> sound = {10.f, 20.f, 30.f, 40.f};
    std::vector<float> window = {0.5f, 2.f, 3.f, 4.f};
    const grain::View snd{nullptr, sound.data(), 4};
    const grain::View win{nullptr, window.data(), 4};
    struct Case {
        double winPos, sndPos;
        float plain, interp;
    };
    const Case cases[] = {
        {0.0, 1.0, 20.f * 0.5f, 20.f * 0.5f},
        {2.5, 1.5, 20.f * 3.f, 25.f * 3.5f},
        {3.5, 3.5, 40.f * 4.f, 25.f * 2.25f},  // the last frames lean towards the first
        {4.0, 0.0, 10.f * 4.f, 10.f * 4.f},  // on the frame count: the last frame
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.winPos);
        const grain::Voice v{.winPos = c.winPos, .sndPos = c.sndPos};
        EXPECT_EQ((grain::grain_sample<grain::Nearest, grain::Nearest>(snd, win, v)), c.plain);
        EXPECT_EQ((grain::grain_sample<grain::Linear, grain::Linear>(snd, win, v)), c.interp);
    }
    // Just past the frame count, as rounding can leave it, still reads inside.
    const grain::Voice past{.winPos = std::nextafter(4.0, 5.0)};
    EXPECT_EQ((grain::grain_sample<grain::Nearest, grain::Nearest>(snd, win, past)), 10.f * 4.f);
    EXPECT_EQ((grain::grain_sample<grain::Linear, grain::Linear>(snd, win, past)), 10.f * 4.f);
}

TEST(TriggeredKernels, BothPositionsStepAndTheSoundWraps) {
    grain::Voice v{.winStep = 0.25, .sndStep = 1.0, .winPos = -0.25, .sndPos = 3.5};
    grain::advance(v, 4);
    EXPECT_EQ(v.winPos, 0.0);
    EXPECT_EQ(v.sndPos, 0.5);
    v.reverse = 1;
    grain::advance(v, 4);
    EXPECT_EQ(v.winPos, 0.25);
    EXPECT_EQ(v.sndPos, 3.5);
    v.sndStep = double(kInf);
    grain::advance(v, 4);
    EXPECT_EQ(v.sndPos, 0.0);
}

// ---- class ------------------------------------------------------------------------

TEST_F(Strike, RegistersItsMessagesInletsAndOutletsInOrder) {
    expect_signal_shape(strike("snd", "flat"),
                        {"mote.strike~",
                         {mx::T_SYM, mx::T_SYM},
                         {"setSound", "setWin", "float", "int", "bang", "reverse",
                                 "sndInterp", "winInterp", "getinfo"},
                         4,
                         "sm"});
}

TEST_F(Strike, AssistStringsAndBanner) {
    mx::Object* x = strike("snd", "flat");
    motetest::expect_assist(x, {
        {1, 0, "(bang) output a grain"},
        {1, 1, "(signal/float) sound begin, in milliseconds"},
        {1, 2, "(signal/float) grain length, in milliseconds"},
        {1, 3, "(signal/float) grain pitch multiplier, 1.0 = unchanged"},
        {2, 0, "(signal) grain output"},
        {2, 1, "(bang) bang overflow"},
        {1, 4, ""},
        {2, 2, ""},
        {2, -1, ""},
        {0, 0, ""},
    });
    msg(x, "getinfo", {});
    const std::vector<std::string> lines = console();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "mote.strike~ object by Tamberlin");
    EXPECT_TRUE(motetest::is_build_date_line(lines[1])) << lines[1];
}

// ---- the trigger ----------------------------------------------------------------------

TEST_F(Strike, StartsIdleAndEachBangPlaysOneGrainOfItsExactLength) {
    // length × 8192 / 1000 samples, integer part, plus one.
    struct Case {
        double ms;
        int samples;
    };
    // 10 ms is 81.92 samples, so 81 + 1 = 82. 62.5 ms is exactly 512 and still gets the extra one,
    // because the position that lands on the frame count sounds too. 0.05 ms is 0.41 samples and
    // still gives one.
    const Case cases[] = {{10.0, 82}, {62.5, 513}, {50.0, 410}, {0.5, 5}, {0.05, 1}};
    std::vector<mx::Object*> objects;
    std::vector<Probe*> probes;
    for (const Case& c : cases) {
        // Sound and window both hold 1 throughout, so a sounding sample is exactly 1 and the run
        // of samples that are not zero measures the grain.
        objects.push_back(strike("one", "flat"));
        probes.push_back(&probe(objects.back(), 0));
        mx::rt::send_float(objects.back(), 2, c.ms);
    }
    start(kRate, kBlock);
    // Two blocks without a bang must stay silent, which is why the grains are expected from 2 *
    // kBlock on.
    run(2);
    for (mx::Object* x : objects) bang(x);
    run(10);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].ms);
        // Each run is the first sample and the count of a stretch that is not zero.
        EXPECT_EQ(runs(probes[i]->samples), (Runs{{2 * kBlock, cases[i].samples}}));
        for (int k = 2 * kBlock; k < 2 * kBlock + cases[i].samples; ++k)
            ASSERT_EQ(probes[i]->samples[size_t(k)], 1.f) << k;
    }
}

TEST_F(Strike, AWindowPositionOnTheFrameCountReadsTheLastFrame) {
    // 62.5 ms over 64 frames: exactly 1/8 frame a sample, so sample 512 lands
    // on 64 and reads the last frame (value 64); just before, the last frame
    // leans towards the first when interpolated.
    mx::Object* interp = strike("one", "wramp");
    mx::Object* plain = strike("one", "wramp");
    Probe& pi = probe(interp, 0);
    Probe& pp = probe(plain, 0);
    for (mx::Object* x : {interp, plain}) {
        mx::rt::send_float(x, 2, 62.5);
    }
    msg(plain, "winInterp", {mx::rt::a_int(0)});
    start(kRate, kBlock);
    bang(interp);
    bang(plain);
    run(9);
    for (int k = 0; k < 504; ++k) ASSERT_EQ(pi.samples[size_t(k)], 1.f + 0.125f * float(k)) << k;
    EXPECT_EQ(pi.samples[511], 64.f + 0.875f * (1.f - 64.f));
    EXPECT_EQ(pi.samples[512], 64.f);
    EXPECT_EQ(pi.samples[513], 0.f);
    EXPECT_EQ(pp.samples[511], 64.f);
    EXPECT_EQ(pp.samples[512], 64.f);
    EXPECT_EQ(pp.samples[513], 0.f);
}

TEST_F(Strike, BothTriggeredPlayersEndAnExactStepOnTheWindowsLastFrame) {
    // Rates and lengths at which the window step is a whole number of frames,
    // so that a grain's last sample lands on the frame count: through a
    // falling window (frame k of N is (N - k) / N) over a sound of 1s, every
    // sample reads a whole frame, the last one frame N - 1, never frame 0.
    struct Case {
        double rate, ms;
        int frames, step;
    };
    const Case cases[] = {
        {32000, 16, 512, 1}, {32000, 8, 512, 2}, {32000, 4, 512, 4}, {44100, 10, 441, 1},
        {48000, 10, 480, 1}, {96000, 10, 960, 1}, {8192, 0.9765625, 8, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.ms << " ms over " << c.frames << " frames");
        SetUp();
        std::vector<float> fall(size_t(c.frames));
        for (int k = 0; k < c.frames; ++k) fall[size_t(k)] = float(c.frames - k) / float(c.frames);
        table("fall", fall, float(c.rate));
        const int last = c.frames / c.step;  // the grain's last sample
        std::vector<float> expected(size_t(last + 1));
        for (int j = 0; j <= last; ++j) expected[size_t(j)] = fall[size_t(std::min(j * c.step, c.frames - 1))];
        const int blocks = (last + 1) / kBlock + 2;
        std::vector<Probe*> probes;
        std::vector<mx::Object*> strikes;
        for (const char* cls : {"mote.strike~", "mote.gate~"})
            for (int interp : {1, 0}) {
                mx::Object* x = make(cls, {mx::rt::a_sym("one"), mx::rt::a_sym("fall")});
                msg(x, "winInterp", {mx::rt::a_int(interp)});
                mx::rt::send_float(x, 2, c.ms);
                if (std::string(cls) == "mote.gate~") feed_into(x, 0, {1.f});
                else
                    strikes.push_back(x);
                probes.push_back(&probe(x, 0));
            }
        start(c.rate, kBlock);
        for (mx::Object* x : strikes) bang(x);
        run(blocks);
        for (size_t i = 0; i < probes.size(); ++i) {
            SCOPED_TRACE(i < 2 ? "mote.strike~" : "mote.gate~");
            SCOPED_TRACE(i % 2 == 0 ? "interpolated" : "plain");
            const std::vector<float>& s = probes[i]->samples;
            ASSERT_EQ(s.size(), size_t(blocks * kBlock));
            EXPECT_EQ(std::vector<float>(s.begin(), s.begin() + last + 1), expected);
            EXPECT_EQ(s[size_t(last)], 1.f / float(c.frames));
            EXPECT_EQ(runs(s), (Runs{{0, last + 1}}));
        }
        TearDown();
    }
}

TEST_F(Strike, TwoBangsInOneBlockPlayOneGrainAndOneOverflowBang) {
    mx::Object* x = strike("one", "flat");
    Probe& p = probe(x, 0);
    Recorder& over = record(x, 1);
    mx::rt::send_float(x, 2, 10.0);  // 82 samples
    start(kRate, kBlock);
    run(1);
    // The first bang leaves a request for the next block. The second finds it still waiting and
    // becomes an overflow, which reaches the outlet only once the deferred routines have run.
    bang(x);
    bang(x);
    EXPECT_TRUE(over.messages.empty());  // never from the bang handler itself
    run(1);
    EXPECT_EQ(over.texts(), (std::vector<std::string>{"bang"}));
    // The grain holds samples 64 to 145. One block has been played since it was asked for, so 18
    // samples are left and this bang comes too early.
    bang(x);  // the grain still sounds: another overflow
    run(1);
    EXPECT_EQ(over.messages.size(), 2u);
    bang(x);  // the grain is over: a new one, at the first sample of the block
    run(2);
    EXPECT_EQ(over.messages.size(), 2u);
    EXPECT_EQ(runs(p.samples), (Runs{{kBlock, 82}, {3 * kBlock, 82}}));
}

TEST_F(Strike, BangsWhileTheAudioIsOffLeaveOneRequestThatStartingTheAudioDrops) {
    mx::Object* x = strike("one", "flat");
    Probe& p = probe(x, 0);
    Recorder& over = record(x, 1);
    // None of the three may count as an overflow: with the audio off there is no block that could
    // have taken the first.
    bang(x);
    bang(x);
    bang(x);
    run(2);  // the audio is off: time passes and the deferred routines run
    EXPECT_TRUE(over.messages.empty());
    start(kRate, kBlock);
    run(10);
    EXPECT_TRUE(over.messages.empty());
    EXPECT_TRUE(runs(p.samples).empty());
    bang(x);
    bang(x);
    run(1);
    EXPECT_EQ(over.messages.size(), 1u);
    // The two blocks with the audio off count in the probe's positions: 2 + 10 = 12. The default
    // 50 ms grain is 410 samples, so it fills the one block that follows.
    EXPECT_EQ(runs(p.samples), (Runs{{12 * kBlock, kBlock}}));
}

TEST_F(Strike, WithTheOutputUnconnectedTheFirstRequestIsNeverTaken) {
    // Outlet 0 deliberately gets no probe, as a probe would connect it. Only the overflow outlet
    // is watched.
    mx::Object* x = strike("one", "flat");
    Recorder& over = record(x, 1);
    start(kRate, kBlock);
    run(1);
    bang(x);
    run(3);
    EXPECT_TRUE(over.messages.empty());
    bang(x);
    run(10);
    bang(x);
    run(1);
    // The first bang still waits as a request after all those blocks, so the second and the third
    // both overflow.
    EXPECT_EQ(over.messages.size(), 2u);
}

TEST_F(Strike, ARequestWaitsForValidTablesAndStartsAtTheNextBlock) {
    // Made before the audio starts: a new object while it runs recompiles the
    // chain, whose "dsp" would drop the request.
    table("latesnd", std::vector<float>(16, 1.f), float(kRate));
    table("latewin", std::vector<float>(64, 1.f), float(kRate));
    mx::Object* missing = strike("nosnd", "nowin");
    mx::Object* invalid = strike("one", "flat");
    Probe& pm = probe(missing, 0);
    Probe& pi = probe(invalid, 0);
    for (mx::Object* x : {missing, invalid}) mx::rt::send_float(x, 2, 10.0);
    start(kRate, kBlock);
    EXPECT_TRUE(console_has("error: mote.strike~: no buffer~ * nosnd * found"));
    EXPECT_TRUE(console_has("error: mote.strike~: no buffer~ > nowin < found"));
    run(1);
    // The window stays bound but may not be read. This tells a table that is there but invalid
    // from one that was never found.
    flat->valid = 0;
    bang(missing);
    bang(invalid);
    run(2);
    // The sound alone is not enough: block 3 must stay silent. Only when the window follows can
    // the request start, at block 4.
    sym(missing, "setSound", "latesnd");
    run(1);
    sym(missing, "setWin", "latewin");
    flat->valid = 1;
    run(3);
    EXPECT_EQ(runs(pm.samples), (Runs{{4 * kBlock, 82}}));
    EXPECT_EQ(runs(pi.samples), (Runs{{4 * kBlock, 82}}));
}

// ---- numbers and their complaints ------------------------------------------------------------

TEST_F(Strike, RefusedNumbersAndBangsComplainAndChangeNothing) {
    // The value is unused for "bang" and cut to an integer for "int".
    struct Case {
        int inlet;
        const char* sel;  // "bang", "int" or "float"
        double value;
        const char* complaint;
    };
    const Case cases[] = {
        {0, "float", 2.5, "mote.strike~: left inlet does not accept floats"},
        {0, "int", 3, "mote.strike~: left inlet does not accept floats"},
        {2, "int", 0, "mote.strike~: grain length must be greater than zero"},
        {2, "float", -1.0, "mote.strike~: grain length must be greater than zero"},
        {2, "float", double(kNaN), "mote.strike~: grain length must be greater than zero"},
        {1, "bang", 0, "mote.strike~: that inlet does not accept bangs"},
        {2, "bang", 0, "mote.strike~: that inlet does not accept bangs"},
        {3, "bang", 0, "mote.strike~: that inlet does not accept bangs"},
    };
    mx::Object* x = strike("one", "flat");
    Probe& p = probe(x, 0);
    Recorder& over = record(x, 1);
    // Set to something other than the default, so that a refused length that got through, or a
    // reset to 50 ms, would show in the last check.
    mx::rt::send_float(x, 2, 0.5);  // 5-sample grains
    start(kRate, kBlock);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.complaint);
        clear_console();
        const std::string sel = c.sel;
        if (sel == "bang")
            bang(x, c.inlet);
        else if (sel == "int")
            mx::rt::send_int(x, c.inlet, int32_t(c.value));
        else
            mx::rt::send_float(x, c.inlet, c.value);
        // The whole console is compared, so each refusal must print exactly one line.
        EXPECT_EQ(console(), (std::vector<std::string>{c.complaint}));
    }
    run(2);
    EXPECT_TRUE(runs(p.samples).empty());  // no bang reached inlet 0
    EXPECT_TRUE(over.messages.empty());
    bang(x);
    run(1);
    EXPECT_EQ(runs(p.samples), (Runs{{2 * kBlock, 5}}));  // the accepted 0.5 ms held
}

TEST_F(Strike, NumbersApplyAtTheNextGrainAndInterpolationAtTheNextBlock) {
    // 50 ms at pitch 0.5: positions 0, 0.5, 1, ... which only interpolation tells apart.
    mx::Object* x = strike("snd", "flat");
    Probe& p = probe(x, 0);
    mx::rt::send_float(x, 3, 0.5);
    start(kRate, kBlock);
    bang(x);
    run(1);
    // The messages from here to "reverse" arrive after the first block of a 410-sample grain. Only
    // the interpolation may change that grain; begin, pitch and direction have to wait for the
    // next bang.
    msg(x, "sndInterp", {mx::rt::a_int(0)});
    mx::rt::send_float(x, 1, 10.0);
    mx::rt::send_int(x, 3, 2);
    msg(x, "reverse", {mx::rt::a_int(1)});
    run(6);
    for (int k = 0; k < kBlock; ++k) ASSERT_EQ(p.samples[size_t(k)], 0.5f * float(k)) << k;
    // The step is still 0.5 frame, which shows that the new pitch was not taken, but now each
    // frame is heard twice.
    for (int k = kBlock; k < 410; ++k) ASSERT_EQ(p.samples[size_t(k)], std::floor(0.5f * float(k))) << k;
    EXPECT_EQ(runs(p.samples), (Runs{{1, 409}}));  // frame 0 reads 0
    bang(x);
    run(7);
    // Reverse, begin 10 ms, pitch 2 over 50 ms: from 110 ms back, 2 frames a sample.
    const double far = 110.0 * double(snd->framesPerMs);
    for (int k = 0; k < 410; ++k) ASSERT_EQ(p.samples[size_t(7 * kBlock + k)], std::floor(float(far - 2.0 * k))) << k;
}

TEST_F(Strike, ASignalLengthCountsAtTheFirstSampleOfTheBlockAndOverridesTheNumber) {
    // Just the first sample of each block holds 10 ms. Reading any other would give 1000 ms, and
    // using the number would give 5 samples instead of 82.
    std::vector<float> length(20 * kBlock, 1000.f);
    for (size_t k = 0; k < length.size(); k += kBlock) length[k] = 10.f;
    mx::Object* x = strike("one", "flat");
    Probe& p = probe(x, 0);
    mx::rt::send_float(x, 2, 0.5);
    feed_into(x, 2, length);
    start(kRate, kBlock);
    bang(x);
    run(3);
    EXPECT_EQ(runs(p.samples), (Runs{{0, 82}}));
}

// ---- reading the sound -------------------------------------------------------------------

TEST_F(Strike, AReverseGrainReadsItsStretchFromTheFarEnd) {
    // Begin 100 ms, length 50 ms, pitch 2: 100 ms of sound, read from 200 ms
    // back towards 100 ms; forwards from 100 ms towards 200 ms.
    mx::Object* backward = strike("snd", "flat");
    mx::Object* forward = strike("snd", "flat");
    Probe& pb = probe(backward, 0);
    Probe& pf = probe(forward, 0);
    for (mx::Object* x : {backward, forward}) {
        mx::rt::send_float(x, 1, 100.0);
        mx::rt::send_float(x, 3, 2.0);
    }
    msg(backward, "reverse", {mx::rt::a_int(1)});
    start(kRate, kBlock);
    bang(backward);
    bang(forward);
    run(7);
    // Begin is 819.2 frames and the far end 1638.4. Interpolating a ramp whose values are its
    // frame numbers returns the position itself, so the samples show exactly where each grain
    // reads.
    const double m = double(snd->framesPerMs);
    EXPECT_EQ(runs(pb.samples), (Runs{{0, 410}}));
    EXPECT_EQ(runs(pf.samples), (Runs{{0, 410}}));
    for (int k = 0; k < 410; ++k) {
        ASSERT_EQ(pb.samples[size_t(k)], float(200.0 * m - 2.0 * k)) << k;
        ASSERT_EQ(pf.samples[size_t(k)], float(100.0 * m + 2.0 * k)) << k;
    }
    // 1638.4 - 2 × 409 = 820.4, within one step of the begin at 819.2. A reverse grain starts on
    // the far end and need not land on the begin.
    EXPECT_NEAR(pb.samples[409], 100.0 * m, 2.0);
}

TEST_F(Strike, PositionsWrapAroundTheTableAndPitchMayStopOrTurn) {
    // A 100-frame ramp read without interpolation, 8.192 frames a millisecond.
    table("s100", motetest::ramp(100, 0.f, 1.f), float(kRate));
    struct Case {
        const char* what;
        double begin, pitch;
        int reverse;
        // Without interpolation these are the positions cut to whole frames: 5 ms is frame 40.96
        // and reads 40.
        std::vector<float> first;  // the grain's first samples
    };
    const Case cases[] = {
        // 163.84 frames wraps to 63.84; the 37th step passes 100 and wraps to 0.84.
        {"begin beyond the end", 20.0, 1.0, 0, {63, 64, 65}},
        // Span 50 ms: the far end 409.6 wraps to 9.6, and the read runs on past 0 to 99.
        {"reverse past the start", 0.0, 1.0, 1, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 99, 98}},
        {"pitch 0 holds the start", 5.0, 0.0, 0, {40, 40, 40, 40, 40}},
        {"negative pitch reads backwards", 0.0, -1.0, 0, {0, 99, 98, 97, 96}},
    };
    std::vector<mx::Object*> objects;
    std::vector<Probe*> probes;
    for (const Case& c : cases) {
        mx::Object* x = strike("s100", "flat");
        mx::rt::send_float(x, 1, c.begin);
        mx::rt::send_float(x, 3, c.pitch);
        msg(x, "reverse", {mx::rt::a_int(c.reverse)});
        msg(x, "sndInterp", {mx::rt::a_int(0)});
        objects.push_back(x);
        probes.push_back(&probe(x, 0));
    }
    start(kRate, kBlock);
    for (mx::Object* x : objects) bang(x);
    run(7);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        const std::vector<float>& got = probes[i]->samples;
        EXPECT_EQ(std::vector<float>(got.begin(), got.begin() + long(cases[i].first.size())), cases[i].first);
    }
    // 63.84 + 36 = 99.84 is still frame 99; one more step gives 100.84, which wraps to 0.84.
    EXPECT_EQ(probes[0]->samples[36], 99.f);
    EXPECT_EQ(probes[0]->samples[37], 0.f);
    for (int k = 0; k < 410; ++k) ASSERT_EQ(probes[2]->samples[size_t(k)], 40.f) << k;
    // Pitch 0 stops the sound position but not the window, so the grain still ends after its 410
    // samples.
    EXPECT_EQ(probes[2]->samples[410], 0.f);
}

// ---- tables ---------------------------------------------------------------------------

TEST_F(Strike, ANewSoundIsHeardFromTheNextGrainWithItsOwnRateAndLength) {
    // Ten frames recorded at half the output rate: half a frame a sample, wrapping at 10.
    table("short", motetest::ramp(10, 2000.f, 1.f), float(kRate / 2));
    mx::Object* x = strike("snd", "flat");
    Probe& p = probe(x, 0);
    mx::rt::send_float(x, 2, 10.0);
    start(kRate, kBlock);
    bang(x);
    run(1);
    // The grain has 18 of its 82 samples left and must finish on the old sound, as the loop up to
    // sample 81 checks. Sample 0 is left out there.
    sym(x, "setSound", "short");
    run(1);
    bang(x);
    run(2);
    for (int k = 1; k < 82; ++k) ASSERT_EQ(p.samples[size_t(k)], float(k)) << k;
    const size_t g = 2 * kBlock;
    for (int j = 0; j < 18; ++j) ASSERT_EQ(p.samples[g + size_t(j)], 2000.f + 0.5f * float(j)) << j;
    // 19 × 0.5 = 9.5, halfway between 2009 and 2000. The next sample reaches 10 and wraps to frame
    // 0.
    EXPECT_EQ(p.samples[g + 19], 2004.5f);  // frame 9 leans towards frame 0
    EXPECT_EQ(p.samples[g + 20], 2000.f);
}

TEST_F(Strike, AnInvalidTableSilencesBlocksAndTheGrainGoesOnWhereItStopped) {
    mx::Object* x = strike("one", "wramp");
    Probe& p = probe(x, 0);
    mx::rt::send_float(x, 2, 62.5);  // 1/8 window frame a sample
    start(kRate, kBlock);
    bang(x);
    run(1);
    // Silence is written while the table is invalid, and the window position must stand still
    // meanwhile. After 64 samples it is at frame 8, so the grain comes back with 9.
    wramp->valid = 0;
    run(2);
    wramp->valid = 1;
    run(1);
    for (int k = 0; k < kBlock; ++k) ASSERT_EQ(p.samples[size_t(k)], 1.f + 0.125f * float(k)) << k;
    for (int k = kBlock; k < 3 * kBlock; ++k) ASSERT_EQ(p.samples[size_t(k)], 0.f) << k;
    for (int k = 0; k < kBlock; ++k)
        ASSERT_EQ(p.samples[size_t(3 * kBlock + k)], 1.f + 0.125f * float(kBlock + k)) << k;
}

TEST_F(Strike, AWindowEmptyWhenBoundAndFilledLaterStillStartsIdle) {
    mx::Buffer* empty = table("empty", {}, float(kRate));
    mx::Object* x = strike("one", "empty");
    Probe& p = probe(x, 0);
    start(kRate, kBlock);
    run(2);
    // The frame count rises from 0 to 64 with no bang given. If being idle rested only on a
    // position at or past the frame count, the growth would put position 0 inside the window and
    // start a grain.
    mx::rt::buffer_set(empty, 1, float(kRate), std::vector<float>(64, 1.f));
    run(3);
    EXPECT_TRUE(runs(p.samples).empty());
    mx::rt::send_float(x, 2, 10.0);
    bang(x);
    run(2);
    // The request is made after 2 + 3 blocks, so the grain starts with block 5.
    EXPECT_EQ(runs(p.samples), (Runs{{5 * kBlock, 82}}));
}

TEST_F(Strike, AWindowThatGrowsAfterAGrainStartsNothing) {
    mx::Object* x = strike("one", "flat");
    Probe& p = probe(x, 0);
    mx::rt::send_float(x, 2, 0.5);  // 5 samples
    start(kRate, kBlock);
    bang(x);
    run(1);
    // A finished grain's position lies beyond the old window but may lie inside 4096 frames.
    // Growth must not bring the grain back to life.
    mx::rt::buffer_set(flat, 1, float(kRate), std::vector<float>(4096, 1.f));
    run(2);
    EXPECT_EQ(runs(p.samples), (Runs{{0, 5}}));
}

// ---- the audio switched off and on -----------------------------------------------------------

TEST_F(Strike, ADisabledObjectWritesNothingAndHolds) {
    mx::Object* x = strike("one", "wramp");
    Probe& p = probe(x, 0);
    mx::rt::send_float(x, 2, 62.5);
    start(kRate, kBlock);
    bang(x);
    run(1);
    // The cast relies on the signal header standing at the start of the object.
    reinterpret_cast<mx::SignalHeader*>(x)->disabled = 1;
    run(1);
    reinterpret_cast<mx::SignalHeader*>(x)->disabled = 0;
    run(1);
    // Nothing is written, so the output block still holds the previous block's samples and the
    // probe sees them twice. An invalid table differs: it gives zeros.
    for (int k = 0; k < kBlock; ++k) ASSERT_EQ(p.samples[size_t(kBlock + k)], p.samples[size_t(k)]) << k;
    for (int k = 0; k < kBlock; ++k)
        ASSERT_EQ(p.samples[size_t(2 * kBlock + k)], 1.f + 0.125f * float(kBlock + k)) << k;
}

TEST_F(Strike, AGrainGoesOnAfterARestartAndABangTakenThenStartsTheNextOne) {
    // "dsp" makes the object idle while its grain still sounds: a bang then
    // leaves a request (no overflow), taken on the sample after the grain ends,
    // with the parameter signals at the first sample of that block.
    std::vector<float> begin(8 * kBlock, 0.f);
    // 1000 / 8192 ms times 8.192 frames a millisecond comes to one frame, so the second grain
    // reads 1, 2, 3 and so on, and its first sample is not zero.
    begin[kBlock] = 1000.f / float(kRate);  // 1 ms: 8.192 frames
    mx::Object* x = strike("snd", "flat");
    Probe& p = probe(x, 0);
    Recorder& over = record(x, 1);
    mx::rt::send_float(x, 2, 10.0);
    mx::rt::send_float(x, 1, 50.0);  // ignored: inlet 1 has a signal
    feed_into(x, 1, begin);
    start(kRate, kBlock);
    bang(x);
    run(1);
    // Stopping and starting in the middle of the grain is what parts the idle state from the
    // sound: 18 samples are still to come when the next bang arrives.
    mx::rt::dsp_stop();
    ASSERT_TRUE(mx::rt::dsp_start());
    bang(x);
    run(3);
    EXPECT_TRUE(over.messages.empty());
    // The first grain holds samples 0 to 81, the first of them reading 0. Sample 82 is silent, and
    // the second grain covers 83 to 164. That begins inside block 1, so its begin comes from the
    // signal at kBlock.
    EXPECT_EQ(runs(p.samples), (Runs{{1, 81}, {83, 82}}));
    const double start1 = double(begin[kBlock]) * double(snd->framesPerMs);
    for (int k = 0; k < 82; ++k) ASSERT_EQ(p.samples[size_t(83 + k)], float(start1 + k)) << k;
}

// ---- blocks by a grain's plan, and idle blocks ------------------------------------------------

// Changes between blocks while a long grain plays by its plan (and while the
// object is idle), at block lengths that take each of the routines: blocks
// shorter than a run, and blocks of runs, of 64 samples (whose routines know
// the loop's count) and of 32. The changes come every 64 samples.
class StrikeBetweenBlocks : public Strike, public testing::WithParamInterface<int> {
protected:
    void start_blocks() { start(kRate, GetParam()); }
    void run_samples(int n) { run(n / GetParam()); }
    // A grain of 1 s (8192 samples) from frame 2048 of "snd" under "flat":
    // sample k of it reads 2048 + k, all in one binade.
    mx::Object* long_grain() {
        mx::Object* x = strike("snd", "flat");
        mx::rt::send_float(x, 1, 250.0);
        mx::rt::send_float(x, 2, 1000.0);
        return x;
    }
};

TEST_P(StrikeBetweenBlocks, ASoundReloadedShorterWhileAGrainPlaysIsReadAtItsNewLength) {
    mx::Object* x = long_grain();
    Probe& p = probe(x, 0);
    start_blocks();
    bang(x);
    run_samples(2 * kBlock);
    mx::rt::buffer_set(snd, 1, float(kRate), std::vector<float>(50, 2.f));
    run_samples(2 * kBlock);
    ASSERT_EQ(p.samples.size(), size_t(4 * kBlock));
    for (int k = 0; k < 2 * kBlock; ++k) ASSERT_EQ(p.samples[size_t(k)], float(2048 + k)) << k;
    for (int k = 2 * kBlock; k < 4 * kBlock; ++k) ASSERT_EQ(p.samples[size_t(k)], 2.f) << k;
}

// Each flag switched off while a grain plays: its table is read at the
// frame below each position from the next block on.
TEST_P(StrikeBetweenBlocks, InterpolationSwitchedWhileAGrainPlaysHoldsFromTheNextBlock) {
    struct Case {
        const char* flag;
        const char* sound;
        const char* window;
        double pitch;
        float (*linear)(int k), (*nearest)(int k);
    };
    const Case cases[] = {
        // pitch 0.5: sample k reads the sound at 2048 + k / 2.
        {"sndInterp", "snd", "flat", 0.5, [](int k) { return 2048.f + 0.5f * float(k); },
         [](int k) { return 2048.f + float(k / 2); }},
        // the ramp window, 1/128 frame a sample, over a long flat sound: 1 + k / 128.
        {"winInterp", "ones", "wramp", 1.0, [](int k) { return 1.f + float(k) / 128.f; },
         [](int k) { return 1.f + float(k / 128); }},
    };
    table("ones", std::vector<float>(4096, 1.f), float(kRate));
    std::vector<std::pair<mx::Object*, Probe*>> players;
    for (const Case& c : cases) {
        mx::Object* x = strike(c.sound, c.window);
        mx::rt::send_float(x, 1, 250.0);
        mx::rt::send_float(x, 2, 1000.0);
        mx::rt::send_float(x, 3, c.pitch);
        players.push_back({x, &probe(x, 0)});
    }
    start_blocks();
    for (auto& [x, p] : players) bang(x);
    run_samples(2 * kBlock);
    for (size_t i = 0; i < players.size(); ++i) msg(players[i].first, cases[i].flag, {mx::rt::a_int(0)});
    run_samples(3 * kBlock);
    for (size_t i = 0; i < players.size(); ++i) {
        SCOPED_TRACE(cases[i].flag);
        const std::vector<float>& v = players[i].second->samples;
        ASSERT_EQ(v.size(), size_t(5 * kBlock));
        for (int k = 0; k < 2 * kBlock; ++k) ASSERT_EQ(v[size_t(k)], cases[i].linear(k)) << k;
        for (int k = 2 * kBlock; k < 5 * kBlock; ++k) ASSERT_EQ(v[size_t(k)], cases[i].nearest(k)) << k;
    }
}

TEST_P(StrikeBetweenBlocks, ADisabledObjectWritesNothingAndItsGrainWaits) {
    const int n = GetParam();
    mx::Object* x = long_grain();
    Probe& p = probe(x, 0);
    start_blocks();
    bang(x);
    run_samples(2 * kBlock);
    reinterpret_cast<mx::SignalHeader*>(x)->disabled = 1;
    run_samples(2 * kBlock);
    reinterpret_cast<mx::SignalHeader*>(x)->disabled = 0;
    run_samples(2 * kBlock);
    ASSERT_EQ(p.samples.size(), size_t(6 * kBlock));
    // The outlet's vector still holds the last block written.
    for (int k = 2 * kBlock; k < 4 * kBlock; ++k)
        ASSERT_EQ(p.samples[size_t(k)], p.samples[size_t(2 * kBlock - n + (k - 2 * kBlock) % n)]) << k;
    for (int k = 4 * kBlock; k < 6 * kBlock; ++k) ASSERT_EQ(p.samples[size_t(k)], float(2048 + k - 2 * kBlock)) << k;
}

// Bangs while the grain plays by its plan are answered on the overflow
// outlet and leave it as it is; one after a restart is taken on the sample
// after the grain ends.
TEST_P(StrikeBetweenBlocks, BangsWhileAGrainPlaysLeaveItAsItIs) {
    mx::Object* x = long_grain();
    mx::rt::send_float(x, 2, 40.0);  // 328 samples
    Probe& p = probe(x, 0);
    Recorder& over = record(x, 1);
    start_blocks();
    bang(x);
    run_samples(kBlock);
    bang(x);
    run_samples(kBlock);
    bang(x);
    mx::rt::drain_defers();
    EXPECT_EQ(over.messages.size(), 2u);
    mx::rt::dsp_stop();
    ASSERT_TRUE(mx::rt::dsp_start());
    bang(x);
    run_samples(10 * kBlock);
    mx::rt::drain_defers();
    EXPECT_EQ(over.messages.size(), 2u);
    EXPECT_EQ(runs(p.samples), (Runs{{0, 328}, {329, 328}}));
    for (int k = 0; k < 328; ++k) ASSERT_EQ(p.samples[size_t(k)], float(2048 + k)) << k;
    for (int k = 0; k < 328; ++k) ASSERT_EQ(p.samples[size_t(329 + k)], float(2048 + k)) << k;
}

// Between grains: a bang starts its grain at the next block's first sample,
// and a disabled object writes nothing there either.
TEST_P(StrikeBetweenBlocks, WhileIdleABangStartsTheNextBlockAndADisabledObjectWritesNothing) {
    const int n = GetParam();
    mx::Object* x = strike("one", "flat");
    mx::rt::send_float(x, 2, 10.0);  // 82 samples
    Probe& p = probe(x, 0);
    start_blocks();
    bang(x);
    run_samples(2 * kBlock);
    reinterpret_cast<mx::SignalHeader*>(x)->disabled = 1;
    run_samples(kBlock);
    reinterpret_cast<mx::SignalHeader*>(x)->disabled = 0;
    run_samples(kBlock);
    bang(x);
    run_samples(2 * kBlock);
    ASSERT_EQ(p.samples.size(), size_t(6 * kBlock));
    for (int k = 2 * kBlock; k < 3 * kBlock; ++k)
        ASSERT_EQ(p.samples[size_t(k)], p.samples[size_t(2 * kBlock - n + (k - 2 * kBlock) % n)]) << k;
    const Runs heard = runs(p.samples);
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard.back(), (std::pair<int, int>{4 * kBlock, 82}));
    EXPECT_EQ(heard.front(), (std::pair<int, int>{0, 82}));
}

INSTANTIATE_TEST_SUITE_P(Lengths, StrikeBetweenBlocks, testing::Values(2, 32, 64));

// ---- values no grain can follow -----------------------------------------------------------------

TEST_F(Strike, LengthsThatAreNotPositiveKeepThePreviousOneAndHugeOnesAreTaken) {
    struct Case {
        float length;  // at the signal inlet
        int samples;   // -1: still sounding at the end
    };
    const Case cases[] = {
        {0.f, 410}, {-5.f, 410}, {kNaN, 410}, {-kInf, 410},  // the default 50 ms
        {1e-30f, 1}, {1e-45f, 1}, {kInf, -1}, {1e30f, -1},
    };
    std::vector<mx::Object*> objects;
    std::vector<Probe*> probes;
    for (const Case& c : cases) {
        mx::Object* x = strike("one", "flat");
        feed_into(x, 2, {c.length});
        objects.push_back(x);
        probes.push_back(&probe(x, 0));
    }
    // Numbers greater than zero, however long: taken as they are.
    for (double ms : {1e10, 1e30, double(kInf)}) {
        mx::Object* number = strike("one", "flat");
        mx::rt::send_float(number, 2, ms);
        objects.push_back(number);
        probes.push_back(&probe(number, 0));
    }
    EXPECT_TRUE(console().empty());
    start(kRate, kBlock);
    for (mx::Object* x : objects) bang(x);
    run(20);
    for (size_t i = 0; i < probes.size(); ++i) {
        SCOPED_TRACE(i);
        const int samples = i < std::size(cases) ? cases[i].samples : -1;
        EXPECT_EQ(runs(probes[i]->samples), (Runs{{0, samples < 0 ? 20 * kBlock : samples}}));
    }
}

TEST_F(Strike, BeginsAndPitchesThatAreNotFiniteReadInsideTheTable) {
    struct Case {
        int inlet;
        float value;
        bool fromStart;  // reads 0, 1, 2, ... as begin 0 at pitch 1 would
    };
    // Values that are not finite are replaced: begin by 0 and pitch by the one in force, here
    // still 1. 1e30 is finite and is taken; where it wraps to is not predicted, so those rows are
    // only held to the table's range.
    const Case cases[] = {
        {1, kNaN, true},  {1, kInf, true},  {1, -kInf, true}, {3, kNaN, true},   {3, kInf, true},
        {3, -kInf, true}, {1, 1e30f, false}, {1, -1e30f, false}, {3, 1e30f, false}, {3, -1e30f, false},
    };
    std::vector<mx::Object*> objects;
    std::vector<Probe*> probes;
    // Two objects a row, forward then reverse, so below i / 2 finds the row and i % 2 the
    // direction.
    for (const Case& c : cases)
        for (int reverse : {0, 1}) {
            mx::Object* x = strike("snd", "flat");
            feed_into(x, c.inlet, {c.value});
            msg(x, "reverse", {mx::rt::a_int(reverse)});
            objects.push_back(x);
            probes.push_back(&probe(x, 0));
        }
    start(kRate, kBlock);
    for (mx::Object* x : objects) bang(x);
    run(8);
    for (size_t i = 0; i < probes.size(); ++i) {
        const Case& c = cases[i / 2];
        SCOPED_TRACE(testing::Message() << "inlet " << c.inlet << " value " << c.value << " reverse " << i % 2);
        const std::vector<float>& v = probes[i]->samples;
        for (float s : v) {
            // The ramp runs from 0 to 4095, so a value outside would come from beyond the table.
            // NaN fails the comparison as well.
            ASSERT_TRUE(s >= 0.f && s <= 4095.f) << s;
        }
        if (c.fromStart && i % 2 == 0) {
            for (int k = 0; k < 410; ++k) ASSERT_EQ(v[size_t(k)], float(k)) << k;
        }
        // Reverse from begin 0: the far end of 50 ms at pitch 1.
        if (c.fromStart && i % 2 == 1) {
            EXPECT_EQ(v[0], float(50.0 * double(snd->framesPerMs)));
        }
    }
}

TEST_F(Strike, TablesWithoutFramesAreNeverRead) {
    table("empty", {}, float(kRate));
    mx::Object* emptySound = strike("empty", "flat");
    mx::Object* emptyWindow = strike("one", "empty");
    Probe& ps = probe(emptySound, 0);
    Probe& pw = probe(emptyWindow, 0);
    start(kRate, kBlock);
    bang(emptySound);
    bang(emptyWindow);
    run(4);
    EXPECT_TRUE(runs(ps.samples).empty());
    EXPECT_TRUE(runs(pw.samples).empty());
}

// ---- the audio thread ---------------------------------------------------------------------------

TEST_F(Strike, PerformAllocatesNothingLocksNothingAndCallsNoHost) {
    table("short", motetest::ramp(10, 2000.f, 1.f), float(kRate / 2));
    mx::Object* x = strike("snd", "flat");
    mx::Object* y = strike("one", "wramp");
    probe(x, 0);
    probe(y, 0);
    feed_into(y, 3, std::vector<float>(3000, 0.75f));
    // 5 ms is 41 samples, less than a block, so x starts a grain on every bang. y keeps 50 ms,
    // more than six blocks, so most of its bangs take the overflow path. Both paths are measured.
    mx::rt::send_float(x, 2, 5.0);
    msg(y, "sndInterp", {mx::rt::a_int(0)});
    start(kRate, kBlock);
    run(1);
    // Counting starts after a first block, so what starting the audio costs is left out.
    motetest::ChainWatch watch;
    mx::rt::reset_chain_audit();
    for (int b = 0; b < 40; ++b) {
        bang(x);
        bang(y);
        // Table and direction changes fall between measured blocks, so the blocks that pick them
        // up are counted too.
        if (b == 5) sym(x, "setSound", "short");
        if (b == 9) sym(y, "setWin", "flat");
        if (b == 12) msg(x, "reverse", {mx::rt::a_int(1)});
        run(1);
    }
    EXPECT_EQ(watch.allocations(), 0u);
    EXPECT_EQ(watch.locks(), 0u);
    const mx::rt::ChainAudit audit = mx::rt::chain_audit();
    EXPECT_EQ(audit.hostCalls, 0u) << (audit.lastCall ? audit.lastCall : "");
    EXPECT_EQ(audit.badReturns, 0u);
}

TEST_F(Strike, BangsAndTablesFromTheMainThreadWhileTheAudioThreadPlays) {
    table("alt", motetest::ramp(4096, 5000.f, 1.f), float(kRate));
    mx::Object* x = strike("snd", "flat");
    Probe& p = probe(x, 0);
    Recorder& over = record(x, 1);
    mx::rt::send_float(x, 2, 1000.0);  // 128 blocks
    start(kRate, kBlock);
    run(1);
    std::string why;
    // The audio thread is let on one block for every two bangs, and every
    // fifty bangs the main thread waits until it has caught up.
    ASSERT_TRUE(mx::rt::start_paced_audio_thread(0, &why)) << why;
    constexpr int kBangs = 400;
    for (int i = 0; i < kBangs; ++i) {
        // The number is a running total, not an increment: bangs 0 and 1 allow one block, bangs 2
        // and 3 two, and the last allows 200.
        mx::rt::allow_audio_blocks(uint64_t(i / 2 + 1));
        bang(x);
        sym(x, "setSound", i % 2 ? "snd" : "alt");
        mx::rt::send_float(x, 1, double(i % 50));
        mx::rt::send_float(x, 3, 0.5 + (i % 3));
        msg(x, "reverse", {mx::rt::a_int(i % 2)});
        if (i % 50 == 49) {
            ASSERT_TRUE(mx::rt::wait_audio_blocks(uint64_t(i / 2 + 1)));
            // No run() is called while the audio thread plays, so the overflow bangs waiting for
            // the main thread are delivered here.
            mx::rt::drain_defers();
        }
    }
    // The loop ends on "snd", begin 49, pitch 0.5 and reverse. All four are set back so that the
    // last grain is known.
    mx::rt::send_float(x, 1, 0.0);
    mx::rt::send_float(x, 3, 1.0);
    msg(x, "reverse", {mx::rt::a_int(0)});
    sym(x, "setSound", "alt");
    // Every grain of the storm is over, and the audio thread waits.
    uint64_t blocks = mx::rt::allowed_audio_blocks() + 200;
    mx::rt::allow_audio_blocks(blocks);
    ASSERT_TRUE(mx::rt::wait_audio_blocks(blocks));
    mx::rt::drain_defers();
    const size_t overflows = over.messages.size();
    bang(x);
    blocks += 2;
    mx::rt::allow_audio_blocks(blocks);
    ASSERT_TRUE(mx::rt::wait_audio_blocks(blocks));
    mx::rt::stop_audio_thread();
    EXPECT_EQ(mx::rt::audio_thread_blocks(), blocks);
    mx::rt::drain_defers();
    // With two bangs a block and grains of 128 blocks most bangs must overflow, yet at least one
    // has to start a grain. The exact number depends on how the threads interleave.
    EXPECT_GT(overflows, 0u);
    EXPECT_LT(overflows, size_t(kBangs));
    EXPECT_EQ(over.messages.size(), overflows);  // the last bang found the object idle
    // The last block the audio thread computed is inside the last grain, which reads "alt".
    const float* last = mx::rt::sink_block(p.sink);
    // "alt" holds 5000 to 9095 and "snd" stays below 4096, so the range alone tells which sound
    // was read.
    for (int k = 0; k < kBlock; ++k) {
        ASSERT_GE(last[k], 5000.f) << k;
        ASSERT_LT(last[k], 9096.f) << k;
    }
}

}  // namespace
