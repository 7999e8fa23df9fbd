// The `mote render` program end to end: patches written into a fresh folder,
// the built binary run on them, its exit status, standard output and error
// and the WAV file it leaves read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "mote_cli.h"

namespace fs = std::filesystem;

namespace {

using motetest::Outcome;
using motetest::read_sound;
using motetest::slurp;
using motetest::Sound;
using motetest::write_sound;

class MoteCli : public motetest::ScratchTest {
protected:
    // Runs the built program with `args`; MOTE_PATH is removed from the
    // environment unless `motePath` gives it.
    Outcome mote(const std::vector<std::string>& args, const std::string& motePath = "",
                 const fs::path& cwd = fs::path()) const {
        std::vector<std::string> env;
        if (!motePath.empty()) env.push_back("MOTE_PATH=" + motePath);
        // A render still running after a minute has hung: it is killed and fails its case.
        return motetest::run_mote(args, {cwd, env, 60});
    }

    // Renders the patch text to out.wav and reads it back.
    Sound render(const std::string& patch, Outcome* run = nullptr) {
        // Uses the same two file names on each call, so a second render in one test replaces the
        // first; the Sound returned is already read into memory. Standard error must stay empty,
        // which means that console lines of objects, where a test expects them, come on standard
        // output. The checks are EXPECTs because the method returns a value, so a caller that
        // relies on the sound asserts its ok first.
        fs::path p = write("p.mote", patch);
        Outcome r = mote({"render", p.string(), "-o", path("out.wav").string(), "--quiet"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        if (run) *run = r;
        Sound w = read_sound(path("out.wav"));
        EXPECT_TRUE(w.ok) << "no readable out.wav";
        return w;
    }

    // A complaint of p.mote as the console prints it: "error: p.mote:" then `rest`.
    std::string complaint(const std::string& rest) const { return "error: " + path("p.mote").string() + ":" + rest; }
};

// ---- the output file -----------------------------------------------------------

struct LengthCase {
    // Statements placed ahead of the objects, each with its own line end; an empty text leaves the
    // defaults in force.
    const char* settings;
    int rate;
    int64_t frames;
};

// The length is rate × duration / 1000, rounded up to whole frames: 2 ms at 22050 Hz is 44.1, so
// 45 frames. Rounding up must not be fooled by a duration that is inexact in binary: 0.3 ms at
// 10000 Hz is 3 frames, not 4. Nor does the block size show in the length, since 55 ms at 1000 Hz
// gives 55 frames with blocks of 10.
TEST_F(MoteCli, OutputHasTheRateChannelsAndLengthOfThePatch) {
    const LengthCase cases[] = {
        {"", 44100, 44100},                                              // the defaults
        {"samplerate 1000\nblocksize 10\nduration 55\n", 1000, 55},      // ends inside a block
        {"samplerate 1000\nblocksize 64\nduration 1\n", 1000, 1},        // shorter than one block
        {"samplerate 48000\nduration 0.5\n", 48000, 24},
        {"samplerate 1000\nblocksize 7\nduration 1.1\n", 1000, 2},      // a part of a sample rounds up
        {"samplerate 10000\nduration 0.3\n", 10000, 3},                  // 0.3 ms is not exact in binary
        {"samplerate 44100\nduration 0\n", 44100, 0},
        {"samplerate 22050.\nblocksize 1\nduration 2\n", 22050, 45},     // a whole float rate
    };
    for (const LengthCase& c : cases) {
        SCOPED_TRACE(c.settings);
        // Naming channel 2 alone still makes a file of two channels, since the highest channel
        // named sets their number.
        Sound w = render(std::string(c.settings) + "object a sig~ 0.25\nout 2 a 0\n");
        ASSERT_TRUE(w.ok);
        // Samples are stored as floats, which is why the values below can be compared exactly.
        EXPECT_EQ(w.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
        EXPECT_EQ(w.channels, 2);
        EXPECT_EQ(w.rate, c.rate);
        EXPECT_EQ(w.frames, c.frames);
        for (int64_t i = 0; i < w.frames; ++i) {
            ASSERT_EQ(w.at(i, 0), 0.f) << "frame " << i;  // a channel no `out` names is silent
            ASSERT_EQ(w.at(i, 1), 0.25f) << "frame " << i;
        }
    }
}

// The levels are sums of powers of two, so 0.25 + 0.5 - 0.125 = 0.625 holds exactly in floating
// point and the comparison needs no tolerance. Channel 2 has no out of its own and stays silent
// between two that sound.
TEST_F(MoteCli, OutsToOneChannelAndCordsIntoOneInletAreSummed) {
    Sound w = render(
        "samplerate 1000\nduration 20\n"
        "object a sig~ 0.25\nobject b sig~ 0.5\nobject c sig~ -0.125\n"
        "out 1 a 0\nout 1 b 0\nout 1 c 0\nout 3 b 0\n");
    ASSERT_TRUE(w.ok);
    ASSERT_EQ(w.channels, 3);
    for (int64_t i = 0; i < w.frames; ++i) {
        ASSERT_EQ(w.at(i, 0), 0.625f);
        ASSERT_EQ(w.at(i, 1), 0.f);
        ASSERT_EQ(w.at(i, 2), 0.5f);
    }

    // Two cords into the panner's input sound as one cord carrying their sum.
    Sound two = render(
        "samplerate 1000\nduration 20\nobject a sig~ 0.25\nobject b sig~ 0.5\nobject p arcbal~ 0.3\n"
        "connect a 0 p 0\nconnect b 0 p 0\nout 1 p 0\nout 2 p 1\n");
    Sound one = render(
        "samplerate 1000\nduration 20\nobject a sig~ 0.75\nobject p arcbal~ 0.3\n"
        "connect a 0 p 0\nout 1 p 0\nout 2 p 1\n");
    ASSERT_TRUE(two.ok && one.ok);
    // Two silent renders would be equal as well, so the panner must first be shown to give
    // something. Then the whole channels are compared, sample by sample.
    EXPECT_NE(one.at(0, 0), 0.f);
    EXPECT_EQ(two.channel, one.channel);
}

// Every sink of a channel is in its sum, at any count of sinks and any block
// length: inside whole tiles of samples and in the samples past them. The
// sinks play distinct powers of two, so a sum missing or doubling one differs.
TEST_F(MoteCli, EverySinkOfAChannelIsSummedAtEveryBlockLength) {
    for (int block : {1, 3, 64, 70}) {
        for (int sinks = 1; sinks <= 9; ++sinks) {
            SCOPED_TRACE(testing::Message() << "block " << block << ", sinks " << sinks);
            std::string patch = "samplerate 1000\nblocksize " + std::to_string(block) + "\nduration 150\n";
            float want = 0.f;
            for (int k = 0; k < sinks; ++k) {
                const int v = 1 << k;
                patch += "object s" + std::to_string(k) + " sig~ " + std::to_string(v) + "\nout 1 s" +
                         std::to_string(k) + " 0\n";
                want += float(v);
            }
            Sound w = render(patch);
            ASSERT_TRUE(w.ok);
            ASSERT_EQ(w.frames, 150);
            for (int64_t i = 0; i < w.frames; ++i) ASSERT_EQ(w.at(i, 0), want) << "frame " << i;
        }
    }
}

TEST_F(MoteCli, SfplayRawPlaysItsFileFrameByFrameThenZeros) {
    std::vector<float> data;
    // The two channels differ in sign and scale, so a swap or a shift by one frame shows. Division
    // by 128 and 256 is exact in a float.
    for (int i = 0; i < 100; ++i) {
        data.push_back(float(i) / 128.f);
        data.push_back(-float(i) / 256.f);
    }
    write_sound(path("sounds/two.wav"), 2, 8000, data);
    // The outs cross the channels: output 1 takes the right channel of the file and output 2 the
    // left. The file ends after 100 frames, inside the block of 16 that starts at sample 96, so
    // the change to zeros has to come in the middle of a block.
    write("sub/p.mote",
          "samplerate 1000\nblocksize 16\nduration 130\n"
          "object s sfplay~ ../sounds/two.wav raw  # relative to the patch's folder\n"
          "out 1 s 1\nout 2 s 0\n");
    // Outcome from elsewhere, so that only the patch's folder can resolve the file.
    Outcome r = mote({"render", "sub/p.mote"}, "", dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    Sound w = read_sound(path("sub/p.wav"));
    ASSERT_TRUE(w.ok);
    ASSERT_EQ(w.frames, 130);
    EXPECT_EQ(w.rate, 1000);  // raw: the file's rate does not matter, one frame per sample
    for (int64_t i = 0; i < 130; ++i) {
        float left = i < 100 ? -float(i) / 256.f : 0.f;
        float right = i < 100 ? float(i) / 128.f : 0.f;
        ASSERT_EQ(w.at(i, 0), left) << i;
        ASSERT_EQ(w.at(i, 1), right) << i;
    }
}

// The default name replaces the extension, or adds one where there is none, and the file goes into
// the patch's folder whatever the working directory. A name given with -o or --output is instead
// taken from the working directory: mix.wav lands in the top folder, not in songs.
TEST_F(MoteCli, OutputNameDefaultsToThePatchsNameBesideIt) {
    const std::string patch = "duration 5\nobject a sig~ 1\nout 1 a 0\n";
    write("songs/tune.mote", patch);
    write("songs/noext", patch);
    fs::create_directories(path("elsewhere"));

    Outcome r = mote({"render", path("songs/tune.mote").string()}, "", path("elsewhere"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(path("songs/tune.wav")));

    r = mote({"render", "noext"}, "", path("songs"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(path("songs/noext.wav")));

    r = mote({"render", "songs/tune.mote", "-o", "mix.wav"}, "", dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_sound(path("mix.wav")).ok);

    r = mote({"render", "songs/tune.mote", "--output", "elsewhere/long.wav"}, "", dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_sound(path("elsewhere/long.wav")).ok);
    // The first run had this folder as its working directory, so the exact set also shows that its
    // default output did not end up here.
    EXPECT_EQ(std::set<std::string>({"long.wav"}), [&] {
        std::set<std::string> s;
        for (const auto& e : fs::directory_iterator(path("elsewhere"))) s.insert(e.path().filename().string());
        return s;
    }()) << "no temporary file may be left beside the output";
}

// Without an out even the default name p.wav is not used, and the run still counts as a success.
TEST_F(MoteCli, WithoutOutNoFileIsWritten) {
    write("p.mote", "duration 5\nobject a sig~ 1\n");
    Outcome r = mote({"render", path("p.mote").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(files(), std::set<std::string>({"p.mote"}));
}

TEST_F(MoteCli, TheSamePatchGivesTheSameBytes) {
    write_sound(path("s.wav"), 1, 44100, {0.5f, -0.25f, 0.125f});
    // Takes in a constant, a sound file at its default playback and a timed message, so each of
    // these has to repeat exactly from one process to the next.
    write("p.mote",
          "duration 30\nobject a sig~ 0.1\nobject s sfplay~ s.wav\n"
          "out 1 a 0\nout 2 s 0\nat 10 a 0 0.7\n");
    ASSERT_EQ(mote({"render", path("p.mote").string(), "-o", path("one.wav").string()}).status, 0);
    ASSERT_EQ(mote({"render", path("p.mote").string(), "-o", path("two.wav").string()}).status, 0);
    std::string one = slurp(path("one.wav")), two = slurp(path("two.wav"));
    // Two empty results would pass the comparison that follows.
    ASSERT_FALSE(one.empty());
    EXPECT_EQ(one, two);
    EXPECT_EQ(one.find("PEAK"), std::string::npos) << "a PEAK chunk carries a time stamp";
}

// ---- timing ---------------------------------------------------------------------

struct TimingCase {
    // Kept as text because it is pasted into the patch, which puts forms such as 1e6 through the
    // program's own number reader.
    const char* at;
    int64_t firstChanged;  // -1: the change is never heard
};

TEST_F(MoteCli, AnAtMessageTakesEffectAtTheFirstBlockStartingAtOrAfterIt) {
    // 1000 Hz and 10 samples a block: block k starts at 10 k ms.
    const TimingCase cases[] = {
        {"0", 0}, {"0.5", 10}, {"25", 30}, {"30", 30}, {"30.001", 40}, {"50", 50}, {"50.5", -1}, {"55", -1},
    };
    for (const TimingCase& c : cases) {
        SCOPED_TRACE(c.at);
        Sound w = render(std::string("samplerate 1000\nblocksize 10\nduration 55\nobject s sig~ 0.25\nout 1 s 0\n") +
                       "at " + c.at + " s 0 0.5\n");
        ASSERT_EQ(w.frames, 55);
        for (int64_t i = 0; i < 55; ++i) {
            bool changed = c.firstChanged >= 0 && i >= c.firstChanged;
            ASSERT_EQ(w.at(i, 0), changed ? 0.5f : 0.25f) << "sample " << i;
        }
    }
}

// All three messages are due before the block at 10 ms, so they run one after another ahead of it
// and the last one wins. The 0.25 sent at 5 ms is overwritten before a sample is made with it.
TEST_F(MoteCli, AtMessagesOfOneTimeRunInFileOrder) {
    Sound w = render(
        "samplerate 1000\nblocksize 10\nduration 30\nobject s sig~\nout 1 s 0\n"
        "at 10 s 0 0.75\nat 10 s 0 0.5\nat 5 s 0 0.25\n");
    EXPECT_EQ(w.at(9, 0), 0.f);
    EXPECT_EQ(w.at(10, 0), 0.5f);  // 5 ms comes first, then the two at 10 ms in file order
    EXPECT_EQ(w.at(29, 0), 0.5f);
}

// While the audio is off, the message at 30 still reaches sig~, so the sound returns at 40 with
// 0.25 and not with the old 0.5. The print line at 30 shows that message objects go on working. A
// second start at 45, with the audio already on, changes nothing.
TEST_F(MoteCli, DspStopGivesZerosWhileTimeAndMessagesGoOn) {
    Outcome r;
    Sound w = render(
        "samplerate 1000\nblocksize 10\nduration 60\n"
        "object s sig~ 0.5\nobject l spill 7\nout 1 s 0\nprint l 0\n"
        "at 20 dsp stop\nat 30 s 0 0.25\nat 30 l 0 bang\nat 40 dsp start\nat 45 dsp start\n",
        &r);
    ASSERT_EQ(w.frames, 60);
    for (int64_t i = 0; i < 60; ++i) {
        float want = i < 20 ? 0.5f : i < 40 ? 0.f : 0.25f;
        ASSERT_EQ(w.at(i, 0), want) << "sample " << i;
    }
    EXPECT_EQ(r.lines().back(), "30 l 0 int 7");

    // A stop at time 0 comes before the first block, so not even its first samples sound.
    Sound off = render("samplerate 1000\nblocksize 10\nduration 20\nobject s sig~ 0.5\nout 1 s 0\nat 0 dsp stop\n");
    for (const auto& c : off.channel)
        for (float v : c) ASSERT_EQ(v, 0.f);
}

// ---- print and the console ----------------------------------------------------

TEST_F(MoteCli, PrintWritesTimeIdOutletAndMessageWithItsSelector) {
    Outcome r;
    render(
        "samplerate 1000\nblocksize 10\nduration 50\nobject a sig~\nout 1 a 0\n"
        "object s spill 1 2.5 foo \"two words\"\nobject k Kstash 10 20 \"x y\" 30.5\n"
        "print s 0\nprint s 1\nprint k 0\n"
        "at 0 s 0 bang\nat 1.5 s 0 bang\nat 2 s 0 bang\nat 3 s 0 bang\nat 4 s 0 bang\n"
        "at 12 k 0 bang\nat 12 k 0 2\nat 13 k 0 foo 1 -2.5e-3\nat 13 k 0 bang\nat 14 k 0 clear\nat 14 k 0 bang\n"
        "at 5 s 0 list 1.25 bar\nat 6 s 0 bang\nat 0.1 s 0 bang\n",
        &r);
    std::vector<std::string> lines = r.lines();
    ASSERT_FALSE(lines.empty());
    lines.erase(lines.begin());  // the list objects' banner, tested below
    const std::vector<std::string> want = {
        "0 s 0 int 1",  // events of one block come in time order, whatever their order in the file
        "0.1 s 0 float 2.5",
        "1.5 s 0 foo",
        "2 s 0 \"two words\"",
        "3 s 1 bang",  // the list is used up; spill made with arguments starts over at once
        "3 s 0 int 1",
        "4 s 0 float 2.5",
        "6 s 0 float 1.25",  // the list at 5 ms was stored without a word
        "12 k 0 list 10 20 \"x y\" 30.5",
        "12 k 0 list \"x y\"",
        "13 k 0 list 10 20 \"x y\" 30.5",
        "13 k 0 foo 1 -0.0025",
        "14 k 0 int 0",
    };
    EXPECT_EQ(lines, want);
}

// A print line is written as its message leaves the outlet, before the cords
// carry it on: it comes before whatever that message causes downstream.
TEST_F(MoteCli, APrintLineComesBeforeWhatItsMessageCauses) {
    struct Case {
        const char* name;
        const char* patch;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"a number into an inlet that complains",
         "object k Kstash 5\nobject c clickfan~ 4\nconnect k 0 c 1\nprint k 0\nat 1 k 0 bang\n",
         {"1 k 0 int 5", "error: P:7: c (clickfan~) at 1 ms: clickfan~: pulse width must be a float between 0 and 1"}},
        {"a done bang fed back into its spill",
         "object s spill 1 2\nconnect s 1 s 0\nprint s 0\nprint s 1\nat 0 s 0 bang\nat 1 s 0 bang\nat 2 s 0 bang\n",
         {"0 s 0 int 1", "1 s 0 int 2", "2 s 1 bang", "2 s 0 int 1", "2 s 0 int 2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome r;
        render(std::string("samplerate 1000\nblocksize 1\nduration 10\nobject a sig~\nout 1 a 0\n") + c.patch, &r);
        std::vector<std::string> lines = r.lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0].rfind("Kitbag", 0), 0u) << "the list objects' banner";
        lines.erase(lines.begin());
        std::vector<std::string> want = c.want;
        for (std::string& w : want)
            if (w.rfind("error: P:", 0) == 0) w = complaint(w.substr(9));
        EXPECT_EQ(lines, want);
    }
}

// Print times are milliseconds rounded to the microsecond, without trailing
// zeros; --exact-times gives them in full, as the shortest decimal that reads
// back as the same double.
TEST_F(MoteCli, PrintTimesAreRoundedToTheMicrosecondOrInFullOnRequest) {
    struct Case {
        const char* at;
        const char* rounded;
        const char* exact;
    };
    const Case cases[] = {
        {"0", "0", "0"},
        {"2.5", "2.5", "2.5"},
        {"3.14159", "3.142", "3.14159"},
        {"476.0090702947846", "476.009", "476.0090702947846"},
        {"700.0004", "700", "700.0004"},
        {"800.0996", "800.1", "800.0996"},
    };
    std::string patch = "samplerate 1000\nblocksize 10\nduration 1000\nobject l spill 1\nprint l 0\n";
    for (const Case& c : cases) patch += std::string("at ") + c.at + " l 0 bang\n";
    const fs::path p = write("p.mote", patch);
    for (bool exact : {false, true}) {
        SCOPED_TRACE(exact ? "--exact-times" : "rounded");
        std::vector<std::string> args = {"render", p.string(), "--quiet"};
        if (exact) args.push_back("--exact-times");
        Outcome r = mote(args);
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> lines = r.lines();
        ASSERT_EQ(lines.size(), std::size(cases) + 1) << r.out;
        for (size_t i = 0; i < std::size(cases); ++i)
            EXPECT_EQ(lines[i + 1], std::string(exact ? cases[i].exact : cases[i].rounded) + " l 0 int 1");
    }
}

TEST_F(MoteCli, ConsoleLinesComeInOrderWithPrintLines) {
    Outcome r;
    render(
        "duration 10\nobject f mote.flow~ snd win\nobject l spill 1\nobject p arcbal~\nobject a sig~\n"
        "out 1 a 0\nprint l 0\n"
        "at 1 l 0 bang\nat 2 f 0 reverse 2\nat 3 p 0 0.5\nat 4 l 0 bang\n",
        &r);
    std::vector<std::string> lines = r.lines();
    ASSERT_EQ(lines.size(), 7u) << r.out;
    EXPECT_EQ(lines[0].rfind("Kitbag", 0), 0u) << "the banner that spill posts when it is loaded";
    // Switching the audio on makes mote.flow~ look for its tables.
    EXPECT_EQ(lines[1], complaint("2: f (mote.flow~) at 0 ms: mote.flow~: no buffer~ * snd * found"));
    EXPECT_EQ(lines[2], complaint("2: f (mote.flow~) at 0 ms: mote.flow~: no buffer~ > win < found"));
    EXPECT_EQ(lines[3], "1 l 0 int 1");
    EXPECT_EQ(lines[4], complaint("2: f (mote.flow~) at 2 ms: mote.flow~: reverse was not understood"));
    EXPECT_EQ(lines[5], complaint("4: p (arcbal~) at 3 ms: arcbal~: left inlet does not accept floats"));
    EXPECT_EQ(lines[6], "4 l 0 int 1");
}

TEST_F(MoteCli, BufferKeepsTheFilesChannelsAndFeedsThePlayers) {
    std::vector<float> voice(441), stereo(200), window(64);
    for (size_t i = 0; i < voice.size(); ++i) voice[i] = 0.5f;
    for (size_t i = 0; i < window.size(); ++i) window[i] = 1.f;
    write_sound(path("voice.wav"), 1, 44100, voice);
    write_sound(path("stereo.wav"), 2, 44100, stereo);
    write_sound(path("win.wav"), 1, 44100, window);
    Outcome r;
    Sound w = render(
        "duration 10\nbuffer snd voice.wav\nbuffer st stereo.wav\nbuffer win win.wav\n"
        "object f mote.flow~ snd win\nobject g mote.flow~ st win\nout 1 f 0\nout 2 g 0\n",
        &r);
    ASSERT_TRUE(w.ok);
    // A constant sound through a flat window: every grain sample is the sound's value.
    for (int64_t i = 0; i < w.frames; ++i) {
        ASSERT_EQ(w.at(i, 0), 0.5f) << i;
        ASSERT_EQ(w.at(i, 1), 0.f) << i;
    }
    // The player's own words, then how to mend the patch.
    EXPECT_EQ(r.lines(), std::vector<std::string>({complaint(
                             "6: g (mote.flow~) at 0 ms: mote.flow~: buffer~ > st < must be mono: use `buffer st "
                             "stereo.wav 1` or `buffer st stereo.wav mix`")}));
}

TEST_F(MoteCli, ATableIsFilledAnewOrFreedAtATime) {
    write_sound(path("half.wav"), 1, 44100, std::vector<float>(4410, 0.5f));
    write_sound(path("quarter.wav"), 2, 44100, std::vector<float>(2 * 4410, -0.25f));
    // At 1000 Hz a block of 64 lasts 64 ms: a change at 100 ms is made before
    // the block at 128, one at 200 or 250 before the block at 256, and so on.
    Outcome r;
    Sound w = render("samplerate 1000\nduration 500\nbuffer snd half.wav\nbuffer win window rectangle 64\n"
                     "object f mote.flow~ snd win\nat 0 f 0 100\n"
                     "at 100 buffer snd quarter.wav mix\n"  // the same table, refilled: heard at once
                     "at 200 free snd\n"                    // deleted: silence from the next grain on
                     "at 250 free snd\n"                    // already gone: an error line
                     "at 300 buffer snd half.wav\n"         // a new table takes the name...
                     "at 300 f 0 setSound snd\n"            // ...and the player, told it, reads it
                     "at 400 buffer snd window hann 64\n"   // a window in place of the sound
                     "out 1 f 0\n",
                     &r);
    ASSERT_TRUE(w.ok);
    ASSERT_EQ(w.frames, 500);
    struct Stretch {
        int from, to;
        float value;  // -1: not constant
    };
    for (const Stretch& st : {Stretch{0, 128, 0.5f}, Stretch{140, 256, -0.25f}, Stretch{270, 320, 0.f},
                              Stretch{330, 448, 0.5f}}) {
        for (int k = st.from; k < st.to; ++k) ASSERT_EQ(w.at(k, 0), st.value) << k;
    }
    float peak = 0;
    for (int k = 460; k < 500; ++k) peak = std::max(peak, std::fabs(w.at(k, 0)));
    EXPECT_GT(peak, 0.f) << "the window read as a sound";
    EXPECT_LE(peak, 1.f);
    EXPECT_EQ(r.lines(), std::vector<std::string>({complaint("9: at 250 ms: free: no buffer~ snd")}));
}

// What the patch reads is never what it writes: through any name for the
// file, the sound and the picture are refused before anything is rendered.
TEST_F(MoteCli, AnOutputThatIsASoundThePatchReadsIsRefused) {
    const std::vector<float> half(441, 0.5f);
    write_sound(path("voice.wav"), 1, 44100, half);
    const std::string voice = slurp(path("voice.wav"));
    ASSERT_FALSE(voice.empty());
    fs::create_directory(path("sub"));
    fs::create_symlink("voice.wav", path("link.wav"));
    fs::create_symlink("voice.wav", path("link.png"));  // a picture's name for it
    fs::create_hard_link(path("voice.wav"), path("other.wav"));
    const std::string tail = "object a sig~ 0.25\nout 1 a 0\n";
    struct Case {
        const char* reads;     // the statement that reads voice.wav
        const char* option;    // -o or --plot
        const char* name;      // the output, in the scratch folder
    };
    const Case cases[] = {
        {"buffer v voice.wav\n", "-o", "voice.wav"},
        {"buffer v voice.wav 1\n", "-o", "sub/../voice.wav"},
        {"buffer v voice.wav mix\n", "-o", "link.wav"},
        {"at 50 buffer v voice.wav\nbuffer w window hann 64\n", "-o", "other.wav"},
        {"object s sfplay~ voice.wav\nout 2 s 0\n", "-o", "voice.wav"},
        {"buffer v voice.wav\n", "--plot", "link.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.reads) + c.option + " " + c.name);
        const fs::path p = write("p.mote", std::string("duration 5\n") + c.reads + tail);
        std::vector<std::string> args{"render", p.string(), "-o", path("out.wav").string()};
        if (std::string(c.option) == "-o") args[3] = path(c.name).string();
        else args.insert(args.end(), {"--plot", path(c.name).string()});
        Outcome r = mote(args);
        EXPECT_EQ(r.status, 2);
        const std::string which = std::string(c.option) == "-o" ? "output " : "picture ";
        EXPECT_NE(r.err.find("mote render: the " + which + path(c.name).string() + " would overwrite " +
                             path("voice.wav").string() + ", which the patch reads (" + p.string() + ":2)"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(slurp(path("voice.wav")) == voice) << "the sound read is left as it was";
        EXPECT_EQ(files(), std::set<std::string>({"p.mote", "voice.wav", "sub", "link.wav", "link.png", "other.wav"}));
    }
    // A file of the same name elsewhere is another file.
    const fs::path p = write("p.mote", "duration 5\nbuffer v voice.wav\n" + tail);
    Outcome r = mote({"render", p.string(), "-o", path("sub/voice.wav").string(), "-q"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(slurp(path("voice.wav")) == voice);
}

// ---- where plug-ins are found -------------------------------------------------------

TEST_F(MoteCli, PluginsAreFoundInPathOptionsThenMotePath) {
    // A copy of a plug-in under another name is a class found nowhere else.
    fs::create_directories(path("extra"));
    // The class name comes from the file name, so the copy answers to Kpocket although its code is
    // that of Kstash.
    fs::copy_file(MOTE_PLUGIN_DIR "/Kstash.mxe", path("extra/Kpocket.mxe"));
    write("p.mote", "duration 5\nobject k Kpocket 3\nprint k 0\nat 0 k 0 bang\n");
    const std::string patch = path("p.mote").string();

    Outcome r = mote({"render", patch});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind(patch + ":2: no class Kpocket", 0), 0u) << r.err;

    // Three ways to the same folder. The search goes on past an entry that does not exist or does
    // not have the class, and a relative --path is taken from the working directory. The braces
    // run all three commands before the first result is checked.
    for (const Outcome& found : {mote({"render", "--path", path("extra").string(), patch}),
                             mote({"render", patch}, "/nonexistent:" + path("extra").string()),
                             mote({"render", "--path", ".", "--path", "extra", patch}, "", dir_)}) {
        EXPECT_EQ(found.status, 0) << found.err;
        EXPECT_NE(found.out.find("0 k 0 int 3"), std::string::npos) << found.out;
    }
}

// ---- bad patches ----------------------------------------------------------------------

// ---- complaints ----------------------------------------------------------------------------

// Each complaint an object prints, through `error` or `post`, names the
// statement that made it, its ID and class and the logical time; it is
// counted in the summary, and --strict fails on it. Banners and print lines
// are no complaints.
TEST_F(MoteCli, EveryComplaintSaysWhereWhoAndWhenAndCounts) {
    write_sound(path("mono.wav"), 1, 44100, std::vector<float>(441, 0.5f));
    const fs::path p = write("p.mote",
                             "duration 400\n"                             // 1
                             "buffer snd mono.wav\n"                      // 2
                             "buffer win window hann 64\n"                // 3
                             "object s mote.strike~ snd win\n"            // 4
                             "object f mote.flow~ snd win\n"              // 5
                             "object l spill 7\nprint l 0\n"              // 6, 7
                             "out 1 f 0\nout 1 s 0\n"                     // 8, 9
                             "at 100 l 0 bang\n"                          // a print line
                             "at 125 f 0 getinfo\n"                       // a banner of two lines
                             "at 250 s 0 2.5\n"                           // posted
                             "at 300.5 f 0 setsound snd\n");              // through the host's error
    Outcome r = mote({"render", p.string(), "-o", path("out.wav").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = r.lines();
    ASSERT_EQ(lines.size(), 6u) << r.out;
    EXPECT_EQ(lines[0].rfind("Kitbag", 0), 0u);
    EXPECT_EQ(lines[1], "100 l 0 int 7");
    EXPECT_EQ(lines[2], "mote.flow~ object by Tamberlin");
    EXPECT_EQ(lines[3].rfind("Last updated on ", 0), 0u);
    EXPECT_EQ(lines[4], complaint("4: s (mote.strike~) at 250 ms: mote.strike~: left inlet does not accept floats"));
    EXPECT_EQ(lines[5], complaint("5: f (mote.flow~) at 300.5 ms: mote.flow~: no method for \"setsound\"; did you "
                                  "mean setSound?"));
    EXPECT_NE(r.err.find("; 2 complaints\n"), std::string::npos) << r.err;

    // The posted complaint alone fails --strict as an error line does.
    for (const char* at : {"at 250 s 0 2.5\n", "at 250 f 0 setsound snd\n"}) {
        SCOPED_TRACE(at);
        const fs::path one = write("one.mote", "duration 400\nbuffer snd mono.wav\nbuffer win window hann 64\n"
                                               "object s mote.strike~ snd win\nobject f mote.flow~ snd win\n"
                                               "out 1 f 0\nout 1 s 0\n" + std::string(at));
        Outcome strict = mote({"render", one.string(), "-o", path("strict.wav").string(), "--strict"});
        EXPECT_EQ(strict.status, 1);
        EXPECT_NE(strict.err.find("mote render: 1 complaint with --strict"), std::string::npos) << strict.err;
        EXPECT_FALSE(fs::exists(path("strict.wav")));
    }
}

// Two Kstash that feed each other, one also itself: every bang fans out,
// so the host's guard against a loop is met again and again in one instant.
// The render must end, soon and in little memory, with the loop cut: the
// memory limit and the guard turn a runaway into a failure, not a hang.
TEST_F(MoteCli, ALoopOfMessagesThatFansOutIsCutWithOneLineEachAndEnds) {
    const fs::path p = write("p.mote",
                             "duration 100\n"
                             "object a Kstash 1 2\n"  // 2
                             "object b Kstash 3\n"    // 3
                             "connect a 0 b 0\nconnect b 0 a 0\nconnect a 0 a 0\n"
                             "object z sig~\nout 1 z 0\n"
                             "at 0 a 0 bang\nat 50 a 0 bang\n");
    motetest::RunOptions opts;
    opts.memoryLimitMb = 512;
    opts.guardSeconds = 120;
    Outcome r = motetest::run_mote({"render", p.string(), "-o", path("out.wav").string()}, opts);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string loop = "Kstash: stack overflow: a loop of messages was cut";
    const std::string cut = "Kstash: more than 1000000 messages at one instant: the rest of the instant was cut";
    std::vector<std::string> want{r.lines().at(0)};  // the banner
    // Each instant: one line for each object the guard cut, one for the cut instant.
    for (const char* ms : {"0", "50"})
        for (const std::string& line : {"2: a (Kstash) at " + std::string(ms) + " ms: " + loop,
                                        "3: b (Kstash) at " + std::string(ms) + " ms: " + loop,
                                        "3: b (Kstash) at " + std::string(ms) + " ms: " + cut})
            want.push_back(complaint(line));
    EXPECT_EQ(r.lines(), want);
    EXPECT_NE(r.err.find("; 6 complaints\n"), std::string::npos) << r.err;

    // --strict stops at the first complaint, within its instant.
    r = motetest::run_mote({"render", p.string(), "-o", path("strict.wav").string(), "--strict"}, opts);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.lines().size(), 2u) << r.out;
    EXPECT_EQ(r.lines().back(), complaint("2: a (Kstash) at 0 ms: " + loop));
    EXPECT_NE(r.err.find("mote render: 1 complaint with --strict"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(path("strict.wav")));
}

// A patch that keeps every instant busy to its bound, for a minute of logical
// time, ends at once on Ctrl-C or SIGTERM, leaving nothing behind.
TEST_F(MoteCli, ASignalEndsARenderWhateverThePatchDoes) {
    const fs::path p = write("p.mote",
                             "duration 60000\nobject m metro 1\n"
                             "object a Kstash 1 2\nobject b Kstash 3\n"
                             "connect m 0 a 0\nconnect a 0 b 0\nconnect b 0 a 0\nconnect a 0 a 0\n"
                             "object z sig~\nout 1 z 0\nat 0 m 0 bang\n");
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        motetest::RunOptions opts;
        opts.guardSeconds = 60;  // the patch would take far longer
        opts.signal = sig;
        opts.signalWhen = "error: ";
        Outcome r = motetest::run_mote({"render", p.string(), "-o", path("out.wav").string(), "-q"}, opts);
        EXPECT_EQ(r.status, 128 + sig) << r.err;
        EXPECT_GE(r.secondsAfterSignal, 0) << "the render was under way";
        EXPECT_EQ(files(), std::set<std::string>{"p.mote"});
    }
}

// The name meant, where a name is not known and one near it is.
TEST_F(MoteCli, AnUnknownClassOrMessageSuggestsTheNearestKnownOne) {
    struct Case {
        const char* cls;
        const char* meant;  // "": no suggestion
    };
    for (const Case& c : {Case{"mote.flwo~", "mote.flow~"}, Case{"flow~", "mote.flow~"}, Case{"sig", "sig~"},
                          Case{"kstash", "Kstash"}, Case{"metronome", ""}}) {
        SCOPED_TRACE(c.cls);
        const fs::path p = write("p.mote", std::string("object x ") + c.cls + " a b\nobject z sig~\nout 1 z 0\n");
        Outcome r = mote({"render", p.string(), "-o", path("out.wav").string()});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind(p.string() + ":1: no class " + c.cls + " (looked for ", 0), 0u) << r.err;
        const std::string hint = std::string("; did you mean ") + c.meant + "?\n";
        if (*c.meant) EXPECT_NE(r.err.find(hint), std::string::npos) << r.err;
        else
            EXPECT_EQ(r.err.find("did you mean"), std::string::npos) << r.err;
    }
    write_sound(path("mono.wav"), 1, 44100, std::vector<float>(441, 0.5f));
    Outcome r;
    render("duration 10\nbuffer snd mono.wav\nobject f mote.flow~ snd snd\nout 1 f 0\n"
           "at 1 f 0 sndinterp 1\nat 2 f 0 frobnicate\n",
           &r);
    EXPECT_EQ(r.lines(), std::vector<std::string>(
                             {complaint("3: f (mote.flow~) at 1 ms: mote.flow~: no method for \"sndinterp\"; did you mean "
                                        "sndInterp?"),
                              complaint("3: f (mote.flow~) at 2 ms: mote.flow~: no method for \"frobnicate\"")}));
}

// What a render could not do as the patch is written is refused before
// anything runs: an `at` line past the end, and a sound asked of a patch
// that makes none.
TEST_F(MoteCli, AnAtLinePastTheEndOrAnOutputWithoutOutIsRefusedAtItsLine) {
    const std::string quiet = "duration 100\nobject l spill 1\nprint l 0\nat 20 l 0 bang\n";
    const fs::path p = write("p.mote", quiet);
    Outcome r = mote({"render", p.string(), "-o", path("x.wav").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, p.string() + ":4: the patch has no out, so there is no sound to write to " + path("x.wav").string() +
                         " (an out line gives an outlet its channel: out 1 ID OUTLET)\n");
    r = mote({"render", p.string()});
    EXPECT_EQ(r.status, 0) << "no output asked for: the print lines are what it gives";
    EXPECT_EQ(r.lines().back(), "20 l 0 int 1");

    for (const char* late : {"at 100.5 l 0 bang\n", "at 5000 dsp stop\n"}) {
        SCOPED_TRACE(late);
        write("p.mote", quiet + "object z sig~\nout 1 z 0\n" + late);
        r = mote({"render", p.string(), "-o", path("x.wav").string()});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind(p.string() + ":7: at ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(" ms is past the end: the duration is 100 ms, so this would never happen\n"),
                  std::string::npos)
            << r.err;
    }
    EXPECT_EQ(files(), std::set<std::string>{"p.mote"});
}

struct BadPatch {
    const char* text;
    int line;
    const char* error;  // the whole message, or its beginning when it ends in "..."
};

TEST_F(MoteCli, ABadPatchStopsWithFileLineAndWritesNothing) {
    const std::string head = "# a patch\nobject a sig~ 0.5\nobject b sig~\nobject s spill 1\n";  // lines 1-4
    const BadPatch cases[] = {
        {"frobnicate 3\n", 5, "unknown statement frobnicate"},
        {"\n\n  # nothing\nobject x nosuch~\n", 8, "no class nosuch~ (looked for nosuch~.mxe in ..."},
        {"object x ../plugins/spill\n", 5, "unknown class ../plugins/spill"},
        {"object x buffer~ n\n", 5, "a buffer~ is made with: buffer NAME FILE"},
        {"buffer n missing.wav\n", 5, "cannot read sound file ..."},
        {"buffer n notsound.wav\n", 5, "cannot read sound file ..."},
        {"object x sfplay~ missing.wav\n", 5, "cannot read sound file ..."},
        {"object x sfplay~\n", 5, "expected: object ID sfplay~ FILE"},
        {"object x sfplay~ wide.wav\n", 5, "sfplay~: the object could not be created (sfplay~: ..."},
        {"samplerate\n", 5, "wrong number of tokens, expected: samplerate HZ"},
        {"blocksize 64 64\n", 5, "wrong number of tokens, expected: blocksize N"},
        {"connect a 0 b\n", 5, "wrong number of tokens, expected: connect ID OUTLET ID INLET"},
        {"buffer n\n", 5, "wrong number of tokens, expected: buffer NAME FILE"},
        {"out 1 a\n", 5, "wrong number of tokens, expected: out CHANNEL ID OUTLET"},
        {"print s\n", 5, "wrong number of tokens, expected: print ID OUTLET"},
        {"object x\n", 5, "wrong number of tokens, expected: object ID CLASS ARG..."},
        {"at 5 s 0\n", 5, "wrong number of tokens, expected: at MS ID INLET MESSAGE... or at MS dsp start|stop"},
        {"samplerate fast\n", 5, "HZ must be a number, got fast"},
        {"blocksize 64.5\n", 5, "N must be an integer, got 64.5"},
        {"duration \"10\"\n", 5, "MS must be a number, got \"10\""},
        {"connect a x b 0\n", 5, "OUTLET must be an integer, got x"},
        {"object 3 sig~\n", 5, "ID must be a name, got 3"},
        {"at soon s 0 bang\n", 5, "MS must be a number, got soon"},
        {"out one a 0\n", 5, "CHANNEL must be an integer, got one"},
        {"samplerate 0\n", 5, "samplerate must be positive"},
        {"samplerate -44100\n", 5, "samplerate must be positive"},
        {"samplerate 44100.5\n", 5, "samplerate must be a whole number of hertz"},
        {"blocksize 0\n", 5, "blocksize must be positive"},
        {"blocksize -64\n", 5, "blocksize must be positive"},
        {"blocksize 1000000\n", 5, "blocksize must be at most 65536"},
        {"duration -1\n", 5, "duration must not be negative"},
        {"duration 10\nduration 20\n", 6, "duration is already set at line 5"},
        {"buffer n one.wav\nbuffer n two.wav\n", 6, "buffer n is already made at line 5"},
        {"samplerate 1e12\nobject x sig~\n", 5, "samplerate is too high"},
        {"duration 1e15\nout 1 a 0\n", 5, "duration is too long"},
        {"object a sig~\n", 5, "ID a is already used at line 2"},
        {"object dsp sig~\n", 5, "dsp is reserved and cannot name an object"},
        {"connect a 0 zz 0\n", 5, "no object zz"},
        {"connect a 1 b 0\n", 5, "a has no outlet 1; it has 1 outlet"},
        {"connect s 0 b 3\n", 5, "b has no inlet 3; it has 1 inlet"},
        {"connect a 0 b 0\n", 5, "inlet 0 of b takes no signal"},
        {"object f mote.flow~ x y\nconnect s 0 f 0\nconnect s 0 f 0\n", 7, "this cord is already made at line 6"},
        {"object f mote.flow~ x y\nobject g mote.flow~ x y\nconnect f 0 g 1\nconnect g 0 f 2\n", 8,
         "this cord closes a loop of signal cords"},
        {"object f mote.flow~ x y\nconnect f 0 f 0\n", 6, "this cord closes a loop of signal cords"},
        // A loop is reported at the cord that closes it, even when a later cord is also at fault.
        {"object f mote.flow~ x y\nobject g mote.flow~ x y\nconnect f 0 g 1\nconnect g 0 f 2\nconnect s 0 b 3\n", 8,
         "this cord closes a loop of signal cords"},
        {"object f mote.flow~ x y\nobject g mote.flow~ x y\nconnect s 0 b 3\nconnect f 0 g 1\nconnect g 0 f 2\n", 7,
         "b has no inlet 3; it has 1 inlet"},
        // A loop of message cords is no signal loop.
        {"connect s 0 s 1\nobject f mote.flow~ x y\nconnect f 0 f 0\n", 7, "this cord closes a loop of signal cords"},
        {"out 1 zz 0\n", 5, "no object zz"},
        {"out 1 a 1\n", 5, "a has no outlet 1; it has 1 outlet"},
        {"out 0 a 0\n", 5, "CHANNEL must be from 1 to 1024"},
        {"out 1025 a 0\n", 5, "CHANNEL must be from 1 to 1024"},
        {"out 1 s 0\n", 5, "outlet 0 of s is not a signal outlet"},
        {"print zz 0\n", 5, "no object zz"},
        {"print s 2\n", 5, "s has no outlet 2; it has 2 outlets"},
        {"print a 0\n", 5, "outlet 0 of a is a signal outlet; print takes message outlets"},
        {"at 5 zz 0 bang\n", 5, "no object zz"},
        {"at 5 s 2 bang\n", 5, "s has no inlet 2; it has 2 inlets"},
        {"at -5 s 0 bang\n", 5, "MS must not be negative"},
        {"at 5 dsp pause\n", 5, "expected: at MS dsp start, or at MS dsp stop"},
        {"at 5 buffer n missing.wav\n", 5, "cannot read sound file ..."},
        {"at 5 buffer n\n", 5, "wrong number of tokens, expected: at MS buffer NAME FILE [CHANNEL|mix]"},
        {"at 5 buffer n one.wav 0\n", 5, "CHANNEL must be from 1 to 1024, or mix, got 0"},
        {"at 5 buffer n window hann\n", 5, "wrong number of tokens, expected: at MS buffer NAME window SHAPE FRAMES [PARAM]"},
        {"at 5 buffer n window round 64\n", 5, "unknown window shape round; the shapes are ..."},
        {"at 5 free zz\n", 5, "no buffer zz"},
        {"at 5 free n n\n", 5, "wrong number of tokens, expected: at MS free NAME"},
        {"at 5 buffer 0 bang\n", 5, "no object buffer"},  // a message to an object called buffer
        {"at 5 s 0 3000000000\n", 5, "integer out of range for a message: 3000000000"},
        {"at 5 s 0 1e39\n", 5, "number out of range for a message: 1e39"},
        {"at 5 s 0 1e999\n", 5, "number out of range: 1e999"},
        {"at 5 s 0 \"open\n", 5, "missing closing quote"},
        {"at 5 s 0 \"a\"b\n", 5, "a closing quote must end its token"},
        {"at 5 s 0 a\"b\"\n", 5, "a quote may only begin a token"},
        {"object x spill \x01\n", 5, "control character in the line"},
        {"\"object\" x sig~\n", 5, "unknown statement \"object\""},
        {"object x sig~ oops\n", 5, "sig~: creation argument 1 must be a number"},
    };
    write("notsound.wav", "this is not a sound file\n");
    // One frame of 65 channels: a proper sound file, but one that sfplay~ refuses. The error then
    // comes from creating the object and not from reading the file.
    write_sound(path("wide.wav"), 65, 44100, std::vector<float>(65, 0.f));
    for (const BadPatch& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string name = path("bad.mote").string();
        // The final out means that, but for the bad line, the patch would leave a sound file; that
        // none appears is therefore down to the error. The same file is overwritten for each case.
        write("bad.mote", head + c.text + "out 1 a 0\n");
        Outcome r = mote({"render", name});
        // A fault in the patch gives status 1; misuse of the command line gives 2.
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "") << "nothing reaches standard output, not even the banner of spill";
        std::string want = name + ":" + std::to_string(c.line) + ": " + c.error;
        std::string err = r.err.substr(0, r.err.find('\n'));
        // An expectation that ends in three dots is cut by them and compared as a prefix, which
        // suits messages that go on with folders or library texts. The size check guards the
        // subtraction.
        if (want.size() > 3 && want.compare(want.size() - 3, 3, "...") == 0)
            EXPECT_EQ(err.rfind(want.substr(0, want.size() - 3), 0), 0u) << err;
        else
            EXPECT_EQ(err, want);
        // One line end in the whole of standard error: the first fault stops the run, and no
        // further messages follow it.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        // Besides the output bad.wav, this rules out a temporary file left behind.
        EXPECT_EQ(files(), std::set<std::string>({"bad.mote", "notsound.wav", "wide.wav"}));
    }
}

// A chain of 10,000 objects with its cords listed from either end: it builds
// and plays, and a cord that closes a loop through all of it is found at its
// line. The guard is there against a build that takes minutes, not as a
// measure of speed.
TEST_F(MoteCli, ALongChainBuildsWhicheverEndItsCordsAreListedFrom) {
    constexpr int kObjects = 10000;
    for (const bool fromTheEnd : {false, true}) {
        for (const bool loop : {false, true}) {
            SCOPED_TRACE(std::string(fromTheEnd ? "from the end" : "from the start") + (loop ? ", closed" : ""));
            std::string text = "samplerate 1000\nduration 10\nobject o0 sig~ 0\n";
            // Each object adds 1 to what it gets, so the last gives 9999 if no cord is lost and
            // the objects run in the order of the chain. That number is exact in a float.
            for (int i = 1; i < kObjects; ++i) text += "object o" + std::to_string(i) + " +~ 1\n";
            int line = kObjects + 3;  // the line the next statement is on
            int closedAt = 0;
            std::vector<std::string> cords;
            for (int i = 1; i < kObjects; ++i)
                cords.push_back("connect o" + std::to_string(i - 1) + " 0 o" + std::to_string(i) + " 0\n");
            if (fromTheEnd) std::reverse(cords.begin(), cords.end());
            if (loop) {
                // First in the list, so the loop closes with the last of its cords to be listed:
                // o9998 -> o9999 from the start, o1 -> o2 (the last but one) from the end.
                text += "connect o" + std::to_string(kObjects - 1) + " 0 o1 0\n";
                closedAt = fromTheEnd ? line + kObjects - 2 : line + kObjects - 1;
                ++line;
            }
            for (const std::string& c : cords) text += c;
            text += "out 1 o" + std::to_string(kObjects - 1) + " 0\n";
            const fs::path p = write("chain.mote", text);
            motetest::RunOptions guarded;
            guarded.env = {"MOTE_PATH"};
            guarded.guardSeconds = 120;
            Outcome r = motetest::run_mote({"render", p.string(), "-o", path("chain.wav").string(), "-q"}, guarded);
            if (loop) {
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.err, p.string() + ":" + std::to_string(closedAt) + ": this cord closes a loop of signal cords\n");
                EXPECT_FALSE(fs::exists(path("chain.wav")));
                continue;
            }
            ASSERT_EQ(r.status, 0) << r.err;
            Sound s = read_sound(path("chain.wav"));
            ASSERT_EQ(s.frames, 10);
            for (int64_t k = 0; k < s.frames; ++k) EXPECT_EQ(s.at(k, 0), float(kObjects - 1)) << k;
            // Removed so that the check in the closed case after this one, that no chain.wav
            // exists, is not upset by this file.
            fs::remove(path("chain.wav"));
        }
    }
}

// The guard is there against a render that waits for ever, not as a measure of speed.
TEST_F(MoteCli, ASoundFileThatIsAFifoADeviceOrAFolderIsRefusedAtOnce) {
    const std::vector<motetest::SpecialFile> special = motetest::special_files(dir_);
    for (const motetest::SpecialFile& f : special) {
        // Goes through each kind of statement that opens a sound file: a buffer with its channels
        // kept, with one picked, with a mix, a player, and a buffer filled during the run.
        for (const char* statement : {"buffer n FILE\n", "buffer n FILE 1\n", "buffer n FILE mix\n",
                                      "object x sfplay~ FILE\n", "at 5 buffer n FILE\n"}) {
            std::string line = statement;
            // Puts the path in place of the four letters FILE. The statement is the second line of
            // the patch, hence the :2: expected in the message.
            line.replace(line.find("FILE"), 4, f.path.string());
            SCOPED_TRACE(line);
            const fs::path p = write("p.mote", "object a sig~ 0.5\n" + line + "out 1 a 0\n");
            motetest::RunOptions guarded;
            guarded.env = {"MOTE_PATH"};
            guarded.guardSeconds = 60;
            Outcome r = motetest::run_mote({"render", p.string(), "-o", path("out.wav").string()}, guarded);
            EXPECT_EQ(r.status, 1);
            // The whole of standard error is compared, so the message must name the kind of file
            // and nothing may follow it.
            EXPECT_EQ(r.err, p.string() + ":2: cannot read sound file " + f.path.string() + ": it is " + f.kind +
                                 ", not a sound file\n");
            EXPECT_FALSE(fs::exists(path("out.wav")));
        }
    }
}

TEST_F(MoteCli, CommentsQuotesAndLineEndsAreReadAsWritten) {
    Outcome r;
    // The patch begins with a UTF-8 byte order mark and mixes CRLF with LF, and tabs with spaces;
    // none of these may become part of a token. A # inside quotes is text, while the one stuck to
    // bang starts a comment without a space before it.
    Sound w = render(
        "\xEF\xBB\xBFsamplerate 1000\r\nduration 20 # the length\r\n\t object  a\tsig~ 2.  # a float written with a point\n"
        "object k Kstash \"#not a comment\" \"say \\\"hi\\\"\" 1e3 -3 .5\n"
        "print k 0\nout 1 a 0\nat 0 k 0 bang#comment\n",
        &r);
    ASSERT_TRUE(w.ok);
    EXPECT_EQ(w.at(0, 0), 2.f);
    // A float keeps its point, so that the line reads back as the same atoms.
    EXPECT_EQ(r.lines().back(), "0 k 0 \"#not a comment\" \"say \\\"hi\\\"\" 1000. -3 0.5");
}

// ---- the command line -------------------------------------------------------------------

TEST_F(MoteCli, CommandLineMisuseExitsWithStatusTwo) {
    const std::string patch = write("p.mote", "duration 5\nobject a sig~ 1\nout 1 a 0\n").string();
    const std::string self = write("self.wav", "duration 5\nobject a sig~ 1\nout 1 a 0\n").string();
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"play"},  // play without a patch (or --list-devices)
        {"render"},
        {"render", patch, "--volume", "11"},
        {"render", patch, "-o"},
        {"render", patch, "99999999999999999999"},  // a patch argument out of range
        {"render", "-"},                             // a patch from standard input names no output
        {"render", path("missing.mote").string()},
        {"render", dir_.string()},
        {"render", "--path", path("nowhere").string(), patch},
        {"render", patch, "-o", patch},  // would overwrite the patch
        {"render", self},                // so would the default output name
        {"render", patch, "-o", dir_.string()},
        {"render", patch, "-o", ""},  // an empty name is no default
        {"render", patch, "-o", path("x.wav").string(), "--plot", ""},
    };
    for (const auto& args : cases) {
        std::string shown;
        for (const auto& a : args) shown += a + " ";
        SCOPED_TRACE(shown);
        Outcome r = mote(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err, "");
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(slurp(patch), "duration 5\nobject a sig~ 1\nout 1 a 0\n");
    EXPECT_EQ(files(), std::set<std::string>({"p.mote", "self.wav"}));
}

TEST_F(MoteCli, HelpDescribesTheProgramAndRender) {
    Outcome top = mote({"--help"});
    EXPECT_EQ(top.status, 0);
    EXPECT_NE(top.out.find("render"), std::string::npos);
    EXPECT_NE(top.out.find("MOTE_PATH"), std::string::npos);
    // This local Outcome hides the fixture's render() for the rest of the test.
    Outcome render = mote({"render", "--help"});
    EXPECT_EQ(render.status, 0);
    for (const char* word : {"PATCH", "-o", "--path", "DIR"}) EXPECT_NE(render.out.find(word), std::string::npos) << word;
    Outcome version = mote({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_NE(version.out, "");
}

TEST_F(MoteCli, AnUnwritableOutputFailsWithoutLeavingAFile) {
    const std::string patch = write("p.mote", "duration 5\nobject a sig~ 1\nout 1 a 0\n").string();
    // The missing folders are not created for the output. The arguments are in order and the
    // failure comes when the file is to be written, so the status is 1 and not 2.
    Outcome r = mote({"render", patch, "-o", path("no/such/folder/x.wav").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot write"), std::string::npos) << r.err;
    EXPECT_EQ(files(), std::set<std::string>({"p.mote"}));
}

// ---- the bundled demo -------------------------------------------------------------------

TEST_F(MoteCli, TheDemoPatchRendersASound) {
    Outcome r = mote({"render", MOTE_SOURCE_DIR "/examples/demo/flow.mote", "-o", path("demo.wav").string(), "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    Sound w = read_sound(path("demo.wav"));
    ASSERT_TRUE(w.ok);
    // Bounds and not exact values: longer than 44100 frames, clearly above silence and no louder
    // than full scale. A change to the demo passes as long as it stays within them.
    EXPECT_GT(w.frames, 44100);
    EXPECT_GT(w.peak(), 0.05f);
    EXPECT_LE(w.peak(), 1.f);
}

}  // namespace
