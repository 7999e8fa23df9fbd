// Kstash: holds a list, sends it on bang, picks members by index and, since a
// new list at the left inlet first sends the one held so far, works as a
// one-step list delay. The creation list is kept apart for "restore".
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>

#include "mote/host.h"
#include "mote/banner.h"
#include "objects/kitbag.h"

namespace {

namespace kitbag = mote::kitbag;

struct Kstash {
    mx::Object header;
    mx::Proxy* proxy;
    int32_t inlet_number;
    mx::Atom saved[kitbag::kCapacity];
    mx::Atom current[kitbag::kCapacity];
    int32_t saved_count;
    int32_t current_count;
    mx::Outlet* outlet;
};
static_assert(std::is_standard_layout_v<Kstash> && offsetof(Kstash, header) == 0);

mx::Class* kstashClass = nullptr;

Kstash* kstash_new(mx::Symbol*, int32_t argc, mx::Atom* argv) {
    auto* x = static_cast<Kstash*>(mx::newobject(kstashClass));
    if (!x) return nullptr;
    x->proxy = mx::proxy_new(x, 1, &x->inlet_number);
    x->outlet = mx::outlet_new(x, nullptr);
    x->saved_count = kitbag::store_atoms(x->saved, argc, argv);
    x->current_count = kitbag::store_atoms(x->current, argc, argv);
    return x;
}

// Bang's form: one member bare, a symbol in front as the selector, else a list.
void output_current(Kstash* x) {
    const int32_t n = x->current_count;
    if (n == 0) return;
    if (n == 1) {
        kitbag::send_member(x->outlet, x->current[0]);
    } else if (x->current[0].type == mx::T_SYM && x->current[0].w.s) {
        mx::outlet_anything(x->outlet, x->current[0].w.s, n - 1, x->current + 1);
    } else {
        mx::outlet_list(x->outlet, nullptr, n, x->current);
    }
}

// The index is clamped to the held members; a symbol picked by index goes out
// as a one-member list, unlike bang's bare form.
void access_member(Kstash* x, int32_t index) {
    if (x->current_count == 0) return;
    mx::Atom* m = &x->current[std::clamp(index, 0, x->current_count - 1)];
    switch (m->type) {
        case mx::T_INT: mx::outlet_int(x->outlet, m->w.i); break;
        case mx::T_FLOAT: mx::outlet_float(x->outlet, m->w.f); break;
        case mx::T_SYM: mx::outlet_list(x->outlet, nullptr, 1, m); break;
        default: break;
    }
}

void number(Kstash* x, int32_t inlet, int32_t n) {
    if (inlet == 0) {
        access_member(x, n);
        return;
    }
    x->current[0] = kitbag::int_atom(n);
    x->current_count = 1;
}

void kstash_bang(Kstash* x) {
    kitbag::take_inlet(x);
    output_current(x);
}

void kstash_int(Kstash* x, int32_t n) { number(x, kitbag::take_inlet(x), n); }

// Huge floats saturate to the int range, so they pick the first or last member; NaN picks nothing and stores nothing.
void kstash_float(Kstash* x, double f) {
    const int32_t inlet = kitbag::take_inlet(x);
    if (const std::optional<int32_t> n = kitbag::truncate_to_int32(f)) number(x, inlet, *n);
}

void kstash_list(Kstash* x, mx::Symbol*, int32_t argc, mx::Atom* argv) {
    const int32_t inlet = kitbag::take_inlet(x);
    if (inlet == 0) output_current(x);
    x->current_count = kitbag::store_atoms(x->current, argc, argv);
}

void kstash_anything(Kstash* x, mx::Symbol* sel, int32_t argc, mx::Atom* argv) {
    const int32_t inlet = kitbag::take_inlet(x);
    if (inlet == 0) output_current(x);
    x->current_count = kitbag::store_message(x->current, sel, argc, argv);
}

void kstash_clear(Kstash* x) {
    kitbag::take_inlet(x);
    x->current[0] = kitbag::int_atom(0);
    x->current_count = 1;
}

void kstash_restore(Kstash* x) {
    kitbag::take_inlet(x);
    x->current_count = kitbag::store_atoms(x->current, x->saved_count, x->saved);
}

const char* assist_text(int32_t which, int32_t index) {
    if (which == 1) {
        if (index == 0) return "List to store  or member to access";
        if (index == 1) return "List to Store";
    } else if (which == 2 && index == 0) {
        return "current member or previous list";
    }
    return nullptr;
}

void kstash_assist(Kstash*, void*, int32_t which, int32_t index, char* text) {
    if (const char* s = assist_text(which, index)) mote::assist_copy(text, s);
}

void kstash_free(Kstash* x) {
    if (x->proxy) mx::freeobject(x->proxy);
}

}  // namespace

extern "C" MX_EXPORT int main() {
    mx::setup<&kstash_new, &kstash_free>(&kstashClass, sizeof(Kstash), {mx::T_ANY});
    mx::addint<&kstash_int>();
    mx::addfloat<&kstash_float>();
    mx::addbang<&kstash_bang>();
    mx::addmess<&kstash_list>("list", {mx::T_ANY});
    mx::addmess<&kstash_anything>("anything", {mx::T_ANY});
    mx::addmess<&kstash_clear>("clear", {});
    mx::addmess<&kstash_restore>("restore", {});
    mx::addmess<&kstash_assist>("assist", {mx::T_PRIVATE});
    // Listed beside spill and Kgather so that all three list objects are found under one category.
    mx::finder_addclass("Lists", MOTE_CLASS_NAME);
    kitbag::post_banner(MOTE_CLASS_NAME);
    return 0;
}
