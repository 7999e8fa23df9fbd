/*
 * Declares the live-message options on a CLI11 subcommand and ties each to a field of Options. The
 * fields are written only when the command line is parsed, so `o` must live until then.
 */
#include <CLI/CLI.hpp>

#include "live.h"

namespace mote::live {

void add_options(CLI::App* play, Options& o) {
    CLI::Option* osc = play->add_option("--osc", o.oscPort,
                                        "Take OSC messages on this UDP port (0: any free port): /NAME ARGS... goes to\n"
                                        "every receive NAME of the patch")
                           ->type_name("PORT")
                           ->check(CLI::Range(0, 65535));
    // The parse fails when this flag comes without --osc, which supplies the port.
    play->add_flag("--osc-tcp", o.oscTcp, "Take the OSC messages over TCP instead of UDP")->needs(osc);
    play->add_option("--fudi", o.fudiPort,
                     "Take Pd's network messages (NAME ARGS...;, as pdsend and netsend send them) on this\n"
                     "port, over TCP and UDP both (0: any free port)")
        ->type_name("PORT")
        ->check(CLI::Range(0, 65535));
    play->add_flag("--stdin", o.readStdin, "Take the same messages from standard input, one or more a line");
}

}  // namespace mote::live
