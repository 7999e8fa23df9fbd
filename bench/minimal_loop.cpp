// The floor the side-by-side comparison measures against: the same work as
// the grain renders, written as the plainest fast C++ (no host, no patch).
//   minimal_loop grains|pan|silence SECONDS OUT.raw
// grains: 64 streams at 20 grains a second, 2205-sample grains read from a
// 10 s table at pitch 1, a 1024-point Hann window, linear reads of both,
// 64-sample blocks, summed to one channel; each block is split at grain
// starts and table wraps so the inner loop has no branch.
// pan: 64 fixed-gain pans of one input (two multiplies a sample), summed.
// silence: the same blocks and output, nothing computed.
// The output goes to OUT.raw as 32-bit float pairs, one write per second of audio.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kRate = 44100, kBlock = 64, kVoices = 64, kWindow = 1024, kTable = 10 * kRate;

struct Stream {
    double win = 0.0, snd = 0.0;
};

void grains(float* out, int n, std::vector<Stream>& streams, const float* table, const float* window) {
    const double winStep = double(kWindow) * 20.0 / double(kRate);
    for (Stream& s : streams) {
        int i = 0;
        while (i < n) {
            // The samples before the window ends or the table wraps.
            int k = n - i;
            const double winLeft = (double(kWindow - 1) - s.win) / winStep;
            const double sndLeft = double(kTable - 1) - s.snd;
            if (winLeft < k) k = int(winLeft);
            if (sndLeft < k) k = int(sndLeft);
            if (k < 1) {
                if (s.win >= double(kWindow - 1)) s.win = 0.0;  // a grain starts
                if (s.snd >= double(kTable - 1)) s.snd -= double(kTable - 1);
                k = 1;
            }
            double w = s.win, p = s.snd;
            for (int j = 0; j < k; ++j) {
                const int wi = int(w), pi = int(p);
                const double wv = window[wi] + (w - wi) * (window[wi + 1] - window[wi]);
                const double pv = table[pi] + (p - pi) * (table[pi + 1] - table[pi]);
                out[i + j] += float(wv * pv);
                w += winStep;
                p += 1.0;
            }
            s.win = w;
            s.snd = p;
            i += k;
        }
    }
}

void pan(float* left, float* right, const float* in, int n) {
    for (int v = 0; v < kVoices; ++v) {
        const float l = 0.6f + 0.001f * float(v), r = 0.8f - 0.001f * float(v);
        for (int i = 0; i < n; ++i) {
            left[i] += l * in[i];
            right[i] += r * in[i];
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: minimal_loop grains|pan|silence SECONDS OUT.raw\n");
        return 2;
    }
    const std::string mode = argv[1];
    const long samples = long(std::atof(argv[2]) * kRate);
    std::FILE* f = std::fopen(argv[3], "wb");
    if (!f) return 1;
    std::vector<float> table(kTable), window(kWindow);
    for (int i = 0; i < kTable; ++i) table[size_t(i)] = float(std::sin(0.01 * i));
    for (int i = 0; i < kWindow; ++i) window[size_t(i)] = float(0.5 - 0.5 * std::cos(2.0 * M_PI * i / kWindow));
    std::vector<Stream> streams(kVoices);
    for (int v = 0; v < kVoices; ++v) streams[size_t(v)].snd = 1000.0 * v;
    std::vector<float> in(kBlock, 0.5f), left(kBlock), right(kBlock), second(size_t(2 * kBlock * 690));
    size_t filled = 0;
    for (long done = 0; done < samples; done += kBlock) {
        std::memset(left.data(), 0, sizeof(float) * kBlock);
        std::memset(right.data(), 0, sizeof(float) * kBlock);
        if (mode == "grains") grains(left.data(), kBlock, streams, table.data(), window.data());
        else if (mode == "pan") pan(left.data(), right.data(), in.data(), kBlock);
        for (int i = 0; i < kBlock; ++i) {
            second[filled++] = left[size_t(i)];
            second[filled++] = right[size_t(i)];
        }
        if (filled == second.size()) {
            std::fwrite(second.data(), sizeof(float), filled, f);
            filled = 0;
        }
    }
    std::fwrite(second.data(), sizeof(float), filled, f);
    return std::fclose(f) == 0 ? 0 : 1;
}
