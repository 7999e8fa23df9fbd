// The host's ramps: `line~`, a signal that runs in straight lines from value
// to value, placed on the sample grid by the logical time of the message
// that asked for them; and `line`, its message-rate counterpart, a number
// every grain milliseconds along the ramp. Built on the plug-in interface,
// apart from reading the logical time and the chain's sample clock.
#include <atomic>
#include <cmath>
#include <cstdint>

#include "internal.h"

namespace mx {
namespace host {
namespace {

bool number_of(const Atom& a, double& out) {
    if (a.type == T_INT) out = double(a.w.i);
    else if (a.type == T_FLOAT) out = double(a.w.f);
    else return false;
    return true;
}

// ---- line~ -----------------------------------------------------------------

// A list holds at most this many target-time pairs.
constexpr int kMaxSegments = 64;

struct Segment {
    double end;  // sample position at which the segment reaches its target
    float target;
};

// Where the signal goes from `start` on: from `from`, straight to each
// segment's target in turn, then it stays at the last one. Positions count
// samples from time 0 on the chain's sample clock.
struct Plan {
    double start;
    float from;
    int32_t count;
    int32_t atPickup;  // start and from are where the signal stands when the chain takes the plan
    Segment segments[kMaxSegments];
};

double plan_value(const Plan& p, double pos) {
    double s0 = p.start;
    double a = p.from;
    for (int32_t j = 0; j < p.count; ++j) {
        const Segment& s = p.segments[j];
        if (pos < s.end) return pos <= s0 ? a : a + (double(s.target) - a) * ((pos - s0) / (s.end - s0));
        s0 = s.end;
        a = s.target;
    }
    return a;
}

// One writer (the message side), one reader (the perform routine); each
// holds a slot of its own and trades it through `middle`, so neither waits
// and the reader always gets the newest plan whole.
constexpr int32_t kFresh = 4;

struct LineSig {
    SignalHeader header;
    Proxy* timeIn;
    int32_t inletNumber;
    Outlet* signal;
    Outlet* done;
    Clock* doneClock;
    double nextTime;       // ms, for the next number at the left inlet; used once
    Plan latest;           // message side: the plan last handed over
    Plan slots[3];
    int32_t back;          // message side's slot
    std::atomic<int32_t> middle;  // slot index, with kFresh when not yet taken
    int32_t front;         // perform side's slot
    // perform side
    Plan* playing;
    int32_t segment;       // segment of `playing` at the chain's position
    double s0;             // start of that segment and its value there
    double a;
    double slope;          // per sample
    const std::atomic<int64_t>* clock;
};
static_assert(std::is_standard_layout_v<LineSig> && offsetof(LineSig, header) == 0);
Class* g_lineSigClass = nullptr;

void line_sig_done(LineSig* x) { outlet_bang(x->done); }

void line_sig_enter(LineSig* x, int32_t j) {
    const Plan& p = *x->playing;
    double s0 = p.start, a = p.from;
    for (int32_t k = 0; k < j; ++k) {
        s0 = p.segments[k].end;
        a = p.segments[k].target;
    }
    x->segment = j;
    x->s0 = s0;
    x->a = a;
    x->slope = j < p.count ? (double(p.segments[j].target) - a) / (p.segments[j].end - s0) : 0.0;
}

// Hands a plan to the perform routine and keeps a copy to start the next from.
void line_sig_publish(LineSig* x, const Plan& p) {
    x->latest = p;
    Plan& slot = x->slots[x->back];
    slot = p;
    x->back = x->middle.exchange(x->back | kFresh, std::memory_order_acq_rel) & ~kFresh;
}

// The sample position of the logical time now; on an audio thread there is
// none to know, and the plan starts where the chain next picks it up.
bool message_position(double& pos) {
    if (audio_thread_running()) return false;
    pos = rt::now() * rt::sample_rate() / 1000.0;
    return true;
}

double ms_to_samples(double ms) { return ms * rt::sample_rate() / 1000.0; }

// Starts a plan of `n` (target, ms) pairs at the message's time, from where
// the last plan stands then.
void line_sig_go(LineSig* x, const double* targets, const double* times, int32_t n) {
    Plan p;
    p.count = 0;
    double pos = 0;
    p.atPickup = message_position(pos) ? 0 : 1;
    p.start = pos;
    p.from = p.atPickup ? x->latest.from : float(plan_value(x->latest, pos));
    double end = pos, total = 0;
    for (int32_t j = 0; j < n; ++j) {
        const double ms = times[j] > 0 ? times[j] : 0;
        total += ms;
        end = pos + ms_to_samples(total);
        p.segments[p.count++] = Segment{end, float(targets[j])};
    }
    line_sig_publish(x, p);
    clock_unset(x->doneClock);
    if (total > 0) clock_delay(x->doneClock, total);
}

LineSig* line_sig_new(double init) {
    auto* x = static_cast<LineSig*>(newobject(g_lineSigClass));
    z_dsp_setup(&x->header, 0);
    x->done = bangout(x);
    x->signal = outlet_new(x, "signal");
    x->timeIn = proxy_new(x, 1, &x->inletNumber);
    x->doneClock = clock_new<&line_sig_done>(x);
    x->header.noInPlace = 1;
    x->clock = chain_sample_clock();
    x->latest.from = float(init);
    for (Plan& s : x->slots) s = x->latest;
    x->back = 0;
    x->middle.store(1, std::memory_order_relaxed);
    x->front = 2;
    x->playing = &x->slots[2];
    line_sig_enter(x, 0);
    return x;
}

PerformArg* line_sig_perform(PerformArg* w) {
    auto* x = perform_ptr<LineSig>(w[1]);
    float* out = perform_ptr<float>(w[2]);
    const int n = int(w[3]);
    if (x->header.disabled) return w + 4;
    const double p0 = double(x->clock->load(std::memory_order_relaxed));
    if (x->middle.load(std::memory_order_relaxed) & kFresh) {
        // Where the signal stands now, as the plan it leaves says, is where a
        // plan that starts at pick-up begins.
        const double here = plan_value(*x->playing, p0);
        x->front = x->middle.exchange(x->front, std::memory_order_acq_rel) & ~kFresh;
        x->playing = &x->slots[x->front];
        if (x->playing->atPickup) {
            x->playing->start = p0;
            x->playing->from = float(here);
            for (int32_t j = 0; j < x->playing->count; ++j) x->playing->segments[j].end += p0;
        }
        x->segment = 0;
        line_sig_enter(x, 0);
    }
    const Plan& p = *x->playing;
    int32_t j = x->segment;
    double s0 = x->s0, a = x->a, slope = x->slope;
    for (int i = 0; i < n; ++i) {
        const double pos = p0 + double(i);
        while (j < p.count && pos >= p.segments[j].end) {
            s0 = p.segments[j].end;
            a = p.segments[j].target;
            ++j;
            slope = j < p.count ? (double(p.segments[j].target) - a) / (p.segments[j].end - s0) : 0.0;
        }
        out[i] = float(pos > s0 ? a + slope * (pos - s0) : a);
    }
    x->segment = j;
    x->s0 = s0;
    x->a = a;
    x->slope = slope;
    return w + 4;
}

void line_sig_dsp(LineSig* x, Signal** sp, int16_t*) { dsp_add(line_sig_perform, 3, x, sp[0]->vec, sp[0]->length); }

bool finite_all(const double* v, int32_t n) {
    for (int32_t i = 0; i < n; ++i)
        if (!std::isfinite(v[i])) return false;
    return true;
}

void line_sig_float(LineSig* x, double v) {
    if (proxy_getinlet(x) == 1) {
        if (!std::isfinite(v)) return post("line~: ramp time must be a finite number of milliseconds");
        x->nextTime = v;
        return;
    }
    if (!std::isfinite(v)) return post("line~: target must be a finite number");
    double ms = x->nextTime;
    x->nextTime = 0;
    line_sig_go(x, &v, &ms, 1);
}

void line_sig_int(LineSig* x, int32_t v) { line_sig_float(x, double(v)); }

// TARGET TIME pairs, one after another; a target left without a time is
// reached at once when its turn comes.
void line_sig_list(LineSig* x, Symbol*, int32_t argc, Atom* argv) {
    if (proxy_getinlet(x) == 1) return post("line~: right inlet takes only the ramp time");
    if (argc < 1) return;
    if (argc > 2 * kMaxSegments) return post("line~: a list holds at most %d target-time pairs", kMaxSegments);
    double targets[kMaxSegments], times[kMaxSegments];
    int32_t n = 0;
    for (int32_t i = 0; i < argc; i += 2, ++n) {
        times[n] = 0;
        if (!number_of(argv[i], targets[n]) || (i + 1 < argc && !number_of(argv[i + 1], times[n])))
            return post("line~: a list is target-time pairs of numbers");
    }
    if (!finite_all(targets, n) || !finite_all(times, n)) return post("line~: targets and times must be finite numbers");
    x->nextTime = 0;
    line_sig_go(x, targets, times, n);
}

// Stays where the signal stands.
void line_sig_stop(LineSig* x) {
    if (proxy_getinlet(x) == 1) return post("line~: right inlet takes only the ramp time");
    clock_unset(x->doneClock);
    double pos = 0;
    Plan p;
    p.count = 0;
    p.atPickup = message_position(pos) ? 0 : 1;
    p.start = pos;
    p.from = p.atPickup ? x->latest.from : float(plan_value(x->latest, pos));
    line_sig_publish(x, p);
}

void line_sig_assist(LineSig*, void*, int32_t which, int32_t index, char* text) {
    const char* s = nullptr;
    if (which == 1 && index == 0) s = "(float/list) target, or target-time pairs in milliseconds; stop";
    if (which == 1 && index == 1) s = "(float) ramp time for the next target, in milliseconds";
    if (which == 2 && index == 0) s = "(signal) the ramp";
    if (which == 2 && index == 1) s = "(bang) when a ramp reaches its last target";
    fill_assist(text, s);
}

void line_sig_free(LineSig* x) {
    clock_unset(x->doneClock);
    freeobject(x->doneClock);
    freeobject(x->timeIn);
}

// ---- line ------------------------------------------------------------------

constexpr double kDefaultGrain = 20.0;
constexpr double kShortestGrain = 0.01;

struct Line {
    Object header;
    Proxy* timeIn;
    Proxy* grainIn;
    int32_t inletNumber;
    Outlet* value;
    Outlet* done;
    Clock* clock;
    double from, to;      // the ramp, from `t0` to `t1` ms
    double t0, t1;
    int32_t ramping;
    double current;       // where the value stands when not ramping
    double nextTime;      // ms, for the next number; used once
    double grain;
};
static_assert(std::is_standard_layout_v<Line> && offsetof(Line, header) == 0);
Class* g_lineClass = nullptr;

double line_value(const Line* x, double now) {
    if (!x->ramping) return x->current;
    if (now >= x->t1) return x->to;
    return x->from + (x->to - x->from) * ((now - x->t0) / (x->t1 - x->t0));
}

void line_tick(Line* x) {
    const double now = rt::now();
    const double v = line_value(x, now);
    if (now >= x->t1) {
        x->ramping = 0;
        x->current = x->to;
        outlet_float(x->value, x->to);
        outlet_bang(x->done);
        return;
    }
    // The last tick lands on the ramp's end, however the grain divides it.
    const double next = now + x->grain;
    clock_delay(x->clock, (next < x->t1 && next > now ? next : x->t1) - now);
    outlet_float(x->value, v);
}

Line* line_new(Symbol*, int32_t argc, Atom* argv) {
    auto* x = static_cast<Line*>(newobject(g_lineClass));
    if (!x) return nullptr;
    x->grainIn = proxy_new(x, 2, &x->inletNumber);
    x->timeIn = proxy_new(x, 1, &x->inletNumber);
    x->done = bangout(x);
    x->value = outlet_new(x, nullptr);
    x->clock = clock_new<&line_tick>(x);
    x->grain = kDefaultGrain;
    double v = 0;
    if (argc >= 1 && !number_of(argv[0], v)) post("line: the initial value must be a number");
    x->current = std::isfinite(v) ? v : 0;
    if (argc >= 2) {
        double g = 0;
        if (number_of(argv[1], g) && std::isfinite(g) && g > 0) x->grain = std::max(g, kShortestGrain);
        else post("line: grain must be a number of milliseconds greater than 0");
    }
    return x;
}

void line_go(Line* x, double target, double ms) {
    const double now = rt::now();
    const double v = line_value(x, now);
    clock_unset(x->clock);
    if (!(ms > 0) || !(now + ms > now)) {
        x->ramping = 0;
        x->current = target;
        outlet_float(x->value, target);
        return;
    }
    x->from = v;
    x->to = target;
    x->t0 = now;
    x->t1 = now + ms;
    x->ramping = 1;
    line_tick(x);
}

bool line_grain(double g) {
    if (!std::isfinite(g) || g <= 0) {
        post("line: grain must be a number of milliseconds greater than 0");
        return false;
    }
    return true;
}

void line_float(Line* x, double v) {
    const int32_t inlet = proxy_getinlet(x);
    if (!std::isfinite(v)) return post("line: numbers must be finite");
    if (inlet == 1) {
        x->nextTime = v;
        return;
    }
    if (inlet == 2) {
        if (line_grain(v)) x->grain = std::max(v, kShortestGrain);
        return;
    }
    const double ms = x->nextTime;
    x->nextTime = 0;
    line_go(x, v, ms);
}

void line_int(Line* x, int32_t v) { line_float(x, double(v)); }

// TARGET TIME [GRAIN]
void line_list(Line* x, Symbol*, int32_t argc, Atom* argv) {
    if (proxy_getinlet(x) != 0) return post("line: a list goes to the left inlet");
    double v[3] = {0, 0, x->grain};
    if (argc < 1 || argc > 3) return post("line: a list is TARGET TIME [GRAIN]");
    for (int32_t i = 0; i < argc; ++i)
        if (!number_of(argv[i], v[i]) || !std::isfinite(v[i])) return post("line: a list is TARGET TIME [GRAIN]");
    if (argc == 3 && !line_grain(v[2])) return;
    x->grain = std::max(v[2], kShortestGrain);
    x->nextTime = 0;
    line_go(x, v[0], v[1]);
}

void line_stop(Line* x) {
    if (proxy_getinlet(x) != 0) return post("line: stop goes to the left inlet");
    x->current = line_value(x, rt::now());
    x->ramping = 0;
    clock_unset(x->clock);
}

// Sets the value without sending it, and stops.
void line_set(Line* x, Symbol*, int32_t argc, Atom* argv) {
    double v = 0;
    if (proxy_getinlet(x) != 0) return post("line: set goes to the left inlet");
    if (argc != 1 || !number_of(argv[0], v) || !std::isfinite(v)) return post("line: set takes one finite number");
    x->current = v;
    x->ramping = 0;
    clock_unset(x->clock);
}

void line_assist(Line*, void*, int32_t which, int32_t index, char* text) {
    const char* s = nullptr;
    if (which == 1 && index == 0) s = "(float/list) target, or TARGET TIME [GRAIN]; stop, set";
    if (which == 1 && index == 1) s = "(float) ramp time for the next target, in milliseconds";
    if (which == 1 && index == 2) s = "(float) grain: milliseconds between numbers";
    if (which == 2 && index == 0) s = "(float) the ramp's numbers";
    if (which == 2 && index == 1) s = "(bang) when a ramp reaches its target";
    fill_assist(text, s);
}

void line_free(Line* x) {
    clock_unset(x->clock);
    freeobject(x->clock);
    freeobject(x->timeIn);
    freeobject(x->grainIn);
}

}  // namespace

int builtin_line_main() {
    setup<&line_sig_new, &line_sig_free>(&g_lineSigClass, sizeof(LineSig), {T_OPTFLOAT});
    addmess<&line_sig_dsp>("dsp", {T_PRIVATE});
    addint<&line_sig_int>();
    addfloat<&line_sig_float>();
    addmess<&line_sig_list>("list", {T_ANY});
    addmess<&line_sig_stop>("stop", {});
    addmess<&line_sig_assist>("assist", {T_PRIVATE});
    z_add_signalmethod();
    return 0;
}

int builtin_line_control_main() {
    setup<&line_new, &line_free>(&g_lineClass, sizeof(Line), {T_ANY});
    addint<&line_int>();
    addfloat<&line_float>();
    addmess<&line_list>("list", {T_ANY});
    addmess<&line_stop>("stop", {});
    addmess<&line_set>("set", {T_ANY});
    addmess<&line_assist>("assist", {T_PRIVATE});
    return 0;
}

}  // namespace host
}  // namespace mx
