// Signal blocks of rampfan~ and clickfan~ at several outlet counts, and of
// arcbal~'s float-position and signal-position routines, at block lengths 1,
// 64 and 1024.
#include "bench_support.h"

namespace {

void BM_Rampfan(benchmark::State& state) {
    const int block = int(state.range(1));
    bench::fresh_patch(block);
    const auto n = int32_t(state.range(0));
    mx::Object* x = bench::create_or_skip(state, "rampfan~", {mx::rt::a_int(n)});
    if (!x) return;
    mx::rt::send_float(x, 0, 440.0);
    mx::rt::add_sink(x, n - 1);
    bench::run_chain(state, int64_t(block) * n);
}
BENCHMARK(BM_Rampfan)->ArgNames({"outlets", "block"})->ArgsProduct({{2, 8, 64}, {1, 64, 1024}});

void BM_Clickfan(benchmark::State& state) {
    const int block = int(state.range(1));
    bench::fresh_patch(block);
    const auto n = int32_t(state.range(0));
    mx::Object* x = bench::create_or_skip(state, "clickfan~", {mx::rt::a_int(n)});
    if (!x) return;
    mx::rt::send_float(x, 0, 2.5);
    mx::rt::add_sink(x, n - 1);
    bench::run_chain(state, int64_t(block) * n);
}
BENCHMARK(BM_Clickfan)->ArgNames({"outlets", "block"})->ArgsProduct({{2, 8, 64}, {1, 64, 1024}});

// The panner's inputs come from sig~, whose block is a fill: both routines are
// free of branches and read tables that stay in the first-level cache, so what
// they cost does not hang on the values, and a sample feed~ (a loop with a test
// every sample, over a table larger than the caches) would cost more than they.
void BM_ArcbalFloatPosition(benchmark::State& state) {
    const int block = int(state.range(0));
    bench::fresh_patch(block);
    mx::Object* x = bench::create_or_skip(state, "arcbal~", {mx::rt::a_float(0.3f)});
    mx::Object* in = bench::create_or_skip(state, "sig~", {mx::rt::a_float(0.5f)});
    if (!x || !in || !bench::connect_or_skip(state, in, 0, x, 0)) return;
    mx::rt::add_sink(x, 0);
    mx::rt::add_sink(x, 1);
    bench::run_chain(state, block);
}
BENCHMARK(BM_ArcbalFloatPosition)->ArgName("block")->Arg(1)->Arg(64)->Arg(1024);

void BM_ArcbalSignalPosition(benchmark::State& state) {
    const int block = int(state.range(0));
    bench::fresh_patch(block);
    mx::Object* x = bench::create_or_skip(state, "arcbal~", {});
    mx::Object* in = bench::create_or_skip(state, "sig~", {mx::rt::a_float(0.5f)});
    mx::Object* position = bench::create_or_skip(state, "sig~", {mx::rt::a_float(0.61f)});
    if (!x || !in || !position || !bench::connect_or_skip(state, in, 0, x, 0) ||
        !bench::connect_or_skip(state, position, 0, x, 1))
        return;
    mx::rt::add_sink(x, 0);
    mx::rt::add_sink(x, 1);
    bench::run_chain(state, block);
}
BENCHMARK(BM_ArcbalSignalPosition)->ArgName("block")->Arg(1)->Arg(64)->Arg(1024);

}  // namespace
