// Tables as users make them: windows computed by the host, and one channel or
// the mono mixdown of a sound file, through the host's control side and
// through the `buffer` statement of a patch rendered by the built `mote`.
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "mote_cli.h"
#include "mote_test.h"

namespace {

namespace fs = std::filesystem;
namespace rt = mx::rt;

constexpr double kPi = 3.14159265358979323846;

// ---- the windows, written out from their textbook forms --------------------------

using Formula = std::function<double(double n, double N)>;

// Dividing by N - 1 puts the first and last frames exactly on the two ends of the cosine: for N =
// 5 the values are 0, 0.5, 1, 0.5, 0. With N = 1 the divisor is zero, so the caller must handle a
// single frame before it uses this formula or the other tapered ones.
double hann(double n, double N) { return 0.5 - 0.5 * std::cos(2 * kPi * n / (N - 1)); }
// The ends stay at 0.54 - 0.46 = 0.08, which is why its row in shapes() has zeroAtEnds false.
double hamming(double n, double N) { return 0.54 - 0.46 * std::cos(2 * kPi * n / (N - 1)); }
// The terms cancel at the ends, 0.42 - 0.5 + 0.08 = 0, and add up to 0.42 + 0.5 + 0.08 = 1 in the
// middle.
double blackman(double n, double N) {
    return 0.42 - 0.5 * std::cos(2 * kPi * n / (N - 1)) + 0.08 * std::cos(4 * kPi * n / (N - 1));
}
Formula gaussian(double sigma) {
    return [sigma](double n, double N) {
        // x runs from -1/sigma to 1/sigma, so sigma is a fraction of half the span. With sigma 0.4
        // the ends are at x = 2.5 and the window falls only to exp(-3.125), about 0.044, not to
        // zero.
        double x = (n - (N - 1) / 2) / (sigma * (N - 1) / 2);
        return std::exp(-0.5 * x * x);
    };
}
// An even N has no middle frame, so the peak of 1 is not reached: for N = 8, frames 3 and 4 give 1
// - 0.5 / 3.5, about 0.857.
double triangle(double n, double N) { return 1 - std::fabs((n - (N - 1) / 2) / ((N - 1) / 2)); }
// Cosine tapers over the first and last alpha/2 of the span, flat between.
Formula tukey(double alpha) {
    return [alpha](double n, double N) {
        if (alpha == 0) return 1.0;
        double x = n / (N - 1);
        // The taper is half a cosine period that meets the flat part at 1. With alpha 0.5 it
        // covers the first quarter: x = 0.125 gives 0.5 and x = 0.25 would give 1. With alpha 1
        // the two tapers meet in the middle and the result is the hann window.
        if (x < alpha / 2) return 0.5 * (1 - std::cos(2 * kPi * x / alpha));
        if (x > 1 - alpha / 2) return 0.5 * (1 - std::cos(2 * kPi * (1 - x) / alpha));
        return 1.0;
    };
}
double rectangle(double, double) { return 1; }

struct Shape {
    const char* name;
    double param;  // below 0: not given
    Formula formula;
    // Whether the first frame must be exactly 0, not merely close to it.
    bool zeroAtEnds;
};

// The window tests loop over this one list. A row with param -1 hands that value to the host but
// carries the formula with the default filled in, so a host with another default fails against it.
const std::vector<Shape>& shapes() {
    static const std::vector<Shape> s = {
        {"hann", -1, hann, true},
        {"hamming", -1, hamming, false},
        {"blackman", -1, blackman, true},
        {"gaussian", -1, gaussian(0.4), false},  // sigma 0.4 when not given
        {"gaussian", 0.25, gaussian(0.25), false},
        {"triangle", -1, triangle, true},
        {"tukey", -1, tukey(0.5), true},  // ratio 0.5 when not given
        {"tukey", 0.2, tukey(0.2), true},
        {"tukey", 1, tukey(1), true},
        {"tukey", 0, tukey(0), false},
        {"rectangle", -1, rectangle, false},
    };
    return s;
}

// Gives the label for failure traces. A ratio of 0 counts as given, so the rows read "tukey" and
// "tukey 0" and can be told apart.
std::string shape_text(const Shape& s) {
    return std::string(s.name) + (s.param >= 0 ? " " + rt::double_text(s.param) : std::string());
}

std::vector<float> samples_of(const mx::Buffer* b) {
    // The samples are interleaved, so the count is frames times channels. Both factors are widened
    // before the product, which therefore cannot overflow an int.
    return std::vector<float>(b->samples, b->samples + size_t(b->frames) * size_t(b->channels));
}

// ---- sound files and the program ----------------------------------------------------

using motetest::Outcome;
using motetest::Sound;
using motetest::write_sound;

// A stereo test sound: the left channel rises, the right falls, so that each
// channel and their mean differ everywhere.
float left_of(int i) { return float(i) / 64.f; }
float right_of(int i) { return 0.25f - float(i) / 128.f; }
// Dividing by powers of two keeps each value, and the mean of a pair, exact in a float, so the
// tests can compare with == instead of a tolerance. From frame 65 on the left channel is above 1,
// so a loader that clipped at full scale would fail the 100-frame test.
std::vector<float> stereo(int frames) {
    std::vector<float> v;
    for (int i = 0; i < frames; ++i) {
        v.push_back(left_of(i));
        v.push_back(right_of(i));
    }
    return v;
}

class Tables : public motetest::HostTest {
protected:
    // Renders `patch` with the built program into out.wav.
    Outcome render(const std::string& patch) {
        tmp_.write("p.mote", patch);
        return motetest::run_mote(
            {"render", (dir_ / "p.mote").string(), "-o", (dir_ / "out.wav").string(), "--path", MOTE_PLUGIN_DIR});
    }

