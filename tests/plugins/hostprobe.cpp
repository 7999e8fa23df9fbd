// A plug-in that exercises the host's conventions, for the host's own tests:
// signal inlets that take numbers, an integer inlet, a proxy, a clock,
// deferred routines and a perform routine whose output shows the chain order.
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <mutex>

#include "mote/host.h"

namespace {

// State of one probe object. Message handlers set add, misbehave and badReturn, and probe_perform
// reads them afresh on every call, so a message changes the output without another "dsp" call.
struct Probe {
    mx::SignalHeader header;
    mx::Proxy* proxy;
    int32_t proxyInlet;
    mx::Outlet* messages;  // right outlet
    mx::Clock* clock;
    float add;             // perform: out = in0 + 2 × in1 + add
    int32_t badReturn;
    int32_t misbehave;     // perform allocates, locks and calls the host
    int16_t connected[3];  // inlet 0, inlet 1, outlet 0 at the last "dsp"
    int32_t dspCalls;
};
// At offset 0 the header shares the object's address, so one pointer can stand for both; a field
// placed before it would break that.
static_assert(std::is_standard_layout_v<Probe> && offsetof(Probe, header) == 0);

mx::Class* g_class = nullptr;
// Volatile keeps the compiler from removing the malloc and free pair in probe_perform, whose
// result is otherwise unused.
void* volatile g_scratch = nullptr;
std::mutex g_lock;
int g_mainCalls = 0;

// Reports a received number as a list of handler name, inlet and value: 7 at the proxy's inlet
// leaves as "int 3 7". The value goes out as a float, so integers beyond 2^24 may be rounded.
void echo(Probe* x, const char* what, int32_t inlet, double v) {
    mx::Atom a[3];
    a[0] = mx::Atom{mx::T_SYM, {}};
    a[0].w.s = mx::gensym(what);
    a[1] = mx::Atom{mx::T_INT, {}};
    a[1].w.i = inlet;
    a[2] = mx::Atom{mx::T_FLOAT, {}};
    a[2].w.f = float(v);
    mx::outlet_list(x->messages, nullptr, 3, a);
}

void probe_tock(Probe* x) { mx::outlet_anything(x->messages, mx::gensym("tick"), 0, nullptr); }

// Reads the audio state when the routine runs, not when probe_later queued it.
void probe_deferred(Probe*) { mx::post("deferred, audio %s", mx::sys_getdspstate() ? "on" : "off"); }

Probe* probe_new(mx::Symbol*, int32_t argc, mx::Atom* argv) {
    auto* x = static_cast<Probe*>(mx::newobject(g_class));
    mx::z_dsp_setup(&x->header, 2);
    mx::intin(x, 2);
    x->proxy = mx::proxy_new(x, 3, &x->proxyInlet);
    x->messages = mx::outlet_new(x, nullptr);
    mx::outlet_new(x, "signal");
    x->clock = mx::clock_new<&probe_tock>(x);
    // The first argument may be a float or an int; a symbol or no argument gives 0.
    x->add = argc > 0 && argv[0].type == mx::T_FLOAT ? argv[0].w.f : argc > 0 && argv[0].type == mx::T_INT ? float(argv[0].w.i) : 0.f;
    x->header.noInPlace = 1;
    return x;
}

// w[0] holds the routine and w[1] to w[5] the five arguments added in probe_dsp, so w + 6 is the
// next entry of the chain. Both counts must change together.
mx::PerformArg* probe_perform(mx::PerformArg* w) {
    auto* x = mx::perform_ptr<Probe>(w[1]);
    const float* in0 = mx::perform_ptr<float>(w[2]);
    const float* in1 = mx::perform_ptr<float>(w[3]);
    float* out = mx::perform_ptr<float>(w[4]);
    int n = int(w[5]);
    // A disabled object leaves its output vector untouched and skips the misbehave and badReturn
    // paths too.
    if (x->header.disabled) return w + 6;
    // `add` changes from the message thread while the audio thread runs.
    const float add = std::atomic_ref<float>(x->add).load(std::memory_order_relaxed);
    // With in0 = 1, in1 = 0.5 and add = 3, the output is 1 + 1 + 3 = 5.
    for (int i = 0; i < n; ++i) out[i] = in0[i] + 2.f * in1[i] + add;
    if (x->misbehave) {
        g_scratch = std::malloc(16);
        std::free(g_scratch);
        std::lock_guard<std::mutex> g(g_lock);
        // Runs after the loop, so the sample rate replaces the first sample and the rest of the
        // vector keeps its sum.
        out[0] = mx::sys_getsr();
    }
    // w + 1 points at this routine's own first argument instead of the next routine.
    return x->badReturn ? w + 1 : w + 6;
}

// sp and count share one order: the two signal inlets, then the signal outlet.
void probe_dsp(Probe* x, mx::Signal** sp, int16_t* count) {
    x->connected[0] = count[0];
    x->connected[1] = count[1];
    x->connected[2] = count[2];
    ++x->dspCalls;
    mx::dsp_add(probe_perform, 5, x, sp[0]->vec, sp[1]->vec, sp[2]->vec, sp[0]->length);
}

// The proxy is asked first, and its number 3 is the one given to proxy_new; otherwise the header
// tells which signal inlet received the value.
void probe_int(Probe* x, int32_t v) { echo(x, "int", mx::proxy_getinlet(x) == 3 ? 3 : x->header.inlet, v); }
void probe_float(Probe* x, double v) { echo(x, "float", mx::proxy_getinlet(x) == 3 ? 3 : x->header.inlet, v); }
void probe_in2(Probe* x, int32_t v) { echo(x, "in2", 2, v); }
void probe_bang(Probe* x) { mx::outlet_bang(x->messages); }
void probe_anything(Probe* x, mx::Symbol* s, int32_t argc, mx::Atom* argv) {
    mx::outlet_anything(x->messages, s, argc, argv);
}
void probe_tick(Probe* x, double ms) { mx::clock_delay(x->clock, ms); }
void probe_untick(Probe* x) { mx::clock_unset(x->clock); }
void probe_later(Probe* x) {
    mx::defer<&probe_deferred>(x);
}
void probe_mains(Probe*) { mx::post("main ran %d times", g_mainCalls); }
void probe_badreturn(Probe* x, int32_t v) { x->badReturn = v; }
void probe_misbehave(Probe* x, int32_t v) { x->misbehave = v; }
// Pairs with the atomic load in probe_perform. Relaxed order is enough because no other data
// depends on seeing this value.
void probe_add(Probe* x, double v) { std::atomic_ref<float>(x->add).store(float(v), std::memory_order_relaxed); }
void probe_report(Probe* x) {
    mx::post("dsp %d, connected %d %d %d, sr %g", x->dspCalls, x->connected[0], x->connected[1], x->connected[2],
             double(mx::sys_getsr()));
}
// Copies the whole 32-byte buffer whatever the text's length, so text must have room for 32 bytes.
void probe_assist(Probe*, void*, int32_t which, int32_t index, char* text) {
    char buf[32];
    mx::sprintf(buf, "(%s) number %d of the probe, padded past the end", which == 1 ? "in" : "out", int(index));
    for (size_t i = 0; i < sizeof buf; ++i) text[i] = buf[i];
}

// An armed clock still refers to x, so it is unset before it and the object go away.
void probe_free(Probe* x) {
    mx::freeobject(x->proxy);
    mx::clock_unset(x->clock);
    mx::freeobject(x->clock);
    mx::z_dsp_free(&x->header);
}

}  // namespace

