// What the three Kitbag list objects (spill, Kgather, Kstash) share: the
// collection banner, the fixed atom store and the small kernels that fill it,
// send one member and read the proxy's inlet mark. Every function is inline and
// each plug-in is built with hidden visibility, so each library carries its own
// copy; the only state that crosses libraries is the flag Symbol's value slot.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>

#include "mote/host.h"

namespace mote::kitbag {

// Atoms held by each list of a list object; a message with a selector of its
// own spends one of them on the selector.
inline constexpr int32_t kCapacity = 256;

// The host's symbol table outlives every library, so the flag set by the first
// list object to load keeps the others silent for the rest of the run.
inline void post_banner(const char* className) {
    mx::Symbol* flag = mx::gensym("kitbagonce");
    mx::Symbol* marker = mx::gensym("kitbagbanner");
    if (flag->thing == marker) return;
    mx::post("Kitbag list objects: spill, Kgather, Kstash (loaded first: %s)", className);
    flag->thing = marker;
}

inline mx::Atom int_atom(int32_t v) {
    mx::Atom a{};
    a.type = mx::T_INT;
    a.w.i = v;
    return a;
}

inline mx::Atom float_atom(float v) {
    mx::Atom a{};
    a.type = mx::T_FLOAT;
    a.w.f = v;
    return a;
}

inline mx::Atom sym_atom(mx::Symbol* s) {
    mx::Atom a{};
    a.type = mx::T_SYM;
    a.w.s = s;
    return a;
}

// A double beyond the float range becomes an infinity instead of an undefined conversion.
inline float to_float32(double v) {
    constexpr double kMax = std::numeric_limits<float>::max();
    if (v > kMax) return std::numeric_limits<float>::infinity();
    if (v < -kMax) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(v);  // NaN stays NaN
}

// Truncation toward zero, saturating at the int32 range; NaN has no integer.
inline std::optional<int32_t> truncate_to_int32(double v) {
    if (std::isnan(v)) return std::nullopt;
    if (v >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (v <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

// Stores at most kCapacity atoms; memmove because a list sent back into its own
// object may arrive as the very array it is stored over.
inline int32_t store_atoms(mx::Atom* dst, int32_t argc, const mx::Atom* argv) {
    const int32_t n = argc < 0 ? 0 : (argc > kCapacity ? kCapacity : argc);
    if (n > 0) std::memmove(dst, argv, sizeof(mx::Atom) * static_cast<size_t>(n));
    return n;
}

// The selector as the first member, then at most kCapacity - 1 arguments. The
// arguments move before the selector is written, in case they overlap dst.
inline int32_t store_message(mx::Atom* dst, mx::Symbol* sel, int32_t argc, const mx::Atom* argv) {
    const int32_t n = argc < 0 ? 0 : (argc > kCapacity - 1 ? kCapacity - 1 : argc);
    if (n > 0) std::memmove(dst + 1, argv, sizeof(mx::Atom) * static_cast<size_t>(n));
    dst[0] = sym_atom(sel);
    return n + 1;
}

// One member by its kind; a symbol goes out as a message of its own with no
// arguments, and any other kind of atom sends nothing.
inline void send_member(mx::Outlet* out, mx::Atom member) {
    switch (member.type) {
        case mx::T_INT: mx::outlet_int(out, member.w.i); break;
        case mx::T_FLOAT: mx::outlet_float(out, member.w.f); break;
        case mx::T_SYM:
            if (member.w.s) mx::outlet_anything(out, member.w.s, 0, nullptr);
            break;
        default: break;
    }
}

// The inlet of arrival comes from proxy_getinlet, never from the slot alone:
// the proxy writes the slot only for messages that reach it, so a 1 left there
// would turn the next left-inlet number into a silent store. The slot is
// cleared on entry as well, for hosts whose proxy_getinlet reads it back, so
// that nothing stale survives even into a message that arrives through an
// outlet while this handler is sending.
template <class R>
int32_t take_inlet(R* x) {
    const int32_t inlet = mx::proxy_getinlet(x);
    x->inlet_number = 0;
    return inlet;
}

}  // namespace mote::kitbag
