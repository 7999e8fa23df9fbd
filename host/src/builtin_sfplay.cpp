// The host's `sfplay~`: plays a sound file from the first block on, one
// signal outlet per channel, at the file's own pitch. The file streams
// through a ring of converted frames that the main thread keeps full
// (libsamplerate converts it to the patch's rate when the two differ), so
// memory stays the same however long the file. The perform routine only
// copies out of the ring and asks, through defer, for a refill.
#include <samplerate.h>
#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "internal.h"
#include "sound_file.h"

namespace mx {
namespace host {
namespace {

// Conversion qualities, as a patch names them; `raw` plays one file frame
// per output sample whatever the rates.
struct Quality {
    const char* name;
    int converter;  // -1: none
};
constexpr Quality kQualities[] = {
    {"best", SRC_SINC_BEST_QUALITY}, {"medium", SRC_SINC_MEDIUM_QUALITY}, {"fast", SRC_SINC_FASTEST},
    {"linear", SRC_LINEAR},          {"raw", -1},
};
constexpr const char* kDefaultQuality = "best";

// File frames converted per refill step. Every step reads this many frames
// and converts all of them, so the converted stream is the same whatever
// the block length or the moments of the refills.
constexpr long kChunk = 1024;

struct Stream {
    SNDFILE* file = nullptr;
    SRC_STATE* converter = nullptr;
    int converterType = -1;
    int channels = 1;
    double fileRate = 44100;
    double ratio = 1;  // output frames per file frame
    bool fileDone = false;
    std::vector<float> in;   // one chunk of file frames
    long inHave = 0, inPos = 0;  // frames in `in`, and of them given to the converter
    std::vector<float> out;  // its converted frames
    // Single producer (the main thread), single consumer (the chain).
    std::vector<float> ring;  // interleaved
    size_t capacity = 0;      // frames
    std::atomic<uint64_t> written{0}, read{0};
    std::atomic<bool> finished{false};  // nothing more will be written
    std::atomic<bool> refillAsked{false};
    std::atomic<uint64_t> underruns{0};

    ~Stream() {
        if (converter) src_delete(converter);
        if (file) sf_close(file);
    }

    size_t free_frames() const { return capacity - size_t(written.load(std::memory_order_relaxed) - read.load(std::memory_order_acquire)); }

    void put(const float* frames, size_t n) {
        uint64_t w = written.load(std::memory_order_relaxed);
        const size_t ch = size_t(channels);
        for (size_t k = 0; k < n; ++k) {
            const size_t slot = size_t((w + k) % capacity);
            std::memcpy(&ring[slot * ch], &frames[k * ch], ch * sizeof(float));
        }
        written.store(w + n, std::memory_order_release);
    }

    // The most frames one step can give, with room for the converter's tail.
    size_t step_frames() const { return size_t(double(kChunk) * ratio) + 64; }

    // Converts while the ring has room for what one step can give. Each
    // step hands the converter what is left of the current chunk.
    void refill() {
        refillAsked.store(false, std::memory_order_relaxed);
        const size_t ch = size_t(channels);
        while (!finished.load(std::memory_order_relaxed) && free_frames() >= step_frames()) {
            if (inPos == inHave && !fileDone) {
                inHave = long(sf_readf_float(file, in.data(), kChunk));
                inPos = 0;
                if (inHave < kChunk) {
                    fileDone = true;
                    inHave = std::max(inHave, 0L);
                }
            }
            if (!converter) {
                put(&in[size_t(inPos) * ch], size_t(inHave - inPos));
                inPos = inHave;
                if (fileDone) finished.store(true, std::memory_order_release);
                continue;
            }
            SRC_DATA d{};
            d.data_in = &in[size_t(inPos) * ch];
            d.input_frames = inHave - inPos;
            d.data_out = out.data();
            d.output_frames = long(out.size() / ch);
            d.end_of_input = fileDone ? 1 : 0;
            d.src_ratio = ratio;
            if (src_process(converter, &d) != 0) {
                finished.store(true, std::memory_order_release);
                break;
            }
            put(out.data(), size_t(d.output_frames_gen));
            inPos += d.input_frames_used;
            // At the end the converter gives its tail over as many steps as it takes.
            if (fileDone && inPos == inHave && d.output_frames_gen == 0) finished.store(true, std::memory_order_release);
        }
    }

    void restart() {
        sf_seek(file, 0, SEEK_SET);
        if (converter) src_reset(converter);
        written.store(0, std::memory_order_relaxed);
        read.store(0, std::memory_order_relaxed);
        finished.store(false, std::memory_order_relaxed);
        fileDone = false;
        inHave = inPos = 0;
    }

