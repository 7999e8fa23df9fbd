/*
 * Feeds a sound file to the patch's input channels block by block. open checks the file, its
 * channels and its sample rate, and must succeed before fill is called. Each fill reads the next n
 * frames, and the destructor closes the file, even one that open refused after opening it.
 */
#include "input_file.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>

#include "mote/runtime.h"

namespace mote {

namespace rt = mx::rt;

InputFile::~InputFile() {
    if (file_) sf_close(file_);
}

bool InputFile::open(const std::string& path, double patchRate, std::string& why) {
    if (!rt::check_sound_file(path, &why)) {
        why = "cannot read --input " + path + ": " + why;
        return false;
    }
    SF_INFO info{};
    file_ = sf_open(path.c_str(), SFM_READ, &info);
    if (!file_) {
        why = "cannot read --input " + path + ": " + sf_strerror(nullptr);
        return false;
    }
    if (info.channels < 1) {
        why = "--input " + path + " has no channels";
        return false;
    }
    if (double(info.samplerate) != patchRate) {
        char text[512];
        std::snprintf(text, sizeof text, "--input %s is at %d Hz and the patch at %g Hz; convert the file (or set the patch's samplerate)",
                      path.c_str(), info.samplerate, patchRate);
        why = text;
        return false;
    }
    channels_ = info.channels;
    return true;
}

void InputFile::fill(int n) {
    const size_t ch = size_t(channels_);
    if (frames_.size() < size_t(n) * ch) frames_.resize(size_t(n) * ch);
    sf_count_t got = 0;
    if (!done_) {
        // A short read marks the end, so later blocks are silence without another read.
        got = std::max<sf_count_t>(0, sf_readf_float(file_, frames_.data(), n));
        if (got < n) done_ = true;
    }
    for (int c = 0; c < channels_; ++c) {
        float* v = rt::input_block(c);
        if (!v) continue;
        // Frames are interleaved: with 2 channels, frame 3 of channel 1 is frames_[7].
        for (sf_count_t i = 0; i < got; ++i) v[i] = frames_[size_t(i) * ch + size_t(c)];
        std::fill(v + got, v + n, 0.f);
    }
}

}  // namespace mote
