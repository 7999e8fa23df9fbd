// One signal block of rampfan~ and clickfan~ at several outlet counts, and of
// arcbal~'s float-position and signal-position routines.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "mote/runtime.h"

namespace {

constexpr int kBlock = 64;

// A fresh patch at 44100 Hz with the plug-in folder on the search path.
void fresh_patch() {
    mx::rt::reset();
    mx::rt::set_search_path({MOTE_PLUGIN_DIR});
    mx::rt::configure(44100, kBlock);
}

mx::Object* create_or_skip(benchmark::State& state, const std::string& cls, const std::vector<mx::Atom>& args) {
    std::string why;
    mx::Object* x = mx::rt::create(cls, args, &why);
    if (!x) state.SkipWithError(why.c_str());
    return x;
}

void run_chain(benchmark::State& state, int64_t samplesPerBlock) {
    if (!mx::rt::dsp_start()) {
        state.SkipWithError("the chain did not compile");
        return;
    }
    for (auto _ : state) mx::rt::run_block();
    state.SetItemsProcessed(state.iterations() * samplesPerBlock);
    mx::rt::dsp_stop();
}

void BM_Rampfan(benchmark::State& state) {
    fresh_patch();
    const auto n = int32_t(state.range(0));
    mx::Object* x = create_or_skip(state, "rampfan~", {mx::rt::a_int(n)});
    if (!x) return;
    mx::rt::send_float(x, 0, 440.0);
    mx::rt::add_sink(x, n - 1);
    run_chain(state, int64_t(kBlock) * n);
}
BENCHMARK(BM_Rampfan)->Arg(2)->Arg(8)->Arg(64);

void BM_Clickfan(benchmark::State& state) {
    fresh_patch();
    const auto n = int32_t(state.range(0));
    mx::Object* x = create_or_skip(state, "clickfan~", {mx::rt::a_int(n)});
    if (!x) return;
    mx::rt::send_float(x, 0, 2.5);
    mx::rt::add_sink(x, n - 1);
    run_chain(state, int64_t(kBlock) * n);
}
BENCHMARK(BM_Clickfan)->Arg(2)->Arg(8)->Arg(64);

// Long enough feeds that the measured blocks read real samples, not the silence after.
std::vector<float> long_signal(float from, float step) {
    std::vector<float> v(1 << 22);
    for (size_t k = 0; k < v.size(); ++k) v[k] = from + step * float(k % 4096);
    return v;
}

void BM_ArcbalFloatPosition(benchmark::State& state) {
    fresh_patch();
    mx::Object* x = create_or_skip(state, "arcbal~", {mx::rt::a_float(0.3f)});
    if (!x) return;
    mx::rt::connect(mx::rt::feed(long_signal(-1.0f, 1.0f / 2048.0f)), 0, x, 0);
    mx::rt::add_sink(x, 0);
    mx::rt::add_sink(x, 1);
    run_chain(state, kBlock);
}
BENCHMARK(BM_ArcbalFloatPosition);

void BM_ArcbalSignalPosition(benchmark::State& state) {
    fresh_patch();
    mx::Object* x = create_or_skip(state, "arcbal~", {});
    if (!x) return;
    mx::rt::connect(mx::rt::feed(long_signal(-1.0f, 1.0f / 2048.0f)), 0, x, 0);
    mx::rt::connect(mx::rt::feed(long_signal(-0.1f, 1.2f / 4096.0f)), 0, x, 1);
    mx::rt::add_sink(x, 0);
    mx::rt::add_sink(x, 1);
    run_chain(state, kBlock);
}
BENCHMARK(BM_ArcbalSignalPosition);

}  // namespace
