// What the benchmarks share: a fresh patch over the built plug-ins, the
// tables and players they read, and the measured loop of signal blocks.
#pragma once

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "mote/runtime.h"

namespace bench {

constexpr double kRate = 44100;

// Nothing left of the previous benchmark; the plug-in folder on the search path.
inline void fresh_patch(int block) {
    mx::rt::reset();
    mx::rt::set_search_path({MOTE_PLUGIN_DIR});
    mx::rt::configure(kRate, block);
}

inline std::vector<float> sine(int frames, double cycles) {
    std::vector<float> v(static_cast<size_t>(frames));
    for (int i = 0; i < frames; ++i) v[size_t(i)] = float(std::sin(2.0 * M_PI * cycles * i / frames));
    return v;
}

inline std::vector<float> hann(int frames) {
    std::vector<float> v(static_cast<size_t>(frames));
    for (int i = 0; i < frames; ++i) v[size_t(i)] = float(0.5 - 0.5 * std::cos(2.0 * M_PI * i / frames));
    return v;
}

// bench_snd, one second of a sine, and bench_win, a 512-frame Hann window.
inline void sine_tables() {
    mx::rt::buffer_set(mx::rt::buffer_new("bench_snd"), 1, float(kRate), sine(44100, 440.0));
    mx::rt::buffer_set(mx::rt::buffer_new("bench_win"), 1, float(kRate), hann(512));
}

inline mx::Object* create_or_skip(benchmark::State& state, const std::string& cls, const std::vector<mx::Atom>& args) {
    std::string why;
    mx::Object* x = mx::rt::create(cls, args, &why);
    if (!x) state.SkipWithError(("cannot create " + cls + ": " + why).c_str());
    return x;
}

// A grain player of class `cls` over bench_snd and bench_win.
inline mx::Object* player_or_skip(benchmark::State& state, const std::string& cls, bool interp) {
    mx::Object* x = create_or_skip(state, cls, {mx::rt::a_sym("bench_snd"), mx::rt::a_sym("bench_win")});
    if (!x) return nullptr;
    mx::rt::send(x, 0, "sndInterp", {mx::rt::a_int(interp ? 1 : 0)});
    mx::rt::send(x, 0, "winInterp", {mx::rt::a_int(interp ? 1 : 0)});
    return x;
}

inline bool connect_or_skip(benchmark::State& state, mx::Object* from, int outlet, mx::Object* to, int inlet) {
    std::string why;
    if (mx::rt::connect(from, outlet, to, inlet, &why)) return true;
    state.SkipWithError(("cannot connect: " + why).c_str());
    return false;
}

inline bool start_or_skip(benchmark::State& state) {
    std::string why;
    if (mx::rt::dsp_start(&why)) return true;
    state.SkipWithError(("the chain did not compile: " + why).c_str());
    return false;
}

// The measured loop: one block a run, `samplesPerBlock` output samples each.
inline void measure_blocks(benchmark::State& state, int64_t samplesPerBlock) {
    for (auto _ : state) {
        mx::rt::run_block();
        benchmark::DoNotOptimize(mx::rt::sink_block(0));
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * samplesPerBlock);
    mx::rt::reset();
}

inline void run_chain(benchmark::State& state, int64_t samplesPerBlock) {
    if (start_or_skip(state)) measure_blocks(state, samplesPerBlock);
}

}  // namespace bench
