// What `mote render` writes and says: the sound formats people deliver (by
// extension or --format) and their sample sizes, dither on 16 bits, levels
// and clipping in the summary line, --gain and --normalize, --strict and
// --times, and the picture as PNG, PDF or SVG.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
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

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Joins the arguments into one label for SCOPED_TRACE, so a failure inside a table loop tells
// which row it came from.
std::string shown(const std::vector<std::string>& args) {
    std::string s;
    for (const auto& a : args) s += a + " ";
    return s;
}

// The summary line: the last line on standard error.
std::string summary(const Outcome& r) {
    // Works on a copy without its final line end, so that rfind below stops at the line end before
    // the last line. For "a\nb\n" that leaves "a\nb" and returns "b".
    std::string e = r.err;
    if (!e.empty() && e.back() == '\n') e.pop_back();
    // With a single line there is no line end to find: rfind gives npos, npos + 1 wraps to 0, and
    // the whole text is returned. Empty input gives an empty string the same way.
    return e.substr(e.rfind('\n') + 1);
}

// What follows the times in the summary line.
std::string levels_part(const Outcome& r) {
    std::string s = summary(r);
    size_t at = s.find("real time)");
    // "real time)" is 10 characters long, so the result starts right behind the bracket, at the ";
    // peaks ..." that the cases compare. Without the marker the whole line comes back, and a
    // failed comparison then shows what was said instead.
    return at == std::string::npos ? s : s.substr(at + 10);
}

// Two channels at 8 kHz for 100 ms: 0.25 and -0.5.
const char* const kTwo = "samplerate 8000\nduration 100\nobject a sig~ 0.25\nobject b sig~ -0.5\nout 1 a 0\nout 2 b 0\n";

// What the format cases share: each writes its patch to the scratch folder, runs the program on it
// and looks at the exit status, both streams and the files left in the folder.
class RenderFormats : public motetest::ScratchTest {
protected:
    // A render still running after a minute has hung: it is killed and fails its case.
    Outcome mote(std::vector<std::string> args) const { return motetest::run_mote(args, {{}, {}, 60}); }
    // Renders `patch` with `args` after "render PATCH".
    Outcome render(const std::string& patch, std::vector<std::string> args) const {
        // The name is fixed, and the cases count on it: folder listings name p.mote, error lines
        // carry its path, and the default output name p.flac is derived from it. A second render
        // in the same case overwrites the patch.
        const fs::path p = write("p.mote", patch);
        // The command and the patch go in front, so a case's table holds only what follows them.
        args.insert(args.begin(), {"render", p.string()});
        return mote(args);
    }
};

// ---- formats and sample sizes ------------------------------------------------------

