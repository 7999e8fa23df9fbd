// Kgather: gathers numbers and symbols that arrive one after another into a
// list, which goes out once the input pauses for the timeout, or at once when
// it reaches its length limit.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <type_traits>

#include "mote/host.h"
#include "mote/banner.h"
#include "objects/kitbag.h"

namespace {

namespace kitbag = mote::kitbag;

constexpr int32_t kDefaultTimeout = 10;

struct Kgather {
    mx::Object header;
    mx::Atom members[kitbag::kCapacity];
    int32_t limit;
    int32_t count;
    int32_t timeout;
    mx::Outlet* list_outlet;
    mx::Clock* clock;
};
static_assert(std::is_standard_layout_v<Kgather> && offsetof(Kgather, header) == 0);

mx::Class* kgatherClass = nullptr;

struct Settings {
    int32_t timeout;
    int32_t limit;
};

// [timeout [limit]], integers only; an integer below 1 in front voids the limit too.
Settings read_arguments(int32_t argc, const mx::Atom* argv) {
    Settings s{kDefaultTimeout, kitbag::kCapacity};
    if (argc < 1) return s;
    if (argv[0].type == mx::T_INT) {
        if (argv[0].w.i < 1) return s;
        s.timeout = argv[0].w.i;
    }
    if (argc >= 2 && argv[1].type == mx::T_INT && argv[1].w.i >= 1 && argv[1].w.i <= kitbag::kCapacity)
        s.limit = argv[1].w.i;
    return s;
}

void clear_members(Kgather* x) {
    std::fill(std::begin(x->members), std::end(x->members), kitbag::int_atom(0));
    x->count = 0;
}

void timeout_routine(Kgather* x);

Kgather* kgather_new(mx::Symbol*, int32_t argc, mx::Atom* argv) {
    auto* x = static_cast<Kgather*>(mx::newobject(kgatherClass));
    if (!x) return nullptr;
    x->clock = mx::clock_new<&timeout_routine>(x);
    mx::intin(x, 1);
    x->list_outlet = mx::outlet_new(x, nullptr);
    clear_members(x);
    const Settings s = read_arguments(argc, argv);
    x->timeout = s.timeout;
    x->limit = s.limit;
    return x;
}

// Every list leaves from `members` itself, and the store is emptied only once
// the send has returned. A datum that comes back through the outlet while a
// full list goes out finds no room: it is dropped (and restarts the wait), as
// the store it would join is emptied when that send returns.
void send_members(Kgather* x) { mx::outlet_list(x->list_outlet, nullptr, x->count, x->members); }

void send_and_clear(Kgather* x) {
    send_members(x);
    clear_members(x);
}

void timeout_routine(Kgather* x) {
    send_members(x);
    x->count = 0;
}

void append(Kgather* x, mx::Atom datum) {
    mx::clock_unset(x->clock);
    if (x->count < x->limit) {
        x->members[x->count] = datum;
        x->count += 1;
        if (x->count == x->limit) send_and_clear(x);
    }
    mx::clock_delay(x->clock, x->timeout);
}

void kgather_int(Kgather* x, int32_t n) { append(x, kitbag::int_atom(n)); }

void kgather_float(Kgather* x, double f) { append(x, kitbag::float_atom(kitbag::to_float32(f))); }

// Each atom is a datum of its own; a bare "symbol" carries none and so neither gathers nor restarts the wait.
void kgather_list(Kgather* x, mx::Symbol*, int32_t argc, mx::Atom* argv) {
    for (int32_t k = 0; k < argc; ++k) {
        const mx::Atom a = argv[k];
        if (a.type == mx::T_INT || a.type == mx::T_FLOAT || (a.type == mx::T_SYM && a.w.s)) append(x, a);
    }
}

void kgather_bang(Kgather* x) {
    mx::clock_unset(x->clock);
    send_and_clear(x);
}

void kgather_dump(Kgather* x) { send_and_clear(x); }

void kgather_clear(Kgather* x) { clear_members(x); }

// A wait already under way keeps its length; the new timeout applies from the next datum.
void kgather_timeout(Kgather* x, int32_t n) { x->timeout = n >= 1 ? n : kDefaultTimeout; }

const char* assist_text(int32_t which, int32_t index) {
    if (which == 1) {
        if (index == 0) return "Data to gather";
        if (index == 1) return "Timeout time";
    } else if (which == 2 && index == 0) {
        return "Lists demarcated by timeout";
    }
    return nullptr;
}

void kgather_assist(Kgather*, void*, int32_t which, int32_t index, char* text) {
    if (const char* s = assist_text(which, index)) mote::assist_copy(text, s);
}

void kgather_free(Kgather* x) {
    if (!x->clock) return;
    mx::clock_unset(x->clock);
    mx::freeobject(x->clock);
}

}  // namespace

extern "C" MX_EXPORT int main() {
    mx::setup<&kgather_new, &kgather_free>(&kgatherClass, sizeof(Kgather), {mx::T_ANY});
    mx::addint<&kgather_int>();
    mx::addfloat<&kgather_float>();
    mx::addinx<&kgather_timeout>(1);
    mx::addbang<&kgather_bang>();
    mx::addmess<&kgather_list>("symbol", {mx::T_ANY});
    mx::addmess<&kgather_list>("list", {mx::T_ANY});
    mx::addmess<&kgather_dump>("dump", {});
    mx::addmess<&kgather_clear>("clear", {});
    mx::addmess<&kgather_assist>("assist", {mx::T_PRIVATE});
    mx::finder_addclass("Lists", MOTE_CLASS_NAME);
    kitbag::post_banner(MOTE_CLASS_NAME);
    return 0;
}
