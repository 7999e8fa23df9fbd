// The host's `metro`: a bang every interval milliseconds of logical time,
// from the moment it is started until it is stopped. Built on the plug-in
// interface alone, apart from reading the logical time.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "internal.h"

namespace mx {
namespace host {
namespace {

constexpr double kDefaultInterval = 5.0;
// Shorter intervals would flood a block with bangs, and one that adds nothing
// to the time would make the scheduler run the same tick for ever.
constexpr double kShortestInterval = 0.01;
constexpr const char* kNotAnInterval = "metro: interval must be a number of milliseconds greater than 0";

struct Metro {
    Object header;
    Proxy* proxy;
    int32_t inletNumber;
    Outlet* outlet;
    Clock* clock;
    double interval;  // ms; a change is used from the next tick on
    int32_t running;
};
static_assert(std::is_standard_layout_v<Metro> && offsetof(Metro, header) == 0);
Class* g_metroClass = nullptr;

void metro_tick(Metro* x);

// The interval a number asks for, or false (with a complaint) when it cannot be one.
bool interval_of(double ms, double& out) {
    if (!std::isfinite(ms) || ms <= 0) {
        post("%s", kNotAnInterval);
        return false;
    }
    if (ms < kShortestInterval) {
        post("metro: interval must be at least %g ms", kShortestInterval);
        ms = kShortestInterval;
    }
    out = ms;
    return true;
}

// A missing argument gives the default at once; a bad one is refused and the default kept.
Metro* metro_new(Symbol*, int32_t argc, Atom* argv) {
    auto* x = static_cast<Metro*>(newobject(g_metroClass));
    if (!x) return nullptr;
    x->proxy = proxy_new(x, 1, &x->inletNumber);
    x->outlet = bangout(x);
    x->clock = clock_new<&metro_tick>(x);
    x->interval = kDefaultInterval;
    if (argc >= 1) {
        if (argv[0].type == T_INT || argv[0].type == T_FLOAT)
            interval_of(argv[0].type == T_INT ? double(argv[0].w.i) : double(argv[0].w.f), x->interval);
        else
            post("%s", kNotAnInterval);
    }
    return x;
}

void metro_stop(Metro* x) {
    x->running = 0;
    clock_unset(x->clock);
}

// Arms the next tick before the bang goes out, so that whatever the bang
// reaches may stop the metro or change its interval. Intervals arrive as
// 32-bit floats, so adding them up stays on their grid for 2^29 ticks.
void metro_arm(Metro* x) {
    const double now = rt::now();
    if (!(now + x->interval > now)) {
        // Logical time has grown too coarse for this interval to advance it.
        metro_stop(x);
        return;
    }
    clock_delay(x->clock, x->interval);
}

void metro_tick(Metro* x) {
    if (!x->running) return;
    metro_arm(x);
    outlet_bang(x->outlet);
}

void metro_start(Metro* x) {
    x->running = 1;
    metro_arm(x);
    outlet_bang(x->outlet);
}

void refuse_at_right(const char* what) { post("metro: right inlet takes only the interval, not %s", what); }

void metro_bang(Metro* x) {
    if (proxy_getinlet(x) == 1) return refuse_at_right("bang");
    metro_start(x);
}

void metro_float(Metro* x, double v) {
    if (proxy_getinlet(x) == 1) {
        interval_of(v, x->interval);
        return;
    }
    // The left inlet takes a float as a toggle's int: truncated toward zero.
    if (to_int32(v) != 0)
        metro_start(x);
    else
        metro_stop(x);
}

void metro_int(Metro* x, int32_t v) { metro_float(x, double(v)); }

void metro_stop_message(Metro* x) {
    if (proxy_getinlet(x) == 1) return refuse_at_right("stop");
    metro_stop(x);
}

void metro_assist(Metro*, void*, int32_t which, int32_t index, char* text) {
    const char* s = nullptr;
    if (which == 1 && index == 0) s = "(bang/int) bang or nonzero starts, 0 or stop stops";
    if (which == 1 && index == 1) s = "(float) interval, in milliseconds";
    if (which == 2 && index == 0) s = "(bang) a bang every interval";
    fill_assist(text, s);
}

void metro_free(Metro* x) {
    clock_unset(x->clock);
    freeobject(x->clock);
    freeobject(x->proxy);
}

}  // namespace

int builtin_metro_main() {
    setup<&metro_new, &metro_free>(&g_metroClass, sizeof(Metro), {T_ANY});
    addbang<&metro_bang>();
    addint<&metro_int>();
    addfloat<&metro_float>();
    addmess<&metro_stop_message>("stop", {});
    addmess<&metro_assist>("assist", {T_PRIVATE});
    return 0;
}

}  // namespace host
}  // namespace mx
