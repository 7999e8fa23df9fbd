// The host's `buffer~`: a Sample table bound by name through its Symbol's
// value slot. Its sample memory changes only between two blocks, and memory
// that may still be read (its in-use flag raised) is kept, never freed.
#include <sndfile.h>

#include <climits>
#include <cstring>

#include "internal.h"

namespace mx {
namespace host {
namespace {

struct Store {
    Symbol* name = nullptr;
    std::unique_ptr<float[]> data;
    std::vector<std::unique_ptr<float[]>> retired;
};

Class* g_bufferClass = nullptr;

Store* store_of(const Buffer* b) {
    ObjectHost* h = host_of(b);
    if (!h || h->cls != g_bufferClass) return nullptr;
    return static_cast<Store*>(h->builtin.get());
}

// Puts new memory in place between blocks; the old memory is freed at once
// unless a reader still holds the table, in which case it is kept.
void install(Buffer* b, Store* s, std::unique_ptr<float[]> data, int32_t frames, int32_t channels, float sr) {
    std::unique_ptr<float[]> old;
    bool held = false;
    at_block_boundary([&] {
        old = std::move(s->data);
        s->data = std::move(data);
        b->samples = s->data.get();
        b->frames = frames;
        b->channels = channels;
        b->sampleRate = sr;
        b->framesPerMs = sr * 0.001f;
        b->valid = 1;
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
    b->framesPerMs = 44.1f;
    host_of(b)->builtin = s;
    if (name) name->thing = b;
    return b;
}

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
    if (s->name && s->name->thing == b) s->name->thing = nullptr;
    std::unique_ptr<float[]> old;
    bool held = false;
    at_block_boundary([&] {
        b->valid = 0;
        b->frames = 0;
        held = b->inUse != 0;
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
    for (auto& [serial, h] : state().objects)
        if (h->cls == g_bufferClass && state().live.count(h->obj))
            if (auto* s = static_cast<Store*>(h->builtin.get()); s && reinterpret_cast<Buffer*>(h->obj)->inUse == 0)
                s->retired.clear();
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

bool buffer_load(Buffer* b, const std::string& path, std::string* why) {
    host::Store* s = host::store_of(b);
    if (!s) {
        if (why) *why = "not a buffer~";
        return false;
    }
    SF_INFO info;
    std::memset(&info, 0, sizeof info);
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) {
        if (why) *why = "cannot read " + path + ": " + sf_strerror(nullptr);
        return false;
    }
    if (info.channels < 1 || info.samplerate < 1 || info.frames < 0 ||
        info.frames > INT32_MAX / std::max(info.channels, 1)) {
        sf_close(f);
        if (why) *why = path + ": too long or without channels";
        return false;
    }
    size_t n = size_t(info.frames) * size_t(info.channels);
    auto data = std::make_unique<float[]>(std::max<size_t>(n, 1));
    sf_count_t got = sf_readf_float(f, data.get(), info.frames);
    sf_close(f);
    if (got < 0) got = 0;
    host::install(b, s, std::move(data), int32_t(got), info.channels, float(info.samplerate));
    return true;
}

void buffer_set(Buffer* b, int channels, float sampleRate, const std::vector<float>& data) {
    host::Store* s = host::store_of(b);
    if (!s || channels < 1) return;
    size_t frames = std::min<size_t>(data.size() / size_t(channels), INT32_MAX / size_t(channels));
    auto mem = std::make_unique<float[]>(std::max<size_t>(frames * size_t(channels), 1));
    std::copy(data.begin(), data.begin() + long(frames * size_t(channels)), mem.get());
    host::install(b, s, std::move(mem), int32_t(frames), channels, sampleRate);
}

}  // namespace rt
}  // namespace mx
