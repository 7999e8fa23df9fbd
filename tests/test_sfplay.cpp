// The host's `sfplay~` plays a file at its own pitch whatever the patch's
// rate: converted with libsamplerate at the quality asked, the same samples
// at every block length, the file streamed so memory stays flat, and `raw`
// playing one file frame per sample.
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "mote_cli.h"
#include "mote_test.h"

namespace {

namespace rt = mx::rt;
using motetest::Probe;

std::vector<float> sine(int frames, double hz, double rate, int channels = 1) {
    std::vector<float> v;
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            v.push_back(float((c == 0 ? 0.5 : -0.25) * std::sin(2 * std::numbers::pi * hz * i / rate)));
    return v;
}

class Sfplay : public motetest::HostTest {
protected:
    motetest::TempDir tmp_{"mote_sfplay"};

    std::string sound(const std::string& name, int rate, const std::vector<float>& data, int channels = 1) {
        const auto p = tmp_.path() / name;
        motetest::write_sound(p, channels, rate, data);
        return p.string();
    }

    // Plays `file` at `rate` for `frames` samples; one vector per outlet.
    std::vector<std::vector<float>> play(const std::string& file, double rate, int block, int64_t frames,
                                         const char* quality = nullptr) {
        rt::reset();
        std::vector<mx::Atom> args{rt::a_sym(file.c_str())};
        if (quality) args.push_back(rt::a_sym(quality));
        mx::Object* x = make("sfplay~", args);
        if (!x) return {};
        std::vector<Probe*> probes;
        for (int c = 0; c < rt::outlet_count(x); ++c) probes.push_back(&probe(x, c));
        start(rate, block);
        run((frames + block - 1) / block);
        std::vector<std::vector<float>> out;
        for (Probe* p : probes) {
            p->samples.resize(size_t(frames));
            out.push_back(p->samples);
        }
        return out;
    }
};

// The largest difference from the sine over the frames well inside the
// sound, where the converter's edges do not reach.
double worst_error(const std::vector<float>& got, double amp, double hz, double rate, int from, int to) {
    double worst = 0;
    for (int n = from; n < to; ++n)
        worst = std::max(worst, std::fabs(got[size_t(n)] - amp * std::sin(2 * std::numbers::pi * hz * n / rate)));
    return worst;
}

// Frames until the sound falls silent for good.
int64_t sounding(const std::vector<float>& v) {
    int64_t last = -1;
    for (size_t i = 0; i < v.size(); ++i)
        if (std::fabs(v[i]) > 1e-4f) last = int64_t(i);
    return last + 1;
}

TEST_F(Sfplay, PlaysAFileOfAnotherRateAtItsOwnPitchAndLength) {
    struct Case {
        const char* quality;  // nullptr: the default
        int fileRate;
        double rate;
        double tolerance;
    };
    const Case cases[] = {
        {nullptr, 22050, 44100, 2e-3}, {"best", 22050, 44100, 2e-3}, {"medium", 96000, 44100, 2e-3},
        {"fast", 8000, 48000, 5e-3},
        {"linear", 22050, 44100, 0.1},  // libsamplerate's linear converter lags by about a file frame
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.quality ? c.quality : "default") + " " + std::to_string(c.fileRate));
        const int fileFrames = c.fileRate / 2;  // half a second of 440 Hz
        const std::string f = sound("s.wav", c.fileRate, sine(fileFrames, 440, c.fileRate, 2), 2);
        const int64_t want = int64_t(std::lround(0.5 * c.rate));
        const auto out = play(f, c.rate, 64, want + 4000, c.quality);
        ASSERT_EQ(out.size(), 2u);
        EXPECT_NEAR(double(sounding(out[0])), double(want), 0.002 * c.rate) << "half a second long";
        const int from = int(0.05 * c.rate), to = int(0.45 * c.rate);
        EXPECT_LT(worst_error(out[0], 0.5, 440, c.rate, from, to), c.tolerance);
        EXPECT_LT(worst_error(out[1], -0.25, 440, c.rate, from, to), c.tolerance);
    }
    EXPECT_TRUE(console().empty());
}

