/*
 * Sets the host's search path, then its sample rate and block size, and only then builds the
 * graph, undoing a failed build so that the caller need only act on the returned bool.
 */
#include "command.h"

#include <cstdio>

#include "plugin_path.h"

namespace mote {

namespace rt = mx::rt;

void patch_error(const std::string& file, const PatchError& e) {
    std::fprintf(stderr, "%s:%d: %s\n", file.c_str(), e.line, e.what.c_str());
}

ConsoleSink::ConsoleSink(std::function<void(const rt::ConsoleLine&)> sink) { rt::set_console_sink(std::move(sink)); }

// Clearing the sink keeps the host from calling a function whose captures are gone.
ConsoleSink::~ConsoleSink() { rt::set_console_sink(nullptr); }

bool build_patch(const std::string& file, const Patch& patch, const std::vector<std::string>& paths, Lines& lines,
                 Graph& graph, const BuildOptions& options) {
    rt::set_search_path(plugin_path(paths));
    rt::configure(patch.sampleRate, patch.blockSize);
    if (auto e = build(patch, lines, graph, options)) {
        lines.drop();
        patch_error(file, *e);
        rt::reset();
        return false;
    }
    return true;
}

}  // namespace mote
