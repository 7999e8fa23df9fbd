/*
 * Describes PortAudio's devices as text and picks the output and input for a stream. Both choices
 * share one search, which accepts only devices with channels on the side asked for. The output has
 * to be chosen first, because the input is judged against its audio system.
 */
#include "devices.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace mote::live {

namespace {

// A null device counts as having no channels, so callers can test an index and its side in one
// step.
int channels(const PaDeviceInfo* d, bool input) { return d ? (input ? d->maxInputChannels : d->maxOutputChannels) : 0; }

// By number or part of a name, among the devices with inputs (or outputs).
PaDeviceIndex find_device(const std::string& want, bool input, std::string& why) {
    const char* side = input ? "input" : "output";
    const int n = Pa_GetDeviceCount();
    char* end = nullptr;
    const long number = std::strtol(want.c_str(), &end, 10);
    // Only a text that is a number to its end is an index: "2" is device 2, while "2i2" stops at
    // the "i" and is searched as a name. An empty text would read as 0, so both callers deal with
    // it beforehand.
    if (end && *end == '\0') {
        if (number >= 0 && number < n && channels(Pa_GetDeviceInfo(PaDeviceIndex(number)), input) > 0) return PaDeviceIndex(number);
        // A number that does not fit is refused here and never tried as part of a name.
        why = std::string("no ") + side + " device " + want + " (see --list-devices)";
        return paNoDevice;
    }
    // A negative count, PortAudio's error result, skips the loop and ends in the refusal below.
    for (int i = 0; i < n; ++i) {
        const PaDeviceInfo* d = Pa_GetDeviceInfo(i);
        // The match is case-sensitive and the lowest index wins. The channel test comes first, so
        // a null device is never asked for its name.
        if (channels(d, input) > 0 && std::strstr(d->name, want.c_str())) return PaDeviceIndex(i);
    }
    why = std::string("no ") + side + " device named like " + want + " (see --list-devices)";
    return paNoDevice;
}

}  // namespace

std::string device_text(PaDeviceIndex i) {
    const PaDeviceInfo* d = Pa_GetDeviceInfo(i);
    if (!d) return "?";
    const PaHostApiInfo* api = Pa_GetHostApiInfo(d->hostApi);
    auto plural = [](int n) { return n == 1 ? "" : "s"; };
    char buf[512];
    // A text longer than the buffer is cut, not overrun.
    std::snprintf(buf, sizeof buf, "%d: %s (%s, %d input channel%s, %d output channel%s, %g Hz)%s%s", int(i), d->name,
                  api ? api->name : "?", d->maxInputChannels, plural(d->maxInputChannels), d->maxOutputChannels,
                  plural(d->maxOutputChannels), d->defaultSampleRate,
                  i == Pa_GetDefaultOutputDevice() ? "  [default output]" : "",
                  i == Pa_GetDefaultInputDevice() ? "  [default input]" : "");
    return buf;
}

void list_devices() {
    for (int i = 0; i < Pa_GetDeviceCount(); ++i) {
        const PaDeviceInfo* d = Pa_GetDeviceInfo(i);
        if (d && (d->maxInputChannels > 0 || d->maxOutputChannels > 0)) std::printf("%s\n", device_text(i).c_str());
    }
}

PaDeviceIndex find_output_device(const std::string& want, std::string& why) {
    if (!want.empty()) return find_device(want, false, why);
    const PaDeviceIndex d = Pa_GetDefaultOutputDevice();
    if (d == paNoDevice) why = "there is no default output device (see --list-devices)";
    return d;
}

PaDeviceIndex find_input_device(const std::string& want, PaDeviceIndex output, std::string& why) {
    const PaDeviceInfo* out = Pa_GetDeviceInfo(output);
    if (!out) {
        why = "no output device";
        return paNoDevice;
    }
    if (want.empty()) {
        if (out->maxInputChannels > 0) return output;
        const PaHostApiInfo* api = Pa_GetHostApiInfo(out->hostApi);
        // This default belongs to the output's own audio system and may differ from PortAudio's
        // overall default input.
        const PaDeviceIndex d = api ? api->defaultInputDevice : paNoDevice;
        return d >= 0 && channels(Pa_GetDeviceInfo(d), true) > 0 ? d : paNoDevice;
    }
    const PaDeviceIndex d = find_device(want, true, why);
    if (d == paNoDevice) return d;
    const PaDeviceInfo* in = Pa_GetDeviceInfo(d);
    // Checked only for a device named by the user; the choices made for an empty text are on the
    // output's system already.
    if (in->hostApi != out->hostApi) {
        const PaHostApiInfo* a = Pa_GetHostApiInfo(in->hostApi);
        const PaHostApiInfo* b = Pa_GetHostApiInfo(out->hostApi);
        why = std::string("the input device ") + in->name + " is on " + (a ? a->name : "?") + " and the output device " + out->name +
              " on " + (b ? b->name : "?") + ": both must be on one audio system (see --list-devices)";
        return paNoDevice;
    }
    return d;
}

}  // namespace mote::live
