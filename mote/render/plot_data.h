// What the picture of a render needs, gathered while the audio streams by:
// per pixel column of each drawn channel, the lowest, highest and RMS value
// and a column of the spectrogram. Its size depends on the picture, never on
// the render's length.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "plot_layout.h"

namespace mote::plot {

struct WaveColumn {
    float lo = 0, hi = 0, rms = 0;
};

class PlotData {
public:
    // `channels` is the render's channel count; the first kMaxChannels are kept.
    PlotData(double sampleRate, int channels, int64_t frames);
    ~PlotData();
    PlotData(const PlotData&) = delete;
    PlotData& operator=(const PlotData&) = delete;

    // `n` frames of the render's channels, interleaved.
    void add(const float* frames, int n);
    // After the last frame: the transforms that reach past the end see zeros there.
    void finish();

    int channels() const { return int(channels_.size()); }
    int64_t frames() const { return frames_; }
    double sample_rate() const { return sampleRate_; }
    int fft_size() const { return n_; }
    // kColumns columns.
    const std::vector<WaveColumn>& wave(int channel) const { return channels_[size_t(channel)].wave; }
    // kColumns × kSpecHeight levels in dB relative to a full-scale sine;
    // column c's row r (counted from the bottom) at c * kSpecHeight + r.
    const std::vector<float>& spectrum(int channel) const { return channels_[size_t(channel)].spectrum; }
    double peak() const { return peak_; }
    double loudest_db() const { return loudestDb_; }
    // Samples that were NaN or infinite; they are drawn as 0.
    uint64_t non_finite() const { return nonFinite_; }

    // The level shown for silence.
    static constexpr float kFloorDb = -200.f;

private:
    struct Channel {
        std::vector<WaveColumn> wave;
        std::vector<float> spectrum;
        std::vector<float> ring;     // the last n_ samples, for the transforms
        std::vector<double> power;   // summed power per bin of the column's transforms
        float lo = 0, hi = 0;
        double squares = 0;
    };
    // How a spectrogram row reads the bins: the loudest bin whose centre lies
    // in the row, or between two bins when none does.
    struct RowRead {
        int first, last;  // first > last: interpolate at `at`
        double at;
    };

    void run_segment(const float* frames, int n, bool silent);
    void end_wave_columns();
    void analyse();
    void next_analysis();
    void end_spectrogram_column();
    int64_t analyses_in(int64_t column) const;

    double sampleRate_;
    int stride_;
    int64_t frames_;
    int n_;
    std::vector<Channel> channels_;
    std::vector<float> hann_;
    std::vector<RowRead> rows_;
    float* in_ = nullptr;
    void* out_ = nullptr;
    void* plan_ = nullptr;

    int64_t received_ = 0;
    size_t ringPos_ = 0;
    int64_t counted_ = 0;  // frames in the current wave column
    int64_t waveColumn_ = 0;
    int64_t specColumn_ = 0;
    int64_t analysis_ = 0, analyses_ = 1;
    int64_t nextAnalysisEnd_ = 0;
    double peak_ = 0;
    double loudestDb_ = kFloorDb;
    uint64_t nonFinite_ = 0;
};

}  // namespace mote::plot
