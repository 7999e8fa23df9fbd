// mote.flow~ through the host stand-in: output samples per second at block
// lengths 64 and 1, reading with and without interpolation.
#include "bench_support.h"

namespace {

// One stream at 37 grains a second, pitch 1.3, over one second of sound.
void BM_FlowPerform(benchmark::State& state) {
    const int block = int(state.range(0));
    bench::fresh_patch(block);
    bench::sine_tables();
    mx::Object* x = bench::player_or_skip(state, "mote.flow~", state.range(1) != 0);
    if (!x) return;
    mx::rt::send_float(x, 0, 37.0);
    mx::rt::send_float(x, 1, 120.0);
    mx::rt::send_float(x, 2, 1.3);
    mx::rt::add_sink(x, 0);
    bench::run_chain(state, block);
}
BENCHMARK(BM_FlowPerform)->ArgNames({"block", "interp"})->ArgsProduct({{1, 64, 1024}, {1, 0}});

}  // namespace
