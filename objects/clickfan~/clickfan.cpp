// clickfan~: N trains of 0/1 pulses with one interval and width, train j a j/N
// interval behind train 0.
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "objects/fan.h"
#include "mote/host.h"
#include "mote/banner.h"

namespace {

namespace fan = mote::fan;

// Message handlers and the perform routine both use `interval` and `width`, so those accesses go
// through the relaxed shared helpers. The perform routine alone advances `phase`, which counts
// down in intervals.
struct Clickfan {
    mx::SignalHeader header;
    int32_t outputCount;
    float phase[fan::kMaxOutlets];
    float interval;
    float width;
    float phaseStep;
    int16_t intervalConnected;
    int16_t widthConnected;
    float minInterval;
};
static_assert(std::is_standard_layout_v<Clickfan> && offsetof(Clickfan, header) == 0);

constexpr int32_t kInputs = 2;
constexpr int32_t kArgs = fan::kArgCount<kInputs>;

mx::Class* clickfanClass = nullptr;

// Two samples at the given rate, in milliseconds.
float min_interval(float sampleRate) { return float(2000.0 / double(sampleRate)); }

Clickfan* clickfan_new(int32_t count) {
    auto* x = static_cast<Clickfan*>(mx::newobject(clickfanClass));
    x->outputCount = fan::clamp_count(count);
    mx::z_dsp_setup(&x->header, kInputs);
    for (int32_t j = 0; j < x->outputCount; ++j) mx::outlet_new(x, "signal");
    fan::init_phases(x->phase, x->outputCount, 1.0f);
    x->interval = 1000.0f;
    x->width = 0.5f;
    x->minInterval = min_interval(mx::sys_getsr());
    x->header.noInPlace = 1;
    return x;
}

#if defined(__x86_64__)
// One tile row: 1 where an outlet's lifted phase is at or below the width; then
// the phases fall by the step. `Lift` is the whole lift, or the one without the
// test for a phase that is not finite where every phase is finite (a finite
// step, at most 2^23, keeps them so).
template <__m256 (*Lift)(__m256)>
struct PulseLane {
    __m256d step;  // taken away
    float width;
    __attribute__((target("avx2"))) __m256 pulse(__m256 lifted) const {
        return _mm256_and_ps(_mm256_cmp_ps(lifted, _mm256_set1_ps(width), _CMP_LE_OQ), _mm256_set1_ps(1.0f));
    }
    __attribute__((target("avx2"))) __m256 operator()(__m256& p) const {
        const __m256 lifted = Lift(p);
        p = fan::step_lanes(lifted, step);
        return pulse(lifted);
    }
    // Four lanes' lifted phases (not yet their pulses), and p fallen by the
    // step. Finite phases none of them below 0 (their sign bits clear) are
    // their own lift, which then takes no time in their chain.
    __attribute__((target("avx2"))) __m128 half(__m128& p) const {
        const __m128 lifted =
            Lift == &fan::lift_finite_lanes && _mm_movemask_ps(p) == 0 ? p : fan::half_of<Lift>(p);
        p = fan::step_half(lifted, step);
        return lifted;
    }
};

// The same where the single-precision step serves: a phase in its binades is
// above 0, so its own lift, and it falls by one single-precision add; rows
// with a lane outside them take the whole form. The phases of served rows
// only fall, so where the first row's are all at or below the width, every
// sample of the tile is 1, and where the last row's are all above it (or the
// width is not a number), every one is 0.
template <__m256 (*Lift)(__m256)>
struct BinadePulseLane {
    fan::BinadeLanes by;
    PulseLane<Lift> whole;
    static constexpr bool kUniform = true;
    static constexpr int32_t kGroups = 8;  // faster than four, on a Zen processor
    __attribute__((target("avx2"))) __m256 row(__m256 p) const { return whole.pulse(p); }
    __attribute__((target("avx2"))) bool uniform(__m256 first, __m256 last, __m256& same) const {
        const __m256 w = _mm256_set1_ps(whole.width);
        if (_mm256_movemask_ps(_mm256_cmp_ps(first, w, _CMP_LE_OQ)) == 0xFF) {
            same = _mm256_set1_ps(1.0f);
            return true;
        }
        if (_mm256_movemask_ps(_mm256_cmp_ps(last, w, _CMP_LE_OQ)) == 0) {
            same = _mm256_setzero_ps();
            return true;
        }
        return false;
    }
};

// The phases start below 2, a lift gives less than 1, and they only fall:
// binades up to [1, 2).
constexpr int32_t kTopBinade = 127;

template <__m256 (*Lift)(__m256)>
__attribute__((target("avx2"))) void pulse_tiles(float* phase, int32_t groups, const fan::Block<kInputs>& b,
                                                 int32_t tiled, double step, float width) {
    const PulseLane<Lift> whole{_mm256_set1_pd(-step), width};
    const fan::BinadeStep steps = fan::binade_step(-step, kTopBinade);
    if (steps.any)
        fan::run_tiles(phase, groups, b, tiled, BinadePulseLane<Lift>{fan::BinadeLanes(steps, kTopBinade), whole});
    else
        fan::tiles(phase, groups, b, tiled, whole);
}
#endif

// A width signal sets `width` from each block's first sample, like the interval signal, and it stays.
mx::PerformArg* clickfan_perform(mx::PerformArg* w) {
    auto* x = mx::perform_ptr<Clickfan>(w[1]);
    const fan::Block<kInputs> b = fan::read_block<kInputs>(w);
    if (x->header.disabled) return w + kArgs + 1;

    const int32_t count = x->outputCount;
    const bool live = b.length > 0;
    const bool intervalSignal = x->intervalConnected != 0 && live;
    const bool widthSignal = x->widthConnected != 0 && live;
    const float interval = intervalSignal ? fan::accept_interval(b.in[0][0], x->minInterval)
                                          : fan::shared_load(x->interval);
    const float width = widthSignal ? fan::signal_width(b.in[1][0], fan::shared_load(x->width))
                                    : fan::shared_load(x->width);
    const double step = fan::pulse_step(interval, b.sampleRate);

    int32_t groups = 0, tiled = 0;
#if defined(__x86_64__)
    if (fan::wide_outlets()) {
        groups = count / fan::kLanes;
        tiled = b.length / fan::kLanes * fan::kLanes;
        if (fan::phases_finite(x->phase, groups))
            pulse_tiles<fan::lift_finite_lanes>(x->phase, groups, b, tiled, step, width);
        else
            pulse_tiles<fan::lift_lanes>(x->phase, groups, b, tiled, step, width);
    }
#endif
    // The tiled outlets are done when the tiles take the whole block.
    for (int32_t j = tiled == b.length ? groups * fan::kLanes : 0; j < count; ++j) {
        float* out = b.out(j);
        float p = x->phase[j];
        for (int32_t k = j < groups * fan::kLanes ? tiled : 0; k < b.length; ++k) {
            p = fan::lift_phase(p);
            out[k] = p <= width ? 1.0f : 0.0f;
            p = float(p - step);
        }
        x->phase[j] = p;
    }

    if (intervalSignal) fan::shared_store(x->interval, interval);
    if (widthSignal) fan::shared_store(x->width, width);
    x->phaseStep = float(step);
    return w + kArgs + 1;
}

void clickfan_dsp(Clickfan* x, mx::Signal** sp, int16_t* connected) {
    x->intervalConnected = connected[0];
    x->widthConnected = connected[1];
    x->minInterval = min_interval(sp[kInputs]->sampleRate);
    // A lower sample rate lengthens the two-sample minimum, so an interval accepted earlier may
    // now be too short: 0.05 ms passes at 44100 Hz but is raised to about 0.09 ms at 22050 Hz.
    if (x->minInterval > x->interval) fan::shared_store(x->interval, x->minInterval);
    mx::PerformArg args[kArgs];
    fan::fill_args<kInputs>(args, x, sp, x->outputCount);
    mx::dsp_addv(&clickfan_perform, kArgs, args);
}

void set_interval(Clickfan* x, float v) {
    // The negated test also catches NaN. A refused value still changes the interval, which becomes
    // the minimum.
    if (!(v > x->minInterval)) {
        mx::post("%s: pulse interval must be greater than %f", MOTE_CLASS_NAME, double(x->minInterval));
    }
    fan::shared_store(x->interval, fan::accept_interval(v, x->minInterval));
}

void clickfan_float(Clickfan* x, double v) {
    if (x->header.inlet == 0) {
        set_interval(x, float(v));
    } else if (v >= 0.0 && v <= 1.0) {
        fan::shared_store(x->width, float(v));
    } else {
        mx::post("%s: pulse width must be between 0 and 1", MOTE_CLASS_NAME);
    }
}

void clickfan_int(Clickfan* x, int32_t v) {
    if (x->header.inlet == 0) {
        set_interval(x, float(v));
    } else {
        mx::post("%s: pulse width must be a float between 0 and 1", MOTE_CLASS_NAME);
    }
}

void clickfan_assist(Clickfan* x, void*, int32_t which, int32_t index, char* text) {
    if (which == 1 && index == 0) {
        mote::assist_copy(text, "(signal/float) pulse interval in ms");
    } else if (which == 1 && index == 1) {
        mote::assist_copy(text, "(signal/float) pulse width from 0 to 1");
    } else if (which == 2 && index >= 0 && index < x->outputCount) {
        fan::assist_outlet(text, "pulse", index, x->outputCount);
    }
}

void clickfan_getinfo(Clickfan*) { mote::post_getinfo(MOTE_CLASS_NAME); }

}  // namespace

extern "C" MX_EXPORT int main() {
    mx::setup<&clickfan_new, &mx::z_dsp_free>(&clickfanClass, sizeof(Clickfan), {mx::T_OPTINT});
    mx::addmess<&clickfan_dsp>("dsp", {mx::T_PRIVATE});
    mx::addfloat<&clickfan_float>();
    mx::addint<&clickfan_int>();
    mx::addmess<&clickfan_assist>("assist", {mx::T_PRIVATE});
    mx::addmess<&clickfan_getinfo>("getinfo", {});
    mx::z_add_signalmethod();
    // Until this runs the wide flag is false and the perform routine computes every outlet in its
    // scalar loop.
    fan::choose_kernels();
    return 0;
}
