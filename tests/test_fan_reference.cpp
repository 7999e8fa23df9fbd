// rampfan~ and clickfan~ against the one-outlet form of their recursions, and
// arcbal~'s signal-position routine against its one-sample form. Each outlet
// keeps its own single-precision phase, advanced in double precision and
// rounded back every sample; the generators compute many outlets at once, and
// the panner many samples, and every sample must be that of the plain form
// below to the bit, at any outlet count and block length, whatever the input.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "mote_test.h"

namespace {

using motetest::HostTest;
using motetest::Probe;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr double kRate = 44100;

// A number sent to an inlet before block `block` of 16 (spread over the render).
struct Number {
    int block, inlet;
    double value;
};

struct FanCase {
    int outlets, block, blocks;
    std::vector<Number> numbers;
    double rate = kRate;
};

// The outlets' phases, each on its own.
struct Phases {
    // Holds the value left by the last step, not yet wrapped: ramp_wrap or pulse_lift is applied
    // when the next sample reads it.
    std::vector<float> phase;
    std::vector<std::vector<float>> out;
    Phases(int n, float base) : out(size_t(n)) {
        // The share is rounded to a float before it is multiplied, so for 13 outlets j * share may
        // differ in the last bit from j / 13.
        const float share = 1.0f / float(n);
        for (int j = 0; j < n; ++j) phase.push_back(float(j) * share + base);
    }
};

float ramp_wrap(float p) {
    if (p >= 0.0f && p < 1.0f) return p;
    if (!std::isfinite(p)) return 0.0f;
    // A tiny negative phase such as -1e-9 has floor -1, and the difference rounds to exactly 1.0;
    // the next line turns that into 0 to keep the range half open.
    const float r = p - std::floor(p);
    return r < 1.0f ? r : 0.0f;
}

float pulse_lift(float p) {
    if (!std::isfinite(p)) return 1.0f;
    // Only negative phases are lifted, -0.25 to 0.75. Those above 1 pass unchanged, because the
    // outlets start spread from 1 up to just below 2.
    return p < 0.0f ? p - std::floor(p) : p;
}

class FanReference : public HostTest {
protected:
    std::vector<Probe*> probe_all(mx::Object* x) {
        std::vector<Probe*> probes;
        for (int j = 0; j < mx::rt::outlet_count(x); ++j) probes.push_back(&probe(x, j));
        return probes;
    }
    // A failed ASSERT leaves only this helper, so the caller still reaches its TearDown. Comparing
    // bytes also tells -0 from 0, which == would not.
    static void expect_same(const std::vector<Probe*>& probes, const Phases& ref) {
        for (size_t j = 0; j < probes.size(); ++j) {
            const std::vector<float>& got = probes[j]->samples;
            ASSERT_EQ(got.size(), ref.out[j].size()) << "outlet " << j;
            for (size_t k = 0; k < got.size(); ++k)
                ASSERT_EQ(std::memcmp(&got[k], &ref.out[j][k], sizeof(float)), 0)
                    << "outlet " << j << " sample " << k << ": " << got[k] << " where the one-outlet form gives "
                    << ref.out[j][k];
        }
    }
};

// At 44100, 66150 Hz moves 1.5 cycles a sample. 7.3e11 Hz gives a step near 1.655e7, just under
// the 2^24 limit; floats that large are whole numbers, so each phase then wraps to 0.
const std::vector<Number> kRampNumbers = {
    {0, 0, 440.0},   {3, 0, -20.0},        {5, 0, 0.0},        {6, 0, 66150.0},     {8, 0, 1e-3},
    {9, 0, 7.3e11},  {10, 0, double(kNaN)}, {11, 0, 19999.5}, {13, 0, double(kInf)}, {14, 0, -3333.3},
};

const std::vector<Number> kBinadeRampNumbers = {
    {0, 0, 0x1p-10},  {2, 0, 512.0},  {3, 0, -512.0},         {4, 0, 0x1p-10 + 0x1p-30}, {6, 0, 3 * 0x1p-11},
    {7, 0, -0x1p-10}, {8, 0, 256.0 + 0x1p-15}, {9, 0, 16384.0}, {10, 0, 24576.0},      {11, 0, 4096.0},
    {12, 0, 1e-3},    {13, 0, -256.0}, {14, 0, 441.0},
};

TEST_F(FanReference, RampfanGivesEachOutletItsOwnRecursion) {
    const FanCase cases[] = {
        {2, 64, 20, kRampNumbers}, {8, 64, 20, kRampNumbers},  {13, 7, 60, kRampNumbers},
        {64, 1, 300, kRampNumbers}, {64, 64, 20, kRampNumbers}, {64, 1024, 16, kRampNumbers},
        {17, 1000, 16, kRampNumbers}, {40, 64, 20, kRampNumbers}, {56, 8, 160, kRampNumbers},
        // A step one float short of -1/64 leaves outlet 8 a hair below 0 after eight
        // samples; the next block, rising, must wrap it to 0, not to 1.
        {64, 8, 16, {{0, 0, -689.06256103515625}, {1, 0, 440.0}}},
        // At 32768 Hz the steps are exact: ties of the top binades' units (2^-25,
        // 3 * 2^-26), a hair from one, the bounds of the binades single-precision
        // adds serve (2^-6, 2^-7 and a hair above), rising and falling.
        {64, 64, 32, kBinadeRampNumbers, 32768.0},
        {24, 16, 64, kBinadeRampNumbers, 32768.0},
    };
    for (const FanCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.outlets << " outlets, block " << c.block);
        SetUp();
        mx::rt::configure(c.rate, c.block);
        mx::Object* x = make("rampfan~", {mx::rt::a_int(c.outlets)});
        const std::vector<Probe*> probes = probe_all(x);
        Phases ref(c.outlets, 0.0f);
        start(c.rate, c.block);
        float frequency = 20.0f;
        for (int b = 0; b < c.blocks; ++b) {
            for (const Number& n : c.numbers)
                if (b == n.block * c.blocks / 16) {  // the numbers spread over the render
                    mx::rt::send_float(x, n.inlet, n.value);
                    frequency = float(n.value);
                }
            double step = double(frequency) / c.rate;
            if (!(std::fabs(step) < 16777216.0)) step = 0.0;
            for (size_t j = 0; j < ref.phase.size(); ++j)
                for (int k = 0; k < c.block; ++k) {
                    const float p = ramp_wrap(ref.phase[j]);
                    ref.out[j].push_back(p);
                    ref.phase[j] = float(p + step);
                }
            run(1);
        }
        expect_same(probes, ref);
        TearDown();
    }
}