    Sound render_ok(const std::string& patch) {
        Outcome r = render(patch);
        // This has to be EXPECT: the fatal ASSERT macros of GoogleTest return without a value and
        // do not compile in a function that returns a Sound.
        EXPECT_EQ(r.status, 0) << r.err;
        return motetest::read_sound(dir_ / "out.wav");
    }

    motetest::TempDir tmp_{"mote_tables"};
    // Members are initialized in the order they are declared, so dir_ must stay below tmp_, whose
    // path it takes.
    const fs::path dir_ = tmp_.path();
};

// ---- windows through the host ---------------------------------------------------------

TEST_F(Tables, EachWindowFollowsItsFormula) {
    // One table serves all the rounds, so it is also refilled at a new length each time: it grows
    // from 1 to 513 frames, then drops back to 1 for the next shape.
    mx::Buffer* b = rt::buffer_new("w");
    ASSERT_NE(b, nullptr);
    for (const Shape& s : shapes()) {
        for (int n : {1, 2, 3, 8, 64, 513}) {
            SCOPED_TRACE(shape_text(s) + ", " + std::to_string(n) + " frames");
            ASSERT_TRUE(rt::buffer_window(b, s.name, n, s.param, 32000.f));
            ASSERT_EQ(b->frames, n);
            EXPECT_EQ(b->channels, 1);
            EXPECT_EQ(b->valid, 1);
            EXPECT_EQ(b->sampleRate, 32000.f);
            EXPECT_EQ(b->framesPerMs, 32.f);
            for (int i = 0; i < n; ++i) {
                // One frame has no span to shape: it is the window's peak.
                double want = n == 1 ? 1.0 : s.formula(i, n);
                // The table holds floats and the formula works in doubles, so they can agree only
                // to within rounding.
                ASSERT_NEAR(b->samples[i], want, 1e-6) << "frame " << i;
            }
        }
    }
}

TEST_F(Tables, WindowsAreSymmetricAndNeverBelowZero) {
    mx::Buffer* b = rt::buffer_new("w");
    ASSERT_NE(b, nullptr);
    for (const Shape& s : shapes()) {
        // Takes each length from 2 to 40, then steps of 97 up to 1010; the odd step alternates
        // even and odd lengths. It starts at 2 because a single frame is 1, which would break the
        // zero-ends check.
        for (int n = 2; n <= 1100; n += (n < 40 ? 1 : 97)) {
            SCOPED_TRACE(shape_text(s) + ", " + std::to_string(n) + " frames");
            ASSERT_TRUE(rt::buffer_window(b, s.name, n, s.param, 44100.f));
            const float* w = b->samples;
            for (int i = 0; i < n; ++i) {
                // Exact equality asks more than the formula does: computing frames i and n - 1 - i
                // separately can round differently in the last bit.
                ASSERT_EQ(w[i], w[n - 1 - i]) << "frame " << i;
                // Plain evaluation is not enough for this either. In doubles, 0.42 - 0.5 + 0.08
                // comes out near -1.4e-17, so a blackman window stored that way would fail here
                // and in the exact zero check below.
                ASSERT_GE(w[i], 0.f) << "frame " << i;
            }
            if (s.zeroAtEnds) {
                // The last frame needs no check of its own, since the symmetry loop has already
                // matched it with the first.
                EXPECT_EQ(w[0], 0.f);
            }
        }
    }
}

struct RefusedWindow {
    const char* shape;
    int frames;
    double param;
    const char* why;
};

TEST_F(Tables, ARefusedWindowLeavesTheTableAsItWas) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // 1 << 26 is 67108864, so (1 << 26) + 1 is the first length over the limit. The nan rows
    // matter because comparisons with nan are false: a test such as ratio < 0 || ratio > 1 would
    // let it through. Infinity is greater than 0 and must be refused all the same.
    const RefusedWindow cases[] = {
        {"bell", 64, -1, "unknown window shape bell"},
        {"Hann", 64, -1, "unknown window shape Hann"},
        {"hann", 0, -1, "a window needs 1 to 67108864 frames"},
        {"hann", -5, -1, "a window needs 1 to 67108864 frames"},
        {"hann", (1 << 26) + 1, -1, "a window needs 1 to 67108864 frames"},
        {"gaussian", 64, 0, "gaussian: sigma must be greater than 0"},
        {"gaussian", 64, nan, "gaussian: sigma must be greater than 0"},
        {"gaussian", 64, inf, "gaussian: sigma must be greater than 0"},
        {"tukey", 64, 1.5, "tukey: the ratio must be between 0 and 1"},
        {"tukey", 64, nan, "tukey: the ratio must be between 0 and 1"},
    };
    // The length and rate differ from those requested below, so even a partly applied change would
    // show.
    mx::Buffer* b = table("w", {0.5f, 0.25f, 0.125f}, 22050.f);
    for (const RefusedWindow& c : cases) {
        SCOPED_TRACE(std::string(c.shape) + " " + std::to_string(c.frames) + " " + rt::double_text(c.param));
        // Declared inside the loop so that a message left by an earlier case cannot satisfy this
        // one.
        std::string why;
        EXPECT_FALSE(rt::buffer_window(b, c.shape, c.frames, c.param, 44100.f, &why));
        EXPECT_EQ(why, c.why);
        ASSERT_EQ(b->frames, 3);
        EXPECT_EQ(samples_of(b), (std::vector<float>{0.5f, 0.25f, 0.125f}));
        EXPECT_EQ(b->sampleRate, 22050.f);
    }
}

