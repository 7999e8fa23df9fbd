#include "render.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "mote/runtime.h"

namespace mote {

namespace rt = mx::rt;

namespace {

// Frames handed on at a time: many blocks, so that the file gets few large writes.
constexpr int64_t kChunkFrames = 8192;

// A sink's block added into its channel's row; the two never overlap, so the loop vectorises.
void add_into(float* __restrict row, const float* __restrict v, int n) {
    for (int i = 0; i < n; ++i) row[i] += v[i];
}

}  // namespace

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
    int64_t held = 0;  // frames in `chunk`
    auto hand_on = [&] {
        bool ok = held == 0 || taps.frames(chunk.data(), int(held), why);
        held = 0;
        return ok;
    };
    // The last block is computed whole and cut to the duration.
    for (int64_t done = 0; done < total; done += block) {
        rt::run_block();
        const int n = int(std::min<int64_t>(block, total - done));
        if (mixing) {
            // Each channel's sinks summed into a row of its own, then the rows interleaved.
            for (size_t c = 0; c < channels; ++c) {
                float* row = mix.data() + c * size_t(block);
                bool first = true;
                for (int sink : g.channelSinks[c]) {
                    const float* v = rt::sink_block(sink);
                    if (!v) continue;
                    if (first) std::memcpy(row, v, size_t(n) * sizeof(float));
                    else
                        add_into(row, v, n);
                    first = false;
                }
                if (first) std::fill(row, row + n, 0.f);
            }
            float* out = chunk.data() + size_t(held) * channels;
            for (size_t c = 0; c < channels; ++c) {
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
