// The floors the side-by-side comparison measures against: the same work as
// the grain and pan renders, written as the plainest fast C++ (no host, no patch).
//   minimal_loop grains|vector|pan|silence SECONDS OUT.raw
//   minimal_loop check SECONDS
// grains: 64 streams of 20 grains a second, each grain 2205 samples, the sound
// read from a 10 s table at pitch 1 from the stream's begin (100 ms times the
// stream's number), a 1024-point Hann window read once over the grain, linear
// reads of both, their product summed into one channel, 64-sample blocks;
// each block is split at grain edges so the inner loop has no branch. Scalar,
// in double precision, one sample at a time.
// vector: the same work eight samples at a time in AVX2 (chosen at run time),
// in single precision: the sound's eight frames and the eight after them in
// two loads; the window, whose step is below one frame, in two loads of eight
// entries and two permutes. The eight samples that hold a grain edge take the
// scalar form.
// pan: 64 fixed-gain pans of one input (two multiplies a sample), summed.
// silence: the same blocks and output, nothing computed.
// check: renders grains and vector and fails unless they agree to 1e-5.
// The output goes to OUT.raw as 32-bit float pairs, one write per second of audio.
// Like the plug-ins, every form is built at -O3 without floating-point contraction.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

constexpr int kRate = 44100, kBlock = 64, kVoices = 64, kWindow = 1024, kTable = 10 * kRate;
constexpr int kGrain = kRate / 20;     // 2205 samples
constexpr int kBeginStep = kRate / 10;  // 100 ms between the streams' begins
constexpr int kGuard = 16;              // entries past each table's end, so wide loads stay inside
static_assert(kBeginStep * (kVoices - 1) + kGrain + 1 < kTable, "no grain reaches the table's end");

const double kWinStep = double(kWindow) / double(kGrain);

struct Tables {
    std::vector<float> sound, window, windowRise;  // windowRise[i] = window[i + 1] - window[i]
};

Tables make_tables() {
    Tables t;
    t.sound.assign(size_t(kTable + kGuard), 0.0f);
    t.window.assign(size_t(kWindow + kGuard), 0.0f);
    t.windowRise.assign(size_t(kWindow + kGuard), 0.0f);
    for (int i = 0; i < kTable; ++i)
        t.sound[size_t(i)] = float(0.5 * std::sin(0.01 * i) + 0.3 * std::sin(0.0173 * i));
    for (int i = 0; i < kWindow; ++i) t.window[size_t(i)] = float(0.5 - 0.5 * std::cos(2.0 * M_PI * i / kWindow));
    t.window[kWindow] = t.window[0];  // the last frame leans towards the first, as the window loops
    for (int i = 0; i < kWindow; ++i) t.windowRise[size_t(i)] = t.window[size_t(i) + 1] - t.window[size_t(i)];
    return t;
}

// Where each stream is in its grain, in samples.
struct Stream {
    int at = 0;
    double begin = 0.0;
};

std::vector<Stream> make_streams() {
    std::vector<Stream> s(kVoices);
    for (int v = 0; v < kVoices; ++v) s[size_t(v)].begin = double(kBeginStep) * v;
    return s;
}

// Samples [from, to) of a grain, the plainest way.
void grain_run(float* out, int from, int to, const Stream& s, const Tables& t) {
    const float* table = t.sound.data();
    const float* window = t.window.data();
    double w = double(from) * kWinStep, p = s.begin + double(from);
    for (int n = from; n < to; ++n) {
        const int wi = int(w), pi = int(p);
        const double wv = window[wi] + (w - wi) * (double(window[wi + 1]) - window[wi]);
        const double pv = table[pi] + (p - pi) * (double(table[pi + 1]) - table[pi]);
        *out++ += float(wv * pv);
        w += kWinStep;
        p += 1.0;
    }
}

