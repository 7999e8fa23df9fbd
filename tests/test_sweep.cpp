// mote.sweep~ through the host stand-in: registration, grains timed by the
// phase input, the reverse start, the inlets, table changes while grains
// play and the in-use flags around them, silence, wild inputs, and the audio
// thread. One direct check of the engine's end-of-block release closes it.
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "grain/tables.h"
#include "grain_fields.h"
#include "assist.h"
#include "mote_test.h"

namespace {

using motetest::HostTest;
using motetest::Probe;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Rate 8192: 1/rate is exact, so the steps below come out exact.
constexpr double kRate = 8192;
constexpr int kBlock = 64;
// A sound recorded at 8000 Hz: 8 frames a millisecond, 8000/8192 frames a sample.
constexpr double kStep8k = 8000.0 / 8192.0;

// A sawtooth phase: ((k + offset) mod period) / period, exact for the periods used here.
std::vector<float> saw(int n, int period, int offset = 0) {
    std::vector<float> v(size_t(n), 0.f);
    for (int k = 0; k < n; ++k) v[size_t(k)] = float(double((k + offset) % period) / double(period));
    return v;
}

std::vector<float> constant(int n, float value) { return std::vector<float>(size_t(n), value); }

// The tables make every output sample tell what was read:
//  - a ramp sound (value = 1000 + frame) under a flat window: output = 1000 + the sound position;
//  - the flat sound "one" under a ramp window (value = frame): output = the window position.
class Sweep : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        snd = table("snd", motetest::ramp(4096, 1000.f, 1.f), float(kRate));
        s8k = table("s8k", motetest::ramp(4096, 1000.f, 1.f), 8000.f);
        one = table("one", constant(16, 1.f), float(kRate));
        flat = table("flat", constant(64, 1.f), float(kRate));
        flat100 = table("flat100", constant(100, 1.f), float(kRate));
        w64 = table("w64", motetest::ramp(64, 0.f, 1.f), float(kRate));
        w100 = table("w100", motetest::ramp(100, 0.f, 1.f), float(kRate));
    }
    mx::Object* sweep(const char* s, const char* w) {
        return make("mote.sweep~", {mx::rt::a_sym(s), mx::rt::a_sym(w)});
    }
    static void msg(mx::Object* x, const char* sel, const std::vector<mx::Atom>& args = {}) {
        mx::rt::send(x, 0, sel, args);
    }
    static void sym(mx::Object* x, const char* sel, const char* name) { msg(x, sel, {mx::rt::a_sym(name)}); }
    static void num(mx::Object* x, const char* sel, int32_t v) { msg(x, sel, {mx::rt::a_int(v)}); }

    // Two players on the same phase: "one" under "w64" shows the window
    // position, "snd" under "flat" the sound position.
    void window_and_sound(const std::vector<float>& phase, std::vector<Probe*>& windows, std::vector<Probe*>& sounds) {
        mx::Object* w = sweep("one", "w64");
        mx::Object* s = sweep("snd", "flat");
        windows.push_back(&probe(w, 0));
        sounds.push_back(&probe(s, 0));
        feed_into(w, 0, phase);
        feed_into(s, 0, phase);
    }

    mx::Buffer* snd = nullptr;
    mx::Buffer* s8k = nullptr;
    mx::Buffer* one = nullptr;
    mx::Buffer* flat = nullptr;
    mx::Buffer* flat100 = nullptr;
    mx::Buffer* w64 = nullptr;
    mx::Buffer* w100 = nullptr;
};

// ---- class -------------------------------------------------------------------------

TEST_F(Sweep, RegistersItsMessagesAndInletsInOrder) {
    expect_signal_shape(sweep("snd", "flat"),
                        {"mote.sweep~",
                         {mx::T_SYM, mx::T_SYM},
                         {"setSound", "setWin", "float", "int", "getinfo", "reverse",
                                 "sndInterp", "winInterp"},
                         3,
                         "s"});
}

TEST_F(Sweep, AssistStringsAndBanner) {
    mx::Object* x = sweep("snd", "flat");
    motetest::expect_assist(x, {
        {1, 0, "(signal) phase, 0 to 1"},
        {1, 1, "(signal/float) sound begin, in milliseconds"},
        {1, 2, "(signal/float) grain pitch multiplier, 1.0 = unchanged"},
        {2, 0, "(signal) grain output"},
        {1, 3, ""},
        {1, -1, ""},
        {2, 1, ""},
        {0, 0, ""},
    });

    expect_getinfo(x, "mote.sweep~");
}

TEST_F(Sweep, NumbersAtThePhaseInletAreRefusedAndChangeNothing) {
    mx::Object* x = sweep("s8k", "flat");
    mx::Object* twin = sweep("s8k", "flat");
    Probe& px = probe(x, 0);
    Probe& pt = probe(twin, 0);
    feed_into(x, 0, saw(4 * kBlock, 64, 32));
    feed_into(twin, 0, saw(4 * kBlock, 64, 32));
    start(kRate, kBlock);
    run(1);
    clear_console();
    mx::rt::send_float(x, 0, 0.25);
    mx::rt::send_int(x, 0, 3);
    EXPECT_EQ(console(), (std::vector<std::string>{"mote.sweep~: left inlet does not accept floats",
                                                   "mote.sweep~: left inlet does not accept floats"}));
    run(3);
    EXPECT_EQ(px.samples, pt.samples);
}

