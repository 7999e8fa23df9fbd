// Gathers the plot data of a render (plot_data.h) block by block: the waveform
// columns as the frames pass, and the spectrogram columns from Hann-windowed transforms.
#include "plot_data.h"

#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>

namespace mote::plot {

namespace {

constexpr int64_t kMostAnalyses = 16;  // transforms averaged into one column
// A frame position that is not reached, so a finished series of columns sets no further boundary.
constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
// Larger samples would overflow the single-precision transform.
constexpr float kLargest = 1e15f;

// The header keeps the plan as a plain pointer and so needs no KissFFT header; the type is put
// back here.
kiss_fftr_cfg plan_of(void* p) { return static_cast<kiss_fftr_cfg>(p); }

}  // namespace

PlotData::PlotData(double sampleRate, int channels, int64_t frames)
    : sampleRate_(sampleRate), stride_(channels), frames_(std::max<int64_t>(frames, 0)), n_(plot::fft_size(sampleRate)) {
    // Only the drawn channels get storage, while the stride keeps the full count, since that is
    // the distance between frames in the interleaved input.
    channels_.resize(size_t(drawn_channels(channels)));
    for (Channel& c : channels_) {
        c.wave.resize(kColumns);
        c.spectrum.assign(size_t(kColumns) * kSpecHeight, kFloorDb);
        c.ring.assign(size_t(n_), 0.f);
        c.power.assign(size_t(n_ / 2 + 1), 0.0);
        // Infinities the wrong way round let the first sample set both ends.
        c.lo = std::numeric_limits<float>::infinity();
        c.hi = -std::numeric_limits<float>::infinity();
    }
    // Periodic, so that overlapping transforms weigh every sample alike.
    hann_.resize(size_t(n_));
    for (int i = 0; i < n_; ++i) hann_[size_t(i)] = float(0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / n_));

    const double binHz = sampleRate_ / n_;
    const FreqAxis axis = freq_axis(sampleRate_);
    rows_.resize(kSpecHeight);
    for (int r = 0; r < kSpecHeight; ++r) {
        // A bin belongs to the row whose lower edge is at or below it and whose upper edge is
        // above it. Edges at 10.4 and 12 bins give first and last 11, and bin 12 goes to the next
        // row. Edges at 2.3 and 2.6 give first 3 and last 2, which marks the row for
        // interpolation.
        double first = std::ceil(axis.at(r) / binHz);
        double last = std::ceil(axis.at(r + 1) / binHz) - 1;
        last = std::min(last, double(n_ / 2));
        rows_[size_t(r)] = RowRead{int(first), int(last), axis.at(r + 0.5) / binHz};
    }

    in_ = new float[size_t(n_)]();
    out_ = new kiss_fft_cpx[size_t(n_ / 2 + 1)]();
    // KissFFT's plan is the same arithmetic on every run, and so is the picture.
    plan_ = kiss_fftr_alloc(n_, 0, nullptr, nullptr);

    // With nothing to measure both column counters start at the end, so finish() has no work, the
    // waveform stays zero and the spectrogram stays at its floor.
    if (frames_ == 0 || channels_.empty()) {
        waveColumn_ = specColumn_ = kColumns;
        nextAnalysisEnd_ = kNever;
        return;
    }
    analyses_ = analyses_in(0);
    // next_analysis() counts up first, so -1 makes it schedule transform 0 without closing a
    // column.
    analysis_ = -1;
    next_analysis();
}

PlotData::~PlotData() {
    kiss_fftr_free(plan_);
    delete[] in_;
    delete[] static_cast<kiss_fft_cpx*>(out_);
}

// About one transform for each half window the column spans. At 44.1 kHz a minute gives columns of
// some 2625 frames; divided by 1024 that is 2 transforms. Short columns still get one.
int64_t PlotData::analyses_in(int64_t column) const {
    int64_t span = column_end(column, frames_) - column_start(column, frames_);
    return std::clamp<int64_t>(span / (n_ / 2), 1, kMostAnalyses);
}

