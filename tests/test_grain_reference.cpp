// The four granular players against their straightforward per-sample forms.
// Each reference below follows the players' algorithms sample by sample, the
// plainest way: a wrap that adds or subtracts the frame count one step at a
// time, both reads on every sample, every test on every sample. The players
// split their loops at grain starts and table wraps for speed; over long
// renders with many grains, signal inputs, swapped tables, reverse grains and
// block lengths from 1 to 1024, they must give the very same samples.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "mote_test.h"

namespace {

using motetest::HostTest;
using motetest::Probe;

// ---- what every reference shares --------------------------------------------------

double ref_wrap(double p, int32_t frames) {
    while (p < 0.0) p += double(frames);
    while (p >= double(frames)) p -= double(frames);
    // The result lies from 0 up to but not including the frame count. Adding comes before
    // subtracting because a tiny negative position can round up to the count itself: -1e-20 + 1024
    // gives 1024.0, which the second loop then brings to 0. The frame count must be above zero and
    // the position finite, or the loops never end.
    return p;
}

// Expects a position already wrapped into the table, so that truncation gives the frame at or
// before it. The neighbour of the last frame is frame 0: on 97 frames, position 96.25 reads frame
// 96 and moves a quarter of the way towards frame 0.
double ref_read(const mx::Buffer* t, double p, bool interp) {
    const int32_t i = int32_t(p);
    const double a = double(t->samples[i]);
    if (!interp) return a;
    int32_t j = i + 1;
    if (j >= t->frames) j -= t->frames;
    return a + (p - double(i)) * (double(t->samples[j]) - a);
}

// The tables of a reference player: in use, and waiting for the next grain start.
struct RefTables {
    // Borrowed pointers, null until the first bind. A reference needs both tables before its first
    // block, since the block routines read their frame counts without a test.
    const mx::Buffer* snd = nullptr;
    const mx::Buffer* win = nullptr;
    const mx::Buffer* sndPending = nullptr;
    const mx::Buffer* winPending = nullptr;

    // The first table goes straight into use; later ones wait for swap(). A second bind before the
    // swap replaces the waiting table, so the grain that comes next gets the latest one.
    void bind_sound(const mx::Buffer* t) { (snd ? sndPending : snd) = t; }
    void bind_window(const mx::Buffer* t) { (win ? winPending : win) = t; }
    // Sound and window are taken separately, so a message that replaces one leaves the other as it
    // is. Clearing both afterwards makes further swaps do nothing until a new bind.
    void swap() {
        if (sndPending) snd = sndPending;
        if (winPending) win = winPending;
        sndPending = winPending = nullptr;
    }
};

// A signal input: the samples fed into an inlet (zeros after them), or none.
struct Input {
    // Not owned: the vector must outlive the reference's rendering.
    const std::vector<float>* samples = nullptr;
    bool connected() const { return samples != nullptr; }
    // Call this only when connected, as it dereferences the pointer without a test.
    double at(int64_t k) const { return k < int64_t(samples->size()) ? double((*samples)[size_t(k)]) : 0.0; }
};

// The number counts only when nothing is connected. A connected signal that has run out gives 0,
// not the number.
double value(const Input& in, int64_t k, double number) { return in.connected() ? in.at(k) : number; }

// Sound with no pattern a mistake could hide in, and a Hann window.
std::vector<float> noise(int frames, uint32_t seed) {
    std::vector<float> v(static_cast<size_t>(frames));
    for (float& s : v) {
        // Unsigned arithmetic wraps modulo 2^32, so a given seed gives the same sound on each run.
        seed = seed * 1664525u + 1013904223u;
        // The upper 24 bits of the seed, less 2^23, run from -2^23 to 2^23 - 1. A float holds each
        // of these exactly, and the division puts the samples in [-1, 1).
        s = float(int32_t(seed >> 8) - (1 << 23)) / float(1 << 23);
    }
    return v;
}
// Divides by the frame count, not by one less, so the window is periodic: with 8 frames it rises
// from 0 at frame 0 to 1 at frame 4 and ends at about 0.146. The next frame of the curve is frame
// 0 again, which suits reads that wrap.
std::vector<float> hann(int frames) {
    std::vector<float> v(static_cast<size_t>(frames));
    for (int i = 0; i < frames; ++i) v[size_t(i)] = float(0.5 - 0.5 * std::cos(2.0 * M_PI * i / frames));
    return v;
}

// A signal that moves between `lo` and `hi` in steps held for `hold` samples.
std::vector<float> steps(int n, float lo, float hi, int hold, uint32_t seed) {
    std::vector<float> v(static_cast<size_t>(n));
    float level = lo;
    for (int k = 0; k < n; ++k) {
        // Also true at k = 0, so the first output is already a drawn level and not `lo` itself.
        // `hold` must not be zero.
        if (k % hold == 0) {
            seed = seed * 1664525u + 1013904223u;
            // The shifted seed over 2^24 is a fraction from 0 up to 1, which places the level
            // between the two bounds.
            level = lo + (hi - lo) * float(seed >> 8) / float(1 << 24);
        }
        v[size_t(k)] = level;
    }
    return v;
}

// A message before a block, given to the player and to its reference alike.
struct Event {
    // Index of the block before which the message is given, not a sample number. The list need not
    // be sorted; list order counts among events of the same block.
    int block;
    std::string what;  // "reverse 1", "sndInterp 0", "winInterp 0", "setSound NAME", "setWin NAME", "bang", "num INLET V"
};

struct Controls {
    // These starting values must agree with those of a newly made player, since no message sets
    // them before the first block unless a case lists one.
    bool reverse = false, sndInterp = true, winInterp = true;
};

// Applies an event to a reference's common controls and tables; false for one it must handle itself.
bool apply_common(const Event& e, Controls& c, RefTables& t, const std::function<const mx::Buffer*(const std::string&)>& table) {
    // Each offset is the length of the prefix with its space, such as 8 for "reverse ". A changed
    // prefix needs a changed offset. For the switches, any text but "1" means off.
    const auto arg = [&](size_t at) { return e.what.substr(at); };
    if (e.what.rfind("reverse ", 0) == 0) c.reverse = arg(8) == "1";
    else if (e.what.rfind("sndInterp ", 0) == 0) c.sndInterp = arg(10) == "1";
    else if (e.what.rfind("winInterp ", 0) == 0) c.winInterp = arg(10) == "1";
    else if (e.what.rfind("setSound ", 0) == 0) t.bind_sound(table(arg(9)));
    else if (e.what.rfind("setWin ", 0) == 0) t.bind_window(table(arg(7)));
    else return false;
    return true;
}

// The number of a "num" event, as a message atom carries it: a 32-bit float.
double number(const Event& e) { return double(std::stof(e.what.substr(6))); }

void send_event(mx::Object* x, const Event& e) {
    // "bang" has no space, so find() gives npos, the selector is the whole text and the argument
    // is empty.
    const size_t space = e.what.find(' ');
    const std::string sel = e.what.substr(0, space);
    const std::string arg = space == std::string::npos ? "" : e.what.substr(space + 1);
    if (sel == "bang") {
        mx::rt::send_bang(x, 0);
    } else if (sel == "num") {
        const size_t gap = arg.find(' ');
        // "num 2 1.7" sends 1.7 to inlet 2. The inlet must be a single digit, because number()
        // takes the value from the seventh character on and the tests pick the parameter by the
        // fifth.
        mx::rt::send_float(x, std::stoi(arg.substr(0, gap)), std::stod(arg.substr(gap + 1)));
    } else if (sel == "setSound" || sel == "setWin") {
        mx::rt::send(x, 0, sel.c_str(), {mx::rt::a_sym(arg.c_str())});
    } else {
        // What remains are the switches, sent as integers. Text without a number after the
        // selector would make stoi throw.
        mx::rt::send(x, 0, sel.c_str(), {mx::rt::a_int(std::stoi(arg))});
    }
}

// ---- mote.flow~ ----------------------------------------------------------------------

struct FlowRef {
    RefTables t;
    Controls c;
    // With a step of 0 the window stays at frame 0 until a grain sets the step. The first grain
    // therefore depends on winPrevPos, which the test must set above 0 before the first block.
    double winPos = 0, sndPos = 0, winStep = 0, sndStep = 0, winPrevPos = 0;
    double grainFreq = 20, grainPitch = 1, freqValue = 20, beginValue = 0, pitchValue = 1;
    bool grainReverse = false;
    double srInv = 0;
    Input freq, begin, pitch;

