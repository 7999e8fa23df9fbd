// One signal block of rampfan~ and clickfan~ at several outlet counts, and of
// arcbal~'s float-position and signal-position routines.
#include "bench_support.h"

namespace {

constexpr int kBlock = 64;

void BM_Rampfan(benchmark::State& state) {
    bench::fresh_patch(kBlock);
    const auto n = int32_t(state.range(0));
    mx::Object* x = bench::create_or_skip(state, "rampfan~", {mx::rt::a_int(n)});
    if (!x) return;
    mx::rt::send_float(x, 0, 440.0);
    mx::rt::add_sink(x, n - 1);
    bench::run_chain(state, int64_t(kBlock) * n);
}
BENCHMARK(BM_Rampfan)->Arg(2)->Arg(8)->Arg(64);

void BM_Clickfan(benchmark::State& state) {
    bench::fresh_patch(kBlock);
    const auto n = int32_t(state.range(0));
    mx::Object* x = bench::create_or_skip(state, "clickfan~", {mx::rt::a_int(n)});
    if (!x) return;
    mx::rt::send_float(x, 0, 2.5);
    mx::rt::add_sink(x, n - 1);
    bench::run_chain(state, int64_t(kBlock) * n);
}
BENCHMARK(BM_Clickfan)->Arg(2)->Arg(8)->Arg(64);

// Long enough feeds that the measured blocks read real samples, not the silence after.
std::vector<float> long_signal(float from, float step) {
    std::vector<float> v(1 << 22);
    for (size_t k = 0; k < v.size(); ++k) v[k] = from + step * float(k % 4096);
    return v;
}

void BM_ArcbalFloatPosition(benchmark::State& state) {
    bench::fresh_patch(kBlock);
    mx::Object* x = bench::create_or_skip(state, "arcbal~", {mx::rt::a_float(0.3f)});
    if (!x || !bench::connect_or_skip(state, mx::rt::feed(long_signal(-1.0f, 1.0f / 2048.0f)), 0, x, 0)) return;
    mx::rt::add_sink(x, 0);
    mx::rt::add_sink(x, 1);
    bench::run_chain(state, kBlock);
}
BENCHMARK(BM_ArcbalFloatPosition);

void BM_ArcbalSignalPosition(benchmark::State& state) {
    bench::fresh_patch(kBlock);
    mx::Object* x = bench::create_or_skip(state, "arcbal~", {});
    if (!x || !bench::connect_or_skip(state, mx::rt::feed(long_signal(-1.0f, 1.0f / 2048.0f)), 0, x, 0) ||
        !bench::connect_or_skip(state, mx::rt::feed(long_signal(-0.1f, 1.2f / 4096.0f)), 0, x, 1))
        return;
    mx::rt::add_sink(x, 0);
    mx::rt::add_sink(x, 1);
    bench::run_chain(state, kBlock);
}
BENCHMARK(BM_ArcbalSignalPosition);

}  // namespace