// Cuts the block wherever a waveform column or a transform ends, so each is handled at its exact
// frame and the result does not depend on how the caller sizes its blocks.
void PlotData::add(const float* frames, int n) {
    if (channels_.empty()) return;
    int done = 0;
    while (done < n) {
        int64_t waveEnd = waveColumn_ < kColumns ? column_end(waveColumn_, frames_) : kNever;
        int64_t room = std::min(waveEnd, nextAnalysisEnd_) - received_;
        int chunk = int(std::clamp<int64_t>(room, 1, n - done));
        run_segment(frames + size_t(done) * size_t(stride_), chunk, false);
        done += chunk;
        end_wave_columns();
        // Several transforms can fall due on one frame when the render has fewer frames than
        // columns, hence a loop.
        while (received_ >= nextAnalysisEnd_) {
            analyse();
            next_analysis();
        }
    }
}

// Feeds zeros until the last spectrogram column is closed, as the windows of the last columns
// reach past the final frame.
void PlotData::finish() {
    while (specColumn_ < kColumns) {
        int64_t gap = std::max<int64_t>(nextAnalysisEnd_ - received_, 0);
        // More zeros than the ring holds leave it all zeros.
        int64_t written = std::min<int64_t>(gap, n_);
        run_segment(nullptr, int(written), true);
        received_ += gap - written;
        while (received_ >= nextAnalysisEnd_) {
            analyse();
            next_analysis();
        }
    }
}

// Passes n frames to each channel's ring and running totals. With `silent` set, `frames` may be
// null: zeros enter the ring, but the waveform's range, squares and frame count are left alone.
void PlotData::run_segment(const float* frames, int n, bool silent) {
    const size_t size = size_t(n_);
    for (size_t ch = 0; ch < channels_.size(); ++ch) {
        Channel& c = channels_[ch];
        float lo = c.lo, hi = c.hi;
        double squares = c.squares;
        // Each channel starts from the same ring position, so the shared one moves only after the
        // loop over channels.
        size_t pos = ringPos_;
        uint64_t bad = 0;
        for (int i = 0; i < n; ++i) {
            float v = 0.f;
            if (!silent) {
                v = frames[size_t(i) * size_t(stride_) + ch];
                if (!std::isfinite(v)) {
                    ++bad;
                    v = 0.f;
                }
                lo = std::min(lo, v);
                hi = std::max(hi, v);
                squares += double(v) * v;
            }
            // Only the transform's copy is limited; the waveform's range and RMS above use the
            // full value.
            c.ring[pos] = std::clamp(v, -kLargest, kLargest);
            if (++pos == size) pos = 0;
        }
        c.lo = lo;
        c.hi = hi;
        c.squares = squares;
        nonFinite_ += bad;
    }
    // The position now names the oldest sample, where the next write goes and where analyse()
    // starts reading.
    ringPos_ = (ringPos_ + size_t(n)) % size;
    received_ += n;
    if (!silent) counted_ += n;
}

// Closes each waveform column whose last frame has arrived, then clears the totals for the next.
void PlotData::end_wave_columns() {
    while (waveColumn_ < kColumns && column_end(waveColumn_, frames_) <= received_) {
        for (Channel& c : channels_) {
            WaveColumn& w = c.wave[size_t(waveColumn_)];
            if (counted_ > 0) {
                w = WaveColumn{c.lo, c.hi, float(std::sqrt(c.squares / double(counted_)))};
                peak_ = std::max({peak_, double(std::abs(c.lo)), double(std::abs(c.hi))});
            }
        }
        // With 504 frames for 1008 columns, columns 0 and 1 both show frame 0. Their starts are
        // equal, so the totals are kept and column 1 closes with the same values in the next pass.
        const int64_t start = column_start(waveColumn_, frames_);
        ++waveColumn_;
        // Columns that share a frame keep what it gave them.
        if (waveColumn_ < kColumns && column_start(waveColumn_, frames_) == start) continue;
        for (Channel& c : channels_) {
            c.lo = std::numeric_limits<float>::infinity();
            c.hi = -std::numeric_limits<float>::infinity();
            c.squares = 0;
        }
        counted_ = 0;
    }
}

