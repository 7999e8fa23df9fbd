// Classes, the loader, instances, inlets and outlets.
#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>

#include "internal.h"

namespace mx {

// Keeps the registry of classes and the instances made from them, all in one shared state. A class
// enters the registry while its main function runs: the loading name is set first, the setup call
// makes the class, and the handler calls that follow add to it. Creating an object looks the class
// up, loading its library if need be, converts the arguments and runs the constructor, which
// allocates its record and adds inlets and outlets. An instance counts as under construction until
// its constructor returns and as live from then until it is destroyed. Cords between outlets and
// inlets are recorded at both ends.
const MethodEntry* Class::find(Symbol* sel, bool includePrivate) const {
    return delivery::find(methods, sel, includePrivate);
}

// A linear search by address, giving the outlet's present position. Since outlet_new inserts at
// the front, an outlet's index grows by one with each outlet made after it.
int ObjectHost::outlet_index(const Outlet* o) const {
    for (size_t i = 0; i < outlets.size(); ++i)
        if (outlets[i].get() == o) return int(i);
    return -1;
}

namespace host {

State& state() {
    static State* s = new State;  // outlives every plug-in, as the real host does
    return *s;
}

// Recursive, so that a thread already holding it can lock it again, as when one control call leads
// to another.
std::recursive_mutex& control_mutex() {
    static std::recursive_mutex* m = new std::recursive_mutex;  // lives as long as state()
    return *m;
}

// Looks among the finished objects first and then among those whose constructor is still running,
// so that outlet_new, intin and the like work from inside a constructor. Gives null for an address
// that belongs to neither.
ObjectHost* host_of(const void* x) {
    auto& st = state();
    auto it = st.live.find(x);
    if (it != st.live.end()) return it->second;
    for (ObjectHost* h : st.constructing)
        if (h->obj == x) return h;
    return nullptr;
}

Symbol* classname_of(const void* thing) {
    if (!thing) return nullptr;
    ObjectHost* h = host_of(thing);
    return h ? h->cls->name : nullptr;
}

namespace {
ObjectHost* checked(void* x, const char* op) {
    ObjectHost* h = host_of(x);
    if (!h) error("%s: not an object of this host", op);
    return h;
}

// Grows the list as needed, so inlets may be declared in any order; the positions skipped hold a
// default Inlet. Declaring inlet 3 on a new object, which has only inlet 0, makes four entries and
// leaves 1 and 2 at their defaults. A second call for the same number replaces the first.
void set_inlet(ObjectHost* h, int n, InletKind kind, int32_t* slot = nullptr) {
    if (n < 0) return;
    if (size_t(n) >= h->inlets.size()) h->inlets.resize(size_t(n) + 1);
    h->inlets[size_t(n)] = Inlet{kind, slot};
}
}  // namespace

void register_builtins() {
    static bool done = false;
    if (done) return;
    // Set before the first registration, so that a lookup made while a builtin registers returns
    // at once instead of starting over.
    done = true;
    // setup_class takes the class name from loadingName, so it must be set before fn runs. That is
    // also how one main can serve two names, as with send and s. Clearing settingUp afterwards
    // makes a late add_method report an error instead of changing the last class.
    auto reg = [](const char* name, int (*fn)()) {
        auto& st = state();
        st.loadingName = name;
        fn();
        st.loadingName = nullptr;
        st.settingUp = nullptr;
    };
    reg("buffer~", builtin_buffer_main);
    reg("sig~", builtin_sig_main);
    reg("sfplay~", builtin_sfplay_main);
    reg("feed~", builtin_feed_main);
    reg("metro", builtin_metro_main);
    reg("line~", builtin_line_main);
    reg("line", builtin_line_control_main);
    reg("*~", builtin_times_main);
    reg("+~", builtin_plus_main);
    reg("-~", builtin_minus_main);
    reg("cycle~", builtin_cycle_main);
    reg("noise~", builtin_noise_main);
    reg("send", builtin_send_main);
    reg("s", builtin_send_main);
    reg("receive", builtin_receive_main);
    reg("r", builtin_receive_main);
    reg("throw~", builtin_throw_main);
    reg("catch~", builtin_catch_main);
    reg("adc~", builtin_adc_main);
    reg("record~", builtin_record_main);
    reg("notein", builtin_notein_main);
    reg("ctlin", builtin_ctlin_main);
    reg("bendin", builtin_bendin_main);
}

}  // namespace host

// ---- registration ---------------------------------------------------------

namespace detail {
// The slot is cleared first, so that after a refused setup the library holds null, which newobject
// answers with null. The registry owns the class; slot and settingUp only point to it.
void setup_class(Class** slot, Constructor ctor, VoidThunk dtor, size_t size, std::initializer_list<Type> args) {
    host::note_call("setup");
    auto& st = host::state();
    if (slot) *slot = nullptr;
    if (!st.loadingName) {
        error("setup: a class can only be set up while its library loads");
        return;
    }
    // create reads the converted arguments by position, according to the constructor's signature,
    // so a mismatch has to be stopped here.
    if (!delivery::ctor_matches(ctor.sig, args)) {
        error("%s: the constructor does not take the declared creation arguments", st.loadingName);
        return;
    }
    // newobject allocates exactly this many bytes and then writes the class and host pointers into
    // the header, so a smaller size would make it write past the record.
    if (size < sizeof(Object)) {
        error("%s: the instance record is smaller than the object header", st.loadingName);
        return;
    }
    auto cls = std::make_unique<Class>();
    cls->name = gensym(st.loadingName);
    cls->ctor = ctor;
    cls->dtor = dtor;
    cls->size = size;
    cls->args.assign(args.begin(), args.end());
    Class* c = cls.get();
    st.classes[st.loadingName] = std::move(cls);
    st.settingUp = c;
    if (slot) *slot = c;
}

void add_method(const char* selector, Method m, std::initializer_list<Type> args) {
    host::note_call("addmess");
    Class* c = host::state().settingUp;
    if (!c) {
        error("addmess: no class is being set up");
        return;
    }
    if (!selector || !*selector || !delivery::method_matches(m.sig, args)) {
        error("%s: the handler of \"%s\" does not take the declared arguments", c->name->name,
              selector ? selector : "");
        return;
    }
    delivery::add(c->methods, gensym(selector), m, args);
}

// Inlet 0 is refused because newobject gives it to the object itself. A second handler for the
// same inlet replaces the first.
void add_inx(Method m, int32_t inlet) {
    host::note_call("addinx");
    Class* c = host::state().settingUp;
    if (!c) {
        error("addinx: no class is being set up");
        return;
    }
    if (m.sig != Sig::Int || inlet < 1) {
        error("%s: an inlet handler takes one integer, at inlet 1 or more", c->name->name);
        return;
    }
    c->inx[inlet] = m;
}
}  // namespace detail

void finder_addclass(const char* category, const char* name) {
    host::note_call("finder_addclass");
    host::state().finder.push_back({category ? category : "", name ? name : ""});
}

// Marks the class whose instances make create report a changed signal chain. Does nothing when no
// class is being set up.
void z_add_signalmethod() {
    host::note_call("z_add_signalmethod");
    if (Class* c = host::state().settingUp) c->signal = true;
}

// ---- instances -----------------------------------------------------------

void* newobject(Class* cls) {
    host::note_call("newobject");
    auto& st = host::state();
    if (!cls) return nullptr;
    // Zeroed memory, so the constructor finds every field of its record as zero bytes.
    void* mem = std::calloc(1, cls->size);
    if (!mem) return nullptr;
    auto h = std::make_unique<ObjectHost>();
    h->obj = static_cast<Object*>(mem);
    h->cls = cls;
    h->serial = st.nextSerial++;
    h->inlets.resize(1);
    // Every object starts with inlet 0 as its own; z_dsp_setup turns it into a signal inlet if it
    // is asked for at least one.
    h->inlets[0] = Inlet{InletKind::Own, nullptr};
    h->obj->cls = cls;
    h->obj->host = h.get();
    // From here host_of finds the record, which the constructor's next calls depend on. The list
    // holds a bare pointer; ownership goes to objects, keyed by the serial.
    st.constructing.push_back(h.get());
    st.objects[h->serial] = std::move(h);
    return mem;
}

void z_dsp_setup(SignalHeader* x, int32_t signalInlets) {
    host::note_call("z_dsp_setup");
    ObjectHost* h = host::checked(x, "z_dsp_setup");
    if (!h) return;
    h->dspSetup = true;
    // The clamp bounds how far the inlet list can grow: -1 becomes 0, which leaves inlet 0 as it
    // was, and 5000 becomes 1024.
    h->signalInlets = std::clamp<int32_t>(signalInlets, 0, 1024);
    for (int i = 0; i < h->signalInlets; ++i) host::set_inlet(h, i, InletKind::Signal);
}

void z_dsp_free(SignalHeader* x) {
    host::note_call("z_dsp_free");
    // The signal chain has already let go of x; the host frees the record next.
    (void)x;
}

Outlet* outlet_new(void* x, const char* type) {
    host::note_call("outlet_new");
    ObjectHost* h = host::checked(x, "outlet_new");
    if (!h) return nullptr;
    auto o = std::make_unique<Outlet>();
    o->owner = h;
    o->signal = type && std::strcmp(type, "signal") == 0;
    Outlet* p = o.get();
    // A constructor therefore makes its outlets from right to left: after three calls the third
    // outlet has index 0 and the first has index 2. The list holds owning pointers, so the address
    // returned stays good as others are added.
    h->outlets.push_front(std::move(o));  // a new outlet stands left of the earlier ones
    return p;
}

Outlet* bangout(void* x) { return outlet_new(x, nullptr); }

void intin(void* x, int32_t n) {
    host::note_call("intin");
    ObjectHost* h = host::checked(x, "intin");
    if (!h || n < 1) return;
    host::set_inlet(h, n, InletKind::Int);
}

// The object's host side owns the proxy; the pointer returned is valid until freeobject or until
// that host side is destroyed.
Proxy* proxy_new(void* x, int32_t n, int32_t* slot) {
    host::note_call("proxy_new");
    ObjectHost* h = host::checked(x, "proxy_new");
    if (!h || n < 1) return nullptr;
    host::set_inlet(h, n, InletKind::Proxy, slot);
    auto p = std::make_unique<Proxy>(Proxy{h, n});
    Proxy* raw = p.get();
    h->proxies.push_back(std::move(p));
    return raw;
}

int32_t proxy_getinlet(void* x) {
    host::note_call("proxy_getinlet");
    ObjectHost* h = host::host_of(x);
    return h ? h->currentInlet : 0;
}

void freeobject(Proxy* p) {
    host::note_call("freeobject");
    if (!p) return;
    ObjectHost* h = p->owner;
    // The entry is reset, not removed, so that the inlets after it keep their numbers.
    if (size_t(p->number) < h->inlets.size()) h->inlets[size_t(p->number)] = Inlet{};
    // Destroys the proxy, so p must not be used after this.
    std::erase_if(h->proxies, [p](const auto& q) { return q.get() == p; });
}

namespace rt {

void set_search_path(std::vector<std::string> dirs) { host::state().searchPath = std::move(dirs); }
const std::vector<std::string>& search_path() { return host::state().searchPath; }

Class* find_class(const std::string& name) {
    host::register_builtins();
    auto& st = host::state();
    auto it = st.classes.find(name);
    return it == st.classes.end() ? nullptr : it->second.get();
}

// Gives a class already registered, builtins included, before looking at any folder. Folders are
// then tried in order, and the first one that has the file decides: if that library fails to load
// or to register, later folders are not tried.
Class* load_class(const std::string& name, std::string* why) {
    if (Class* c = find_class(name)) return c;
    auto& st = host::state();
    std::string looked;
    for (const auto& dir : st.searchPath) {
        std::string path = dir + "/" + name + ".mxe";
        struct stat sb;
        if (::stat(path.c_str(), &sb) != 0) {
            looked += (looked.empty() ? "" : ", ") + dir;
            continue;
        }
        // RTLD_NOW makes an unresolved symbol fail here, with a message, and not later in the
        // middle of a call. RTLD_LOCAL keeps one library's symbols, main among them, from serving
        // to resolve another's.
        void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!lib) {
            if (why) *why = "cannot load " + path + ": " + ::dlerror();
            return nullptr;
        }
        st.libraries[path] = lib;
        auto entry = reinterpret_cast<int (*)()>(::dlsym(lib, "main"));
        if (!entry) {
            if (why) *why = path + " has no main";
            return nullptr;
        }
        // Borrowed from name, so it holds only during this call and is cleared as soon as main
        // returns.
        st.loadingName = name.c_str();
        int rc = entry();
        st.loadingName = nullptr;
        st.settingUp = nullptr;
        Class* c = find_class(name);
        if (rc != 0 || !c) {
            // A main that registered its class but returned nonzero counts as failed, so the class
            // is taken out again and a later lookup does not find it half set up.
            st.classes.erase(name);
            if (why) *why = path + ": main did not register the class " + name;
            return nullptr;
        }
        return c;
    }
    if (why)
        *why = "no class " + name + " (looked for " + name + ".mxe in " + (looked.empty() ? "no folder" : looked) +
               ")";
    return nullptr;
}

// Joins the registered classes with the libraries found on the search path, without loading them.
// The set sorts the names and drops duplicates, such as a class that is both loaded and on disk. A
// folder that cannot be read is passed over.
std::vector<std::string> class_names() {
    host::ControlLock lock;
    host::register_builtins();
    std::set<std::string> names;
    for (const auto& [name, c] : host::state().classes) names.insert(name);
    for (const auto& dir : host::state().searchPath) {
        std::error_code ec;
        for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().extension() == ".mxe") names.insert(it->path().stem().string());
    }
    return {names.begin(), names.end()};
}

