// The two numeric kernels of the grain engine: bringing a position into a
// table and reading a table at a fractional position. They depend on nothing
// but the standard library and the host's table stride, so that they can be
// checked on their own.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "mote/table_stride.h"

namespace grain {

// Brings p into [0, frames). For every finite p it gives what adding or
// subtracting the frame count one step at a time gives, without the steps.
// A position that is not finite lands on frame 0; with no frames, so does every position.
inline double wrap(double p, int32_t frames) {
    const double n = double(frames);
    if (p >= 0.0 && p < n) return p;
    if (!std::isfinite(p)) return 0.0;
    // fmod is exact, so it equals the stepwise result; only the last add can round.
    double r = std::fmod(p, n);
    if (r < 0.0) r += n;
    return r < n ? r + 0.0 : 0.0;
}

// Reads t at p, which must lie in [0, frames). With interpolation the last
// frame leans towards the first, as the table loops. Frame k is t[k * Stride]:
// the host's table stride unless a caller names another.
template <bool Interp, int32_t Stride = mx::kTableStride>
inline double read(const float* t, int32_t frames, double p) {
    const int32_t i = int32_t(p);
    const auto at = [t](int32_t k) { return double(t[ptrdiff_t(k) * Stride]); };
    if constexpr (!Interp) {
        (void)frames;
        return at(i);
    } else {
        int32_t j = i + 1;
        if (j >= frames) j -= frames;
        const double a = at(i);
        return a + (p - double(i)) * (at(j) - a);
    }
}

template <int32_t Stride = mx::kTableStride>
inline double read(const float* t, int32_t frames, double p, bool interp) {
    return interp ? read<true, Stride>(t, frames, p) : read<false, Stride>(t, frames, p);
}

}  // namespace grain