    void block(int64_t k0, float* out, int n) {
        const bool si = c.sndInterp, wi = c.winInterp;
        for (int i = 0; i < n; ++i) {
            const int64_t k = k0 + i;
            const double unwrapped = winPos + winStep;
            winPos = ref_wrap(unwrapped, t.win->frames);
            // A wrap that lands below 10 frames where it was starts a grain too.
            const bool inPlace = winPos == winPrevPos && winPos < 10.0 && winPos != unwrapped;
            if ((winPos < winPrevPos && winPos < 10.0) || inPlace) {
                t.swap();
                grainReverse = c.reverse;
                const double f = value(freq, k, freqValue);
                if (f != 0.0) grainFreq = f;
                const double lengthMs = 1000.0 / grainFreq;
                grainPitch = value(pitch, k, pitchValue);
                const double spanMs = lengthMs * grainPitch;
                const double b = value(begin, k, beginValue);
                const double m = double(t.snd->framesPerMs);
                const double grainStart = grainReverse ? (b + spanMs) * m : b * m;
                winStep = srInv * double(t.win->frames) * grainFreq;
                sndStep = double(t.snd->sampleRate) * srInv * grainPitch;
                sndPos = grainReverse ? grainStart + sndStep : grainStart - sndStep;
                winPos = 0.0;
            }
            sndPos = ref_wrap(grainReverse ? sndPos - sndStep : sndPos + sndStep, t.snd->frames);
            out[i] = float(ref_read(t.snd, sndPos, si) * ref_read(t.win, winPos, wi));
            winPrevPos = winPos;
        }
    }
};

// ---- mote.sweep~ ---------------------------------------------------------------------

struct SweepRef {
    RefTables t;
    Controls c;
    double winPrevPos = 0, sndPos = 0, sndStep = 0, grainPitch = 1, beginValue = 0, pitchValue = 1;
    bool grainReverse = false;
    double srInv = 0;
    // The phase must be connected, as block() reads it without asking. The other two fall back to
    // their numbers.
    Input phase, begin, pitch;

    void block(int64_t k0, float* out, int n) {
        const bool si = c.sndInterp, wi = c.winInterp;
        // The block reads the tables it began with; a grain takes its rates from the tables in use.
        const mx::Buffer* readSnd = t.snd;
        const mx::Buffer* readWin = t.win;
        const double w = double(readWin->frames);
        // Until the block ends, the sound position wraps at the length of the table it began with.
        for (int i = 0; i < n; ++i) {
            const int64_t k = k0 + i;
            const double p = ref_wrap(phase.at(k) * w, readWin->frames);
            if (p < winPrevPos && p < 10.0) {
                t.swap();
                grainReverse = c.reverse;
                grainPitch = value(pitch, k, pitchValue);
                sndStep = double(t.snd->sampleRate) * srInv * grainPitch;
                double start = value(begin, k, beginValue) * double(t.snd->framesPerMs);
                if (grainReverse) start += w * (p - winPrevPos + w);
                sndPos = grainReverse ? start + sndStep : start - sndStep;
            }
            const double window = ref_read(readWin, p, wi);
            sndPos = ref_wrap(grainReverse ? sndPos - sndStep : sndPos + sndStep, readSnd->frames);
            out[i] = float(ref_read(readSnd, sndPos, si) * window);
            winPrevPos = p;
        }
    }
};

// ---- mote.strike~ and mote.gate~ -------------------------------------------------------------

struct TriggeredRef {
    RefTables t;
    Controls c;
    // Infinity stands for no grain playing: it is past the end of any window, so the idle tests of
    // both players hold before the first trigger.
    double winPos = std::numeric_limits<double>::infinity(), sndPos = 0, winStep = 0, sndStep = 0;
    double grainStart = 0, grainLength = 50, grainPitch = 1, beginValue = 0, lengthValue = 50, pitchValue = 1;
    bool grainReverse = false;
    double sampleRate = 0;
    Input begin, length, pitch;