Symbol* class_name(const Class* c) { return c ? c->name : nullptr; }

Object* create(const std::string& cls, const std::vector<Atom>& args, std::string* why) {
    host::ControlLock lock;
    Class* c = load_class(cls, why);
    if (!c) return nullptr;
    std::vector<Atom> a;
    if (!delivery::convert_args(c->args, c->name->name, args, a, why)) return nullptr;
    auto& st = host::state();
    // A constructor may itself call create, so the list can already hold records of outer
    // constructors. Only entries from mark on belong to this call: with one outer record waiting,
    // mark is 1 and entry 0 is left alone.
    size_t mark = st.constructing.size();
    Object* x = nullptr;
    switch (c->ctor.sig) {
        case NewSig::Void: x = c->ctor.fn.v(); break;
        case NewSig::Int: x = c->ctor.fn.i(a[0].w.i); break;
        case NewSig::Float: x = c->ctor.fn.f(double(a[0].w.f)); break;
        case NewSig::SymSym: x = c->ctor.fn.ss(a[0].w.s, a[1].w.s); break;
        case NewSig::Any: x = c->ctor.fn.a(c->name, int32_t(a.size()), a.data()); break;
        default: break;
    }
    // Everything the constructor allocated with newobject, other than what it
    // returned, is dropped again (a constructor that gave up).
    std::vector<ObjectHost*> made(st.constructing.begin() + long(mark), st.constructing.end());
    // Cut back before anything is freed, so that host_of cannot find a record that is about to go.
    st.constructing.resize(mark);
    ObjectHost* result = nullptr;
    for (ObjectHost* h : made) {
        if (h->obj == x && !result) {
            result = h;
            continue;
        }
        // Saved first, because erasing the entry destroys h. The class's destructor is not run for
        // these records.
        void* mem = h->obj;
        st.objects.erase(h->serial);
        std::free(mem);
    }
    // Reached when the constructor returned null or a pointer that newobject did not give out
    // during this call.
    if (!result) {
        if (why && why->empty()) *why = cls + ": the object could not be created";
        return nullptr;
    }
    st.live[result->obj] = result;
    // Only a signal object changes the chain; a new buffer~ or list object does not.
    if (c->signal) host::chain_changed();
    return result->obj;
}