// Counts its own runs for the "mains" message, then registers the class; setup fills g_class,
// which probe_new needs to make an object.
extern "C" MX_EXPORT int main() {
    ++g_mainCalls;
    mx::setup<&probe_new, &probe_free>(&g_class, sizeof(Probe), {mx::T_ANY});
    mx::addmess<&probe_dsp>("dsp", {mx::T_PRIVATE});
    mx::addint<&probe_int>();
    mx::addfloat<&probe_float>();
    mx::addinx<&probe_in2>(2);
    mx::addbang<&probe_bang>();
    mx::addmess<&probe_anything>("anything", {mx::T_ANY});
    mx::addmess<&probe_tick>("tick", {mx::T_FLOAT});
    mx::addmess<&probe_untick>("untick", {});
    mx::addmess<&probe_later>("later", {});
    mx::addmess<&probe_mains>("mains", {});
    mx::addmess<&probe_badreturn>("badreturn", {mx::T_INT});
    mx::addmess<&probe_add>("add", {mx::T_OPTFLOAT});
    mx::addmess<&probe_misbehave>("misbehave", {mx::T_INT});
    mx::addmess<&probe_report>("report", {});
    mx::addmess<&probe_assist>("assist", {mx::T_PRIVATE});
    // Refused at registration: the handler takes a symbol, the codes say int.
    mx::addmess<&probe_anything>("mismatch", {mx::T_INT});
    mx::z_add_signalmethod();
    return 0;
}
