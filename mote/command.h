// What the commands of mote share: their exit statuses, the form of a
// patch's errors, and the steps from a patch file to a built graph that runs
// with its console lines placed in the patch.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "build.h"
#include "lines.h"
#include "mote/runtime.h"
#include "patch.h"
#include "time_text.h"

namespace mote {

inline constexpr int kBadPatch = 1;  // a bad patch, an unknown class, an output that cannot be written
inline constexpr int kMisuse = 2;    // misuse of the command line

// FILE:LINE: reason (the chain of FILE:LINE through abstractions), on standard error.
void patch_error(const std::string& file, const PatchError& e);

// The name a patch file has in FILE:LINE: as given, "<stdin>" for "-".
std::string patch_label(const std::string& file);

// Reads the patch `file` ("-": standard input, its files found from the
// current folder) through lex, parse and expand, the top patch given `args`
// as its $1, $2...; abstractions are looked for beside the patch that names
// them, then in the `paths` folders. Returns 0, or the exit status having
// said why on standard error (`command`: "mote render").
int read_patch_file(const char* command, const std::string& file, const std::vector<std::string>& args,
                    const std::vector<std::string>& paths, Patch& patch);

// The host's console lines go to the sink for as long as this lives; whatever
// the host posts afterwards (at exit) reaches no sink.
class ConsoleSink {
public:
    explicit ConsoleSink(std::function<void(const mx::rt::ConsoleLine&)> sink);
    ~ConsoleSink();
    ConsoleSink(const ConsoleSink&) = delete;
    ConsoleSink& operator=(const ConsoleSink&) = delete;
};

// The runtime as one command holds it once its patch is built: however the
// command ends, the objects are freed (their last console lines still reach
// the sink) and console lines still held back are dropped.
class RuntimeSession {
public:
    explicit RuntimeSession(Lines& lines) : lines_(lines) {}
    ~RuntimeSession() { end(); }
    RuntimeSession(const RuntimeSession&) = delete;
    RuntimeSession& operator=(const RuntimeSession&) = delete;
    // Ends it before the scope does (the render is over; the files are still to commit).
    void end() const {
        if (ended_) return;
        ended_ = true;
        lines_.drop();
        mx::rt::reset();
    }

private:
    Lines& lines_;
    mutable bool ended_ = false;
};

// Configures the host for the patch, with plug-ins looked for on `paths`, and
// builds its graph. A bad patch is said as FILE:LINE on standard error, its
// lines dropped and the host reset: then this returns false.
bool build_patch(const std::string& file, const Patch& patch, const std::vector<std::string>& paths, Lines& lines,
                 Graph& graph, const BuildOptions& options = {});

// How a command prints the host's console lines.
struct ConsoleOptions {
    bool times = false;                               // each line starts with its logical time
    bool strict = false;                              // the first complaint halts the runtime
    std::string (*timeText)(double) = &ms_text;       // how those times (and the notes' times) read
};

// A patch as a command builds and runs it: the lines it prints, its graph,
// the console sink that places each of the host's lines in the patch (and
// counts the complaints) and, once built, the session that resets the
// runtime however the command ends. Declared before whatever the patch's
// last lines may still need.
class PatchRun {
public:
    PatchRun(const Patch& patch, ConsoleOptions options);
    PatchRun(const PatchRun&) = delete;
    PatchRun& operator=(const PatchRun&) = delete;

    // Builds the graph (see build_patch); false once the failure is said and the host reset.
    bool build(const std::string& file, const std::vector<std::string>& paths, const BuildOptions& options);
    // Ends the session before the scope does (see RuntimeSession::end).
    void end() const {
        if (session_) session_->end();
    }
    uint64_t complaints() const { return complaints_; }

    Lines lines;
    Graph graph;

private:
    const Patch& patch_;
    std::atomic<uint64_t> complaints_{0};
    ConsoleSink sink_;
    std::optional<RuntimeSession> session_;
};

}  // namespace mote
