// Logical time: the adapter's clocks on Pd's, and the defer queue, a fixed
// ring that a Pd clock drains before the next block.

#include "internal.h"

namespace mx {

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

namespace detail {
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
}  // namespace detail

void freeobject(Clock* c) {
    if (!c) return;
    std::erase(c->owner->impl->clocks, c);
    ::clock_free(c->pd);
    delete c;
}

void clock_delay(Clock* c, double ms) {
    if (c) ::clock_delay(c->pd, ms);
}

void clock_unset(Clock* c) {
    if (c) ::clock_unset(c->pd);
}

}  // namespace mx
