// What `mote play` does to its JACK client's ports beyond what PortAudio
// does: PortAudio connects the outputs to the device's ports as the stream
// starts, and --no-connect takes those connections away again.
#pragma once

#include <string>

namespace mote::live {

// Takes away every connection of the output ports of the JACK client
// `client`, through a client of our own named `helper` that lives only
// for the call. False, with why, when the server cannot be reached.
bool disconnect_outputs(const std::string& client, const std::string& helper, std::string& why);

// Whether a JACK server answers a client of our own named `helper` (opened
// and closed at once; none is started).
bool jack_server_answers(const std::string& helper);

}  // namespace mote::live
