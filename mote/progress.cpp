/*
 * Draws a one-line progress bar on standard error while a render runs, and words the closing
 * summary from a finished RenderReport. The constructor decides once whether the bar is shown at
 * all. After that update() throttles, draw() writes what line() composes, and hide() erases it,
 * with shown_ recording whether the terminal currently holds the line. The interrupt module is
 * told of each change between shown and hidden. summary_line() shares none of this state and only
 * builds a string.
 */
#include "progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "interrupt.h"

namespace mote {

namespace {

constexpr double kShortestShown = 1.0;  // seconds of audio
constexpr auto kRedrawEvery = std::chrono::milliseconds(200);
const char kErase[] = "\r\033[K";

// Goes on after a partial write, but gives up on an error, since a lost progress line does not
// matter to the render.
void put_stderr(const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = ::write(STDERR_FILENO, s.data() + done, s.size() - done);
        if (n <= 0) return;
        done += size_t(n);
    }
}

// Rounds to the nearest second before splitting, so 59.6 gives "1:00" and 3725 gives "1:02:05".
std::string clock_text(double seconds) {
    long s = long(seconds + 0.5);
    char buf[32];
    if (s >= 3600)
        std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
    return buf;
}

}  // namespace

Progress::Progress(int64_t totalFrames, double sampleRate, bool allowed) : total_(totalFrames), rate_(sampleRate) {
    // The rate is tested before it divides. When this comes out false, update() and hide() do
    // nothing for the object's whole life.
    active_ = allowed && sampleRate > 0 && double(totalFrames) / sampleRate > kShortestShown && ::isatty(STDERR_FILENO);
    if (!active_) return;
    struct winsize ws {};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) columns_ = ws.ws_col;
    start_ = Clock::now();
    draw(0, start_);
}

void Progress::update(int64_t doneFrames) {
    if (!active_) return;
    Clock::time_point now = Clock::now();
    // After hide() shown_ is false, so the next update redraws at once instead of waiting out the
    // interval.
    if (shown_ && now - lastDraw_ < kRedrawEvery) return;
    draw(doneFrames, now);
}

void Progress::draw(int64_t doneFrames, Clock::time_point now) {
    double elapsed = std::chrono::duration<double>(now - start_).count();
    // Set before the line is written and cleared in hide() only after the erase, so the flag
    // covers the whole time the line may be on the terminal.
    interrupt::status_line_shown(true);
    put_stderr(std::string("\r") + line(doneFrames, total_, rate_, elapsed, columns_) + "\033[K");
    shown_ = true;
    lastDraw_ = now;
}

void Progress::hide() {
    if (!shown_) return;
    put_stderr(kErase);
    shown_ = false;
    interrupt::status_line_shown(false);
}

void Progress::finish() {
    hide();
    active_ = false;
}

std::string Progress::line(int64_t done, int64_t total, double sampleRate, double elapsedSeconds, int columns) {
    // A total of 0 counts as complete, which also avoids the division.
    double fraction = total > 0 ? std::clamp(double(done) / double(total), 0.0, 1.0) : 1.0;
    char head[32], tail[96];
    std::snprintf(head, sizeof head, "%3d%% ", int(fraction * 100));
    std::string left = clock_text(elapsedSeconds);
    // With 10 s elapsed at a fraction of 0.25, the whole is put at 40 s and "0:30 left" is shown.
    // Up to 1% there is no estimate, which also keeps a zero fraction out of the division.
    if (fraction > 0.01 && fraction < 1) left += " elapsed, " + clock_text(elapsedSeconds / fraction - elapsedSeconds) + " left";
    std::snprintf(tail, sizeof tail, " %.1f of %.1f s  %s", double(done) / sampleRate, double(total) / sampleRate,
                  left.c_str());
    // The bar keeps its width while the text beside it changes; the
    // terminal's last column stays free, as writing there wraps some terminals.
    constexpr int kTextRoom = 5 + 2 + 48;
    // 80 columns give 80 - 1 - 55 = 24 cells; 120 would give 64 and is held to 50.
    int width = std::clamp(columns - 1 - kTextRoom, 10, 50);
    int filled = int(fraction * width + 0.5);
    std::string bar = std::string(head) + "[" + std::string(size_t(filled), '#') + std::string(size_t(width - filled), '.') + "]" + tail;
    // On a narrow terminal the bar keeps its minimum of 10 cells and the line is cut from the
    // right, so the times go first.
    if (int(bar.size()) > columns - 1) bar.resize(size_t(std::max(columns - 1, 0)));
    return bar;
}

namespace {

std::string count_of(uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string decibels(double db, bool sign) {
    char buf[32];
    std::snprintf(buf, sizeof buf, sign ? "%+.1f" : "%.1f", db);
    // No "-0.0" for a level a hair below full scale.
    return std::string(buf) == "-0.0" ? "0.0" : buf;
}

// A peak of 0.5 gives "-6.0" and 2.0 gives "+6.0"; zero has no logarithm and is written "-inf".
std::string level(double peak) { return peak > 0 ? decibels(20 * std::log10(peak), peak > 1) : "-inf"; }

}  // namespace

std::string summary_line(const RenderReport& r) {
    // A render quicker than the clock can tell is counted as one microsecond.
    double factor = r.audioSeconds / std::max(r.wallSeconds, 1e-6);
    char buf[160];
    std::snprintf(buf, sizeof buf, "rendered %.3f s of audio in %.3f s (%.1fx real time)", r.audioSeconds,
                  r.wallSeconds, factor);
    std::string s = buf;
    if (!r.peak.empty()) {
        s += r.peak.size() == 1 ? "; peak " : "; peaks ";
        for (size_t c = 0; c < r.peak.size(); ++c) s += (c ? ", " : "") + level(r.peak[c]);
        s += " dBFS";
    }
    for (size_t c = 0; c < r.over.size(); ++c)
        if (r.over[c]) s += "; ch" + std::to_string(c + 1) + ": " + count_of(r.over[c], "sample", "samples") + " over 0 dBFS";
    if (r.clipped) s += "; " + count_of(r.clipped, "sample", "samples") + " clipped to " + std::to_string(r.clipBits) + " bits";
    for (size_t c = 0; c < r.nonFinite.size(); ++c)
        if (r.nonFinite[c])
            s += "; ch" + std::to_string(c + 1) + ": " + count_of(r.nonFinite[c], "sample", "samples") +
                 " not finite, written as 0";
    // The order matters: a normalized render may have gained set as well, and a silent one had
    // nothing to scale, so the most specific case is tested first.
    if (r.silent) s += "; silent, so not normalized";
    else if (r.normalized) s += "; normalized by " + decibels(r.gainDb, true) + " dB";
    else if (r.gained) s += "; gain " + decibels(r.gainDb, true) + " dB";
    if (r.complaints) s += "; " + count_of(r.complaints, "complaint", "complaints");
    return s;
}

}  // namespace mote
