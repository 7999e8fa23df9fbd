// libmote-pd.so: the host interface of mote/host.h on Pure Data's API, so the
// plug-ins' own sources build as Pd externals. One library in the process
// holds what crosses classes (the symbol table with its value slots, the
// tables, the defer queue), as libmote-host.so does for the stand-in. This is
// what its rooms share: objects.cpp (classes, the loader, instances, inlets
// and outlets), messages.cpp (atoms, delivery, what outlets send), tables.cpp
// (symbols and the arrays a name stands for), dsp.cpp (the bridge to Pd's
// signal chain), scheduler.cpp (clocks and defer) and console.cpp.
//
// Pd runs messages, clocks and the signal chain on one thread, so nothing
// here is locked; each mapping is described in the README ("mote in Pure Data").
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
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

// What Pd's scalar of a right signal inlet holds until a number arrives: a
// NaN of a pattern that no Pd arithmetic makes, so any first number, 0
// included, differs from it and is handed on.
inline const t_float kNoNumber = std::bit_cast<t_float>(uint32_t(0x7fc0beefu));

inline bool same_bits(t_float a, t_float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Pd's method pointers are untyped; a handler is called back at its own type.
template <class To, class From>
To pd_fn(From f) {
    return reinterpret_cast<To>(reinterpret_cast<void (*)()>(f));
}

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
};

// Pd's logical time at the last refresh before a block: a variable of its own,
// set before any code runs, so that each player's test reads it straight.
inline double gLastBlockRefresh = -1.0;

inline Adapter& A() {
    static Adapter* a = new Adapter;  // lives as long as Pd
    return *a;
}

inline SymbolEntry* entry_of(Symbol* s) { return reinterpret_cast<SymbolEntry*>(s); }

// The object being served: errors point at it.
struct Serving {
    ObjectHost* saved;
    explicit Serving(ObjectHost* b) : saved(A().current) { A().current = b; }
    ~Serving() { A().current = saved; }
};

inline const char* class_name(const ObjectHost* b) { return b->impl->cls->name->name; }

// ---- tables.cpp
Symbol* from_pd(t_symbol* s);
t_symbol* to_pd(Symbol* s);
void refresh_table(SymbolEntry* e, bool atBlock = false);
void watch(SymbolEntry* e);
void refresh_watched();
void refresh_tables_at_block(double now);

// Once per block, before the first player's: an array deleted or made anew
// since the last block is what the players read now. Pd runs messages
// between blocks, never during one, so this is all it takes. Each player
// pays one comparison of Pd's logical time (refreshed_for_block); the first
// of a block, a comparison of each watched name's binding.
inline bool refreshed_for_block() {
    return pd_this->pd_systime == gLastBlockRefresh;  // clock_getlogicaltime(), without the call
}
inline void refresh_at_block() { refresh_tables_at_block(pd_this->pd_systime); }
void receiver_tablerate(t_pd*, t_symbol* name, t_floatarg hz);

// ---- messages.cpp
Atom to_mx(const t_atom& a, bool watchSymbols, bool wholeAsInt = true);
void deliver(ObjectHost* b, int inlet, t_symbol* s, int argc, t_atom* argv);
void box_bang(ObjectHost* b);
void box_float(ObjectHost* b, t_float f);
void box_symbol(ObjectHost* b, t_symbol* s);
void box_list(ObjectHost* b, t_symbol*, int argc, t_atom* argv);
void box_anything(ObjectHost* b, t_symbol* s, int argc, t_atom* argv);
void proxy_bang(Proxy* p);
void proxy_float(Proxy* p, t_float f);
void proxy_symbol(Proxy* p, t_symbol* s);
void proxy_list(Proxy* p, t_symbol*, int argc, t_atom* argv);
void proxy_anything(Proxy* p, t_symbol* s, int argc, t_atom* argv);

// ---- objects.cpp
ObjectHost* box_of(const void* x);
ObjectHost* checked(const void* x, const char* op);

// ---- dsp.cpp
const MethodEntry* dsp_method(const Class* c);
void box_dsp(ObjectHost* b, t_signal** sig);

// ---- scheduler.cpp
void drain_defers(void*);
void forget_defers(const Object* x);
void clock_tick(Clock* c);

}  // namespace mx
