#include "levels.h"

#include <algorithm>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace mote {

namespace {

// One sample scaled, made 0 if it or its scaled value is not finite, and measured.
inline void measure(float& s, float gain, float& peak, uint64_t& over, uint64_t& bad) {
    const float v = s * gain;
    const bool finite = std::isfinite(v) && std::isfinite(s);
    const float w = finite ? v : 0.f;
    s = w;
    bad += !finite;
    const float m = std::fabs(w);
    peak = std::max(peak, m);
    over += m > 1.f;
}

#if defined(__SSE2__)
// The same four samples at a time, for 1, 2 or 4 channels: every group of four
// starts on a frame, so lane j always holds channel j % channels. A magnitude
// is finite when it is at most the largest float (NaN compares false); the
// peak is a maximum, which any order of comparison finds exactly.
void measure_lanes(float* s, size_t groups, float gain, float (&peak)[4], uint64_t (&over)[4],
                   uint64_t (&bad)[4]) {
    const __m128 g = _mm_set1_ps(gain);
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    const __m128 largest = _mm_set1_ps(3.40282347e38f);
    const __m128 one = _mm_set1_ps(1.f);
    __m128 pk = _mm_loadu_ps(peak);
    // Counts in 32-bit lanes, handed on before they could overflow.
    constexpr size_t kStretch = size_t(1) << 20;
    for (size_t at = 0; at < groups;) {
        const size_t end = std::min(groups, at + kStretch);
        __m128i ov = _mm_setzero_si128(), bd = _mm_setzero_si128();
        for (; at < end; ++at) {
            const __m128 x = _mm_loadu_ps(s + 4 * at);
            const __m128 v = _mm_mul_ps(x, g);
            const __m128 av = _mm_and_ps(v, magnitude);
            const __m128 finite = _mm_and_ps(_mm_cmple_ps(_mm_and_ps(x, magnitude), largest), _mm_cmple_ps(av, largest));
            _mm_storeu_ps(s + 4 * at, _mm_and_ps(finite, v));
            const __m128 m = _mm_and_ps(finite, av);
            pk = _mm_max_ps(pk, m);
            ov = _mm_sub_epi32(ov, _mm_castps_si128(_mm_cmpgt_ps(m, one)));
            bd = _mm_add_epi32(bd, _mm_castps_si128(_mm_andnot_ps(finite, _mm_castsi128_ps(_mm_set1_epi32(1)))));
        }
        alignas(16) uint32_t o[4], b[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(o), ov);
        _mm_store_si128(reinterpret_cast<__m128i*>(b), bd);
        for (int j = 0; j < 4; ++j) {
            over[j] += o[j];
            bad[j] += b[j];
        }
    }
    _mm_storeu_ps(peak, pk);
}
#endif

}  // namespace

void Levels::take(float* frames, int64_t n, float gain) {
    const size_t channels = peak_.size();
    if (channels == 0 || n <= 0) return;
    const size_t total = size_t(n) * channels;
    size_t done = 0;
#if defined(__SSE2__)
    if (4 % channels == 0) {
        float peak[4];
        uint64_t over[4] = {}, bad[4] = {};
        for (int j = 0; j < 4; ++j) peak[j] = float(peak_[size_t(j) % channels]);
        done = total / 4 * 4;
        measure_lanes(frames, total / 4, gain, peak, over, bad);
        for (size_t j = 0; j < 4; ++j) {
            const size_t c = j % channels;
            peak_[c] = std::max(peak_[c], double(peak[j]));
            over_[c] += over[j];
            nonFinite_[c] += bad[j];
        }
    }
#endif
    // What is left (or every sample, for other channel counts), one at a time.
    for (size_t c = 0; c < channels; ++c) {
        float peak = float(peak_[c]);
        uint64_t over = 0, bad = 0;
        for (size_t i = done + (c + channels - done % channels) % channels; i < total; i += channels)
            measure(frames[i], gain, peak, over, bad);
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
