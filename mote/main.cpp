// mote: renders patches of plug-ins to sound files.
#include <CLI/CLI.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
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
#include "sound_out.h"
#include "target.h"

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
    bool exactTimes = false;
};

void patch_error(const std::string& file, const mote::PatchError& e) {
    std::fprintf(stderr, "%s:%d: %s\n", file.c_str(), e.line, e.what.c_str());
}

// The sound and the picture of a render. Each is written whole under a hidden
// name and both take their names together, or goes through to a stream.
struct Outputs {
    mote::Target sound, picture;
    bool writing = false, plotting = false;
};

// Works out where the outputs go; returns 0 or the exit status, having said why.
int find_outputs(const RenderArgs& args, const fs::path& patchPath, Outputs& o) {
    const std::string output = args.output.empty() ? fs::path(patchPath).replace_extension(".wav").string() : args.output;
    std::error_code ec;
    auto refuse = [](const std::string& why, int status) {
        std::fprintf(stderr, "mote render: %s\n", why.c_str());
        return status;
    };
    auto check = [&](const std::string& name, const char* what, mote::Target& t) {
        if (fs::is_directory(name, ec)) return refuse(std::string("the ") + what + " " + name + " is a folder", kMisuse);
        if (fs::exists(name, ec) && fs::equivalent(name, patchPath, ec))
            return refuse(std::string("the ") + what + " " + name + " would overwrite the patch", kMisuse);
        std::string why;
        if (!mote::resolve_target(name, t, why)) return refuse(why, kBadPatch);
        return 0;
    };
    if (int rc = check(output, "output", o.sound)) return rc;
    o.plotting = !args.plot.empty();
    if (o.plotting) {
        if (int rc = check(args.plot, "picture", o.picture)) return rc;
        if (o.picture.same_as(o.sound)) return refuse("the picture and the sound cannot both be " + args.plot, kMisuse);
    }
    return 0;
}

// Whether a target leads to the program's own standard output.
bool is_standard_output(const mote::Target& t) {
    struct stat st;
    return ::fstat(STDOUT_FILENO, &st) == 0 && t.ino != 0 && t.dev == st.st_dev && t.ino == st.st_ino;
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
    Outputs out;
    if (int rc = find_outputs(args, patchPath, out)) return rc;

    mote::Patch patch;
    if (auto e = mote::parse_patch(in, patchPath.parent_path(), patch)) {
        patch_error(args.patch, *e);
        return kBadPatch;
    }

    mote::Lines lines;
    // Console and print lines make way for a sound sent to standard output.
    if (is_standard_output(out.sound) || (out.plotting && is_standard_output(out.picture)))
        lines.to(stderr, mote::standard_closed(STDERR_FILENO));
    else
        lines.to(stdout, mote::standard_closed(STDOUT_FILENO));
    rt::set_console_sink([&lines](const rt::ConsoleLine& l) { lines.write(l.isError ? "error: " + l.text : l.text); });
    // Whatever the host posts after this function (at exit) must not reach `lines`.
    struct SinkReset {
        ~SinkReset() { rt::set_console_sink(nullptr); }
    } sinkReset;
    rt::set_search_path(mote::plugin_path(args.paths));
    rt::configure(patch.sampleRate, patch.blockSize);

    mote::Graph graph;
    if (auto e = mote::build(patch, lines, graph, {args.exactTimes})) {
        lines.drop();
        patch_error(args.patch, *e);
        rt::reset();
        return kBadPatch;
    }

    out.writing = patch.channels() > 0;
    // Asking for a picture of no sound is a mistake in the command, not a reason to succeed silently.
    if (out.plotting && !out.writing) {
        lines.drop();
        std::fprintf(stderr, "mote render: %s has no out, so there is no sound to draw\n", args.patch.c_str());
        rt::reset();
        return kMisuse;
    }
    auto fail = [&](const std::string& why) {
        lines.drop();
        std::fprintf(stderr, "mote render: %s\n", why.c_str());
        rt::reset();
        return kBadPatch;
    };
    mote::SoundOut sound;
    std::string why;
    mote::WavLayout layout{int(patch.sampleRate), patch.channels(), patch.frames(), mote::Encoding::Float32};
    if (out.writing && !sound.open(out.sound, layout, true, why)) return fail(why);

    std::unique_ptr<mote::plot::Summary> summary;
    if (out.plotting) summary = std::make_unique<mote::plot::Summary>(patch.sampleRate, patch.channels(), patch.frames());
    lines.release();
    mote::Progress progress(patch.frames(), patch.sampleRate, !args.quiet);
    // A line for a terminal that shows the progress line too must not land on top of it.
    if (progress.active() && ::isatty(STDOUT_FILENO)) lines.before_each([&progress] { progress.hide(); });

    auto lines_failed = [&lines](std::string& why) {
        if (!lines.failure()) return false;
        why = std::string("cannot write the console lines: ") + std::strerror(lines.failure());
        return true;
    };
    mote::RenderTaps taps;
    if (out.writing)
        taps.frames = [&](const float* f, int n, std::string& why) {
            if (summary) summary->add(f, n);
            return sound.write(f, n, why);
        };
    if (progress.active()) taps.progress = [&progress](int64_t done) { progress.update(done); };
    taps.check = [&](std::string& why) { return !lines_failed(why); };
    bool ok = mote::render(patch, graph, why, taps);
    rt::reset();
    lines.before_each(nullptr);
    progress.finish();

    mote::PlotFile picture;
    ok = ok && (!out.writing || sound.finish(why));
    if (ok && summary) {
        summary->finish();
        ok = picture.prepare(*summary, patchPath.filename().string(), patch.channels(), out.picture, why);
    }
    // Lines that could not be written fail the render as any output would.
    if (ok && (std::fflush(stdout) != 0 || lines_failed(why))) {
        if (!lines.failure()) why = std::string("cannot write the console lines: ") + std::strerror(errno);
        ok = false;
    }
    ok = ok && mote::commit_together({sound.pending(), picture.pending()}, why);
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
    mote::reserve_standard_descriptors();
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
    render->add_flag("--exact-times", args.exactTimes,
                     "print lines give their times in full, not rounded to the microsecond");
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
    info->add_flag("--json", infoArgs.json, "The class's reference as one JSON object, for editors and scripts");
    info->add_flag("--markdown", infoArgs.markdown, "The class's reference page, as docs/objects holds it");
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
