// Where things stand in the picture that `mote render --plot` draws, and the
// mappings between pixels and time, amplitude and frequency. The picture has
// a fixed width, so the summary kept while rendering has a fixed size too.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace mote::plot {

inline constexpr int kWidth = 1200;
inline constexpr int kMarginLeft = 92;    // tick labels and the rotated axis names
inline constexpr int kMarginRight = 100;  // the colour bar of the spectrogram and its labels
inline constexpr int kColumns = kWidth - kMarginLeft - kMarginRight;
inline constexpr int kTitleHeight = 66;
inline constexpr int kLabelHeight = 24;  // "channel N" above each waveform
inline constexpr int kWaveHeight = 130;
inline constexpr int kPanelGap = 6;
inline constexpr int kSpecHeight = 210;
inline constexpr int kTicksHeight = 42;  // time tick labels and "time (s)"
inline constexpr int kChannelHeight = kLabelHeight + kWaveHeight + kPanelGap + kSpecHeight + kTicksHeight;
inline constexpr int kBottomMargin = 10;
// More channels would make a picture nobody can read; the first ones are drawn.
inline constexpr int kMaxChannels = 16;

struct Rect {
    int x, y, w, h;
};

constexpr int channel_top(int channel) { return kTitleHeight + channel * kChannelHeight; }
constexpr Rect wave_rect(int channel) { return {kMarginLeft, channel_top(channel) + kLabelHeight, kColumns, kWaveHeight}; }
constexpr Rect spectrogram_rect(int channel) {
    return {kMarginLeft, channel_top(channel) + kLabelHeight + kWaveHeight + kPanelGap, kColumns, kSpecHeight};
}
constexpr int drawn_channels(int channels) { return std::clamp(channels, 0, kMaxChannels); }
constexpr int image_height(int channels) {
    return kTitleHeight + std::max(1, drawn_channels(channels)) * kChannelHeight + kBottomMargin;
}

// Column c shows frames [column_start, column_end). When there are fewer
// frames than columns, neighbouring columns show the same frame.
constexpr int64_t column_start(int64_t c, int64_t frames) { return c * frames / kColumns; }
constexpr int64_t column_end(int64_t c, int64_t frames) {
    return std::max(column_start(c, frames) + 1, (c + 1) * frames / kColumns);
}

// About 46 ms of sound per transform (2048 samples at 44.1 kHz), a power of two.
constexpr int fft_size(double sampleRate) {
    int n = 16;
    while (n < 16384 && n < sampleRate * 0.046) n *= 2;
    return n;
}

// The spectrogram's frequency axis is logarithmic, from the second bin's
// frequency (or 20 Hz when that is lower and the rate is high enough) to
// half the sample rate.
struct FreqAxis {
    double lo, hi;
    // The frequency at `rows` rows above the panel's bottom edge (0 to kSpecHeight).
    double at(double rows) const { return lo * std::pow(hi / lo, rows / kSpecHeight); }
    // Rows above the bottom edge where frequency f lies.
    double row_of(double f) const { return std::log(f / lo) / std::log(hi / lo) * kSpecHeight; }
};

inline FreqAxis freq_axis(double sampleRate) {
    const double hi = sampleRate / 2;
    double lo = 2 * sampleRate / fft_size(sampleRate);
    if (lo < 20 && hi > 160) lo = 20;
    return {lo, hi};
}

// The waveform panel spans -scale..scale; scale is 1 unless the sound goes past it.
inline double amplitude_scale(double peak) {
    if (!(peak > 1)) return 1;
    if (!std::isfinite(peak)) return 1;
    double decade = std::pow(10.0, std::floor(std::log10(peak)));
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (peak <= m * decade) return m * decade;
    return 10 * decade;
}

// Pixel row (from the panel's top) of amplitude v in a panel of height h.
inline double wave_row(double v, double scale, int h) { return (scale - v) / (2 * scale) * (h - 1); }

}  // namespace mote::plot
