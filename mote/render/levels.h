// The levels of a render as it is written: each channel's peak, the samples
// beyond full scale, and the samples that were not finite (written as 0).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mote {

class Levels {
public:
    explicit Levels(int channels = 0)
        : peak_(size_t(channels), 0.0), over_(size_t(channels), 0), nonFinite_(size_t(channels), 0) {}

    // Scales `n` interleaved frames by `gain` in place, writes 0 for each
    // sample that is not finite, and measures what is left.
    void take(float* frames, int64_t n, float gain);

    int channels() const { return int(peak_.size()); }
    // The largest magnitude, 1.0 at full scale.
    double peak(int c) const { return peak_[size_t(c)]; }
    double loudest() const;
    // Samples whose magnitude is above 1.
    uint64_t over(int c) const { return over_[size_t(c)]; }
    uint64_t non_finite(int c) const { return nonFinite_[size_t(c)]; }

private:
    std::vector<double> peak_;
    std::vector<uint64_t> over_, nonFinite_;
};

}  // namespace mote
