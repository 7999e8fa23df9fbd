// The mote.sweep~ examples rendered by the built `mote` program: one grain per
// ramp cycle in each channel, faded out where its ramp wraps; the phrase
// stretched four times by overlapping voices.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "mote_cli.h"

namespace fs = std::filesystem;

namespace {

using SweepExample = motetest::ScratchTest;

// The patch's ramps: 4096 samples a cycle, the right one half a cycle ahead.
constexpr int64_t kCycle = 4096;

TEST_F(SweepExample, EachChannelPlaysOneGrainPerRampCycle) {
    const fs::path out = dir_ / "turns.wav";
    const motetest::Outcome r = motetest::run_mote(
        {"render", MOTE_SOURCE_DIR "/examples/sweep/turns.mote", "--path", MOTE_PLUGIN_DIR, "-o", out.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const motetest::Sound w = motetest::read_sound(out);
    ASSERT_TRUE(w.ok);
    ASSERT_EQ(w.channels, 2);
    ASSERT_EQ(w.rate, 48000);
    ASSERT_EQ(w.frames, 4 * 48000);
    const int64_t firstWrap[] = {0, kCycle / 2};
    for (int ch = 0; ch < 2; ++ch) {
        SCOPED_TRACE(ch == 0 ? "left" : "right");
        int cycles = 0;
        for (int64_t wrap = firstWrap[ch]; wrap < w.frames; wrap += kCycle) {
            // Around its wrap a grain ends and the next begins, both at the
            // window's silent ends: a few frames of the Hann window from 0.
            float edge = 0.f;
            for (int64_t k = std::max<int64_t>(0, wrap - 16); k <= std::min(w.frames - 1, wrap + 16); ++k)
                edge = std::max(edge, std::fabs(w.at(k, ch)));
            EXPECT_LT(edge, 1e-3f) << "wrap at " << wrap;
            // In the middle of the cycle the grain sounds.
            if (wrap + kCycle > w.frames) continue;
            float middle = 0.f;
            for (int64_t k = wrap + kCycle / 4; k < wrap + 3 * kCycle / 4; ++k)
                middle = std::max(middle, std::fabs(w.at(k, ch)));
            EXPECT_GT(middle, 0.05f) << "cycle from " << wrap;
            EXPECT_LE(middle, 1.f) << "cycle from " << wrap;
            ++cycles;
        }
        EXPECT_EQ(cycles, 46);
    }
}

// The loudness of `s` (channel 0) over `n` windows of `width` seconds from `from` seconds.
std::vector<double> envelope(const motetest::Sound& s, int n, double width, double from = 0) {
    std::vector<double> e;
    const auto frames = int64_t(width * s.rate), first = int64_t(from * s.rate);
    for (int k = 0; k < n; ++k) {
        double sum = 0;
        for (int64_t i = first + k * frames; i < first + (k + 1) * frames && i < s.frames; ++i)
            sum += double(s.at(i, 0)) * s.at(i, 0);
        e.push_back(std::sqrt(sum / double(frames)));
    }
    return e;
}

TEST_F(SweepExample, TheStretchFollowsThePhraseAtAQuarterOfItsSpeed) {
    const fs::path out = dir_ / "stretch.wav";
    const motetest::Outcome r = motetest::run_mote(
        {"render", MOTE_SOURCE_DIR "/examples/sweep/stretch.mote", "-o", out.string(), "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    const motetest::Sound w = motetest::read_sound(out);
    const motetest::Sound voice = motetest::read_sound(MOTE_SOURCE_DIR "/examples/sounds/voice.wav");
    ASSERT_TRUE(w.ok && voice.ok);
    ASSERT_EQ(w.frames, 44100 * 44 / 10);
    EXPECT_LT(w.peak(), 1.f);
    // 25 ms of the phrase against 100 ms of the stretch, over the phrase's first second. A
    // grain of 4096 samples reads on from where it begins: it is loudest half a grain later.
    const double halfGrain = 2048.0 / 44100;
    const std::vector<double> a = envelope(voice, 40, 0.025, halfGrain), b = envelope(w, 40, 0.1);
    double ma = 0, mb = 0;
    for (size_t k = 0; k < a.size(); ++k) ma += a[k] / double(a.size()), mb += b[k] / double(b.size());
    double ab = 0, aa = 0, bb = 0;
    for (size_t k = 0; k < a.size(); ++k) {
        ab += (a[k] - ma) * (b[k] - mb);
        aa += (a[k] - ma) * (a[k] - ma);
        bb += (b[k] - mb) * (b[k] - mb);
    }
    EXPECT_GT(ab / std::sqrt(aa * bb), 0.9) << "the stretch's loudness follows the phrase's";
}

}  // namespace
