// arcbal~: constant-power panning of one input between a left and a right output.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "objects/shared_field.h"
#include "mote/host.h"
#include "mote/banner.h"
#include "pan.h"

namespace {

namespace pan = mote::pan;

struct Arcbal {
    mx::SignalHeader header;
    float position;
    int32_t positionIndex;
    float leftGain;
    float rightGain;
    float leftTable[pan::kTableSize];
    float rightTable[pan::kTableSize];
    int32_t heldIndex;  // the wide signal routine's index from one block to the next (its own)
};
static_assert(std::is_standard_layout_v<Arcbal> && offsetof(Arcbal, header) == 0);

mx::Class* arcbalClass = nullptr;

// Filled when the class is set up, before any instance exists; read only after.
pan::Tables classTables;

void set_position(Arcbal* x, double v);

// Until a position is accepted the object pans hard left, as it does without an argument.
Arcbal* arcbal_new(double position) {
    auto* x = static_cast<Arcbal*>(mx::newobject(arcbalClass));
    mx::z_dsp_setup(&x->header, 2);
    mx::outlet_new(x, "signal");
    mx::outlet_new(x, "signal");
    std::copy(std::begin(classTables.left), std::end(classTables.left), x->leftTable);
    std::copy(std::begin(classTables.right), std::end(classTables.right), x->rightTable);
    x->position = 0.0f;
    x->positionIndex = 0;
    x->heldIndex = 0;
    x->leftGain = x->leftTable[0];
    x->rightGain = x->rightTable[0];
    set_position(x, position);
    x->header.noInPlace = 1;
    return x;
}

mx::PerformArg* arcbal_perform_float(mx::PerformArg* w) {
    auto* x = mx::perform_ptr<Arcbal>(w[1]);
    const float* __restrict in = mx::perform_ptr<const float>(w[2]);
    float* __restrict left = mx::perform_ptr<float>(w[3]);
    float* __restrict right = mx::perform_ptr<float>(w[4]);
    const auto n = int32_t(w[5]);
    const float leftGain = mote::shared_load(x->leftGain);
    const float rightGain = mote::shared_load(x->rightGain);
    for (int32_t k = 0; k < n; ++k) {
        const float s = in[k];
        left[k] = leftGain * s;
        right[k] = rightGain * s;
    }
    return w + 6;
}

// Both outputs from the position signal, one table entry a sample.
mx::PerformArg* arcbal_perform_signal(mx::PerformArg* w) {
    auto* x = mx::perform_ptr<const Arcbal>(w[1]);
    const float* __restrict in = mx::perform_ptr<const float>(w[2]);
    const float* __restrict position = mx::perform_ptr<const float>(w[3]);
    float* __restrict left = mx::perform_ptr<float>(w[4]);
    float* __restrict right = mx::perform_ptr<float>(w[5]);
    const auto n = int32_t(w[6]);
    const float* leftTable = x->leftTable;
    const float* rightTable = x->rightTable;
    for (int32_t k = 0; k < n; ++k) {
        const int32_t i = pan::pan_index(position[k]);
        const float s = in[k];
        left[k] = leftTable[i] * s;
        right[k] = rightTable[i] * s;
    }
    return w + 7;
}

#if defined(__x86_64__)
// pan_index of four positions already clamped: in double precision q * 1023 is exact, so only the add rounds.
__attribute__((target("avx2"))) inline __m128i pan_index4(__m128 q) {
    return _mm256_cvttpd_epi32(_mm256_add_pd(_mm256_mul_pd(_mm256_cvtps_pd(q), _mm256_set1_pd(double(pan::kTableSize - 1))),
                                             _mm256_set1_pd(0.5)));
}

// The fixed-position routine eight samples at a time.
__attribute__((target("avx2"))) mx::PerformArg* arcbal_perform_float_wide(mx::PerformArg* w) {
    auto* x = mx::perform_ptr<Arcbal>(w[1]);
    const float* in = mx::perform_ptr<const float>(w[2]);
    float* left = mx::perform_ptr<float>(w[3]);
    float* right = mx::perform_ptr<float>(w[4]);
    const auto n = int32_t(w[5]);
    const float leftGain = mote::shared_load(x->leftGain);
    const float rightGain = mote::shared_load(x->rightGain);
    const __m256 l = _mm256_set1_ps(leftGain), r = _mm256_set1_ps(rightGain);
    int32_t k = 0;
    for (; k + 8 <= n; k += 8) {
        const __m256 s = _mm256_loadu_ps(in + k);
        _mm256_storeu_ps(left + k, _mm256_mul_ps(l, s));
        _mm256_storeu_ps(right + k, _mm256_mul_ps(r, s));
    }
    for (; k < n; ++k) {
        left[k] = leftGain * in[k];
        right[k] = rightGain * in[k];
    }
    return w + 6;
}

// The (left, right) pairs of two indices, one 8-byte load each from the class's pair table.
__attribute__((target("avx2"))) inline __m128d gain_pairs2(const double* pairs, uint64_t twoIndices) {
    // Each index is 0..1023, so the two halves are used unsigned, with no sign extension.
    return _mm_loadh_pd(_mm_load_sd(pairs + uint32_t(twoIndices)), pairs + (twoIndices >> 32));
}

// The same routine eight samples at a time. Eight positions that all lie in
// the bounds of the index the routine holds, from block to block (a position
// that moves slowly), take that index's two gains, held in registers, with no
// index formed; eight that lie in the bounds of it and the index above take,
// each, one of the two by a compare with the bound between (and the routine
// holds the index above if the last does); the routine then holds the index
// of the last of eight positions that do neither. Those take, each, the clamp
// as pan_index makes it (in single precision, as the values are the same; max
// gives its second operand, 0, for a position that is not a number), the
// index as it forms it, then its two gains in one load (a gather, tried on a
// Zen 3 processor, was slower than these eight loads).
__attribute__((target("avx2"))) mx::PerformArg* arcbal_perform_signal_wide(mx::PerformArg* w) {
    auto* x = mx::perform_ptr<Arcbal>(w[1]);
    const float* in = mx::perform_ptr<const float>(w[2]);
    const float* position = mx::perform_ptr<const float>(w[3]);
    float* left = mx::perform_ptr<float>(w[4]);
    float* right = mx::perform_ptr<float>(w[5]);
    const auto n = int32_t(w[6]);
    const auto* pairs = reinterpret_cast<const double*>(classTables.pairs);
    int32_t k = 0;
    if (n >= 8) {
        int32_t held = x->heldIndex;
        __m256 low = _mm256_set1_ps(classTables.bounds[held]), high = _mm256_set1_ps(classTables.bounds[held + 1]);
        __m256 l = _mm256_set1_ps(classTables.pairs[2 * held]), r = _mm256_set1_ps(classTables.pairs[2 * held + 1]);
        for (; k + 8 <= n; k += 8) {
            const __m256 p = _mm256_loadu_ps(position + k);
            const __m256 s = _mm256_loadu_ps(in + k);
            const __m256 on = _mm256_and_ps(_mm256_cmp_ps(p, low, _CMP_GE_OQ), _mm256_cmp_ps(p, high, _CMP_LT_OQ));
            if (__builtin_expect(_mm256_movemask_ps(on) == 0xFF, 1)) {
                _mm256_storeu_ps(left + k, _mm256_mul_ps(l, s));
                _mm256_storeu_ps(right + k, _mm256_mul_ps(r, s));
                continue;
            }
            // Eight positions on the held index and the one above it (a position that rises slowly across a bound).
            if (held < pan::kTableSize - 1) {
                const __m256 next = _mm256_set1_ps(classTables.bounds[held + 1]);
                const __m256 on2 = _mm256_and_ps(_mm256_cmp_ps(p, low, _CMP_GE_OQ),
                                                 _mm256_cmp_ps(p, _mm256_set1_ps(classTables.bounds[held + 2]), _CMP_LT_OQ));
                if (_mm256_movemask_ps(on2) == 0xFF) {
                    const __m256 up = _mm256_cmp_ps(p, next, _CMP_GE_OQ);
                    const __m256 l2 = _mm256_set1_ps(classTables.pairs[2 * held + 2]);
                    const __m256 r2 = _mm256_set1_ps(classTables.pairs[2 * held + 3]);
                    _mm256_storeu_ps(left + k, _mm256_mul_ps(_mm256_blendv_ps(l, l2, up), s));
                    _mm256_storeu_ps(right + k, _mm256_mul_ps(_mm256_blendv_ps(r, r2, up), s));
                    if (_mm256_movemask_ps(up) & 0x80) {
                        held += 1;
                        low = next;
                        high = _mm256_set1_ps(classTables.bounds[held + 1]);
                        l = l2;
                        r = r2;
                    }
                    continue;
                }
            }
            const __m256 q = _mm256_min_ps(_mm256_max_ps(p, _mm256_setzero_ps()), _mm256_set1_ps(1.0f));
            const __m128i lo = pan_index4(_mm256_castps256_ps128(q)), hi = pan_index4(_mm256_extractf128_ps(q, 1));
            // Samples 0, 1 | 4, 5 and 2, 3 | 6, 7, each as left, right, left, right.
            const __m256 a = _mm256_castpd_ps(_mm256_set_m128d(gain_pairs2(pairs, uint64_t(_mm_cvtsi128_si64(hi))),
                                                               gain_pairs2(pairs, uint64_t(_mm_cvtsi128_si64(lo)))));
            const __m256 b = _mm256_castpd_ps(_mm256_set_m128d(gain_pairs2(pairs, uint64_t(_mm_extract_epi64(hi, 1))),
                                                               gain_pairs2(pairs, uint64_t(_mm_extract_epi64(lo, 1)))));
            _mm256_storeu_ps(left + k, _mm256_mul_ps(_mm256_shuffle_ps(a, b, 0x88), s));
            _mm256_storeu_ps(right + k, _mm256_mul_ps(_mm256_shuffle_ps(a, b, 0xDD), s));
            held = _mm_extract_epi32(hi, 3);
            low = _mm256_set1_ps(classTables.bounds[held]);
            high = _mm256_set1_ps(classTables.bounds[held + 1]);
            l = _mm256_set1_ps(classTables.pairs[2 * held]);
            r = _mm256_set1_ps(classTables.pairs[2 * held + 1]);
        }
        x->heldIndex = held;
    }
    for (; k < n; ++k) {
        const int32_t i = pan::pan_index(position[k]);
        left[k] = x->leftTable[i] * in[k];
        right[k] = x->rightTable[i] * in[k];
    }
    return w + 7;
}
#endif

// The routine is chosen once here: by the connection, and for the signal, by the processor.
void arcbal_dsp(Arcbal* x, mx::Signal** sp, int16_t* connected) {
    if (connected[1]) {
        mx::Perform perform = &arcbal_perform_signal;
#if defined(__x86_64__)
        if (__builtin_cpu_supports("avx2")) perform = &arcbal_perform_signal_wide;
#endif
        mx::dsp_add(perform, 6, x, sp[0]->vec, sp[1]->vec, sp[2]->vec, sp[3]->vec, sp[0]->length);
    } else {
        mx::Perform perform = &arcbal_perform_float;
#if defined(__x86_64__)
        if (__builtin_cpu_supports("avx2")) perform = &arcbal_perform_float_wide;
#endif
        mx::dsp_add(perform, 5, x, sp[0]->vec, sp[2]->vec, sp[3]->vec, sp[0]->length);
    }
}

void set_position(Arcbal* x, double v) {
    if (!(v >= 0.0 && v <= 1.0)) {
        mx::post("%s: pan value is out of range", MOTE_CLASS_NAME);
        return;
    }
    const int32_t i = pan::pan_index(v);
    mote::shared_store(x->position, float(v));
    mote::shared_store(x->leftGain, x->leftTable[i]);
    mote::shared_store(x->rightGain, x->rightTable[i]);
    mote::shared_store(x->positionIndex, i);
}

void arcbal_float(Arcbal* x, double v) {
    if (x->header.inlet == 0) {
        mx::post("%s: left inlet does not accept floats", MOTE_CLASS_NAME);
        return;
    }
    set_position(x, v);
}

void arcbal_assist(Arcbal*, void*, int32_t which, int32_t index, char* text) {
    static constexpr const char* kInlets[] = {
        "(signal) input",
        "(signal/float) pan position; 0. = hard left, 1. = hard right",
    };
    static constexpr const char* kOutlets[] = {
        "(signal) left channel output",
        "(signal) right channel output",
    };
    if (index < 0 || index > 1) return;
    if (which == 1) mote::assist_copy(text, kInlets[index]);
    if (which == 2) mote::assist_copy(text, kOutlets[index]);
}

void arcbal_getinfo(Arcbal*) { mote::post_getinfo(MOTE_CLASS_NAME); }

}  // namespace

extern "C" MX_EXPORT int main() {
    pan::fill_tables(classTables);
    mx::setup<&arcbal_new, &mx::z_dsp_free>(&arcbalClass, sizeof(Arcbal), {mx::T_OPTFLOAT});
    mx::addmess<&arcbal_dsp>("dsp", {mx::T_PRIVATE});
    mx::addfloat<&arcbal_float>();
    mx::addmess<&arcbal_assist>("assist", {mx::T_PRIVATE});
    mx::addmess<&arcbal_getinfo>("getinfo", {});
    mx::z_add_signalmethod();
    return 0;
}