TEST_F(RenderFormats, TheFormatFollowsTheExtensionOrFormatAndTheSamplesReadBack) {
    struct Case {
        std::vector<std::string> args;  // after the patch; OUT stands for the output's path
        const char* file;               // the output's name in the folder
        int format;                     // as libsndfile reads it back
        double step;                    // the largest error of a sample read back
    };
    // One step of a 16-bit and of a 24-bit sample, with full scale at 1. Rounding to the nearest
    // code errs by at most half a step, hence the halves in the table. Float rows allow 0, because
    // 0.25 and -0.5 are exact in binary. The 16-bit rows turn dither off, since its noise would go
    // past half a step.
    const double lsb16 = 1.0 / 32768, lsb24 = 1.0 / 8388608;
    const Case cases[] = {
        {{"-o", "OUT"}, "x.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 0},
        {{"-o", "OUT", "--bits", "16", "--no-dither"}, "x.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, lsb16 / 2},
        {{"-o", "OUT", "--bits", "24"}, "x.wav", SF_FORMAT_WAVEX | SF_FORMAT_PCM_24, lsb24 / 2},
        {{"-o", "OUT", "--bits", "32"}, "x.wav", SF_FORMAT_WAVEX | SF_FORMAT_PCM_32, 1e-9},
        {{"-o", "OUT"}, "x.aif", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, lsb24 / 2},
        {{"-o", "OUT", "--bits", "16", "--no-dither"}, "x.AIFF", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, lsb16 / 2},
        {{"-o", "OUT"}, "x.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, lsb24 / 2},
        {{"-o", "OUT", "--bits", "16", "--no-dither"}, "x.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, lsb16 / 2},
        {{"-o", "OUT"}, "x.caf", SF_FORMAT_CAF | SF_FORMAT_FLOAT, 0},
        {{"-o", "OUT"}, "x.w64", SF_FORMAT_W64 | SF_FORMAT_FLOAT, 0},
        {{"-o", "OUT"}, "x.rf64", SF_FORMAT_RF64 | SF_FORMAT_FLOAT, 0},
        {{"-o", "OUT"}, "x.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, -1},
        {{"-o", "OUT", "--format", "flac"}, "noextension", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, lsb24 / 2},
        {{"-o", "OUT", "--format", "AIFF"}, "named.wav", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, lsb24 / 2},
        {{"--format", "flac"}, "p.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, lsb24 / 2},  // the default name
    };
    for (const Case& c : cases) {
        // The table is const, so the placeholder is replaced in a copy. The row without OUT gives
        // no output path at all and checks that the sound lands beside the patch as p.flac.
        std::vector<std::string> args = c.args;
        for (auto& a : args)
            if (a == "OUT") a = path(c.file).string();
        SCOPED_TRACE(shown(args));
        Outcome r = render(kTwo, args);
        // A fatal check: it ends the whole test and not just this row, since nothing after it
        // makes sense without a finished render.
        ASSERT_EQ(r.status, 0) << r.err;
        Sound s = read_sound(path(c.file));
        ASSERT_TRUE(s.ok);
        EXPECT_EQ(s.format, c.format) << std::hex << s.format;
        EXPECT_EQ(s.rate, 8000);
        EXPECT_EQ(s.channels, 2);
        // 8000 frames a second for 100 ms are 800 frames, so 799 below is the last valid index.
        EXPECT_EQ(s.frames, 800);
        // A negative step marks Vorbis, which is lossy: its format, rate and length are checked
        // but not its sample values.
        if (c.step >= 0) {
            // The first, a middle and the last frame: a sound shifted, cut short or padded with
            // zeros would show at one of the ends.
            for (int64_t k : {int64_t(0), int64_t(400), int64_t(799)}) {
                EXPECT_NEAR(s.at(k, 0), 0.25, c.step) << k;
                EXPECT_NEAR(s.at(k, 1), -0.5, c.step) << k;
            }
        }
        // The exact set of names, so a leftover working file or an output under another name fails
        // the row as well.
        EXPECT_EQ(files(), std::set<std::string>({"p.mote", c.file}));
        // Several rows share a name such as x.wav. Removing the file keeps one row's output from
        // being read as the next one's and keeps the folder listing exact.
        fs::remove(path(c.file));
    }
}

TEST_F(RenderFormats, AStreamGetsTheFormatsThatCanBeStreamed) {
    struct Case {
        std::vector<std::string> args;
        const char* magic;  // how the stream starts
        int format;
    };
    const Case cases[] = {
        {{"-o", "-"}, "RIFF", SF_FORMAT_WAV | SF_FORMAT_FLOAT},
        {{"-o", "-", "--format", "flac"}, "fLaC", SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
        {{"-o", "-", "--format", "wav", "--bits", "24"}, "RIFF", SF_FORMAT_WAVEX | SF_FORMAT_PCM_24},
        {{"-o", "-", "--format", "ogg"}, "OggS", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(shown(c.args));
        Outcome r = render(kTwo, c.args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.substr(0, 4), c.magic);
        // The stream is saved under an extension that names none of these formats, so the format
        // read back comes from the bytes themselves.
        const fs::path kept = write("stream.snd", r.out);
        Sound s = read_sound(kept);
        EXPECT_EQ(s.format, c.format) << std::hex << s.format;
        EXPECT_EQ(s.frames, 800);
    }
}

TEST_F(RenderFormats, WhatCannotBeWrittenIsRefusedBeforeAnything) {
    // It names no sample rate, so the render runs at the default of 44100 Hz, the rate the Opus
    // row expects in its message.
    const std::string at44k = "duration 100\nobject a sig~ 0.25\nout 1 a 0\n";
    struct Case {
        const char* patch;
        std::vector<std::string> args;
        const char* error;
    };
    // In these messages "X/" stands for the scratch folder. The size in the last row follows from
    // its patch: 2e9 ms at 1000 Hz are 2e9 frames, one channel of 24 bits takes 3 bytes a frame,
    // and 6e9 bytes divided by 2^30 are 5.59 GiB.
    const Case cases[] = {
        {kTwo, {"-o", "x.xyz"}, "cannot tell the format of X/x.xyz from its extension .xyz; name one with --format"},
        {kTwo, {"-o", "noext"}, "cannot tell the format of X/noext from its name, which has no extension"},
        {kTwo, {"-o", "x.wav", "--format", "nosuch"}, "--format nosuch is not a format mote writes (mote writes wav,"},
        {kTwo, {"-o", "x.wav", "--bits", "12"}, "--bits takes 16, 24, 32 or float, not 12"},
        {kTwo, {"-o", "x.flac", "--bits", "32"}, "FLAC cannot hold 32-bit samples; it takes --bits 16 or 24"},
        {kTwo, {"-o", "x.flac", "--bits", "float"}, "FLAC cannot hold float samples"},
        {kTwo, {"-o", "x.ogg", "--bits", "16"}, "Ogg Vorbis has no sample size to choose with --bits"},
        {kTwo, {"-o", "-", "--format", "aiff"}, "AIFF cannot be written through to -, which is not a plain file"},
        {at44k.c_str(), {"-o", "x.opus"}, "libsndfile cannot write Opus with 1 channel at 44100 Hz"},
        {kTwo, {"-o", "x.wav", "--gain", "loud"}, "--gain takes a number of dB, not loud"},
        {kTwo, {"-o", "x.wav", "--gain", "nan"}, "--gain takes a number of dB, not nan"},
        {kTwo, {"-o", "x.wav", "--gain", "0x10"}, "--gain takes a number of dB, not 0x10"},  // decimal only
        {kTwo, {"-o", "x.wav", "--gain", " 6"}, "--gain takes a number of dB, not  6"},
        // 10^(771/20) is past the largest float: every sample would be infinite.
        {kTwo, {"-o", "x.wav", "--gain", "771"}, "--gain 771 is more than a float sample can be scaled by (about 770.6 dB)"},
        // A value that starts with '-' but is no option.
        {kTwo, {"-o", "x.wav", "--normalize", "-inf"}, "--normalize takes a peak level in dBFS, 0 or below, not -inf"},
        {kTwo, {"-o", "x.wav", "--normalize", "-nan"}, "--normalize takes a peak level in dBFS, 0 or below, not -nan"},
        // Vorbis takes up to 192 kHz and 255 channels; its encoder says so only when the first samples come.
        {"samplerate 384000\nduration 10\nobject a sig~ 0.25\nout 1 a 0\n",
         {"-o", "x.ogg"},
         "libsndfile cannot write Ogg Vorbis with 1 channel at 384000 Hz (the encoder refuses them)"},
        {"samplerate 48000\nduration 10\nobject a sig~ 0.25\nout 256 a 0\n",
         {"-o", "x.oga"},
         "libsndfile cannot write Ogg Vorbis with 256 channels at 48000 Hz (the encoder refuses them)"},
        {kTwo, {"-o", "x.wav", "--normalize", "3"}, "--normalize takes a peak level in dBFS, 0 or below, not 3"},
        {kTwo, {"-o", "x.wav", "--gain", "-3", "--normalize"}, "--gain and --normalize cannot be used together"},
        {kTwo, {"-o", "x.wav", "--plot", "x.jpg"}, "the picture X/x.jpg must be named .png, .pdf or .svg"},
        // Two billion 24-bit frames: refused at once, with nothing rendered.
        {"samplerate 1000\nduration 2e9\nobject a sig~ 0.25\nout 1 a 0\n",
         {"-o", "x.aif"},
         "a render of 5.59 GiB is too long for AIFF, whose sizes stop at 4 GiB; write wav (RF64 past 4 GiB), w64, caf "
         "or flac"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        // An argument with a dot in it, or the name noext, is taken as a file name and moved into
        // the scratch folder. A new row with a decimal number such as 0.5 would be turned into a
        // path here too, so this table keeps its values free of dots.
        for (auto& a : args)
            if (a.find('.') != std::string::npos || a == "noext") a = path(a).string();
        SCOPED_TRACE(shown(args));
        Outcome r = render(c.patch, args);
        // Status 2 is the answer to a request that is refused up front. A render that starts and
        // then fails, as with --strict below, ends with 1.
        EXPECT_EQ(r.status, 2);
        std::string error = c.error;
        // Only the first "X/" is replaced, which is enough as no message in the table holds more
        // than one.
        if (auto at = error.find("X/"); at != std::string::npos) error.replace(at, 2, dir_.string() + "/");
        // Looks for a part of the text, because some messages go on after what the table gives,
        // such as the list of formats mote writes.
        EXPECT_TRUE(contains(r.err, "mote render: " + error)) << r.err;
        EXPECT_EQ(r.out, "");
        // Only the patch is there: the refusal came before an output file was made, even an empty
        // one.
        EXPECT_EQ(files(), std::set<std::string>({"p.mote"}));
    }
}

// ---- dither and clipping ------------------------------------------------------------

std::vector<int> codes16(const Sound& s, int c) {
    std::vector<int> v;
    // Undoes the scaling to floats: a code of -1 is read back as -1/32768 and becomes -1 again.
    // The rounding only removes floating-point residue.
    for (float x : s.channel[size_t(c)]) v.push_back(int(std::lround(double(x) * 32768)));
    return v;
}

TEST_F(RenderFormats, SixteenBitsGetTriangularDitherThatKeepsTheAverageAndSilenceSilent) {
    // A level of 0.3 of the smallest step: without dither every sample rounds to 0.
    const float level = float(0.3 / 32768);
    char text[32];
    // Nine significant digits are enough to bring a float back unchanged, so the patch plays the
    // very value in level that the 24-bit check below computes with.
    std::snprintf(text, sizeof text, "%.9g", double(level));
    const std::string patch =
        std::string("samplerate 8000\nduration 2000\nobject a sig~ ") + text + "\nobject z sig~ 0\nout 1 a 0\nout 2 z 0\n";
    Outcome r = render(patch, {"-o", path("d.wav").string(), "--bits", "16"});
    ASSERT_EQ(r.status, 0) << r.err;
    Sound dithered = read_sound(path("d.wav"));
    r = render(patch, {"-o", path("n.wav").string(), "--bits", "16", "--no-dither"});
    ASSERT_EQ(r.status, 0) << r.err;
    Sound plain = read_sound(path("n.wav"));
    // A 24-bit step is 256 times finer than a 16-bit one, so the same level is 0.3 * 256 = 76.8
    // steps and rounds to code 77 in each sample.
    r = render(patch, {"-o", path("d24.wav").string(), "--bits", "24"});
    ASSERT_EQ(r.status, 0) << r.err;
    Sound wide = read_sound(path("d24.wav"));

    std::vector<int> d = codes16(dithered, 0);
    std::map<int, int> seen;
    double sum = 0;
    for (int v : d) {
        ++seen[v];
        sum += v;
    }
    // Triangular noise of one step either way around 0.3 lands on -1, 0 or 1, averaging 0.3.
    EXPECT_EQ(seen.size(), 3u);
    // With noise of density 1 - |n| between -1 and 1, a level of 0.3 rounds to 1 when n is above
    // 0.2, a chance of 0.8 * 0.8 / 2 = 0.32, and to -1 when n is below -0.8, a chance of 0.02. The
    // average is 0.32 - 0.02 = 0.3. Of the 16000 samples about 320 are -1, so all three codes are
    // sure to turn up.
    EXPECT_TRUE(seen.count(-1) && seen.count(0) && seen.count(1));
    // The codes spread by about half a step around their average, so the average of 16000 of them
    // strays by about 0.004. The allowance of 0.03 is wide against that, yet far from the 0 that
    // plain rounding gives.
    EXPECT_NEAR(sum / double(d.size()), 0.3, 0.03);
    for (int v : codes16(plain, 0)) ASSERT_EQ(v, 0);
    for (int v : codes16(dithered, 1)) ASSERT_EQ(v, 0) << "digital silence gets no dither";
    // 24 bits are rounded as they are.
    for (float x : wide.channel[0]) ASSERT_EQ(std::lround(double(x) * 8388608), std::lround(double(level) * 8388608));
    // The same patch, the same bytes.
    render(patch, {"-o", path("d2.wav").string(), "--bits", "16"});
    // This holds only if the dither noise is the same in each run. The comparison sits inside
    // EXPECT_TRUE so that a failure does not print two whole sound files.
    EXPECT_TRUE(slurp(path("d.wav")) == slurp(path("d2.wav")));
}

TEST_F(RenderFormats, TheSummaryGivesPeaksOversClipsAndNonFiniteSamples) {
    struct Case {
        const char* patch;
        std::vector<std::string> args;
        const char* levels;
        // Its length is also the number of channels the file must have.
        std::vector<float> first;  // the first frame read back
        double within = 1e-6;      // how near the first frame must be
    };
    const std::string two = "samplerate 8000\nduration 100\n";
    // 20 * log10(1.5) is +3.5 dB and 20 * log10(0.25) is -12.0 dB. At 16 bits 1.5 would be code
    // 49152, past the largest code 32767, so all 800 samples of the first channel clip while the
    // second is untouched.
    const std::string over = two + "object a sig~ 1.5\nobject b sig~ -0.25\nout 1 a 0\nout 2 b 0\n";
    // The codes are not symmetric: -1 is exactly -32768, but +1 would be 32768, one past the
    // largest code, and is stored as 32767.
    const std::string full = two + "object a sig~ 1\nobject b sig~ -1\nout 1 a 0\nout 2 b 0\n";
    // 3e38 times 10 is infinite; infinity less infinity is not a number.
    const std::string bad = two + "object a sig~ 3e38\nobject m *~ 10\nobject n -~\nconnect a 0 m 0\nconnect m 0 n 0\n"
                                  "connect m 0 n 1\nobject q sig~ 0.5\nout 1 m 0\nout 2 n 0\nout 3 q 0\n";
    // Levels are those after the gain: 0.5 at -6.0206 dB is 0.25, shown as -12.0. With 770 dB the
    // factor is 10^38.5, about 3.2e38, and twice that exceeds the largest float, about 3.4e38.
    // Samples that are not finite stay out of the peak, so a channel made only of them shows -inf.
    const Case cases[] = {
        {over.c_str(), {}, "; peaks +3.5, -12.0 dBFS; ch1: 800 samples over 0 dBFS", {1.5f, -0.25f}},
        {over.c_str(),
         {"--bits", "16", "--no-dither"},
         "; peaks +3.5, -12.0 dBFS; ch1: 800 samples over 0 dBFS; 800 samples clipped to 16 bits",
         {32767.f / 32768, -0.25f}},
        {over.c_str(), {"--bits", "24"}, "; peaks +3.5, -12.0 dBFS; ch1: 800 samples over 0 dBFS; 800 samples clipped to 24 bits",
         {8388607.f / 8388608, -0.25f}},
        // Full scale itself is no clip: +1 takes the largest code.
        {full.c_str(), {"--bits", "16", "--no-dither"}, "; peaks 0.0, 0.0 dBFS", {32767.f / 32768, -1.f}},
        // Nor is it when the dither takes it past the codes.
        {full.c_str(), {"--bits", "16"}, "; peaks 0.0, 0.0 dBFS", {32767.f / 32768, -1.f}, 1.0 / 32768},
        {bad.c_str(), {},
         "; peaks -inf, -inf, -6.0 dBFS; ch1: 800 samples not finite, written as 0; ch2: 800 samples not finite, written as 0",
         {0.f, 0.f, 0.5f}},
        // Seven frames of two channels: the levels are measured four samples at a time and the last two alone.
        {"samplerate 1000\nduration 7\nobject a sig~ 1.5\nobject b sig~ 3e38\nobject m *~ 10\nconnect b 0 m 0\n"
         "out 1 a 0\nout 2 m 0\n",
         {},
         "; peaks +3.5, -inf dBFS; ch1: 7 samples over 0 dBFS; ch2: 7 samples not finite, written as 0",
         {1.5f, 0.f}},
        // The gain makes them: 2 times 10^(770/20) is past the largest float.
        {"samplerate 8000\nduration 100\nobject a sig~ 2\nobject q sig~ 0\nout 1 a 0\nout 2 q 0\n",
         {"--gain", "770"},
         "; peaks -inf, -inf dBFS; ch1: 800 samples not finite, written as 0; gain +770.0 dB",
         {0.f, 0.f}},
        {"samplerate 8000\nduration 100\nobject a sig~ 0.5\nout 1 a 0\n", {"--gain", "-6.0206"}, "; peak -12.0 dBFS; gain -6.0 dB",
         {0.25f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(shown(c.args));
        std::vector<std::string> args{"-o", path("x.wav").string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Outcome r = render(c.patch, args);
        ASSERT_EQ(r.status, 0) << r.err;
        // The whole tail is compared, so the order of its parts counts too: peaks, then each
        // channel's troubles, then clipping or gain. It also shows that nothing is reported beyond
        // what the row expects.
        EXPECT_EQ(levels_part(r), c.levels);
        Sound s = read_sound(path("x.wav"));
        // Must hold before the loop below, which asks for one sample of each expected channel.
        ASSERT_EQ(size_t(s.channels), c.first.size());
        for (size_t ch = 0; ch < c.first.size(); ++ch) EXPECT_NEAR(s.at(0, int(ch)), c.first[ch], c.within) << ch;
    }
}

// ---- normalizing ----------------------------------------------------------------------

TEST_F(RenderFormats, NormalizeBringsThePeakToItsLevelInASecondPass) {
    const std::string patch = "samplerate 8000\nduration 100\nobject a sig~ 1.5\nobject b sig~ -0.3\nout 1 a 0\nout 2 b 0\n";
    struct Case {
        std::vector<std::string> args;
        double peakDb;
        const char* said;
    };
    // One gain serves all channels, set by the loudest. The peak of 1.5 is +3.52 dB, so reaching
    // -1 takes -4.52 dB. The other channel is 0.3 / 1.5 = 0.2 of the peak, or 13.98 dB lower, and
    // ends at -14.98, shown as -15.0.
    const Case cases[] = {
        {{"--normalize"}, -1, "; peaks -1.0, -15.0 dBFS; normalized by -4.5 dB"},
        {{"--normalize", "-6", "--bits", "24"}, -6, "; peaks -6.0, -20.0 dBFS; normalized by -9.5 dB"},
        {{"--normalize=0", "--bits", "16", "--no-dither"}, 0, "; peaks 0.0, -14.0 dBFS; normalized by -3.5 dB"},
        // A level that starts with '-' and no digit is the option's, not one of its own.
        {{"--normalize", "-.5"}, -0.5, "; peaks -0.5, -14.5 dBFS; normalized by -4.0 dB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(shown(c.args));
        std::vector<std::string> args{"-o", path("n.wav").string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Outcome r = render(patch, args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(levels_part(r), c.said);
        Sound s = read_sound(path("n.wav"));
        // From decibels back to an amplitude: -6 gives 0.501 and 0 gives 1.
        const double want = std::pow(10.0, c.peakDb / 20);
        // One 16-bit step is allowed because of the row at 0 dBFS, where the peak of 1 is stored
        // as 32767/32768, exactly one step short.
        EXPECT_NEAR(s.at(400, 0), want, 1.0 / 32768);
        // The quieter channel keeps its sign and its ratio to the peak, so the balance between
        // channels survives.
        EXPECT_NEAR(s.at(400, 1), -0.3 / 1.5 * want, 1.0 / 32768);
        EXPECT_EQ(files(), std::set<std::string>({"p.mote", "n.wav"})) << "the first pass leaves nothing behind";
    }
    // Silence stays silence; a stream gets what a file gets.
    Outcome r = render("samplerate 8000\nduration 100\nobject a sig~ 0\nout 1 a 0\n", {"-o", path("s.wav").string(), "--normalize"});
    ASSERT_EQ(r.status, 0) << r.err;
    // No gain can bring a peak of 0 up to a level, so silence is a success with its own remark and
    // not an error.
    EXPECT_EQ(levels_part(r), "; peak -inf dBFS; silent, so not normalized");
    r = render(patch, {"-o", "-", "--normalize"});
    ASSERT_EQ(r.status, 0) << r.err;
    render(patch, {"-o", path("n.wav").string(), "--normalize"});
    EXPECT_TRUE(r.out == slurp(path("n.wav")));
}

// A normalized render goes through a file, not memory: a render ten times as
// long takes no more memory.
TEST_F(RenderFormats, NormalizingKeepsMemoryFlat) {
    // The two peaks are subtracted, so what the program needs at any length cancels out. The extra
    // 54 seconds are about 38 MB of float samples, far over the 8 MB allowed, so holding the sound
    // in memory would fail the case.
    long rss[2];
    int i = 0;
    for (int seconds : {6, 60}) {
        const std::string patch = "samplerate 44100\nduration " + std::to_string(seconds * 1000) +
                                  "\nobject a sig~ 0.5\nout 1 a 0\nout 2 a 0\nout 3 a 0\nout 4 a 0\n";
        Outcome r = render(patch, {"-o", path("long.wav").string(), "--normalize", "-q"});
        ASSERT_EQ(r.status, 0) << r.err;
        rss[i++] = r.peakRssKb;
    }
    // Sixty seconds of four float channels are 42 MB.
    EXPECT_LT(rss[1] - rss[0], 8 * 1024) << rss[0] << " kB then " << rss[1] << " kB";
}

// ---- errors said out loud ------------------------------------------------------------

TEST_F(RenderFormats, StrictTurnsErrorLinesIntoAFailureThatWritesNothing) {
    const std::string patch = "samplerate 8000\nduration 100\nobject f mote.flow~ nosuch nowin\nout 1 f 0\n";
    // The object is on the patch's third line, hence ":3:". It names two buffers and neither
    // exists, so it makes two error lines that differ only in their ends.
    const std::string head = "error: " + path("p.mote").string() + ":3: f (mote.flow~) at 0 ms: mote.flow~: ";
    const std::string lines = head + "no buffer~ * nosuch * found\n" + head + "no buffer~ > nowin < found\n";
    write("x.wav", "old");
    Outcome r = render(patch, {"-o", path("x.wav").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, lines);
    // Without --strict the complaints are just counted: the render succeeds and replaces the old
    // file.
    EXPECT_EQ(levels_part(r), "; peak -inf dBFS; 2 complaints");
    EXPECT_NE(slurp(path("x.wav")), "old");

    // The render above replaced the file, so the old contents are put back for the strict runs to
    // leave alone.
    write("x.wav", "old");
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-o", path("x.wav").string(), "--strict"},
                                                std::vector<std::string>{"-o", "-", "--strict"}}) {
        SCOPED_TRACE(shown(args));
        r = render(patch, args);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, "mote render: 2 complaints with --strict")) << r.err;
        EXPECT_EQ(slurp(path("x.wav")), "old");
        EXPECT_EQ(files(), std::set<std::string>({"p.mote", "x.wav"}));
    }
    // Here r is the last run of the loop, the one with "-o -". Its output can only be empty if the
    // sound is held back until the whole render is known to have no complaints.
    EXPECT_EQ(r.out, "") << "nothing of the sound reaches a stream";
    // With standard output reserved for the sound, the error lines go to standard error, ahead of
    // the final message about --strict.
    EXPECT_EQ(r.err.substr(0, lines.size()), lines);
}

TEST_F(RenderFormats, TimesPutsTheLogicalTimeBeforeEachConsoleLine) {
    const std::string patch =
        "samplerate 1000\nblocksize 10\nduration 100\nbuffer w window hann 64\nobject f mote.flow~ nosuch w\n"
        "out 1 f 0\nobject l spill 7\nprint l 0\nat 30 l 0 bang\nat 50 f 0 getinfo\n";
    Outcome r = render(patch, {"-o", path("x.wav").string(), "--times", "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> l = r.lines();
    // Fatal, so that the indexing below stays inside the list.
    ASSERT_GE(l.size(), 4u) << r.out;
    EXPECT_EQ(l[0], "0 Kitbag list objects: spill, Kgather, Kstash (loaded first: spill)");
    EXPECT_EQ(l[1], "0 error: " + path("p.mote").string() + ":5: f (mote.flow~) at 0 ms: mote.flow~: no buffer~ * nosuch * found");
    EXPECT_EQ(l[2], "30 l 0 int 7") << "print lines carry their time already";
    // The line end in front of 50 makes sure that the time opens a line and is not found in the
    // middle of one.
    EXPECT_TRUE(contains(r.out, "\n50 mote.flow~ object by")) << r.out;
}

// ---- the picture's formats --------------------------------------------------------------

TEST_F(RenderFormats, ThePictureIsWrittenInTheFormatItsNameSays) {
    struct Case {
        const char* name;
        // A std::string, so that its size tells how many bytes of the file to compare.
        std::string magic;
    };
    // In "\x89PNG" the escape ends by itself after 89, since P is not a hexadecimal digit.
    const Case cases[] = {
        {"x.png", "\x89PNG"},
        {"x.pdf", "%PDF"},
        {"x.svg", "<?xml"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome r = render(kTwo, {"-o", path("x.wav").string(), "--plot", path(c.name).string(), "-q"});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string first = slurp(path(c.name));
        EXPECT_EQ(first.substr(0, c.magic.size()), c.magic);
        // The opening "<?xml" would fit any XML document, so the SVG element is looked for as
        // well.
        if (std::string(c.name) == "x.svg") {
            EXPECT_TRUE(contains(first, "<svg"));
        }
        // A second render over the same name must give the same bytes, which rules out a time of
        // writing or a random identifier in the picture.
        r = render(kTwo, {"-o", path("x.wav").string(), "--plot", path(c.name).string(), "-q"});
        EXPECT_TRUE(slurp(path(c.name)) == first) << "the same picture every time";
        fs::remove(path(c.name));
    }
    // To a stream, a PNG.
    Outcome r = render(kTwo, {"-o", path("x.wav").string(), "--plot", "-", "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The sound goes to a file in this render, so standard output carries the picture alone, from
    // its first byte.
    EXPECT_EQ(r.out.substr(0, 4), "\x89PNG");
}

}  // namespace
