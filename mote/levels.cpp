/*
 * Scales interleaved frames in place by a gain and keeps running totals for each channel: the
 * highest peak, the samples above full scale and the samples that were not finite.
 */
#include "levels.h"

#include <algorithm>
#include <cmath>

namespace mote {

void Levels::take(float* frames, int64_t n, float gain) {
    const size_t channels = peak_.size();
    for (size_t c = 0; c < channels; ++c) {
        float peak = float(peak_[c]);
        uint64_t over = 0, bad = 0;
        float* p = frames + c;
        for (int64_t i = 0; i < n; ++i, p += channels) {
            const float v = *p * gain;
            // A finite sample can overflow once scaled: 3e38 at gain 2 becomes infinite, so it is
            // written as 0 and counted.
            const bool finite = std::isfinite(v) && std::isfinite(*p);
            const float w = finite ? v : 0.f;
            *p = w;
            bad += !finite;
            const float m = std::fabs(w);
            peak = std::max(peak, m);
            // Exactly 1.0 is not over.
            over += m > 1.f;
        }
        peak_[c] = peak;
        over_[c] += over;
        nonFinite_[c] += bad;
    }
}

double Levels::loudest() const {
    double m = 0;
    for (double p : peak_) m = std::max(m, p);
    return m;
}

}  // namespace mote
