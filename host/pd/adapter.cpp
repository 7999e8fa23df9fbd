// libmote-pd.so: the host interface of mote/host.h on Pure Data's API, so the
// plug-ins' own sources build as Pd externals. One library in the process
// holds what crosses classes (the symbol table with its value slots, the
// tables, the defer queue), as libmote-host.so does for the stand-in.
//
// Pd runs messages, clocks and the signal chain on one thread, so nothing
// here is locked; each mapping is described in the README ("mote in Pure Data").
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "host/delivery.h"
#include "mote/host.h"

extern "C" {
#include <m_pd.h>
#include <m_imp.h>
#include <g_canvas.h>
}

static_assert(std::is_same_v<mx::PerformArg, t_int>, "perform arguments are Pd's pointer-size integers");
static_assert(std::is_same_v<mx::Perform, t_perfroutine>, "a perform routine is Pd's own kind");
static_assert(sizeof(t_float) == sizeof(float), "mote reads tables of 32-bit floats");
static_assert(offsetof(t_word, w_float) == 0 && sizeof(t_word) % sizeof(float) == 0);
static_assert(mx::kTableStride == int32_t(sizeof(t_word) / sizeof(t_float)),
              "plug-ins for Pd are built with MOTE_TABLE_STRIDE set to the width of Pd's t_word");

