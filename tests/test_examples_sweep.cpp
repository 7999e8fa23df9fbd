// The mote.sweep~ example rendered by the built `mote` program: one grain per
// ramp cycle in each channel, faded out where its ramp wraps.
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

}  // namespace
