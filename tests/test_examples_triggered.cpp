// The example patches of mote.strike~ and mote.gate~, rendered by the built
// `mote`: grains sound where the patch puts them, for as long as it asks,
// with silence between, and what the patch prints is there.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "mote_cli.h"

namespace {

namespace fs = std::filesystem;

using motetest::read_sound;
using motetest::Sound;

// A grain of the patch: its first sample and its length in samples.
struct Grain {
    size_t first, samples;
};

// Samples of `v` that are not 0 outside every grain.
size_t noise_between(const std::vector<float>& v, const std::vector<Grain>& grains) {
    size_t n = 0;
    for (size_t k = 0; k < v.size(); ++k) {
        bool inside = false;
        for (const Grain& g : grains) inside = inside || (k >= g.first && k < g.first + g.samples);
        if (!inside && v[k] != 0.f) ++n;
    }
    return n;
}

double rms(const std::vector<float>& v, const Grain& g) {
    double sum = 0;
    for (size_t k = g.first; k < g.first + g.samples && k < v.size(); ++k) sum += double(v[k]) * double(v[k]);
    return std::sqrt(sum / double(g.samples));
}

// Samples of a grain of `ms` at `rate`: the integer part of ms × rate / 1000, plus one.
size_t grain_samples(int ms, int rate) { return size_t(int64_t(ms) * rate / 1000) + 1; }

class TriggeredExamples : public motetest::ScratchTest {
protected:
    // Renders examples/<name>.mote into the temporary folder.
    motetest::Outcome render(const std::string& name) const {
        return motetest::run_mote({"render", MOTE_SOURCE_DIR "/examples/" + name + ".mote", "-o", out().string()});
    }

    fs::path out() const { return dir_ / "out.wav"; }