TEST_F(FanReference, ClickfanGivesEachOutletItsOwnRecursion) {
    const std::vector<Number> numbers = {
        {0, 0, 2.5},  {0, 1, 0.3},  {2, 0, 0.01},  {3, 1, 1.0},   {4, 1, 0.0}, {5, 0, 1e30},
        {6, 1, 0.75}, {7, 0, 0.37}, {9, 0, 100.0}, {11, 1, 0.05}, {13, 0, 3.0},
    };
    const std::vector<Number> binadeNumbers = {
        {0, 0, 512000.0}, {3, 0, 1.953125}, {5, 1, 0.75}, {6, 0, 0.1220703125}, {8, 0, 0.48828125},
        {10, 1, 0.0}, {11, 0, 1.953125 * 3}, {13, 1, 1.0}, {14, 0, 512000.0 / 3},
    };
    const FanCase cases[] = {
        {2, 64, 16, numbers}, {8, 64, 16, numbers},   {13, 7, 64, numbers},  {64, 1, 320, numbers},
        {64, 64, 16, numbers}, {64, 1024, 16, numbers}, {23, 1000, 16, numbers}, {48, 64, 16, numbers},
        {61, 8, 128, numbers},
        // At 32768 Hz steps of 2^-24 (a tie of [0.5, 1)'s unit), 2^-6, 2^-2 and 2^-4 exactly.
        {64, 64, 32, binadeNumbers, 32768.0}, {40, 16, 64, binadeNumbers, 32768.0},
    };
    for (const FanCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.outlets << " outlets, block " << c.block);
        SetUp();
        mx::rt::configure(c.rate, c.block);
        mx::Object* x = make("clickfan~", {mx::rt::a_int(c.outlets)});
        const std::vector<Probe*> probes = probe_all(x);
        Phases ref(c.outlets, 1.0f);
        start(c.rate, c.block);
        const float minInterval = float(2000.0 / c.rate);
        float interval = 1000.0f, width = 0.5f;
        for (int b = 0; b < c.blocks; ++b) {
            for (const Number& n : c.numbers)
                if (b == n.block * c.blocks / 16) {  // the numbers spread over the render
                    mx::rt::send_float(x, n.inlet, n.value);
                    if (n.inlet == 0) interval = float(n.value) > minInterval ? float(n.value) : minInterval;
                    else width = float(n.value);
                }
            double step = 1000.0 / (c.rate * double(interval));
            if (!(step >= 0.0 && step < 8388608.0)) step = 0.0;
            for (size_t j = 0; j < ref.phase.size(); ++j)
                for (int k = 0; k < c.block; ++k) {
                    const float p = pulse_lift(ref.phase[j]);
                    ref.out[j].push_back(p <= width ? 1.0f : 0.0f);
                    ref.phase[j] = float(p - step);
                }
            run(1);
        }
        expect_same(probes, ref);
        TearDown();
    }
}