TEST_F(Sweep, CommonMessagesComplainWithTheClassNameAndKeepTheTables) {
    table("stereo", constant(32, 5.f), float(kRate), 2);
    struct Case {
        const char* sel;
        mx::Atom arg;
        const char* line;
    };
    const Case cases[] = {
        {"reverse", mx::rt::a_int(2), "error: mote.sweep~: reverse was not understood"},
        {"sndInterp", mx::rt::a_int(-1), "error: mote.sweep~: sndInterp message was not understood"},
        {"winInterp", mx::rt::a_int(5), "error: mote.sweep~: winInterp was not understood"},
        {"setSound", mx::rt::a_sym("nosuch"), "error: mote.sweep~: no buffer~ * nosuch * found"},
        {"setWin", mx::rt::a_sym("nosuch"), "error: mote.sweep~: no buffer~ > nosuch < found"},
        {"setSound", mx::rt::a_sym("stereo"), "error: mote.sweep~: buffer~ > stereo < must be mono"},
        {"setWin", mx::rt::a_sym("stereo"), "error: mote.sweep~: buffer~ > stereo < must be mono"},
    };
    std::vector<mx::Object*> players;
    std::vector<Probe*> probes;
    for (size_t i = 0; i < std::size(cases); ++i) {
        players.push_back(sweep("snd", "w64"));
        probes.push_back(&probe(players.back(), 0));
        feed_into(players.back(), 0, saw(4 * kBlock, 64, 32));
    }
    start(kRate, kBlock);
    run(1);
    for (size_t i = 0; i < std::size(cases); ++i) {
        clear_console();
        msg(players[i], cases[i].sel, {cases[i].arg});
        EXPECT_EQ(console(), std::vector<std::string>{cases[i].line});
    }
    run(3);
    // Each goes on over the same tables, forward, interpolating, across the grains at 32, 96, 160, 224.
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].sel);
        for (int k = 32; k < 4 * kBlock; ++k) {
            const double p = double((k + 32) % 64);
            const double s = 1000.0 + double((k - 32) % 64);
            ASSERT_EQ(probes[i]->samples[size_t(k)], float(s * p)) << k;
        }
    }
}

// ---- grains from the phase ------------------------------------------------------------

TEST_F(Sweep, TheFirstGrainWaitsForTheWindowToComeNearItsStart) {
    // Half a window frame a sample over 64 frames: a wrap every 128 samples.
    struct Case {
        int offset;      // of the phase, in samples of a 128-sample cycle
        int firstGrain;  // sample
    };
    const Case cases[] = {{0, 0}, {64, 64}};
    std::vector<Probe*> windows, sounds;
    for (const Case& c : cases) window_and_sound(saw(3 * kBlock, 128, c.offset), windows, sounds);
    start(kRate, kBlock);
    run(3);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].offset);
        const int g = cases[i].firstGrain;
        for (int k = 0; k < 3 * kBlock; ++k) {
            // The window follows the phase from the first sample, grain or not.
            const double p = 0.5 * double((k + cases[i].offset) % 128);
            if (p < 63.0) {
                ASSERT_EQ(windows[i]->samples[size_t(k)], float(p)) << k;
            }
            // Until the first grain the sound stays at frame 0; then it plays from the begin, 0.
            const float expected = k < g ? 1000.f : 1000.f + float((k - g) % 128);
            ASSERT_EQ(sounds[i]->samples[size_t(k)], expected) << k;
        }
    }
}

TEST_F(Sweep, AConstantPhaseStartsAtMostOneGrain) {
    struct Case {
        float phase;
        float window;  // the position it reads
        bool grain;
    };
    const Case cases[] = {
        {5.f / 64.f, 5.f, true},
        {0.f, 0.f, true},
        {10.f / 64.f, 10.f, false},  // 10 frames is not near enough the start
        {0.5f, 32.f, false},
    };
    std::vector<Probe*> windows, sounds;
    for (const Case& c : cases) window_and_sound(constant(3 * kBlock, c.phase), windows, sounds);
    start(kRate, kBlock);
    run(3);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].phase);
        for (int k = 0; k < 3 * kBlock; ++k) {
            ASSERT_EQ(windows[i]->samples[size_t(k)], cases[i].window) << k;
            ASSERT_EQ(sounds[i]->samples[size_t(k)], cases[i].grain ? 1000.f + float(k) : 1000.f) << k;
        }
    }
}

TEST_F(Sweep, PhasesOutsideZeroToOneWrapIntoTheWindow) {
    struct Case {
        float phase;
        float position;  // in the 100-frame window
    };
    const Case cases[] = {{1.25f, 25.f}, {-0.25f, 75.f}, {3.f, 0.f}, {-2.5f, 50.f}, {1.f, 0.f}};
    std::vector<Probe*> probes;
    for (const Case& c : cases) {
        mx::Object* x = sweep("one", "w100");
        probes.push_back(&probe(x, 0));
        feed_into(x, 0, constant(kBlock, c.phase));
    }
    start(kRate, kBlock);
    run(1);
    for (size_t i = 0; i < std::size(cases); ++i)
        for (int k = 0; k < kBlock; ++k) ASSERT_EQ(probes[i]->samples[size_t(k)], cases[i].position) << cases[i].phase;
}

