// The panner's gain tables and the mapping of a position onto their indices.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>

namespace mote::pan {

inline constexpr int32_t kTableSize = 1024;

// Index i stands for position i/1023 on a quarter circle: cos on the left, sin
// on the right, reached through a 45-degree rotation of cos and sin.
inline void fill_pan_tables(float (&left)[kTableSize], float (&right)[kTableSize]) {
    const double k = std::sqrt(2.0) * 0.5;
    constexpr float kPerIndex = 1.0f / 1023.0f;
    constexpr float kRadiansPerDegree = float(std::numbers::pi / 180.0);
    for (int32_t i = kTableSize - 1; i >= 0; --i) {
        const float theta = (45.0f - (float(i) * kPerIndex) * 90.0f) * kRadiansPerDegree;
        const double c = std::cos(double(theta));
        const double s = std::sin(double(theta));
        left[i] = float(k * (c + s));
        right[i] = float(k * (c - s));
    }
}

// Nearest index, halves up; a position outside 0..1 is clamped first and NaN
// is hard left, so no read leaves the table. Two selections and no branch, so
// a loop of them vectorises.
inline int32_t pan_index(double p) {
    const double low = p > 0.0 ? p : 0.0;
    const double q = low < 1.0 ? low : 1.0;
    return int32_t(q * 1023.0 + 0.5);
}

// The tables every instance fills are the same, so the class fills them once
// and each instance copies them; the class also keeps each index's two gains
// side by side, (left, right), so one 8-byte load gives both, and where each
// index's positions begin: index i takes exactly the single-precision
// positions p with bounds[i] <= p < bounds[i + 1] (NaN, which takes index 0,
// and +infinity, 1023, lie in none), as pan_index never falls as p rises.
struct Tables {
    float left[kTableSize];
    float right[kTableSize];
    alignas(32) float pairs[2 * kTableSize];
    float bounds[kTableSize + 1];
};

// The smallest single-precision position whose index is i, for i in 1..1023:
// from near the half below i, down to the last position below i, then up by one.
inline float first_position(int32_t i) {
    float p = float((double(i) - 0.5) / double(kTableSize - 1));
    while (pan_index(p) >= i) p = std::nextafter(p, -1.0f);
    while (pan_index(p) < i) p = std::nextafter(p, 2.0f);
    return p;
}

inline void fill_tables(Tables& t) {
    fill_pan_tables(t.left, t.right);
    for (int32_t i = 0; i < kTableSize; ++i) {
        t.pairs[2 * i] = t.left[i];
        t.pairs[2 * i + 1] = t.right[i];
    }
    t.bounds[0] = -std::numeric_limits<float>::infinity();
    for (int32_t i = 1; i < kTableSize; ++i) t.bounds[i] = first_position(i);
    t.bounds[kTableSize] = std::numeric_limits<float>::infinity();
}

}  // namespace mote::pan