// The panner's gains as its tables hold them: index i of 1024 on a quarter
// circle, through a 45-degree rotation in single-precision angles.
float pan_gain(int i, bool right) {
    // Index 0 gives 45 degrees, so left is about 1 and right about 0; index 1023 gives about -45
    // and swaps them. The angle stays in single precision until the cosine and sine are taken.
    const float theta = (45.0f - (float(i) * (1.0f / 1023.0f)) * 90.0f) * float(std::numbers::pi / 180.0);
    const double c = std::cos(double(theta)), s = std::sin(double(theta));
    return float(std::sqrt(2.0) * 0.5 * (right ? c - s : c + s));
}

// The panner's index of a position, as its one-sample form takes it.
int pan_index_of(double p) { return !(p > 0.0) ? 0 : p >= 1.0 ? 1023 : int(p * 1023.0 + 0.5); }

// The smallest single-precision position of index i (1..1023), by a walk from 0.5 / 1023 below it.
float lowest_of_index(int i) {
    float p = std::nextafter((float(i) - 0.5f) / 1023.0f, 0.0f);
    for (int guard = 0; pan_index_of(p) >= i && guard < 64; ++guard) p = std::nextafter(p, 0.0f);
    for (int guard = 0; pan_index_of(p) < i && guard < 128; ++guard) p = std::nextafter(p, 1.0f);
    return p;
}

TEST_F(FanReference, ArcbalFollowsEveryPositionSampleAsItsOneSampleFormDoes) {
    // Every index, the halves between them, and positions outside 0..1.
    std::vector<float> position, input;
    for (int i = 0; i < 1024; ++i) {
        position.push_back(float(i) / 1023.0f);
        position.push_back((float(i) + 0.5f) / 1023.0f);
        position.push_back(std::nextafter((float(i) + 0.5f) / 1023.0f, 0.0f));
    }
    for (float p : {-0.0001f, -1.0f, 1.0001f, 7.0f, kNaN, kInf, -kInf, -0.0f, 0.0004f, 0.0005f, 1e-30f})
        for (int r = 0; r < 9; ++r) position.push_back(p);
    // Positions that stay on one index for runs of samples, at its lowest and
    // highest positions, with one sample a hair outside it at each end, the
    // runs' lengths shifting that sample through every place of eight.
    for (int i = 1; i < 1023; ++i) {
        const float lowest = lowest_of_index(i), next = lowest_of_index(i + 1);
        position.insert(position.end(), size_t(8 + i % 8), lowest);
        position.push_back(std::nextafter(lowest, 0.0f));
        position.insert(position.end(), size_t(5 + i % 3), std::nextafter(next, 0.0f));
        position.push_back(next);
    }
    for (float p : {-0.0f, 1.0f, kInf, -kInf, kNaN, 0.25f})
        for (int r = 0; r < 11; ++r) position.push_back(p);
    for (size_t k = 0; k < position.size(); ++k) input.push_back(float(k % 17) * 0.25f - 2.0f);
    for (int block : {1, 7, 64, 1000}) {
        SCOPED_TRACE(testing::Message() << "block " << block);
        SetUp();
        mx::Object* x = make("arcbal~", {mx::rt::a_float(0.3f)});
        feed_into(x, 0, input);
        feed_into(x, 1, position);
        Probe& left = probe(x, 0);
        Probe& right = probe(x, 1);
        start(kRate, block);
        run((int64_t(position.size()) + block - 1) / block);
        for (size_t k = 0; k < position.size(); ++k) {
            const double p = double(position[k]);
            const int i = pan_index_of(p);
            const float l = pan_gain(i, false) * input[k], r = pan_gain(i, true) * input[k];
            ASSERT_EQ(std::memcmp(&left.samples[k], &l, sizeof(float)), 0) << k << ": position " << p;
            ASSERT_EQ(std::memcmp(&right.samples[k], &r, sizeof(float)), 0) << k << ": position " << p;
        }
        TearDown();
    }
}

}  // namespace