TEST_F(Sweep, AFallingPhaseStartsAGrainOnEverySampleNearTheStart) {
    // Window positions 20, 19, ... 0, then 63, 62, ... down again: every
    // position below 10 is below the one before it.
    std::vector<float> phase(2 * kBlock);
    for (int k = 0; k < 2 * kBlock; ++k) phase[size_t(k)] = float(double((20 - k + 128) % 64) / 64.0);
    mx::Object* x = sweep("s8k", "flat");
    Probe& p = probe(x, 0);
    feed_into(x, 0, phase);
    mx::rt::send_float(x, 1, 100.0);  // 800 frames
    start(kRate, kBlock);
    run(2);
    std::vector<int> starts;
    for (int k = 0; k < 2 * kBlock; ++k)
        if (p.samples[size_t(k)] == 1800.f) starts.push_back(k);
    EXPECT_EQ(starts, (std::vector<int>{11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 75, 76, 77, 78, 79, 80, 81, 82, 83, 84}));
    for (int k = 0; k < 11; ++k) ASSERT_EQ(p.samples[size_t(k)], 1000.f) << k;
    for (int k = 21; k < 75; ++k) ASSERT_EQ(p.samples[size_t(k)], float(1800.0 + kStep8k * (k - 20))) << k;
    for (int k = 85; k < 2 * kBlock; ++k) ASSERT_EQ(p.samples[size_t(k)], float(1800.0 + kStep8k * (k - 84))) << k;
}

// ---- the reverse start ---------------------------------------------------------------------

TEST_F(Sweep, AReverseGrainStartsAboveItsBeginByTheWindowAdvanceAcrossTheWrap) {
    struct Case {
        const char* window;
        int period, offset;  // of the phase, in samples
        int wrapAt;          // sample at which the position falls to 0
        double start;        // frames: W × (0 − the position before + W)
        double tolerance;
    };
    const Case cases[] = {
        // 100 frames, 0.01 a sample: 99 -> 0, so 100 × (0 − 99 + 100) = 100.
        // 0.99 is not exact in a float, so neither is the start.
        {"flat100", 100, 50, 50, 100.0, 1e-3},
        // 64 frames, 1/32 a sample: 62 -> 0, so 64 × (0 − 62 + 64) = 128.
        {"flat", 32, 16, 16, 128.0, 0.0},
    };
    std::vector<Probe*> probes;
    for (const Case& c : cases) {
        mx::Object* x = sweep("snd", c.window);
        num(x, "reverse", 1);
        probes.push_back(&probe(x, 0));
        feed_into(x, 0, saw(3 * kBlock, c.period, c.offset));
    }
    start(kRate, kBlock);
    run(3);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].window);
        const Case& c = cases[i];
        for (int k = 0; k < c.wrapAt; ++k) ASSERT_EQ(probes[i]->samples[size_t(k)], 1000.f) << k;
        // Each grain reads backwards, one frame a sample, from the start.
        for (int k = c.wrapAt; k < 3 * kBlock; ++k) {
            const int j = (k - c.wrapAt) % c.period;
            ASSERT_NEAR(probes[i]->samples[size_t(k)], 1000.0 + c.start - j, c.tolerance) << k;
        }
    }
}

// ---- the inlets --------------------------------------------------------------------

TEST_F(Sweep, NumbersAtBeginAndPitchTakeEffectAtTheNextGrain) {
    struct Case {
        int inlet;
        bool isInt;
        double value;
        double start;  // frames
        double pitch;
    };
    const Case cases[] = {
        {2, true, 3, 0.0, 3.0},   {2, false, 0.5, 0.0, 0.5}, {2, false, 0.0, 0.0, 0.0},
        {1, true, 10, 80.0, 1.0}, {1, false, 2.5, 20.0, 1.0},
    };
    std::vector<mx::Object*> players;
    std::vector<Probe*> probes;
    for (size_t i = 0; i < std::size(cases); ++i) {
        players.push_back(sweep("s8k", "flat"));
        probes.push_back(&probe(players.back(), 0));
        feed_into(players.back(), 0, saw(3 * kBlock, 64, 32));  // grains at 32, 96, 160
    }
    start(kRate, kBlock);
    run(1);
    for (size_t i = 0; i < std::size(cases); ++i) {
        if (cases[i].isInt)
            mx::rt::send_int(players[i], cases[i].inlet, int32_t(cases[i].value));
        else
            mx::rt::send_float(players[i], cases[i].inlet, cases[i].value);
    }
    run(2);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        const std::vector<float>& v = probes[i]->samples;
        for (int k = 32; k < 96; ++k) ASSERT_EQ(v[size_t(k)], float(1000.0 + kStep8k * (k - 32))) << k;
        for (int k = 96; k < 3 * kBlock; ++k) {
            const double at = cases[i].start + cases[i].pitch * kStep8k * ((k - 96) % 64);
            ASSERT_EQ(v[size_t(k)], float(1000.0 + at)) << k;
        }
    }
}

