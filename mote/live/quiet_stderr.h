// Standard error sent to /dev/null for as long as this lives, unless `keep`:
// the audio and MIDI libraries (ALSA's "ALSA lib ..." lines, JACK's
// "Cannot connect to server" ones) write to it while they look for devices,
// and mote says itself what went wrong.
#pragma once

namespace mote::live {

class QuietStderr {
public:
    explicit QuietStderr(bool keep);
    ~QuietStderr();
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;

private:
    int saved_ = -1;
};

}  // namespace mote::live
