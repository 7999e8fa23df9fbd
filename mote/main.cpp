// mote: renders patches of plug-ins to sound files.
#include <CLI/CLI.hpp>

#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "command.h"
#include "mote/runtime.h"
#include "output/target.h"
#include "play/play.h"
#include "reference/info.h"
#include "render/render_command.h"

#include "mote_version.h"

// Declares three subcommands, each filling its own argument struct, then parses the command line
// and runs the one that was named; its result is the exit status. CLI11 keeps references to the
// structs, so they are locals of main that outlive the parse.
int main(int argc, char** argv) {
    mote::reserve_standard_descriptors();
    CLI::App app{"mote renders patches of mote plug-ins to sound files.", "mote"};
    // MOTE_VERSION must be a string literal, since it is joined to the text before it at compile
    // time.
    app.set_version_flag("--version", "mote " MOTE_VERSION);
    // Exactly one subcommand is needed; a bare `mote` is a parse error and ends with kMisuse.
    app.require_subcommand(1);
    app.footer(
        "Plug-ins (CLASS.mxe) are looked for in each --path folder, then in each folder of the\n"
        "MOTE_PATH variable (separated by colons), then in the plug-in folder beside the program.\n"
        "Run 'mote render --help' or 'mote info --help' for the options of each command.");

    // A copy, so that blanking the description leaves CLI11's shared validator unchanged.
    CLI::Validator folder = CLI::ExistingDirectory;
    folder.description("");  // the type name says DIR already
    // Shared by the three commands. Each --path takes one value, and repeats are gathered in
    // order: "--path a --path b x" gives the folders a and b and leaves x as a positional
    // argument. Without these limits a list option would also swallow x.
    auto path_option = [&folder](CLI::App* cmd, std::vector<std::string>& paths) {
        cmd->add_option("--path", paths, "A folder of plug-ins, searched before MOTE_PATH, and of abstractions (NAME.mote),\n"
                       "searched after the patch's own folder (may be repeated)")
            ->type_name("DIR")
            ->check(folder)
            ->expected(1)
            ->allow_extra_args(false)
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    };

    // The pool is made once, before the patch is read: its size is a whole number from 1.
    auto threads_option = [](CLI::App* cmd, int& threads) {
        cmd->add_option("--threads", threads,
                        "Run each clone's instances on N threads, made once at the start (default: 1);\n"
                        "the sound is the same bytes for every N")
            ->type_name("N")
            ->check(CLI::Validator(
                [](std::string& text) -> std::string {
                    // from_chars must use up the whole text, so "4" passes while "4x", "+4" and an
                    // empty value are refused; "0" reads as a number but is below the range.
                    int n = 0;
                    const char* end = text.data() + text.size();
                    const auto [stop, ec] = std::from_chars(text.data(), end, n);
                    if (ec != std::errc() || stop != end || n < 1 || n > mx::rt::kMaxThreads)
                        return "a whole number from 1 to " + std::to_string(mx::rt::kMaxThreads) + " is needed, not '" + text + "'";
                    // An empty string tells CLI11 that the value is accepted; any other text is
                    // the error message.
                    return {};
                },
                ""));
    };

    mote::RenderArgs args;
    CLI::App* render = app.add_subcommand("render", "Render a patch to a sound file (and a picture of it)");
    mote::add_render_options(render, args);
    path_option(render, args.paths);
    threads_option(render, args.threads);

    mote::InfoArgs infoArgs;
    CLI::App* info = app.add_subcommand("info", "Describe a class: its arguments, inlets, outlets and messages");
    // Not marked as required, so that `mote info --list` parses without a class.
    info->add_option("class", infoArgs.cls, "A plug-in (CLASS.mxe) or a built-in: sig~, sfplay~, metro, line~, line, *~, +~, -~, cycle~, noise~, adc~, record~, buffer~")
        ->type_name("CLASS");
    info->add_option("args", infoArgs.args,
                     "Creation arguments of the instance whose inlets and outlets are shown\n"
                     "(default: the fewest the class accepts, with made-up names for symbols)")
        ->type_name("ARG...");
    path_option(info, infoArgs.paths);
    info->add_flag("--json", infoArgs.json, "The class's reference as one JSON object, for editors and scripts");
    info->add_flag("--markdown", infoArgs.markdown, "The class's reference page, as docs/objects holds it");
    info->add_flag("--list", infoArgs.list, "Every class, plug-ins and built-ins, with what it is (with --json, as JSON)");
    info->footer(
        "Example: 'mote info rampfan~ 8' shows a rampfan~ with 8 outlets.\n"
        "An unknown class exits with status 1, misuse of the command line with status 2.");

    mote::PlayArgs playArgs;
    CLI::App* play = app.add_subcommand("play", "Play a patch in real time on the sound card, until its duration or Ctrl-C");
    // Not marked as required, so that `mote play --list-devices` parses without a patch.
    play->add_option("patch", playArgs.patch, "The patch file, or - to read it from standard input")->type_name("PATCH");
    play->add_option("args", playArgs.args, "The patch's arguments: its $1, $2...")->type_name("ARG...");
    play->add_option("-d,--device", playArgs.device, "The output device: its number in --list-devices, or part of its name")
        ->type_name("DEVICE");
    play->add_option("--input-device", playArgs.inputDevice,
                     "The input device adc~ reads, as --device (default: the output device when it has\n"
                     "inputs, else the default input device of its audio system)")
        ->type_name("DEVICE");
    play->add_flag("--list-devices", playArgs.listDevices, "List the input and output devices and the MIDI sources, and stop");
    // A duration is a decimal number of ms, 0 or more: "nan" or "inf" would never end, or end at once.
    CLI::Validator finiteMs(
        [](std::string& text) -> std::string {
            // "1500" and "1.5e3" both give 1500. "10s" and "0x10" are refused because reading
            // stops before their end. "inf" is read whole, so it takes the isfinite test to refuse
            // it.
            double ms = 0;
            const char* end = text.data() + text.size();
            const auto [stop, ec] = std::from_chars(text.data(), end, ms);  // decimal only
            if (ec != std::errc() || stop != end || !std::isfinite(ms) || ms < 0)
                return "the duration must be a number of ms, 0 or more: " + text;
            return {};
        },
        "");
    // The pointer is kept so that --forever can exclude this option below.
    CLI::Option* duration = play->add_option("--duration", playArgs.durationMs, "How long to play, in ms, 0 or more (default: the patch's duration)")
                                ->type_name("MS")
                                ->check(finiteMs);
    play->add_option("--record", playArgs.record,
                     "Also write what is played to a sound file (its format by its extension), complete\n"
                     "up to where the play stopped, Ctrl-C included")
        ->type_name("FILE");
    play->add_flag("--forever", playArgs.forever, "Play until Ctrl-C or SIGTERM")->excludes(duration);
    path_option(play, playArgs.paths);
    threads_option(play, playArgs.threads);
    play->add_option("--name", playArgs.name, "The name of the JACK client (default: mote)")->type_name("NAME");
    // The '!' makes --no-connect set the same field to false.
    play->add_flag("--connect,!--no-connect", playArgs.connect,
                   "With JACK, connect the outputs to the device's ports (the default), or leave them unconnected");
    // One value for each --midi, as with --path, so a patch name after it is not taken for a
    // source. Sources count from 0: the first gives channels 1 to 16, the second 17 to 32.
    play->add_option("--midi", playArgs.midi,
                     "Take MIDI from a source: its number in --list-devices, part of its name, or all\n"
                     "(may be repeated); the n-th source gives channels 16n+1 to 16n+16")
        ->type_name("PORT")
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    play->add_flag("-v,--verbose", playArgs.verbose, "Let the audio and MIDI libraries' own messages through");
    play->add_flag("--times", playArgs.times, "Each console line starts with the logical time in ms, and each live message is printed");
    mote::live::add_options(play, playArgs.live);
    play->footer(
        "Console and print lines go to standard output as they happen; at the end one line on\n"
        "standard error says how long it played and how many underruns the device reported.");

    std::vector<std::string> words = mote::join_normalize_values(argc, argv);
    std::vector<char*> words_c;
    // The pointers lead into the strings of `words`, so the loop takes references, and `words`
    // must not change or go away before the parse is done.
    for (std::string& w : words) words_c.push_back(w.data());
    try {
        app.parse(int(words_c.size()), words_c.data());
    } catch (const CLI::ParseError& e) {
        // --help and --version also arrive here as exceptions; exit prints their text and returns
        // 0. CLI11 has a different nonzero code for each kind of error, and all of them become
        // kMisuse.
        int rc = app.exit(e);
        return rc == 0 ? 0 : mote::kMisuse;
    }
    if (render->parsed()) return mote::render_command(args);
    if (info->parsed()) return mote::info_command(infoArgs);
    if (play->parsed()) return mote::play_command(playArgs);
    // Not reached after a successful parse, since one subcommand is required.
    return mote::kMisuse;
}
