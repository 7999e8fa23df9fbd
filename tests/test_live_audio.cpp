// Live audio in the host: adc~ gives the input channels the runner writes
// before each block; record~ writes its input into a buffer~'s frames from
// the chain (start, start FRAME, stop, numbers as Max's record~, loop, set),
// its outlet the frame being written; and `mote render --input FILE` plays
// a file into adc~, so that a patch that granulates its input renders as the
// same patch with that file loaded as its table.
#include <cmath>
#include <string>
#include <vector>

#include "mote/runtime.h"
#include "mote_cli.h"
#include "mote_test.h"

namespace {

namespace rt = mx::rt;
using mx::rt::a_int;
using mx::rt::a_sym;
using motetest::Outcome;
using motetest::RunOptions;

class LiveAudio : public motetest::HostTest {
protected:
    // Runs `blocks` blocks, input channel c's sample at frame k being input(c, k) before each.
    template <class F>
    void run_with_input(int blocks, F input) {
        const int n = rt::block_size();
        for (int b = 0; b < blocks; ++b) {
            for (int c = 0; c < rt::input_channels(); ++c) {
                float* v = rt::input_block(c);
                ASSERT_NE(v, nullptr);
                for (int i = 0; i < n; ++i) v[i] = input(c, int64_t(frame_) + i);
            }
            run(1);
            frame_ += n;
        }
    }
    int64_t frame_ = 0;
};

float sample_of(int c, int64_t k) { return float(c + 1) * 1000.f + float(k); }

TEST_F(LiveAudio, AdcGivesTheNamedInputChannelsAndSilenceForOthers) {
    mx::Object* a = make("adc~", {a_int(2), a_int(1), a_int(5)});
    mx::Object* d = make("adc~");
    ASSERT_EQ(rt::outlet_count(a), 3);
    ASSERT_EQ(rt::outlet_count(d), 2);  // 1 2, as Pd's
    EXPECT_EQ(rt::input_channels_wanted(), 5);
    auto& two = probe(a, 0);
    auto& one = probe(a, 1);
    auto& five = probe(a, 2);
    auto& dflt = probe(d, 1);
    start(44100, 16);
    rt::set_input_channels(3);  // the runner has three: channel 5 is silent
    run_with_input(3, sample_of);
    ASSERT_EQ(two.samples.size(), 48u);
    for (size_t k = 0; k < 48; ++k) {
        EXPECT_EQ(two.samples[k], sample_of(1, int64_t(k)));
        EXPECT_EQ(one.samples[k], sample_of(0, int64_t(k)));
        EXPECT_EQ(five.samples[k], 0.f);
        EXPECT_EQ(dflt.samples[k], sample_of(1, int64_t(k)));
    }
}

TEST_F(LiveAudio, BadArgumentsAreRefusedWithALine) {
    struct Case {
        const char* cls;
        std::vector<mx::Atom> args;
        const char* says;
    };
    const std::vector<Case> cases{
        {"adc~", {a_int(0)}, "error: adc~: a channel is a whole number from 1 to 64"},
        {"adc~", {a_sym("left")}, "error: adc~: a channel is a whole number from 1 to 64"},
        {"record~", {}, "error: record~: needs the name of a buffer~"},
        {"record~", {a_sym("t"), a_int(0)}, "error: record~: CHANNELS is a whole number from 1 to 64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        clear_console();
        EXPECT_EQ(rt::create(c.cls, c.args), nullptr);
        EXPECT_TRUE(console_has(c.says)) << ::testing::PrintToString(console());
    }
    // A table that is not there is said when the audio starts (or at start) and nothing is written.
    clear_console();
    mx::Object* r = make("record~", {a_sym("nowhere")});
    auto& pos = probe(r, 0);
    start(44100, 8);
    rt::send(r, 0, "start");
    run(2);
    EXPECT_TRUE(console_has("error: record~: no buffer~ nowhere")) << ::testing::PrintToString(console());
    EXPECT_EQ(pos.samples, std::vector<float>(16, 0.f));
}

// The frames record~ writes and the frame its outlet gives at each sample,
// against the table's content and positions worked out by hand: a table of
// 20 frames, blocks of 8, the input at frame k being 1000 + k; each message
// arrives before block `at` and takes effect from that block's first sample.
TEST_F(LiveAudio, RecordWritesFramesAsTabwriteAndMaxRecordDo) {
    struct Step {
        int at;
        const char* sel;
        std::vector<mx::Atom> args;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        int blocks;
        // Table frame i holds 1000 + written[i], or 0 where written[i] < 0.
        std::vector<int> written;
        // The outlet at samples 0, 8, 16, ... (one per block start).
        std::vector<float> positions;
    };
    auto untouched = [](int n) { return std::vector<int>(size_t(n), -1); };
    auto span = [](std::vector<int> v, int from, int to, int first) {
        for (int i = from; i < to; ++i) v[size_t(i)] = first + (i - from);
        return v;
    };
    const std::vector<Case> cases{
        // From frame 0 to the end, then it stops and holds the end.
        {"start", {{0, "start", {}}}, 4, span(untouched(20), 0, 20, 0), {0, 8, 16, 20}},
        // Started in the second block: frame 0 gets the input of sample 8.
        {"bang later", {{1, "bang", {}}}, 4, span(untouched(20), 0, 20, 8), {0, 0, 8, 16}},
        {"start FRAME", {{0, "start", {a_int(15)}}}, 2, span(untouched(20), 15, 20, 0), {15, 20}},
        {"past the end", {{0, "start", {a_int(25)}}}, 2, untouched(20), {25, 25}},
        // Stopped before the third block: 16 frames written, the position held.
        {"stop", {{0, "int", {a_int(1)}}, {2, "int", {a_int(0)}}}, 4, span(untouched(20), 0, 16, 0), {0, 8, 16, 16}},
        {"stop message", {{0, "start", {}}, {1, "stop", {}}}, 3, span(untouched(20), 0, 8, 0), {0, 8, 8}},
        // Looping: frame 0 again after frame 19, from the input of sample 20 on.
        {"loop", {{0, "loop", {a_int(1)}}, {0, "start", {}}}, 4,
         span(span(untouched(20), 0, 20, 20), 12, 20, 12), {0, 8, 16, 4}},
        // A start again goes back to frame 0.
        {"restart", {{0, "start", {}}, {1, "start", {}}}, 2, span(span(untouched(20), 0, 8, 8), 8, 8, 0), {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rt::reset();
        frame_ = 0;
        mx::Buffer* t = table("t", std::vector<float>(20, 0.f));
        mx::Object* r = make("record~", {a_sym("t")});
        mx::Object* f = feed_into(r, 0, [] {
            std::vector<float> v;
            for (int k = 0; k < 64; ++k) v.push_back(1000.f + float(k));
            return v;
        }());
        ASSERT_NE(f, nullptr);
        auto& pos = probe(r, 0);
        start(44100, 8);
        for (int b = 0; b < c.blocks; ++b) {
            for (const Step& s : c.steps)
                if (s.at == b) rt::send(r, 0, s.sel, s.args);
            run(1);
        }
        for (int i = 0; i < 20; ++i)
            EXPECT_EQ(t->samples[i], c.written[size_t(i)] < 0 ? 0.f : 1000.f + float(c.written[size_t(i)])) << "frame " << i;
        ASSERT_EQ(pos.samples.size(), size_t(c.blocks) * 8);
        for (int b = 0; b < c.blocks; ++b) EXPECT_EQ(pos.samples[size_t(b) * 8], c.positions[size_t(b)]) << "block " << b;
        EXPECT_EQ(t->inUse, 0);  // held for each block only
    }
}

TEST_F(LiveAudio, RecordFillsTheChannelsItHasAndSetChangesTheTable) {
    mx::Buffer* wide = table("wide", std::vector<float>(8 * 2, 0.f), 44100.f, 2);
    mx::Buffer* other = table("other", std::vector<float>(8, 0.f));
    mx::Object* r = make("record~", {a_sym("wide"), a_int(2)});
    ASSERT_EQ(rt::inlet_count(r), 2);
    feed_into(r, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    feed_into(r, 1, {-1, -2, -3, -4, -5, -6, -7, -8, -9, -10, -11, -12, -13, -14, -15, -16});
    start(44100, 8);
    rt::send(r, 0, "start");
    run(1);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(wide->samples[2 * i], float(i + 1));
        EXPECT_EQ(wide->samples[2 * i + 1], -float(i + 1));
    }
    // Into a one-channel table, the first input only.
    rt::send(r, 0, "set", {a_sym("other")});
    rt::send(r, 0, "start");
    run(1);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(other->samples[i], float(i + 9));
    EXPECT_EQ(wide->samples[0], 1.f);
}

TEST_F(LiveAudio, RecordingAllocatesNothingAndTakesNoLock) {
    table("t", std::vector<float>(100, 0.f));
    mx::Object* a = make("adc~", {a_int(1)});
    mx::Object* r = make("record~", {a_sym("t")});
    connect(a, 0, r, 0);
    probe(r, 0);
    start(44100, 16);
    rt::set_input_channels(1);
    rt::send(r, 0, "loop", {a_int(1)});
    rt::send(r, 0, "start");
    run(1);
    expect_clean_chain(20);  // round the table's end several times
}

// ---- mote render --input ---------------------------------------------------

class LiveRender : public motetest::ScratchTest {};

// A granular player reading what record~ wrote a moment ago gives, sample for
// sample, what it gives reading the same sound loaded as its table: record~
// runs before the player in the chain, so every frame the player reaches is
// written already (the grains, at 0.75 of the input's speed, begin at or
// behind the recording). The input is 1 s of two tones; the recording table
// is as long.
TEST_F(LiveRender, AGranulatedInputRendersAsTheSameSoundLoadedAsATable) {
    std::vector<float> in(44100);
    for (size_t k = 0; k < in.size(); ++k)
        in[k] = float(0.5 * std::sin(2 * M_PI * 220 * double(k) / 44100) + 0.2 * std::sin(2 * M_PI * 1310 * double(k) / 44100));
    motetest::write_sound(path("in.wav"), 1, 44100, in);
    const std::string player =
        "buffer win window hann 2205\n"
        "object g mote.flow~ rec win\nout 1 g 0\nat 0 g 2 0.75\nat 300 g 1 250\nat 600 g 1 420.5\n";
    write("live.mote", "duration 900\nbuffer rec empty 1000\nobject a adc~ 1\nobject r record~ rec\nconnect a 0 r 0\n"
                       "at 0 r 0 start\n" + player);
    write("loaded.mote", "duration 900\nbuffer rec in.wav\n" + player);
    Outcome live = motetest::run_mote({"render", "-q", path("live.mote").string(), "--input", path("in.wav").string(),
                                       "-o", path("live.wav").string()});
    ASSERT_EQ(live.status, 0) << live.err;
    Outcome loaded = motetest::run_mote({"render", "-q", path("loaded.mote").string(), "-o", path("loaded.wav").string()});
    ASSERT_EQ(loaded.status, 0) << loaded.err;
    const motetest::Sound a = motetest::read_sound(path("live.wav")), b = motetest::read_sound(path("loaded.wav"));
    ASSERT_EQ(a.frames, 39690);
    ASSERT_EQ(b.frames, a.frames);
    EXPECT_GT(a.peak(), 0.1f);
    for (int64_t k = 0; k < a.frames; ++k) ASSERT_EQ(a.at(k, 0), b.at(k, 0)) << "frame " << k;
    // Without --input adc~ is silent, and so is what it recorded.
    Outcome quiet = motetest::run_mote({"render", "-q", path("live.mote").string(), "-o", path("quiet.wav").string()});
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(motetest::read_sound(path("quiet.wav")).peak(), 0.f);
}

// `buffer NAME empty MS CHANNELS` is MS ms of silence at the patch's rate
// (1 ms at 44100 Hz rounds to 44 frames), of that many channels: record~
// fills both from adc~ 1 2 and stops at its end.
TEST_F(LiveRender, AnEmptyTableHasItsLengthInMsAndItsChannels) {
    std::vector<float> in;
    for (int k = 0; k < 64; ++k) in.insert(in.end(), {0.25f, -0.25f});
    motetest::write_sound(path("two.wav"), 2, 44100, in);
    write("p.mote", "duration 2\nbuffer t empty 1 2\nobject a adc~\nobject r record~ t 2\nconnect a 0 r 0\n"
                    "connect a 1 r 1\nout 1 r 0\nat 0 r 0 start\n");
    Outcome o = motetest::run_mote({"render", "-q", path("p.mote").string(), "--input", path("two.wav").string(), "-o",
                                    path("o.wav").string()});
    ASSERT_EQ(o.status, 0) << o.err;
    const motetest::Sound s = motetest::read_sound(path("o.wav"));
    ASSERT_EQ(s.frames, 89);
    for (int64_t k = 0; k < s.frames; ++k) EXPECT_EQ(s.at(k, 0), float(std::min<int64_t>(k, 44))) << k;
}

// adc~ 1 2 3 of a two-channel file: its channels, then silence; the file's end is silence too.
TEST_F(LiveRender, TheInputFilesChannelsReachAdcAndItsEndIsSilence) {
    motetest::write_sound(path("two.wav"), 2, 44100, {0.25f, -0.5f, 0.125f, -0.75f, 0.5f, -0.25f});
    write("p.mote", "samplerate 44100\nblocksize 4\nduration 0.2\nobject a adc~ 1 2 3\nout 1 a 0\nout 2 a 1\nout 3 a 2\n");
    Outcome o = motetest::run_mote({"render", "-q", path("p.mote").string(), "--input", path("two.wav").string(), "-o",
                                    path("o.wav").string()});
    ASSERT_EQ(o.status, 0) << o.err;
    const motetest::Sound s = motetest::read_sound(path("o.wav"));
    ASSERT_EQ(s.channels, 3);
    ASSERT_EQ(s.frames, 9);
    const std::vector<std::vector<float>> want{{0.25f, 0.125f, 0.5f, 0, 0, 0, 0, 0, 0},
                                                {-0.5f, -0.75f, -0.25f, 0, 0, 0, 0, 0, 0},
                                                std::vector<float>(9, 0.f)};
    for (int c = 0; c < 3; ++c) EXPECT_EQ(s.channel[size_t(c)], want[size_t(c)]) << "channel " << c;
}

TEST_F(LiveRender, AnInputThatCannotBeUsedIsRefusedAndNothingIsWritten) {
    motetest::write_sound(path("48k.wav"), 1, 48000, {0.f, 0.f});
    write("p.mote", "duration 10\nobject a adc~\nout 1 a 0\n");
    struct Case {
        std::string input;
        std::string says;
    };
    const std::vector<Case> cases{
        {path("48k.wav").string(), "mote render: --input " + path("48k.wav").string() +
                                       " is at 48000 Hz and the patch at 44100 Hz; convert the file (or set the patch's samplerate)"},
        {path("none.wav").string(), "mote render: cannot read --input " + path("none.wav").string() + ": "},
        {path("o.wav").string(), "would overwrite the --input"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        Outcome o = motetest::run_mote({"render", "-q", path("p.mote").string(), "--input", c.input, "-o", path("o.wav").string()});
        EXPECT_NE(o.status, 0);
        EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
        EXPECT_FALSE(std::filesystem::exists(path("o.wav")));
    }
}

}  // namespace