// ---- one channel and the mixdown through the host ------------------------------------------

TEST_F(Tables, OneChannelOrTheMixdownOfASoundFileMakesAOneChannelTable) {
    const fs::path two = dir_ / "two.wav", one = dir_ / "one.wav";
    write_sound(two, 2, 22050, stereo(100));
    write_sound(one, 1, 48000, {0.5f, -0.25f, 0.75f});
    std::vector<float> left, right, mean;
    for (int i = 0; i < 100; ++i) {
        left.push_back(left_of(i));
        right.push_back(right_of(i));
        mean.push_back((left_of(i) + right_of(i)) / 2);
    }
    mx::Buffer* b = rt::buffer_new("t");
    struct Case {
        // A reference to one of the paths above, which must outlive the cases.
        const fs::path& file;
        // Channels count from 1; the mixdown is asked for with rt::kMixdown in the same argument.
        int channel;
        std::vector<float> want;
        float rate;
    } cases[] = {
        {two, 1, left, 22050.f},
        {two, 2, right, 22050.f},
        {two, rt::kMixdown, mean, 22050.f},
        {one, rt::kMixdown, {0.5f, -0.25f, 0.75f}, 48000.f},
        {one, 1, {0.5f, -0.25f, 0.75f}, 48000.f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.filename().string() + " channel " + std::to_string(c.channel));
        std::string why;
        ASSERT_TRUE(rt::buffer_load_channel(b, c.file.string(), c.channel, &why)) << why;
        EXPECT_EQ(b->channels, 1);
        EXPECT_EQ(b->sampleRate, c.rate);
        // The product is taken in double and narrowed once. The comparison is exact, so
        // multiplying in float could miss it by a rounding step.
        EXPECT_EQ(b->framesPerMs, float(double(c.rate) * 0.001));
        EXPECT_EQ(samples_of(b), c.want);
    }
    // The whole file keeps both channels, interleaved.
    ASSERT_TRUE(rt::buffer_load(b, two.string()));
    EXPECT_EQ(b->channels, 2);
    EXPECT_EQ(samples_of(b), stereo(100));
}

