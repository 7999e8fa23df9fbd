// What the two triggered players, mote.strike~ and mote.gate~, share: their
// common fields, the number inlets, the bindings and rates of "dsp", the
// grain start and the sample loop of a sounding grain. Each player keeps its
// own trigger: a bang for strike~, a rise of a signal for gate~.
#pragma once

#include <atomic>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "grain.h"
#include "mote/host.h"

namespace grain {

template <class R>
concept TriggeredRecord =
    GrainRecord<R> && std::same_as<decltype(R::grainStart), SharedValue> &&
    std::same_as<decltype(R::grainLength), SharedValue> && std::same_as<decltype(R::grainPitch), SharedValue> &&
    std::same_as<decltype(R::winStep), double> && std::same_as<decltype(R::sndStep), double> &&
    std::same_as<decltype(R::winPos), double> && std::same_as<decltype(R::sndPos), double> &&
    std::same_as<decltype(R::beginValue), SharedValue> && std::same_as<decltype(R::lengthValue), SharedValue> &&
    std::same_as<decltype(R::pitchValue), SharedValue> && std::same_as<decltype(R::beginConnected), int16_t> &&
    std::same_as<decltype(R::lengthConnected), int16_t> && std::same_as<decltype(R::pitchConnected), int16_t> &&
    std::same_as<decltype(R::sampleRate), double> && std::same_as<decltype(R::sampleRateInv), double>;

template <class P>
concept TriggeredPlayer = Player<P> && TriggeredRecord<typename P::Record>;

// ---- values a grain can be built from ----------------------------------------

// A length that is not a number above 0 keeps the previous grain's; any
// other, however long (an infinite one too), is the grain's as it is given.
inline double playable_length(double ms, double previous) { return ms > 0.0 ? ms : previous; }

// A pitch that is not finite keeps the previous grain's.
inline double playable_pitch(double pitch, double previous) { return std::isfinite(pitch) ? pitch : previous; }

// A begin that is not finite counts as 0 ms.
inline double playable_begin(double ms) { return std::isfinite(ms) ? ms : 0.0; }

// Window frames per output sample. A grain shorter than one sample still
// plays that sample: the step is held just past the whole window. A grain so
// long that its step comes out 0 (an infinite length, or one whose sample
// count passes a double's range) steps by the least double above 0, so that
// its window position still moves at each sample.
inline double window_step(int32_t frames, double sampleRate, double lengthMs) {
    const double n = double(frames);
    const double step = std::fmin(n / (sampleRate * lengthMs * 0.001), n + 1.0);
    return step > 0.0 ? step : std::numeric_limits<double>::denorm_min();
}

// ---- a grain's moving parts ------------------------------------------------------

// Where a player waits between grains: past the end of any window, however
// long the table grows before the next grain.
inline constexpr double kIdleWinPos = std::numeric_limits<double>::infinity();

// The parameter signals at the trigger; each counts only while its inlet has a signal.
struct GrainInputs {
    double begin, length, pitch;
};

// The grain start, after the swap of waiting tables (whose views serve the
// rest of the block): the grain takes its length, pitch and begin, and its
// first sample reads the window at 0 and the sound at `grainStart`.
template <TriggeredRecord R>
void start_grain(R& x, const View& sound, const View& window, const GrainInputs& in, Voice& v) {
    const double length = playable_length(x.lengthConnected ? in.length : x.lengthValue.load(std::memory_order_relaxed),
                                          x.grainLength.load(std::memory_order_relaxed));
    const double pitch = playable_pitch(x.pitchConnected ? in.pitch : x.pitchValue.load(std::memory_order_relaxed),
                                        x.grainPitch.load(std::memory_order_relaxed));
    const double begin = playable_begin(x.beginConnected ? in.begin : x.beginValue.load(std::memory_order_relaxed));
    const double spanMs = pitch * length;
    const double framesPerMs = double(sound.table->framesPerMs);
    double start = v.reverse ? (spanMs + begin) * framesPerMs : begin * framesPerMs;
    // A start beyond the range of a double (a huge begin or span) begins at frame 0.
    if (!std::isfinite(start)) start = 0.0;
    v.winStep = window_step(window.frames, x.sampleRate, length);
    v.sndStep = double(sound.table->sampleRate) * x.sampleRateInv * pitch;
    v.sndPos = v.reverse ? start + v.sndStep : start - v.sndStep;
    v.winPos = -v.winStep;
    x.grainLength.store(length, std::memory_order_relaxed);
    x.grainPitch.store(pitch, std::memory_order_relaxed);
    x.grainStart.store(start, std::memory_order_relaxed);
}

// Both positions take one step; the sound position wraps into its table.
inline void advance(Voice& v, int32_t soundFrames) {
    v.sndPos = wrap(v.sndPos + v.snd_delta(), soundFrames);
    v.winPos += v.winStep;
}

// The output sample at the voice's positions. A grain's last sample can land
// the window position on the frame count, one past the last frame (or a hair
// beyond, by rounding): it reads the last frame, so the grain ends on its
// window's last value and never on frame 0's.
template <class S, class W>
float grain_sample(const View& sound, const View& window, const Voice& v) {
    const double s = S::at(sound.data, sound.frames, v.sndPos);
    const double p = v.winPos < double(window.frames) ? wrap(v.winPos, window.frames) : double(window.frames - 1);
    const double w = W::at(window.data, window.frames, p);
    return float(s * w);
}

// The samples of a sounding grain before its window's last frames.
template <class S, class W>
int grain_run(const Voice& v, const View& sound, const View& window, Plan& plan, int most) {
    return plan.steps<S, W>(v, sound.frames, window.frames, 0.0, most);
}

// ---- creation, numbers and "dsp" -----------------------------------------------------

// A new player holds its two names and looks nothing up.
template <TriggeredRecord R>
void init_fields(R& x, mx::Symbol* sound, mx::Symbol* window) {
    init_common(x, sound, window);
    x.grainStart.store(0.0);
    x.grainLength.store(50.0);
    x.grainPitch.store(1.0);
    x.winStep = 0.0;
    x.sndStep = 0.0;
    x.winPos = 0.0;
    x.sndPos = 0.0;
    x.beginValue.store(0.0);
    x.lengthValue.store(50.0);
    x.pitchValue.store(1.0);
    x.beginConnected = 0;
    x.lengthConnected = 0;
    x.pitchConnected = 0;
    x.sampleRate = 0.0;
    x.sampleRateInv = 0.0;
    x.plan = Plan{};
}

// Numbers by inlet: 1 begin (ms), 2 length (ms, greater than zero), 3 pitch.
template <TriggeredPlayer P>
void set_number(typename P::Record* x, double v) {
    switch (x->header.inlet) {
        case 0: mx::post("%s: left inlet does not accept floats", P::className); break;
        case 1: x->beginValue.store(v, std::memory_order_relaxed); break;
        case 2:
            if (v > 0.0)
                x->lengthValue.store(v, std::memory_order_relaxed);
            else
                mx::post("%s: grain length must be greater than zero", P::className);
            break;
        case 3: x->pitchValue.store(v, std::memory_order_relaxed); break;
        default: break;
    }
}

template <TriggeredPlayer P>
void set_int(typename P::Record* x, int32_t v) {
    set_number<P>(x, double(v));
}

// The signals of "dsp" list the four inlets, then the grain output.
inline constexpr int kGrainOutSignal = 4;

// What "dsp" does for both players: the tables are bound again (those in use
// wait in the pending slots for the next grain), the parameter inlets' signal
// connections are noted and the output rate is taken.
template <TriggeredPlayer P>
void dsp_common(typename P::Record& x, mx::Signal** sp, const int16_t* connected) {
    bind_sound<P>(x, x.sndName);
    bind_window<P>(x, x.winName);
    x.beginConnected = connected[1];
    x.lengthConnected = connected[2];
    x.pitchConnected = connected[3];
    x.sampleRate = double(sp[kGrainOutSignal]->sampleRate);
    x.sampleRateInv = 1.0 / x.sampleRate;
}

// Registers a triggered player's class, in the order the host is given it.
// `Bang` is the bang handler, or nullptr for a class without one.
template <TriggeredPlayer P, auto New, auto Dsp, auto Bang, auto Assist>
void register_triggered(mx::Class** cls) {
    mx::setup<New, &mx::z_dsp_free>(cls, sizeof(typename P::Record), {mx::T_SYM, mx::T_SYM});
    mx::addmess<Dsp>("dsp", {mx::T_PRIVATE});
    mx::addmess<&set_sound<P>>("setSound", {mx::T_SYM});
    mx::addmess<&set_win<P>>("setWin", {mx::T_SYM});
    mx::addfloat<&set_number<P>>();
    mx::addint<&set_int<P>>();
    if constexpr (!std::is_same_v<decltype(Bang), std::nullptr_t>) mx::addbang<Bang>();
    mx::addmess<&set_reverse<P>>("reverse", {mx::T_INT});
    mx::addmess<&set_snd_interp<P>>("sndInterp", {mx::T_INT});
    mx::addmess<&set_win_interp<P>>("winInterp", {mx::T_INT});
    mx::addmess<Assist>("assist", {mx::T_PRIVATE});
    mx::addmess<&getinfo<P>>("getinfo", {});
    mx::z_add_signalmethod();
    choose_kernels();
    P::bufferClass = mx::gensym("buffer~");
}

inline constexpr const char* kBeginAssist = "(signal/float) sound begin, in milliseconds";
inline constexpr const char* kLengthAssist = "(signal/float) grain length, in milliseconds";
inline constexpr const char* kPitchAssist = "(signal/float) grain pitch multiplier, 1.0 = unchanged";
inline constexpr const char* kGrainOutAssist = "(signal) grain output";

}  // namespace grain