bool is_live(const void* x) { return host::state().live.count(x) != 0; }

void destroy(Object* x) {
    host::ControlLock lock;
    auto& st = host::state();
    ObjectHost* h = host::host_of(x);
    // An object still under construction is found by host_of but is not live, so it is left alone,
    // as is one already destroyed.
    if (!h || !st.live.count(x)) return;
    host::chain_remove(h);
    host::drop_cords_into(h);
    // Runs while the object is still live and its host side exists, so the destructor can still
    // call freeobject on its proxies. Cords into the object are already gone, while its outgoing
    // ones stay until it returns.
    if (h->cls->dtor) h->cls->dtor(x);
    host::drop_cords_from(h);
    host::clocks_forget(h);
    st.live.erase(x);
    // Both are copied out before the branches below, since erasing the entry may destroy h.
    bool keep = h->cls->keepRecord;
    uint64_t serial = h->serial;
    if (keep) {
        // The record stays readable (a player may still point at it); the
        // host side goes, so the record no longer counts as an object.
        auto node = std::move(st.objects[serial]);
        // The node was moved out first, so this removes only an empty entry. The host side is kept
        // along with the record because the record's header still points to it.
        st.objects.erase(serial);
        node->outlets.clear();
        static std::vector<std::unique_ptr<ObjectHost>>* kept = new std::vector<std::unique_ptr<ObjectHost>>;
        kept->push_back(std::move(node));
    } else {
        st.objects.erase(serial);
        std::free(x);
    }
}