    // The scenarios keep to lengths of a millisecond or more and finite begins and pitches.
    void start(double b, double len, double p) {
        t.swap();
        grainReverse = c.reverse;
        grainLength = len;
        grainPitch = p;
        const double span = grainPitch * grainLength;
        winStep = double(t.win->frames) / (sampleRate * grainLength * 0.001);
        sndStep = double(t.snd->sampleRate) * (1.0 / sampleRate) * grainPitch;
        const double m = double(t.snd->framesPerMs);
        grainStart = grainReverse ? (span + b) * m : b * m;
        sndPos = grainReverse ? grainStart + sndStep : grainStart - sndStep;
        winPos = -winStep;
    }
    void advance() {
        sndPos = ref_wrap(grainReverse ? sndPos - sndStep : sndPos + sndStep, t.snd->frames);
        winPos += winStep;
    }
    // A window position on the frame count (or past it) reads the last frame.
    float sample(bool si, bool wi) const {
        const double w = winPos < double(t.win->frames) ? winPos : double(t.win->frames - 1);
        return float(ref_read(t.snd, sndPos, si) * ref_read(t.win, w, wi));
    }
};

struct StrikeRef : TriggeredRef {
    // The test sets `requested` on a bang, and block() clears it when the grain starts. `playing`
    // lets the test ignore bangs during a grain.
    bool requested = false, playing = false;

    void block(int64_t k0, float* out, int n) {
        const bool si = c.sndInterp, wi = c.winInterp;
        // Parameters are taken at the block's first sample, whichever sample the grain begins on.
        const double b = value(begin, k0, beginValue), len = value(length, k0, lengthValue),
                     p = value(pitch, k0, pitchValue);
        for (int i = 0; i < n; ++i) {
            if (winPos > double(t.win->frames)) {
                if (!requested) {
                    out[i] = 0.0f;
                    continue;
                }
                start(b, len, p);
                requested = false;
                playing = true;
            }
            advance();
            // Tested after the advance: the sample that passes the end is already silent, while a
            // position exactly on the frame count still sounds. Infinity then sends the following
            // samples down the idle path.
            if (winPos > double(t.win->frames)) {
                playing = false;
                winPos = std::numeric_limits<double>::infinity();
                out[i] = 0.0f;
                continue;
            }
            out[i] = sample(si, wi);
        }
    }
};

struct GateRef : TriggeredRef {
    float lastPulse = 0.0f;
    bool open = false;
    Input pulse;
    // Expected samples of the second outlet. Both paths through the loop add exactly one entry,
    // which keeps it in step with the first outlet.
    std::vector<float> overflow;
    int grains = 0;

    void block(int64_t k0, float* out, int n) {
        const bool si = c.sndInterp, wi = c.winInterp;
        for (int i = 0; i < n; ++i) {
            const int64_t k = k0 + i;
            const float p = float(pulse.at(k));
            // Asks whether the next step would pass the window's end. The sample that follows a
            // grain can then start another at once, with no silent sample between them.
            if (winPos > double(t.win->frames) - winStep) {
                // Needs an exact step from 0 to 1. A pulse still high from before the grain's end
                // starts nothing until it has gone back to 0 and risen again.
                if (!(lastPulse == 0.0f && p == 1.0f)) {
                    out[i] = 0.0f;
                    overflow.push_back(0.0f);
                    // Must be stored before the continue, or the next sample would compare with an
                    // old pulse value and miss or repeat the edge.
                    lastPulse = p;
                    continue;
                }
                // Signals are read at the very sample of the trigger, where the strike reference
                // uses the block's first sample.
                start(value(begin, k, beginValue), value(length, k, lengthValue), value(pitch, k, pitchValue));
                ++grains;
                open = false;
            }
            // The pulse that started the grain is held back from the overflow; the way opens when
            // it falls. With pulses 40 samples wide every 613, a grain started at sample 0 opens
            // at sample 40, and the pulse at 613 passes through if the grain is still playing.
            if (!open && lastPulse == 1.0f && p == 0.0f) open = true;
            advance();
            out[i] = sample(si, wi);
            overflow.push_back(open ? p : 0.0f);
            lastPulse = p;
        }
    }
};

// ---- the comparison ---------------------------------------------------------------------

constexpr double kRate = 44100;

class Reference : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        table("long", noise(441000, 7), 44100.f);
        table("short", noise(3001, 11), 22050.f);
        table("tiny", noise(97, 13), 48000.f);
        table("hann", hann(1024), 44100.f);
        table("hann300", hann(300), 44100.f);
        table("w8", hann(8), 44100.f);
        table("hann441", hann(441), 44100.f);  // 441 frames: 5, 10 and 20 ms grains step exactly
        // Windows of noise, so that a frame read in place of another shows:
        // 1024 frames, the fewest the eight-position read takes, and one fewer.
        table("wnoise", noise(1024, 17), 44100.f);
        table("w18", noise(18, 19), 44100.f);
        table("w17", noise(17, 23), 44100.f);
    }
    static const mx::Buffer* find(const std::string& name) {
        return static_cast<const mx::Buffer*>(mx::gensym(name.c_str())->thing);
    }
    // Feeds `samples` into an inlet of x and gives the reference the same samples.
    const std::vector<float>* feed(const std::vector<float>& samples, mx::Object* x, int inlet) {
        feed_into(x, inlet, samples);
        return &samples;
    }
    mx::Object* player(const char* cls, const char* snd, const char* win) {
        return make(cls, {mx::rt::a_sym(snd), mx::rt::a_sym(win)});
    }

    // Runs `blocks` blocks of the player and its reference, events before their blocks.
    template <class Ref>
    void compare(mx::Object* x, Ref& ref, const std::vector<Event>& events, int block, int64_t blocks,
                 const std::function<void(const Event&)>& own = nullptr, double rate = kRate) {
        Probe& p = probe(x, 0);
        start(rate, block);
        std::vector<float> expected(size_t(blocks * block));
        for (int64_t b = 0; b < blocks; ++b) {
            for (const Event& e : events)
                if (e.block == b) {
                    send_event(x, e);
                    if (!apply_common(e, ref.c, ref.t, find)) own(e);
                }
            ref.block(b * block, expected.data() + b * block, block);
            run(1);
        }
        ASSERT_EQ(p.samples.size(), expected.size());
        int64_t differing = 0, first = -1;
        for (size_t k = 0; k < expected.size(); ++k)
            if (std::memcmp(&p.samples[k], &expected[k], sizeof(float)) != 0) {
                if (first < 0) first = int64_t(k);
                ++differing;
            }
        EXPECT_EQ(differing, 0) << "first at sample " << first << ": " << p.samples[size_t(first < 0 ? 0 : first)]
                                << " where the reference gives " << expected[size_t(first < 0 ? 0 : first)];
    }
};

