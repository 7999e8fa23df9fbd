// The render loop: block after block for the patch's duration.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "build.h"
#include "patch.h"

namespace mote {

// What watches a render as it goes.
struct RenderTaps {
    // Before each block: writes the block's `n` frames of input for adc~ (rt::input_block).
    std::function<void(int n)> input;
    // The output, interleaved frames of the patch's channels (to change in place), many blocks at a
    // time; returning false stops the render with `why`. Unset: no mixing at all.
    std::function<bool(float* frames, int n, std::string& why)> frames;
    // Frames rendered so far, after each block.
    std::function<void(int64_t done)> progress;
    // After each block; returning false stops the render with `why`.
    std::function<bool(std::string& why)> check;
};

// The latest time of an event a patch of that duration delivers: every event
// before the end runs (one after the last block's start too late to reach the
// sound, as its lines show), an event at the end or later never. Render and
// play keep the same rule, so that they print the same lines.
double last_event_time(double durationMs);

// Switches the audio on at time 0 and runs the blocks; each block's sinks are
// summed into their channels and handed on.
bool render(const Patch& p, const Graph& g, std::string& why, const RenderTaps& taps = {});

}  // namespace mote
