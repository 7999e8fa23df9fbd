// `mote play PATCH`: the patch in real time on the sound card. The audio
// API's callback runs the signal chain block by block; the main thread
// delivers the patch's messages as the audio reaches their times and prints
// the console and print lines as they happen.
#pragma once

#include <string>
#include <vector>

#include "live/live.h"

namespace mote {

struct PlayArgs {
    std::string patch;
    std::vector<std::string> args;  // the top patch's $1, $2...
    std::string device;        // a number from --list-devices or part of a name; empty: the default
    std::string inputDevice;   // the same for adc~; empty: see live::find_input_device
    bool listDevices = false;
    std::string record;        // a sound file of what is played; empty: none
    double durationMs = -1;    // below 0: the patch's duration; 0 plays nothing
    bool forever = false;      // until Ctrl-C
    std::vector<std::string> paths;
    std::string name = "mote";       // the JACK client's name (PortAudio's own is "PortAudio")
    bool connect = true;             // JACK: the outputs connected to the device's ports as it starts
    std::vector<std::string> midi;   // MIDI sources: "all", numbers from --list-devices, parts of names
    bool verbose = false;            // the audio and MIDI libraries' own messages too
    bool times = false;        // console lines (and live messages) start with their logical time
    live::Options live;        // OSC, FUDI and standard input
    int threads = 1;           // for a clone's instances
};

// Returns the exit status: 0, 1 for a bad patch, a live port that cannot be had, an audio device that fails
// or a stream that ends before the play (its server gone), 2 for misuse.
int play_command(const PlayArgs& a);

}  // namespace mote