TEST_F(Sweep, SignalsAtBeginAndPitchAreReadAtTheGrainStartOverTheNumbers) {
    // Grains at 0, 64 and 128; the signals hold other values in between.
    std::vector<float> begin(3 * kBlock, 300.f), pitch(3 * kBlock, 7.f);
    begin[0] = 0.f, begin[64] = 8.f, begin[128] = 16.f;  // 0, 64 and 128 frames
    pitch[0] = 1.f, pitch[64] = 2.f, pitch[128] = 0.5f;
    mx::Object* x = sweep("s8k", "flat");
    Probe& p = probe(x, 0);
    mx::rt::send_float(x, 1, 50.0);
    mx::rt::send_float(x, 2, 4.0);
    feed_into(x, 0, saw(3 * kBlock, 64));
    feed_into(x, 1, begin);
    feed_into(x, 2, pitch);
    start(kRate, kBlock);
    run(3);
    const double starts[] = {0.0, 64.0, 128.0}, pitches[] = {1.0, 2.0, 0.5};
    for (int k = 0; k < 3 * kBlock; ++k) {
        const int g = k / 64;
        ASSERT_EQ(p.samples[size_t(k)], float(1000.0 + starts[g] + pitches[g] * kStep8k * (k % 64))) << k;
    }
}

TEST_F(Sweep, InterpolationFlagsApplyFromTheNextBlock) {
    mx::Object* s = sweep("s8k", "flat");
    mx::Object* w = sweep("one", "w64");
    Probe& ps = probe(s, 0);
    Probe& pw = probe(w, 0);
    feed_into(s, 0, constant(2 * kBlock, 0.f));
    feed_into(w, 0, saw(2 * kBlock, 128));  // half a frame a sample
    start(kRate, kBlock);
    run(1);
    num(s, "sndInterp", 0);
    num(w, "winInterp", 0);
    run(1);
    for (int k = 0; k < 2 * kBlock; ++k) {
        const double at = kStep8k * k, p = 0.5 * k;
        ASSERT_EQ(ps.samples[size_t(k)], float(1000.0 + (k < kBlock ? at : std::floor(at)))) << k;
        ASSERT_EQ(pw.samples[size_t(k)], float(k < kBlock ? p : std::floor(p))) << k;
    }
}

// ---- tables changed while grains play --------------------------------------------------------

TEST_F(Sweep, ANewSoundGivesTheNextGrainItsRatesAtOnceAndIsReadFromTheNextBlock) {
    // Recorded at 4000 Hz: 4 frames a millisecond, 4000/8192 frames a sample.
    table("alt", motetest::ramp(4096, 5000.f, 1.f), 4000.f);
    const double altStep = 4000.0 / 8192.0;
    mx::Object* x = sweep("snd", "flat");
    Probe& p = probe(x, 0);
    feed_into(x, 0, saw(4 * kBlock, 64, 32));  // grains at 32, 96, 160, 224
    start(kRate, kBlock);
    run(1);
    mx::rt::send_float(x, 1, 10.0);
    sym(x, "setSound", "alt");
    run(3);
    const std::vector<float>& v = p.samples;
    for (int k = 32; k < 96; ++k) ASSERT_EQ(v[size_t(k)], float(1000 + k - 32)) << k;
    // The grain at 96 steps and starts by the new table (40 frames in), but
    // reads the old table's data until its block ends.
    for (int k = 96; k < 128; ++k) ASSERT_EQ(v[size_t(k)], float(1000.0 + 40.0 + altStep * (k - 96))) << k;
    for (int k = 128; k < 160; ++k) ASSERT_EQ(v[size_t(k)], float(5000.0 + 40.0 + altStep * (k - 96))) << k;
    for (int k = 160; k < 4 * kBlock; ++k)
        ASSERT_EQ(v[size_t(k)], float(5000.0 + 40.0 + altStep * ((k - 160) % 64))) << k;
}

// Wraps p into [0, n) by whole tables, one at a time.
double wrapped(double p, double n) {
    while (p < 0.0) p += n;
    while (p >= n) p -= n;
    return p;
}

// In the block of a table swap the grain reads the old table, and its sound
// position wraps at the old table's length, until the block ends; the next
// block reads the new table from where the position stands.
TEST_F(Sweep, AGrainThatSwapsInANewSoundWrapsAtTheOldLengthUntilTheBlockEnds) {
    // 20000 frames at 8000 Hz: a begin of 1000 ms is frame 8000, past the 4096 of "snd".
    table("long", motetest::ramp(20000, 10000.f, 1.f), 8000.f);
    // 1000 frames at 8000 Hz: a begin of 300 ms is frame 2400, inside "snd" but past the end of "short".
    table("short", motetest::ramp(1000, 30000.f, 1.f), 8000.f);
    struct Case {
        const char* table;
        double begin;
        int reverse;
        double start;  // the reverse start adds 64 × (0 − 63 + 64) frames
        double frames;
        double base;  // the new table's value at frame 0
    };
    const Case cases[] = {
        {"long", 1000.0, 0, 8000.0, 20000.0, 10000.0},
        {"long", 1000.0, 1, 8064.0, 20000.0, 10000.0},
        {"short", 300.0, 0, 2400.0, 1000.0, 30000.0},
        {"short", 300.0, 1, 2464.0, 1000.0, 30000.0},
    };
    std::vector<mx::Object*> players;
    std::vector<Probe*> probes;
    for (const Case& c : cases) {
        players.push_back(sweep("snd", "flat"));
        num(players.back(), "reverse", c.reverse);
        probes.push_back(&probe(players.back(), 0));
        feed_into(players.back(), 0, saw(3 * kBlock, 64, 32));  // grains at 32, 96, 160
    }
    start(kRate, kBlock);
    run(1);
    for (size_t i = 0; i < std::size(cases); ++i) {
        mx::rt::send_float(players[i], 1, cases[i].begin);
        sym(players[i], "setSound", cases[i].table);
    }
    run(2);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(std::string(c.table) + (c.reverse ? " reverse" : " forward"));
        const double dir = c.reverse ? -1.0 : 1.0;
        const std::vector<float>& v = probes[i]->samples;
        // The rest of the swap's block reads "snd" (4096 frames), wrapping at its length ...
        for (int k = 96; k < 128; ++k)
            ASSERT_EQ(v[size_t(k)], float(1000.0 + wrapped(c.start + dir * kStep8k * (k - 96), 4096.0))) << k;
        // ... the next block reads the new table on from there ...
        const double at127 = wrapped(c.start + dir * kStep8k * 31, 4096.0);
        for (int k = 128; k < 160; ++k)
            ASSERT_EQ(v[size_t(k)], float(c.base + wrapped(at127 + dir * kStep8k * (k - 127), c.frames))) << k;
        // ... and the next grain starts in the new table.
        for (int k = 160; k < 3 * kBlock; ++k)
            ASSERT_EQ(v[size_t(k)], float(c.base + wrapped(c.start + dir * kStep8k * (k - 160), c.frames))) << k;
    }
}

