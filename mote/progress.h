// The progress line of a long render on standard error, when standard error
// is a terminal: redrawn a few times a second at most, erased at the end and
// whenever a line of standard output has to pass.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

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

// "rendered 9.000 s of audio in 0.412 s (21.8x real time)"
std::string summary_line(double audioSeconds, double wallSeconds);

}  // namespace mote