TEST_F(Sfplay, TheSameFileGivesTheSameSamplesAtEveryBlockLength) {
    const std::string f = sound("s.wav", 32000, sine(20000, 1234, 32000));
    const auto at64 = play(f, 44100, 64, 30000);
    for (int block : {1, 7, 4096}) EXPECT_EQ(play(f, 44100, block, 30000), at64) << "block " << block;
}

TEST_F(Sfplay, RawAndEqualRatesPlayOneFileFramePerSample) {
    std::vector<float> data;
    for (int i = 0; i < 3000; ++i) data.push_back(float(i % 97) / 97.f - 0.5f);
    struct Case {
        int fileRate;
        const char* quality;
    };
    for (const Case& c : {Case{44100, nullptr}, Case{8000, "raw"}}) {
        SCOPED_TRACE(c.fileRate);
        const std::string f = sound("r.wav", c.fileRate, data);
        const auto out = play(f, 44100, 64, 3100, c.quality);
        ASSERT_EQ(out.size(), 1u);
        for (size_t i = 0; i < 3100; ++i) ASSERT_EQ(out[0][i], i < 3000 ? data[i] : 0.f) << i;
    }
}

TEST_F(Sfplay, RefusesAQualityItDoesNotKnowAndRatesBeyondTheConverter) {
    const std::string f = sound("s.wav", 44100, sine(100, 440, 44100));
    std::string why;
    EXPECT_EQ(rt::create("sfplay~", {rt::a_sym(f.c_str()), rt::a_sym("superb")}, &why), nullptr);
    EXPECT_TRUE(console_has("error: sfplay~: the quality is one of best, medium, fast, linear, raw"));
    clear_console();
    const std::string low = sound("low.wav", 100, sine(100, 10, 100));
    rt::configure(48000, 64);
    EXPECT_EQ(rt::create("sfplay~", {rt::a_sym(low.c_str())}, &why), nullptr);
    EXPECT_TRUE(console_has("error: sfplay~: cannot convert 100 Hz to 48000 Hz (at most 256 times up or down)"));
}

TEST_F(Sfplay, ItsPerformRoutineOnlyDefersItsRefill) {
    const std::string f = sound("s.wav", 22050, sine(30000, 440, 22050));
    mx::Object* x = make("sfplay~", {rt::a_sym(f.c_str())});
    probe(x, 0);
    start(44100, 64);
    run(2);
    // One refill asked for in a block at most, however many blocks run.
    expect_clean_chain(50, 50);
}

class SfplayFile : public motetest::ScratchTest {};

TEST_F(SfplayFile, StreamsTheFileSoMemoryStaysFlatWhateverItsLength) {
    // Five minutes of 8000 Hz hold 9.6 MB of samples; the ring holds a few kB.
    // mote itself writes the files, so that this process never holds them:
    // a child started from it counts what this process has resident.
    long peak[2] = {0, 0};
    const int seconds[2] = {5, 300};
    for (int i = 0; i < 2; ++i) {
        const std::string ms = std::to_string(seconds[i] * 1000);
        write("make.mote", "samplerate 8000\nduration " + ms + "\nobject n noise~\nout 1 n 0\n");
        ASSERT_EQ(motetest::run_mote({"render", "-q", path("make.mote").string(), "-o", path("long.wav").string()}).status, 0);
        write("p.mote", "samplerate 11025\nduration " + ms + "\nobject s sfplay~ long.wav fast\nout 1 s 0\n");
        motetest::Outcome r = motetest::run_mote({"render", "-q", path("p.mote").string()});
        ASSERT_EQ(r.status, 0) << r.err;
        peak[i] = r.peakRssKb;
    }
    EXPECT_LT(peak[1] - peak[0], 4096) << "kB more for the longer file: " << peak[0] << " and " << peak[1];
}

}  // namespace
