// What the commands of mote share: their exit statuses, the form of a
// patch's errors, and the steps from a parsed patch to a built graph.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "build.h"
#include "lines.h"
#include "mote/runtime.h"
#include "patch.h"

namespace mote {

inline constexpr int kBadPatch = 1;  // a bad patch, an unknown class, an output that cannot be written
inline constexpr int kMisuse = 2;    // misuse of the command line

// FILE:LINE: reason, on standard error.
void patch_error(const std::string& file, const PatchError& e);

// The host's console lines go to the sink for as long as this lives; whatever
// the host posts afterwards (at exit) reaches no sink.
class ConsoleSink {
public:
    explicit ConsoleSink(std::function<void(const mx::rt::ConsoleLine&)> sink);
    ~ConsoleSink();
    ConsoleSink(const ConsoleSink&) = delete;
    ConsoleSink& operator=(const ConsoleSink&) = delete;
};

// Configures the host for the patch, with plug-ins looked for on `paths`, and
// builds its graph. A bad patch is said as FILE:LINE on standard error, its
// lines dropped and the host reset: then this returns false.
bool build_patch(const std::string& file, const Patch& patch, const std::vector<std::string>& paths, Lines& lines,
                 Graph& graph, const BuildOptions& options = {});

}  // namespace mote
