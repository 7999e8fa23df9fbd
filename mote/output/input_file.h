// `mote render --input FILE`: a sound file played into the patch's adc~, one
// block at a time, so that a live patch renders offline as it plays.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct sf_private_tag;

namespace mote {

class InputFile {
public:
    InputFile() = default;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile();

    // Opens the file; a file at another rate than the patch's is refused
    // (adc~ in `mote play` takes the card's samples as they come, unconverted,
    // and so does a render: convert the file first).
    bool open(const std::string& path, double patchRate, std::string& why);
    int channels() const { return channels_; }
    // The next `n` frames into the host's input vectors; silence after the file's end.
    void fill(int n);

private:
    sf_private_tag* file_ = nullptr;
    int channels_ = 0;
    bool done_ = false;
    std::vector<float> frames_;
};

}  // namespace mote
