// The host's buses, found by name as tables are: `send` and `receive` (also
// `s` and `r`) carry messages from any send NAME to every receive NAME;
// `throw~` and `catch~` sum signals from any throw~ NAME into the one
// catch~ NAME. Names are looked up when they are used, so either end may be
// made first, and a name with nobody at the other end is silent.
#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "chain.h"
#include "internal.h"

namespace mx {
namespace host {
namespace {

// ---- the names -------------------------------------------------------------

struct Receive;
struct Catch;

// Touched on the control side only (under the control lock).
struct Names {
    // Each name's receivers in creation order (the order they get a message).
    std::unordered_map<Symbol*, std::vector<Receive*>> receivers;
    std::unordered_map<Symbol*, Catch*> catches;  // one a name
    uint64_t chains = 0;                          // chains compiled so far
};
Names& names() {
    static Names* n = new Names;  // lives as long as the host's state
    return *n;
}

// A name from creation arguments: none gives the empty name; a number or a
// second argument is refused (the object is not made), as Pd refuses them.
bool name_of(const char* cls, int32_t argc, const Atom* argv, Symbol*& out) {
    if (argc > 1) {
        error("%s: takes one name, not %d arguments", cls, int(argc));
        return false;
    }
    if (argc == 1 && argv[0].type != T_SYM) {
        error("%s: a name must be a symbol, not a number", cls);
        return false;
    }
    out = argc == 1 ? argv[0].w.s : gensym("");
    return true;
}

// ---- receive -----------------------------------------------------------------

struct Receive {
    Object header;
    Symbol* name;
    Outlet* outlet;
};
static_assert(std::is_standard_layout_v<Receive> && offsetof(Receive, header) == 0);
Class* g_receiveClass = nullptr;
Class* g_rClass = nullptr;

uint64_t serial_of(const void* x) { return host_of(x)->serial; }

void receive_bind(Receive* x, Symbol* name) {
    auto& list = names().receivers[name];
    // Kept in creation order: a receiver that takes a new name takes its
    // place among that name's receivers by when it was made.
    const uint64_t mine = serial_of(x);
    auto at = std::find_if(list.begin(), list.end(), [&](Receive* r) { return serial_of(r) > mine; });
    list.insert(at, x);
    x->name = name;
}

void receive_unbind(Receive* x) {
    auto it = names().receivers.find(x->name);
    if (it == names().receivers.end()) return;
    std::erase(it->second, x);
    if (it->second.empty()) names().receivers.erase(it);
}

// A receive with a name has no inlet, as in Pd; one made without a name
// has an inlet for `set NAME` (or `symbol NAME`) and receives nothing until
// it gets one.
Receive* receive_new(Symbol* s, int32_t argc, Atom* argv) {
    Symbol* name = nullptr;
    if (!name_of("receive", argc, argv, name)) return nullptr;
    auto* x = static_cast<Receive*>(newobject(s == gensym("r") ? g_rClass : g_receiveClass));
    if (!x) return nullptr;
    x->outlet = outlet_new(x, nullptr);
    if (argc == 1) host_of(x)->inlets[0] = Inlet{};
    receive_bind(x, name);
    return x;
}

void receive_free(Receive* x) { receive_unbind(x); }

void receive_set(Receive* x, Symbol* sel, int32_t argc, Atom* argv) {
    if (argc != 1 || argv[0].type != T_SYM) {
        post("receive: %s takes one name", sel->name);
        return;
    }
    receive_unbind(x);
    receive_bind(x, argv[0].w.s);
}

void receive_other(Receive*, Symbol* sel, int32_t, Atom*) {
    post("receive: the inlet takes only set NAME or symbol NAME, not %s", sel->name);
}

void receive_assist(Receive*, void*, int32_t which, int32_t index, char* text) {
    const char* s = nullptr;
    if (which == 1 && index == 0) s = "(set NAME) the name to receive";
    if (which == 2 && index == 0) s = "(anything) every message sent to the name";
    fill_assist(text, s);
}

// Every message sent to `name`, to each of its receivers in creation order.
// A receiver may send on, make or delete receivers while it is served: each
// is served that is still a receiver of the name when its turn comes.
void deliver_to_name(Symbol* name, Symbol* sel, int32_t argc, const Atom* argv) {
    auto it = names().receivers.find(name);
    if (it == names().receivers.end()) return;
    const std::vector<Receive*> now = it->second;
    std::vector<Atom> atoms(argv, argv + std::max<int32_t>(argc, 0));
    for (Receive* r : now) {
        auto still = names().receivers.find(name);
        if (still == names().receivers.end()) return;
        if (std::find(still->second.begin(), still->second.end(), r) == still->second.end()) continue;
        outlet_anything(r->outlet, sel, int32_t(atoms.size()), atoms.data());
    }
}

// ---- send --------------------------------------------------------------------

struct Send {
    Object header;
    Symbol* name;
    Proxy* proxy;  // the name's inlet, when made without a name
    int32_t inletNumber;
};
static_assert(std::is_standard_layout_v<Send> && offsetof(Send, header) == 0);
Class* g_sendClass = nullptr;
Class* g_sClass = nullptr;

// Without a name, a right inlet takes `symbol NAME`, as in Pd.
Send* send_new(Symbol* s, int32_t argc, Atom* argv) {
    Symbol* name = nullptr;
    if (!name_of("send", argc, argv, name)) return nullptr;
    auto* x = static_cast<Send*>(newobject(s == gensym("s") ? g_sClass : g_sendClass));
    if (!x) return nullptr;
    x->name = name;
    if (argc == 0) x->proxy = proxy_new(x, 1, &x->inletNumber);
    return x;
}

void send_free(Send* x) {
    if (x->proxy) freeobject(x->proxy);
}

void send_anything(Send* x, Symbol* sel, int32_t argc, Atom* argv) {
    if (x->proxy && proxy_getinlet(x) == 1) {
        if (sel == gensym("symbol") && argc == 1 && argv[0].type == T_SYM) x->name = argv[0].w.s;
        else
            post("send: right inlet takes only symbol NAME, the name to send to");
        return;
    }
    deliver_to_name(x->name, sel, argc, argv);
}

void send_assist(Send*, void*, int32_t which, int32_t index, char* text) {
    const char* s = nullptr;
    if (which == 1 && index == 0) s = "(anything) sent to every receive of the name";
    if (which == 1 && index == 1) s = "(symbol) the name to send to";
    fill_assist(text, s);
}

// ---- catch~ and throw~ -------------------------------------------------------

// A catch~'s sum of one block. The throw~ objects of its name run before it
// (compile_order_buses) and add in the order they run as several cords into
// one inlet are summed (in groups of kSumGroup, chain.h): the first group
// into `sum`, each later one into `group` and then onto `sum`. A bus and
// those cords give the same bits. A throw~ that can only run after the
// catch~ (a loop back through the bus) lands in the next block's sum.
struct BusSum {
    std::vector<float> sum, group;
    uint32_t filled = 0;  // the throw~ objects added since the catch~ last read `sum` (wraps, never overflows)
};

struct Catch {
    SignalHeader header;
    Symbol* name;
    BusSum* bus;
    uint64_t chain;    // the compiled chain it is in, and where
    int64_t position;
};
static_assert(std::is_standard_layout_v<Catch> && offsetof(Catch, header) == 0);
Class* g_catchClass = nullptr;

struct Throw {
    SignalHeader header;
    Symbol* name;
    BusSum* bus;  // changed only between blocks
    uint64_t chain;
    int64_t position;
};
static_assert(std::is_standard_layout_v<Throw> && offsetof(Throw, header) == 0);
Class* g_throwClass = nullptr;

// A second catch~ of a name is refused (the object is not made): a bus sums
// into one place.
Catch* catch_new(Symbol*, int32_t argc, Atom* argv) {
    Symbol* name = nullptr;
    if (!name_of("catch~", argc, argv, name)) return nullptr;
    if (names().catches.count(name)) {
        error("catch~ %s: there is a catch~ of that name already; a bus has one catch~ and any number of throw~",
              name->name);
        return nullptr;
    }
    auto* x = static_cast<Catch*>(newobject(g_catchClass));
    if (!x) return nullptr;
    z_dsp_setup(&x->header, 0);
    outlet_new(x, "signal");
    x->header.noInPlace = 1;
    auto bus = std::make_shared<BusSum>();
    x->bus = bus.get();
    host_of(x)->builtin = std::move(bus);
    x->name = name;
    names().catches[name] = x;
    return x;
}

void catch_free(Catch* x) {
    auto it = names().catches.find(x->name);
    if (it != names().catches.end() && it->second == x) names().catches.erase(it);
}

PerformArg* catch_perform(PerformArg* w) {
    auto* x = perform_ptr<Catch>(w[1]);
    float* out = perform_ptr<float>(w[2]);
    const size_t n = size_t(w[3]);
    if (x->header.disabled) return w + 4;
    BusSum& b = *x->bus;
    if (b.filled > host::kSumGroup && b.filled % host::kSumGroup != 0)
        for (size_t i = 0; i < n; ++i) b.sum[i] += b.group[i];  // the last group, short of a whole one
    if (b.filled) std::memcpy(out, b.sum.data(), n * sizeof(float));
    else
        std::fill(out, out + n, 0.f);
    b.filled = 0;
    return w + 4;
}

void catch_dsp(Catch* x, Signal** sp, int16_t*) {
    x->bus->sum.assign(size_t(sp[0]->length), 0.f);
    x->bus->group.assign(size_t(sp[0]->length), 0.f);
    x->bus->filled = 0;
    dsp_add(catch_perform, 3, x, sp[0]->vec, sp[0]->length);
}

void catch_assist(Catch*, void*, int32_t which, int32_t index, char* text) {
    const char* s = nullptr;
    if (which == 1 && index == 0) s = "(nothing) takes no messages";
    if (which == 2 && index == 0) s = "(signal) the sum of every throw~ of the name";
    fill_assist(text, s);
}

Throw* throw_new(Symbol*, int32_t argc, Atom* argv) {
    Symbol* name = nullptr;
    if (!name_of("throw~", argc, argv, name)) return nullptr;
    auto* x = static_cast<Throw*>(newobject(g_throwClass));
    if (!x) return nullptr;
    z_dsp_setup(&x->header, 1);
    x->header.noInPlace = 1;
    x->name = name;
    return x;
}

PerformArg* throw_perform(PerformArg* w) {
    auto* x = perform_ptr<Throw>(w[1]);
    const float* in = perform_ptr<float>(w[2]);
    const size_t n = size_t(w[3]);
    BusSum* b = x->bus;
    if (x->header.disabled || !b) return w + 4;
    const uint32_t k = b->filled++, g = uint32_t(host::kSumGroup);
    float* __restrict dst = k < g ? b->sum.data() : b->group.data();
    if (k % g == 0) std::memcpy(dst, in, n * sizeof(float));
    else
        for (size_t i = 0; i < n; ++i) dst[i] += in[i];
    if (k >= g && k % g == g - 1) {
        float* __restrict sum = b->sum.data();
        const float* __restrict group = b->group.data();
        for (size_t i = 0; i < n; ++i) sum[i] += group[i];
    }
    return w + 4;
}

void throw_dsp(Throw* x, Signal** sp, int16_t*) { dsp_add(throw_perform, 3, x, sp[0]->vec, sp[0]->length); }

// `set NAME` moves the throw~ to another bus from the next block on. When
// the chain already runs the new catch~ after it (or there is none), the
// throw~ is moved between two blocks; otherwise the chain is compiled again
// so that the catch~ comes after it.
void throw_set(Throw* x, Symbol* sel, int32_t argc, Atom* argv) {
    if (argc != 1 || argv[0].type != T_SYM) {
        post("throw~: %s takes one name", sel->name);
        return;
    }
    x->name = argv[0].w.s;
    auto it = names().catches.find(x->name);
    Catch* c = it == names().catches.end() ? nullptr : it->second;
    const uint64_t chain = names().chains;
    const bool inChain = x->chain == chain && chain != 0;
    if (inChain && (!c || (c->chain == chain && c->position > x->position))) {
        BusSum* b = c ? c->bus : nullptr;
        at_block_boundary([&] { x->bus = b; });
        return;
    }
    chain_changed();
}

void throw_assist(Throw*, void*, int32_t which, int32_t index, char* text) {
    const char* s = nullptr;
    if (which == 1 && index == 0) s = "(signal) added into the catch~ of the name; set NAME changes the bus";
    fill_assist(text, s);
}

}  // namespace

void compile_order_buses(const std::function<bool(const ObjectHost*)>& inChain,
                         std::vector<std::pair<ObjectHost*, ObjectHost*>>& edges) {
    for (auto& [serial, h] : state().objects) {
        if (h->cls != g_throwClass || !inChain(h.get())) continue;
        auto* t = reinterpret_cast<Throw*>(h->obj);
        auto it = names().catches.find(t->name);
        ObjectHost* c = it == names().catches.end() ? nullptr : host_of(it->second);
        if (c && !inChain(c)) c = nullptr;
        t->bus = c ? it->second->bus : nullptr;
        if (c) edges.push_back({h.get(), c});
    }
}

void compiled_buses(const std::vector<ObjectHost*>& order) {
    const uint64_t chain = ++names().chains;
    for (size_t i = 0; i < order.size(); ++i) {
        ObjectHost* h = order[i];
        if (h->cls == g_throwClass) {
            auto* t = reinterpret_cast<Throw*>(h->obj);
            t->chain = chain;
            t->position = int64_t(i);
        } else if (h->cls == g_catchClass) {
            auto* c = reinterpret_cast<Catch*>(h->obj);
            c->chain = chain;
            c->position = int64_t(i);
        }
    }
}

int builtin_receive_main() {
    const bool alias = g_receiveClass != nullptr;
    setup<&receive_new, &receive_free>(alias ? &g_rClass : &g_receiveClass, sizeof(Receive), {T_ANY});
    addmess<&receive_set>("set", {T_ANY});
    addmess<&receive_set>("symbol", {T_ANY});
    addmess<&receive_other>("anything", {T_ANY});
    addmess<&receive_assist>("assist", {T_PRIVATE});
    return 0;
}

int builtin_send_main() {
    const bool alias = g_sendClass != nullptr;
    setup<&send_new, &send_free>(alias ? &g_sClass : &g_sendClass, sizeof(Send), {T_ANY});
    addmess<&send_anything>("anything", {T_ANY});
    addmess<&send_assist>("assist", {T_PRIVATE});
    return 0;
}

int builtin_catch_main() {
    setup<&catch_new, &catch_free>(&g_catchClass, sizeof(Catch), {T_ANY});
    addmess<&catch_dsp>("dsp", {T_PRIVATE});
    addmess<&catch_assist>("assist", {T_PRIVATE});
    z_add_signalmethod();
    return 0;
}

int builtin_throw_main() {
    setup<&throw_new, &z_dsp_free>(&g_throwClass, sizeof(Throw), {T_ANY});
    addmess<&throw_dsp>("dsp", {T_PRIVATE});
    addmess<&throw_set>("set", {T_ANY});
    addmess<&throw_assist>("assist", {T_PRIVATE});
    z_add_signalmethod();
    return 0;
}

}  // namespace host

namespace rt {
void send_to_name(Symbol* name, Symbol* sel, int32_t argc, const Atom* argv) {
    host::ControlLock lock;
    if (name && sel) host::deliver_to_name(name, sel, argc, argv);
}
bool has_receivers(Symbol* name) {
    host::ControlLock lock;
    return host::names().receivers.count(name) != 0;
}
std::vector<std::string> receiver_names() {
    host::ControlLock lock;
    std::vector<std::string> out;
    for (const auto& [name, list] : host::names().receivers)
        if (!list.empty()) out.push_back(name->name);
    std::sort(out.begin(), out.end());
    return out;
}
}  // namespace rt
}  // namespace mx
