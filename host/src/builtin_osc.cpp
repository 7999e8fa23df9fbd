// The host's sources: `cycle~`, a cosine oscillator (1 at phase 0) whose
// frequency is a signal or a number and whose phase can be set or offset;
// and `noise~`, white noise from a seeded generator, so that the same patch
// always gives the same samples.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>

#include "internal.h"

namespace mx {
namespace host {
namespace {

// ---- cycle~ ----------------------------------------------------------------

struct Cycle {
    SignalHeader header;
    std::atomic<float> frequency;  // Hz, used while no signal is connected
    std::atomic<float> resetTo;    // a phase the next block starts from; NaN for none
    double phase;                  // in cycles, in [0, 1); perform side
    double sampleRate;
};
static_assert(std::is_standard_layout_v<Cycle> && offsetof(Cycle, header) == 0);
Class* g_cycleClass = nullptr;

constexpr float kNoReset = std::numeric_limits<float>::quiet_NaN();

double wrap_phase(double p) {
    p -= std::floor(p);
    return p < 1.0 ? p : 0.0;  // a tiny negative p rounds up to 1
}

// Frequency from a number or a signal, phase offset from a signal or none.
struct NumberFreq {
    float v;
    float operator[](int) const { return v; }
};
struct NoOffset {
    float operator[](int) const { return 0.f; }
};

template <class F, class O>
double cycle_loop(double phase, double inc, F freq, O offset, float* out, int n) {
    constexpr double kTwoPi = 2.0 * std::numbers::pi;
    for (int i = 0; i < n; ++i) {
        out[i] = float(std::cos(kTwoPi * (phase + double(offset[i]))));
        phase = wrap_phase(phase + double(freq[i]) * inc);
    }
    return phase;
}

template <bool FreqSignal, bool OffsetSignal>
PerformArg* cycle_perform(PerformArg* w) {
    auto* x = perform_ptr<Cycle>(w[1]);
    const float* f = perform_ptr<float>(w[2]);
    const float* o = perform_ptr<float>(w[3]);
    float* out = perform_ptr<float>(w[4]);
    const int n = int(w[5]);
    if (x->header.disabled) return w + 6;
    double phase = x->phase;
    if (float r = x->resetTo.exchange(kNoReset, std::memory_order_relaxed); !std::isnan(r)) phase = wrap_phase(r);
    const double inc = 1.0 / x->sampleRate;
    const NumberFreq nf{x->frequency.load(std::memory_order_relaxed)};
    if constexpr (FreqSignal && OffsetSignal) phase = cycle_loop(phase, inc, f, o, out, n);
    else if constexpr (FreqSignal) phase = cycle_loop(phase, inc, f, NoOffset{}, out, n);
    else if constexpr (OffsetSignal) phase = cycle_loop(phase, inc, nf, o, out, n);
    else phase = cycle_loop(phase, inc, nf, NoOffset{}, out, n);
    // A frequency that is no number would leave no phase to go on from.
    x->phase = std::isfinite(phase) ? phase : 0.0;
    return w + 6;
}

void cycle_dsp(Cycle* x, Signal** sp, int16_t* connected) {
    x->sampleRate = sp[0]->sampleRate;
    Perform f = connected[0] ? (connected[1] ? &cycle_perform<true, true> : &cycle_perform<true, false>)
                             : (connected[1] ? &cycle_perform<false, true> : &cycle_perform<false, false>);
    dsp_add(f, 5, x, sp[0]->vec, sp[1]->vec, sp[2]->vec, sp[0]->length);
}

Cycle* cycle_new(double frequency) {
    auto* x = static_cast<Cycle*>(newobject(g_cycleClass));
    z_dsp_setup(&x->header, 2);
    outlet_new(x, "signal");
    x->header.noInPlace = 1;
    x->frequency.store(float(frequency), std::memory_order_relaxed);
    x->resetTo.store(kNoReset, std::memory_order_relaxed);
    x->sampleRate = 44100;
    return x;
}

void cycle_float(Cycle* x, double v) {
    if (x->header.inlet == 1) {
        if (!std::isfinite(v)) return post("cycle~: phase must be a finite number of cycles");
        x->resetTo.store(float(wrap_phase(v)), std::memory_order_relaxed);
        return;
    }
    if (!std::isfinite(v)) return post("cycle~: frequency must be a finite number of hertz");
    x->frequency.store(float(v), std::memory_order_relaxed);
}

void cycle_int(Cycle* x, int32_t v) { cycle_float(x, double(v)); }

void cycle_assist(Cycle*, void*, int32_t which, int32_t index, char* text) {
    const char* s = nullptr;
    if (which == 1 && index == 0) s = "(signal/float) frequency, in hertz";
    if (which == 1 && index == 1) s = "(signal/float) phase offset in cycles; a number sets the phase";
    if (which == 2 && index == 0) s = "(signal) cosine, from -1 to 1";
    fill_assist(text, s);
}

// ---- noise~ ----------------------------------------------------------------

// xorshift32 (shifts 13, 17, 5); the state starts at seed × 2654435769 + 1
// (mod 2^32), or 1 should that be 0. A sample is the new state read as a
// signed 32-bit integer over 2^31, in [-1, 1).
uint32_t noise_state_of(uint32_t seed) {
    const uint32_t s = seed * 2654435769u + 1u;
    return s ? s : 1u;
}

// Objects made without a seed take 1, 2, 3... in the order they are made.
uint32_t g_noiseCount = 0;

struct Noise {
    SignalHeader header;
    std::atomic<uint32_t> reseed;  // a new state for the next block, 0 for none
    uint32_t state;                // perform side
};
static_assert(std::is_standard_layout_v<Noise> && offsetof(Noise, header) == 0);
Class* g_noiseClass = nullptr;

PerformArg* noise_perform(PerformArg* w) {
    auto* x = perform_ptr<Noise>(w[1]);
    float* out = perform_ptr<float>(w[2]);
    const int n = int(w[3]);
    if (x->header.disabled) return w + 4;
    uint32_t s = x->state;
    if (uint32_t r = x->reseed.exchange(0, std::memory_order_relaxed)) s = r;
    for (int i = 0; i < n; ++i) {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        out[i] = float(int32_t(s)) * (1.0f / 2147483648.0f);
    }
    x->state = s;
    return w + 4;
}

void noise_dsp(Noise* x, Signal** sp, int16_t*) { dsp_add(noise_perform, 3, x, sp[0]->vec, sp[0]->length); }

bool seed_of(const Atom& a, uint32_t& out) {
    if (a.type == T_INT) out = uint32_t(a.w.i);
    else if (a.type == T_FLOAT && std::isfinite(a.w.f) && a.w.f == std::trunc(a.w.f) && std::fabs(a.w.f) < 2147483648.f)
        out = uint32_t(int32_t(a.w.f));
    else return false;
    return true;
}

Noise* noise_new(Symbol*, int32_t argc, Atom* argv) {
    auto* x = static_cast<Noise*>(newobject(g_noiseClass));
    if (!x) return nullptr;
    z_dsp_setup(&x->header, 0);
    outlet_new(x, "signal");
    x->header.noInPlace = 1;
    uint32_t seed = ++g_noiseCount;
    if (argc >= 1 && !seed_of(argv[0], seed)) post("noise~: seed must be a whole number; %u is used", seed);
    x->state = noise_state_of(seed);
    return x;
}

// Starts the sequence again from a seed, from the next block on.
void noise_seed(Noise* x, Symbol*, int32_t argc, Atom* argv) {
    uint32_t seed = 0;
    if (argc != 1 || !seed_of(argv[0], seed)) return post("noise~: seed takes one whole number");
    x->reseed.store(noise_state_of(seed), std::memory_order_relaxed);
}

void noise_assist(Noise*, void*, int32_t which, int32_t index, char* text) {
    const char* s = nullptr;
    if (which == 1 && index == 0) s = "(seed) seed N starts the sequence again";
    if (which == 2 && index == 0) s = "(signal) white noise, from -1 to 1";
    fill_assist(text, s);
}

}  // namespace

int builtin_cycle_main() {
    setup<&cycle_new, &z_dsp_free>(&g_cycleClass, sizeof(Cycle), {T_OPTFLOAT});
    addmess<&cycle_dsp>("dsp", {T_PRIVATE});
    addint<&cycle_int>();
    addfloat<&cycle_float>();
    addmess<&cycle_assist>("assist", {T_PRIVATE});
    z_add_signalmethod();
    return 0;
}

int builtin_noise_main() {
    setup<&noise_new, &z_dsp_free>(&g_noiseClass, sizeof(Noise), {T_ANY});
    addmess<&noise_dsp>("dsp", {T_PRIVATE});
    addmess<&noise_seed>("seed", {T_ANY});
    addmess<&noise_assist>("assist", {T_PRIVATE});
    z_add_signalmethod();
    return 0;
}

void builtins_reset() { g_noiseCount = 0; }

}  // namespace host
}  // namespace mx
