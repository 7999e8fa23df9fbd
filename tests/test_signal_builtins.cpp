// The host's signal arithmetic (`*~`, `+~`, `-~`) and sources (`cycle~`,
// `noise~`) against their formulas, at block lengths 1 and 64: signals or
// numbers at either inlet, the creation argument, phase set and offset,
// the documented noise generator and its seeds.
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

#include "mote_test.h"

namespace {

namespace rt = mx::rt;
using motetest::Probe;

// The patch runs at this rate and the expected `cycle~` phases divide by it, so both sides of a
// comparison change together.
constexpr double kRate = 44100;
constexpr int kSamples = 700;  // straddles blocks of 64

// The angle grows by 0.01 × f radians per sample, so f is a relative speed, not hertz, and the
// values stay within offset ± amp. They are narrowed to float here, and the tests compute their
// expected output from the very samples they feed in.
std::vector<float> wobble(int n, double f, double amp, double offset) {
    std::vector<float> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) v[size_t(i)] = float(offset + amp * std::sin(0.01 * f * i));
    return v;
}

class SignalBuiltins : public motetest::HostTest {
protected:
    // Rounds the number of blocks up, then trims: at block 64, (700 + 63) / 64 gives 11 blocks and
    // 704 samples, of which the last 4 are cut. The trim is made on the probe itself. Each call
    // runs the chain further, so when several probes listen to one run, call this for one of them
    // and resize the others.
    std::vector<float> take(Probe& p, int block) {
        run((kSamples + block - 1) / block);
        p.samples.resize(kSamples);
        return p.samples;
    }
};

TEST_F(SignalBuiltins, ArithmeticCombinesSignalsAndNumbersSampleBySample) {
    const std::vector<float> a = wobble(kSamples, 3, 0.8, 0.1);
    const std::vector<float> b = wobble(kSamples, 7, 2.0, -0.5);
    struct Op {
        const char* cls;
        // Takes and returns float, so the expected value is rounded to 32 bits before the exact
        // comparison below.
        float (*f)(float, float);
    };
    const Op ops[] = {{"*~", [](float x, float y) { return x * y; }},
                      {"+~", [](float x, float y) { return x + y; }},
                      {"-~", [](float x, float y) { return x - y; }}};
    struct Inputs {
        const char* name;
        bool leftSignal, rightSignal;
        bool withArgument;  // 1.5 as the creation argument
        bool rightNumber;   // 3 at the right inlet
    };
    // The rows pair the sources that can compete for the right operand, so that they settle which
    // one wins as well as the arithmetic.
    const Inputs inputs[] = {
        {"two signals", true, true, false, false},
        {"a signal and the argument", true, false, true, false},
        {"a signal and a number at the right", true, false, true, true},
        {"a number at the left and a signal", false, true, false, false},
        {"no argument, nothing at the right", true, false, false, false},
        {"a connected signal wins over the argument", true, true, true, false},
    };
    for (const Op& op : ops)
        for (const Inputs& in : inputs)
            for (int block : {1, 64}) {
                SCOPED_TRACE(std::string(op.cls) + " " + in.name + ", block " + std::to_string(block));
                // The three operators, six input rows and two block lengths make 36 patches, each
                // built from nothing so that no earlier connection or number carries over.
                rt::reset();
                mx::Object* x = make(op.cls, in.withArgument ? std::vector<mx::Atom>{rt::a_float(1.5f)} : std::vector<mx::Atom>{});
                if (in.leftSignal) feed_into(x, 0, a);
                else rt::send_float(x, 0, -0.25);
                if (in.rightSignal) feed_into(x, 1, b);
                // Sent after creation and before the start, so it has already replaced the
                // argument at sample 0.
                if (in.rightNumber) rt::send_int(x, 1, 3);
                Probe& p = probe(x, 0);
                start(kRate, block);
                const std::vector<float> out = take(p, block);
                for (int n = 0; n < kSamples; ++n) {
                    const float l = in.leftSignal ? a[size_t(n)] : -0.25f;
                    // The order of these conditions is the precedence under test: signal, then
                    // number, then argument, then 0. With the argument 1.5 and a 3 sent, the
                    // operand is 3; with a signal connected as well as the argument, 1.5 is never
                    // heard.
                    const float r = in.rightSignal ? b[size_t(n)] : in.rightNumber ? 3.f : in.withArgument ? 1.5f : 0.f;
                    ASSERT_EQ(out[size_t(n)], op.f(l, r)) << "sample " << n;
                }
            }
    EXPECT_TRUE(console().empty());
}

