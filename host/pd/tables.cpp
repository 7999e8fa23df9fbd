// Symbols and tables: Pd's symbol behind each of ours, and the Pd array a
// name stands for, bound to the name's Buffer record at "dsp", on messages
// and, once the name's binding has changed, before a block; and the `; mote
// tablerate` setting.
#include <cmath>

#include "internal.h"

namespace mx {

Symbol* from_pd(t_symbol* s) {
    auto& a = A();
    auto it = a.symbols.find(s);
    if (it != a.symbols.end()) return &it->second->sym;
    auto* e = new SymbolEntry{Symbol{s->s_name, nullptr}, s, nullptr, false, 0.0f, nullptr, nullptr};
    a.symbols.emplace(s, e);
    return &e->sym;
}

t_symbol* to_pd(Symbol* s) { return s ? entry_of(s)->pd : &s_; }

namespace {

// The array a name stands for now: what the name is bound to when that is one
// array (the usual case, no search), else the one array among its bindings.
t_garray* array_named(t_symbol* s) {
    t_pd* bound = s->s_thing;
    if (bound && *bound == garray_class) return reinterpret_cast<t_garray*>(bound);
    return reinterpret_cast<t_garray*>(pd_findbyclass(s, garray_class));
}
}  // namespace

// Binds a name's record to the Pd array of that name as it is now: its words
// read in place, its length, the rate. The record never goes away, so a player
// that holds it finds its valid flag at 0 while no array bears the name. The
// array is marked as used by the chain, so that Pd recompiles the chain when
// it is resized (and the records are bound again at "dsp"). Before each block
// (`atBlock`) the record is only brought up to date, and never made, and only
// once the name's binding has changed: Pd recompiles on the resize of an
// array in use and on the deletion of the object that holds one, but not
// when an array is renamed (`; NAME rename OTHER`), so the name's binding is
// what tells. An array that takes the name so is marked as used as well: its
// resize must recompile too.
void refresh_table(SymbolEntry* e, bool atBlock) {
    Buffer* t = e->table;
    if (atBlock && (!t || e->pd->s_thing == e->refreshed)) return;
    e->refreshed = e->pd->s_thing;
    // A name bound to several things is searched (and any "multiply defined"
    // warning printed) at "dsp" and on messages, and before a block only
    // once its bindings have changed.
    t_pd* bound = e->pd->s_thing;
    const bool one = bound && *bound == garray_class;
    if (atBlock && bound && !one && bound == e->searched) return;
    if (!one) e->searched = bound;
    t_garray* array = array_named(e->pd);
    int frames = 0;
    t_word* words = nullptr;
    if (array && !garray_getfloatwords(array, &frames, &words)) {
        if (!atBlock) pd_error(nullptr, "mote: array %s holds no floats", e->pd->s_name);
        array = nullptr;
    }
    if (!array) {
        if (t) {
            t->valid = 0;
            t->samples = nullptr;
            t->frames = 0;
            if (e->sym.thing == t) e->sym.thing = nullptr;
        }
        return;
    }
    if (!t) {
        t = new Buffer{};
        t->obj.cls = &A().bufferClass;
        e->table = t;
        A().tables.insert(t);
    }
    garray_usedindsp(array);
    t->samples = &words[0].w_float;
    t->frames = frames;
    t->channels = 1;
    t->sampleRate = e->tableRate > 0.0f ? e->tableRate : float(::sys_getsr());
    t->framesPerMs = float(double(t->sampleRate) * 0.001);
    t->valid = 1;
    if (!e->sym.thing) e->sym.thing = t;
}

void watch(SymbolEntry* e) {
    if (!e->watched) {
        e->watched = true;
        A().watched.push_back(e);
    }
    refresh_table(e);
}

void refresh_watched() {
    for (SymbolEntry* e : A().watched) refresh_table(e);
}

// The first player of a block finds its names' bindings as they are now
// (refreshed_for_block in internal.h).
void refresh_tables_at_block(double now) {
    auto& a = A();
    gLastBlockRefresh = now;
    for (SymbolEntry* e : a.watched) refresh_table(e, true);
}

// ---- the "mote" receiver: settings of the host, sent as `; mote ...` ----------

// tablerate NAME [HZ]: the sample rate of the array NAME as the players read
// it; without HZ (or 0) Pd's running rate again.
void receiver_tablerate(t_pd*, t_symbol* name, t_floatarg hz) {
    if (!(hz >= 0.0f) || !std::isfinite(hz)) {
        pd_error(nullptr, "mote: tablerate of %s must be 0 or more hertz", name->s_name);
        return;
    }
    SymbolEntry* e = entry_of(from_pd(name));
    e->tableRate = float(hz);
    watch(e);
}

// ---- symbols ---------------------------------------------------------------------

Symbol* gensym(const char* name) { return from_pd(::gensym(name ? name : "")); }

Symbol* object_classname(const void* thing) {
    if (!thing) return nullptr;
    auto& a = A();
    if (a.tables.count(thing)) return a.bufferClass.name;
    auto it = a.live.find(thing);
    return it != a.live.end() ? it->second->impl->cls->name : nullptr;
}

}  // namespace mx
