// Classes, the loader, instances, inlets and outlets: each external's setup
// entry registers its class through mote_pd_load; Pd's constructor makes the
// object and its record, the inlets and the outlets as the plug-in asks.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "internal.h"

namespace mx {

// A record enters the live map only when box_new has finished, so while its constructor runs it is
// found through constructing instead. This lets a constructor pass its new record to outlet_new,
// intin or proxy_new.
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

namespace {

// Creation arguments as the class's type codes declare them (as in the stand-in).
bool convert_args(const Class* c, int argc, const t_atom* argv, std::vector<Atom>& out) {
    std::vector<Atom> given;
    // Whole numbers become ints here: 50 arrives as T_INT and 0.5 as T_FLOAT, before the declared
    // types are applied. For a signal class, symbols are also put on watch as table names.
    for (int i = 0; i < argc; ++i) given.push_back(to_mx(argv[i], c->signal));
    std::string why;
    if (delivery::convert_args(c->args, c->name->name, given, out, &why)) return true;
    pd_error(nullptr, "%s", why.c_str());
    return false;
}

// Frees what the adapter holds for an object, for both a failed constructor and an ordinary
// deletion. It leaves the t_inlets and outlets to Pd, which frees them with the object. Clearing
// impl at the end makes a second pass through box_free do nothing.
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
        // Clocks and queued defers hold the record's bare address, so both are dealt with before
        // the record is freed. Leaving the live map is also how deliver_mx learns that a handler
        // deleted its own object.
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
    // Arguments are converted before pd_new, so a refusal here has nothing to undo.
    if (!convert_args(c, argc, argv, args)) return nullptr;
    auto* b = reinterpret_cast<ObjectHost*>(pd_new(c->pd));
    b->impl = new Impl;
    b->impl->cls = c;
    b->impl->canvas = canvas_getcurrent();
    // Inlet 0 is the object itself and needs no proxy, which is why make_inlet starts at 1.
    b->impl->inlets.push_back(InletKind::Own);
    // A constructor may create further objects, so the outer one is saved and put back afterwards.
    // The new one must be set before the call, because newobject takes its object from here.
    ObjectHost* outer = a.constructing;
    a.constructing = b;
    Object* x = nullptr;
    {
        Serving serving(b);
        // The arguments are read by position without another check: setup_class refused any
        // signature that did not match the declared types, and convert_args has fitted the values
        // to them.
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
    // The constructor gave up, or returned something other than the record from newobject. After
    // release, pd_free calls box_free, which finds no impl and returns, so the plug-in's
    // destructor never sees a half-made object.
    if (!x || x != im.rec) {
        release(b);
        pd_free(&b->pd.ob_pd);
        return nullptr;
    }
    // A new outlet stands left of the earlier ones: Pd makes them left to right.
    for (auto o = im.outlets.rbegin(); o != im.outlets.rend(); ++o) {
        (*o)->pd = ::outlet_new(&b->pd, (*o)->signal ? &s_signal : nullptr);
        // Outlets made as a, b, c stand in the box as c, b, a; ordered keeps that order, while
        // outlets keeps the order of making. Until this loop pd is null, so anything sent from the
        // constructor is dropped.
        im.ordered.push_back(o->get());
    }
    im.constructed = true;
    a.live[im.rec] = b;
    return b;
}

void box_free(ObjectHost* b) {
    if (!b->impl) return;
    Serving serving(b);
    // The destructor runs first, while the record is still live and its clocks and proxies exist,
    // so it can still use them, or free a proxy through freeobject.
    if (b->impl->cls->dtor && b->impl->rec) b->impl->cls->dtor(b->impl->rec);
    release(b);
}

void ensure_adapter() {
    auto& a = A();
    // Each external's load comes through here; proxyClass being set marks the shared parts as
    // already made.
    if (a.proxyClass) return;
    a.bufferClass.name = from_pd(::gensym("buffer~"));
    a.proxyClass = class_new(::gensym("mote inlet"), nullptr, nullptr, sizeof(Proxy), CLASS_PD, A_NULL);
    class_addbang(a.proxyClass, pd_fn<t_method>(proxy_bang));
    class_doaddfloat(a.proxyClass, pd_fn<t_method>(proxy_float));
    class_addsymbol(a.proxyClass, pd_fn<t_method>(proxy_symbol));
    class_addlist(a.proxyClass, pd_fn<t_method>(proxy_list));
    class_addanything(a.proxyClass, pd_fn<t_method>(proxy_anything));
    a.receiverClass = class_new(::gensym("mote"), nullptr, nullptr, sizeof(t_pd), CLASS_PD, A_NULL);
    // Messages sent to the name "mote" reach this method. A rate left out arrives as 0, the value
    // that stands for Pd's running rate in SymbolEntry.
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
    // This must come after z_add_signalmethod: class_domainsignalin installs Pd's own float
    // method, which would write numbers into mainScalar. Replacing it with box_float keeps that
    // scalar at 0.
    class_doaddfloat(pc, pd_fn<t_method>(box_float));
    class_addsymbol(pc, pd_fn<t_method>(box_symbol));
    class_addlist(pc, pd_fn<t_method>(box_list));
    class_addanything(pc, pd_fn<t_method>(box_anything));
    // A_CANT stops a patch from sending "dsp" as a message with arguments of its own; only Pd
    // calls it, with signal pointers.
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
    // The size must cover at least the Object header, because newobject writes cls and host into a
    // block of exactly this size.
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
    // The add_ functions and z_add_signalmethod take no class and act on this one, so they work
    // only after this call and before `main` returns.
    a.settingUp = c;
    if (slot) *slot = c;
}

void add_method(const char* selector, Method m, std::initializer_list<Type> args) {
    Class* c = A().settingUp;
    if (!c) {
        pd_error(nullptr, "mote: addmess: no class is being set up");
        return;
    }
    // Handlers are later called through a pointer chosen by their signature, so one that disagrees
    // with its declared types is turned away here.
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
    // This only records the handler; the inlet itself appears when the constructor calls intin.
    // Inlet 0 is excluded because its messages go through dispatch by selector.
    if (m.sig != Sig::Int || inlet < 1) {
        pd_error(nullptr, "%s: an inlet handler takes one integer, at inlet 1 or more", c->name->name);
        return;
    }
    c->inx[inlet] = m;
}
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
    // Every field of the plug-in's record starts as zero. The block comes from calloc, so release
    // must return it with std::free.
    auto* x = static_cast<Object*>(std::calloc(1, cls->size));
    if (!x) return nullptr;
    x->cls = cls;
    x->host = b;
    b->impl->rec = x;
    return x;
}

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
    // Numbers must be asked for in rising order. On a new object, asking for 3 makes 1 and 2 as
    // Absent and then 3, after which 1 and 2 are refused as existing.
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
        // With null selectors the inlet passes every message on unchanged to the proxy, whose
        // class methods add the inlet number and call deliver.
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

void freeobject(Proxy* p) {
    if (!p) return;
    Impl& im = *p->owner->impl;
    // The entry is marked Absent, not removed, because an inlet's number is its index in this
    // vector and later inlets must keep theirs.
    if (size_t(p->number) < im.inlets.size()) im.inlets[size_t(p->number)] = InletKind::Absent;
    std::erase(im.proxies, p);
    // The inlet points at the proxy and is reached through it, so it goes first. Erasing the proxy
    // from the list above keeps release from freeing it again.
    inlet_free(p->inlet);
    pd_free(&p->pd);
}

}  // namespace mx

// The setup entry of each external calls this with its class name and `main`.
extern "C" MX_EXPORT void mote_pd_load(const char* className, int (*registration)()) {
    auto& a = mx::A();
    mx::ensure_adapter();
    // The class name reaches setup_class through this variable, since `main` takes no arguments.
    // It is valid only during the call and is cleared on both outcomes.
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
    // Pd's methods are added last, because whether the class needs "dsp" depends on the methods
    // that `main` registered.
    mx::finish_class(c);
}