// The waiting tables are the ones already in use, so the first swap changes nothing unless a
// message has replaced them.
template <class Ref>
void bind(Ref& ref, const mx::Buffer* snd, const mx::Buffer* win) {
    // Created, then "dsp" binds the same names again: they wait for the first grain start.
    ref.t.bind_sound(snd);
    ref.t.bind_window(win);
    ref.t.bind_sound(snd);
    ref.t.bind_window(win);
}

struct FlowCase {
    const char* name;
    int block;
    int64_t samples;
    const char* snd;
    const char* win;
    std::vector<float> freq, begin, pitch;  // empty: the numbers
    std::vector<Event> events;
    double rate = kRate;
};

// Each of `levels` in turn, held for `hold` samples, over n samples.
std::vector<float> held(int n, const std::vector<float>& levels, int hold) {
    std::vector<float> v(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k) v[size_t(k)] = levels[size_t(k / hold) % levels.size()];
    return v;
}

TEST_F(Reference, FlowGivesTheSamplesOfItsPerSampleForm) {
    const int64_t kSecond = 44100;
    const FlowCase cases[] = {
        {"64 streams' work: 20 Hz, 2205-sample grains", 64, 2 * kSecond, "long", "hann", {}, {}, {}, {}},
        {"signals at every inlet, block 64", 64, kSecond, "long", "hann", steps(44100, 5.f, 400.f, 301, 1),
         steps(44100, -50.f, 12000.f, 173, 2), steps(44100, -2.f, 3.f, 211, 3), {}},
        {"block 1", 1, 20000, "long", "hann", steps(20000, 10.f, 900.f, 97, 4), steps(20000, 0.f, 9000.f, 61, 5),
         steps(20000, 0.25f, 2.f, 89, 6), {{3000, "reverse 1"}}},
        // Switched inside grains, whose plans reach far past each block.
        {"block 64, interpolation switched inside grains", 64, kSecond, "long", "hann", {}, {}, {},
         {{0, "num 2 0.75"}, {5, "sndInterp 0"}, {9, "winInterp 0"}, {14, "sndInterp 1"}, {20, "winInterp 1"},
          {44, "winInterp 0"}, {47, "sndInterp 0"}, {51, "winInterp 1"}, {55, "sndInterp 1"}}},
        {"block 1024, reverse, interpolation switched", 1024, kSecond, "long", "hann", {}, {}, {},
         {{0, "num 0 33"}, {0, "num 1 9900"}, {0, "num 2 1.7"}, {3, "reverse 1"}, {7, "sndInterp 0"},
          {12, "winInterp 0"}, {20, "sndInterp 1"}, {30, "reverse 0"}}},
        {"an odd block length, tables swapped while grains play", 37, kSecond, "long", "hann",
         steps(44100, 20.f, 150.f, 400, 7), {}, steps(44100, 0.5f, 1.5f, 500, 8),
         {{100, "setSound short"}, {300, "setWin hann300"}, {500, "setSound tiny"}, {700, "setWin hann"},
          {900, "setSound long"}}},
        {"a tiny sound: wraps on most samples", 64, kSecond / 2, "tiny", "hann", {}, {}, steps(22050, 0.f, 60.f, 700, 9),
         {{0, "num 0 7"}}},
        {"negative frequencies and pitches", 64, kSecond, "short", "hann300", steps(44100, -300.f, -5.f, 800, 10),
         {}, steps(44100, -3.f, -0.1f, 600, 11), {}},
        {"zero frequencies keep the last, and an 8-frame window", 16, kSecond / 4, "short", "w8",
         steps(11025, 0.f, 2000.f, 50, 12), {}, {}, {{0, "num 0 0"}}},
        // Blocks shorter than the shortest run take a routine of their own.
        {"block 1, tables swapped while grains play", 1, 20000, "short", "hann300", steps(20000, 30.f, 700.f, 83, 13),
         {}, {}, {{2000, "setSound long"}, {6000, "setWin hann"}, {9000, "setSound tiny"}, {14000, "setWin hann300"},
                  {16000, "winInterp 0"}}},
        {"blocks of 2, tables swapped, interpolation switched", 2, 30000, "long", "hann",
         steps(30000, 20.f, 400.f, 300, 14), {}, steps(30000, 0.5f, 2.f, 170, 15),
         {{1000, "setSound short"}, {3000, "setWin hann300"}, {5000, "sndInterp 0"}, {6000, "setSound tiny"},
          {8000, "winInterp 0"}, {9000, "setWin hann"}, {11000, "setSound long"}, {12000, "sndInterp 1"}}},
        {"blocks of 3, a tiny sound, reverse and swapped tables", 3, 30000, "tiny", "hann", {}, {},
         steps(30000, 0.f, 40.f, 500, 16),
         {{0, "num 0 90"}, {2000, "setWin w8"}, {4000, "reverse 1"}, {5000, "setSound short"}, {8000, "setWin hann"}}},
        // Sound positions between, onto and across 2^17 and 2^18 frames, where
        // every addition of the pitch-1 step rounds.
        {"begins about 2^17 and 2^18 frames: pitch 1, 0.75, reverse", 64, 4 * kSecond, "long", "hann", {}, {}, {},
         {{0, "num 1 2940"}, {300, "num 1 2972.2"}, {600, "num 1 5920"}, {900, "num 2 0.75"}, {1200, "reverse 1"},
          {1500, "num 1 2960"}, {1800, "num 2 1"}, {2100, "num 1 5943"}, {2400, "num 0 17.3"}}},
        {"block 1024, 6 s about 2^18 frames at pitch 1.25, then backwards", 1024, 6 * kSecond, "long", "hann", {},
         {}, {}, {{0, "num 1 5900"}, {0, "num 2 1.25"}, {0, "num 0 13"}, {130, "reverse 1"}}},
        // Reads by the shape of a run's frames: consecutive, within three frames either way, or any.
        {"pitches below 2/3 both ways, just above 1, and a 40 Hz window", 64, 3 * kSecond, "long", "hann", {}, {},
         {},
         {{0, "num 2 0.5"}, {0, "num 1 4000"}, {500, "reverse 1"}, {900, "num 2 0.6"}, {1300, "reverse 0"},
          {1300, "num 2 1.0001"}, {1700, "num 0 40"}, {2000, "reverse 1"}, {2000, "num 2 1"}}},
        // At 32768 Hz, 1/rate is exact: frequencies of whole multiples of the
        // rate step by whole windows, so each wrap lands where it left.
        {"steps of whole windows both ways, and others between", 64, 32768, "short", "w8",
         held(32768, {32768.f, 20.f, -32768.f, 65536.f, 440.f, 0.f, -98304.f, 7.f}, 1500),
         steps(32768, 0.f, 100.f, 37, 17), {}, {{200, "reverse 1"}, {300, "winInterp 0"}}, 32768},
        {"block 1: negative frequencies and pitches, the sound read without interpolation", 1, 20000, "short",
         "hann300", steps(20000, -300.f, -5.f, 800, 19), {}, steps(20000, -3.f, -0.1f, 600, 20),
         {{0, "sndInterp 0"}, {9000, "sndInterp 1"}, {12000, "winInterp 0"}, {15000, "reverse 1"}}},
        {"steps of whole windows, block 1", 1, 12000, "long", "w8",
         held(12000, {32768.f, 50.f, 65536.f, -90.f}, 1000), steps(12000, 0.f, 100.f, 29, 18), {}, {}, 32768},
    };
    for (const FlowCase& fc : cases) {
        SCOPED_TRACE(fc.name);
        SetUp();
        mx::Object* x = player("mote.flow~", fc.snd, fc.win);
        FlowRef ref;
        bind(ref, find(fc.snd), find(fc.win));
        ref.winPrevPos = std::max(double(find(fc.win)->frames), 10.0);
        ref.srInv = double(float(1.0 / fc.rate));
        if (!fc.freq.empty()) ref.freq.samples = feed(fc.freq, x, 0);
        if (!fc.begin.empty()) ref.begin.samples = feed(fc.begin, x, 1);
        if (!fc.pitch.empty()) ref.pitch.samples = feed(fc.pitch, x, 2);
        compare(
            x, ref, fc.events, fc.block, fc.samples / fc.block,
            [&](const Event& e) {
                const double v = number(e);
                (e.what[4] == '0' ? ref.freqValue : e.what[4] == '1' ? ref.beginValue : ref.pitchValue) = v;
            },
            fc.rate);
        TearDown();
    }
}

