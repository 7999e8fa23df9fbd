/*
 * Takes a patch from a file or standard input to a built graph, and prints what it says while it
 * lives. read_patch_file turns the text into a Patch without building anything; build_patch then
 * configures the runtime from that Patch and builds it. PatchRun joins the build to a console sink
 * installed in its constructor, so lines printed during the build already pass through it.
 * Failures are reported on stderr where they are found, and callers get only a code or false.
 */
#include "command.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "console_text.h"
#include "expand.h"
#include "plugin_path.h"

namespace mote {

namespace rt = mx::rt;

void patch_error(const std::string& file, const PatchError& e) {
    std::fprintf(stderr, "%s\n", error_text(patch_label(file), e).c_str());
}

std::string patch_label(const std::string& file) { return file == "-" ? "<stdin>" : file; }

// Returns 0 with `patch` read, kMisuse for an argument out of range or a file that cannot be read,
// and kBadPatch when read_patch finds an error.
int read_patch_file(const char* command, const std::string& file, const std::vector<std::string>& args,
                    const std::vector<std::string>& paths, Patch& patch) {
    namespace fs = std::filesystem;
    PatchSource source;
    source.label = patch_label(file);
    source.folder = file == "-" ? fs::path() : fs::path(file).parent_path();
    if (file != "-") source.file = file;
    for (const std::string& a : args) {
        WordReading w = read_word(a);
        if (w.outOfRange) {
            std::fprintf(stderr, "%s: the argument %s is a number out of range\n", command, a.c_str());
            return kMisuse;
        }
        source.args.push_back(w.token);
    }
    for (const std::string& p : paths) source.searchPath.push_back(p);
    // Plug-ins are looked for where build() will load them from; none is loaded here.
    rt::set_search_path(plugin_path(paths));
    // A class already known wins without touching the disk. Otherwise a name counts as a class
    // when some search folder has an entry called name.mxe; the search path is read at each call,
    // so it must be set before the patch is read.
    source.isClass = [](const std::string& name) {
        if (rt::find_class(name)) return true;
        for (const std::string& dir : rt::search_path()) {
            struct stat st;
            if (::stat((dir + "/" + name + ".mxe").c_str(), &st) == 0) return true;
        }
        return false;
    };
    std::optional<PatchError> e;
    if (file == "-") {
        e = read_patch(std::cin, source, patch);
    } else {
        std::ifstream in(file, std::ios::binary);
        std::error_code ec;
        // Opening a folder for reading can succeed on POSIX systems, so the stream's state alone
        // does not rule one out. The `ec` form reports a failed check without throwing.
        if (!in || fs::is_directory(file, ec)) {
            std::fprintf(stderr, "%s: cannot read the patch %s\n", command, file.c_str());
            return kMisuse;
        }
        e = read_patch(in, source, patch);
    }
    if (e) {
        patch_error(file, *e);
        return kBadPatch;
    }
    return 0;
}

ConsoleSink::ConsoleSink(std::function<void(const rt::ConsoleLine&)> sink) { rt::set_console_sink(std::move(sink)); }

// Lines printed after this go to the stored list instead of a callback whose captures may be gone.
ConsoleSink::~ConsoleSink() { rt::set_console_sink(nullptr); }

// On false the error has been printed, `lines` dropped and the runtime reset.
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

// The sink captures `this`, so the object must stay at one address as long as the sink is set.
PatchRun::PatchRun(const Patch& patch, ConsoleOptions o)
    : patch_(patch), sink_([this, o](const rt::ConsoleLine& l) {
          // Read once, so the text and its time stamp agree.
          const double now = rt::now();
          ConsoleText said = console_text(l, graph.places, patch_, now, o.timeText);
          if (said.complaint) {
              ++complaints_;
              // With strict the first complaint is the end: nothing more runs,
              // however much the patch had still to do in this instant.
              if (o.strict) rt::halt();
          }
          lines.write(o.times ? o.timeText(now) + " " + said.text : said.text);
      }) {}

bool PatchRun::build(const std::string& file, const std::vector<std::string>& paths, const BuildOptions& options) {
    if (!build_patch(file, patch_, paths, lines, graph, options)) return false;
    // Reached only after a successful build; a failed one leaves `session_` as it was.
    session_.emplace(lines);
    return true;
}

}  // namespace mote
