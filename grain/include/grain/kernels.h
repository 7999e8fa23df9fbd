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

// The two ways of reading a table at a fractional position p, as named
// policies. Frame k is t[k * Stride]: the host's table stride unless a caller
// names another. `at` takes any p in [0, frames): with linear interpolation
// the last frame leans towards the first, as the table loops. `inside` is for
// the runs between events, where p is known to lie in [0, frames - reach):
// no frame wraps.
template <int32_t Stride = mx::kTableStride>
struct NearestRead {
    static constexpr int32_t stride = Stride;
    static constexpr int32_t reach = 0;  // frames read past the truncated position
    static double inside(const float* t, double p) { return double(t[ptrdiff_t(int32_t(p)) * Stride]); }
    static double at(const float* t, int32_t, double p) { return inside(t, p); }
};

template <int32_t Stride = mx::kTableStride>
struct LinearRead {
    static constexpr int32_t stride = Stride;
    static constexpr int32_t reach = 1;
    static double between(const float* t, int32_t i, int32_t j, double p) {
        const double a = double(t[ptrdiff_t(i) * Stride]);
        return a + (p - double(i)) * (double(t[ptrdiff_t(j) * Stride]) - a);
    }
    static double inside(const float* t, double p) {
        const int32_t i = int32_t(p);
        return between(t, i, i + 1, p);
    }
    static double at(const float* t, int32_t frames, double p) {
        const int32_t i = int32_t(p);
        const int32_t j = i + 1 < frames ? i + 1 : 0;
        return between(t, i, j, p);
    }
};

using Nearest = NearestRead<>;
using Linear = LinearRead<>;

// Reads t at p, in [0, frames), the way the flag names.
template <int32_t Stride = mx::kTableStride>
inline double read(const float* t, int32_t frames, double p, bool interp) {
    return interp ? LinearRead<Stride>::at(t, frames, p) : NearestRead<Stride>::at(t, frames, p);
}

// Calls f(S{}, W{}) with the policies the two interpolation flags name, so a
// loop is compiled once per pair and the flags are tested once per block.
template <class F>
[[gnu::always_inline]] inline decltype(auto) with_policies(bool sndInterp, bool winInterp, F&& f) {
    if (sndInterp) return winInterp ? f(Linear{}, Linear{}) : f(Linear{}, Nearest{});
    return winInterp ? f(Nearest{}, Linear{}) : f(Nearest{}, Nearest{});
}

}  // namespace grain