TEST_F(Sweep, ASoundSwappedInForAShorterOneWrapsAtTheOldLengthToTheBlocksEnd) {
    // Blocks of 2000; a grain starts at sample 2010 and swaps in a 300-frame
    // table for a 1000-frame one, at pitch 1: at sample 3999 it stands at
    // 1989 frames, wrapped at 1000 to 989; sample 4000 reads frame 990 of the
    // new table, wrapped at 300 to 90.
    table("old", motetest::ramp(1000, 0.f, 1.f), float(kRate));
    table("new", motetest::ramp(300, 1000.f, 1.f), float(kRate));
    std::vector<float> phase(6000, 0.9f);
    for (int k = 2010; k < 6000; ++k) phase[size_t(k)] = float(k - 2010) / 8192.f;
    mx::Object* x = sweep("old", "flat");
    Probe& p = probe(x, 0);
    feed_into(x, 0, phase);
    start(kRate, 2000);
    run(1);
    sym(x, "setSound", "new");
    run(2);
    const std::vector<float>& v = p.samples;
    for (int k = 2010; k < 4000; ++k) ASSERT_EQ(v[size_t(k)], float((k - 2010) % 1000)) << k;
    EXPECT_EQ(v[3999], 989.f);
    EXPECT_EQ(v[4000], 1090.f);
    for (int k = 4000; k < 6000; ++k) ASSERT_EQ(v[size_t(k)], float(1000 + (90 + k - 4000) % 300)) << k;
}

TEST_F(Sweep, ANewWindowIsReadWithItsOwnLengthFromTheNextBlock) {
    table("w32", motetest::ramp(32, 500.f, 1.f), float(kRate));
    mx::Object* x = sweep("one", "w64");
    Probe& p = probe(x, 0);
    feed_into(x, 0, saw(3 * kBlock, 64, 32));
    start(kRate, kBlock);
    run(1);
    sym(x, "setWin", "w32");
    run(2);
    const std::vector<float>& v = p.samples;
    // The rest of the block of the grain at 96 reads 64 frames by the phase.
    for (int k = 96; k < 128; ++k) ASSERT_EQ(v[size_t(k)], float(k - 96)) << k;
    // From the next block the position is phase × 32.
    for (int k = 128; k < 3 * kBlock; ++k) {
        const double pos = 0.5 * double((k + 32) % 64);
        if (pos < 31.0) {
            ASSERT_EQ(v[size_t(k)], float(500.0 + pos)) << k;
        }
    }
}

TEST_F(Sweep, SwappedOutTablesGetTheirInUseFlagsBackWhenTheBlockEnds) {
    struct Case {
        int32_t oldFlags, newFlags;  // what another reader left in them
    };
    const Case cases[] = {{0, 1}, {1, 0}};
    struct Tables {
        mx::Buffer *snd, *win, *nextSnd, *nextWin;
    };
    std::vector<Tables> tables;
    std::vector<mx::Object*> players;
    std::vector<Probe*> probes;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string n = std::to_string(i);
        Tables t{table("a" + n, motetest::ramp(4096, 1000.f, 1.f), float(kRate)),
                 table("wa" + n, constant(64, 1.f), float(kRate)),
                 table("b" + n, motetest::ramp(4096, 3000.f, 1.f), float(kRate)),
                 table("wb" + n, constant(64, 2.f), float(kRate))};
        t.snd->inUse = t.win->inUse = cases[i].oldFlags;
        t.nextSnd->inUse = t.nextWin->inUse = cases[i].newFlags;
        tables.push_back(t);
        players.push_back(sweep(("a" + n).c_str(), ("wa" + n).c_str()));
        probes.push_back(&probe(players.back(), 0));
        feed_into(players.back(), 0, saw(3 * kBlock, 64, 32));
    }
    start(kRate, kBlock);
    run(1);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string n = std::to_string(i);
        sym(players[i], "setSound", ("b" + n).c_str());
        sym(players[i], "setWin", ("wb" + n).c_str());
    }
    for (int block = 1; block < 3; ++block) {
        run(1);
        for (size_t i = 0; i < std::size(cases); ++i) {
            SCOPED_TRACE(testing::Message() << "case " << i << ", after block " << block);
            EXPECT_EQ(tables[i].snd->inUse, cases[i].oldFlags);
            EXPECT_EQ(tables[i].win->inUse, cases[i].oldFlags);
            EXPECT_EQ(tables[i].nextSnd->inUse, cases[i].newFlags);
            EXPECT_EQ(tables[i].nextWin->inUse, cases[i].newFlags);
        }
    }
    // The swap at 96 was read from the old tables to the end of its block.
    for (size_t i = 0; i < std::size(cases); ++i) {
        for (int k = 96; k < 128; ++k) ASSERT_EQ(probes[i]->samples[size_t(k)], float(1000 + k - 96)) << k;
        for (int k = 128; k < 160; ++k) ASSERT_EQ(probes[i]->samples[size_t(k)], 2.f * float(3000 + k - 96)) << k;
    }
}

