// The progress line of a long render on standard error, when standard error
// is a terminal: redrawn a few times a second at most, erased at the end and
// whenever a line of standard output has to pass.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace mote {

class Progress {
public:
    // Shown only when `allowed`, standard error is a terminal and the render
    // is longer than a second of audio.
    Progress(int64_t totalFrames, double sampleRate, bool allowed);
    ~Progress() { finish(); }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    bool active() const { return active_; }
    void update(int64_t doneFrames);
    // Takes the line off the terminal until the next update.
    void hide();
    // Takes the line off the terminal for good.
    void finish();

    // The line for `done` of `total` frames in `columns` characters.
    static std::string line(int64_t done, int64_t total, double sampleRate, double elapsedSeconds, int columns);

private:
    using Clock = std::chrono::steady_clock;
    void draw(int64_t doneFrames, Clock::time_point now);

    bool active_ = false;
    bool shown_ = false;
    int64_t total_;
    double rate_;
    int columns_ = 80;
    Clock::time_point start_, lastDraw_;
};

// What the summary line says of a render.
struct RenderReport {
    double audioSeconds = 0, wallSeconds = 0;
    // Per channel of a written sound (empty when none was): peak (1.0 at
    // full scale), samples beyond full scale, samples not finite.
    std::vector<double> peak;
    std::vector<uint64_t> over, nonFinite;
    uint64_t clipped = 0;
    int clipBits = 0;        // an integer encoding's bits; 0 for float
    bool gained = false;     // --gain or --normalize: gainDb was applied
    bool normalized = false;
    double gainDb = 0;
    bool silent = false;     // normalized, but there was nothing to scale
    uint64_t complaints = 0;
};

// "rendered 9.000 s of audio in 0.412 s (21.8x real time); peak -1.8 dBFS",
// then what else there is to say: samples over full scale, clipped or not
// finite, the gain, the error lines.
std::string summary_line(const RenderReport& r);

}  // namespace mote
