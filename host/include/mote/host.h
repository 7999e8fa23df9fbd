// The host interface that every plug-in includes: records, type codes and
// operations under the host's names. The operations live in libmote-host.so
// and have C++ linkage inside namespace mx, so names such as `error` and
// `sprintf` never collide with the C library's. A plug-in exports `main` alone.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <type_traits>

#include "mote/table_stride.h"

#define MX_EXPORT __attribute__((visibility("default")))
#define MX_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

namespace mx {

struct Class;
struct ObjectHost;
struct Outlet;
struct Clock;
struct Proxy;

// Type codes of registration lists; a list ends where the initializer ends.
enum Type : int16_t {
    T_END = 0,
    T_INT = 1,
    T_FLOAT = 2,
    T_SYM = 3,
    T_OPTINT = 5,
    T_OPTFLOAT = 6,
    T_ANY = 8,
    T_PRIVATE = 9,
};

struct Object;

// An interned name with one value slot, which holds the object bound to that
// name or any marker. Symbols are never freed or moved.
struct Symbol {
    const char* name;
    void* thing;
};

struct Atom {
    int16_t type;  // T_INT, T_FLOAT or T_SYM
    union {
        int32_t i;
        float f;
        Symbol* s;
    } w;
};

// First in every instance record.
struct Object {
    Class* cls;
    ObjectHost* host;
};

// First in every signal object's record.
struct SignalHeader {
    Object obj;
    int32_t inlet;      // inlet of the message being handled
    int16_t disabled;   // perform routines return at once while set
    int16_t noInPlace;  // 1: no output vector is an input vector
};

// One signal of a compiled chain, as "dsp" receives it.
struct Signal {
    int32_t length;  // samples per block
    float* vec;
    float sampleRate;
};

// A `buffer~` record: the Sample table that the granular players read in
// place. Its memory never moves or goes away while `inUse` is raised.
struct Buffer {
    Object obj;
    int32_t valid;
    float* samples;  // interleaved by channel; frame k of a one-channel table at samples[k * kTableStride]
    int32_t frames;
    int32_t channels;
    float sampleRate;
    float framesPerMs;
    int32_t inUse;
};
static_assert(std::is_standard_layout_v<Buffer> && offsetof(Buffer, obj) == 0);
static_assert(std::is_standard_layout_v<SignalHeader> && offsetof(SignalHeader, obj) == 0);

using PerformArg = intptr_t;
using Perform = PerformArg* (*)(PerformArg* w);

// ---- how handlers reach the host ----------------------------------------
// The host calls every handler through one of these thunk types; each thunk is
// generated in the plug-in for one handler and calls it at its exact type.
enum class Sig : int16_t { None, Void, Int, Float, Sym, Any, Dsp, Assist };

using VoidThunk = void (*)(Object*);
using IntThunk = void (*)(Object*, int32_t);
using FloatThunk = void (*)(Object*, double);
using SymThunk = void (*)(Object*, Symbol*);
using AnyThunk = void (*)(Object*, Symbol*, int32_t, Atom*);
using DspThunk = void (*)(Object*, Signal**, int16_t*);
using AssistThunk = void (*)(Object*, void*, int32_t, int32_t, char*);

struct Method {
    Sig sig = Sig::None;
    union {
        VoidThunk v;
        IntThunk i;
        FloatThunk f;
        SymThunk s;
        AnyThunk a;
        DspThunk d;
        AssistThunk h;
    } fn{};
};

// Constructors: creation arguments are converted by the host as the type
// codes declare and passed in one of these shapes.
enum class NewSig : int16_t { None, Void, Int, Float, SymSym, Any };
struct Constructor {
    NewSig sig = NewSig::None;
    union {
        Object* (*v)();
        Object* (*i)(int32_t);
        Object* (*f)(double);
        Object* (*ss)(Symbol*, Symbol*);
        Object* (*a)(Symbol*, int32_t, Atom*);
    } fn{};
};

namespace detail {
template <class R>
constexpr bool is_record = std::is_standard_layout_v<R>;

template <auto F>
struct Thunk;
template <class R, class... A, void (*F)(R*, A...)>
struct Thunk<F> {
    static_assert(is_record<R>, "a handler's record must be standard-layout with the host header first");
    static void call(Object* o, A... a) { F(reinterpret_cast<R*>(o), a...); }
};

template <auto F>
constexpr Method method_of() {
    using T = decltype(Thunk<F>::call);
    Method m;
    if constexpr (std::is_same_v<T, void(Object*)>) {
        m.sig = Sig::Void;
        m.fn.v = &Thunk<F>::call;
    } else if constexpr (std::is_same_v<T, void(Object*, int32_t)>) {
        m.sig = Sig::Int;
        m.fn.i = &Thunk<F>::call;
    } else if constexpr (std::is_same_v<T, void(Object*, double)>) {
        m.sig = Sig::Float;
        m.fn.f = &Thunk<F>::call;
    } else if constexpr (std::is_same_v<T, void(Object*, Symbol*)>) {
        m.sig = Sig::Sym;
        m.fn.s = &Thunk<F>::call;
    } else if constexpr (std::is_same_v<T, void(Object*, Symbol*, int32_t, Atom*)>) {
        m.sig = Sig::Any;
        m.fn.a = &Thunk<F>::call;
    } else if constexpr (std::is_same_v<T, void(Object*, Signal**, int16_t*)>) {
        m.sig = Sig::Dsp;
        m.fn.d = &Thunk<F>::call;
    } else if constexpr (std::is_same_v<T, void(Object*, void*, int32_t, int32_t, char*)>) {
        m.sig = Sig::Assist;
        m.fn.h = &Thunk<F>::call;
    } else {
        static_assert(sizeof(T) == 0, "unsupported handler signature");
    }
    return m;
}

template <auto F>
struct NewThunk;
template <class R, class... A, R* (*F)(A...)>
struct NewThunk<F> {
    static_assert(is_record<R>, "a record must be standard-layout with the host header first");
    static Object* call(A... a) { return reinterpret_cast<Object*>(F(a...)); }
};

template <auto F>
constexpr Constructor constructor_of() {
    using T = decltype(NewThunk<F>::call);
    Constructor c;
    if constexpr (std::is_same_v<T, Object*()>) {
        c.sig = NewSig::Void;
        c.fn.v = &NewThunk<F>::call;
    } else if constexpr (std::is_same_v<T, Object*(int32_t)>) {
        c.sig = NewSig::Int;
        c.fn.i = &NewThunk<F>::call;
    } else if constexpr (std::is_same_v<T, Object*(double)>) {
        c.sig = NewSig::Float;
        c.fn.f = &NewThunk<F>::call;
    } else if constexpr (std::is_same_v<T, Object*(Symbol*, Symbol*)>) {
        c.sig = NewSig::SymSym;
        c.fn.ss = &NewThunk<F>::call;
    } else if constexpr (std::is_same_v<T, Object*(Symbol*, int32_t, Atom*)>) {
        c.sig = NewSig::Any;
        c.fn.a = &NewThunk<F>::call;
    } else {
        static_assert(sizeof(T) == 0, "unsupported constructor signature");
    }
    return c;
}

template <auto F>
constexpr VoidThunk routine_of() {
    Method m = method_of<F>();
    static_assert(method_of<F>().sig == Sig::Void, "a routine takes the record alone");
    return m.fn.v;
}

// Host entry points behind the templates below.
MX_EXPORT void setup_class(Class** slot, Constructor ctor, VoidThunk dtor, size_t size,
                           std::initializer_list<Type> args);
MX_EXPORT void add_method(const char* selector, Method m, std::initializer_list<Type> args);
MX_EXPORT void add_inx(Method m, int32_t inlet);
MX_EXPORT void defer_routine(Object* x, VoidThunk routine);
MX_EXPORT Clock* clock_create(Object* x, VoidThunk routine);
MX_EXPORT int vsprintf_bounded(char* dst, size_t size, const char* fmt, va_list ap);
}  // namespace detail

// ---- class registration --------------------------------------------------
// setup<constructor, destructor>(&slot, sizeof(Record), {type codes}); pass
// nullptr as destructor for none and z_dsp_free for signal objects.
template <auto New, auto Free>
void setup(Class** slot, size_t size, std::initializer_list<Type> args) {
    VoidThunk dtor = nullptr;
    if constexpr (!std::is_same_v<decltype(Free), std::nullptr_t>) dtor = detail::routine_of<Free>();
    detail::setup_class(slot, detail::constructor_of<New>(), dtor, size, args);
}
template <auto F>
void addmess(const char* selector, std::initializer_list<Type> args) {
    detail::add_method(selector, detail::method_of<F>(), args);
}
template <auto F>
void addbang() {
    detail::add_method("bang", detail::method_of<F>(), {});
}
template <auto F>
void addint() {
    detail::add_method("int", detail::method_of<F>(), {T_INT});
}
template <auto F>
void addfloat() {
    detail::add_method("float", detail::method_of<F>(), {T_FLOAT});
}
// Numbers arriving at `intin` inlet n go to this handler.
template <auto F>
void addinx(int32_t n) {
    detail::add_inx(detail::method_of<F>(), n);
}
MX_EXPORT void finder_addclass(const char* category, const char* name);
MX_EXPORT void z_add_signalmethod();

// ---- objects, inlets, outlets -------------------------------------------
MX_EXPORT void* newobject(Class* cls);  // the record, zeroed, at the class's size
MX_EXPORT void z_dsp_setup(SignalHeader* x, int32_t signalInlets);
MX_EXPORT void z_dsp_free(SignalHeader* x);
MX_EXPORT Outlet* outlet_new(void* x, const char* type);  // "signal", or nullptr for any message
MX_EXPORT Outlet* bangout(void* x);
MX_EXPORT void intin(void* x, int32_t n);
MX_EXPORT Proxy* proxy_new(void* x, int32_t n, int32_t* slot);
MX_EXPORT int32_t proxy_getinlet(void* x);
MX_EXPORT void freeobject(Proxy* p);
MX_EXPORT void freeobject(Clock* c);

MX_EXPORT void outlet_bang(Outlet* o);
MX_EXPORT void outlet_int(Outlet* o, int32_t n);
MX_EXPORT void outlet_float(Outlet* o, double f);
MX_EXPORT void outlet_list(Outlet* o, Symbol* s, int32_t argc, Atom* argv);
MX_EXPORT void outlet_anything(Outlet* o, Symbol* s, int32_t argc, Atom* argv);

// ---- symbols -------------------------------------------------------------
MX_EXPORT Symbol* gensym(const char* name);
// The class name of what a Symbol's value slot holds, or nullptr when it is
// not an object of this host (a marker, or nothing).
MX_EXPORT Symbol* object_classname(const void* thing);

// ---- console -------------------------------------------------------------
MX_EXPORT void post(const char* fmt, ...) MX_PRINTF(1, 2);
MX_EXPORT void error(const char* fmt, ...) MX_PRINTF(1, 2);
// The host's sprintf writes into a character array and never past its end.
template <size_t N>
int sprintf(char (&dst)[N], const char* fmt, ...) MX_PRINTF(2, 3);
template <size_t N>
int sprintf(char (&dst)[N], const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = detail::vsprintf_bounded(dst, N, fmt, ap);
    va_end(ap);
    return n;
}
// Size of the text that the host hands to "assist".
inline constexpr size_t kAssistSize = 512;

// ---- time and threads ----------------------------------------------------
// defer<routine>(x): routine(x) runs later on the main thread. Safe from the
// audio thread: queueing takes no lock and allocates nothing.
template <auto F, class R>
void defer(R* x) {
    detail::defer_routine(reinterpret_cast<Object*>(x), detail::routine_of<F>());
}
template <auto F, class R>
Clock* clock_new(R* x) {
    return detail::clock_create(reinterpret_cast<Object*>(x), detail::routine_of<F>());
}
MX_EXPORT void clock_delay(Clock* c, double ms);  // (re-)arms the clock
MX_EXPORT void clock_unset(Clock* c);

// ---- signals -------------------------------------------------------------
MX_EXPORT void dsp_addv(Perform f, int32_t n, PerformArg* args);
template <class T>
PerformArg to_perform_arg(T v) {
    if constexpr (std::is_pointer_v<T>)
        return reinterpret_cast<PerformArg>(v);
    else
        return static_cast<PerformArg>(v);
}
template <class... A>
void dsp_add(Perform f, int32_t n, A... args) {
    PerformArg w[] = {0, to_perform_arg(args)...};
    dsp_addv(f, n == int32_t(sizeof...(A)) ? n : -1, w + 1);
}
template <class T>
T* perform_ptr(PerformArg a) {
    return reinterpret_cast<T*>(a);
}
MX_EXPORT float sys_getsr();
MX_EXPORT int32_t sys_getdspstate();

}  // namespace mx