// The same release seen from inside a block, on a record of the engine's fields.
TEST(SweepRelease, TablesSwappedOutStayRaisedAndReadUntilTheBlockEnds) {
    std::vector<float> data(8, 1.f), nextData(4, 2.f);
    mx::Buffer snd = motetest::table_record(data, 0), win = motetest::table_record(data, 1);
    mx::Buffer nextSnd = motetest::table_record(nextData, 0), nextWin = motetest::table_record(nextData, 1);
    motetest::GrainFields x{};
    x.sndTable.store(&snd);
    x.winTable.store(&win);

    {
        grain::Hold h(x, grain::Release::atBlockEnd);
        ASSERT_TRUE(h);
        x.sndPending.store(&nextSnd);
        x.winPending.store(&nextWin);
        int16_t reverse = 0;
        ASSERT_TRUE(h.swap(reverse));
        EXPECT_EQ(grain::sound_table(x), &nextSnd);
        EXPECT_EQ(grain::window_table(x), &nextWin);
        EXPECT_EQ(snd.inUse, 1);
        EXPECT_EQ(win.inUse, 1);
        EXPECT_EQ(nextSnd.inUse, 0);
        EXPECT_EQ(nextWin.inUse, 1);
        EXPECT_EQ(h.sound().data, data.data());
        EXPECT_EQ(h.window().frames, 8);
    }
    EXPECT_EQ(snd.inUse, 0);
    EXPECT_EQ(win.inUse, 1);
    EXPECT_EQ(nextSnd.inUse, 0);
    EXPECT_EQ(nextWin.inUse, 1);

    {
        grain::Hold next(x, grain::Release::atBlockEnd);
        ASSERT_TRUE(next);
        EXPECT_EQ(nextSnd.inUse, 1);
        EXPECT_EQ(next.window().frames, 4);
    }
    EXPECT_EQ(nextSnd.inUse, 0);
    EXPECT_EQ(nextWin.inUse, 1);
}

// ---- silence ------------------------------------------------------------------------------

TEST_F(Sweep, MissingTablesGiveZerosUntilBothAreBound) {
    mx::Object* x = sweep("late", "latewin");
    Probe& p = probe(x, 0);
    feed_into(x, 0, saw(6 * kBlock, 64));
    start(kRate, kBlock);
    EXPECT_TRUE(console_has("error: mote.sweep~: no buffer~ * late * found"));
    EXPECT_TRUE(console_has("error: mote.sweep~: no buffer~ > latewin < found"));
    run(2);
    table("late", motetest::ramp(4096, 1000.f, 1.f), float(kRate));
    sym(x, "setSound", "late");
    run(1);
    table("latewin", constant(64, 1.f), float(kRate));
    sym(x, "setWin", "latewin");
    run(3);
    for (int k = 0; k < 3 * kBlock; ++k) ASSERT_EQ(p.samples[size_t(k)], 0.f) << k;
    for (int k = 3 * kBlock; k < 6 * kBlock; ++k) ASSERT_EQ(p.samples[size_t(k)], float(1000 + k % 64)) << k;
}

TEST_F(Sweep, AnInvalidTableSilencesBlocksAndNothingAdvances) {
    mx::Object* x = sweep("snd", "flat");
    Probe& p = probe(x, 0);
    feed_into(x, 0, constant(5 * kBlock, 0.f));  // one grain, on the first sample
    start(kRate, kBlock);
    run(1);
    snd->valid = 0;
    run(2);
    snd->valid = 1;
    flat->valid = 0;
    run(1);
    flat->valid = 1;
    run(1);
    for (int k = 0; k < kBlock; ++k) ASSERT_EQ(p.samples[size_t(k)], float(1000 + k)) << k;
    for (int k = kBlock; k < 4 * kBlock; ++k) ASSERT_EQ(p.samples[size_t(k)], 0.f) << k;
    for (int k = 4 * kBlock; k < 5 * kBlock; ++k) ASSERT_EQ(p.samples[size_t(k)], float(1000 + k - 3 * kBlock)) << k;
}

TEST_F(Sweep, AWindowWithoutFramesIsSilentAndStartsGrainsOnceFilled) {
    mx::Buffer* empty = table("empty", {}, float(kRate));
    mx::Object* x = sweep("snd", "empty");
    Probe& p = probe(x, 0);
    feed_into(x, 0, constant(4 * kBlock, 0.f));
    start(kRate, kBlock);
    run(2);
    mx::rt::buffer_set(empty, 1, float(kRate), constant(64, 1.f));
    run(2);
    for (int k = 0; k < 2 * kBlock; ++k) ASSERT_EQ(p.samples[size_t(k)], 0.f) << k;
    for (int k = 2 * kBlock; k < 4 * kBlock; ++k) ASSERT_EQ(p.samples[size_t(k)], float(1000 + k - 2 * kBlock)) << k;
}

