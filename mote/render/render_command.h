// `mote render`: its options and the command itself.
#pragma once

#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace mote {

struct RenderArgs {
    std::string patch;
    std::vector<std::string> args;  // the top patch's $1, $2...
    std::string output;
    std::string plot;
    std::string input;  // a sound file for adc~
    std::vector<std::string> paths;
    bool quiet = false;
    std::string format, bits;
    bool noDither = false;
    std::string gain, normalize;
    bool strict = false, times = false;
    bool exactTimes = false;
    int threads = 1;  // for a clone's instances
};

// Every option of `mote render` but --path, which the program's commands share.
void add_render_options(CLI::App* render, RenderArgs& args);

// The command line with "--normalize VALUE" joined into "--normalize=VALUE"
// where VALUE starts with '-' but is no option of `mote render` ("-inf",
// "-.5"): the parser would take it for one and leave --normalize at its default.
std::vector<std::string> join_normalize_values(int argc, char** argv);

// Returns the exit status: 0, 1 (a bad patch, a failed render) or 2 (misuse).
int render_command(const RenderArgs& args);

}  // namespace mote