struct SweepCase {
    const char* name;
    int block;
    std::vector<float> phase, begin, pitch;
    std::vector<Event> events;
    const char* win = "hann";
};

// A phase ramp at `hz` that jumps, stops and runs backwards in places.
std::vector<float> phase_ramp(int n, double hz, uint32_t seed) {
    std::vector<float> v(static_cast<size_t>(n));
    double p = 0.0, rate = hz / kRate;
    for (int k = 0; k < n; ++k) {
        if (k % 5000 == 4999) {
            seed = seed * 1664525u + 1013904223u;
            // The factor runs from -0.8 to 3.2, so a 20 Hz ramp continues at a rate between -16
            // and 64 Hz. Draws below 0.2 turn it backwards.
            rate = (double(seed >> 8) / double(1 << 24) - 0.2) * 4.0 * hz / kRate;
        }
        // Rounding to float can turn a value just below 1 into 1 itself; the reference wraps that
        // position to frame 0.
        v[size_t(k)] = float(p - std::floor(p));
        p += rate;
    }
    return v;
}

// The same ramp stretched to run from -1 to 2: the window wraps the positions outside it.
std::vector<float> stretched(std::vector<float> v) {
    // One turn of the ramp now crosses the window three times, so a 2 Hz phase starts about six
    // grains a second.
    for (float& s : v) s = s * 3.f - 1.f;
    return v;
}

