// Zeros written to a block's output: a silent block of a player, the most
// common block of a patch whose tables are not loaded yet.
#pragma once

#include <algorithm>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "voice.h"

namespace grain {

#if defined(__x86_64__)
// Eight samples a store, four stores a turn; a block that is not a whole
// number of turns ends with one more turn, over the last 32 samples (n >= 32).
__attribute__((target("avx"))) inline void silence_turn(float* p, __m256 zero) {
    _mm256_storeu_ps(p, zero);
    _mm256_storeu_ps(p + 8, zero);
    _mm256_storeu_ps(p + 16, zero);
    _mm256_storeu_ps(p + 24, zero);
}
[[gnu::noinline]] __attribute__((target("avx"))) inline void silence_wide(float* out, int n) {
    const __m256 zero = _mm256_setzero_ps();
    int i = 0;
    for (; i + 32 <= n; i += 32) silence_turn(out + i, zero);
    if (i < n) silence_turn(out + n - 32, zero);
}
#endif

// n zeros from out. Blocks of fewer than 32 samples write them in place, as
// a library call to fill them would cost more than the stores.
inline void silence(float* out, int n) {
#if defined(__x86_64__)
    if (n >= 32 && wide_runs()) return silence_wide(out, n);
#endif
    if (n < 32) {
        for (int i = 0; i < n; ++i) out[i] = 0.0f;
        return;
    }
    std::fill(out, out + n, 0.0f);
}

}  // namespace grain
