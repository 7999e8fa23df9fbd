// The sound card's devices as PortAudio gives them: listed for
// --list-devices, and chosen for the outputs (--device) and the inputs
// (--input-device) of `mote play`. PortAudio must be initialized.
#pragma once

#include <portaudio.h>

#include <string>

namespace mote::live {

// "0: system (JACK Audio Connection Kit, 2 input channels, 2 output
// channels, 44100 Hz)" (a JACK client with ports is a device), then "  [default output]" and "  [default input]"
// for PortAudio's defaults.
std::string device_text(PaDeviceIndex device);
// Every device with inputs or outputs, one line each, on standard output.
void list_devices();

// An output device by its number in --list-devices, or the first whose name
// holds the text; the default output device for an empty text. paNoDevice
// (and `why`) when there is none.
PaDeviceIndex find_output_device(const std::string& want, std::string& why);

// The input device adc~ reads beside `output`. Given a text, the device it
// names, as find_output_device does, among those with inputs. Without one,
// the output device itself when it has inputs (JACK's `system`, a duplex
// card: one device, as a JACK or Pd user sets it up), else the default input
// device of the output's audio system (PortAudio opens both sides of a
// stream on one system only); paNoDevice without `why` when that system has
// none, so that adc~ is silent. A device named but on another audio system
// than the output is refused, saying so.
PaDeviceIndex find_input_device(const std::string& want, PaDeviceIndex output, std::string& why);

}  // namespace mote::live
