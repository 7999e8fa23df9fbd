// mote.sweep~: grains timed by an outside phase. The phase at the left inlet
// sets the window position on every sample; each time that position wraps back
// near the window's start a grain begins, and between starts the sound is
// read at a rate set by the pitch alone, whatever the phase's speed.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "grain/grain.h"
#include "mote/host.h"

namespace {

struct Sweep {
    mx::SignalHeader header;
    mx::Symbol* sndName;
    grain::TableSlot sndTable;
    grain::TableSlot sndPending;
    grain::SharedFlag sndInterp;
    mx::Symbol* winName;
    grain::TableSlot winTable;
    grain::TableSlot winPending;
    double winPrevPos;
    grain::SharedFlag winInterp;
    double grainPitch;
    int16_t grainReverse;
    double sndPos;
    double sndStep;
    grain::SharedValue beginValue;
    grain::SharedValue pitchValue;
    grain::SharedFlag reverse;
    int16_t beginConnected;
    int16_t pitchConnected;
    double sampleRateInv;
};
static_assert(std::is_standard_layout_v<Sweep> && offsetof(Sweep, header) == 0);

struct SweepPlayer {
    using Record = Sweep;
    static constexpr const char* className = MOTE_CLASS_NAME;
    static inline mx::Symbol* bufferClass = nullptr;
    static void firstWindow(Sweep& x, int32_t frames) { x.winPrevPos = grain::first_previous_position(frames); }
};
static_assert(grain::Player<SweepPlayer>);

mx::Class* gSweepClass = nullptr;

Sweep* sweep_new(mx::Symbol* sound, mx::Symbol* window) {
    auto* x = static_cast<Sweep*>(mx::newobject(gSweepClass));
    if (!x) return nullptr;
    mx::z_dsp_setup(&x->header, 3);
    mx::outlet_new(x, "signal");
    grain::init_common(*x, sound, window);
    x->winPrevPos = 0.0;
    x->grainPitch = 1.0;
    x->sndPos = 0.0;
    x->sndStep = 0.0;
    x->beginValue.store(0.0);
    x->pitchValue.store(1.0);
    x->beginConnected = 0;
    x->pitchConnected = 0;
    x->sampleRateInv = 0.0;
    return x;
}

// The sweep's moving parts, kept in locals for one block. The sound position
// counts in the frames of the grain's own table, which a grain start may have
// swapped in while the block still reads the one it began with; until the
// block ends, that table is read at a position of its own (`readPos`), which
// moves by the same steps but wraps at the old table's length.
struct Scan {
    double winPrevPos, sndPos, sndStep;
    int16_t grainReverse;
    int32_t sndFrames;
    double readPos;
};

struct Inputs {
    const float* phase;
    const float* begin;
    const float* pitch;
};

double inlet_value(int16_t connected, const float* signal, int i, const grain::SharedValue& number) {
    return connected ? double(signal[i]) : number.load(std::memory_order_relaxed);
}

// A phase that is not finite puts the window at its first frame, as the wrap puts any such position.
double window_position(float phase, double frames, int32_t count) { return grain::wrap(double(phase) * frames, count); }

// A grain starts at sample i with the window at p. Its step and start come
// from the sound table now in use, which may be newer than the one this block reads.
// A begin or pitch that is not finite puts the sound at its first frame, as the wrap puts any such position.
void start_grain(Sweep& x, const Inputs& in, int i, double p, double w, Scan& s) {
    const mx::Buffer* sound = grain::sound_table(x);
    s.grainReverse = x.grainReverse;
    s.sndFrames = sound->frames;
    x.grainPitch = inlet_value(x.pitchConnected, in.pitch, i, x.pitchValue);
    s.sndStep = double(sound->sampleRate) * x.sampleRateInv * x.grainPitch;
    double start = inlet_value(x.beginConnected, in.begin, i, x.beginValue) * double(sound->framesPerMs);
    if (s.grainReverse) start += w * (p - s.winPrevPos + w);
    s.sndPos = s.grainReverse ? start + s.sndStep : start - s.sndStep;
    s.readPos = s.sndPos;
}

template <bool SndInterp, bool WinInterp>
void play(Sweep& x, grain::Block& b, const Inputs& in, float* out, int n) {
    Scan s{x.winPrevPos, x.sndPos, x.sndStep, x.grainReverse, b.sound.frames, x.sndPos};
    const double w = double(b.window.frames);
    for (int i = 0; i < n; ++i) {
        const double p = window_position(in.phase[i], w, b.window.frames);
        if (grain::wraps_to_start(p, s.winPrevPos)) {
            grain::swap_tables(x, b, grain::Release::atBlockEnd);
            start_grain(x, in, i, p, w, s);
        }
        const double window = grain::read<WinInterp>(b.window.data, b.window.frames, p);
        const double step = s.grainReverse ? -s.sndStep : s.sndStep;
        s.sndPos = grain::wrap(s.sndPos + step, s.sndFrames);
        s.readPos = s.sndFrames == b.sound.frames ? s.sndPos : grain::wrap(s.readPos + step, b.sound.frames);
        const double sound = grain::read<SndInterp>(b.sound.data, b.sound.frames, s.readPos);
        out[i] = float(sound * window);
        s.winPrevPos = p;
    }
    x.winPrevPos = s.winPrevPos;
    x.sndPos = s.sndPos;
    x.sndStep = s.sndStep;
}

constexpr grain::SampleLoop<Sweep, Inputs> kLoops[2][2] = {{play<false, false>, play<false, true>},
                                                           {play<true, false>, play<true, true>}};

mx::PerformArg* sweep_perform(mx::PerformArg* w) {
    Sweep& x = *mx::perform_ptr<Sweep>(w[1]);
    const Inputs in{mx::perform_ptr<float>(w[2]), mx::perform_ptr<float>(w[3]), mx::perform_ptr<float>(w[4])};
    grain::run_block(x, kLoops, in, mx::perform_ptr<float>(w[5]), int(w[6]));
    return w + 7;
}

// Positions and the step stay: the sweep resumes where it stopped.
void sweep_dsp(Sweep* x, mx::Signal** sp, int16_t* connected) {
    grain::bind_sound<SweepPlayer>(*x, x->sndName);
    grain::bind_window<SweepPlayer>(*x, x->winName);
    x->beginConnected = connected[1];
    x->pitchConnected = connected[2];
    x->sampleRateInv = 1.0 / double(sp[3]->sampleRate);
    if (connected[3]) mx::dsp_add(sweep_perform, 6, x, sp[0]->vec, sp[1]->vec, sp[2]->vec, sp[3]->vec, sp[3]->length);
}

void sweep_float(Sweep* x, double v) {
    switch (x->header.inlet) {
        case 0: mx::post("%s: left inlet does not accept floats", SweepPlayer::className); break;
        case 1: x->beginValue.store(v, std::memory_order_relaxed); break;
        case 2: x->pitchValue.store(v, std::memory_order_relaxed); break;
        default: break;
    }
}

void sweep_int(Sweep* x, int32_t v) { sweep_float(x, double(v)); }

constexpr const char* kInletAssist[] = {
    "(signal) phase, 0 to 1",
    "(signal/float) sound begin, in milliseconds",
    "(signal/float) grain pitch multiplier, 1.0 = unchanged",
};
constexpr const char* kOutletAssist[] = {"(signal) grain output"};

void sweep_assist(Sweep*, void*, int32_t which, int32_t index, char* text) {
    grain::assist_text(text, which, index, kInletAssist, kOutletAssist);
}

}  // namespace

extern "C" MX_EXPORT int main() {
    mx::setup<&sweep_new, &mx::z_dsp_free>(&gSweepClass, sizeof(Sweep), {mx::T_SYM, mx::T_SYM});
    mx::addmess<&sweep_dsp>("dsp", {mx::T_PRIVATE});
    mx::addmess<&grain::set_sound<SweepPlayer>>("setSound", {mx::T_SYM});
    mx::addmess<&grain::set_win<SweepPlayer>>("setWin", {mx::T_SYM});
    mx::addfloat<&sweep_float>();
    mx::addint<&sweep_int>();
    mx::addmess<&sweep_assist>("assist", {mx::T_PRIVATE});
    mx::addmess<&grain::getinfo<SweepPlayer>>("getinfo", {});
    mx::addmess<&grain::set_reverse<SweepPlayer>>("reverse", {mx::T_INT});
    mx::addmess<&grain::set_snd_interp<SweepPlayer>>("sndInterp", {mx::T_INT});
    mx::addmess<&grain::set_win_interp<SweepPlayer>>("winInterp", {mx::T_INT});
    mx::z_add_signalmethod();
    SweepPlayer::bufferClass = mx::gensym("buffer~");
    return 0;
}