// One more than the highest inlet present, so gaps count too: with inlets 0 and 2 present and 1
// absent the answer is 3. That is why connect checks again that the inlet it was given is not
// absent.
int inlet_count(const Object* x) {
    ObjectHost* h = host::host_of(x);
    if (!h) return 0;
    int n = 0;
    for (size_t i = 0; i < h->inlets.size(); ++i)
        if (h->inlets[i].kind != InletKind::Absent) n = int(i) + 1;
    return n;
}

int outlet_count(const Object* x) {
    ObjectHost* h = host::host_of(x);
    return h ? int(h->outlets.size()) : 0;
}

bool inlet_is_signal(const Object* x, int inlet) {
    ObjectHost* h = host::host_of(x);
    return h && inlet >= 0 && size_t(inlet) < h->inlets.size() && h->inlets[size_t(inlet)].kind == InletKind::Signal;
}

bool outlet_is_signal(const Object* x, int outlet) {
    ObjectHost* h = host::host_of(x);
    return h && outlet >= 0 && size_t(outlet) < h->outlets.size() && h->outlets[size_t(outlet)]->signal;
}

bool connect(Object* from, int outlet, Object* to, int inlet, std::string* why) {
    ObjectHost* a = host::host_of(from);
    ObjectHost* b = host::host_of(to);
    auto fail = [&](std::string s) {
        if (why) *why = std::move(s);
        return false;
    };
    if (!a || !b) return fail("connect: not an object");
    if (outlet < 0 || size_t(outlet) >= a->outlets.size())
        return fail(std::string(a->cls->name->name) + " has no outlet " + std::to_string(outlet));
    if (inlet < 0 || inlet >= inlet_count(to) || b->inlets[size_t(inlet)].kind == InletKind::Absent)
        return fail(std::string(b->cls->name->name) + " has no inlet " + std::to_string(inlet));
    Outlet* o = a->outlets[size_t(outlet)].get();
    // The rule goes one way only: a signal outlet needs a signal inlet, but a control outlet may
    // feed a signal inlet.
    if (o->signal && b->inlets[size_t(inlet)].kind != InletKind::Signal)
        return fail("inlet " + std::to_string(inlet) + " of " + b->cls->name->name + " takes no signal");
    for (const Cord& c : o->cords)
        if (c.to == b && c.inlet == inlet) return fail("these two are connected already");
    // The cord and the feeder entry are two ends of one connection and must be added and removed
    // together.
    o->cords.push_back(Cord{b, inlet});
    b->feeders.push_back(o);
    if (o->signal) host::chain_changed();
    return true;
}

