// The host's own signal objects: `sig~` (a constant signal) and `feed~`
// (plays samples that a test hands over). They use the same interface as
// the plug-ins.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "internal.h"

namespace mx {
namespace host {
namespace {

// ---- sig~ ------------------------------------------------------------------

struct Sig {
    SignalHeader header;
    // Set on the control side while the chain reads it on the audio thread
    // (a live message, an `at` line during a play): a block sees the old
    // value or the new one, never a torn one.
    std::atomic<float> value;
};
static_assert(std::is_standard_layout_v<Sig> && offsetof(Sig, header) == 0);
Class* g_sigClass = nullptr;

Sig* sig_new(double v) {
    auto* x = static_cast<Sig*>(newobject(g_sigClass));
    z_dsp_setup(&x->header, 0);
    outlet_new(x, "signal");
    x->value.store(float(v), std::memory_order_relaxed);
    x->header.noInPlace = 1;
    return x;
}

PerformArg* sig_perform(PerformArg* w) {
    auto* x = perform_ptr<Sig>(w[1]);
    float* out = perform_ptr<float>(w[2]);
    int n = int(w[3]);
    if (!x->header.disabled) std::fill(out, out + n, x->value.load(std::memory_order_relaxed));
    return w + 4;
}

void sig_dsp(Sig* x, Signal** sp, int16_t*) { dsp_add(sig_perform, 3, x, sp[0]->vec, sp[0]->length); }

void sig_float(Sig* x, double v) { x->value.store(float(v), std::memory_order_relaxed); }

// ---- feed~ -----------------------------------------------------------------

struct Samples {
    std::vector<float> data;  // interleaved
    int channels = 1;
    size_t frames = 0;
    size_t position = 0;  // frames played; only the chain moves it
};

struct Player {
    SignalHeader header;
    // Borrowed: the object's host entry owns the samples through `builtin`.
    Samples* samples;
};
// `feed` casts an Object* straight to Player*, so the header has to sit at offset 0.
static_assert(std::is_standard_layout_v<Player> && offsetof(Player, header) == 0);
Class* g_feedClass = nullptr;

// Makes one outlet per channel, here and only here, so `channels` has to be final before the call.
Player* player_make(Class* cls, std::shared_ptr<Samples> s) {
    auto* x = static_cast<Player*>(newobject(cls));
    z_dsp_setup(&x->header, 0);
    for (int c = 0; c < s->channels; ++c) outlet_new(x, "signal");
    x->header.noInPlace = 1;
    // Taken before the move below, which leaves `s` empty.
    x->samples = s.get();
    host_of(x)->builtin = std::move(s);
    return x;
}

Player* feed_new() {
    auto s = std::make_shared<Samples>();
    return player_make(g_feedClass, std::move(s));
}

// w[1] is the object, w[2] the block length, and from w[3] on there is one output vector per
// channel.
PerformArg* player_perform(PerformArg* w) {
    auto* x = perform_ptr<Player>(w[1]);
    int n = int(w[2]);
    Samples& s = *x->samples;
    const int ch = s.channels;
    if (x->header.disabled) return w + 3 + ch;
    size_t pos = s.position;
    for (int c = 0; c < ch; ++c) {
        float* out = perform_ptr<float>(w[3 + c]);
        for (int i = 0; i < n; ++i) {
            size_t frame = pos + size_t(i);
            // Interleaved: with 2 channels, frame 5 of channel 1 is data[5 * 2 + 1] = data[11].
            // Past the last frame the output is silence.
            out[i] = frame < s.frames ? s.data[frame * size_t(ch) + size_t(c)] : 0.f;
        }
    }
    // Moved once, after all channels have read from the same `pos`. It runs on past the end, so
    // nothing repeats; a disabled block returns earlier and leaves it in place.
    s.position = pos + size_t(n);
    return w + 3 + ch;
}

void player_dsp(Player* x, Signal** sp, int16_t*) {
    const int ch = x->samples->channels;
    // The argument count depends on the channels, hence the list; `dsp_addv` copies it into the
    // chain, so it may go when this returns.
    std::vector<PerformArg> args{to_perform_arg(x), PerformArg(sp[0]->length)};
    for (int c = 0; c < ch; ++c) args.push_back(to_perform_arg(sp[c]->vec));
    dsp_addv(player_perform, int32_t(args.size()), args.data());
}

}  // namespace

// `text` must hold kAssistSize characters. A null `s` leaves it untouched; a longer string is cut,
// and since strncpy then writes no terminator, the last character is set by hand.
void fill_assist(char* text, const char* s) {
    if (!s) return;
    std::strncpy(text, s, kAssistSize - 1);
    text[kAssistSize - 1] = '\0';
}

int builtin_sig_main() {
    setup<&sig_new, nullptr>(&g_sigClass, sizeof(Sig), {T_OPTFLOAT});
    addmess<&sig_dsp>("dsp", {T_PRIVATE});
    addfloat<&sig_float>();
    z_add_signalmethod();
    return 0;
}

int builtin_feed_main() {
    setup<&feed_new, &z_dsp_free>(&g_feedClass, sizeof(Player), {});
    addmess<&player_dsp>("dsp", {T_PRIVATE});
    z_add_signalmethod();
    return 0;
}

}  // namespace host

namespace rt {
Object* feed(std::vector<float> samples) {
    Object* x = create("feed~");
    if (!x) return nullptr;
    host::Samples* s = reinterpret_cast<host::Player*>(x)->samples;
    // One channel, so each sample is a frame. The size is read before the move empties `samples`.
    s->frames = samples.size();
    s->data = std::move(samples);
    return x;
}
}  // namespace rt
}  // namespace mx
