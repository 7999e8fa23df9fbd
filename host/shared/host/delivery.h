// What both hosts (the stand-in and the Pd adapter) do alike between a
// message and a handler: which handler shapes registration accepts, how
// creation arguments and message atoms become a handler's arguments, and
// which handler a selector finds. Not part of what plug-ins include.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

#include "mote/host.h"

namespace mx {

struct MethodEntry {
    Symbol* selector;
    Method method;
    std::vector<Type> args;
    bool isPrivate;
};

namespace delivery {

inline const MethodEntry* find(const std::vector<MethodEntry>& methods, Symbol* sel, bool includePrivate) {
    for (const auto& m : methods)
        if (m.selector == sel && (includePrivate || !m.isPrivate)) return &m;
    return nullptr;
}

// Registers a handler under its selector, in place of one registered before.
inline void add(std::vector<MethodEntry>& methods, Symbol* sel, Method m, std::initializer_list<Type> args) {
    const bool isPrivate = args.size() == 1 && *args.begin() == T_PRIVATE;
    MethodEntry e{sel, m, std::vector<Type>(args.begin(), args.end()), isPrivate};
    for (auto& old : methods)
        if (old.selector == sel) {
            old = e;
            return;
        }
    methods.push_back(e);
}

inline bool same_args(std::initializer_list<Type> got, std::initializer_list<Type> want) {
    return got.size() == want.size() && std::equal(got.begin(), got.end(), want.begin());
}

inline bool ctor_matches(NewSig sig, std::initializer_list<Type> a) {
    switch (sig) {
        case NewSig::Void: return a.size() == 0;
        case NewSig::Int: return same_args(a, {T_INT}) || same_args(a, {T_OPTINT});
        case NewSig::Float: return same_args(a, {T_FLOAT}) || same_args(a, {T_OPTFLOAT});
        case NewSig::SymSym: return same_args(a, {T_SYM, T_SYM});
        case NewSig::Any: return same_args(a, {T_ANY});
        default: return false;
    }
}

inline bool method_matches(Sig sig, std::initializer_list<Type> a) {
    switch (sig) {
        case Sig::Void: return a.size() == 0;
        case Sig::Int: return same_args(a, {T_INT}) || same_args(a, {T_OPTINT});
        case Sig::Float: return same_args(a, {T_FLOAT}) || same_args(a, {T_OPTFLOAT});
        case Sig::Sym: return same_args(a, {T_SYM});
        case Sig::Any: return same_args(a, {T_ANY});
        case Sig::Dsp:
        case Sig::Assist: return same_args(a, {T_PRIVATE});
        default: return false;
    }
}

// Float-to-int as a number inlet does it: truncate toward zero, clamp, NaN is 0.
inline int32_t to_int32(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (v <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    return int32_t(v);
}

inline bool is_number(const Atom& a) { return a.type == T_INT || a.type == T_FLOAT; }
inline double number_of(const Atom& a) { return a.type == T_INT ? double(a.w.i) : double(a.w.f); }

inline Atom int_atom(int32_t v) {
    Atom a{};
    a.type = T_INT;
    a.w.i = v;
    return a;
}

inline Atom float_atom(float v) {
    Atom a{};
    a.type = T_FLOAT;
    a.w.f = v;
    return a;
}

// Creation arguments as the class's type codes declare them: numbers turned
// between int and float, a missing optional number 0. On failure `why` says
// which argument, after the class name.
inline bool convert_args(const std::vector<Type>& types, const char* className, const std::vector<Atom>& args,
                         std::vector<Atom>& out, std::string* why) {
    if (types.size() == 1 && types[0] == T_ANY) {
        out = args;
        return true;
    }
    for (size_t i = 0; i < types.size(); ++i) {
        const Type t = types[i];
        const Atom* a = i < args.size() ? &args[i] : nullptr;
        auto fail = [&](const char* what) {
            if (why) *why = std::string(className) + ": creation argument " + std::to_string(i + 1) + " " + what;
            return false;
        };
        switch (t) {
            case T_SYM:
                if (!a || a->type != T_SYM) return fail("must be a symbol");
                out.push_back(*a);
                break;
            case T_INT:
            case T_OPTINT:
                if (!a && t == T_INT) return fail("is missing");
                if (a && !is_number(*a)) return fail("must be a number");
                out.push_back(int_atom(!a ? 0 : a->type == T_INT ? a->w.i : to_int32(a->w.f)));
                break;
            case T_FLOAT:
            case T_OPTFLOAT:
                if (!a && t == T_FLOAT) return fail("is missing");
                if (a && !is_number(*a)) return fail("must be a number");
                out.push_back(float_atom(!a ? 0.0f : a->type == T_FLOAT ? a->w.f : float(a->w.i)));
                break;
            default: return fail("has a kind the host cannot pass");
        }
    }
    return true;
}

// Calls the handler with the atoms turned into the arguments its first type
// code declares; false, calling nothing, when they cannot be.
inline bool call(Object* x, const MethodEntry& m, Symbol* sel, int32_t argc, Atom* argv) {
    const Type t = m.args.empty() ? T_END : m.args[0];
    switch (m.method.sig) {
        case Sig::Void: m.method.fn.v(x); return true;
        case Sig::Int:
            if (argc >= 1 && is_number(argv[0]))
                m.method.fn.i(x, argv[0].type == T_INT ? argv[0].w.i : to_int32(argv[0].w.f));
            else if (argc == 0 && t == T_OPTINT)
                m.method.fn.i(x, 0);
            else
                return false;
            return true;
        case Sig::Float:
            if (argc >= 1 && is_number(argv[0]))
                m.method.fn.f(x, number_of(argv[0]));
            else if (argc == 0 && t == T_OPTFLOAT)
                m.method.fn.f(x, 0.0);
            else
                return false;
            return true;
        case Sig::Sym:
            if (argc < 1 || argv[0].type != T_SYM) return false;
            m.method.fn.s(x, argv[0].w.s);
            return true;
        case Sig::Any: m.method.fn.a(x, sel, argc, argv); return true;
        default: return true;
    }
}

struct Selectors {
    Symbol *intS, *floatS, *list, *anything;
};

// The handler a patcher expects to take the message: the exact one, numbers
// between int and float (or "list"), a one-number list as that number, then
// "anything"; nullptr for none. `sel` becomes the selector to call it with.
template <class Find>
const MethodEntry* find_handler(Find&& find, const Selectors& s, Symbol*& sel, int32_t argc, const Atom* argv) {
    if (const MethodEntry* m = find(sel)) return m;
    if (sel == s.intS || sel == s.floatS) {
        if (const MethodEntry* other = find(sel == s.intS ? s.floatS : s.intS)) {
            sel = other->selector;
            return other;
        }
        if (const MethodEntry* l = find(s.list)) {
            sel = s.list;
            return l;
        }
    }
    if (sel == s.list && argc == 1 && is_number(argv[0])) {
        Symbol* as = argv[0].type == T_INT ? s.intS : s.floatS;
        if (find(as) || find(as == s.intS ? s.floatS : s.intS)) {
            sel = as;
            return find_handler(find, s, sel, argc, argv);
        }
    }
    return find(s.anything);
}

}  // namespace delivery
}  // namespace mx
