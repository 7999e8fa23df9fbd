// mote.strike~ and mote.gate~ through the host stand-in: output samples per
// second at block lengths 1, 64 and 1024, reading with and without interpolation.
#include <utility>

#include "bench_support.h"

namespace {

// Each run of the gate~ benchmark plays this many samples of its pulse train.
constexpr int kPulseSamples = 1 << 20;

// One player over one second of sound, begin 120 ms, pitch 1.3, 20 ms grains.
mx::Object* make_player(benchmark::State& state, const char* cls, int block, bool interp) {
    bench::fresh_patch(block);
    // The reads cost the same whatever the tables hold.
    std::string why;
    if (!mx::rt::buffer_window(mx::rt::buffer_new("bench_snd"), "blackman", 44100, -1, float(bench::kRate), &why) ||
        !mx::rt::buffer_window(mx::rt::buffer_new("bench_win"), "hann", 512, -1, float(bench::kRate), &why)) {
        state.SkipWithError(("cannot make the tables: " + why).c_str());
        return nullptr;
    }
    mx::Object* x = bench::player_or_skip(state, cls, interp);
    if (!x) return nullptr;
    mx::rt::send_float(x, 1, 120.0);
    mx::rt::send_float(x, 2, 20.0);
    mx::rt::send_float(x, 3, 1.3);
    mx::rt::add_sink(x, 0);
    return x;
}

// A grain that outlasts the run: the sample loop of a sounding grain.
void BM_StrikePerform(benchmark::State& state) {
    const int block = int(state.range(0));
    mx::Object* x = make_player(state, "mote.strike~", block, state.range(1) != 0);
    if (!x || !bench::start_or_skip(state)) return;
    mx::rt::send_float(x, 2, 1e7);
    mx::rt::send_bang(x);
    bench::measure_blocks(state, block);
}
BENCHMARK(BM_StrikePerform)->ArgNames({"block", "interp"})->ArgsProduct({{1, 64, 1024}, {1, 0}});

// A pulse every 1000 samples, each starting a 882-sample grain and its report.
void BM_GatePerform(benchmark::State& state) {
    const int block = int(state.range(0));
    mx::Object* x = make_player(state, "mote.gate~", block, state.range(1) != 0);
    if (!x) return;
    std::vector<float> pulses(kPulseSamples, 0.f);
    for (size_t k = 1; k < pulses.size(); k += 1000) pulses[k] = 1.f;
    mx::Object* feed = mx::rt::feed(std::move(pulses));
    if (!bench::connect_or_skip(state, feed, 0, x, 0)) return;
    bench::run_chain(state, block);
}
BENCHMARK(BM_GatePerform)
    ->ArgNames({"block", "interp"})
    ->Args({64, 1})
    ->Args({64, 0})
    ->Iterations(kPulseSamples / 64);
BENCHMARK(BM_GatePerform)
    ->ArgNames({"block", "interp"})
    ->Args({1024, 1})
    ->Args({1024, 0})
    ->Iterations(kPulseSamples / 1024);
BENCHMARK(BM_GatePerform)
    ->ArgNames({"block", "interp"})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Iterations(kPulseSamples);

}  // namespace