// Adds the power of the newest window to each channel's bins. It must run when exactly the frames
// up to nextAnalysisEnd_ have arrived, or the window would lie off its centre; next_analysis()
// follows each call.
void PlotData::analyse() {
    const size_t size = size_t(n_);
    auto* out = static_cast<kiss_fft_cpx*>(out_);
    for (Channel& c : channels_) {
        // Oldest sample first.
        for (size_t i = 0; i < size; ++i) {
            size_t at = ringPos_ + i;
            if (at >= size) at -= size;
            in_[i] = c.ring[at] * hann_[i];
        }
        kiss_fftr(plan_of(plan_), in_, out);
        for (size_t k = 0; k < c.power.size(); ++k) {
            double re = out[k].r, im = out[k].i;
            c.power[k] += re * re + im * im;
        }
    }
}

void PlotData::next_analysis() {
    if (++analysis_ == analyses_) {
        // The column is closed before analyses_ changes, because its average divides by the old
        // count.
        end_spectrogram_column();
        analysis_ = 0;
        if (++specColumn_ < kColumns) analyses_ = analyses_in(specColumn_);
    }
    if (specColumn_ >= kColumns) {
        nextAnalysisEnd_ = kNever;
        return;
    }
    const int64_t start = column_start(specColumn_, frames_);
    const int64_t span = column_end(specColumn_, frames_) - start;
    // Cuts the column into equal parts and centres one transform on each: a span of 2625 with 2
    // transforms gives offsets 656 and 1968. The window ends half its length later, and before the
    // first frame it sees the ring's initial zeros.
    const int64_t centre = start + (2 * analysis_ + 1) * span / (2 * analyses_);
    nextAnalysisEnd_ = centre + n_ / 2;
}

void PlotData::end_spectrogram_column() {
    if (specColumn_ < 0 || specColumn_ >= kColumns) return;
    // A full-scale sine through the Hann window peaks at |X| = n/4: that is 0 dB.
    const double toFullScale = 16.0 / (double(n_) * n_ * double(analyses_));
    const double lastBin = double(n_ / 2);
    for (Channel& c : channels_) {
        float* column = &c.spectrum[size_t(specColumn_) * kSpecHeight];
        for (int r = 0; r < kSpecHeight; ++r) {
            const RowRead& read = rows_[size_t(r)];
            double p;
            if (read.first <= read.last) {
                p = 0;
                // The loudest bin is taken, not the sum, so a steady tone reads the same level in
                // a row of many bins as in a row of one.
                for (int k = read.first; k <= read.last; ++k) p = std::max(p, c.power[size_t(k)]);
            } else {
                // Interpolates power, not decibels: at 2.45 the result is 0.55 of bin 2 plus 0.45
                // of bin 3. The last bin has no upper neighbour and stands in for it.
                double at = std::clamp(read.at, 0.0, lastBin);
                size_t k = size_t(at);
                double frac = at - double(k);
                double next = k + 1 < c.power.size() ? c.power[k + 1] : c.power[k];
                p = c.power[k] * (1 - frac) + next * frac;
            }
            // Zero power has no logarithm and takes the floor directly; very small powers are
            // raised to the same floor.
            double db = p > 0 ? 10 * std::log10(p * toFullScale) : kFloorDb;
            column[r] = float(std::max(db, double(kFloorDb)));
            loudestDb_ = std::max(loudestDb_, double(column[r]));
        }
        // The bins must start at zero for the next column's sum.
        std::fill(c.power.begin(), c.power.end(), 0.0);
    }
}

}  // namespace mote::plot