TEST_F(Tables, AChannelTheFileLacksIsRefusedAndTheTableKept) {
    const fs::path two = dir_ / "two.wav";
    write_sound(two, 2, 22050, stereo(10));
    mx::Buffer* b = table("t", {0.5f, 0.25f}, 8000.f);
    // One past the last channel, far past it, and a negative number.
    for (int channel : {3, 64, -2}) {
        SCOPED_TRACE(channel);
        std::string why;
        EXPECT_FALSE(rt::buffer_load_channel(b, two.string(), channel, &why));
        EXPECT_EQ(why, two.string() + " has 2 channels, not a channel " + std::to_string(channel));
        EXPECT_EQ(samples_of(b), (std::vector<float>{0.5f, 0.25f}));
        EXPECT_EQ(b->sampleRate, 8000.f);
    }
    std::string why;
    EXPECT_FALSE(rt::buffer_load_channel(b, (dir_ / "missing.wav").string(), 1, &why));
    // rfind with position 0 tests for a prefix, so whatever reason follows the path is left open.
    EXPECT_EQ(why.rfind("cannot read " + (dir_ / "missing.wav").string(), 0), 0u) << why;
    EXPECT_EQ(samples_of(b), (std::vector<float>{0.5f, 0.25f}));
}

// ---- the buffer statement --------------------------------------------------------------------

// At 32768 Hz a 64-frame window at 512 grains a second moves exactly one frame
// a sample, so each grain of mote.flow~ lays the window out sample by sample.
const char* const kGrainHead =
    "samplerate 32768\nblocksize 64\nduration 5.859375\n"  // 192 samples: three grains
    "object g mote.flow~ snd win\nout 1 g 0\nat 0 g 0 512\n";

TEST_F(Tables, AWindowTableShapesEveryGrainOfAPlayer) {
    for (const Shape& s : shapes()) {
        SCOPED_TRACE(shape_text(s));
        const std::string param = s.param >= 0 ? " " + rt::double_text(s.param) : "";
        // Every frame of the sound is 1, so the output is the window itself.
        Sound w = render_ok(std::string(kGrainHead) + "buffer snd window rectangle 16\nbuffer win window " + s.name +
                            " 64" + param + "\n");
        ASSERT_EQ(w.frames, 192);
        for (size_t i = 0; i < 192; ++i) ASSERT_NEAR(w.at(i, 0), s.formula(double(i % 64), 64), 1e-6) << i;
    }
}