// An unknown object or outlet is ignored without a report.
void listen(Object* x, int outlet, Listener l) {
    ObjectHost* h = host::host_of(x);
    if (!h || outlet < 0 || size_t(outlet) >= h->outlets.size()) return;
    h->outlets[size_t(outlet)]->listeners.push_back(std::make_shared<Listener>(std::move(l)));
}

std::vector<FinderEntry> finder_entries() { return host::state().finder; }

// Both lists are cleared first, so one ClassInfo can be filled again and again. Private handlers
// are left out, and on a null argument nothing is written.
bool class_info(const Class* c, ClassInfo* out) {
    if (!c || !out) return false;
    out->name = c->name->name;
    out->args = c->args;
    out->messages.clear();
    for (const auto& m : c->methods)
        if (!m.isPrivate) out->messages.push_back(m.selector->name);
    out->inxInlets.clear();
    for (const auto& [n, m] : c->inx) out->inxInlets.push_back(n);
    out->signal = c->signal;
    return true;
}

std::string assist(Object* x, int which, int index) {
    ObjectHost* h = host::host_of(x);
    if (!h) return {};
    // Private entries are included, so the handler is found even if it is hidden from class_info.
    // Its signature is checked before the call, as another kind of handler would not take these
    // arguments.
    const MethodEntry* m = h->cls->find(gensym("assist"), true);
    if (!m || m->method.sig != Sig::Assist) return {};
    char text[kAssistSize] = {};
    m->method.fn.h(x, nullptr, which, index, text);
    // Guarantees an end to the string even if the handler filled the whole buffer; a handler that
    // writes nothing gives an empty text.
    text[kAssistSize - 1] = '\0';
    return text;
}

}  // namespace rt
}  // namespace mx
