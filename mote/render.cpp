#include "render.h"

#include <algorithm>
#include <vector>

#include "mote/runtime.h"

namespace mote {

namespace rt = mx::rt;

bool render(const Patch& p, const Graph& g, WavFile* wav, std::string& why, const RenderTaps& taps) {
    if (!rt::dsp_start(&why)) return false;
    const int64_t total = p.frames();
    const int block = p.blockSize;
    const size_t channels = g.channelSinks.size();
    const bool mixing = wav || taps.frames;
    std::vector<float> frames(size_t(block) * channels);
    // The last block is computed whole and cut to the duration.
    for (int64_t done = 0; done < total; done += block) {
        rt::run_block();
        const int n = int(std::min<int64_t>(block, total - done));
        if (mixing) {
            std::fill(frames.begin(), frames.end(), 0.f);
            for (size_t c = 0; c < channels; ++c) {
                for (int sink : g.channelSinks[c]) {
                    const float* v = rt::sink_block(sink);
                    if (!v) continue;
                    for (int i = 0; i < n; ++i) frames[size_t(i) * channels + c] += v[i];
                }
            }
            if (wav && !wav->write(frames.data(), n, why)) return false;
            if (taps.frames) taps.frames(frames.data(), n);
        }
        // The lines are on standard output already; the host need not keep them.
        rt::clear_console();
        if (taps.progress) taps.progress(done + n);
    }
    rt::dsp_stop();
    return true;
}

}  // namespace mote
