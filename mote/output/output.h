// The way from the render's frames to the sound file: the gain, the levels,
// the picture's tap and the file. With --normalize the render first goes,
// as float samples, to a scratch file that has no name (nothing to clean up
// on any way out); a second pass reads it back at the gain that puts its peak
// where it was asked, so memory stays flat however long the render.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "output_format.h"
#include "render/levels.h"
#include "sound_out.h"
#include "target.h"

namespace mote {

struct OutputOptions {
    SoundFormat format;
    bool dither = true;
    double gainDb = 0;
    std::optional<double> normalizeDb;  // the peak to reach, in dBFS
};

class Output {
public:
    Output() = default;
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    ~Output();

    bool open(const Target& target, const OutputOptions& o, int rate, int channels, int64_t frames, std::string& why);
    // Frames from the render, interleaved; changed in place.
    bool take(float* frames, int n, std::string& why);
    // After the render: the second pass of a normalized render, then the file finished.
    bool finish(std::string& why);
    // As finish, for a recording that ended before the frames given to open (no --normalize).
    bool finish_cut(std::string& why) { return sound_.finish_cut(why); }
    int64_t written() const { return sound_.written(); }
    PendingFile* pending() { return sound_.pending(); }

    // Sees the frames as they are written (after the gain), many at a time.
    std::function<void(const float* frames, int n)> tap;

    const Levels& levels() const { return final_; }
    // Samples written as 0 for not being finite: as they came, or made so by the gain.
    uint64_t non_finite(int c) const { return first_.non_finite(c) + final_.non_finite(c); }
    uint64_t clipped() const { return sound_.clipped(); }
    // The gain applied, in dB (0 without --gain or --normalize; none for silence normalized).
    double gain_db() const { return gainDb_; }

private:
    bool deliver(float* frames, int n, float gain, std::string& why);
    bool flush_scratch(std::string& why);

    OutputOptions options_;
    int channels_ = 0;
    SoundOut sound_;
    Levels first_, final_;
    float gain_ = 1;
    double gainDb_ = 0;
    std::string name_;
    int scratch_ = -1;
    std::vector<float> held_;  // frames on their way to the scratch file
};

}  // namespace mote
