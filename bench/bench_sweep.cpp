// mote.sweep~ through the host stand-in: output samples per second at block
// lengths 64 and 1, reading with and without interpolation, forward and in
// reverse. A rampfan~ gives the phase, so each run includes its one ramp;
// BM_SweepPhase runs that ramp alone, for its share to be taken off.
#include "bench_support.h"

namespace {

// One voice on a 37 Hz ramp, pitch 1.3, over one second of sound.
void BM_SweepPerform(benchmark::State& state) {
    const int block = int(state.range(0));
    bench::fresh_patch(block);
    bench::sine_tables();
    mx::Object* fan = bench::create_or_skip(state, "rampfan~", {mx::rt::a_int(2)});
    if (!fan) return;
    mx::Object* x = bench::player_or_skip(state, "mote.sweep~", state.range(1) != 0);
    if (!x || !bench::connect_or_skip(state, fan, 0, x, 0)) return;
    mx::rt::send_float(fan, 0, 37.0);
    mx::rt::send(x, 0, "reverse", {mx::rt::a_int(state.range(2) != 0 ? 1 : 0)});
    mx::rt::send_float(x, 1, 120.0);
    mx::rt::send_float(x, 2, 1.3);
    mx::rt::add_sink(x, 0);
    bench::run_chain(state, block);
}

// The phase of BM_SweepPerform on its own.
void BM_SweepPhase(benchmark::State& state) {
    const int block = int(state.range(0));
    bench::fresh_patch(block);
    mx::Object* fan = bench::create_or_skip(state, "rampfan~", {mx::rt::a_int(2)});
    if (!fan) return;
    mx::rt::send_float(fan, 0, 37.0);
    mx::rt::add_sink(fan, 0);
    bench::run_chain(state, block);
}
BENCHMARK(BM_SweepPhase)->ArgName("block")->Arg(1)->Arg(64)->Arg(1024);
BENCHMARK(BM_SweepPerform)->ArgNames({"block", "interp", "reverse"})->ArgsProduct({{1, 64, 1024}, {1, 0}, {0, 1}});

}  // namespace