TEST_F(SignalBuiltins, ANumberTakesEffectFromTheNextBlock) {
    mx::Object* x = make("*~", {rt::a_int(2)});
    // With ones at the left the output is the factor itself: two blocks, 128 samples, of the
    // argument 2, then 0.5 from sample 128 on.
    feed_into(x, 0, std::vector<float>(256, 1.f));
    Probe& p = probe(x, 0);
    start(kRate, 64);
    run(2);
    rt::send_float(x, 1, 0.5);
    run(2);
    for (size_t n = 0; n < 256; ++n) ASSERT_EQ(p.samples[n], n < 128 ? 2.f : 0.5f) << n;
}

double wrap(double p) { return p - std::floor(p); }

TEST_F(SignalBuiltins, CycleIsACosineOfItsAccumulatedPhase) {
    const std::vector<float> freq = wobble(kSamples, 2, 300, 500);  // 200 to 800 Hz
    const std::vector<float> offset = wobble(kSamples, 5, 0.3, 0.1);
    struct Case {
        const char* name;
        float argument;
        bool freqSignal, offsetSignal;
    };
    const Case cases[] = {
        {"a number", 441, false, false},
        {"a frequency signal", 0, true, false},
        {"a number and a phase offset signal", 100, false, true},
        {"both signals", 0, true, true},
        {"a negative frequency", -1234.5f, false, false},
    };
    for (const Case& c : cases)
        for (int block : {1, 64}) {
            SCOPED_TRACE(std::string(c.name) + ", block " + std::to_string(block));
            rt::reset();
            mx::Object* x = make("cycle~", {rt::a_float(c.argument)});
            if (c.freqSignal) feed_into(x, 0, freq);
            if (c.offsetSignal) feed_into(x, 1, offset);
            Probe& p = probe(x, 0);
            start(kRate, block);
            const std::vector<float> out = take(p, block);
            // Long double keeps the rounding of the reference sum far below the 2e-6 allowed to
            // the object over 700 additions.
            long double phase = 0;  // cycles, summed without wrapping
            for (int n = 0; n < kSamples; ++n) {
                // The offset moves one sample's phase and is not added to the running sum.
                const double off = c.offsetSignal ? offset[size_t(n)] : 0.0;
                const double want = std::cos(2 * std::numbers::pi * wrap(double(phase) + off));
                ASSERT_NEAR(out[size_t(n)], want, 2e-6) << "sample " << n;
                // Advanced after the comparison, so sample n holds the frequencies of the samples
                // before it and sample 0 is the cosine of the offset alone. At 441 Hz the step is
                // 0.01 cycle, which puts sample 50 at -1.
                phase += (c.freqSignal ? freq[size_t(n)] : c.argument) / (long double)kRate;
            }
        }
}

TEST_F(SignalBuiltins, CycleTakesANewFrequencyAndAPhaseFromTheNextBlock) {
    for (int block : {1, 64}) {
        SCOPED_TRACE(block);
        rt::reset();
        mx::Object* x = make("cycle~", {rt::a_int(1000)});
        Probe& p = probe(x, 0);
        start(kRate, block);
        // Both block lengths divide 128, so the messages below fall on the same sample in either
        // pass.
        run(128 / block);
        // The phase is replaced, not shifted: 128 samples at 1000 Hz had reached about 2.9 cycles,
        // yet the expected curve resumes at 0.25, the fraction of 1.25, and counts on from there
        // at 300 Hz.
        rt::send_float(x, 1, 1.25);  // the phase a quarter cycle in
        rt::send_int(x, 0, 300);
        run(128 / block);
        for (int n = 0; n < 128; ++n)
            ASSERT_NEAR(p.samples[size_t(n)], std::cos(2 * std::numbers::pi * wrap(n * 1000.0 / kRate)), 2e-6) << n;
        for (int n = 128; n < 256; ++n)
            ASSERT_NEAR(p.samples[size_t(n)], std::cos(2 * std::numbers::pi * wrap(0.25 + (n - 128) * 300.0 / kRate)), 2e-6)
                << n;
    }
}

