// rampfan~: N ramps from 0 to 1 at one frequency, outlet j a j/N cycle ahead of outlet 0.
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "objects/fan.h"
#include "mote/host.h"
#include "mote/banner.h"

namespace {

namespace fan = mote::fan;

// `phase` holds each outlet's next position before wrapping, so a stored value may lie outside the
// 0 to 1 range; it is wrapped only when the next sample is formed. Only the first `outputCount`
// entries are used.
struct Rampfan {
    mx::SignalHeader header;
    int32_t outputCount;
    float phase[fan::kMaxOutlets];
    float frequency;
    float phaseStep;
    int16_t freqConnected;
};
static_assert(std::is_standard_layout_v<Rampfan> && offsetof(Rampfan, header) == 0);

constexpr int32_t kInputs = 1;
constexpr int32_t kArgs = fan::kArgCount<kInputs>;

mx::Class* rampfanClass = nullptr;

Rampfan* rampfan_new(int32_t count) {
    auto* x = static_cast<Rampfan*>(mx::newobject(rampfanClass));
    x->outputCount = fan::clamp_count(count);
    mx::z_dsp_setup(&x->header, kInputs);
    for (int32_t j = 0; j < x->outputCount; ++j) mx::outlet_new(x, "signal");
    fan::init_phases(x->phase, x->outputCount, 0.0f);
    x->frequency = 20.0f;
    x->header.noInPlace = 1;
    return x;
}

#if defined(__x86_64__)
// One tile row: the outlets' wrapped phases, which are their samples; then the
// advance. `Wrap` is the whole wrap, or the fraction alone where every phase
// is finite and not below +0 and the step is above 0 (each advance stays so).
template <__m256 (*Wrap)(__m256)>
struct RampLane {
    __m256d step;
    __attribute__((target("avx2"))) __m256 operator()(__m256& p) const {
        const __m256 row = Wrap(p);
        p = fan::step_lanes(row, step);
        return row;
    }
    // The same for four lanes.
    __attribute__((target("avx2"))) __m128 half(__m128& p) const {
        const __m128 row = fan::half_of<Wrap>(p);
        p = fan::step_half(row, step);
        return row;
    }
};

// The same where the single-precision step serves: a phase in its binades, all
// below 1, is its own wrap, so its row, and it advances by one single-precision
// add; rows with a lane outside them take the whole form.
template <__m256 (*Wrap)(__m256)>
struct BinadeRampLane {
    fan::BinadeLanes by;
    RampLane<Wrap> whole;
    static constexpr bool kUniform = false;
    static constexpr int32_t kGroups = 4;  // eight were slower, on a Zen processor
    __attribute__((target("avx2"))) __m256 row(__m256 p) const { return p; }
};

// The wrapped phases lie in [0, 1): binades up to [0.5, 1).
constexpr int32_t kTopBinade = 126;

template <__m256 (*Wrap)(__m256)>
__attribute__((target("avx2"))) void ramp_tiles(float* phase, int32_t groups, const fan::Block<kInputs>& b,
                                                int32_t tiled, double step) {
    const RampLane<Wrap> whole{_mm256_set1_pd(step)};
    const fan::BinadeStep steps = fan::binade_step(step, kTopBinade);
    if (steps.any)
        fan::run_tiles(phase, groups, b, tiled, BinadeRampLane<Wrap>{fan::BinadeLanes(steps, kTopBinade), whole});
    else
        fan::tiles(phase, groups, b, tiled, whole);
}
#endif

mx::PerformArg* rampfan_perform(mx::PerformArg* w) {
    auto* x = mx::perform_ptr<Rampfan>(w[1]);
    const fan::Block<kInputs> b = fan::read_block<kInputs>(w);
    if (x->header.disabled) return w + kArgs + 1;

    const int32_t count = x->outputCount;
    const bool connected = x->freqConnected != 0 && b.length > 0;
    const float frequency = connected ? b.in[0][0] : fan::shared_load(x->frequency);
    const double step = fan::ramp_step(frequency, b.sampleRate);

    int32_t groups = 0, tiled = 0;
#if defined(__x86_64__)
    if (fan::wide_outlets()) {
        groups = count / fan::kLanes;
        tiled = b.length / fan::kLanes * fan::kLanes;
        if (step > 0.0 && fan::phases_nonnegative(x->phase, groups))
            ramp_tiles<fan::fraction_lanes>(x->phase, groups, b, tiled, step);
        else
            ramp_tiles<fan::wrap_lanes>(x->phase, groups, b, tiled, step);
    }
#endif
    // The tiled outlets are done when the tiles take the whole block.
    for (int32_t j = tiled == b.length ? groups * fan::kLanes : 0; j < count; ++j) {
        float* out = b.out(j);
        float p = x->phase[j];
        for (int32_t k = j < groups * fan::kLanes ? tiled : 0; k < b.length; ++k) {
            p = fan::wrap_unit(p);
            out[k] = p;
            p = float(p + step);
        }
        x->phase[j] = p;
    }

    if (connected) fan::shared_store(x->frequency, frequency);
    x->phaseStep = float(step);
    return w + kArgs + 1;
}

// The phases are left alone, so the ramps continue from where they stopped when the audio
// restarts.
void rampfan_dsp(Rampfan* x, mx::Signal** sp, int16_t* connected) {
    x->freqConnected = connected[0];
    mx::PerformArg args[kArgs];
    fan::fill_args<kInputs>(args, x, sp, x->outputCount);
    mx::dsp_addv(&rampfan_perform, kArgs, args);
}

// While a signal is connected, the next non-empty block that runs overwrites this value.
void rampfan_float(Rampfan* x, double v) { fan::shared_store(x->frequency, float(v)); }

void rampfan_int(Rampfan* x, int32_t v) { fan::shared_store(x->frequency, float(v)); }

void rampfan_assist(Rampfan* x, void*, int32_t which, int32_t index, char* text) {
    if (which == 1 && index == 0) {
        mote::assist_copy(text, "(signal/float) phasor frequency");
    } else if (which == 2 && index >= 0 && index < x->outputCount) {
        // An index outside the object's outlets leaves `text` untouched.
        fan::assist_outlet(text, "phasor", index, x->outputCount);
    }
}

void rampfan_getinfo(Rampfan*) { mote::post_getinfo(MOTE_CLASS_NAME); }

}  // namespace

extern "C" MX_EXPORT int main() {
    mx::setup<&rampfan_new, &mx::z_dsp_free>(&rampfanClass, sizeof(Rampfan), {mx::T_OPTINT});
    mx::addmess<&rampfan_dsp>("dsp", {mx::T_PRIVATE});
    mx::addfloat<&rampfan_float>();
    mx::addint<&rampfan_int>();
    mx::addmess<&rampfan_assist>("assist", {mx::T_PRIVATE});
    mx::addmess<&rampfan_getinfo>("getinfo", {});
    mx::z_add_signalmethod();
    fan::choose_kernels();
    return 0;
}
