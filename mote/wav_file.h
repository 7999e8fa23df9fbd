// A 32-bit float WAV file written block by block into a temporary file beside
// its target, which takes the target's name only when the render is complete.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "pending_file.h"

typedef struct sf_private_tag SNDFILE;

namespace mote {

class WavFile {
public:
    WavFile() = default;
    WavFile(const WavFile&) = delete;
    WavFile& operator=(const WavFile&) = delete;
    // Removes the temporary file unless commit() succeeded.
    ~WavFile();

    bool open(const std::filesystem::path& target, int sampleRate, int channels, std::string& why);
    // `frames` interleaved frames of `channels` samples.
    bool write(const float* samples, int64_t frames, std::string& why);
    bool commit(std::string& why);

private:
    void abandon();

    SNDFILE* file_ = nullptr;
    PendingFile pending_;
};

}  // namespace mote
