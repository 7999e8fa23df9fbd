// The example patches under examples/, rendered with the built `mote`: each
// must render and do what its comments promise: grains read from where the
// patch puts them, ramps and clicks at the patch's rates, a stream panned
// with its ramp, and the list objects printing the lines written out here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "mote_cli.h"

namespace {

namespace fs = std::filesystem;

constexpr double kRate = 44100;
constexpr int kBlock = 64;
constexpr double kPi = 3.14159265358979323846;

using motetest::Outcome;
using motetest::read_sound;
using motetest::Sound;

// The first sample computed after a message at `ms`: messages are delivered
// before the first block that starts at or after their time.
size_t effect_sample(double ms) {
    auto k = int64_t(std::ceil(ms * kRate / (1000.0 * kBlock)));
    while (k > 0 && double(k - 1) * kBlock * 1000.0 / kRate >= ms) --k;
    while (double(k) * kBlock * 1000.0 / kRate < ms) ++k;
    return size_t(k) * kBlock;
}

// A ramp from 0 to 1 as rampfan~ makes it: a single-precision phase moved on
// by a double-precision step, one step per sample, wrapped into [0, 1).
struct RampModel {
    float phase;
    float next(double step) {
        phase -= std::floor(phase);
        float out = phase;
        phase = float(double(phase) + step);
        return out;
    }
};

// Where a frequency set by messages at (ms, hz) stands at each block.
double frequency_at(size_t sample, const std::vector<std::pair<double, double>>& changes) {
    double f = 0;
    const size_t blockStart = sample / kBlock * kBlock;
    for (const auto& [ms, hz] : changes)
        if (effect_sample(ms) <= blockStart) f = double(float(hz));
    return f;
}

class Examples : public motetest::ScratchTest {
protected:
    // Renders examples/<name>.mote into a scratch file and expects it to succeed.
    // One without an `out` asks for no output: it has no sound to write.
    Outcome render(const std::string& name) {
        const std::string patch = MOTE_SOURCE_DIR "/examples/" + name + ".mote";
        std::vector<std::string> args{"render", patch};
        if (std::regex_search(motetest::slurp(patch), std::regex("(^|\n)out "))) args.insert(args.end(), {"-o", wav_path().string()});
        Outcome r = motetest::run_mote(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return r;
    }

    Sound render_wav(const std::string& name) {
        render(name);
        Sound w = read_sound(wav_path());
        EXPECT_EQ(w.rate, 44100);
        return w;
    }

    fs::path wav_path() const { return dir_ / "out.wav"; }
};

// ---- mote.flow~ -----------------------------------------------------------------------

// From `fromMs` on (until the next stretch), the grains of one stream start
// at `begin` ms of the voice, at `pitch`, forwards or backwards.
struct Stretch {
    double fromMs, toMs;
    double begin, pitch;
    bool reverse;
};

struct StreamCase {
    const char* name;
    int channel;
    double grainsPerSecond;
    std::vector<Stretch> stretches;
};

std::vector<float> read_mono(const fs::path& p) {
    Sound s = read_sound(p);
    EXPECT_EQ(s.channels, 1);
    return s.channels > 0 ? s.channel[0] : std::vector<float>();
}

// Linear interpolation; the last frame leads back into the first.
double table_read(const std::vector<float>& t, double pos) {
    const size_t i = size_t(pos);
    size_t j = i + 1;
    if (j >= t.size()) j -= t.size();
    return double(t[i]) + (pos - double(i)) * (double(t[j]) - double(t[i]));
}

TEST_F(Examples, FlowCloudReadsEachGrainFromWhereThePatchPutsIt) {
    const std::vector<float> voice = read_mono(MOTE_SOURCE_DIR "/examples/sounds/voice.wav");
    std::vector<float> hann(1024);
    for (size_t n = 0; n < hann.size(); ++n) hann[n] = float(0.5 - 0.5 * std::cos(2 * kPi * double(n) / 1023));
    const double framesPerMs = double(float(22050.0 * 0.001));  // the voice's rate × 0.001, kept as a float
    const StreamCase streams[] = {
        {"low", 0, 25,
         {{0, 1000, 150, 1, false}, {1000, 2000, 740, 1, false}, {2000, 3000, 740, 0.5, false},
          {3000, 4000, 150, 0.5, true}}},
        {"high", 1, 40,
         {{0, 1000, 160, 1.5, false}, {1000, 2000, 760, 1.5, false}, {2000, 3000, 420, 1.5, false},
          {3000, 4000, 740, 2, true}}},
    };
    Sound w = render_wav("flow/cloud");
    ASSERT_EQ(w.channels, 2);
    ASSERT_EQ(w.frames, 176400);
    for (const StreamCase& s : streams) {
        SCOPED_TRACE(s.name);
        const std::vector<float>& out = w.channel[size_t(s.channel)];
        // The output rate's period as a 32-bit float sets how far the window moves per sample.
        const double srInv = double(float(1.0 / kRate));
        const double winStep = srInv * 1024 * s.grainsPerSecond;
        const double lengthMs = 1000.0 / s.grainsPerSecond;
        double winPos = 0, prev = 1024;
        const Stretch* grain = nullptr;  // the stretch of the grain now sounding, if it is one to check
        double sndPos = 0, sndStep = 0;
        int grainsChecked = 0;
        for (size_t i = 0; i < out.size(); ++i) {
            if (i > 0) winPos += winStep;
            if (winPos >= 1024) winPos -= 1024;
            if (winPos < prev && winPos < 10) {
                winPos = 0;
                grain = nullptr;
                for (const Stretch& st : s.stretches)
                    if (i >= effect_sample(st.fromMs) && i < effect_sample(st.toMs)) grain = &st;
                if (grain) {
                    ++grainsChecked;
                    sndStep = 22050 * srInv * grain->pitch;
                    const double spanMs = lengthMs * grain->pitch;
                    sndPos = (grain->reverse ? grain->begin + spanMs : grain->begin) * framesPerMs;
                }
            } else if (grain) {
                sndPos += grain->reverse ? -sndStep : sndStep;
            }
            prev = winPos;
            if (!grain) continue;
            ASSERT_GE(sndPos, 0);
            ASSERT_LT(sndPos, double(voice.size()));
            const double want = table_read(voice, sndPos) * table_read(hann, winPos);
            ASSERT_NEAR(out[i], want, 1e-5) << "sample " << i << ", " << grain->begin << " ms";
        }
        // Grains that straddle a change of the begin are left out; all the others are checked.
        EXPECT_GE(grainsChecked, int(4 * s.grainsPerSecond) - 8);
    }
}

// ---- rampfan~ ---------------------------------------------------------------------------

TEST_F(Examples, FlowDriftSwaysThePitchesWithItsCosine) {
    // Against the same patch with the cosine held at its start value (1): the
    // first grains, started where the cosine is 1, are the same sample for
    // sample; where it has swung to -1, 1.5 s in, the pitches are 6 % apart.
    Sound drifting = render_wav("flow/drift");
    std::string patch = motetest::slurp(MOTE_SOURCE_DIR "/examples/flow/drift.mote");
    const std::string sway = "object sway cycle~ 0.333\n";
    ASSERT_NE(patch.find(sway), std::string::npos);
    patch.replace(patch.find(sway), sway.size(), "object sway sig~ 1\n");
    write("flow/held.mote", patch);
    fs::create_directory_symlink(fs::path(MOTE_SOURCE_DIR) / "examples/sounds", path("sounds"));
    Outcome r = motetest::run_mote({"render", path("flow/held.mote").string(), "-o", path("held.wav").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    Sound held = read_sound(path("held.wav"));
    ASSERT_EQ(drifting.channels, 2);
    ASSERT_EQ(held.frames, drifting.frames);
    for (int c = 0; c < 2; ++c) {
        SCOPED_TRACE(c);
        const size_t firstGrain = c == 0 ? 1764 : 1102;  // 40 ms and 25 ms
        for (size_t i = 0; i < firstGrain; ++i) ASSERT_EQ(drifting.channel[size_t(c)][i], held.channel[size_t(c)][i]) << i;
        float apart = 0;
        for (size_t i = size_t(1.4 * kRate); i < size_t(1.6 * kRate); ++i)
            apart = std::max(apart, std::fabs(drifting.channel[size_t(c)][i] - held.channel[size_t(c)][i]));
        EXPECT_GT(apart, 0.05f);
    }
}

TEST_F(Examples, RampfanSawsAreRampsHalfACycleApartAtTheFiguresFrequencies) {
    const std::vector<std::pair<double, double>> figure = {{0, 55}, {1000, 65.5}, {2000, 73.5}, {3000, 49}};
    Sound w = render_wav("rampfan/saws");
    ASSERT_EQ(w.channels, 2);
    ASSERT_EQ(w.frames, 176400);
    const std::vector<float>& left = w.channel[0];
    const std::vector<float>& right = w.channel[1];
    EXPECT_EQ(left[0], 0.f);
    EXPECT_EQ(right[0], 0.5f);
    RampModel l{0.f}, r{0.5f};
    for (size_t i = 0; i < left.size(); ++i) {
        const double step = frequency_at(i, figure) / kRate;
        ASSERT_NEAR(left[i], l.next(step), 1e-6) << "sample " << i;
        ASSERT_NEAR(right[i], r.next(step), 1e-6) << "sample " << i;
        const double ahead = std::fmod(double(right[i]) - double(left[i]) + 1.0, 1.0);
        ASSERT_NEAR(std::min(ahead, 1 - ahead), 0.5, 1e-5) << "sample " << i;
    }
    // Each note's pitch, counted: the ramp restarts once per cycle.
    for (const auto& [ms, hz] : figure) {
        const size_t from = effect_sample(ms), to = std::min(from + size_t(kRate) - kBlock, left.size());
        int wraps = 0;
        for (size_t i = from + 1; i < to; ++i) wraps += left[i] < left[i - 1];
        EXPECT_NEAR(wraps, hz * double(to - from) / kRate, 1.0) << hz << " Hz";
    }
}

// ---- clickfan~ --------------------------------------------------------------------------

struct Click {
    size_t at, length;
    int channel;
};

// The clicks of a render, or of a model of it, in time order.
std::vector<Click> clicks_of(const std::vector<std::vector<float>>& channels) {
    std::vector<Click> all;
    for (int c = 0; c < int(channels.size()); ++c) {
        const std::vector<float>& v = channels[size_t(c)];
        for (size_t i = 0; i < v.size(); ++i) {
            if (v[i] == 0.f || (i > 0 && v[i - 1] != 0.f)) continue;
            size_t end = i;
            while (end < v.size() && v[end] != 0.f) ++end;
            all.push_back({i, end - i, c});
        }
    }
    std::sort(all.begin(), all.end(), [](const Click& a, const Click& b) { return a.at < b.at; });
    return all;
}

// Four pulse trains as clickfan~ makes them: single-precision phases that
// start at 1 + j/4 and fall by one each interval; a train is 1 while its
// phase is at or below the width. Trains 0 and 2 go left, 1 and 3 right.
std::vector<std::vector<float>> pingpong_model(size_t frames, double width,
                                               const std::vector<std::pair<double, double>>& intervals) {
    std::vector<std::vector<float>> out(2, std::vector<float>(frames, 0.f));
    float phase[4];
    for (int j = 0; j < 4; ++j) phase[j] = float(j) * 0.25f + 1.0f;
    for (size_t i = 0; i < frames; ++i) {
        const double step = 1000.0 / (kRate * frequency_at(i, intervals));
        for (int j = 0; j < 4; ++j) {
            float p = phase[j];
            while (p < 0) p = p + 1.0f;
            out[size_t(j % 2)][i] += p <= float(width) ? 1.f : 0.f;
            phase[j] = float(double(p) - step);
        }
    }
    return out;
}

TEST_F(Examples, ClickfanPingPongAlternatesClicksAQuarterIntervalApart) {
    const std::vector<std::pair<double, double>> intervals = {{0, 500}, {2000, 375}, {3000, 250}};
    const double width = double(0.02f);
    Sound w = render_wav("clickfan/pingpong");
    ASSERT_EQ(w.channels, 2);
    const std::vector<Click> clicks = clicks_of(w.channel);
    const std::vector<Click> model = clicks_of(pingpong_model(size_t(w.frames), width, intervals));
    ASSERT_EQ(clicks.size(), model.size());
    for (size_t k = 0; k < clicks.size(); ++k) {
        SCOPED_TRACE("click " + std::to_string(k) + " at sample " + std::to_string(clicks[k].at));
        EXPECT_EQ(clicks[k].channel, model[k].channel);
        EXPECT_NEAR(double(clicks[k].at), double(model[k].at), 1.0);
        EXPECT_NEAR(double(clicks[k].length), double(model[k].length), 1.0);
    }
    for (const auto& c : w.channel)
        for (float v : c) ASSERT_TRUE(v == 0.f || v == 1.f) << v << ": clicks never overlap";

    // What is heard: each pulse fills the last 2% of its interval, so the
    // first click comes 490 ms in, on the left; then right and left take
    // turns, a quarter of the interval apart, to within half a millisecond.
    ASSERT_GE(clicks.size(), 2u);
    EXPECT_NEAR(double(clicks[0].at), 0.49 * kRate, 0.0005 * kRate);
    EXPECT_EQ(clicks[0].channel, 0);
    int heard = 0;
    for (size_t k = 1; k < clicks.size(); ++k) {
        const Click &a = clicks[k - 1], &b = clicks[k];
        EXPECT_NE(a.channel, b.channel) << "click at sample " << b.at;
        for (size_t t = 0; t < intervals.size(); ++t) {
            const double interval = intervals[t].second;
            const size_t to = t + 1 < intervals.size() ? effect_sample(intervals[t + 1].first) : size_t(w.frames);
            // The gap that spans a change of tempo is neither the old one nor the new.
            if (a.at < effect_sample(intervals[t].first) || b.at >= to) continue;
            EXPECT_NEAR(double(b.at - a.at), interval / 4 * kRate / 1000, 0.0005 * kRate) << "click at sample " << b.at;
            ++heard;
        }
    }
    EXPECT_GE(heard, 30);
}

// ---- arcbal~ ----------------------------------------------------------------------------

TEST_F(Examples, ArcbalAcrossPansTheStreamAlongItsRamp) {
    Sound w = render_wav("arcbal/across");
    ASSERT_EQ(w.channels, 2);
    ASSERT_EQ(w.frames, 352800);
    const std::vector<float>& left = w.channel[0];
    const std::vector<float>& right = w.channel[1];
    RampModel pan{0.f};
    const double quarter = kPi / 2;
    int checked = 0;
    double energy[2][2] = {};  // [first or last tenth of a sweep][left or right]
    for (size_t i = 0; i < left.size(); ++i) {
        const float p = pan.next(double(0.25f) / kRate);
        const double l = std::fabs(double(left[i])), r = std::fabs(double(right[i]));
        if (p < 0.1f || p >= 0.9f) {
            energy[p >= 0.9f][0] += l * l;
            energy[p >= 0.9f][1] += r * r;
        }
        if (l + r < 0.01) continue;
        // cos and sin of the position's quarter circle, as read from 1024-entry tables.
        const double index = std::floor(double(p) * 1023 + 0.5);
        ASSERT_NEAR(std::atan2(r, l), index / 1023 * quarter, quarter / 1023 + 1e-4)
            << "sample " << i << ", position " << p;
        ++checked;
    }
    EXPECT_GT(checked, 100000);
    EXPECT_GT(energy[0][0], 20 * energy[0][1]) << "on the left at the start of each sweep";
    EXPECT_GT(energy[1][1], 20 * energy[1][0]) << "on the right at its end";
}

// ---- the list objects, with metro and print ---------------------------------------------------

TEST_F(Examples, SpillArpeggioPlaysAndPrintsTheStoredPitchesInTurn) {
    const std::vector<std::string> want = {
        "Kitbag list objects: spill, Kgather, Kstash (loaded first: spill)",
        "0 notes 0 int 1",
        "125 notes 0 float 1.25",
        "250 notes 0 float 1.5",
        "375 notes 0 int 2",
        "500 notes 1 bang",
        "500 notes 0 int 1",
        "625 notes 0 float 1.25",
        "750 notes 0 float 1.5",
        "875 notes 0 int 2",
        "1000 notes 1 bang",
        "1000 notes 0 int 1",
        "1250 notes 0 float 1.25",  // 250 ms on: the new interval counts from the bang at 1000 ms
        "1500 notes 0 float 1.5",
        "1750 notes 0 int 2",
    };
    EXPECT_EQ(render("spill/arpeggio").lines(), want);
    Sound w = read_sound(wav_path());
    ASSERT_EQ(w.channels, 2);
    EXPECT_GT(w.peak(), 0.1f);
}

TEST_F(Examples, KgatherPhrasesPrintsOneListForEachBurst) {
    const std::vector<std::string> want = {
        "Kitbag list objects: spill, Kgather, Kstash (loaded first: spill)",
        "0 scale 0 int 60",
        "50 scale 0 int 62",
        "100 scale 0 int 64",
        "150 scale 0 int 65",
        "270 phrase 0 list 60 62 64 65",  // 120 ms after the last note
        "500 scale 0 int 67",
        "550 scale 0 int 69",
        "600 scale 0 int 71",
        "720 phrase 0 list 67 69 71",
        "1000 scale 0 int 72",
        "1050 scale 0 int 60",  // the scale starts over
        "1100 scale 0 int 62",
        "1150 scale 0 int 64",
        "1200 scale 0 int 65",
        "1500 phrase 0 list 72 60 62 64 65",  // now 300 ms after the last note
    };
    EXPECT_EQ(render("kgather/phrases").lines(), want);
    EXPECT_FALSE(fs::exists(wav_path()));
}

TEST_F(Examples, KstashChordsPrintsTheHeldChordOnEveryBeat) {
    const std::vector<std::string> want = {
        "Kitbag list objects: spill, Kgather, Kstash (loaded first: Kstash)",
        "0 chord 0 list 60 64 67",
        "500 chord 0 list 60 64 67",
        "1000 chord 0 list 60 64 67",  // pushed out by the new chord, before the beat
        "1000 chord 0 list 57 60 64",
        "1500 chord 0 list 57 60 64",
        "2000 chord 0 list 57 60 64",
        "2000 chord 0 list 53 57 60",
        "2500 chord 0 list 55 59 62",  // taken in silently at 2200 ms
        "2600 chord 0 int 55",
        "3000 chord 0 list 60 64 67",  // restored
        "3500 chord 0 list 60 64 67",
    };
    EXPECT_EQ(render("kstash/chords").lines(), want);
    EXPECT_FALSE(fs::exists(wav_path()));
}

}  // namespace
