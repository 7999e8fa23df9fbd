// The render loop: block after block for the patch's duration.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "build.h"
#include "patch.h"
#include "wav_file.h"

namespace mote {

// What else watches a render as it goes.
struct RenderTaps {
    // Each block's interleaved frames, as written to the file.
    std::function<void(const float* frames, int n)> frames;
    // Frames rendered so far, after each block.
    std::function<void(int64_t done)> progress;
};

// Switches the audio on at time 0 and runs the blocks; each block's sinks are
// summed into their channels and written to `wav` (nullptr: nothing written).
bool render(const Patch& p, const Graph& g, WavFile* wav, std::string& why, const RenderTaps& taps = {});

}  // namespace mote
