#include "render.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "mote/runtime.h"

namespace mote {

namespace rt = mx::rt;

namespace {

// Frames handed on at a time: many blocks, so that the file gets few large writes.
constexpr int64_t kChunkFrames = 8192;

// A channel's sinks summed into `row`, sample by sample in the order listed
// (the first as it is, then each next one added), as adding each block into
// the row in turn would: a tile of Regs vectors of samples is held in
// registers while every sink is added into it, so the row is stored once,
// not once per sink.
typedef float Float4 __attribute__((vector_size(16)));
typedef float Float8 __attribute__((vector_size(32)));

template <class V, int Regs>
[[gnu::always_inline]] inline void sum_sinks(float* __restrict row, const float* const* v, size_t count, int n) {
    constexpr int Lanes = int(sizeof(V) / sizeof(float));
    constexpr int Tile = Lanes * Regs;
    int i = 0;
    for (; i + Tile <= n; i += Tile) {
        V acc[Regs];
        for (int r = 0; r < Regs; ++r) std::memcpy(&acc[r], v[0] + i + r * Lanes, sizeof(V));
        // Two sinks a turn, each added in its order.
        size_t k = 1;
        for (; k + 2 <= count; k += 2) {
            const float* s = v[k] + i;
            const float* t = v[k + 1] + i;
            for (int r = 0; r < Regs; ++r) {
                V x, y;
                std::memcpy(&x, s + r * Lanes, sizeof(V));
                std::memcpy(&y, t + r * Lanes, sizeof(V));
                acc[r] += x;
                acc[r] += y;
            }
        }
        if (k < count) {
            const float* s = v[k] + i;
            for (int r = 0; r < Regs; ++r) {
                V x;
                std::memcpy(&x, s + r * Lanes, sizeof(V));
                acc[r] += x;
            }
        }
        for (int r = 0; r < Regs; ++r) std::memcpy(row + i + r * Lanes, &acc[r], sizeof(V));
    }
    // The samples past the last tile (every sample of a block shorter than a
    // tile), four sinks a turn: the same additions in the same order.
    for (; i < n; ++i) {
        float a = v[0][i];
        size_t k = 1;
        for (; k + 4 <= count; k += 4) {
            a += v[k][i];
            a += v[k + 1][i];
            a += v[k + 2][i];
            a += v[k + 3][i];
        }
        for (; k < count; ++k) a += v[k][i];
        row[i] = a;
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) void sum_sinks_wide(float* row, const float* const* v, size_t count, int n) {
    sum_sinks<Float8, 8>(row, v, count, n);
}
const bool kWide = __builtin_cpu_supports("avx2") != 0;
#endif

void sum_sinks_any(float* row, const float* const* v, size_t count, int n) {
#if defined(__x86_64__) && defined(__GNUC__)
    if (kWide) return sum_sinks_wide(row, v, count, n);
#endif
    sum_sinks<Float4, 4>(row, v, count, n);
}

}  // namespace

double last_event_time(double durationMs) { return std::nextafter(durationMs, -HUGE_VAL); }

bool render(const Patch& p, const Graph& g, std::string& why, const RenderTaps& taps) {
    if (!rt::dsp_start(&why)) return false;
    const int64_t total = p.frames();
    const int block = p.blockSize;
    const size_t channels = g.channelSinks.size();
    const bool mixing = bool(taps.frames) && channels > 0;
    // Whole blocks to a chunk, at least one.
    const int64_t chunkFrames = std::max<int64_t>(block, kChunkFrames / block * block);
    std::vector<float> mix(mixing ? size_t(block) * channels : 0);
    std::vector<float> chunk(mixing ? size_t(chunkFrames) * channels : 0);
    // Each channel's sink blocks, asked again only when the host says they moved.
    std::vector<std::vector<const float*>> blocks(channels);
    for (size_t c = 0; c < channels; ++c) blocks[c].resize(g.channelSinks[c].size());
    uint64_t blocksSerial = 0;
    bool blocksTaken = false;
    int64_t held = 0;  // frames in `chunk`
    auto hand_on = [&] {
        bool ok = held == 0 || taps.frames(chunk.data(), int(held), why);
        held = 0;
        return ok;
    };
    // The last block is computed whole and cut to the duration.
    const double lastEvent = last_event_time(p.durationMs);
    for (int64_t done = 0; done < total; done += block) {
        if (taps.input) taps.input(block);
        if (done + block < total) rt::run_block();
        else
            rt::run_last_block(lastEvent);
        const int n = int(std::min<int64_t>(block, total - done));
        if (mixing) {
            if (const uint64_t serial = rt::sink_serial(); !blocksTaken || serial != blocksSerial) {
                for (size_t c = 0; c < channels; ++c)
                    rt::sink_blocks(g.channelSinks[c].data(), g.channelSinks[c].size(), blocks[c].data());
                blocksSerial = serial;
                blocksTaken = true;
            }
            // Each channel's sinks summed into a row of its own, then the rows
            // interleaved; one channel is summed straight into the chunk.
            float* out = chunk.data() + size_t(held) * channels;
            for (size_t c = 0; c < channels; ++c) {
                float* row = channels == 1 ? out : mix.data() + c * size_t(block);
                const std::vector<const float*>& sinks = blocks[c];
                if (!sinks.empty()) sum_sinks_any(row, sinks.data(), sinks.size(), n);
                else
                    std::fill(row, row + n, 0.f);
            }
            for (size_t c = 0; channels > 1 && c < channels; ++c) {
                const float* row = mix.data() + c * size_t(block);
                for (int i = 0; i < n; ++i) out[size_t(i) * channels + c] = row[i];
            }
            held += n;
            if (held == chunkFrames && !hand_on()) return false;
        }
        // The lines are on standard output already; the host need not keep them.
        rt::clear_console();
        if (taps.progress) taps.progress(done + n);
        if (taps.check && !taps.check(why)) return false;
    }
    if (mixing && !hand_on()) return false;
    rt::dsp_stop();
    return true;
}

}  // namespace mote