TEST_F(Tables, AWindowTableHasThePatchsSampleRate) {
    // As the sound, a triangle at the output's rate plays one frame per sample;
    // at any other rate the grains would step through it faster or slower.
    Sound w = render_ok(std::string(kGrainHead) + "buffer snd window triangle 65\nbuffer win window rectangle 64\n");
    ASSERT_EQ(w.frames, 192);
    // The triangle has 65 frames but a grain reads only the first 64, hence N = 65 with an index
    // that wraps at 64: frame 32 is the peak, frame 63 gives 1/32, and the closing zero is not
    // reached.
    for (size_t i = 0; i < 192; ++i) ASSERT_NEAR(w.at(i, 0), triangle(double(i % 64), 65), 1e-6) << i;
}

TEST_F(Tables, OneChannelOrTheMixdownOfAStereoFileFeedsAMonoPlayer) {
    write_sound(dir_ / "two.wav", 2, 32768, stereo(64));
    // A bare window after the table's name starts the window form of the statement, so the patch
    // has to reach this file as ./window or in quotes.
    fs::copy_file(dir_ / "two.wav", dir_ / "window");  // a sound file that happens to be called window
    Sound w = render_ok(
        "samplerate 32768\nduration 3.90625\n"  // 128 samples: two grains
        "buffer win window rectangle 64\n"
        "buffer left two.wav 1\nbuffer right two.wav 2\nbuffer mid two.wav mix\n"
        "buffer odd ./window 2\nbuffer quoted \"window\" 1\n"
        "object a mote.flow~ left win\nobject b mote.flow~ right win\nobject c mote.flow~ mid win\n"
        "object d mote.flow~ odd win\nobject e mote.flow~ quoted win\n"
        "out 1 a 0\nout 2 b 0\nout 3 c 0\nout 4 d 0\nout 5 e 0\n"
        "at 0 a 0 512\nat 0 b 0 512\nat 0 c 0 512\nat 0 d 0 512\nat 0 e 0 512\n");
    ASSERT_EQ(w.channels, 5);
    ASSERT_EQ(w.frames, 128);
    for (size_t i = 0; i < 128; ++i) {
        const int k = int(i % 64);
        // Exact comparison works because the file has the output's rate, the window is all ones,
        // and each grain steps through whole frames.
        ASSERT_EQ(w.at(i, 0), left_of(k)) << i;
        ASSERT_EQ(w.at(i, 1), right_of(k)) << i;
        ASSERT_EQ(w.at(i, 2), (left_of(k) + right_of(k)) / 2) << i;
        // The odd table takes channel 2 of the copied file and the quoted one channel 1, so mixing
        // up the two spellings would show here.
        ASSERT_EQ(w.at(i, 3), right_of(k)) << i;
        ASSERT_EQ(w.at(i, 4), left_of(k)) << i;
    }
}

struct BadTable {
    const char* line;
    const char* error;  // the message after FILE:LINE, or its beginning when it ends in "..."
};

