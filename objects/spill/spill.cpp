// spill: hands a stored list out one member per bang; the right outlet bangs
// when a bang finds the members used up.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>

#include "mote/host.h"
#include "mote/banner.h"
#include "objects/kitbag.h"

namespace {

namespace kitbag = mote::kitbag;

struct Spill {
    mx::Object header;
    mx::Proxy* proxy;
    int32_t inlet_number;
    mx::Atom members[kitbag::kCapacity];
    int32_t count;
    int32_t position;
    int32_t immediate;
    int32_t once_only;
    mx::Outlet* member_outlet;
    mx::Outlet* done_outlet;
};
static_assert(std::is_standard_layout_v<Spill> && offsetof(Spill, header) == 0);

mx::Class* spillClass = nullptr;

Spill* spill_new(mx::Symbol*, int32_t argc, mx::Atom* argv) {
    auto* x = static_cast<Spill*>(mx::newobject(spillClass));
    if (!x) return nullptr;
    x->proxy = mx::proxy_new(x, 1, &x->inlet_number);
    x->done_outlet = mx::bangout(x);
    x->member_outlet = mx::outlet_new(x, nullptr);
    x->count = 0;
    x->position = 0;
    x->immediate = 1;
    x->once_only = 0;
    x->inlet_number = 0;
    if (argc > 0) {
        x->count = kitbag::store_atoms(x->members, argc, argv);
        x->immediate = 0;
    }
    return x;
}

// An int, or a float truncated toward zero; below 0 means the first member, past the capacity the end (so the position can never overflow); no argument, a symbol or NaN refuses the message.
std::optional<int32_t> position_arg(int32_t argc, const mx::Atom* argv) {
    if (argc < 1) return std::nullopt;
    std::optional<int32_t> n;
    if (argv[0].type == mx::T_INT)
        n = argv[0].w.i;
    else if (argv[0].type == mx::T_FLOAT)
        n = kitbag::truncate_to_int32(argv[0].w.f);
    if (!n) return std::nullopt;
    if (*n < 0) return 0;
    if (*n > kitbag::kCapacity) return kitbag::kCapacity;
    return n;
}

// This order of state changes is what makes re-entry through either outlet
// well defined: the position is reset before the done bang, read again after
// it, and advanced only once the member's send has returned.
void step(Spill* x) {
    if (x->position >= x->count) {
        if (x->once_only == 0) x->position = 0;
        mx::outlet_bang(x->done_outlet);
        if (x->immediate != 0 || x->once_only != 0) return;
    }
    const int32_t at = x->position;
    if (at < 0 || at >= x->count) return;
    kitbag::send_member(x->member_outlet, x->members[at]);
    x->position += 1;
}

// After a new list is stored: silent at the right inlet, a rewind in cycling
// mode, the first member at once in immediate mode.
void after_store(Spill* x, int32_t inlet) {
    if (inlet != 0) return;
    if (x->immediate == 0) {
        x->position = 0;
        return;
    }
    if (x->count > 0) kitbag::send_member(x->member_outlet, x->members[0]);
    x->position = 1;
}

void store_number(Spill* x, mx::Atom member) {
    const int32_t inlet = kitbag::take_inlet(x);
    x->members[0] = member;
    x->count = 1;
    x->position = 0;
    if (inlet == 0) step(x);
}

void spill_bang(Spill* x) {
    kitbag::take_inlet(x);
    step(x);
}

void spill_int(Spill* x, int32_t n) { store_number(x, kitbag::int_atom(n)); }

void spill_float(Spill* x, double f) { store_number(x, kitbag::float_atom(kitbag::to_float32(f))); }

// "symbol" is stored exactly as "list" with its atoms, so a bare "symbol" stores an empty list.
void spill_list(Spill* x, mx::Symbol*, int32_t argc, mx::Atom* argv) {
    const int32_t inlet = kitbag::take_inlet(x);
    x->count = kitbag::store_atoms(x->members, argc, argv);
    after_store(x, inlet);
}

void spill_anything(Spill* x, mx::Symbol* sel, int32_t argc, mx::Atom* argv) {
    const int32_t inlet = kitbag::take_inlet(x);
    x->count = kitbag::store_message(x->members, sel, argc, argv);
    after_store(x, inlet);
}

// A symbol or NaN argument is refused rather than read as "on".
void spill_once(Spill* x, mx::Symbol*, int32_t argc, mx::Atom* argv) {
    kitbag::take_inlet(x);
    if (argc < 1) {
        x->once_only = 1;
        return;
    }
    if (argv[0].type == mx::T_INT) {
        x->once_only = argv[0].w.i != 0 ? 1 : 0;
    } else if (argv[0].type == mx::T_FLOAT && !std::isnan(argv[0].w.f)) {
        x->once_only = argv[0].w.f != 0.0f ? 1 : 0;
    }
}

void spill_set(Spill* x, mx::Symbol*, int32_t argc, mx::Atom* argv) {
    kitbag::take_inlet(x);
    const std::optional<int32_t> p = position_arg(argc, argv);
    if (p) x->position = *p;
}

void spill_get(Spill* x, mx::Symbol*, int32_t argc, mx::Atom* argv) {
    kitbag::take_inlet(x);
    const std::optional<int32_t> p = position_arg(argc, argv);
    if (!p) return;
    x->position = *p;
    step(x);
}

const char* assist_text(const Spill* x, int32_t which, int32_t index) {
    if (which == 1) {
        if (index == 0) return "Bang to spill";
        if (index == 1) return "Input list without output";
    } else if (which == 2) {
        if (index == 0) return "Members of list";
        if (index == 1) return x->immediate != 0 ? "bang when finished" : "bang with last item";
    }
    return nullptr;
}

void spill_assist(Spill* x, void*, int32_t which, int32_t index, char* text) {
    if (const char* s = assist_text(x, which, index)) mote::assist_copy(text, s);
}

void spill_free(Spill* x) {
    if (x->proxy) mx::freeobject(x->proxy);
}

}  // namespace

extern "C" MX_EXPORT int main() {
    mx::setup<&spill_new, &spill_free>(&spillClass, sizeof(Spill), {mx::T_ANY});
    mx::addbang<&spill_bang>();
    mx::addint<&spill_int>();
    mx::addfloat<&spill_float>();
    mx::addmess<&spill_list>("list", {mx::T_ANY});
    mx::addmess<&spill_anything>("anything", {mx::T_ANY});
    mx::addmess<&spill_once>("once", {mx::T_ANY});
    mx::addmess<&spill_list>("symbol", {mx::T_ANY});
    mx::addmess<&spill_get>("access", {mx::T_ANY});
    mx::addmess<&spill_get>("get", {mx::T_ANY});
    mx::addmess<&spill_set>("set", {mx::T_ANY});
    mx::addmess<&spill_assist>("assist", {mx::T_PRIVATE});
    mx::finder_addclass("Lists", MOTE_CLASS_NAME);
    kitbag::post_banner(MOTE_CLASS_NAME);
    return 0;
}