// The generator as it is documented: xorshift32 (13, 17, 5), started from
// seed × 2654435769 + 1, each state over 2^31 as a signed integer.
std::vector<float> documented_noise(uint32_t seed, int n) {
    // Multiplied in 64 bits and then cut to the low 32. Seed 0 gives state 1, not 0, a state
    // xorshift could never leave.
    uint32_t s = uint32_t(uint64_t(seed) * 2654435769ull + 1ull);
    std::vector<float> v;
    for (int i = 0; i < n; ++i) {
        // The state must be unsigned: the left shifts drop the high bits and the right shift
        // brings in zeros.
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        // A double holds any 32-bit integer exactly, so rounding happens once, in the conversion
        // to float.
        v.push_back(float(double(int32_t(s)) / 2147483648.0));
    }
    return v;
}

TEST_F(SignalBuiltins, NoiseFollowsItsDocumentedGeneratorFromItsSeed) {
    for (int block : {1, 64}) {
        SCOPED_TRACE(block);
        // Unseeded objects count their seeds from 1 in order of creation, so the second pass
        // expects 1 and 2 again only because of this reset.
        rt::reset();
        mx::Object* first = make("noise~");
        mx::Object* second = make("noise~");
        // Negative seeds wrap modulo 2^32, as the cast in the expectation does: -7 becomes
        // 4294967289.
        mx::Object* seeded = make("noise~", {rt::a_int(-7)});
        Probe& p1 = probe(first, 0);
        Probe& p2 = probe(second, 0);
        Probe& p3 = probe(seeded, 0);
        start(kRate, block);
        EXPECT_EQ(take(p1, block), documented_noise(1, kSamples));
        p2.samples.resize(kSamples);
        p3.samples.resize(kSamples);
        EXPECT_EQ(p2.samples, documented_noise(2, kSamples));
        EXPECT_EQ(p3.samples, documented_noise(uint32_t(-7), kSamples));
        for (float v : p1.samples) ASSERT_TRUE(v >= -1.f && v < 1.f);
    }
}

TEST_F(SignalBuiltins, NoiseStartsAgainFromASeedAtTheNextBlock) {
    mx::Object* x = make("noise~", {rt::a_int(5)});
    Probe& p = probe(x, 0);
    start(kRate, 64);
    run(2);
    // The same seed again, so samples 128 to 255 must repeat samples 0 to 127 exactly.
    rt::send(x, 0, "seed", {rt::a_int(5)});
    run(2);
    const std::vector<float> want = documented_noise(5, 128);
    EXPECT_EQ(std::vector<float>(p.samples.begin(), p.samples.begin() + 128), want);
    EXPECT_EQ(std::vector<float>(p.samples.begin() + 128, p.samples.end()), want);
    rt::send(x, 0, "seed", {rt::a_sym("x")});
    rt::send(x, 0, "seed", {rt::a_float(1.5f)});
    EXPECT_EQ(console(), std::vector<std::string>(2, "noise~: seed takes one whole number"));
}

TEST_F(SignalBuiltins, RefusedNumbersLeaveCycleAsItWas) {
    mx::Object* x = make("cycle~", {rt::a_int(1000)});
    Probe& p = probe(x, 0);
    start(kRate, 64);
    // Sent before the first block: had either value been stored, the whole cosine below would be
    // off, not just its tail.
    rt::send_float(x, 0, std::nan(""));
    rt::send_float(x, 1, INFINITY);
    run(2);
    EXPECT_EQ(console(), (std::vector<std::string>{"cycle~: frequency must be a finite number of hertz",
                                                   "cycle~: phase must be a finite number of cycles"}));
    for (int n = 0; n < 128; ++n)
        ASSERT_NEAR(p.samples[size_t(n)], std::cos(2 * std::numbers::pi * wrap(n * 1000.0 / kRate)), 2e-6) << n;
}

TEST_F(SignalBuiltins, PerformRoutinesAllocateNothingAndTakeNoLock) {
    mx::Object* c = make("cycle~", {rt::a_int(220)});
    mx::Object* n = make("noise~");
    mx::Object* m = make("*~");
    mx::Object* s = make("+~", {rt::a_float(0.5f)});
    mx::Object* d = make("-~");
    // One chain holds all five objects: the product of `cycle~` and `noise~`, plus 0.5, enters the
    // right inlet of `-~`, whose left inlet has no connection.
    connect(c, 0, m, 0);
    connect(n, 0, m, 1);
    connect(m, 0, s, 0);
    connect(s, 0, d, 1);
    probe(d, 0);
    start(kRate, 64);
    expect_clean_chain(8);
}


}  // namespace