void grains(float* out, int n, std::vector<Stream>& streams, const Tables& t) {
    for (Stream& s : streams) {
        int i = 0;
        while (i < n) {
            const int k = std::min(n - i, kGrain - s.at);
            grain_run(out + i, s.at, s.at + k, s, t);
            s.at = (s.at + k) % kGrain;
            i += k;
        }
    }
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void grains_avx2(float* out, int n, std::vector<Stream>& streams, const Tables& t) {
    const float* table = t.sound.data();
    const float* window = t.window.data();
    const float* rise = t.windowRise.data();
    const __m256 lanes = _mm256_setr_ps(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256 winStep = _mm256_set1_ps(float(kWinStep));
    for (Stream& s : streams) {
        const int base = int(s.begin);
        const __m256 frac = _mm256_set1_ps(float(s.begin - base));  // at pitch 1 the same at every sample
        for (int i = 0; i < n; i += 8) {
            if (s.at + 8 > kGrain) {  // the grain ends inside these eight
                const int k = kGrain - s.at;
                grain_run(out + i, s.at, kGrain, s, t);
                grain_run(out + i + k, 0, 8 - k, s, t);
                s.at = 8 - k;
                continue;
            }
            // The window: eight positions within four entries of the first.
            const __m256 w = _mm256_mul_ps(_mm256_add_ps(_mm256_set1_ps(float(s.at)), lanes), winStep);
            const __m256i wi = _mm256_cvttps_epi32(w);
            const int w0 = _mm256_cvtsi256_si32(wi);
            const __m256i rel = _mm256_sub_epi32(wi, _mm256_set1_epi32(w0));
            const __m256 wa = _mm256_permutevar8x32_ps(_mm256_loadu_ps(window + w0), rel);
            const __m256 wd = _mm256_permutevar8x32_ps(_mm256_loadu_ps(rise + w0), rel);
            const __m256 wv = _mm256_add_ps(wa, _mm256_mul_ps(_mm256_sub_ps(w, _mm256_cvtepi32_ps(wi)), wd));
            // The sound: eight consecutive frames and the eight after them.
            const float* p = table + base + s.at;
            const __m256 a = _mm256_loadu_ps(p), b = _mm256_loadu_ps(p + 1);
            const __m256 pv = _mm256_add_ps(a, _mm256_mul_ps(frac, _mm256_sub_ps(b, a)));
            _mm256_storeu_ps(out + i, _mm256_add_ps(_mm256_loadu_ps(out + i), _mm256_mul_ps(wv, pv)));
            s.at += 8;
        }
    }
}
#endif

__attribute__((always_inline)) inline void pan(float* left, float* right, const float* in, int n) {
    for (int v = 0; v < kVoices; ++v) {
        const float l = 0.6f + 0.001f * float(v), r = 0.8f - 0.001f * float(v);
        for (int i = 0; i < n; ++i) {
            left[i] += l * in[i];
            right[i] += r * in[i];
        }
    }
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void pan_avx2(float* left, float* right, const float* in, int n) {
    pan(left, right, in, n);  // inlined here, so compiled for AVX2
}
#endif

bool wide() {
#if defined(__x86_64__)
    return __builtin_cpu_supports("avx2") != 0;
#else
    return false;
#endif
}

// One channel pair of `samples` samples of the named work, block by block;
// `sink` takes each block's interleaved pairs.
template <class Sink>
void render(const std::string& mode, long samples, const Tables& t, Sink&& sink) {
    std::vector<Stream> streams = make_streams();
    std::vector<float> in(kBlock, 0.5f), left(kBlock), right(kBlock), pairs(2 * kBlock);
    const bool avx2 = wide();
    for (long done = 0; done < samples; done += kBlock) {
        std::memset(left.data(), 0, sizeof(float) * kBlock);
        std::memset(right.data(), 0, sizeof(float) * kBlock);
        if (mode == "grains") {
            grains(left.data(), kBlock, streams, t);
        } else if (mode == "vector") {
#if defined(__x86_64__)
            grains_avx2(left.data(), kBlock, streams, t);
#endif
        } else if (mode == "pan") {
#if defined(__x86_64__)
            if (avx2) pan_avx2(left.data(), right.data(), in.data(), kBlock);
            else
#endif
                pan(left.data(), right.data(), in.data(), kBlock);
        }
        for (int i = 0; i < kBlock; ++i) {
            pairs[size_t(2 * i)] = left[size_t(i)];
            pairs[size_t(2 * i + 1)] = right[size_t(i)];
        }
        sink(pairs.data(), 2 * kBlock);
    }
}

int check(long samples, const Tables& t) {
    std::vector<float> a, b;
    render("grains", samples, t, [&](const float* p, int n) { a.insert(a.end(), p, p + n); });
    render("vector", samples, t, [&](const float* p, int n) { b.insert(b.end(), p, p + n); });
    double most = 0.0, peak = 0.0;
    for (size_t i = 0; i < a.size(); ++i) {
        most = std::max(most, std::fabs(double(a[i]) - double(b[i])));
        peak = std::max(peak, std::fabs(double(a[i])));
    }
    std::printf("grains and vector: %zu samples, peak %g, largest difference %g\n", a.size() / 2, peak, most);
    // A silent render would agree with itself: the sum of 64 windowed streams is well above 1.
    return most <= 1e-5 && peak > 1.0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    const bool known = mode == "grains" || mode == "vector" || mode == "pan" || mode == "silence";
    if (!((known && argc == 4) || (mode == "check" && argc == 3))) {
        std::fprintf(stderr, "usage: minimal_loop grains|vector|pan|silence SECONDS OUT.raw\n"
                             "       minimal_loop check SECONDS\n");
        return 2;
    }
    if (mode == "vector" && !wide()) {
        std::fprintf(stderr, "minimal_loop: vector needs a processor with AVX2\n");
        return 2;
    }
    const long samples = long(std::atof(argv[2]) * kRate);
    const Tables t = make_tables();
    if (mode == "check") {
        if (!wide()) {
            std::printf("minimal_loop: no AVX2 here, so nothing to compare\n");
            return 0;
        }
        return check(samples, t);
    }
    std::FILE* f = std::fopen(argv[3], "wb");
    if (!f) {
        std::fprintf(stderr, "minimal_loop: cannot write %s\n", argv[3]);
        return 1;
    }
    std::vector<float> second;
    second.reserve(size_t(2 * kBlock * 690));
    render(mode, samples, t, [&](const float* p, int n) {
        second.insert(second.end(), p, p + n);
        if (second.size() == second.capacity()) {
            std::fwrite(second.data(), sizeof(float), second.size(), f);
            second.clear();
        }
    });
    std::fwrite(second.data(), sizeof(float), second.size(), f);
    return std::fclose(f) == 0 ? 0 : 1;
}
