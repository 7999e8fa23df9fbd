// mote: renders patches of plug-ins to sound files.
#include <CLI/CLI.hpp>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "build.h"
#include "info.h"
#include "lines.h"
#include "mote/runtime.h"
#include "patch.h"
#include "plot.h"
#include "plugin_path.h"
#include "progress.h"
#include "render.h"
#include "summary.h"
#include "wav_file.h"

#ifndef MOTE_VERSION
#define MOTE_VERSION "unknown"
#endif

namespace fs = std::filesystem;
namespace rt = mx::rt;

namespace {

constexpr int kBadPatch = 1;
constexpr int kMisuse = 2;

struct RenderArgs {
    std::string patch;
    std::string output;
    std::string plot;
    std::vector<std::string> paths;
    bool quiet = false;
};

void patch_error(const std::string& file, const mote::PatchError& e) {
    std::fprintf(stderr, "%s:%d: %s\n", file.c_str(), e.line, e.what.c_str());
}

bool same_file(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    if (fs::exists(a, ec) && fs::exists(b, ec)) return fs::equivalent(a, b, ec);
    return fs::absolute(a, ec).lexically_normal() == fs::absolute(b, ec).lexically_normal();
}

// What a written file must not be; empty when it may be written.
std::string refuse_target(const fs::path& target, const char* what, const fs::path& patch) {
    std::error_code ec;
    if (fs::exists(target, ec) && fs::equivalent(target, patch, ec))
        return std::string("the ") + what + " " + target.string() + " would overwrite the patch";
    if (fs::is_directory(target, ec)) return std::string("the ") + what + " " + target.string() + " is a folder";
    return {};
}

int render_command(const RenderArgs& args) {
    // The summary's wall time is the whole command's, loading the sounds and writing the picture included.
    const auto started = std::chrono::steady_clock::now();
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
    const bool plotting = !args.plot.empty();
    const fs::path plotPath(args.plot);
    std::string refused = refuse_target(output, "output", patchPath);
    if (refused.empty() && plotting) refused = refuse_target(plotPath, "picture", patchPath);
    if (refused.empty() && plotting && same_file(plotPath, output))
        refused = "the picture and the sound cannot both be " + plotPath.string();
    if (!refused.empty()) {
        std::fprintf(stderr, "mote render: %s\n", refused.c_str());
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
    rt::set_search_path(mote::plugin_path(args.paths));
    rt::configure(patch.sampleRate, patch.blockSize);

    mote::Graph graph;
    if (auto e = mote::build(patch, lines, graph)) {
        lines.drop();
        patch_error(args.patch, *e);
        rt::reset();
        return kBadPatch;
    }

    const bool writing = patch.channels() > 0;
    // Asking for a picture of no sound is a mistake in the command, not a reason to succeed silently.
    if (plotting && !writing) {
        lines.drop();
        std::fprintf(stderr, "mote render: %s has no out, so there is no sound to draw\n", args.patch.c_str());
        rt::reset();
        return kMisuse;
    }
    mote::WavFile wav;
    std::string why;
    if (writing && !wav.open(output, int(patch.sampleRate), patch.channels(), why)) {
        lines.drop();
        std::fprintf(stderr, "mote render: %s\n", why.c_str());
        rt::reset();
        return kBadPatch;
    }

    std::unique_ptr<mote::plot::Summary> summary;
    if (plotting) summary = std::make_unique<mote::plot::Summary>(patch.sampleRate, patch.channels(), patch.frames());
    lines.release();
    mote::Progress progress(patch.frames(), patch.sampleRate, !args.quiet);
    // A line for a terminal that shows the progress line too must not land on top of it.
    if (progress.active() && ::isatty(STDOUT_FILENO)) lines.before_each([&progress] { progress.hide(); });

    mote::RenderTaps taps;
    if (summary) taps.frames = [&summary](const float* f, int n) { summary->add(f, n); };
    if (progress.active()) taps.progress = [&progress](int64_t done) { progress.update(done); };
    bool ok = mote::render(patch, graph, writing ? &wav : nullptr, why, taps);
    rt::reset();
    std::fflush(stdout);
    lines.before_each(nullptr);
    progress.finish();

    mote::PlotFile picture;
    if (ok && summary) {
        summary->finish();
        ok = picture.prepare(*summary, patchPath.filename().string(), patch.channels(), plotPath, why);
    }
    ok = ok && (!writing || wav.commit(why)) && (!summary || picture.commit(why));
    if (!ok) {
        std::fprintf(stderr, "mote render: %s\n", why.c_str());
        return kBadPatch;
    }
    if (!args.quiet) {
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::fprintf(stderr, "%s\n", mote::summary_line(double(patch.frames()) / patch.sampleRate, wall).c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"mote renders patches of mote plug-ins to sound files.", "mote"};
    app.set_version_flag("--version", "mote " MOTE_VERSION);
    app.require_subcommand(1);
    app.footer(
        "Plug-ins (CLASS.mxe) are looked for in each --path folder, then in each folder of the\n"
        "MOTE_PATH variable (separated by colons), then in the plug-in folder beside the program.\n"
        "Run 'mote render --help' or 'mote info --help' for the options of each command.");

    CLI::Validator folder = CLI::ExistingDirectory;
    folder.description("");  // the type name says DIR already
    auto path_option = [&folder](CLI::App* cmd, std::vector<std::string>& paths) {
        cmd->add_option("--path", paths, "A folder of plug-ins, searched before MOTE_PATH (may be repeated)")
            ->type_name("DIR")
            ->check(folder)
            ->expected(1)
            ->allow_extra_args(false)
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    };

    RenderArgs args;
    CLI::App* render = app.add_subcommand("render", "Render a patch to a 32-bit float WAV file");
    render->add_option("patch", args.patch, "The patch file")->required()->type_name("PATCH");
    render->add_option("-o,--output", args.output, "The WAV file to write (default: the patch's name, ending in .wav)")
        ->type_name("FILE.wav");
    render->add_option("--plot", args.plot,
                       "Also draw the output as a PNG: each channel's waveform and spectrogram over time")
        ->type_name("FILE.png");
    render->add_flag("-q,--quiet", args.quiet, "No progress line and no summary line on standard error");
    path_option(render, args.paths);
    render->footer(
        "Console lines and print lines go to standard output. A bad patch stops with\n"
        "FILE:LINE: and the reason on standard error and exit status 1, and writes nothing.\n"
        "Misuse of the command line exits with status 2.\n"
        "On a terminal, a render longer than a second of audio shows its progress on standard\n"
        "error; every render ends there with one line: the seconds of audio rendered, the time\n"
        "it took and how many times faster than real time that was.");

    mote::InfoArgs infoArgs;
    CLI::App* info = app.add_subcommand("info", "Describe a class: its arguments, inlets, outlets and messages");
    info->add_option("class", infoArgs.cls, "A plug-in (CLASS.mxe) or a built-in: sig~, sfplay~, metro, line~, line, *~, +~, -~, cycle~, noise~, buffer~")
        ->required()
        ->type_name("CLASS");
    info->add_option("args", infoArgs.args,
                     "Creation arguments of the instance whose inlets and outlets are shown\n"
                     "(default: the fewest the class accepts, with made-up names for symbols)")
        ->type_name("ARG...");
    path_option(info, infoArgs.paths);
    info->footer(
        "Example: 'mote info rampfan~ 8' shows a rampfan~ with 8 outlets.\n"
        "An unknown class exits with status 1, misuse of the command line with status 2.");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        int rc = app.exit(e);
        return rc == 0 ? 0 : kMisuse;
    }
    if (render->parsed()) return render_command(args);
    if (info->parsed()) return mote::info_command(infoArgs);
    return kMisuse;
}
