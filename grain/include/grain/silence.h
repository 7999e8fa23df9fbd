// Zeros written to a block's output: a silent block of a player, the most
// common block of a patch whose tables are not loaded yet.
#pragma once

#include <algorithm>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "mote/host.h"
#include "voice.h"

namespace grain {

#if defined(__x86_64__)
// Eight samples a store, four stores a turn; the last turn covers the last
// 32 samples, over some of the turn before it where n is not a multiple of 32
// (n >= 32). The hosts' usual block, 64 samples, is two turns straight.
__attribute__((target("avx"))) inline void silence_turn(float* p, __m256 zero) {
    _mm256_storeu_ps(p, zero);
    _mm256_storeu_ps(p + 8, zero);
    _mm256_storeu_ps(p + 16, zero);
    _mm256_storeu_ps(p + 24, zero);
}
__attribute__((target("avx"))) inline void silence_turns(float* out, int n) {
    const __m256 zero = _mm256_setzero_ps();
    float* const last = out + (n - 32);
    if (n != 64)
        for (float* p = out; p < last; p += 32) silence_turn(p, zero);
    else
        silence_turn(out, zero);
    silence_turn(last, zero);
}
[[gnu::noinline]] __attribute__((target("avx"))) inline void silence_wide(float* out, int n) { silence_turns(out, n); }
// The same, then `next` given back: a perform routine's silent block as its
// last call, which it jumps to rather than returns from.
[[gnu::noinline]] __attribute__((target("avx"))) inline mx::PerformArg* silence_wide_then(float* out, int n,
                                                                                       mx::PerformArg* next) {
    silence_turns(out, n);
    return next;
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

// n zeros from out, and then the perform routine's next argument list.
inline mx::PerformArg* silence_then(float* out, int n, mx::PerformArg* next) {
#if defined(__x86_64__)
    if (n >= 32 && wide_runs()) return silence_wide_then(out, n, next);
#endif
    silence(out, n);
    return next;
}

}  // namespace grain
