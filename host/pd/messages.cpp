// Message delivery: Pd's atoms as ours, the handler a message finds (the
// same rules as the stand-in's, host/delivery.h), Pd's methods of an object
// and of its inlets, and what an outlet sends.
#include <cmath>
#include <cstdio>
#include <iterator>

#include "internal.h"

namespace mx {

// ---- atoms -----------------------------------------------------------------

// Pd has no int atom: a number arrives as a float and goes out as a float.
// Among the atoms of a list, a message's arguments or creation arguments, a
// whole number within the int range arrives as an int, as a Max-style number
// box would have sent it (so `Kgather 50` takes its timeout).
namespace {

bool whole(t_float f) { return f == std::trunc(f) && f >= -2147483648.0f && f < 2147483648.0f; }

}  // namespace

Atom to_mx(const t_atom& a, bool watchSymbols, bool wholeAsInt) {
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

namespace {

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
}  // namespace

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

int32_t proxy_getinlet(void* x) {
    ObjectHost* b = box_of(x);
    return b ? b->impl->currentInlet : 0;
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

}  // namespace mx
