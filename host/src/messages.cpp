// Message delivery: inlets, selectors, handler conventions and outlets.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "internal.h"
#include "scheduler.h"

namespace mx {
namespace host {
namespace {

// A deeper chain of sends than this is a feedback loop in the patch.
constexpr int kMaxSendDepth = 512;

// Atoms for one handler call: the host never hands a sender's own array on,
// so a receiver may change what it got while the sender goes on.
class AtomCopy {
public:
    AtomCopy(int32_t argc, const Atom* argv) : n_(argc < 0 ? 0 : argc) {
        if (n_ <= int32_t(std::size(small_))) {
            p_ = small_;
        } else {
            big_.assign(argv, argv + n_);
            p_ = big_.data();
            return;
        }
        if (n_) std::memcpy(p_, argv, sizeof(Atom) * size_t(n_));
    }
    Atom* data() { return p_; }
    int32_t size() const { return n_; }

private:
    int32_t n_;
    Atom small_[32];
    std::vector<Atom> big_;
    Atom* p_;
};

struct Selectors {
    Symbol *bang, *intS, *floatS, *list, *symbol, *anything;
};
const Selectors& sels() {
    static Selectors s{gensym("bang"), gensym("int"), gensym("float"), gensym("list"), gensym("symbol"),
                       gensym("anything")};
    return s;
}

using delivery::is_number;

void bad_arguments(ObjectHost* o, Symbol* sel) {
    error("%s: bad arguments for message \"%s\"", o->cls->name->name, sel->name);
}

void not_understood(ObjectHost* o, Symbol* sel) {
    error("%s: no method for \"%s\"", o->cls->name->name, sel->name);
}

// The handler a patcher expects (delivery::find_handler), called with a copy of the atoms.
void dispatch(ObjectHost* o, Symbol* sel, int32_t argc, const Atom* argv) {
    const Class* c = o->cls;
    const Selectors& s = sels();
    const delivery::Selectors named{s.intS, s.floatS, s.list, s.anything};
    const MethodEntry* m =
        delivery::find_handler([c](Symbol* name) { return c->find(name); }, named, sel, argc, argv);
    if (!m) return not_understood(o, sel);
    AtomCopy a(argc, argv);
    if (!delivery::call(o->obj, *m, sel, a.size(), a.data())) bad_arguments(o, sel);
}

void deliver_to_int_inlet(ObjectHost* o, int inlet, Symbol* sel, int32_t argc, const Atom* argv) {
    auto it = o->cls->inx.find(inlet);
    const Selectors& s = sels();
    bool number = (sel == s.intS || sel == s.floatS || sel == s.list) && argc >= 1 && is_number(argv[0]);
    if (it == o->cls->inx.end() || !number) {
        error("%s: inlet %d takes only numbers", o->cls->name->name, inlet);
        return;
    }
    // An integer inlet truncates a float, as number boxes do.
    int32_t v = argv[0].type == T_INT ? argv[0].w.i : to_int32(argv[0].w.f);
    it->second.fn.i(o->obj, v);
}

// Lock-free, so that a signal handler may raise it.
std::atomic<bool> g_halted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// Per thread: a message thread and the audio thread each have their own.
thread_local ObjectHost* t_running = nullptr;

}  // namespace

ObjectHost* running() { return t_running; }
RunningAs::RunningAs(ObjectHost* h) : saved_(t_running) { t_running = h; }
RunningAs::~RunningAs() { t_running = saved_; }

bool halted() { return g_halted.load(std::memory_order_relaxed); }

void open_instant() {
    auto& st = state();
    ++st.instant;
    st.instantTime = scheduler_now();
    st.instantRuns = 0;
    st.instantCut = false;
}

void guards_reset() {
    auto& st = state();
    st.instant = 0;
    st.instantRuns = 0;
    st.instantCut = false;
    st.scheduling = 0;
    g_halted.store(false, std::memory_order_relaxed);
}

bool instant_cut_at(double ms) {
    const auto& st = state();
    return st.instant != 0 && st.instantCut && st.instantTime == ms;
}

bool instant_admits(ObjectHost* o) {
    auto& st = state();
    if (halted()) return false;
    if (st.instant == 0 || st.instantTime != scheduler_now()) open_instant();
    if (st.instantCut) return false;
    if (++st.instantRuns > kMaxInstantMessages) {
        st.instantCut = true;
        error("%s: more than %llu messages at one instant: the rest of the instant was cut", o->cls->name->name,
              static_cast<unsigned long long>(kMaxInstantMessages));
        return false;
    }
    return true;
}

void deliver(ObjectHost* o, int inlet, Symbol* sel, int32_t argc, const Atom* argv) {
    auto& st = state();
    if (!o || !sel) return;
    RunningAs speaking(o);
    if (!instant_admits(o)) return;
    if (inlet < 0 || size_t(inlet) >= o->inlets.size() || o->inlets[size_t(inlet)].kind == InletKind::Absent) {
        error("%s: no inlet %d", o->cls->name->name, inlet);
        return;
    }
    if (st.sendDepth >= kMaxSendDepth) {
        // Once per object and instant: a loop that fans out trips the guard
        // again at every branch, and one line says all there is to say.
        if (o->trippedInstant != st.instant) {
            o->trippedInstant = st.instant;
            error("%s: stack overflow: a loop of messages was cut", o->cls->name->name);
        }
        return;
    }
    ++st.sendDepth;
    Inlet& in = o->inlets[size_t(inlet)];
    SignalHeader* hdr = o->dspSetup ? reinterpret_cast<SignalHeader*>(o->obj) : nullptr;
    int32_t savedInlet = o->currentInlet;
    int32_t savedHeader = hdr ? hdr->inlet : 0;
    o->currentInlet = inlet;
    switch (in.kind) {
        case InletKind::Own:
        case InletKind::Signal:
            if (hdr) hdr->inlet = inlet;
            dispatch(o, sel, argc, argv);
            break;
        case InletKind::Int: deliver_to_int_inlet(o, inlet, sel, argc, argv); break;
        case InletKind::Proxy:
            if (in.slot) *in.slot = inlet;
            dispatch(o, sel, argc, argv);
            break;
        default: break;
    }
    // The object may have been re-entered through another inlet meanwhile.
    if (state().live.count(o->obj)) {
        o->currentInlet = savedInlet;
        if (hdr) hdr->inlet = savedHeader;
    }
    --st.sendDepth;
}

void drop_cords_into(ObjectHost* o) {
    for (Outlet* f : o->feeders) std::erase_if(f->cords, [o](const Cord& c) { return c.to == o; });
    o->feeders.clear();
}

void drop_cords_from(ObjectHost* o) {
    for (auto& out : o->outlets) {
        for (const Cord& c : out->cords) {
            auto& f = c.to->feeders;
            if (auto it = std::find(f.begin(), f.end(), out.get()); it != f.end()) f.erase(it);
        }
        out->cords.clear();
    }
}

}  // namespace host

namespace {
void send_out(Outlet* o, Symbol* sel, int32_t argc, const Atom* argv) {
    if (!o) return;
    host::note_call("outlet");
    // An outlet that nothing reads: no snapshot to take (a grain player's reports, most often).
    if (o->cords.empty() && o->listeners.empty()) return;
    // A snapshot of the atoms and of the cords: a receiver may re-enter the
    // sender, which may change its own atoms before the next cord is served.
    host::AtomCopy snap(argc, argv);
    std::vector<Cord> cords = o->cords;
    auto listeners = o->listeners;
    // A listener sees the message as it leaves, before the cords carry it on.
    for (auto& l : listeners) (*l)(sel, snap.size(), snap.data());
    for (const Cord& c : cords)
        if (host::state().live.count(c.to->obj)) host::deliver(c.to, c.inlet, sel, snap.size(), snap.data());
}
}  // namespace

void outlet_bang(Outlet* o) { send_out(o, gensym("bang"), 0, nullptr); }

void outlet_int(Outlet* o, int32_t n) {
    Atom a = rt::a_int(n);
    send_out(o, gensym("int"), 1, &a);
}

void outlet_float(Outlet* o, double f) {
    Atom a = rt::a_float(host::to_float32(f));
    send_out(o, gensym("float"), 1, &a);
}

void outlet_list(Outlet* o, Symbol*, int32_t argc, Atom* argv) { send_out(o, gensym("list"), argc, argv); }

void outlet_anything(Outlet* o, Symbol* s, int32_t argc, Atom* argv) {
    send_out(o, s ? s : gensym("bang"), argc, argv);
}

namespace rt {

void send(Object* x, int inlet, Symbol* sel, int32_t argc, const Atom* argv) {
    host::ControlLock lock;
    ObjectHost* h = nullptr;
    auto& st = host::state();
    if (st.live.count(x)) h = host::host_of(x);
    if (!h) return;
    // A message from outside the scheduler starts an instant of its own.
    if (st.sendDepth == 0 && st.scheduling == 0) host::open_instant();
    host::deliver(h, inlet, sel, argc, argv);
}

void send(Object* x, int inlet, const char* sel, const std::vector<Atom>& args) {
    send(x, inlet, gensym(sel), int32_t(args.size()), args.data());
}

Object* running_object() {
    const ObjectHost* h = host::running();
    return h ? h->obj : nullptr;
}

void halt() { host::g_halted.store(true, std::memory_order_relaxed); }
bool halted() { return host::halted(); }

void send_bang(Object* x, int inlet) { send(x, inlet, gensym("bang"), 0, nullptr); }

void send_int(Object* x, int inlet, int32_t v) {
    Atom a = a_int(v);
    send(x, inlet, gensym("int"), 1, &a);
}

void send_float(Object* x, int inlet, double v) {
    Atom a = a_float(host::to_float32(v));
    send(x, inlet, gensym("float"), 1, &a);
}

void send_list(Object* x, int inlet, const std::vector<Atom>& atoms) {
    send(x, inlet, gensym("list"), int32_t(atoms.size()), atoms.data());
}

}  // namespace rt
}  // namespace mx