    static size_t count(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
};

TEST_F(TriggeredExamples, StrikePlaysOneGrainPerBangThatFindsNoneSounding) {
    const motetest::Outcome r = render("strike/strike");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string& printed = r.out;
    const Sound s = read_sound(out());
    ASSERT_EQ(s.rate, 44100);
    ASSERT_EQ(s.channels, 2);
    ASSERT_EQ(s.channel[0].size(), 88200u);
    // The bangs that find the object idle, with the length then set. A bang
    // at T ms reaches the object before the first block that starts at or
    // after T, and its grain starts on that block's first sample.
    struct Bang {
        int ms, lengthMs;
    };
    const Bang bangs[] = {{0, 120}, {250, 120}, {500, 120}, {800, 250}, {1200, 250}, {1500, 60}, {1600, 60}, {1700, 60}};
    std::vector<Grain> grains;
    for (const Bang& b : bangs) {
        const int64_t block = (int64_t(b.ms) * 44100 + 63999) / 64000;
        grains.push_back(Grain{size_t(block * 64), grain_samples(b.lengthMs, 44100)});
    }
    EXPECT_EQ(noise_between(s.channel[0], grains), 0u);
    for (const Grain& g : grains) EXPECT_GT(rms(s.channel[0], g), 0.01) << "grain at " << g.first;
    EXPECT_EQ(s.channel[1], s.channel[0]);
    // The bangs at 300 and 1000 ms found a grain sounding.
    EXPECT_EQ(count(printed, " s 1 bang\n"), 2u) << printed;
}

TEST_F(TriggeredExamples, GateStartsGrainsOnThePulseSamplesAndPassesTheRestOn) {
    const motetest::Outcome r = render("gate/gate");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string& printed = r.out;
    const Sound s = read_sound(out());
    const Sound trigger = read_sound(fs::path(MOTE_SOURCE_DIR) / "examples/sounds/pulses.wav");
    ASSERT_EQ(s.rate, 22050);
    ASSERT_EQ(s.channels, 2);
    ASSERT_EQ(trigger.channels, 1);
    // The grains' lengths in the order the patch sets them.
    const int lengthsMs[] = {60, 60, 60, 60, 60, 60, 150};
    std::vector<Grain> grains;
    std::vector<float> passed(s.channel[1].size(), 0.f);
    const std::vector<float>& pulse = trigger.channel[0];
    for (size_t k = 0; k < pulse.size(); ++k) {
        if (!(pulse[k] == 1.f && (k == 0 || pulse[k - 1] == 0.f))) continue;
        if (!grains.empty() && k < grains.back().first + grains.back().samples) {
            passed[k] = 1.f;
            continue;
        }
        ASSERT_LT(grains.size(), std::size(lengthsMs));
        grains.push_back(Grain{k, grain_samples(lengthsMs[grains.size()], 22050)});
    }
    ASSERT_EQ(grains.size(), std::size(lengthsMs));
    EXPECT_EQ(noise_between(s.channel[0], grains), 0u);
    for (const Grain& g : grains) {
        EXPECT_GT(rms(s.channel[0], g), 0.01) << "grain at " << g.first;
        EXPECT_EQ(s.channel[0][g.first], 0.f) << "the window's first frame is 0";
        EXPECT_NE(s.channel[0][g.first + 1], 0.f) << "grain at " << g.first;
    }
    EXPECT_EQ(s.channel[1], passed);
    EXPECT_EQ(count(printed, " g 2 offset "), grains.size()) << printed;
    EXPECT_EQ(count(printed, " g 2 dur 60.\n"), grains.size() - 1) << printed;
    EXPECT_EQ(count(printed, " g 2 dur 150.\n"), 1u) << printed;
    EXPECT_EQ(count(printed, " g 2 pscale 1.5\n"), 1u) << printed;
}

TEST_F(TriggeredExamples, ClickfanRhythmPlaysThreeVoicesInTurnPannedApart) {
    const motetest::Outcome r = render("gate/rhythm");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const Sound s = read_sound(out());
    ASSERT_EQ(s.rate, 44100);
    ASSERT_EQ(s.channels, 2);
    const std::vector<float>& left = s.channel[0];
    const std::vector<float>& right = s.channel[1];
    // Sounding stretches, each begun after at least 300 quiet samples.
    struct Run {
        size_t first, last;
        double left, right;
    };
    std::vector<Run> runs;
    size_t quiet = SIZE_MAX;
    for (size_t k = 0; k < left.size(); ++k) {
        if (std::fabs(left[k]) <= 1e-4f && std::fabs(right[k]) <= 1e-4f) {
            if (quiet != SIZE_MAX) ++quiet;
            continue;
        }
        if (quiet >= 300) runs.push_back(Run{k, k, 0, 0});
        runs.back().last = k;
        runs.back().left += double(left[k]) * left[k];
        runs.back().right += double(right[k]) * right[k];
        quiet = 0;
    }
    // Train j rises when its phase, starting at 1 + j/3 and falling by one
    // per 300 ms beat, reaches the width 0.1: at (0.9 + j/3 + beat) × 13230
    // samples; the 90 ms grains (3970 samples) of the three never meet.
    const double beat = 0.3 * 44100;
    ASSERT_EQ(runs.size(), 28u);
    for (size_t i = 0; i < runs.size(); ++i) {
        const size_t voice = i % 3;
        const double rise = (0.9 + double(voice) / 3 + double(i / 3)) * beat;
        SCOPED_TRACE("grain " + std::to_string(i));
        // The Hann window keeps a grain's first samples below the threshold.
        EXPECT_GE(double(runs[i].first), rise - 2);
        EXPECT_LE(double(runs[i].first), rise + 250);
        EXPECT_LE(runs[i].last - runs[i].first + 1, 3970u);
        if (i + 1 < runs.size()) {
            EXPECT_GE(runs[i].last - runs[i].first + 1, 3500u);
        }
        switch (voice) {
            case 0: EXPECT_LE(runs[i].right, 1e-6 * runs[i].left) << "the low voice is hard left"; break;
            case 1: EXPECT_NEAR(runs[i].left / runs[i].right, 0.997, 0.003) << "the middle voice is centred"; break;
            default: EXPECT_LE(runs[i].left, 1e-6 * runs[i].right) << "the high voice is hard right"; break;
        }
    }
}

TEST_F(TriggeredExamples, TheCloudsSixteenVoicesSoundInBothEarsThroughout) {
    const motetest::Outcome r = render("gate/cloud");
    ASSERT_EQ(r.status, 0) << r.err;
    const Sound w = read_sound(out());
    ASSERT_TRUE(w.ok);
    ASSERT_EQ(w.channels, 2);
    ASSERT_EQ(w.frames, 6 * 44100);
    EXPECT_LT(w.peak(), 1.f);
    // Sixteen click trains of 83 to 157 ms: every tenth of a second of either ear holds grains.
    for (int ch = 0; ch < 2; ++ch)
        for (int64_t from = 4410; from + 4410 <= w.frames; from += 4410) {
            float loudest = 0;
            for (int64_t i = from; i < from + 4410; ++i) loudest = std::max(loudest, std::fabs(w.at(i, ch)));
            EXPECT_GT(loudest, 0.02f) << "channel " << ch << " from frame " << from;
        }
}

}  // namespace