// A window position that steps forward a frame four times, then back half a
// frame, and so on (a phase read as frames of a 1024-frame window): each step
// back near the window's start begins a grain, one sample in five, so that it
// falls on every sample of a group of four.
std::vector<float> stepping_back(int n) {
    std::vector<float> v(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k) {
        // Samples 0 to 4 give 0, 1, 2, 3, 4 and sample 5 gives 3.5, a step back that starts a
        // grain. So does sample 10, from 7.5 to 7, but sample 15 falls from 11 to 10.5, past the
        // 10-frame limit. Half frames over 1024 are exact in a float, so scaling them back loses
        // nothing.
        const double frames = 3.5 * (k / 5) + k % 5;
        v[size_t(k)] = float(std::fmod(frames, 1024.0) / 1024.0);
    }
    return v;
}

// Phases about a window's ends, as positions in a window of `frames`
// frames, each pattern's length prime to 8 so that groups of eight meet it
// at every offset: a slow rise through the last ten frames and on past the
// end, which wraps; phases a hair below 1, exactly 1 and exactly 0; a fall
// through 0 into the last frames; steps of more than 6/7 of a frame, whose
// eight positions never lie within seven frames; and a rise that steps back
// a little now and then, below 10 frames (a grain start) and above.
std::vector<float> window_ends(int n, int frames) {
    const double f = double(frames);
    const float below1 = std::nextafter(1.0f, 0.0f);
    std::vector<float> v;
    v.reserve(size_t(n));
    for (int round = 0; int(v.size()) < n; ++round) {
        for (int k = 0; k < 37 + round % 5; ++k) v.push_back(float((f - 10.0 + 0.3 * k) / f));
        for (int k = 0; k < 21; ++k) v.push_back(below1);
        for (int k = 0; k < 3; ++k) v.push_back(1.0f);
        for (int k = 0; k < 5; ++k) v.push_back(0.0f);
        for (int k = 0; k < 50; ++k) v.push_back(float(0.45 * k / f));
        for (int k = 0; k < 43; ++k) v.push_back(float((5.0 - 0.4 * k) / f));
        for (int k = 0; k < 29; ++k) v.push_back(float(std::fmod(1.3 * k + 0.25 * round, f) / f));
        for (int k = 0; k < 61; ++k) v.push_back(float((0.35 * k - (k % 9 == 8 ? 0.5 : 0.0)) / f));
        for (int k = 0; k < 19; ++k) v.push_back(float((f - 1.0 - 0.01 * k) / f));
    }
    v.resize(size_t(n));
    return v;
}

TEST_F(Reference, SweepGivesTheSamplesOfItsPerSampleForm) {
    const SweepCase cases[] = {
        {"a 20 Hz phase", 64, phase_ramp(44100, 20.0, 1), {}, {}, {}},
        {"signals at begin and pitch, block 1", 1, phase_ramp(20000, 45.0, 2), steps(20000, 0.f, 8000.f, 77, 3),
         steps(20000, -2.f, 3.f, 131, 4), {{5000, "reverse 1"}}},
        {"block 1024, reverse and interpolation switched", 1024, phase_ramp(44100, 31.0, 5), {}, {},
         {{0, "num 1 7000"}, {0, "num 2 0.8"}, {2, "reverse 1"}, {9, "sndInterp 0"}, {15, "winInterp 0"},
          {25, "reverse 0"}}},
        {"an odd block length", 37, phase_ramp(44100, 120.0, 6), {}, steps(44100, 0.f, 40.f, 900, 7), {}},
        {"tables swapped while grains play", 64, phase_ramp(44100, 70.0, 8), steps(44100, 0.f, 500.f, 1000, 9), {},
         {{50, "setSound short"}, {150, "setWin hann300"}, {250, "setSound tiny"}, {400, "setSound long"},
          {500, "setWin hann"}, {600, "reverse 1"}, {610, "setSound short"}}},
        {"a phase from -1 to 2", 64, stretched(phase_ramp(44100, 2.0, 11)), {}, {}, {}},
        {"a phase that steps back now and then", 64, stepping_back(44100), {}, {}, {}},
        // The window's eight positions at a time from one load: at its ends, wrapping, falling, too far apart.
        {"a window's ends, 1024 frames", 64, window_ends(44100, 1024), {}, {}, {}, "wnoise"},
        {"a window's ends, an odd block length, reverse", 37, window_ends(30000, 1024), {}, {}, {{100, "reverse 1"}},
         "wnoise"},
        {"a window's ends, the fewest frames the eight-position read takes", 64, window_ends(30000, 18), {}, {}, {},
         "w18"},
        {"a window's ends, one frame fewer", 64, window_ends(20000, 17), {}, {}, {}, "w17"},
        {"a window's ends, the window read without interpolation", 64, window_ends(20000, 1024), {}, {},
         {{0, "winInterp 0"}}, "wnoise"},
    };
    for (const SweepCase& sc : cases) {
        SCOPED_TRACE(sc.name);
        SetUp();
        mx::Object* x = player("mote.sweep~", "long", sc.win);
        SweepRef ref;
        bind(ref, find("long"), find(sc.win));
        ref.winPrevPos = std::max(double(find(sc.win)->frames), 10.0);
        ref.srInv = 1.0 / kRate;
        feed_into(x, 0, sc.phase);
        ref.phase.samples = &sc.phase;
        if (!sc.begin.empty()) ref.begin.samples = feed(sc.begin, x, 1);
        if (!sc.pitch.empty()) ref.pitch.samples = feed(sc.pitch, x, 2);
        compare(x, ref, sc.events, sc.block, int64_t(sc.phase.size()) / sc.block, [&](const Event& e) {
            (e.what[4] == '1' ? ref.beginValue : ref.pitchValue) = number(e);
        });
        TearDown();
    }
}