TEST_F(Sweep, ADisabledObjectWritesNothingAndHolds) {
    mx::Object* x = sweep("snd", "flat");
    Probe& p = probe(x, 0);
    feed_into(x, 0, constant(4 * kBlock, 0.f));
    start(kRate, kBlock);
    run(1);
    reinterpret_cast<mx::SignalHeader*>(x)->disabled = 1;
    run(2);
    reinterpret_cast<mx::SignalHeader*>(x)->disabled = 0;
    run(1);
    // The outlet's vector still holds the last block written.
    for (int k = kBlock; k < 3 * kBlock; ++k) ASSERT_EQ(p.samples[size_t(k)], p.samples[size_t(k % kBlock)]) << k;
    for (int k = 3 * kBlock; k < 4 * kBlock; ++k) ASSERT_EQ(p.samples[size_t(k)], float(1000 + k - 2 * kBlock)) << k;
}

TEST_F(Sweep, WithoutAConnectionNothingRuns) {
    mx::Object* x = sweep("snd", "flat");
    feed_into(x, 0, constant(8 * kBlock, 0.f));
    start(kRate, kBlock);
    run(3);
    // Connecting now recompiles the chain: the first grain is still to come.
    Probe& p = probe(x, 0);
    run(1);
    for (int k = 0; k < kBlock; ++k) ASSERT_EQ(p.samples[size_t(k)], float(1000 + k)) << k;
}

TEST_F(Sweep, RestartingTheAudioResumesTheGrainWhereItStopped) {
    mx::Object* x = sweep("snd", "flat");
    Probe& p = probe(x, 0);
    feed_into(x, 0, constant(8 * kBlock, 0.f));
    start(kRate, kBlock);
    run(2);
    mx::rt::dsp_stop();
    run(1);
    ASSERT_TRUE(mx::rt::dsp_start());
    run(2);
    // The feed restarts with the chain, but its phase of 0 is no new wrap.
    for (int k = 0; k < 2 * kBlock; ++k) ASSERT_EQ(p.samples[size_t(k)], float(1000 + k)) << k;
    for (int k = 0; k < 2 * kBlock; ++k)
        ASSERT_EQ(p.samples[size_t(3 * kBlock + k)], float(1000 + 2 * kBlock + k)) << k;
}

// ---- values no grain can follow ---------------------------------------------------------------

// A phase that is not finite reads the window's first frame: it starts a grain
// when the position before was above it, like a phase of 0.
TEST_F(Sweep, APhaseThatIsNotFiniteReadsTheWindowStart) {
    const std::vector<float> phase = {0.5f, kNaN, kNaN, 0.25f, kInf, -kInf, 0.75f};
    mx::Object* w = sweep("one", "w100");
    mx::Object* s = sweep("s8k", "flat");
    Probe& pw = probe(w, 0);
    Probe& ps = probe(s, 0);
    feed_into(w, 0, phase);
    feed_into(s, 0, phase);
    mx::rt::send_float(s, 1, 100.0);  // 800 frames
    start(kRate, kBlock);
    run(1);
    const std::vector<float> windows = {50.f, 0.f, 0.f, 25.f, 0.f, 0.f, 75.f};
    const std::vector<float> sounds = {1000.f, 1800.f, float(1800.0 + kStep8k), float(1800.0 + 2 * kStep8k),
                                       1800.f, float(1800.0 + kStep8k), float(1800.0 + 2 * kStep8k)};
    EXPECT_EQ(std::vector<float>(pw.samples.begin(), pw.samples.begin() + 7), windows);
    EXPECT_EQ(std::vector<float>(ps.samples.begin(), ps.samples.begin() + 7), sounds);
}

// A begin that is not finite starts the grain at the sound's first frame; a
// pitch that is not finite holds the sound there.
TEST_F(Sweep, BeginsAndPitchesThatAreNotFiniteReadTheSoundStart) {
    struct Case {
        int inlet;
        double value;
        double step;  // frames a sample that the grain then plays at
    };
    const Case cases[] = {
        {1, double(kNaN), kStep8k}, {1, double(kInf), kStep8k}, {1, -double(kInf), kStep8k},
        {2, double(kNaN), 0.0},     {2, double(kInf), 0.0},     {2, -double(kInf), 0.0},
    };
    std::vector<Probe*> probes;
    for (const Case& c : cases) {
        mx::Object* x = sweep("s8k", "flat");
        mx::rt::send_float(x, c.inlet, c.value);
        if (c.inlet == 2) mx::rt::send_float(x, 1, 100.0);
        probes.push_back(&probe(x, 0));
        feed_into(x, 0, constant(2 * kBlock, 0.f));
    }
    start(kRate, kBlock);
    run(2);
    for (size_t i = 0; i < std::size(cases); ++i)
        for (int k = 0; k < 2 * kBlock; ++k)
            ASSERT_EQ(probes[i]->samples[size_t(k)], float(1000.0 + cases[i].step * k)) << "case " << i << " at " << k;
}

