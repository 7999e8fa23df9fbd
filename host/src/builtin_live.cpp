// The host's live audio objects. `adc~ CHANNEL...` gives the runner's input
// channels as signals: whatever fills them (the sound card in `mote play`, a
// file in `mote render --input`) writes each block's input before the chain
// runs, so the chain itself only copies. `record~ NAME [CHANNELS]` writes its
// input signals into the frames of the `buffer~` NAME from the chain, under
// the tables' rules: the memory is held (its in-use flag raised) for the
// block, and a player in the chain reads a frame either before or after
// record~ wrote it, never half of one.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#include "internal.h"

namespace mx {
namespace host {
namespace {

constexpr int kMaxChannels = 64;

// ---- the input the runner fills ---------------------------------------------

struct Input {
    std::vector<float> data;  // channel after channel, `length` samples each
    int channels = 0;
    int length = 0;
};
Input g_input;
// The highest channel any adc~ made since the last reset names, from 1.
int g_wanted = 0;

// ---- adc~ ----------------------------------------------------------------

struct Adc {
    SignalHeader header;
    int32_t count;              // outlets
    int32_t channel[kMaxChannels];  // from 0
};
static_assert(std::is_standard_layout_v<Adc> && offsetof(Adc, header) == 0);
Class* g_adcClass = nullptr;

Adc* adc_new(Symbol*, int32_t argc, Atom* argv) {
    int32_t wanted[kMaxChannels];
    int32_t count = 0;
    for (int32_t i = 0; i < argc; ++i) {
        double v = argv[i].type == T_INT ? double(argv[i].w.i) : argv[i].type == T_FLOAT ? double(argv[i].w.f) : -1;
        if (!(v >= 1 && v <= kMaxChannels && v == std::trunc(v))) {
            error("adc~: a channel is a whole number from 1 to %d", kMaxChannels);
            return nullptr;
        }
        if (count == kMaxChannels) {
            error("adc~: at most %d channels", kMaxChannels);
            return nullptr;
        }
        wanted[count++] = int32_t(v) - 1;
    }
    // As Pd's adc~: the first two inputs when no channel is named.
    if (count == 0) {
        wanted[0] = 0;
        wanted[1] = 1;
        count = 2;
    }
    auto* x = static_cast<Adc*>(newobject(g_adcClass));
    if (!x) return nullptr;
    z_dsp_setup(&x->header, 0);
    for (int32_t i = 0; i < count; ++i) outlet_new(x, "signal");
    x->header.noInPlace = 1;
    x->count = count;
    std::copy(wanted, wanted + count, x->channel);
    for (int32_t i = 0; i < count; ++i) g_wanted = std::max(g_wanted, int(wanted[i]) + 1);
    return x;
}

PerformArg* adc_perform(PerformArg* w) {
    auto* x = perform_ptr<Adc>(w[1]);
    const int n = int(w[2]);
    const int count = x->count;
    if (x->header.disabled) return w + 3 + count;
    for (int i = 0; i < count; ++i) {
        float* out = perform_ptr<float>(w[3 + i]);
        const int c = x->channel[i];
        // A channel the runner does not fill is silence.
        if (c < g_input.channels && n <= g_input.length)
            std::memcpy(out, g_input.data.data() + size_t(c) * size_t(g_input.length), size_t(n) * sizeof(float));
        else
            std::fill(out, out + n, 0.f);
    }
    return w + 3 + count;
}

void adc_dsp(Adc* x, Signal** sp, int16_t*) {
    std::vector<PerformArg> args{to_perform_arg(x), PerformArg(sp[0]->length)};
    for (int i = 0; i < x->count; ++i) args.push_back(to_perform_arg(sp[i]->vec));
    dsp_addv(adc_perform, int32_t(args.size()), args.data());
}

void adc_assist(Adc* x, void*, int32_t which, int32_t index, char* text) {
    if (which != 2 || index < 0 || index >= x->count) return;
    char s[64];
    std::snprintf(s, sizeof s, "(signal) input channel %d", int(x->channel[index]) + 1);
    fill_assist(text, s);
}

// ---- record~ -------------------------------------------------------------

// What the control side asks of the chain, taken at the next block's start.
constexpr int64_t kNoCommand = -1;
constexpr int64_t kStop = -2;

struct Record {
    SignalHeader header;
    int32_t channels;                 // signal inlets
    std::atomic<Buffer*> table;       // bound on the control side; null: none
    std::atomic<int64_t> command;     // a frame to start from, kStop or kNoCommand
    std::atomic<int32_t> loop;
    Symbol* name;                     // control side
    // Chain side.
    int64_t position;                 // the next frame to write
    int32_t recording;
};
static_assert(std::is_standard_layout_v<Record> && offsetof(Record, header) == 0);
Class* g_recordClass = nullptr;

// The buffer~ bound to `name` now, or null with a console line.
Buffer* table_named(Symbol* name) {
    void* thing = name ? name->thing : nullptr;
    if (!thing || classname_of(thing) != gensym("buffer~")) {
        error("record~: no buffer~ %s", name ? name->name : "");
        return nullptr;
    }
    return static_cast<Buffer*>(thing);
}

Record* record_new(Symbol*, int32_t argc, Atom* argv) {
    if (argc < 1 || argv[0].type != T_SYM) {
        error("record~: needs the name of a buffer~");
        return nullptr;
    }
    int32_t channels = 1;
    if (argc >= 2) {
        double v = argv[1].type == T_INT ? double(argv[1].w.i) : argv[1].type == T_FLOAT ? double(argv[1].w.f) : 0;
        if (!(v >= 1 && v <= kMaxChannels && v == std::trunc(v))) {
            error("record~: CHANNELS is a whole number from 1 to %d", kMaxChannels);
            return nullptr;
        }
        channels = int32_t(v);
    }
    auto* x = static_cast<Record*>(newobject(g_recordClass));
    if (!x) return nullptr;
    z_dsp_setup(&x->header, channels);
    outlet_new(x, "signal");
    x->header.noInPlace = 1;
    x->channels = channels;
    x->name = argv[0].w.s;
    x->table.store(nullptr, std::memory_order_relaxed);
    x->command.store(kNoCommand, std::memory_order_relaxed);
    x->loop.store(0, std::memory_order_relaxed);
    return x;
}

// Holds the table's memory for one block, as a player does: the flag goes back as it was.
struct TableHold {
    Buffer* b;
    int32_t saved;
    explicit TableHold(Buffer* t) : b(t), saved(t ? t->inUse : 0) {
        if (b) b->inUse = 1;
    }
    ~TableHold() {
        if (b) b->inUse = saved;
    }
    TableHold(const TableHold&) = delete;
    TableHold& operator=(const TableHold&) = delete;
};

PerformArg* record_perform(PerformArg* w) {
    auto* x = perform_ptr<Record>(w[1]);
    const int n = int(w[2]);
    const int ch = x->channels;
    float* out = perform_ptr<float>(w[3 + ch]);
    if (x->header.disabled) return w + 4 + ch;
    const int64_t cmd = x->command.exchange(kNoCommand, std::memory_order_acq_rel);
    if (cmd == kStop) x->recording = 0;
    else if (cmd >= 0) {
        x->position = cmd;
        x->recording = 1;
    }
    Buffer* b = x->table.load(std::memory_order_acquire);
    TableHold hold(b && b->valid ? b : nullptr);
    const int64_t frames = hold.b ? int64_t(hold.b->frames) : 0;
    const bool loop = x->loop.load(std::memory_order_relaxed) != 0;
    // A start past the end writes nothing (nor does one into an empty table).
    if (x->recording && x->position >= frames) {
        if (loop && frames > 0) x->position %= frames;
        else
            x->recording = 0;
    }
    if (!x->recording) {
        std::fill(out, out + n, float(x->position));
        return w + 4 + ch;
    }
    const int width = hold.b->channels;
    const int used = std::min(ch, width);
    float* samples = hold.b->samples;
    // The inputs are read before the outlet is written: the host may give them the same vector.
    int64_t pos = x->position;
    bool on = true;
    for (int i = 0; i < n; ++i) {
        float held = float(pos);
        if (on) {
            float* frame = samples + size_t(pos) * size_t(width);
            for (int c = 0; c < used; ++c) frame[c] = perform_ptr<float>(w[3 + c])[i];
            if (++pos == frames) {
                if (loop) pos = 0;
                else
                    on = false;
            }
        }
        out[i] = held;
    }
    x->position = pos;
    x->recording = on ? 1 : 0;
    return w + 4 + ch;
}

void record_dsp(Record* x, Signal** sp, int16_t*) {
    if (!x->table.load(std::memory_order_relaxed)) x->table.store(table_named(x->name), std::memory_order_release);
    std::vector<PerformArg> args{to_perform_arg(x), PerformArg(sp[0]->length)};
    for (int i = 0; i <= x->channels; ++i) args.push_back(to_perform_arg(sp[i]->vec));
    dsp_addv(record_perform, int32_t(args.size()), args.data());
}

// `start`: from frame 0, as Pd's tabwrite~ (bang, start) and Max's record~
// (a number not 0) begin; `start FRAME` from that frame (tabwrite~'s start N).
void record_start(Record* x, Symbol*, int32_t argc, Atom* argv) {
    double from = 0;
    if (argc >= 1) {
        from = argv[0].type == T_INT ? double(argv[0].w.i) : argv[0].type == T_FLOAT ? double(argv[0].w.f) : -1;
        if (!(from >= 0) || !std::isfinite(from)) return error("record~: start takes a frame of 0 or more");
    }
    if (!x->table.load(std::memory_order_relaxed)) x->table.store(table_named(x->name), std::memory_order_release);
    x->command.store(int64_t(from), std::memory_order_release);
}

void record_bang(Record* x) { record_start(x, nullptr, 0, nullptr); }
void record_stop(Record* x) { x->command.store(kStop, std::memory_order_release); }

void record_int(Record* x, int32_t v) {
    if (x->header.inlet != 0) return;
    if (v != 0) record_bang(x);
    else
        record_stop(x);
}
void record_float(Record* x, double v) { record_int(x, to_int32(v)); }

void record_loop(Record* x, int32_t on) { x->loop.store(on != 0 ? 1 : 0, std::memory_order_relaxed); }

void record_set(Record* x, Symbol* name) {
    if (Buffer* b = table_named(name)) {
        x->name = name;
        x->table.store(b, std::memory_order_release);
    }
}

void record_assist(Record* x, void*, int32_t which, int32_t index, char* text) {
    const char* s = nullptr;
    if (which == 1 && index == 0) s = "(signal) to record; start [FRAME], stop, 1/0, loop 0/1, set NAME";
    if (which == 1 && index > 0 && index < x->channels) s = "(signal) to record into the next channel";
    if (which == 2 && index == 0) s = "(signal) the frame being written";
    fill_assist(text, s);
}

}  // namespace

int builtin_adc_main() {
    setup<&adc_new, &z_dsp_free>(&g_adcClass, sizeof(Adc), {T_ANY});
    addmess<&adc_dsp>("dsp", {T_PRIVATE});
    addmess<&adc_assist>("assist", {T_PRIVATE});
    z_add_signalmethod();
    return 0;
}

int builtin_record_main() {
    setup<&record_new, &z_dsp_free>(&g_recordClass, sizeof(Record), {T_ANY});
    addmess<&record_dsp>("dsp", {T_PRIVATE});
    addbang<&record_bang>();
    addint<&record_int>();
    addfloat<&record_float>();
    addmess<&record_start>("start", {T_ANY});
    addmess<&record_stop>("stop", {});
    addmess<&record_loop>("loop", {T_INT});
    addmess<&record_set>("set", {T_SYM});
    addmess<&record_assist>("assist", {T_PRIVATE});
    z_add_signalmethod();
    return 0;
}

void input_reset() {
    g_wanted = 0;
    at_block_boundary([] { g_input.channels = 0; });
}

}  // namespace host

namespace rt {

void set_input_channels(int channels) {
    channels = std::clamp(channels, 0, host::kMaxChannels);
    const int length = block_size();
    std::vector<float> data(size_t(channels) * size_t(length), 0.f);
    host::at_block_boundary([&] {
        host::g_input.data.swap(data);
        host::g_input.channels = channels;
        host::g_input.length = length;
    });
}

int input_channels() { return host::g_input.channels; }
int input_channels_wanted() { return host::g_wanted; }

float* input_block(int channel) {
    auto& in = host::g_input;
    if (channel < 0 || channel >= in.channels) return nullptr;
    return in.data.data() + size_t(channel) * size_t(in.length);
}

}  // namespace rt
}  // namespace mx
