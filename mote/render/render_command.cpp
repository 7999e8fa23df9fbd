// `mote render` in its steps: prepare (the command line, the patch read and
// checked), build and open (the patch built, its files opened under hidden
// names), render, finish, commit (the files take their names together) and
// report (the summary line). Reading, building and the console are the steps
// `mote play` shares (command.h).
#include "render_command.h"

#include <CLI/CLI.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <system_error>

#include "build.h"
#include "command.h"
#include "interrupt.h"
#include "lines.h"
#include "mote/runtime.h"
#include "output/input_file.h"
#include "output/output.h"
#include "output/output_format.h"
#include "output/target.h"
#include "patch.h"
#include "plot.h"
#include "plot_data.h"
#include "progress.h"
#include "render.h"
#include "time_text.h"

namespace fs = std::filesystem;
namespace rt = mx::rt;

namespace mote {

namespace {

int refuse(const std::string& why, int status) {
    std::fprintf(stderr, "mote render: %s\n", why.c_str());
    return status;
}

// A number of the command line: finite and in decimal ("0x10" is no number of dB), or nothing.
std::optional<double> number(const std::string& s) {
    static const std::regex kDecimal(R"([+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?)");
    if (!std::regex_match(s, kDecimal)) return std::nullopt;
    try {
        size_t used = 0;
        double v = std::stod(s, &used);
        if (used == s.size() && std::isfinite(v)) return v;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// Where the outputs go and in what form.
struct Outputs {
    Target sound, picture;
    SoundFormat format;
    PictureFormat pictureFormat = PictureFormat::Png;
    bool plotting = false;
    OutputOptions options;
};

// Works out the outputs from the command line; returns 0 or the exit status, having said why.
int find_outputs(const RenderArgs& args, const fs::path& patchPath, Outputs& o) {
    std::string output = args.output;
    if (output.empty()) {
        // The patch's name, with the extension of the format asked for.
        std::string ext = ".wav";
        if (!args.format.empty()) {
            Target any;
            any.name = "x";
            SoundFormat f;
            std::string ignored;
            if (choose_format(args.format, "", any, f, ignored)) ext = extension_of(f);
        }
        output = fs::path(patchPath).replace_extension(ext).string();
    }
    std::error_code ec;
    auto check = [&](const std::string& name, const char* what, Target& t) {
        if (fs::is_directory(name, ec)) return refuse(std::string("the ") + what + " " + name + " is a folder", kMisuse);
        if (fs::exists(name, ec) && fs::equivalent(name, patchPath, ec))
            return refuse(std::string("the ") + what + " " + name + " would overwrite the patch", kMisuse);
        std::string why;
        if (!resolve_target(name, t, why)) return refuse(why, kBadPatch);
        return 0;
    };
    if (int rc = check(output, "output", o.sound)) return rc;
    // As gzip and its kin: a sound, or a picture, is never poured onto a terminal.
    auto terminal = [](const std::string& what) {
        return refuse("will not write the " + what + " to a terminal; send standard output to a file or a pipe",
                      kMisuse);
    };
    if (o.sound.fd >= 0 && ::isatty(o.sound.fd)) return terminal("sound");
    o.plotting = !args.plot.empty();
    if (o.plotting) {
        if (int rc = check(args.plot, "picture", o.picture)) return rc;
        if (o.picture.same_as(o.sound)) return refuse("the picture and the sound cannot both be " + args.plot, kMisuse);
        if (o.picture.fd >= 0 && ::isatty(o.picture.fd)) return terminal("picture");
    }
    std::string why;
    if (!choose_format(args.format, args.bits, o.sound, o.format, why)) return refuse(why, kMisuse);
    if (o.plotting && !choose_picture_format(o.picture, o.pictureFormat, why)) return refuse(why, kMisuse);

    o.options.format = o.format;
    o.options.dither = !args.noDither;
    if (!args.gain.empty() && !args.normalize.empty())
        return refuse("--gain and --normalize cannot be used together", kMisuse);
    if (!args.gain.empty()) {
        auto g = number(args.gain);
        if (!g) return refuse("--gain takes a number of dB, not " + args.gain, kMisuse);
        // The samples are scaled in single precision: a factor past the largest float would make every one infinite.
        if (!std::isfinite(float(std::pow(10.0, *g / 20))))
            return refuse("--gain " + args.gain + " is more than a float sample can be scaled by (about 770.6 dB)", kMisuse);
        o.options.gainDb = *g;
    }
    if (!args.normalize.empty()) {
        auto n = number(args.normalize);
        if (!n || *n > 0) return refuse("--normalize takes a peak level in dBFS, 0 or below, not " + args.normalize, kMisuse);
        o.options.normalizeDb = *n;
    }
    return 0;
}

// Refuses an output that is a sound the patch reads: it would be replaced by what was made of it.
int refuse_inputs(const Patch& patch, const std::string& patchName, const Outputs& o) {
    for (const Patch::Input& in : patch.inputs()) {
        const std::filesystem::path& file = in.file;
        const std::string place = in.where.empty() ? patchName + ":" + std::to_string(in.line) : in.where;
        for (const Target* t : {&o.sound, o.plotting ? &o.picture : nullptr}) {
            if (!t || !t->is(file)) continue;
            return refuse(std::string("the ") + (t == &o.sound ? "output " : "picture ") + t->name + " would overwrite " +
                              file.string() + ", which the patch reads (" + place + ")",
                          kMisuse);
        }
    }
    return 0;
}

// Whether a target leads to the program's own standard output.
bool is_standard_output(const Target& t) {
    struct stat st;
    return ::fstat(STDOUT_FILENO, &st) == 0 && t.ino != 0 && t.dev == st.st_dev && t.ino == st.st_ino;
}

std::string count_of(uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// What a render works on, as the command line and the patch give it.
struct Job {
    bool fromStdin = false;
    fs::path patchPath;  // empty for a patch from standard input
    Outputs out;
    Patch patch;
    InputFile input;
    bool writing = false;  // the patch has outs: there is a sound to write
};

// What a render writes, each under its hidden name until the commit. Made
// after the patch's run, so that the files go before the runtime is reset.
struct Files {
    Output sound;
    std::unique_ptr<plot::PlotData> plotData;
    PlotFile picture;
};

// With --strict, whether a complaint has come (and then why the render fails).
bool strict_failure(const RenderArgs& args, const PatchRun& run, std::string& why) {
    if (!args.strict || run.complaints() == 0) return false;
    why = count_of(run.complaints(), "complaint", "complaints") + " with --strict";
    return true;
}

// Whether a console or print line could not be written (and then why the render fails).
bool lines_failed(const Lines& lines, std::string& why) {
    if (!lines.failure()) return false;
    why = std::string("cannot write the console lines: ") + std::strerror(lines.failure());
    return true;
}

// Checks the command line and the patch and opens the --input: 0, or the exit status once it has said why.
int prepare(const RenderArgs& args, Job& job) {
    job.fromStdin = args.patch == "-";
    std::error_code ec;
    if (!job.fromStdin) {
        std::ifstream in(args.patch, std::ios::binary);
        if (!in || fs::is_directory(args.patch, ec)) return refuse("cannot read the patch " + args.patch, kMisuse);
    }
    // A patch from standard input has no name to give the output.
    if (job.fromStdin && args.output.empty())
        return refuse("a patch read from standard input needs -o FILE (or -o - for standard output)", kMisuse);
    job.patchPath = job.fromStdin ? fs::path() : fs::path(args.patch);
    Outputs& out = job.out;
    if (int rc = find_outputs(args, job.patchPath, out)) return rc;

    Patch& patch = job.patch;
    if (int rc = read_patch_file("mote render", args.patch, args.args, args.paths, patch)) return rc;
    if (int rc = refuse_inputs(patch, args.patch, out)) return rc;
    if (!args.input.empty()) {
        for (const Target* t : {&out.sound, out.plotting ? &out.picture : nullptr})
            if (t && t->is(args.input))
                return refuse("the output " + t->name + " would overwrite the --input " + args.input, kMisuse);
        std::string why;
        if (!job.input.open(args.input, patch.sampleRate, why)) return refuse(why, kBadPatch);
    }
    if (auto e = check_render(patch, !args.output.empty(), args.output)) {
        patch_error(args.patch, *e);
        return kBadPatch;
    }
    job.writing = patch.channels() > 0;
    std::string why;
    if (job.writing && !check_format(out.format, int(patch.sampleRate), patch.channels(), patch.frames(), why))
        return refuse(why, kMisuse);
    return 0;
}

// Builds the patch and opens its files, then lets held lines through: 0, or the exit status once it has said why.
int build_and_open(const RenderArgs& args, const Job& job, PatchRun& run, Files& files) {
    const Outputs& out = job.out;
    // Console and print lines make way for a sound sent to standard output.
    if (is_standard_output(out.sound) || (out.plotting && is_standard_output(out.picture)))
        run.lines.to(stderr, standard_closed(STDERR_FILENO));
    else
        run.lines.to(stdout, standard_closed(STDOUT_FILENO));
    if (!run.build(args.patch, args.paths, {args.exactTimes, args.patch})) return kBadPatch;
    // From here every way out resets the runtime, the console sink still in place.

    // Asking for a picture of no sound is a mistake in the command, not a reason to succeed silently.
    if (out.plotting && !job.writing) return refuse(args.patch + " has no out, so there is no sound to draw", kMisuse);
    std::string why;
    // Complaints while the patch was built count as any other.
    if (strict_failure(args, run, why)) {
        run.lines.release();
        return refuse(why, kBadPatch);
    }
    const Patch& patch = job.patch;
    if (job.writing &&
        !files.sound.open(out.sound, out.options, int(patch.sampleRate), patch.channels(), patch.frames(), why))
        return refuse(why, kBadPatch);
    if (out.plotting) {
        files.plotData = std::make_unique<plot::PlotData>(patch.sampleRate, patch.channels(), patch.frames());
        files.sound.tap = [&files](const float* f, int n) { files.plotData->add(f, n); };
    }
    run.lines.release();
    return 0;
}

// Runs every block into the files, the progress line shown, and ends the runtime's session: false with why.
bool render_patch(const RenderArgs& args, Job& job, PatchRun& run, Files& files, std::string& why) {
    const Patch& patch = job.patch;
    Lines& lines = run.lines;
    Progress progress(patch.frames(), patch.sampleRate, !args.quiet);
    // A line for a terminal that shows the progress line too must not land on top of it.
    if (progress.active() && ::isatty(STDOUT_FILENO)) lines.before_each([&progress] { progress.hide(); });

    RenderTaps taps;
    if (!args.input.empty()) {
        rt::set_input_channels(job.input.channels());
        taps.input = [&job](int n) { job.input.fill(n); };
    }
    if (job.writing) taps.frames = [&files](float* f, int n, std::string& why) { return files.sound.take(f, n, why); };
    if (progress.active()) taps.progress = [&progress](int64_t done) { progress.update(done); };
    taps.check = [&](std::string& why) { return !lines_failed(lines, why) && !strict_failure(args, run, why); };
    const bool ok = render(patch, run.graph, why, taps);
    run.end();
    lines.before_each(nullptr);
    progress.finish();
    return ok;
}

// Completes the sound and draws the picture under their hidden names, and flushes the lines: false with why.
bool finish(const RenderArgs& args, const Job& job, const PatchRun& run, Files& files, std::string& why) {
    if (strict_failure(args, run, why) || (job.writing && !files.sound.finish(why))) return false;
    if (files.plotData) {
        files.plotData->finish();
        const std::string title = job.fromStdin ? std::string("stdin") : job.patchPath.filename().string();
        if (!files.picture.prepare(*files.plotData, title, job.patch.channels(), job.out.picture, job.out.pictureFormat,
                                   why))
            return false;
    }
    // Lines that could not be written fail the render as any output would.
    if (std::fflush(stdout) != 0 || lines_failed(run.lines, why)) {
        if (!run.lines.failure()) why = std::string("cannot write the console lines: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// Gives the files their names together: false with why (empty: a signal stopped it and put the old files back).
bool commit(Files& files, std::string& why) {
    return commit_together({files.sound.pending(), files.picture.pending()}, why);
}

// The summary line on standard error: the audio's length, the time taken, the levels and the complaints.
void report(const RenderArgs& args, const Job& job, const PatchRun& run, const Files& files,
            std::chrono::steady_clock::time_point started) {
    const Patch& patch = job.patch;
    const Output& sound = files.sound;
    const Outputs& out = job.out;
    RenderReport r;
    r.audioSeconds = double(patch.frames()) / patch.sampleRate;
    r.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (job.writing) {
        const Levels& l = sound.levels();
        for (int c = 0; c < l.channels(); ++c) {
            r.peak.push_back(l.peak(c));
            r.over.push_back(l.over(c));
            r.nonFinite.push_back(sound.non_finite(c));
        }
        r.clipped = sound.clipped();
        r.clipBits = out.format.encoding == Encoding::Float32 || out.format.lossy() ? 0 : bits_of(out.format.encoding);
        r.normalized = out.options.normalizeDb.has_value();
        r.silent = r.normalized && sound.levels().loudest() == 0;
        r.gained = !args.gain.empty();
        r.gainDb = sound.gain_db();
    }
    r.complaints = run.complaints();
    std::fprintf(stderr, "%s\n", summary_line(r).c_str());
}

}  // namespace

std::vector<std::string> join_normalize_values(int argc, char** argv) {
    std::vector<std::string> v(argv, argv + argc);
    for (size_t i = 1; i + 1 < v.size(); ++i) {
        const std::string& next = v[i + 1];
        if (v[i] != "--normalize" || next.size() < 2 || next[0] != '-' || std::strchr("-oqh", next[1])) continue;
        v[i] += "=" + next;
        v.erase(v.begin() + std::ptrdiff_t(i) + 1);
    }
    return v;
}

void add_render_options(CLI::App* render, RenderArgs& args) {
    // An empty name names no file: refused, rather than taken for the option left out.
    CLI::Validator named(
        [](std::string& s) { return s.empty() ? std::string("an empty name names no file") : std::string(); }, "");
    render->add_option("patch", args.patch, "The patch file, or - to read it from standard input")
        ->required()
        ->type_name("PATCH");
    render->add_option("args", args.args, "The patch's arguments: its $1, $2...")->type_name("ARG...");
    render->add_option("-o,--output", args.output,
                       "The sound file to write, '-' for standard output (default: the patch's name,\n"
                       "ending in .wav, or in the extension of --format)")
        ->type_name("FILE")
        ->check(named);
    render->add_option("--format", args.format,
                       "The sound format, when the file's extension does not say it or should not\n(" +
                           format_names() + ")")
        ->type_name("NAME");
    render->add_option("--bits", args.bits,
                       "Sample size: 16, 24, 32 (integers) or float (default: float for WAV, RF64, W64,\n"
                       "CAF and AU; 24 for AIFF and FLAC)")
        ->type_name("16|24|32|float");
    render->add_flag("--no-dither", args.noDither, "No TPDF dither on 16-bit samples");
    render->add_option("--gain", args.gain, "Scale the output by DB decibels")->type_name("DB");
    render->add_option("--normalize", args.normalize,
                       "Scale the output so that its peak is at DBFS (default -1), in a second pass over\n"
                       "the rendered samples")
        ->type_name("[DBFS]")
        ->expected(0, 1)
        ->default_str("-1");
    render->add_option("--plot", args.plot,
                       "Also draw the output: each channel's waveform and spectrogram over time, as PNG,\n"
                       "PDF or SVG by the name's extension")
        ->type_name("FILE.png|pdf|svg")
        ->check(named);
    render->add_option("--input", args.input,
                       "A sound file that adc~ gives as its input channels, from the first block on\n"
                       "(silence after its end; it must be at the patch's sample rate). Without it adc~ is silent")
        ->type_name("FILE")
        ->check(named);
    render->add_flag("--strict", args.strict,
                     "The first complaint of an object (an error line) ends the render: exit 1, nothing written");
    render->add_flag("--times", args.times, "Each console line starts with the logical time in ms");
    render->add_flag("-q,--quiet", args.quiet, "No progress line and no summary line on standard error");
    render->add_flag("--exact-times", args.exactTimes,
                     "print lines (and console lines with --times) give their times in full, not rounded to\n"
                     "the microsecond");
    render->footer(
        "The sound format follows the output's extension (.wav, .aif/.aiff, .flac, .ogg, .caf, ...).\n"
        "A symbolic link is followed (not another user's in a sticky folder that anyone may write to);\n"
        "standard output, a device, a FIFO or a socket is written through\n"
        "as a stream and never replaced. Every file is written whole under a hidden name and takes\n"
        "its name when the render is complete, the sound and the picture together.\n"
        "Console lines and print lines go to standard output (standard error while the sound goes\n"
        "there). A bad patch stops with FILE:LINE: and the reason on standard error and exit status 1,\n"
        "and writes nothing; so does a render that fails. Misuse of the command line exits with status 2.\n"
        "On a terminal, a render longer than a second of audio shows its progress on standard\n"
        "error; every render ends there with one line: the seconds of audio rendered, the time\n"
        "it took and how many times faster than real time that was, each channel's peak in dBFS,\n"
        "and the samples over full scale, clipped or not finite, and the complaints, if any.\n"
        "A complaint reads: error: FILE:LINE: ID (CLASS) at MS ms: what the object said.");
}

int render_command(const RenderArgs& args) {
    // The summary's wall time is the whole command's, loading the sounds and writing the picture included.
    const auto started = std::chrono::steady_clock::now();
    // Whole lines reach a pipe as they happen, even if a plug-in brings the program down.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // A reader that goes away fails the render with a message, as a full disk would.
    interrupt::ignore_broken_pipes();
    Job job;
    if (int rc = prepare(args, job)) return rc;
    // The times of console lines read as those of print lines.
    rt::set_threads(args.threads);
    PatchRun run(job.patch, {args.times, args.strict, args.exactTimes ? &rt::double_text : &ms_text});
    Files files;
    if (int rc = build_and_open(args, job, run, files)) return rc;
    std::string why;
    bool ok = render_patch(args, job, run, files, why) && finish(args, job, run, files, why);
    // From here a signal waits until the render has either failed or said it succeeded.
    interrupt::SignalsHeld held;
    ok = ok && commit(files, why);
    // A commit that a signal stopped has put the old files back and says nothing: the signal ends the program.
    if (!ok) return why.empty() ? kBadPatch : refuse(why, kBadPatch);
    if (!args.quiet) report(args, job, run, files, started);
    // The files are in place: a signal that came meanwhile ends the program with the render's status.
    interrupt::succeeded();
    return 0;
}

}  // namespace mote