TEST_F(Sweep, WildPhasesBeginsAndPitchesStayInsideTheTables) {
    struct Case {
        int inlet;
        double value;
    };
    const Case cases[] = {
        {1, 1e300},  {1, -1e300}, {1, 3e38},   {2, 1e300},   {2, -1e300},
        {2, 1e-300}, {2, 3e7},    {2, -3e7},   {1, -1e-300},
    };
    const std::vector<float> wild = {kNaN, 1e30f, -1e30f, 3.4e38f, -3.4e38f, kInf, 0.f, -kInf, 1e-30f, -1e-30f, 0.f};
    std::vector<float> phase;
    for (int r = 0; r < 40; ++r) phase.insert(phase.end(), wild.begin(), wild.end());
    // Then the window's last frames eight at a time: rising into the last
    // frame, a hair below 1, exactly 1, and on past it.
    const float below1 = std::nextafter(1.f, 0.f);
    for (int r = 0; r < 20; ++r)
        for (int k = 0; k < 23; ++k)
            phase.push_back(k < 12   ? float(54 + r % 3 + k * 0.8) / 64.f
                            : k < 17 ? below1
                                     : 1.f + float(k - 17) / 64.f);
    std::vector<Probe*> probes;
    for (int reverse = 0; reverse < 2; ++reverse)
        for (const Case& c : cases) {
            mx::Object* x = sweep("snd", "w64");
            mx::rt::send_float(x, c.inlet, c.value);
            num(x, "reverse", reverse);
            probes.push_back(&probe(x, 0));
            feed_into(x, 0, phase);
        }
    mx::Object* sig = sweep("snd", "w64");
    for (int i = 0; i < 3; ++i) feed_into(sig, i, phase);
    probes.push_back(&probe(sig, 0));
    start(kRate, kBlock);
    run(int(phase.size()) / kBlock);
    // Sound values 1000..5095 under window values 0..63.
    for (size_t i = 0; i < probes.size(); ++i)
        for (size_t k = 0; k < probes[i]->samples.size(); ++k) {
            const float v = probes[i]->samples[k];
            ASSERT_TRUE(std::isfinite(v) && v >= 0.f && v <= 5095.f * 63.f) << "case " << i << " sample " << k;
        }
}

// ---- the audio thread -------------------------------------------------------------------------

TEST_F(Sweep, PerformAllocatesNothingLocksNothingAndCallsNoHost) {
    table("alt", motetest::ramp(100, 5000.f, 1.f), 4000.f);
    table("w32", motetest::ramp(32, 1.f, 1.f), float(kRate));
    mx::Object* x = sweep("snd", "flat");
    mx::Object* y = sweep("one", "w64");
    probe(x, 0);
    probe(y, 0);
    feed_into(x, 0, saw(50 * kBlock, 64, 32));
    feed_into(y, 0, saw(50 * kBlock, 20));
    feed_into(y, 2, constant(50 * kBlock, 1.5f));
    num(y, "sndInterp", 0);
    start(kRate, kBlock);
    run(1);
    motetest::ChainWatch watch;
    mx::rt::reset_chain_audit();
    for (int b = 0; b < 40; ++b) {
        if (b == 5) sym(x, "setSound", "alt");
        if (b == 9) sym(y, "setWin", "w32");
        if (b == 12) num(x, "reverse", 1);
        if (b == 15) num(x, "winInterp", 0);
        run(1);
    }
    EXPECT_EQ(watch.allocations(), 0u);
    EXPECT_EQ(watch.locks(), 0u);
    const mx::rt::ChainAudit audit = mx::rt::chain_audit();
    EXPECT_EQ(audit.hostCalls, 0u) << (audit.lastCall ? audit.lastCall : "");
    EXPECT_EQ(audit.badReturns, 0u);
}

TEST_F(Sweep, MessagesWhileTheAudioThreadPlays) {
    table("alt", motetest::ramp(2048, 5000.f, 1.f), float(kRate));
    mx::Object* fan = make("rampfan~", {mx::rt::a_int(2)});
    mx::Object* x = sweep("snd", "flat");
    Probe& p = probe(x, 0);
    connect(fan, 0, x, 0);
    mx::rt::send_float(fan, 0, 128.0);  // 1/64 a sample: a grain every 64 samples
    start(kRate, kBlock);
    run(1);
    motetest::storm_while_paced(400, [&](int i) {
        sym(x, "setSound", i % 2 ? "snd" : "alt");
        sym(x, "setWin", i % 3 ? "flat" : "flat100");
        mx::rt::send_float(x, 1, double(i % 50));
        mx::rt::send_float(x, 2, 0.5 + (i % 3));
        num(x, "reverse", i % 2);
        num(x, "sndInterp", i % 2);
    });
    mx::rt::send_float(x, 1, 0.0);
    mx::rt::send_float(x, 2, 1.0);
    num(x, "reverse", 0);
    num(x, "sndInterp", 1);
    sym(x, "setSound", "alt");
    sym(x, "setWin", "flat");
    motetest::finish_paced(8);
    // The last block the audio thread computed plays "alt", forward from its start.
    const float* last = mx::rt::sink_block(p.sink);
    for (int k = 0; k < kBlock; ++k) {
        ASSERT_GE(last[k], 5000.f) << k;
        ASSERT_LT(last[k], 5064.f) << k;
    }
}

}  // namespace
