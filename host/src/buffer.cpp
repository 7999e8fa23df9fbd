// The host's `buffer~`: a Sample table bound by name through its Symbol's
// value slot. Its sample memory changes only between two blocks, and memory
// that may still be read (its in-use flag raised) is kept, never freed.
#include <sndfile.h>

#include <climits>
#include <cmath>
#include <functional>
#include <cstring>

#include "internal.h"
#include "sound_file.h"

namespace mx {
namespace host {
namespace {

// Owns the memory that the Buffer's samples field points into, and hangs on the object's builtin
// slot. Whoever replaces data must set samples in the same step, or readers are left with a
// dangling pointer.
struct Store {
    Symbol* name = nullptr;
    std::unique_ptr<float[]> data;
    // Blocks replaced while the in-use flag was raised; buffers_reset drops them once that flag is
    // 0.
    std::vector<std::unique_ptr<float[]>> retired;
};

Class* g_bufferClass = nullptr;

// The class is compared before the cast because other built-ins keep other types in the same slot,
// such as the BusSum of catch~. Callers take nullptr to mean "not a buffer~".
Store* store_of(const Buffer* b) {
    ObjectHost* h = host_of(b);
    if (!h || h->cls != g_bufferClass) return nullptr;
    return static_cast<Store*>(h->builtin.get());
}

// The sample rate × 0.001, taken in double and rounded once to the field's float.
float frames_per_ms(float sr) { return float(double(sr) * 0.001); }

// Puts new memory in place between blocks; the old memory is freed at once
// unless a reader still holds the table, in which case it is kept.
void install(Buffer* b, Store* s, std::unique_ptr<float[]> data, int32_t frames, int32_t channels, float sr) {
    // Declared outside the lambda so that memory nobody holds is freed when install returns, not
    // during the step at the block boundary.
    std::unique_ptr<float[]> old;
    bool held = false;
    at_block_boundary([&] {
        old = std::move(s->data);
        s->data = std::move(data);
        b->samples = s->data.get();
        b->frames = frames;
        b->channels = channels;
        b->sampleRate = sr;
        b->framesPerMs = frames_per_ms(sr);
        b->valid = 1;
        // Read in the same step as the swap, so the answer belongs to the memory just taken out.
        held = b->inUse != 0;
    });
    if (old && held) s->retired.push_back(std::move(old));
}

Buffer* buffer_new_record(Symbol* name) {
    auto* b = static_cast<Buffer*>(newobject(g_bufferClass));
    if (!b) return nullptr;
    auto s = std::make_shared<Store>();
    s->name = name;
    // An empty table is valid with no frames; its data pointer is never null.
    s->data = std::make_unique<float[]>(1);
    b->samples = s->data.get();
    b->valid = 1;
    b->channels = 1;
    b->sampleRate = 44100.f;
    b->framesPerMs = frames_per_ms(b->sampleRate);
    // From here on store_of finds the Store; the functions that go through it treat the record as
    // no buffer~ before this.
    host_of(b)->builtin = s;
    // The newest table of a name takes the slot, even from an older one that still exists.
    if (name) name->thing = b;
    tables_changed();
    return b;
}

// A file that cannot be loaded is reported, but the object is still made, with its empty table;
// only a missing or non-symbol name refuses it.
Buffer* buffer_ctor(Symbol*, int32_t argc, Atom* argv) {
    if (argc < 1 || argv[0].type != T_SYM) {
        error("buffer~: needs a name");
        return nullptr;
    }
    Buffer* b = buffer_new_record(argv[0].w.s);
    if (b && argc >= 2 && argv[1].type == T_SYM) {
        std::string why;
        if (!rt::buffer_load(b, argv[1].w.s->name, &why)) error("buffer~: %s", why.c_str());
    }
    return b;
}

void buffer_free(Buffer* b) {
    Store* s = store_of(b);
    if (!s) return;
    // Cleared only if the slot is still ours: when two tables share a name, freeing the older one
    // must leave the newer bound.
    if (s->name && s->name->thing == b) s->name->thing = nullptr;
    std::unique_ptr<float[]> old;
    bool held = false;
    at_block_boundary([&] {
        b->valid = 0;
        b->frames = 0;
        held = b->inUse != 0;
        // With a reader still on the table, samples and its memory stay as they are, and only
        // valid and frames drop to 0.
        if (!held) {
            old = std::move(s->data);
            b->samples = nullptr;
        }
    });
}

}  // namespace

int builtin_buffer_main() {
    setup<&buffer_ctor, &buffer_free>(&g_bufferClass, sizeof(Buffer), {T_ANY});
    if (g_bufferClass) g_bufferClass->keepRecord = true;
    return 0;
}

void buffers_reset() {
    // The live check comes before the object is read as a Buffer, since an entry here may belong
    // to an object no longer live.
    for (auto& [serial, h] : state().objects)
        if (h->cls == g_bufferClass && state().live.count(h->obj))
            if (auto* s = static_cast<Store*>(h->builtin.get()); s && reinterpret_cast<Buffer*>(h->obj)->inUse == 0)
                s->retired.clear();
}

void buffer_records(std::vector<Buffer*>& out) {
    for (auto& [serial, h] : state().objects)
        if (h->cls == g_bufferClass && state().live.count(h->obj)) out.push_back(reinterpret_cast<Buffer*>(h->obj));
}

}  // namespace host

namespace rt {

Buffer* buffer_new(const std::string& name) {
    return reinterpret_cast<Buffer*>(create("buffer~", {a_sym(name.c_str())}));
}

Symbol* buffer_name(const Buffer* b) {
    host::Store* s = host::store_of(b);
    return s ? s->name : nullptr;
}

bool buffer_load(Buffer* b, const std::string& path, std::string* why) { return buffer_load_channel(b, path, 0, why); }

// Channel 0 keeps all channels interleaved, 1 and up picks one counted from 1, and kMixdown
// averages them. The table is touched only by the install at the end, so a failure leaves the old
// contents in place.
bool buffer_load_channel(Buffer* b, const std::string& path, int channel, std::string* why) {
    host::ControlLock lock;
    host::Store* s = host::store_of(b);
    if (!s) {
        if (why) *why = "not a buffer~";
        return false;
    }
    SF_INFO info;
    std::string reason;
    SNDFILE* f = host::open_sound(path, &info, &reason);
    if (!f) {
        if (why) *why = "cannot read " + path + ": " + reason;
        return false;
    }
    // Bounds frames times channels to an int32: a stereo file may have at most 1073741823 frames.
    if (info.channels < 1 || info.samplerate < 1 || info.frames < 0 ||
        info.frames > INT32_MAX / std::max(info.channels, 1)) {
        sf_close(f);
        if (why) *why = path + ": too long or without channels";
        return false;
    }
    if (channel > info.channels || channel < kMixdown) {
        sf_close(f);
        if (why) *why = path + " has " + std::to_string(info.channels) + " channel" + (info.channels == 1 ? "" : "s") +
                        ", not a channel " + std::to_string(channel);
        return false;
    }
    const size_t ch = size_t(info.channels);
    size_t n = size_t(info.frames) * ch;
    auto data = std::make_unique<float[]>(std::max<size_t>(n, 1));
    // The read may give fewer frames than the header promised; only those in got are installed as
    // the table's length.
    sf_count_t got = sf_readf_float(f, data.get(), info.frames);
    sf_close(f);
    if (got < 0) got = 0;
    int32_t keep = info.channels;
    if (channel != 0) {
        // One channel out of the interleaved frames, in place: frame i's
        // sample lands at i, never ahead of what is still to be read.
        for (size_t i = 0; i < size_t(got); ++i) {
            const float* frame = data.get() + i * ch;
            // The value is complete before data[i] is written, because at frame 0 the target is
            // also a source. In stereo, frame 3 reads items 6 and 7 and writes item 3.
            double v = 0;
            if (channel == kMixdown) {
                for (size_t c = 0; c < ch; ++c) v += double(frame[c]);
                v /= double(ch);
            } else {
                v = double(frame[size_t(channel - 1)]);
            }
            data[i] = float(v);
        }
        keep = 1;
    }
    host::install(b, s, std::move(data), int32_t(got), keep, float(info.samplerate));
    return true;
}

// These must match the strings buffer_window compares with; a new shape needs an entry here and a
// branch there.
std::vector<std::string> window_shapes() {
    return {"hann", "hamming", "blackman", "gaussian", "triangle", "tukey", "rectangle"};
}

// A negative param selects the default, 0.4 for gaussian and 0.5 for tukey; the other shapes
// ignore it.
bool buffer_window(Buffer* b, const std::string& shape, int frames, double param, float sampleRate,
                   std::string* why) {
    host::ControlLock lock;
    host::Store* s = host::store_of(b);
    auto fail = [&](std::string m) {
        if (why) *why = std::move(m);
        return false;
    };
    if (!s) return fail("not a buffer~");
    if (frames < 1 || frames > (1 << 26)) return fail("a window needs 1 to 67108864 frames");
    const double kPi = 3.14159265358979323846;
    // Dividing by frames - 1 puts the last point exactly on the window's end: 5 frames of hann
    // give 0, 0.5, 1, 0.5, 0.
    const double last = double(frames - 1);
    const double half = last / 2;
    std::function<double(double)> w;
    if (shape == "hann") {
        w = [&](double n) { return 0.5 - 0.5 * std::cos(2 * kPi * n / last); };
    } else if (shape == "hamming") {
        w = [&](double n) { return 0.54 - 0.46 * std::cos(2 * kPi * n / last); };
    } else if (shape == "blackman") {
        // Its ends are 0, which rounding would leave a hair below.
        w = [&](double n) {
            return std::max(0.0, 0.42 - 0.5 * std::cos(2 * kPi * n / last) + 0.08 * std::cos(4 * kPi * n / last));
        };
    } else if (shape == "gaussian") {
        double sigma = param < 0 ? 0.4 : param;
        // Written as a negated comparison so that NaN is refused too.
        if (!(sigma > 0) || !std::isfinite(sigma)) return fail("gaussian: sigma must be greater than 0");
        // Copies sigma, which ends with this branch while w is called later; half outlives w and
        // may be held by reference. Sigma is relative to half the window, so at 0.4 the ends lie
        // 2.5 sigmas out, at about 0.044.
        w = [&, sigma](double n) {
            double x = (n - half) / (sigma * half);
            return std::exp(-0.5 * x * x);
        };
    } else if (shape == "triangle") {
        w = [&](double n) { return 1.0 - std::fabs((n - half) / half); };
    } else if (shape == "tukey") {
        double a = param < 0 ? 0.5 : param;
        if (!(a >= 0 && a <= 1)) return fail("tukey: the ratio must be between 0 and 1");
        w = [&, a](double n) {
            // Length of the taper at each end. With 9 frames and a ratio of 0.5 it is 2, giving 0,
            // 0.5, then 1 up to the mirrored fall.
            double edge = a * last / 2;
            double m = std::min(n, last - n);  // distance from the nearer end
            if (a == 0 || m >= edge) return 1.0;
            return 0.5 * (1 - std::cos(kPi * m / edge));
        };
    } else if (shape == "rectangle") {
        w = [](double) { return 1.0; };
    } else {
        return fail("unknown window shape " + shape);
    }
    auto mem = std::make_unique<float[]>(size_t(frames));
    // One frame makes last and half 0, and most shapes would then divide 0 by 0, so w is not
    // called.
    for (int i = 0; i < frames; ++i) mem[size_t(i)] = frames == 1 ? 1.f : float(w(double(i)));
    host::install(b, s, std::move(mem), frames, 1, sampleRate);
    return true;
}

// Takes interleaved samples and drops an incomplete last frame: 7 values on 2 channels make 3
// frames. A record that is no buffer~, or a channel count below 1, is ignored silently.
void buffer_set(Buffer* b, int channels, float sampleRate, const std::vector<float>& data) {
    host::ControlLock lock;
    host::Store* s = host::store_of(b);
    if (!s || channels < 1) return;
    size_t frames = std::min<size_t>(data.size() / size_t(channels), INT32_MAX / size_t(channels));
    auto mem = std::make_unique<float[]>(std::max<size_t>(frames * size_t(channels), 1));
    std::copy(data.begin(), data.begin() + long(frames * size_t(channels)), mem.get());
    host::install(b, s, std::move(mem), int32_t(frames), channels, sampleRate);
}

}  // namespace rt
}  // namespace mx
