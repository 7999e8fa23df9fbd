// mote: renders patches of plug-ins to sound files.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "build.h"
#include "lines.h"
#include "mote/runtime.h"
#include "patch.h"
#include "render.h"
#include "wav_file.h"

#ifndef MOTE_VERSION
#define MOTE_VERSION "unknown"
#endif
#ifndef MOTE_INSTALL_PLUGIN_DIR
#define MOTE_INSTALL_PLUGIN_DIR "lib/mote/plugins"
#endif

namespace fs = std::filesystem;
namespace rt = mx::rt;

namespace {

constexpr int kBadPatch = 1;
constexpr int kMisuse = 2;

struct RenderArgs {
    std::string patch;
    std::string output;
    std::vector<std::string> paths;
};

void add_unique(std::vector<std::string>& dirs, const fs::path& dir) {
    std::string s = dir.lexically_normal().string();
    if (s.empty()) return;
    for (const std::string& d : dirs)
        if (d == s) return;
    dirs.push_back(s);
}

// --path folders, then MOTE_PATH, then the plug-in folders beside this program
// (the build tree's, then an install's).
std::vector<std::string> search_path(const std::vector<std::string>& given) {
    std::vector<std::string> dirs;
    for (const std::string& d : given) add_unique(dirs, fs::absolute(d));
    if (const char* env = std::getenv("MOTE_PATH")) {
        std::string all = env;
        size_t start = 0;
        while (start <= all.size()) {
            size_t end = all.find(':', start);
            if (end == std::string::npos) end = all.size();
            if (end > start) add_unique(dirs, fs::absolute(all.substr(start, end - start)));
            start = end + 1;
        }
    }
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        fs::path bin = exe.parent_path();
        add_unique(dirs, bin / ".." / "plugins");
        add_unique(dirs, bin / ".." / "lib" / "mote" / "plugins");
        add_unique(dirs, bin / ".." / MOTE_INSTALL_PLUGIN_DIR);
    }
    return dirs;
}

void patch_error(const std::string& file, const mote::PatchError& e) {
    std::fprintf(stderr, "%s:%d: %s\n", file.c_str(), e.line, e.what.c_str());
}

int render_command(const RenderArgs& args) {
    // Whole lines reach a pipe as they happen, even if a plug-in brings the program down.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::ifstream in(args.patch, std::ios::binary);
    std::error_code ec;
    if (!in || fs::is_directory(args.patch, ec)) {
        std::fprintf(stderr, "mote render: cannot read the patch %s\n", args.patch.c_str());
        return kMisuse;
    }
    fs::path patchPath(args.patch);
    fs::path output = args.output.empty() ? fs::path(patchPath).replace_extension(".wav") : fs::path(args.output);
    if (fs::exists(output, ec) && fs::equivalent(output, patchPath, ec)) {
        std::fprintf(stderr, "mote render: the output %s would overwrite the patch\n", output.string().c_str());
        return kMisuse;
    }
    if (fs::is_directory(output, ec)) {
        std::fprintf(stderr, "mote render: the output %s is a folder\n", output.string().c_str());
        return kMisuse;
    }

    mote::Patch patch;
    if (auto e = mote::parse_patch(in, patchPath.parent_path(), patch)) {
        patch_error(args.patch, *e);
        return kBadPatch;
    }

    mote::Lines lines;
    rt::set_console_sink([&lines](const rt::ConsoleLine& l) { lines.write(l.isError ? "error: " + l.text : l.text); });
    // Whatever the host posts after this function (at exit) must not reach `lines`.
    struct SinkReset {
        ~SinkReset() { rt::set_console_sink(nullptr); }
    } sinkReset;
    rt::set_search_path(search_path(args.paths));
    rt::configure(patch.sampleRate, patch.blockSize);

    mote::Graph graph;
    if (auto e = mote::build(patch, lines, graph)) {
        lines.drop();
        patch_error(args.patch, *e);
        rt::reset();
        return kBadPatch;
    }

    mote::WavFile wav;
    std::string why;
    const bool writing = patch.channels() > 0;
    if (writing && !wav.open(output, int(patch.sampleRate), patch.channels(), why)) {
        lines.drop();
        std::fprintf(stderr, "mote render: %s\n", why.c_str());
        rt::reset();
        return kBadPatch;
    }
    lines.release();
    bool ok = mote::render(patch, graph, writing ? &wav : nullptr, why) && (!writing || wav.commit(why));
    rt::reset();
    std::fflush(stdout);
    if (!ok) {
        std::fprintf(stderr, "mote render: %s\n", why.c_str());
        return kBadPatch;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"mote renders patches of mote plug-ins to sound files.", "mote"};
    app.set_version_flag("--version", MOTE_VERSION);
    app.require_subcommand(1);
    app.footer(
        "Plug-ins (CLASS.mxe) are looked for in each --path folder, then in each folder of the\n"
        "MOTE_PATH variable (separated by colons), then in the plug-in folder beside the program.\n"
        "Run 'mote render --help' for the render options.");

    RenderArgs args;
    CLI::App* render = app.add_subcommand("render", "Render a patch to a 32-bit float WAV file");
    render->add_option("patch", args.patch, "The patch file")->required()->type_name("PATCH");
    render->add_option("-o,--output", args.output, "The WAV file to write (default: the patch's name, ending in .wav)")
        ->type_name("FILE.wav");
    CLI::Validator folder = CLI::ExistingDirectory;
    folder.description("");  // the type name says DIR already
    render->add_option("--path", args.paths, "A folder of plug-ins, searched before MOTE_PATH (may be repeated)")
        ->type_name("DIR")
        ->check(folder)
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    render->footer(
        "Console lines and print lines go to standard output. A bad patch stops with\n"
        "FILE:LINE: and the reason on standard error and exit status 1, and writes nothing.\n"
        "Misuse of the command line exits with status 2.");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        int rc = app.exit(e);
        return rc == 0 ? 0 : kMisuse;
    }
    if (render->parsed()) return render_command(args);
    return kMisuse;
}
