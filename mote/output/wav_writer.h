// WAV files as mote writes them: the header first, with the exact sizes of
// the render (known before it starts), then the samples as they come, in
// large writes. So a WAV can go to a pipe or a device as well as to a file,
// byte for byte the same. Float samples get the fmt chunk with its cbSize
// field that float readers expect; PCM of more than 16 bits or more than two
// channels gets WAVE_FORMAT_EXTENSIBLE; a file past 4 GiB is written as RF64.
#pragma once

#include <cstdint>
#include <string>

namespace mote {

enum class Encoding { Float32, Int16, Int24, Int32 };

int bits_of(Encoding e);

struct WavLayout {
    int rate = 44100;
    int channels = 1;
    int64_t frames = 0;
    Encoding encoding = Encoding::Float32;
    bool rf64 = false;  // RF64 whatever the size
};

// The header of a WAV (or, past 4 GiB, RF64) file of `l`, whose data chunk
// follows it at once.
std::string wav_header(const WavLayout& l);
// Bytes of samples and the pad byte that ends an odd data chunk.
uint64_t wav_data_bytes(const WavLayout& l);

}  // namespace mote
