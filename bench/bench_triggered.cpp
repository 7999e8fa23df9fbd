// mote.strike~ and mote.gate~ through the host stand-in: output samples per
// second at block lengths 64 and 1, reading with and without interpolation.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "mote/runtime.h"

namespace {

constexpr double kRate = 44100;

// Each run of the gate~ benchmark plays this many samples of its pulse train.
constexpr int kPulseSamples = 1 << 20;

// One player over one second of sound, begin 120 ms, pitch 1.3, 20 ms grains.
mx::Object* make_player(const char* cls, int block, bool interp) {
    mx::rt::reset();
    mx::rt::set_search_path({MOTE_PLUGIN_DIR});
    mx::rt::configure(kRate, block);
    // The reads cost the same whatever the tables hold.
    std::string why;
    if (!mx::rt::buffer_window(mx::rt::buffer_new("bench_snd"), "blackman", 44100, -1, float(kRate), &why) ||
        !mx::rt::buffer_window(mx::rt::buffer_new("bench_win"), "hann", 512, -1, float(kRate), &why)) {
        std::fprintf(stderr, "cannot make the tables: %s\n", why.c_str());
        return nullptr;
    }
    mx::Object* x = mx::rt::create(cls, {mx::rt::a_sym("bench_snd"), mx::rt::a_sym("bench_win")}, &why);
    if (!x) {
        std::fprintf(stderr, "cannot create %s: %s\n", cls, why.c_str());
        return nullptr;
    }
    mx::rt::send(x, 0, "sndInterp", {mx::rt::a_int(interp ? 1 : 0)});
    mx::rt::send(x, 0, "winInterp", {mx::rt::a_int(interp ? 1 : 0)});
    mx::rt::send_float(x, 1, 120.0);
    mx::rt::send_float(x, 2, 20.0);
    mx::rt::send_float(x, 3, 1.3);
    mx::rt::add_sink(x, 0);
    return x;
}

void run(benchmark::State& state, int block) {
    for (auto _ : state) {
        mx::rt::run_block();
        benchmark::DoNotOptimize(mx::rt::sink_block(0));
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * block);
    mx::rt::reset();
}

// A grain that outlasts the run: the sample loop of a sounding grain.
void BM_StrikePerform(benchmark::State& state) {
    const int block = int(state.range(0));
    mx::Object* x = make_player("mote.strike~", block, state.range(1) != 0);
    std::string why;
    if (!x || !mx::rt::dsp_start(&why)) {
        state.SkipWithError("the patch could not be built");
        return;
    }
    mx::rt::send_float(x, 2, 1e7);
    mx::rt::send_bang(x);
    run(state, block);
}
BENCHMARK(BM_StrikePerform)->ArgNames({"block", "interp"})->ArgsProduct({{64, 1}, {1, 0}});

// A pulse every 1000 samples, each starting a 882-sample grain and its report.
void BM_GatePerform(benchmark::State& state) {
    const int block = int(state.range(0));
    mx::Object* x = make_player("mote.gate~", block, state.range(1) != 0);
    std::vector<float> pulses(kPulseSamples, 0.f);
    for (size_t k = 1; k < pulses.size(); k += 1000) pulses[k] = 1.f;
    mx::Object* feed = x ? mx::rt::feed(std::move(pulses)) : nullptr;
    std::string why;
    if (!feed || !mx::rt::connect(feed, 0, x, 0, &why) || !mx::rt::dsp_start(&why)) {
        state.SkipWithError("the patch could not be built");
        return;
    }
    run(state, block);
}
BENCHMARK(BM_GatePerform)
    ->ArgNames({"block", "interp"})
    ->Args({64, 1})
    ->Args({64, 0})
    ->Iterations(kPulseSamples / 64);
BENCHMARK(BM_GatePerform)
    ->ArgNames({"block", "interp"})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Iterations(kPulseSamples);

}  // namespace