struct TriggeredCase {
    const char* name;
    int block;
    int64_t samples;
    const char* snd;
    const char* win;
    std::vector<float> begin, length, pitch;
    std::vector<Event> events;
};

std::vector<Event> bangs_every(int blocks, int from, int count) {
    std::vector<Event> e;
    // The end is exclusive: 17 bangs every 40 blocks from block 0 fall on blocks 0, 40 and so on
    // up to 640.
    for (int b = from; b < from + count * blocks; b += blocks) e.push_back({b, "bang"});
    return e;
}

std::vector<Event> with(std::vector<Event> a, const std::vector<Event>& b) {
    // Events of `a` stay ahead of those of `b` in the same block. A bang at block 0 therefore
    // precedes the numbers listed for it, yet its grain still uses them, since the parameters are
    // read when the block renders.
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

void set_triggered_number(TriggeredRef& ref, const Event& e) {
    const double v = number(e);
    (e.what[4] == '1' ? ref.beginValue : e.what[4] == '2' ? ref.lengthValue : ref.pitchValue) = v;
}

TEST_F(Reference, StrikeGivesTheSamplesOfItsPerSampleForm) {
    const TriggeredCase cases[] = {
        {"50 ms grains, a bang every 40 blocks", 64, 44100, "long", "hann", {}, {}, {},
         with(bangs_every(40, 0, 17), {{0, "num 1 1200"}})},
        {"signals at the parameters, reverse", 64, 44100, "long", "hann", steps(44100, 0.f, 9000.f, 640, 1),
         steps(44100, 1.f, 80.f, 1280, 2), steps(44100, -2.f, 3.f, 960, 3),
         with(bangs_every(25, 1, 27), {{200, "reverse 1"}, {400, "sndInterp 0"}, {500, "winInterp 0"}})},
        {"block 1, bangs in and out of grains", 1, 12000, "short", "hann300", {}, {}, {},
         with(bangs_every(700, 3, 17), {{0, "num 2 20"}, {0, "num 3 0.7"}, {5000, "reverse 1"}})},
        {"begins across 2^17 and 2^18 frames, forwards and back", 64, 44100 * 3, "long", "hann", {}, {}, {},
         with(bangs_every(30, 0, 68), {{0, "num 1 2960"}, {0, "num 2 45"}, {700, "num 1 5930"}, {1400, "reverse 1"},
                                       {1400, "num 1 2940"}})},
        {"block 1024, a tiny sound and swapped tables", 1024, 44100 * 2, "tiny", "hann", {}, {}, {},
         with(bangs_every(2, 0, 43), {{0, "num 2 30"}, {0, "num 3 13"}, {10, "setSound short"}, {20, "setWin hann300"},
                                      {30, "setSound long"}})},
        // Window steps of exactly 1, 2 and 1/2 frames: each grain's last sample lands on the frame count.
        {"exact window steps, with and without interpolation", 64, 44100, "long", "hann441", {}, {}, {},
         with(bangs_every(12, 0, 57), {{0, "num 2 10"}, {0, "num 1 700"}, {150, "num 2 5"}, {250, "winInterp 0"},
                                       {350, "num 2 20"}, {450, "winInterp 1"}, {550, "reverse 1"}})},
    };
    for (const TriggeredCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        SetUp();
        mx::Object* x = player("mote.strike~", tc.snd, tc.win);
        StrikeRef ref;
        bind(ref, find(tc.snd), find(tc.win));
        ref.sampleRate = kRate;
        if (!tc.begin.empty()) ref.begin.samples = feed(tc.begin, x, 1);
        if (!tc.length.empty()) ref.length.samples = feed(tc.length, x, 2);
        if (!tc.pitch.empty()) ref.pitch.samples = feed(tc.pitch, x, 3);
        compare(x, ref, tc.events, tc.block, tc.samples / tc.block, [&](const Event& e) {
            if (e.what == "bang") {
                if (!ref.requested && !ref.playing) ref.requested = true;
            } else {
                set_triggered_number(ref, e);
            }
        });
        TearDown();
    }
}

// Pulses of `width` samples every `every` samples, from sample `from`.
std::vector<float> pulse_train(int n, int from, int every, int width) {
    std::vector<float> v(size_t(n), 0.f);
    // Keep `width` below `every`: otherwise the pulses join into one, with a single rise to
    // trigger on.
    for (int k = from; k < n; k += every)
        for (int j = 0; j < width && k + j < n; ++j) v[size_t(k + j)] = 1.f;
    return v;
}

// Pulses half the interval wide, as clickfan~ gives them; every third ends
// through 0.5 (no fall: the overflow stays shut until the next pulse's end),
// every fifth with -0.0 (a fall, as -0.0 is 0.0).
std::vector<float> half_pulses(int n, int every) {
    std::vector<float> v = pulse_train(n, 7, every, every / 2);
    for (int k = 7, m = 0; k + every / 2 < n; k += every, ++m) {
        if (m % 3 == 2) v[size_t(k + every / 2 - 1)] = 0.5f;
        if (m % 5 == 4) v[size_t(k + every / 2)] = -0.0f;
    }
    return v;
}

// Rises where a block's search for them has its edges, `block` samples a
// block: on a block's first and on its last sample, two three samples apart
// and one on the block's last but one, two in the block's last eight, one
// every third sample, a pulse held high from the middle of a block to the end
// of the next, and samples that make no rise (NaN, an infinity, 0.5 or 2.0
// next to a 1.0), with -0.0 before a 1.0, which makes one.
std::vector<float> edge_rises(int blocks, int block) {
    const int n = blocks * block;
    std::vector<float> v(size_t(n), 0.f);
    const auto at = [&](int k, float value) {
        if (k < n) v[size_t(k)] = value;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    for (int b = 0; b < blocks; ++b) {
        const int k = b * block;
        switch (b % 8) {
            case 0: at(k, 1.f); break;
            case 1: at(k + block - 1, 1.f); break;
            case 2:
                for (int j : {1, 4, block - 2}) at(k + j, 1.f);
                break;
            case 3:
                for (int j = block / 2; j < 2 * block; ++j) at(k + j, 1.f);
                break;
            case 5:
                for (const auto& [j, value] :
                     {std::pair{1, nan}, {2, 1.f}, {4, inf}, {5, 1.f}, {7, -0.f}, {8, 1.f}, {10, 0.5f}, {11, 1.f}, {12, 2.f}})
                    at(k + j, value);
                break;
            case 6:
                for (int j = 0; j < block; j += 3) at(k + j, 1.f);
                break;
            case 7: at(k + block - 8, 1.f), at(k + block - 5, 1.f); break;
            default: break;
        }
    }
    return v;
}

TEST_F(Reference, GateGivesTheSamplesOfItsPerSampleFormOnBothOutlets) {
    struct GateCase {
        TriggeredCase tc;
        std::vector<float> pulses;
    };
    const GateCase cases[] = {
        {{"a pulse every 2205 samples, 50 ms grains", 64, 44100, "long", "hann", {}, {}, {}, {{0, "num 1 300"}}},
         pulse_train(44100, 5, 2205, 1)},
        {{"pulses faster than the grains, signals at the parameters", 64, 44100, "long", "hann",
          steps(44100, 0.f, 9000.f, 333, 1), steps(44100, 2.f, 90.f, 555, 2), steps(44100, -2.f, 3.f, 444, 3),
          {{300, "reverse 1"}, {400, "sndInterp 0"}, {550, "winInterp 0"}}},
         pulse_train(44100, 0, 613, 40)},
        {{"block 1, back-to-back grains", 1, 15000, "short", "hann300", {}, {}, {},
          {{0, "num 2 10"}, {0, "num 3 2.5"}, {7000, "reverse 1"}}},
         pulse_train(15000, 1, 441, 1)},
        {{"block 1024, a tiny sound and swapped tables", 1024, 44100, "tiny", "hann", {}, {}, {},
          {{0, "num 2 20"}, {0, "num 3 7"}, {10, "setSound short"}, {20, "setWin hann300"}, {30, "setSound long"}}},
         pulse_train(44100, 100, 1000, 300)},
        {{"exact window steps, with and without interpolation", 64, 44100, "long", "hann441", {}, {}, {},
          {{0, "num 2 10"}, {0, "num 1 700"}, {150, "num 2 5"}, {250, "winInterp 0"}, {350, "num 2 20"},
           {450, "winInterp 1"}, {550, "reverse 1"}}},
         pulse_train(44100, 3, 882, 2)},
        {{"exact steps, back-to-back grains at block 1", 1, 8000, "short", "hann441", {}, {}, {},
          {{0, "num 2 5"}, {4000, "winInterp 0"}}},
         pulse_train(8000, 0, 221, 1)},
        {{"pulses of half the interval, 49.9 ms grains", 64, 44100, "long", "hann", {}, {}, {},
          {{0, "num 2 49.9"}, {0, "num 1 300"}}},
         half_pulses(44100, 2205)},
        {{"pulses of half the interval at block 5", 5, 22050, "long", "hann", {}, {}, {}, {{0, "num 2 20"}}},
         half_pulses(22050, 1000)},
        // Grains of two samples, and of five, between rises close together.
        {{"rises at the edges of blocks and of groups of eight", 64, 64 * 80, "long", "hann", {}, {}, {},
          {{0, "num 2 0.05"}, {0, "num 1 300"}}},
         edge_rises(80, 64)},
        {{"rises at the edges of blocks of 13", 13, 13 * 80, "long", "hann", {}, {}, {}, {{0, "num 2 0.05"}}},
         edge_rises(80, 13)},
        {{"rises at the edges of blocks, five-sample grains", 64, 64 * 80, "long", "hann", {}, {}, {},
          {{0, "num 2 0.1"}, {40, "winInterp 0"}}},
         edge_rises(80, 64)},
    };
    // Each case with a cord from the overflow outlet and without one, which leaves it unwritten.
    for (const bool cord : {true, false})
    for (const GateCase& gc : cases) {
        const TriggeredCase& tc = gc.tc;
        SCOPED_TRACE(std::string(tc.name) + (cord ? ", the overflow outlet read" : ", no cord from the overflow outlet"));
        SetUp();
        mx::Object* x = player("mote.gate~", tc.snd, tc.win);
        GateRef ref;
        bind(ref, find(tc.snd), find(tc.win));
        ref.sampleRate = kRate;
        feed_into(x, 0, gc.pulses);
        ref.pulse.samples = &gc.pulses;
        if (!tc.begin.empty()) ref.begin.samples = feed(tc.begin, x, 1);
        if (!tc.length.empty()) ref.length.samples = feed(tc.length, x, 2);
        if (!tc.pitch.empty()) ref.pitch.samples = feed(tc.pitch, x, 3);
        Probe* overflow = cord ? &probe(x, 1) : nullptr;
        compare(x, ref, tc.events, tc.block, tc.samples / tc.block,
                [&](const Event& e) { set_triggered_number(ref, e); });
        EXPECT_GT(ref.grains, 10);
        if (overflow) {
            EXPECT_EQ(overflow->samples, ref.overflow);
        }
        TearDown();
    }
}

}  // namespace
