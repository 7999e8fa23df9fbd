// `mote play --record FILE`: what the device plays, written to a sound file
// as it plays. The audio callback copies each block into a ring of fixed
// size (no lock, no allocation); a thread of its own takes the frames out and
// writes them through the same output as `mote render` (formats, the hidden
// name, the commit). A block that finds the ring full is dropped and counted.
// A recording ended early (Ctrl-C) is finished at the frames it has, its
// header saying so: the file is complete up to the cut, or not there at all.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "output/output.h"
#include "output/target.h"

namespace mote {

class Recorder {
public:
    Recorder() = default;
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;
    ~Recorder();

    // Whether `name` can take a recording (a plain file, in a format by its
    // extension that mote writes), before anything is opened. False with a reason.
    static bool check(const std::string& name, std::string& why);
    // Opens `name` (its format by its extension) for `frames` frames (-1:
    // until stopped) and starts the writer. False with a reason.
    bool open(const std::string& name, int rate, int channels, int64_t frames, std::string& why);
    bool is_open() const { return writer_.joinable(); }
    // The audio thread: `n` interleaved frames of the play.
    void push(const float* frames, size_t n);
    // Blocks dropped because the ring was full.
    uint64_t overflows() const { return overflows_.load(std::memory_order_relaxed); }
    // After the last push: the rest written, the file finished and put in
    // place. False with a reason; the file is then not there.
    bool finish(std::string& why);
    const std::string& name() const { return target_.name; }
    int64_t frames_written() const { return out_.written(); }

private:
    void run();
    size_t take(float* into, size_t maxSamples);

    Target target_;
    Output out_;
    int channels_ = 1;
    int64_t frames_ = -1;
    // Single producer (the callback), single consumer (the writer): samples.
    std::vector<float> ring_;
    size_t mask_ = 0;
    std::atomic<uint64_t> head_{0}, tail_{0};
    std::atomic<uint64_t> overflows_{0};
    std::atomic<bool> stop_{false};
    bool failed_ = false;
    std::string why_;
    std::thread writer_;
};

}  // namespace mote
