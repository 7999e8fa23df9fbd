// The render loop: block after block for the patch's duration.
#pragma once

#include <string>

#include "build.h"
#include "patch.h"
#include "wav_file.h"

namespace mote {

// Switches the audio on at time 0 and runs the blocks; each block's sinks are
// summed into their channels and written to `wav` (nullptr: nothing written).
bool render(const Patch& p, const Graph& g, WavFile* wav, std::string& why);

}  // namespace mote