    void size_ring(int blockLength) {
        const size_t want = std::max<size_t>(size_t(4) * size_t(blockLength), 8192) + 2 * step_frames();
        if (want <= capacity) return;
        // Only between blocks: keeps what is buffered, in order.
        std::vector<float> grown(want * size_t(channels));
        const uint64_t r = read.load(std::memory_order_relaxed), w = written.load(std::memory_order_relaxed);
        const size_t ch = size_t(channels);
        for (uint64_t k = r; k < w; ++k)
            std::memcpy(&grown[size_t(k % want) * ch], &ring[size_t(k % capacity) * ch], ch * sizeof(float));
        ring = std::move(grown);
        capacity = want;
    }
};

struct Sfplay {
    SignalHeader header;
    Stream* stream;
};
static_assert(std::is_standard_layout_v<Sfplay> && offsetof(Sfplay, header) == 0);
Class* g_sfplayClass = nullptr;

void sfplay_refill(Sfplay* x) { x->stream->refill(); }

const Quality* quality_named(const char* name) {
    for (const Quality& q : kQualities)
        if (std::strcmp(q.name, name) == 0) return &q;
    return nullptr;
}

// Sets the conversion for an output rate; false (with a complaint) when
// libsamplerate cannot convert between the two rates.
bool sfplay_rate(Stream& s, double outputRate) {
    s.ratio = s.converterType < 0 ? 1.0 : outputRate / s.fileRate;
    if (s.converterType < 0 || s.ratio == 1.0) {
        if (s.converter) s.converter = src_delete(s.converter);
        s.ratio = 1.0;
        return true;
    }
    if (!src_is_valid_ratio(s.ratio)) {
        error("sfplay~: cannot convert %g Hz to %g Hz (at most 256 times up or down)", s.fileRate, outputRate);
        return false;
    }
    if (!s.converter) {
        int err = 0;
        s.converter = src_new(s.converterType, s.channels, &err);
        if (!s.converter) {
            error("sfplay~: %s", src_strerror(err));
            return false;
        }
    }
    s.out.assign(s.step_frames() * size_t(s.channels), 0.f);
    return true;
}

Sfplay* sfplay_new(Symbol*, int32_t argc, Atom* argv) {
    if (argc < 1 || argv[0].type != T_SYM) {
        error("sfplay~: needs a sound file");
        return nullptr;
    }
    const Quality* q = quality_named(kDefaultQuality);
    if (argc >= 2) {
        q = argv[1].type == T_SYM ? quality_named(argv[1].w.s->name) : nullptr;
        if (!q || argc > 2) {
            error("sfplay~: the quality is one of best, medium, fast, linear, raw");
            return nullptr;
        }
    }
    const char* path = argv[0].w.s->name;
    SF_INFO info;
    std::string why;
    SNDFILE* f = open_sound(path, &info, &why);
    if (!f) {
        error("sfplay~: cannot read %s: %s", path, why.c_str());
        return nullptr;
    }
    auto s = std::make_shared<Stream>();
    s->file = f;
    if (info.channels < 1 || info.channels > 64 || info.frames < 0 || info.samplerate <= 0) {
        error("sfplay~: %s: a file of 1 to 64 channels is needed", path);
        return nullptr;
    }
    s->channels = info.channels;
    s->fileRate = info.samplerate;
    s->converterType = q->converter;
    s->in.assign(size_t(kChunk) * size_t(s->channels), 0.f);
    if (!sfplay_rate(*s, rt::sample_rate())) return nullptr;
    s->size_ring(rt::block_size());
    s->refill();

    auto* x = static_cast<Sfplay*>(newobject(g_sfplayClass));
    z_dsp_setup(&x->header, 0);
    for (int c = 0; c < s->channels; ++c) outlet_new(x, "signal");
    x->header.noInPlace = 1;
    x->stream = s.get();
    host_of(x)->builtin = std::move(s);
    return x;
}

PerformArg* sfplay_perform(PerformArg* w) {
    auto* x = perform_ptr<Sfplay>(w[1]);
    const int n = int(w[2]);
    Stream& s = *x->stream;
    const int ch = s.channels;
    if (x->header.disabled) return w + 3 + ch;
    const uint64_t r = s.read.load(std::memory_order_relaxed);
    const bool finished = s.finished.load(std::memory_order_acquire);
    const uint64_t avail = s.written.load(std::memory_order_acquire) - r;
    const size_t have = size_t(std::min<uint64_t>(avail, uint64_t(n)));
    if (have < size_t(n) && !finished) s.underruns.fetch_add(1, std::memory_order_relaxed);
    // The frames wanted lie in at most two runs of the ring.
    const size_t start = size_t(r % s.capacity);
    const size_t first = std::min(have, s.capacity - start);
    const float* ring = s.ring.data();
    for (int c = 0; c < ch; ++c) {
        float* out = perform_ptr<float>(w[3 + c]);
        const float* a = ring + start * size_t(ch) + size_t(c);
        for (size_t i = 0; i < first; ++i) out[i] = a[i * size_t(ch)];
        const float* b = ring + size_t(c);
        for (size_t i = first; i < have; ++i) out[i] = b[(i - first) * size_t(ch)];
        std::fill(out + have, out + n, 0.f);
    }
    s.read.store(r + have, std::memory_order_release);
    if (!finished && !s.refillAsked.exchange(true, std::memory_order_relaxed)) defer<&sfplay_refill>(x);
    return w + 3 + ch;
}

void sfplay_dsp(Sfplay* x, Signal** sp, int16_t*) {
    Stream& s = *x->stream;
    // The chain is stopped while it compiles: the ring may grow, and a new
    // rate is taken from here on.
    const double rate = sp[0]->sampleRate;
    if (s.converterType >= 0 && s.ratio != rate / s.fileRate) {
        // Before anything is played the file starts again at the new rate;
        // later the converter glides to it.
        if (s.read.load(std::memory_order_relaxed) == 0) s.restart();
        sfplay_rate(s, rate);
    }
    s.size_ring(sp[0]->length);
    s.refill();
    const int ch = s.channels;
    std::vector<PerformArg> args{to_perform_arg(x), PerformArg(sp[0]->length)};
    for (int c = 0; c < ch; ++c) args.push_back(to_perform_arg(sp[c]->vec));
    dsp_addv(sfplay_perform, int32_t(args.size()), args.data());
}

}  // namespace

int builtin_sfplay_main() {
    setup<&sfplay_new, &z_dsp_free>(&g_sfplayClass, sizeof(Sfplay), {T_ANY});
    addmess<&sfplay_dsp>("dsp", {T_PRIVATE});
    z_add_signalmethod();
    return 0;
}

}  // namespace host
}  // namespace mx