namespace mx {

// ---- what the adapter keeps behind the records -------------------------------

struct Class {
    t_class* pd = nullptr;
    Symbol* name = nullptr;
    Constructor ctor;
    VoidThunk dtor = nullptr;
    size_t size = 0;
    std::vector<Type> args;
    std::vector<MethodEntry> methods;
    std::map<int32_t, Method> inx;
    bool signal = false;
    const MethodEntry* find(Symbol* sel, bool includePrivate = false) const {
        return delivery::find(methods, sel, includePrivate);
    }
};

enum class InletKind : uint8_t { Absent, Own, Signal, Int, Proxy };

struct Outlet {
    ObjectHost* owner;
    bool signal;
    t_outlet* pd;  // made once the constructor returns, left to right
};

// A Pd inlet of its own for an `intin` or a proxy: t_pd first, as Pd requires.
struct Proxy {
    t_pd pd;
    ObjectHost* owner;
    int32_t number;
    int32_t* slot;
    t_inlet* inlet;
    InletKind kind;
};

struct Clock {
    t_clock* pd;
    ObjectHost* owner;
    Object* x;
    VoidThunk routine;
};

struct Impl;

// The Pd object: Pd's header first, then Pd's scalar for the left inlet
// while no signal is connected (always 0: numbers there go to the object
// alone, never into the signal) and the adapter's side.
struct ObjectHost {
    t_object pd;
    t_float mainScalar;
    Impl* impl;
};

struct Impl {
    Object* rec = nullptr;
    Class* cls = nullptr;
    t_glist* canvas = nullptr;
    int32_t signalInlets = 0;
    bool dspSetup = false;
    bool constructed = false;
    std::vector<InletKind> inlets;  // Pd's inlets, left to right
    std::vector<std::unique_ptr<Outlet>> outlets;  // in the order they were made
    std::vector<Outlet*> ordered;                  // left to right
    std::vector<Proxy*> proxies;
    std::vector<Clock*> clocks;
    int32_t currentInlet = 0;
    // the signal chain, rebuilt at each "dsp"
    std::vector<Signal> signals;
    std::vector<Signal*> sp;
    std::vector<int16_t> connected;
    struct Scalar {
        t_float* pd;    // Pd's number for the inlet
        t_float last;   // the last one handed on, or kNoNumber
    };
    std::vector<Scalar> scalars;  // inlets 1..
    // An unconnected input's own vector: what Pd would copy into its vector
    // each block (the number handed on, or zeros before any), written only
    // when the number changes. Inlet k's is owned[k], empty while connected.
    std::vector<std::vector<float>> owned;
    struct Copy {
        t_sample* from;
        std::vector<float> to;
    };
    std::vector<Copy> copies;  // connected inputs that share an output's vector
    int blockLength = 0;
};

namespace {

// What Pd's scalar of a right signal inlet holds until a number arrives: a
// NaN of a pattern that no Pd arithmetic makes, so any first number, 0
// included, differs from it and is handed on.
const t_float kNoNumber = std::bit_cast<t_float>(uint32_t(0x7fc0beefu));

bool same_bits(t_float a, t_float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Pd's method pointers are untyped; a handler is called back at its own type.
template <class To, class From>
To pd_fn(From f) {
    return reinterpret_cast<To>(reinterpret_cast<void (*)()>(f));
}

// ---- symbols and tables ------------------------------------------------------

// Pd's symbol behind each of ours, the table that its name may stand for and
// whether a granular player has been given the name.
struct SymbolEntry {
    Symbol sym;
    t_symbol* pd;
    Buffer* table;
    bool watched;
    float tableRate;    // 0: Pd's running rate
    t_pd* searched;     // the name's binding when it was last searched
    t_pd* refreshed;    // the name's binding when the record was last brought up to date
};
static_assert(std::is_standard_layout_v<SymbolEntry> && offsetof(SymbolEntry, sym) == 0);

struct Adapter {
    std::unordered_map<t_symbol*, SymbolEntry*> symbols;
    std::vector<SymbolEntry*> watched;
    std::unordered_map<std::string, Class*> classes;
    std::unordered_set<const void*> tables;
    std::unordered_map<const void*, ObjectHost*> live;  // record -> object
    Class* settingUp = nullptr;
    const char* loadingName = nullptr;
    ObjectHost* constructing = nullptr;
    ObjectHost* current = nullptr;  // whose message, clock or "dsp" runs: errors point at it
    Class bufferClass;
    t_class* proxyClass = nullptr;
    t_class* receiverClass = nullptr;
    t_pd* receiver = nullptr;
    // defer: a fixed ring drained by a clock, which Pd runs before the next block
    struct Deferred {
        Object* x;
        VoidThunk routine;
    };
    static constexpr size_t kDeferSize = 1024;
    Deferred deferred[kDeferSize];
    size_t deferHead = 0, deferCount = 0, deferDropped = 0;
    t_clock* deferClock = nullptr;
    double lastBlockRefresh = -1.0;
};

Adapter& A() {
    static Adapter* a = new Adapter;  // lives as long as Pd
    return *a;
}

SymbolEntry* entry_of(Symbol* s) { return reinterpret_cast<SymbolEntry*>(s); }

Symbol* from_pd(t_symbol* s) {
    auto& a = A();
    auto it = a.symbols.find(s);
    if (it != a.symbols.end()) return &it->second->sym;
    auto* e = new SymbolEntry{Symbol{s->s_name, nullptr}, s, nullptr, false, 0.0f, nullptr, nullptr};
    a.symbols.emplace(s, e);
    return &e->sym;
}

t_symbol* to_pd(Symbol* s) { return s ? entry_of(s)->pd : &s_; }

// The array a name stands for now: what the name is bound to when that is one
// array (the usual case, no search), else the one array among its bindings.
t_garray* array_named(t_symbol* s) {
    t_pd* bound = s->s_thing;
    if (bound && *bound == garray_class) return reinterpret_cast<t_garray*>(bound);
    return reinterpret_cast<t_garray*>(pd_findbyclass(s, garray_class));
}

// Binds a name's record to the Pd array of that name as it is now: its words
// read in place, its length, the rate. The record never goes away, so a player
// that holds it finds its valid flag at 0 while no array bears the name. At
// "dsp" and on messages the array is also marked as used by the chain, so a
// resize recompiles it; before each block (`atBlock`) the record is only
// brought up to date, and never made, and only once the name's binding has
// changed (an array deleted, made or renamed since: the resize of an array
// in use, and the deletion of one, recompile the chain as well).
void refresh_table(SymbolEntry* e, bool atBlock = false) {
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
    if (!atBlock) garray_usedindsp(array);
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

// Once per block, before the first player's: an array deleted or made anew
// since the last block is what the players read now. Pd runs messages
// between blocks, never during one, so this is all it takes. Each player
// pays one comparison of Pd's logical time; the first of a block, a
// comparison of each watched name's binding.
void refresh_at_block() {
    auto& a = A();
    const double now = pd_this->pd_systime;  // clock_getlogicaltime(), without the call
    if (now == a.lastBlockRefresh) return;
    a.lastBlockRefresh = now;
    for (SymbolEntry* e : a.watched) refresh_table(e, true);
}

// ---- atoms -----------------------------------------------------------------

// Pd has no int atom: a number arrives as a float and goes out as a float.
// Among the atoms of a list, a message's arguments or creation arguments, a
// whole number within the int range arrives as an int, as a Max-style number
// box would have sent it (so `Kgather 50` takes its timeout).
bool whole(t_float f) { return f == std::trunc(f) && f >= -2147483648.0f && f < 2147483648.0f; }

Atom to_mx(const t_atom& a, bool watchSymbols, bool wholeAsInt = true) {
    Atom r{};
    if (a.a_type == A_FLOAT && wholeAsInt && whole(a.a_w.w_float)) {
        r.type = T_INT;
        r.w.i = int32_t(a.a_w.w_float);
    } else if (a.a_type == A_FLOAT) {
        r.type = T_FLOAT;
        r.w.f = float(a.a_w.w_float);
    } else if (a.a_type == A_SYMBOL) {
        r.type = T_SYM;
        r.w.s = from_pd(a.a_w.w_symbol);
        if (watchSymbols) watch(entry_of(r.w.s));
    } else {
        r.type = T_SYM;
        r.w.s = from_pd(::gensym("pointer"));
    }
    return r;
}

t_atom to_pd_atom(const Atom& a) {
    t_atom r;
    switch (a.type) {
        case T_INT: SETFLOAT(&r, t_float(a.w.i)); break;
        case T_FLOAT: SETFLOAT(&r, a.w.f); break;
        case T_SYM: SETSYMBOL(&r, to_pd(a.w.s)); break;
        default: SETSYMBOL(&r, &s_); break;
    }
    return r;
}

// ---- the object being served ---------------------------------------------------

struct Serving {
    ObjectHost* saved;
    explicit Serving(ObjectHost* b) : saved(A().current) { A().current = b; }
    ~Serving() { A().current = saved; }
};

ObjectHost* box_of(const void* x) {
    if (!x) return nullptr;
    auto& a = A();
    auto it = a.live.find(x);
    if (it != a.live.end()) return it->second;
    if (a.constructing && a.constructing->impl->rec == x) return a.constructing;
    return nullptr;
}

ObjectHost* checked(const void* x, const char* op) {
    ObjectHost* b = box_of(x);
    if (!b) pd_error(nullptr, "mote: %s: not an object of this host", op);
    return b;
}

const char* class_name(const ObjectHost* b) { return b->impl->cls->name->name; }

// ---- message delivery (the same rules as the stand-in) -------------------------

Symbol* sel_of(const char* s) { return from_pd(::gensym(s)); }

// The handler a patcher expects (delivery::find_handler), as in the stand-in.
void dispatch(ObjectHost* b, Symbol* sel, int argc, Atom* argv) {
    const Class* c = b->impl->cls;
    const delivery::Selectors named{sel_of("int"), sel_of("float"), sel_of("list"), sel_of("anything")};
    const MethodEntry* m = delivery::find_handler([c](Symbol* name) { return c->find(name); }, named, sel, argc, argv);
    if (!m) {
        pd_error(b, "%s: no method for \"%s\"", class_name(b), sel->name);
        return;
    }
    if (!delivery::call(b->impl->rec, *m, sel, argc, argv))
        pd_error(b, "%s: bad arguments for message \"%s\"", class_name(b), sel->name);
}

void deliver_mx(ObjectHost* b, int inlet, Symbol* sel, int argc, Atom* argv) {
    Impl& im = *b->impl;
    if (inlet < 0 || size_t(inlet) >= im.inlets.size() || im.inlets[size_t(inlet)] == InletKind::Absent) {
        pd_error(b, "%s: no inlet %d", class_name(b), inlet);
        return;
    }
    Serving serving(b);
    auto* hdr = im.dspSetup ? reinterpret_cast<SignalHeader*>(im.rec) : nullptr;
    const int32_t savedInlet = im.currentInlet;
    const int32_t savedHeader = hdr ? hdr->inlet : 0;
    const void* rec = im.rec;
    im.currentInlet = inlet;
    switch (im.inlets[size_t(inlet)]) {
        case InletKind::Own:
        case InletKind::Signal:
            if (hdr) hdr->inlet = inlet;
            dispatch(b, sel, argc, argv);
            break;
        case InletKind::Int: {
            auto it = im.cls->inx.find(inlet);
            const bool number = argc >= 1 && delivery::is_number(argv[0]) &&
                                (sel == sel_of("int") || sel == sel_of("float") || sel == sel_of("list"));
            if (it == im.cls->inx.end() || !number) {
                pd_error(b, "%s: inlet %d takes only numbers", class_name(b), inlet);
                break;
            }
            it->second.fn.i(im.rec, argv[0].type == T_INT ? argv[0].w.i : delivery::to_int32(argv[0].w.f));
            break;
        }
        case InletKind::Proxy:
            for (Proxy* p : im.proxies)
                if (p->number == inlet && p->slot) *p->slot = inlet;
            dispatch(b, sel, argc, argv);
            break;
        default: break;
    }
    // The object may be gone: a message it sent may have deleted it.
    if (A().live.count(rec)) {
        im.currentInlet = savedInlet;
        if (hdr) hdr->inlet = savedHeader;
    }
}

// A "float" stays a float, for the float handler; only lists and messages
// with arguments take whole numbers as ints.
void deliver(ObjectHost* b, int inlet, t_symbol* s, int argc, t_atom* argv) {
    const bool watchSymbols = b->impl->cls->signal;
    const bool wholeAsInt = s != &s_float;
    std::vector<Atom> big;
    Atom small[64];
    const int n = argc < 0 ? 0 : argc;
    Atom* a = small;
    if (n > int(std::size(small))) {
        big.resize(size_t(n));
        a = big.data();
    }
    for (int i = 0; i < n; ++i) a[i] = to_mx(argv[i], watchSymbols, wholeAsInt);
    deliver_mx(b, inlet, from_pd(s), n, a);
}

// ---- Pd's side of an object ---------------------------------------------------

void box_bang(ObjectHost* b) { deliver(b, 0, &s_bang, 0, nullptr); }

// The number goes to the object only: Pd's scalar for the left inlet stays 0,
// so a left signal inlet without a cord reads zeros, as in the stand-in.
void box_float(ObjectHost* b, t_float f) {
    t_atom a;
    SETFLOAT(&a, f);
    deliver(b, 0, &s_float, 1, &a);
}

void box_symbol(ObjectHost* b, t_symbol* s) {
    t_atom a;
    SETSYMBOL(&a, s);
    deliver(b, 0, &s_symbol, 1, &a);
}

void box_list(ObjectHost* b, t_symbol*, int argc, t_atom* argv) { deliver(b, 0, &s_list, argc, argv); }

void box_anything(ObjectHost* b, t_symbol* s, int argc, t_atom* argv) { deliver(b, 0, s, argc, argv); }

void proxy_bang(Proxy* p) { deliver(p->owner, p->number, &s_bang, 0, nullptr); }
void proxy_float(Proxy* p, t_float f) {
    t_atom a;
    SETFLOAT(&a, f);
    deliver(p->owner, p->number, &s_float, 1, &a);
}
void proxy_symbol(Proxy* p, t_symbol* s) {
    t_atom a;
    SETSYMBOL(&a, s);
    deliver(p->owner, p->number, &s_symbol, 1, &a);
}
void proxy_list(Proxy* p, t_symbol*, int argc, t_atom* argv) { deliver(p->owner, p->number, &s_list, argc, argv); }
void proxy_anything(Proxy* p, t_symbol* s, int argc, t_atom* argv) { deliver(p->owner, p->number, s, argc, argv); }

// Creation arguments as the class's type codes declare them (as in the stand-in).
bool convert_args(const Class* c, int argc, const t_atom* argv, std::vector<Atom>& out) {
    std::vector<Atom> given;
    for (int i = 0; i < argc; ++i) given.push_back(to_mx(argv[i], c->signal));
    std::string why;
    if (delivery::convert_args(c->args, c->name->name, given, out, &why)) return true;
    pd_error(nullptr, "%s", why.c_str());
    return false;
}

void forget_defers(const Object* x);

void release(ObjectHost* b) {
    Impl* im = b->impl;
    if (!im) return;
    auto& a = A();
    for (Clock* c : im->clocks) {
        ::clock_free(c->pd);
        delete c;
    }
    for (Proxy* p : im->proxies) pd_free(&p->pd);
    if (im->rec) {
        forget_defers(im->rec);
        a.live.erase(im->rec);
        std::free(im->rec);
    }
    delete im;
    b->impl = nullptr;
}

// Pd calls the constructor with the name as typed: [mote/spill] (the
// library's folder, then the class) as well as [spill].
void* box_new(t_symbol* s, int argc, t_atom* argv) {
    auto& a = A();
    const char* slash = std::strrchr(s->s_name, '/');
    auto it = a.classes.find(slash ? slash + 1 : s->s_name);
    if (it == a.classes.end()) return nullptr;
    Class* c = it->second;
    std::vector<Atom> args;
    if (!convert_args(c, argc, argv, args)) return nullptr;
    auto* b = reinterpret_cast<ObjectHost*>(pd_new(c->pd));
    b->impl = new Impl;
    b->impl->cls = c;
    b->impl->canvas = canvas_getcurrent();
    b->impl->inlets.push_back(InletKind::Own);
    ObjectHost* outer = a.constructing;
    a.constructing = b;
    Object* x = nullptr;
    {
        Serving serving(b);
        switch (c->ctor.sig) {
            case NewSig::Void: x = c->ctor.fn.v(); break;
            case NewSig::Int: x = c->ctor.fn.i(args[0].w.i); break;
            case NewSig::Float: x = c->ctor.fn.f(double(args[0].w.f)); break;
            case NewSig::SymSym: x = c->ctor.fn.ss(args[0].w.s, args[1].w.s); break;
            case NewSig::Any: x = c->ctor.fn.a(c->name, int32_t(args.size()), args.data()); break;
            default: break;
        }
    }
    a.constructing = outer;
    Impl& im = *b->impl;
    if (!x || x != im.rec) {
        release(b);
        pd_free(&b->pd.ob_pd);
        return nullptr;
    }
    // A new outlet stands left of the earlier ones: Pd makes them left to right.
    for (auto o = im.outlets.rbegin(); o != im.outlets.rend(); ++o) {
        (*o)->pd = ::outlet_new(&b->pd, (*o)->signal ? &s_signal : nullptr);
        im.ordered.push_back(o->get());
    }
    im.constructed = true;
    a.live[im.rec] = b;
    return b;
}

void box_free(ObjectHost* b) {
    if (!b->impl) return;
    Serving serving(b);
    if (b->impl->cls->dtor && b->impl->rec) b->impl->cls->dtor(b->impl->rec);
    release(b);
}

// ---- signals -----------------------------------------------------------------

// The numbers at the inlets right of the left one: Pd keeps them as the value
// of an unconnected signal inlet; each new one goes to the object's number
// handler before the block, as it would have on arrival (the first one
// included: the scalar starts as kNoNumber), and into the unconnected
// inlet's own vector, which reads zeros until the first. Then the connected
// inputs that share an output's vector are copied, so no output is an input.
t_int* before_block(t_int* w) {
    auto* b = reinterpret_cast<ObjectHost*>(w[1]);
    Impl& im = *b->impl;
    refresh_at_block();
    Impl::Scalar* const scalars = im.scalars.data();
    const size_t count = im.scalars.size();
    for (size_t k = 0; k < count; ++k) {
        const t_float v = *scalars[k].pd;
        if (same_bits(v, scalars[k].last)) continue;
        scalars[k].last = v;
        t_atom a;
        SETFLOAT(&a, v);
        const void* rec = im.rec;
        deliver(b, int(k) + 1, &s_float, 1, &a);
        if (!A().live.count(rec)) return w + 2;  // a message it sent deleted it
        if (k + 1 < im.owned.size()) std::fill(im.owned[k + 1].begin(), im.owned[k + 1].end(), v);
    }
    if (!im.copies.empty())
        for (auto& c : im.copies) std::memcpy(c.to.data(), c.from, sizeof(float) * size_t(im.blockLength));
    return w + 2;
}

// How many cords from signal outlets reach Pd inlet `inlet` of b.
int16_t cords_into(ObjectHost* b, int inlet) {
    if (!b->impl->canvas) return 0;
    t_linetraverser t;
    linetraverser_start(&t, b->impl->canvas);
    int n = 0;
    while (linetraverser_next(&t))
        if (t.tr_ob2 == &b->pd && t.tr_inno == inlet && obj_issignaloutlet(t.tr_ob, t.tr_outno)) ++n;
    return int16_t(std::min(n, 32767));
}

// How many cords leave b's Pd outlet `outlet` for signal inlets.
int16_t cords_from(ObjectHost* b, int outlet) {
    t_outlet* op = nullptr;
    int n = 0;
    for (t_outconnect* oc = obj_starttraverseoutlet(&b->pd, &op, outlet); oc;) {
        t_object* to = nullptr;
        t_inlet* ip = nullptr;
        int which = 0;
        oc = obj_nexttraverseoutlet(oc, &to, &ip, &which);
        if (to && obj_issignalinlet(to, which)) ++n;
    }
    return int16_t(std::min(n, 32767));
}

const MethodEntry* dsp_method(const Class* c) {
    const MethodEntry* m = c->find(from_pd(::gensym("dsp")), true);
    return m && m->method.sig == Sig::Dsp ? m : nullptr;
}

void box_dsp(ObjectHost* b, t_signal** sig) {
    Impl& im = *b->impl;
    const MethodEntry* m = dsp_method(im.cls);
    if (!m || !im.dspSetup) return;
    Serving serving(b);
    refresh_watched();
    const int ins = obj_nsiginlets(&b->pd);
    const int outs = obj_nsigoutlets(&b->pd);
    const int total = ins + outs;
    im.signals.assign(size_t(total), Signal{});
    im.sp.assign(size_t(total) + 1, nullptr);
    im.connected.assign(size_t(total), 0);
    im.copies.clear();
    im.blockLength = total > 0 ? sig[0]->s_n : 0;
    for (int i = 0; i < total; ++i) {
        im.signals[size_t(i)] = Signal{sig[i]->s_n, sig[i]->s_vec, float(sig[i]->s_sr)};
        im.sp[size_t(i)] = &im.signals[size_t(i)];
    }
    for (int i = 0; i < ins; ++i) im.connected[size_t(i)] = cords_into(b, i);
    int j = 0;
    for (int k = 0; k < obj_noutlets(&b->pd); ++k)
        if (obj_issignaloutlet(&b->pd, k)) im.connected[size_t(ins + j++)] = cords_from(b, k);
    // Pd copies an unconnected inlet's number into its vector every block;
    // the object reads its own copy instead, written when the number changes
    // (so it never shares an output's vector either). The left inlet's number stays 0.
    im.owned.assign(size_t(ins), {});
    for (int i = 0; i < ins; ++i) {
        if (im.connected[size_t(i)]) continue;
        const t_float last = i >= 1 && size_t(i) <= im.scalars.size() ? im.scalars[size_t(i) - 1].last : 0.0f;
        im.owned[size_t(i)].assign(size_t(sig[i]->s_n), same_bits(last, kNoNumber) ? 0.0f : last);
        im.signals[size_t(i)].vec = im.owned[size_t(i)].data();
    }
    const auto* hdr = reinterpret_cast<const SignalHeader*>(im.rec);
    if (hdr->noInPlace)
        for (int i = 0; i < ins; ++i)
            for (int o = ins; o < total && im.connected[size_t(i)]; ++o)
                if (sig[i]->s_vec == sig[o]->s_vec) {
                    im.copies.push_back(Impl::Copy{sig[i]->s_vec, std::vector<float>(size_t(sig[i]->s_n))});
                    im.signals[size_t(i)].vec = im.copies.back().to.data();
                    break;
                }
    ::dsp_add(before_block, 1, reinterpret_cast<t_int>(b));
    m->method.fn.d(im.rec, im.sp.data(), im.connected.data());
}

// ---- defer ---------------------------------------------------------------------

void drain_defers(void*) {
    auto& a = A();
    size_t n = a.deferCount;  // what arrives while these run waits for the next pass
    while (n-- > 0 && a.deferCount > 0) {
        Adapter::Deferred d = a.deferred[a.deferHead];
        a.deferHead = (a.deferHead + 1) % Adapter::kDeferSize;
        --a.deferCount;
        if (!d.x) continue;
        ObjectHost* b = box_of(d.x);
        Serving serving(b);
        d.routine(d.x);
    }
    if (a.deferDropped) {
        pd_error(nullptr, "mote: %zu deferred routines were dropped: the queue was full", a.deferDropped);
        a.deferDropped = 0;
    }
}

void forget_defers(const Object* x) {
    auto& a = A();
    for (size_t i = 0; i < a.deferCount; ++i) {
        auto& d = a.deferred[(a.deferHead + i) % Adapter::kDeferSize];
        if (d.x == x) d.x = nullptr;
    }
}

void clock_tick(Clock* c) {
    Serving serving(c->owner);
    c->routine(c->x);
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

void ensure_adapter() {
    auto& a = A();
    if (a.proxyClass) return;
    a.bufferClass.name = from_pd(::gensym("buffer~"));
    a.proxyClass = class_new(::gensym("mote inlet"), nullptr, nullptr, sizeof(Proxy), CLASS_PD, A_NULL);
    class_addbang(a.proxyClass, pd_fn<t_method>(proxy_bang));
    class_doaddfloat(a.proxyClass, pd_fn<t_method>(proxy_float));
    class_addsymbol(a.proxyClass, pd_fn<t_method>(proxy_symbol));
    class_addlist(a.proxyClass, pd_fn<t_method>(proxy_list));
    class_addanything(a.proxyClass, pd_fn<t_method>(proxy_anything));
    a.receiverClass = class_new(::gensym("mote"), nullptr, nullptr, sizeof(t_pd), CLASS_PD, A_NULL);
    class_addmethod(a.receiverClass, pd_fn<t_method>(receiver_tablerate), ::gensym("tablerate"), A_SYMBOL,
                    A_DEFFLOAT, A_NULL);
    a.receiver = pd_new(a.receiverClass);
    pd_bind(a.receiver, ::gensym("mote"));
    a.deferClock = ::clock_new(nullptr, pd_fn<t_method>(drain_defers));
}

// Pd's methods of a class whose `main` has returned: every message goes
// through the delivery above; a signal class also gets "dsp".
void finish_class(Class* c) {
    t_class* pc = c->pd;
    class_addbang(pc, pd_fn<t_method>(box_bang));
    class_doaddfloat(pc, pd_fn<t_method>(box_float));
    class_addsymbol(pc, pd_fn<t_method>(box_symbol));
    class_addlist(pc, pd_fn<t_method>(box_list));
    class_addanything(pc, pd_fn<t_method>(box_anything));
    if (dsp_method(c)) class_addmethod(pc, pd_fn<t_method>(box_dsp), ::gensym("dsp"), A_CANT, A_NULL);
}

}  // namespace

// ---- registration ------------------------------------------------------------

namespace detail {
void setup_class(Class** slot, Constructor ctor, VoidThunk dtor, size_t size, std::initializer_list<Type> args) {
    auto& a = A();
    if (slot) *slot = nullptr;
    if (!a.loadingName) {
        pd_error(nullptr, "mote: setup: a class can only be set up while its library loads");
        return;
    }
    if (!delivery::ctor_matches(ctor.sig, args) || size < sizeof(Object)) {
        pd_error(nullptr, "%s: the constructor does not take the declared creation arguments", a.loadingName);
        return;
    }
    auto* c = new Class;
    c->name = from_pd(::gensym(a.loadingName));
    c->ctor = ctor;
    c->dtor = dtor;
    c->size = size;
    c->args.assign(args.begin(), args.end());
    c->pd = class_new(::gensym(a.loadingName), pd_fn<t_newmethod>(box_new),
                      pd_fn<t_method>(box_free), sizeof(ObjectHost), CLASS_DEFAULT, A_GIMME, A_NULL);
    a.classes[a.loadingName] = c;
    a.settingUp = c;
    if (slot) *slot = c;
}

void add_method(const char* selector, Method m, std::initializer_list<Type> args) {
    Class* c = A().settingUp;
    if (!c) {
        pd_error(nullptr, "mote: addmess: no class is being set up");
        return;
    }
    if (!selector || !*selector || !delivery::method_matches(m.sig, args)) {
        pd_error(nullptr, "%s: the handler of \"%s\" does not take the declared arguments", c->name->name,
                 selector ? selector : "");
        return;
    }
    delivery::add(c->methods, from_pd(::gensym(selector)), m, args);
}

void add_inx(Method m, int32_t inlet) {
    Class* c = A().settingUp;
    if (!c) return;
    if (m.sig != Sig::Int || inlet < 1) {
        pd_error(nullptr, "%s: an inlet handler takes one integer, at inlet 1 or more", c->name->name);
        return;
    }
    c->inx[inlet] = m;
}

// Pd's clocks and defer run routines on Pd's scheduler, between blocks.
void defer_routine(Object* x, VoidThunk routine) {
    auto& a = A();
    if (a.deferCount == Adapter::kDeferSize) {
        ++a.deferDropped;
        return;
    }
    a.deferred[(a.deferHead + a.deferCount) % Adapter::kDeferSize] = Adapter::Deferred{x, routine};
    ++a.deferCount;
    ::clock_delay(a.deferClock, 0);
}

Clock* clock_create(Object* x, VoidThunk routine) {
    ObjectHost* b = checked(x, "clock_new");
    if (!b) return nullptr;
    auto* c = new Clock{nullptr, b, x, routine};
    c->pd = ::clock_new(c, pd_fn<t_method>(clock_tick));
    b->impl->clocks.push_back(c);
    return c;
}

int vsprintf_bounded(char* dst, size_t size, const char* fmt, va_list ap) { return std::vsnprintf(dst, size, fmt, ap); }
}  // namespace detail

void finder_addclass(const char*, const char*) {}  // Pd has no finder

void z_add_signalmethod() {
    Class* c = A().settingUp;
    if (!c || c->signal) return;
    c->signal = true;
    class_domainsignalin(c->pd, int(offsetof(ObjectHost, mainScalar)));
}

// ---- objects, inlets, outlets ------------------------------------------------------

void* newobject(Class* cls) {
    auto& a = A();
    ObjectHost* b = a.constructing;
    if (!cls || !b || b->impl->cls != cls || b->impl->rec) {
        pd_error(nullptr, "mote: newobject: only an object's own constructor makes its record, once");
        return nullptr;
    }
    auto* x = static_cast<Object*>(std::calloc(1, cls->size));
    if (!x) return nullptr;
    x->cls = cls;
    x->host = b;
    b->impl->rec = x;
    return x;
}

void z_dsp_setup(SignalHeader* x, int32_t signalInlets) {
    ObjectHost* b = checked(x, "z_dsp_setup");
    if (!b || b->impl->dspSetup) return;
    Impl& im = *b->impl;
    im.dspSetup = true;
    im.signalInlets = std::clamp<int32_t>(signalInlets, 1, 1024);
    im.inlets[0] = InletKind::Signal;
    for (int32_t i = 1; i < im.signalInlets; ++i) {
        signalinlet_new(&b->pd, kNoNumber);
        im.inlets.push_back(InletKind::Signal);
        im.scalars.push_back(Impl::Scalar{obj_findsignalscalar(&b->pd, i), kNoNumber});
    }
}

void z_dsp_free(SignalHeader*) {}  // Pd recompiles its chain without the object

Outlet* outlet_new(void* x, const char* type) {
    ObjectHost* b = checked(x, "outlet_new");
    if (!b) return nullptr;
    auto o = std::make_unique<Outlet>(Outlet{b, type && std::strcmp(type, "signal") == 0, nullptr});
    Outlet* p = o.get();
    b->impl->outlets.push_back(std::move(o));
    if (b->impl->constructed) {  // after the constructor: it stands rightmost
        p->pd = ::outlet_new(&b->pd, p->signal ? &s_signal : nullptr);
        b->impl->ordered.push_back(p);
    }
    return p;
}

Outlet* bangout(void* x) { return outlet_new(x, nullptr); }

namespace {
// Pd makes inlets left to right: inlet n comes after those before it, with
// inlets that take nothing standing in for any number skipped.
Proxy* make_inlet(void* x, int32_t n, int32_t* slot, InletKind kind, const char* op) {
    ObjectHost* b = checked(x, op);
    if (!b || n < 1) return nullptr;
    Impl& im = *b->impl;
    if (size_t(n) < im.inlets.size()) {
        pd_error(b, "%s: inlet %d exists already", class_name(b), n);
        return nullptr;
    }
    Proxy* made = nullptr;
    while (im.inlets.size() <= size_t(n)) {
        const int32_t number = int32_t(im.inlets.size());
        auto* p = reinterpret_cast<Proxy*>(pd_new(A().proxyClass));
        p->owner = b;
        p->number = number;
        p->slot = number == n ? slot : nullptr;
        p->kind = number == n ? kind : InletKind::Absent;
        p->inlet = inlet_new(&b->pd, &p->pd, nullptr, nullptr);
        im.proxies.push_back(p);
        im.inlets.push_back(p->kind);
        made = p;
    }
    return made;
}
}  // namespace

void intin(void* x, int32_t n) { make_inlet(x, n, nullptr, InletKind::Int, "intin"); }

Proxy* proxy_new(void* x, int32_t n, int32_t* slot) { return make_inlet(x, n, slot, InletKind::Proxy, "proxy_new"); }

int32_t proxy_getinlet(void* x) {
    ObjectHost* b = box_of(x);
    return b ? b->impl->currentInlet : 0;
}

void freeobject(Proxy* p) {
    if (!p) return;
    Impl& im = *p->owner->impl;
    if (size_t(p->number) < im.inlets.size()) im.inlets[size_t(p->number)] = InletKind::Absent;
    std::erase(im.proxies, p);
    inlet_free(p->inlet);
    pd_free(&p->pd);
}

void freeobject(Clock* c) {
    if (!c) return;
    std::erase(c->owner->impl->clocks, c);
    ::clock_free(c->pd);
    delete c;
}

void outlet_bang(Outlet* o) {
    if (o && o->pd) ::outlet_bang(o->pd);
}

void outlet_int(Outlet* o, int32_t n) {
    if (o && o->pd) ::outlet_float(o->pd, t_float(n));
}

void outlet_float(Outlet* o, double f) {
    if (o && o->pd) ::outlet_float(o->pd, t_float(f));
}

namespace {
void send_atoms(Outlet* o, t_symbol* s, int32_t argc, Atom* argv, bool list) {
    if (!o || !o->pd) return;
    const int n = argc < 0 ? 0 : argc;
    std::vector<t_atom> big;
    t_atom small[64];
    t_atom* a = small;
    if (n > int(std::size(small))) {
        big.resize(size_t(n));
        a = big.data();
    }
    for (int i = 0; i < n; ++i) a[i] = to_pd_atom(argv[i]);
    if (list)
        ::outlet_list(o->pd, &s_list, n, a);
    else
        ::outlet_anything(o->pd, s, n, a);
}
}  // namespace

void outlet_list(Outlet* o, Symbol*, int32_t argc, Atom* argv) { send_atoms(o, &s_list, argc, argv, true); }

void outlet_anything(Outlet* o, Symbol* s, int32_t argc, Atom* argv) {
    send_atoms(o, s ? to_pd(s) : &s_bang, argc, argv, false);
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

// ---- console -----------------------------------------------------------------------

void post(const char* fmt, ...) {
    char line[MAXPDSTRING];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    ::post("%s", line);
}

// An error line in Pd's window that finds the object it came from.
void error(const char* fmt, ...) {
    char line[MAXPDSTRING];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    pd_error(A().current, "%s", line);
}

void clock_delay(Clock* c, double ms) {
    if (c) ::clock_delay(c->pd, ms);
}

void clock_unset(Clock* c) {
    if (c) ::clock_unset(c->pd);
}

// ---- signals ---------------------------------------------------------------------

void dsp_addv(Perform f, int32_t n, PerformArg* args) {
    if (!f || n < 0) {
        pd_error(A().current, "mote: dsp_add: the argument count does not match the arguments");
        return;
    }
    ::dsp_addv(f, n, args);
}

float sys_getsr() { return float(::sys_getsr()); }

int32_t sys_getdspstate() { return pd_getdspstate(); }

}  // namespace mx

// The setup entry of each external calls this with its class name and `main`.
extern "C" MX_EXPORT void mote_pd_load(const char* className, int (*registration)()) {
    auto& a = mx::A();
    mx::ensure_adapter();
    a.loadingName = className;
    a.settingUp = nullptr;
    const int rc = registration();
    mx::Class* c = a.settingUp;
    a.loadingName = nullptr;
    a.settingUp = nullptr;
    if (rc != 0 || !c) {
        pd_error(nullptr, "%s: main did not register the class", className);
        return;
    }
    mx::finish_class(c);
}
