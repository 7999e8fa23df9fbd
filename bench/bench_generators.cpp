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

// Long enough feeds that the measured blocks read real samples, not the silence after.
std::vector<float> long_signal(float from, float step) {
    std::vector<float> v(1 << 22);
    for (size_t k = 0; k < v.size(); ++k) v[k] = from + step * float(k % 4096);
    return v;
}

void BM_ArcbalFloatPosition(benchmark::State& state) {
    const int block = int(state.range(0));
    bench::fresh_patch(block);
    mx::Object* x = bench::create_or_skip(state, "arcbal~", {mx::rt::a_float(0.3f)});
    if (!x || !bench::connect_or_skip(state, mx::rt::feed(long_signal(-1.0f, 1.0f / 2048.0f)), 0, x, 0)) return;
    mx::rt::add_sink(x, 0);
    mx::rt::add_sink(x, 1);
    bench::run_chain(state, block);
}
BENCHMARK(BM_ArcbalFloatPosition)->ArgName("block")->Arg(1)->Arg(64)->Arg(1024);

void BM_ArcbalSignalPosition(benchmark::State& state) {
    const int block = int(state.range(0));
    bench::fresh_patch(block);
    mx::Object* x = bench::create_or_skip(state, "arcbal~", {});
    if (!x || !bench::connect_or_skip(state, mx::rt::feed(long_signal(-1.0f, 1.0f / 2048.0f)), 0, x, 0) ||
        !bench::connect_or_skip(state, mx::rt::feed(long_signal(-0.1f, 1.2f / 4096.0f)), 0, x, 1))
        return;
    mx::rt::add_sink(x, 0);
    mx::rt::add_sink(x, 1);
    bench::run_chain(state, block);
}
BENCHMARK(BM_ArcbalSignalPosition)->ArgName("block")->Arg(1)->Arg(64)->Arg(1024);

}  // namespace
