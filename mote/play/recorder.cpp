#include "recorder.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "interrupt.h"
#include "output/output_format.h"

namespace mote {

namespace {

// Seconds of audio the ring holds: the writer may stall that long (a slow disk) before blocks are lost.
constexpr double kRingSeconds = 4;

}  // namespace

Recorder::~Recorder() {
    stop_.store(true);
    if (writer_.joinable()) writer_.join();
}

namespace {
bool choose(const std::string& name, Target& target, SoundFormat& format, std::string& why) {
    if (!resolve_target(name, target, why)) return false;
    if (target.stream()) {
        why = "--record " + name + " is not a plain file (a recording of unknown length needs one)";
        return false;
    }
    // Without --format here: the extension is all there is to go by.
    if (choose_format("", "", target, format, why)) return true;
    why = "--record " + name + " needs the extension of a format mote writes (" + format_names() + ")";
    return false;
}
}  // namespace

bool Recorder::check(const std::string& name, std::string& why) {
    Target t;
    SoundFormat f;
    return choose(name, t, f, why);
}

bool Recorder::open(const std::string& name, int rate, int channels, int64_t frames, std::string& why) {
    OutputOptions o;
    if (!choose(name, target_, o.format, why)) return false;
    if (!check_format(o.format, rate, channels, std::max<int64_t>(frames, 0), why)) return false;
    channels_ = channels;
    frames_ = frames;
    if (!out_.open(target_, o, rate, channels, std::max<int64_t>(frames, 0), why)) return false;
    size_t want = size_t(kRingSeconds * rate) * size_t(channels);
    size_t size = 1;
    while (size < want) size <<= 1;
    ring_.assign(size, 0.f);
    mask_ = size - 1;
    writer_ = std::thread([this] { run(); });
    return true;
}

void Recorder::push(const float* frames, size_t n) {
    const size_t count = n * size_t(channels_);
    const uint64_t head = head_.load(std::memory_order_relaxed);
    const uint64_t tail = tail_.load(std::memory_order_acquire);
    if (ring_.size() - size_t(head - tail) < count) {
        overflows_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    for (size_t i = 0; i < count; ++i) ring_[size_t(head + i) & mask_] = frames[i];
    head_.store(head + count, std::memory_order_release);
}

size_t Recorder::take(float* into, size_t maxSamples) {
    const uint64_t tail = tail_.load(std::memory_order_relaxed);
    const uint64_t head = head_.load(std::memory_order_acquire);
    // Whole frames only.
    size_t count = std::min<size_t>(size_t(head - tail), maxSamples);
    count -= count % size_t(channels_);
    for (size_t i = 0; i < count; ++i) into[i] = ring_[size_t(tail + i) & mask_];
    tail_.store(tail + count, std::memory_order_release);
    return count;
}

void Recorder::run() {
    std::vector<float> chunk(std::max<size_t>(size_t(channels_), ring_.size() / 4));
    for (;;) {
        // Stopped is read before the ring, so that nothing pushed before the stop is left behind.
        const bool stopping = stop_.load(std::memory_order_acquire);
        const size_t got = take(chunk.data(), chunk.size());
        if (got > 0 && !failed_) {
            int64_t n = int64_t(got / size_t(channels_));
            // Never more than the length the file was opened for.
            if (frames_ >= 0) n = std::min<int64_t>(n, frames_ - out_.written());
            if (n > 0 && !out_.take(chunk.data(), int(n), why_)) failed_ = true;
        }
        if (got == 0) {
            if (stopping) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
}

bool Recorder::finish(std::string& why) {
    stop_.store(true, std::memory_order_release);
    if (writer_.joinable()) writer_.join();
    if (failed_) {
        why = why_;
        return false;
    }
    if (!out_.finish_cut(why)) return false;
    // As a render: a signal now waits until the file is either in place or not.
    interrupt::SignalsHeld held;
    if (!commit_together({out_.pending()}, why)) {
        if (why.empty()) why = "the recording " + target_.name + " was stopped by a signal while it was put in place";
        return false;
    }
    return true;
}

}  // namespace mote
