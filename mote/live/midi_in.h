// MIDI in for `mote play --midi`: RtMidi's readers (JACK and ALSA, whichever
// the machine has) on their own threads put each channel message into one
// fixed-size lock-free ring, in arrival order; the control side takes them
// out at block boundaries and hands them to the patch's notein, ctlin and
// bendin. The audio thread never sees them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace mote::live {

struct MidiPort {
    std::string name;  // as the MIDI system gives it (a JACK port name, an ALSA client:port)
    std::string api;   // "JACK", "ALSA"
};

// Every MIDI source there is now, JACK's first, numbered as --list-devices
// shows them. `verbose` lets the MIDI systems' own messages through.
std::vector<MidiPort> midi_ports(const std::string& clientName, bool verbose);

class MidiInput {
public:
    MidiInput();
    ~MidiInput();
    MidiInput(const MidiInput&) = delete;
    MidiInput& operator=(const MidiInput&) = delete;

    // Connects to each source `wants` names: "all", its number in
    // --list-devices, or part of its name (the first that holds it). The
    // n-th source opened gives channels 16n+1 to 16n+16. False, with why,
    // when one names none or cannot be opened; nothing is then left open.
    bool open(const std::vector<std::string>& wants, const std::string& clientName, bool verbose, std::string& why);
    // The sources opened, in order.
    const std::vector<MidiPort>& opened() const;
    // On the control side: every message that has arrived, in arrival
    // order, to the MIDI objects. Returns how many.
    size_t drain();
    // Messages lost because the ring was full.
    uint64_t dropped() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace mote::live