TEST_F(Tables, ABadTableStatementStopsWithFileAndLine) {
    write_sound(dir_ / "two.wav", 2, 44100, stereo(8));
    // The limits are tried just outside their ends, such as 67108865 frames or 600001 ms. A quoted
    // "mix" is refused because only the bare word means the mixdown, and ./window fails because
    // this test makes no such file.
    const BadTable cases[] = {
        {"buffer t window", "wrong number of tokens, expected: buffer NAME window SHAPE FRAMES [PARAM]"},
        {"buffer t window hann", "wrong number of tokens, expected: buffer NAME window SHAPE FRAMES [PARAM]"},
        {"buffer t window tukey 64 0.5 1", "wrong number of tokens, expected: buffer NAME window SHAPE FRAMES [PARAM]"},
        {"buffer t window bell 64",
         "unknown window shape bell; the shapes are hann, hamming, blackman, gaussian, triangle, tukey, rectangle"},
        {"buffer t window 3 64", "SHAPE must be a name, got 3"},
        {"buffer t window hann 0", "FRAMES must be from 1 to 67108864"},
        {"buffer t window hann -8", "FRAMES must be from 1 to 67108864"},
        {"buffer t window hann 67108865", "FRAMES must be from 1 to 67108864"},
        {"buffer t window hann 64.5", "FRAMES must be an integer, got 64.5"},
        {"buffer t window hann many", "FRAMES must be an integer, got many"},
        {"buffer t window hann 64 0.5", "hann takes no PARAM"},
        {"buffer t window rectangle 64 1", "rectangle takes no PARAM"},
        {"buffer t window gaussian 64 0", "the sigma of gaussian must be greater than 0"},
        {"buffer t window gaussian 64 -0.3", "the sigma of gaussian must be greater than 0"},
        {"buffer t window gaussian 64 wide", "PARAM must be a number, got wide"},
        {"buffer t window tukey 64 1.5", "the ratio of tukey must be from 0 to 1"},
        {"buffer t window tukey 64 -0.1", "the ratio of tukey must be from 0 to 1"},
        {"buffer t two.wav 0", "CHANNEL must be from 1 to 1024, or mix, got 0"},
        {"buffer t two.wav -1", "CHANNEL must be from 1 to 1024, or mix, got -1"},
        {"buffer t two.wav 1.5", "CHANNEL must be from 1 to 1024, or mix, got 1.5"},
        {"buffer t two.wav left", "CHANNEL must be from 1 to 1024, or mix, got left"},
        {"buffer t two.wav \"mix\"", "CHANNEL must be from 1 to 1024, or mix, got \"mix\""},
        {"buffer t two.wav mix 1", "wrong number of tokens, expected: buffer NAME FILE [CHANNEL|mix]"},
        {"buffer t two.wav 3", "..."},  // filled in below: the file's own path
        {"buffer t empty", "wrong number of tokens, expected: buffer NAME empty MS [CHANNELS]"},
        {"buffer t empty 10 2 3", "wrong number of tokens, expected: buffer NAME empty MS [CHANNELS]"},
        {"buffer t empty long", "MS must be a number, got long"},
        {"buffer t empty -1", "MS must be from 0 to 600000 (ten minutes)"},
        {"buffer t empty 600001", "MS must be from 0 to 600000 (ten minutes)"},
        {"buffer t empty 10 0", "CHANNELS must be from 1 to 1024"},
        {"buffer t empty 10 1.5", "CHANNELS must be an integer, got 1.5"},
        {"buffer t ./window", "cannot read sound file ..."},
        {"buffer t missing.wav 1", "cannot read sound file ..."},
    };
    // The message holds a path known only at run time, so its row contains a bare "..." that is
    // replaced by this text in the loop.
    const std::string beyond = (dir_ / "two.wav").string() + " has 2 channels, not a channel 3";
    for (const BadTable& c : cases) {
        SCOPED_TRACE(c.line);
        Outcome r = render(std::string("object a sig~ 1\nout 1 a 0\n") + c.line + "\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        const std::string head = (dir_ / "p.mote").string() + ":3: ";
        std::string want = std::string(c.error) == "..." ? beyond : c.error;
        // Only the first line of the error output is compared; without a newline, find returns
        // npos and substr keeps the whole text.
        std::string err = r.err.substr(0, r.err.find('\n'));
        // The size check keeps the unsigned subtraction from wrapping on a short text. For "cannot
        // read sound file ..." the last 3 of 26 characters are dropped and the other 23, after
        // head, must begin the error.
        if (want.size() > 3 && want.compare(want.size() - 3, 3, "...") == 0)
            EXPECT_EQ(err.rfind(head + want.substr(0, want.size() - 3), 0), 0u) << err;
        else
            EXPECT_EQ(err, head + want);
        // No render in this test succeeds, so a file found here could only come from a refused
        // patch.
        EXPECT_FALSE(fs::exists(dir_ / "out.wav"));
    }
}

}  // namespace
