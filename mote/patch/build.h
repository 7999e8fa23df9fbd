// Making a parsed patch in the host: tables, objects, cords, output sinks,
// `print` listeners and the scheduled `at` messages.
#pragma once

#include <optional>
#include <vector>

#include "console_text.h"
#include "lines.h"
#include "patch.h"

namespace mote {

struct Graph {
    std::vector<std::vector<int>> channelSinks;  // per output channel, the sinks summed into it
    Places places;                               // where what prints was made, for the console
};

struct BuildOptions {
    bool exactTimes = false;  // `print` times in full, not to the microsecond
    std::string file;         // the patch as the user named it, for the places of `at` lines
};

// Everything the host can refuse is checked here, before any block runs;
// `lines` receives what `print` writes.
std::optional<PatchError> build(const Patch& p, Lines& lines, Graph& g, const BuildOptions& options = {});

}  // namespace mote
