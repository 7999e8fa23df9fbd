// mote.sweep~ through the host stand-in: output samples per second at block
// lengths 64 and 1, reading with and without interpolation, forward and in
// reverse. A rampfan~ gives the phase, so each run includes its one ramp.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "mote/runtime.h"

namespace {

constexpr double kRate = 44100;

std::vector<float> sine(int frames, double cycles) {
    std::vector<float> v(static_cast<size_t>(frames));
    for (int i = 0; i < frames; ++i) v[size_t(i)] = float(std::sin(2.0 * M_PI * cycles * i / frames));
    return v;
}

std::vector<float> hann(int frames) {
    std::vector<float> v(static_cast<size_t>(frames));
    for (int i = 0; i < frames; ++i) v[size_t(i)] = float(0.5 - 0.5 * std::cos(2.0 * M_PI * i / frames));
    return v;
}

// One voice on a 37 Hz ramp, pitch 1.3, over one second of sound.
bool build_patch(int block, bool interp, bool reverse) {
    mx::rt::reset();
    mx::rt::set_search_path({MOTE_PLUGIN_DIR});
    mx::rt::configure(kRate, block);
    mx::rt::buffer_set(mx::rt::buffer_new("bench_snd"), 1, float(kRate), sine(44100, 440.0));
    mx::rt::buffer_set(mx::rt::buffer_new("bench_win"), 1, float(kRate), hann(512));
    std::string why;
    mx::Object* fan = mx::rt::create("rampfan~", {mx::rt::a_int(2)}, &why);
    mx::Object* x = mx::rt::create("mote.sweep~", {mx::rt::a_sym("bench_snd"), mx::rt::a_sym("bench_win")}, &why);
    if (!fan || !x || !mx::rt::connect(fan, 0, x, 0, &why)) {
        std::fprintf(stderr, "cannot build the patch: %s\n", why.c_str());
        return false;
    }
    mx::rt::send_float(fan, 0, 37.0);
    mx::rt::send(x, 0, "sndInterp", {mx::rt::a_int(interp ? 1 : 0)});
    mx::rt::send(x, 0, "winInterp", {mx::rt::a_int(interp ? 1 : 0)});
    mx::rt::send(x, 0, "reverse", {mx::rt::a_int(reverse ? 1 : 0)});
    mx::rt::send_float(x, 1, 120.0);
    mx::rt::send_float(x, 2, 1.3);
    mx::rt::add_sink(x, 0);
    return mx::rt::dsp_start(&why);
}

void BM_SweepPerform(benchmark::State& state) {
    const int block = int(state.range(0));
    if (!build_patch(block, state.range(1) != 0, state.range(2) != 0)) {
        state.SkipWithError("the patch could not be built");
        return;
    }
    for (auto _ : state) {
        mx::rt::run_block();
        benchmark::DoNotOptimize(mx::rt::sink_block(0));
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * block);
    mx::rt::reset();
}
BENCHMARK(BM_SweepPerform)->ArgNames({"block", "interp", "reverse"})->ArgsProduct({{64, 1}, {1, 0}, {0, 1}});

}  // namespace
