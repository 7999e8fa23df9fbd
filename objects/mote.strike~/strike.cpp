// mote.strike~: one grain per bang. A grain is a stretch of the sound table
// of a given begin, length and pitch, shaped by one pass through the window
// table; between grains the output is silent. A bang that finds a grain
// sounding, or one already waiting to start, is answered on the overflow
// outlet instead, from the main thread and only while the audio runs.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "grain/triggered.h"
#include "mote/host.h"

namespace {

struct Strike {
    mx::SignalHeader header;
    mx::Symbol* sndName;
    grain::TableSlot sndTable;
    grain::TableSlot sndPending;
    grain::SharedFlag sndInterp;
    mx::Symbol* winName;
    grain::TableSlot winTable;
    grain::TableSlot winPending;
    grain::SharedFlag winInterp;
    grain::SharedValue grainStart;
    grain::SharedValue grainLength;
    grain::SharedValue grainPitch;
    double winStep;
    double sndStep;
    double winPos;
    double sndPos;
    int16_t grainReverse;
    grain::SharedValue beginValue;
    grain::SharedValue lengthValue;
    grain::SharedValue pitchValue;
    grain::SharedFlag reverse;
    int16_t beginConnected;
    int16_t lengthConnected;
    int16_t pitchConnected;
    grain::SharedFlag grainState;
    double sampleRate;
    double sampleRateInv;
    grain::Plan plan;
    mx::Outlet* overflowOutlet;
    // The routine of the next block of 4 samples or more where the processor
    // has AVX2: the one for the plan's shapes, or strike_long.
    mx::Perform block;
};
static_assert(std::is_standard_layout_v<Strike> && offsetof(Strike, header) == 0);

struct StrikePlayer {
    using Record = Strike;
    static constexpr const char* className = MOTE_CLASS_NAME;
    static inline mx::Symbol* bufferClass = nullptr;
    static void first_window(Strike& x, int32_t) { x.winPos = grain::kIdleWinPos; }
};
static_assert(grain::TriggeredPlayer<StrikePlayer>);

// grainState: the bang handler moves idle to requested, perform requested to
// playing and playing to idle, "dsp" anything to idle.
constexpr int16_t kIdle = 0;
constexpr int16_t kPlaying = 1;
constexpr int16_t kRequested = 2;

mx::Class* strikeClass = nullptr;

mx::PerformArg* strike_long(mx::PerformArg* w);

Strike* strike_new(mx::Symbol* sound, mx::Symbol* window) {
    auto* x = static_cast<Strike*>(mx::newobject(strikeClass));
    if (!x) return nullptr;
    mx::z_dsp_setup(&x->header, 4);
    x->overflowOutlet = mx::bangout(x);
    mx::outlet_new(x, "signal");
    grain::init_fields(*x, sound, window);
    x->grainState.store(kIdle);
    x->block = &strike_long;
    return x;
}

// The parameter signals' vectors: each counts at the block's first sample alone.
struct Inputs {
    const float *begin, *length, *pitch;
};

// A request is taken at the first sample with no grain sounding; a block
// that finds none waiting is silent from there on.
template <class S, class W>
[[gnu::noinline]] void play_events(Strike& x, grain::Hold<Strike>& h, const Inputs& ins, float* out, int n) {
    const grain::GrainInputs in{ins.begin[0], ins.length[0], ins.pitch[0]};
    grain::Voice v = grain::load_voice(x);
    for (int i = 0; i < n; ++i) {
        if (v.winPos > double(h.window().frames)) {
            if (x.grainState.load(std::memory_order_acquire) != kRequested) {
                std::fill(out + i, out + n, 0.0f);
                break;
            }
            // A request waits, silent, until the tables it would start with can be read.
            if (!h.swap(v.reverse)) {
                std::fill(out + i, out + n, 0.0f);
                break;
            }
            grain::start_grain(x, h.sound(), h.window(), in, v);
            x.grainState.store(kPlaying, std::memory_order_release);
        } else if (const int k = grain::grain_run<S, W>(v, h.sound(), h.window(), x.plan, n - i)) {
            grain::run<S, W>(h.sound().data, h.window().data, v, out + i, k, h.sound().frames, h.window().frames,
                             x.plan);
            i += k - 1;
            continue;
        }
        grain::advance(v, h.sound().frames);
        if (v.winPos > double(h.window().frames)) {
            // A request taken while a grain went on across "dsp" starts the next grain.
            int16_t playing = kPlaying;
            x.grainState.compare_exchange_strong(playing, kIdle, std::memory_order_acq_rel);
            v.winPos = grain::kIdleWinPos;
            out[i] = 0.0f;
            continue;
        }
        out[i] = grain::grain_sample<S, W>(h.sound(), h.window(), v);
    }
    grain::store_voice(x, v);
}

// Most blocks of a grain lie between its events: the plan an earlier block
// made plays them whole, and only the others take the loop of events (and
// read the parameter signals).
template <class S, class W>
void play(Strike& x, grain::Hold<Strike>& h, const Inputs& in, float* out, int n) {
    if (!grain::run_block<S, W>(x, h.sound().data, h.window().data, h.sound().frames, h.window().frames, out, n))
        play_events<S, W>(x, h, in, out, n);
}

// The perform routines' arguments: the instance, the three parameter
// inlets' vectors, the output vector and the block length.
using Args = grain::PerformArgs<Strike*, const float*, const float*, const float*, float*, int>;
enum : size_t { kRecord, kBegin, kLength, kPitch, kOut, kBlock };
Strike* instance_of(const mx::PerformArg* w) { return Args::get<kRecord>(w); }

template <class S, class W>
void choose_block(Strike& x, int n);

// A block under the policies the interpolation flags name; a block of runs
// then chooses the next block's routine (choose_block).
template <class S, class W>
[[gnu::noinline]] mx::PerformArg* held_block(mx::PerformArg* w) {
    Strike& x = *instance_of(w);
    float* out = Args::get<kOut>(w);
    const int n = Args::get<kBlock>(w);
    grain::Hold h(x);
    if (!h) {
        grain::silence(out, n);
        return Args::next(w);
    }
    const Inputs in{Args::get<kBegin>(w), Args::get<kLength>(w), Args::get<kPitch>(w)};
    play<S, W>(x, h, in, out, n);
    if (n >= grain::kShortestRun) choose_block<S, W>(x, n);
    return Args::next(w);
}

// The routine of every block where the processor lacks AVX2 or the block is
// shorter than a run, and of the others where no formed plan plays them: the
// block the full way.
mx::PerformArg* strike_long(mx::PerformArg* w) {
    const Strike& x = *instance_of(w);
    if (x.header.disabled) return Args::next(w);
    const grain::Interpolation interp = grain::interpolation(x);
    return grain::with_policies(interp.sound, interp.window,
                                [w]<class S, class W>(S, W) { return held_block<S, W>(w); });
}

#if defined(__x86_64__)
// strike~'s routines for formed plans' blocks (grain/formed_block.h). A
// bang comes as a message between blocks; one that finds a grain sounding
// changes nothing a block by the plan reads: a request it leaves (after a
// restart made the object idle under a sounding grain) is taken only at the
// grain's end, which no plan reaches, so these blocks need not test it.
using StrikeFormed = grain::FormedRoutines<Args, kOut, kBlock, &strike_long>;

// A block with no grain sounding and none requested is silent, whatever the
// tables (a waiting table the full way's hold may take into use now is taken
// at the grain start all the same). A bang that finds the object idle leaves
// a request, which the full way takes at the block's first sample.
mx::PerformArg* strike_idle(mx::PerformArg* w) {
    const Strike& x = *instance_of(w);
    if (x.header.disabled) [[unlikely]]
        return Args::next(w);
    if (x.grainState.load(std::memory_order_acquire) == kRequested) return strike_long(w);
    return grain::silence_then(Args::get<kOut>(w), Args::get<kBlock>(w), Args::next(w));
}

// After a block the full way: strike_idle where it left no grain sounding,
// else the routine for the plan's shapes where the plan serves the voice.
template <class S, class W>
void choose_block(Strike& x, int n) {
    x.block = x.winPos == grain::kIdleWinPos ? &strike_idle : grain::formed_block_after<S, W, StrikeFormed>(x, n);
}
#else
template <class S, class W>
void choose_block(Strike&, int) {}
#endif

// The routine of blocks of 4 samples or more where the processor has AVX2:
// the block's routine as the last block left it.
mx::PerformArg* strike_jump(mx::PerformArg* w) { return instance_of(w)->block(w); }

// A grain sounding when the audio stopped goes on when it resumes; a request left from before is dropped.
void strike_dsp(Strike* x, mx::Signal** sp, int16_t* connected) {
    grain::dsp_common<StrikePlayer>(*x, sp, connected);
    x->grainState.store(kIdle, std::memory_order_release);
    x->block = &strike_long;
    const mx::Signal* out = sp[grain::kGrainOutSignal];
    if (!connected[grain::kGrainOutSignal]) return;
    const int n = out->length;
    const mx::Perform f = grain::wide_runs() && n >= grain::kShortestRun ? &strike_jump : &strike_long;
    Args::add(f, x, sp[1]->vec, sp[2]->vec, sp[3]->vec, out->vec, n);
}

void strike_overflow(Strike* x) {
    if (mx::sys_getdspstate()) mx::outlet_bang(x->overflowOutlet);
}

void strike_bang(Strike* x) {
    if (x->header.inlet != 0) {
        mx::post("%s: that inlet does not accept bangs", StrikePlayer::className);
        return;
    }
    int16_t idle = kIdle;
    if (!x->grainState.compare_exchange_strong(idle, kRequested, std::memory_order_acq_rel))
        mx::defer<&strike_overflow>(x);
}

constexpr const char* kInletAssist[] = {"(bang) output a grain", grain::kBeginAssist, grain::kLengthAssist,
                                        grain::kPitchAssist};
constexpr const char* kOutletAssist[] = {grain::kGrainOutAssist, "(bang) bang overflow"};

void strike_assist(Strike*, void*, int32_t which, int32_t index, char* text) {
    grain::assist_text(text, which, index, kInletAssist, kOutletAssist);
}

}  // namespace

extern "C" MX_EXPORT int main() {
    grain::register_triggered<StrikePlayer, &strike_new, &strike_dsp, &strike_bang, &strike_assist>(&strikeClass);
    return 0;
}
