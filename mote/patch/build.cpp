#include "build.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <map>
#include <memory>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "mote/runtime.h"
#include "time_text.h"

namespace mote {

namespace rt = mx::rt;

namespace {

// Where a statement is: its line in its file and its FILE:LINE chain, which
// is the statement's own (the patch outlives the build), copied only into a
// message.
struct Where {
    int line = 0;
    const std::string* where = nullptr;
};
template <class Decl>
Where place(const Decl& d) {
    return {d.line, &d.where};
}

std::optional<PatchError> fail(const Where& w, std::string what) { return PatchError{w.line, std::move(what), *w.where}; }

// "line 4" within the same file, the whole FILE:LINE chain otherwise.
std::string other_place(const Where& here, const Where& there) {
    auto file = [](const std::string& w) { return w.substr(0, w.rfind(':')); };
    if (here.where->empty() || file(*here.where) == file(*there.where)) return "line " + std::to_string(there.line);
    return *there.where;
}

// The file is checked first, so that every unreadable file gets one clear line.
bool readable_sound(const std::filesystem::path& file, std::string& why) {
    if (rt::check_sound_file(file.string(), &why)) return true;
    why = "cannot read sound file " + file.string() + ": " + why;
    return false;
}

std::optional<PatchError> to_atom(const Where& line, const Token& t, mx::Atom& out) {
    switch (t.kind) {
    case Token::Kind::Int:
        if (t.i < INT32_MIN || t.i > INT32_MAX) return fail(line, "integer out of range for a message: " + t.text);
        out = rt::a_int(int32_t(t.i));
        break;
    case Token::Kind::Float:
        if (t.d < -FLT_MAX || t.d > FLT_MAX) return fail(line, "number out of range for a message: " + t.text);
        out = rt::a_float(float(t.d));
        break;
    case Token::Kind::Symbol:
        out = rt::a_sym(t.text.c_str());
        break;
    }
    return std::nullopt;
}

std::optional<PatchError> to_atoms(const Where& line, const Token* first, const Token* last, std::vector<mx::Atom>& out) {
    out.clear();
    for (const Token* t = first; t != last; ++t) {
        mx::Atom a;
        if (auto e = to_atom(line, *t, a)) return e;
        out.push_back(a);
    }
    return std::nullopt;
}

std::string count_text(int n, const char* what) {
    if (n == 0) return std::string("it has no ") + what + "s";
    return "it has " + std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

// A message as a message box makes it, decided once: a lone number is an int
// or a float message, several atoms led by a number a list, and otherwise the
// first word is the selector of the atoms after it.
std::optional<PatchError> message_of(const Where& line, const std::vector<Token>& words, mx::Symbol*& sel,
                                     std::vector<mx::Atom>& atoms) {
    const Token& head = words.front();
    if (!head.is_number()) {
        sel = mx::gensym(head.text.c_str());
        return to_atoms(line, words.data() + 1, words.data() + words.size(), atoms);
    }
    if (auto e = to_atoms(line, words.data(), words.data() + words.size(), atoms)) return e;
    sel = mx::gensym(atoms.size() > 1 ? "list" : head.kind == Token::Kind::Int ? "int" : "float");
    return std::nullopt;
}

// A clone's inlet with its instances' objects.
struct LiveRoute {
    std::string id;
    struct Target {
        mx::Object* x;  // nullptr: into another clone's inlet,
        int inlet;
        int route;      // this one
    };
    std::vector<std::vector<Target>> parts;
};

// The atoms after an instance number, as a message: none is a bang, a lone
// number an int or a float, a leading symbol the selector of the rest, and
// several led by a number a list.
void deliver(const std::vector<LiveRoute>& routes, const std::vector<LiveRoute::Target>& to, int32_t argc,
             const mx::Atom* argv);

void route_message(const std::vector<LiveRoute>& routes, int r, mx::Symbol* sel, int32_t argc, const mx::Atom* argv) {
    const LiveRoute& route = routes[size_t(r)];
    if (sel && sel->name && std::string_view(sel->name) == "all") {
        for (const auto& part : route.parts) deliver(routes, part, argc, argv);
        return;
    }
    const bool numbered = argc > 0 && (argv[0].type == mx::T_INT || argv[0].type == mx::T_FLOAT) &&
                          sel && sel->name &&
                          (std::string_view(sel->name) == "list" || std::string_view(sel->name) == "int" ||
                           std::string_view(sel->name) == "float");
    if (!numbered) {
        mx::error("clone %s: a message to it begins with an instance number or all", route.id.c_str());
        return;
    }
    // As in Pd, a float instance number counts as its whole part.
    const double n = argv[0].type == mx::T_INT ? double(argv[0].w.i) : std::trunc(double(argv[0].w.f));
    if (!(n >= 0 && n < double(route.parts.size()))) {
        mx::error("clone %s: no instance %s; it has %zu, from 0", route.id.c_str(), atom_text(argv[0]).c_str(),
                  route.parts.size());
        return;
    }
    deliver(routes, route.parts[size_t(n)], argc - 1, argv + 1);
}

void deliver(const std::vector<LiveRoute>& routes, const std::vector<LiveRoute::Target>& to, int32_t argc,
             const mx::Atom* argv) {
    mx::Symbol* sel = nullptr;
    if (argc == 0) sel = mx::gensym("bang");
    else if (argv[0].type == mx::T_SYM) {
        sel = argv[0].w.s;
        ++argv;
        --argc;
    } else if (argc > 1) sel = mx::gensym("list");
    else
        sel = mx::gensym(argv[0].type == mx::T_INT ? "int" : "float");
    for (const LiveRoute::Target& t : to) {
        if (t.route >= 0) route_message(routes, t.route, sel, argc, argv);
        else
            rt::send(t.x, t.inlet, sel, argc, argv);
    }
}

class Builder {
public:
    Builder(const Patch& p, Lines& lines, Graph& g, const BuildOptions& options)
        : p_(p), lines_(lines), g_(g), options_(options) {}

    std::optional<PatchError> run() {
        for (const BufferDecl& b : p_.buffers)
            if (auto e = buffer(b)) return e;
        for (const ObjectDecl& o : p_.objects)
            if (auto e = object(o)) return e;
        // Which objects are which instance's, for the threads (rt::set_threads).
        for (const CloneDecl& c : p_.clones) {
            std::vector<std::vector<mx::Object*>> instances;
            for (const auto& ids : c.instances) {
                auto& objs = instances.emplace_back();
                for (const std::string& id : ids) objs.push_back(objects_.at(id).x);
            }
            rt::add_clone(instances);
        }
        // A loop is reported at the cord that closes it, before any later
        // cord's fault.
        for (const CordDecl& c : p_.cords)
            if (auto e = cord(c)) {
                if (auto loop = first_loop()) return loop;
                return e;
            }
        if (auto e = first_loop()) return e;
        for (const OutDecl& o : p_.outs)
            if (auto e = out(o)) return e;
        for (const PrintDecl& pr : p_.prints)
            if (auto e = print(pr)) return e;
        // Timed messages and table changes are scheduled in file order, so
        // that those of one time happen in the order they are written.
        size_t t = 0;
        for (const AtDecl& a : p_.ats) {
            for (; t < p_.tableAts.size() && p_.tableAts[t].seq < a.seq; ++t)
                if (auto e = table_at(p_.tableAts[t])) return e;
            if (auto e = timed(a)) return e;
        }
        for (; t < p_.tableAts.size(); ++t)
            if (auto e = table_at(p_.tableAts[t])) return e;
        return std::nullopt;
    }

private:
    std::optional<PatchError> buffer(const BufferDecl& b) {
        std::string why;
        if (b.from_file() && !readable_sound(b.file, why)) return fail(place(b), why);
        mx::Buffer* buf = rt::buffer_new(b.name);
        if (!buf) return fail(place(b), "cannot make buffer~ " + quote_symbol(b.name));
        if (!fill(buf, b, p_.sampleRate, why)) return fail(place(b), why);
        return std::nullopt;
    }

    static bool fill(mx::Buffer* buf, const BufferDecl& b, double sampleRate, std::string& why) {
        using Source = BufferDecl::Source;
        switch (b.source) {
        case Source::File: return rt::buffer_load(buf, b.file.string(), &why);
        case Source::Channel: return rt::buffer_load_channel(buf, b.file.string(), b.channel, &why);
        case Source::Mixdown: return rt::buffer_load_channel(buf, b.file.string(), rt::kMixdown, &why);
        case Source::Window: return rt::buffer_window(buf, b.shape, b.frames, b.param, float(sampleRate), &why);
        case Source::Empty: {
            const auto frames = size_t(std::llround(b.ms * sampleRate / 1000.0));
            rt::buffer_set(buf, b.channels, float(sampleRate), std::vector<float>(frames * size_t(b.channels), 0.f));
            return true;
        }
        }
        return false;
    }

    // A table filled anew, or deleted, at a time. The file is checked now; if
    // it cannot be read by then, the table stays as it was and an error line
    // says why. A new table under a name takes it over (a player that read
    // the old one keeps silent until it is given the name again).
    std::optional<PatchError> table_at(const TableAtDecl& t) {
        std::string why;
        if (!t.free && t.table.from_file() && !readable_sound(t.table.file, why))
            return fail(place(t), why);
        const double sampleRate = p_.sampleRate;
        Place* doing = &g_.places.doing;
        const std::string where = options_.file + ":" + std::to_string(t.line);
        rt::schedule(t.ms, [t, sampleRate, doing, where] {
            // What goes wrong is said at the `at` line.
            struct Doing {
                Place* p;
                ~Doing() { *p = {}; }
            } scope{doing};
            *doing = {where, "", ""};
            mx::Symbol* name = mx::gensym(t.table.name.c_str());
            auto* current = static_cast<mx::Buffer*>(name->thing);
            if (current && rt::buffer_name(current) != name) current = nullptr;  // not a buffer~
            if (t.free) {
                if (current) rt::destroy(&current->obj);
                else
                    mx::error("free: no buffer~ %s", t.table.name.c_str());
                return;
            }
            mx::Buffer* b = current ? current : rt::buffer_new(t.table.name);
            std::string why;
            if (!b) mx::error("buffer %s: cannot make the buffer~", t.table.name.c_str());
            else if (!fill(b, t.table, sampleRate, why))
                mx::error("buffer %s: %s", t.table.name.c_str(), why.c_str());
        });
        return std::nullopt;
    }

    std::optional<PatchError> object(const ObjectDecl& o) {
        if (o.cls == "buffer~") return fail(place(o), "a buffer~ is made with: buffer NAME FILE");
        // A class is a name in the plug-in folders, never a path to elsewhere.
        if (o.cls.find('/') != std::string::npos) return fail(place(o), "unknown class " + quote_symbol(o.cls));
        std::string why;
        if (!rt::load_class(o.cls, &why)) {
            if (why.empty()) why = "unknown class " + quote_symbol(o.cls);
            if (std::string near = nearest_name(o.cls, rt::class_names()); !near.empty() && near != "buffer~")
                why += "; did you mean " + near + "?";
            return fail(place(o), why);
        }
        std::vector<mx::Atom> args;
        if (o.cls == "sfplay~") {
            if (o.args.empty() || !o.args[0].is_symbol()) return fail(place(o), "expected: object ID sfplay~ FILE");
            std::filesystem::path path = o.folder / o.args[0].text;
            if (!readable_sound(path, why)) return fail(place(o), why);
            args.push_back(rt::a_sym(path.string().c_str()));
            std::vector<mx::Atom> rest;
            if (auto e = to_atoms(place(o), o.args.data() + 1, o.args.data() + o.args.size(), rest)) return e;
            args.insert(args.end(), rest.begin(), rest.end());
        } else if (auto e = to_atoms(place(o), o.args.data(), o.args.data() + o.args.size(), args)) {
            return e;
        }
        why.clear();
        size_t mark = lines_.held();
        // What the constructor prints is the object's, though it has no record yet.
        g_.places.doing = {o.where, o.id, o.cls};
        mx::Object* x = rt::create(o.cls, args, &why);
        g_.places.doing = {};
        if (!x) {
            // A constructor that gives up says why on the console, and that line is the one to show.
            const Place here{o.where, o.id, o.cls};
            std::string said =
                lines_.joined_since(mark, complaint_head(here, rt::now(), options_.exactTimes ? &rt::double_text : &ms_text));
            if (why.empty()) why = "cannot create " + o.cls;
            return fail(place(o), said.empty() ? why : why + " (" + said + ")");
        }
        g_.places.objects[x] = {o.where, o.id, o.cls};
        objects_.emplace(o.id, Made{x, objects_.size()});
        return std::nullopt;
    }

    std::optional<PatchError> outlet_exists(const Where& line, const std::string& id, int64_t outlet) {
        int n = rt::outlet_count(obj(id));
        if (outlet < 0 || outlet >= n)
            return fail(line, quote_symbol(id) + " has no outlet " + std::to_string(outlet) + "; " + count_text(n, "outlet"));
        return std::nullopt;
    }

    std::optional<PatchError> inlet_exists(const Where& line, const std::string& id, int64_t inlet) {
        int n = rt::inlet_count(obj(id));
        if (inlet < 0 || inlet >= n)
            return fail(line, quote_symbol(id) + " has no inlet " + std::to_string(inlet) + "; " + count_text(n, "inlet"));
        return std::nullopt;
    }

    std::optional<PatchError> cord(const CordDecl& c) {
        if (c.route >= 0) return cord_to_clone(c);
        return cord_to(c, c.to, c.inlet);
    }

    // The cord `c` from its outlet to inlet `inlet` of `toId` (its own, or an
    // instance's object that a cord into a clone leads to).
    std::optional<PatchError> cord_to(const CordDecl& c, const std::string& toId, int64_t inlet) {
        if (auto e = outlet_exists(place(c), c.from, c.outlet)) return e;
        if (auto e = inlet_exists(place(c), toId, inlet)) return e;
        const Made& fromMade = objects_.at(c.from);  // both exist: their outlet and inlet do
        const Made& toMade = objects_.at(toId);
        mx::Object* from = fromMade.x;
        mx::Object* to = toMade.x;
        bool signal = rt::outlet_is_signal(from, int(c.outlet));
        if (signal && !rt::inlet_is_signal(to, int(inlet)))
            return fail(place(c), "inlet " + std::to_string(inlet) + " of " + quote_symbol(toId) + " takes no signal");
        auto [it, made] = cords_.try_emplace(std::make_tuple(from, c.outlet, to, inlet), place(c));
        if (!made) return fail(place(c), "this cord is already made at " + other_place(place(c), it->second));
        std::string why;
        if (!rt::connect(from, int(c.outlet), to, int(inlet), &why)) {
            cords_.erase(it);
            return fail(place(c), why);
        }
        if (signal) signalCords_.push_back(SignalCord{fromMade.index, toMade.index, place(c)});
        return std::nullopt;
    }

    // A cord into a clone's inlet. A signal one is a cord to each instance's
    // objects, made here as the written-out patch would make them (in instance
    // order), so that what sums them gives the same samples. A message one is
    // routed as it leaves by the number it begins with.
    std::optional<PatchError> cord_to_clone(const CordDecl& c) {
        if (auto e = outlet_exists(place(c), c.from, c.outlet)) return e;
        if (rt::outlet_is_signal(obj(c.from), int(c.outlet))) {
            std::vector<RouteTarget> all;
            flatten(c.route, all);
            for (const RouteTarget& t : all)
                if (auto e = cord_to(c, t.id, t.inlet)) return e;
            return std::nullopt;
        }
        if (auto e = live_routes(place(c))) return e;
        std::shared_ptr<const std::vector<LiveRoute>> routes = routes_;
        const int r = c.route;
        rt::listen(obj(c.from), int(c.outlet), [routes, r](mx::Symbol* sel, int32_t argc, const mx::Atom* argv) {
            route_message(*routes, r, sel, argc, argv);
        });
        return std::nullopt;
    }

    // Every object inlet a route leads to, instance after instance.
    void flatten(int route, std::vector<RouteTarget>& out) const {
        for (const std::vector<RouteTarget>& part : p_.routes[size_t(route)].parts)
            for (const RouteTarget& t : part) {
                if (t.route >= 0) flatten(t.route, out);
                else
                    out.push_back(t);
            }
    }

    // The routes with their objects, once every object is made.
    std::optional<PatchError> live_routes(const Where& w) {
        if (routes_) return std::nullopt;
        auto routes = std::make_shared<std::vector<LiveRoute>>();
        for (const RouteDecl& r : p_.routes) {
            LiveRoute live{r.id, {}};
            for (const std::vector<RouteTarget>& part : r.parts) {
                live.parts.emplace_back();
                for (const RouteTarget& t : part) {
                    if (t.route < 0)
                        if (auto e = inlet_exists(w, t.id, t.inlet)) return e;
                    live.parts.back().push_back({t.route < 0 ? obj(t.id) : nullptr, int(t.inlet), t.route});
                }
            }
            routes->push_back(std::move(live));
        }
        routes_ = std::move(routes);
        return std::nullopt;
    }

    // The chain runs in signal-flow order, so signal cords may not close a
    // loop. The cord that closes one is the first of the patch's signal
    // cords with a loop among those up to it: one pass over the cords when
    // there is none, a halving search over them when there is.
    std::optional<PatchError> first_loop() const {
        const size_t n = signalCords_.size();
        if (!has_loop(n)) return std::nullopt;
        size_t lo = 1, hi = n;  // the first prefix with a loop is in [lo, hi]
        while (lo < hi) {
            const size_t mid = lo + (hi - lo) / 2;
            if (has_loop(mid)) hi = mid;
            else
                lo = mid + 1;
        }
        return fail(signalCords_[lo - 1].line, "this cord closes a loop of signal cords");
    }

    // Whether the first `count` signal cords form a loop (Kahn's order finds every object).
    bool has_loop(size_t count) const {
        const size_t objects = objects_.size();
        std::vector<size_t> first(objects + 1, 0), indegree(objects, 0);
        for (size_t k = 0; k < count; ++k) {
            ++first[signalCords_[k].from + 1];
            ++indegree[signalCords_[k].to];
        }
        for (size_t v = 0; v < objects; ++v) first[v + 1] += first[v];
        std::vector<size_t> next(count), fill(first.begin(), first.end() - 1);
        for (size_t k = 0; k < count; ++k) next[fill[signalCords_[k].from]++] = signalCords_[k].to;
        std::vector<size_t> ready;
        for (size_t v = 0; v < objects; ++v)
            if (indegree[v] == 0) ready.push_back(v);
        size_t ordered = 0;
        while (!ready.empty()) {
            const size_t v = ready.back();
            ready.pop_back();
            ++ordered;
            for (size_t e = first[v]; e < first[v + 1]; ++e)
                if (--indegree[next[e]] == 0) ready.push_back(next[e]);
        }
        return ordered != objects;
    }

    std::optional<PatchError> out(const OutDecl& o) {
        if (g_.channelSinks.size() < size_t(o.channel)) g_.channelSinks.resize(size_t(o.channel));
        if (o.id.empty()) return std::nullopt;  // an outlet~ that nothing feeds
        if (auto e = outlet_exists(place(o), o.id, o.outlet)) return e;
        mx::Object* x = obj(o.id);
        if (!rt::outlet_is_signal(x, int(o.outlet)))
            return fail(place(o), "outlet " + std::to_string(o.outlet) + " of " + quote_symbol(o.id) + " is not a signal outlet");
        if (g_.channelSinks.size() < size_t(o.channel)) g_.channelSinks.resize(size_t(o.channel));
        g_.channelSinks[size_t(o.channel) - 1].push_back(rt::add_sink(x, int(o.outlet)));
        return std::nullopt;
    }

    std::optional<PatchError> print(const PrintDecl& pr) {
        if (auto e = outlet_exists(place(pr), pr.id, pr.outlet)) return e;
        mx::Object* x = obj(pr.id);
        // A signal outlet sends no messages: printing it would show nothing.
        if (rt::outlet_is_signal(x, int(pr.outlet)))
            return fail(place(pr), "outlet " + std::to_string(pr.outlet) + " of " + quote_symbol(pr.id) +
                                     " is a signal outlet; print takes message outlets");
        std::string head = " " + (pr.label.empty() ? quote_symbol(pr.id) + " " + std::to_string(pr.outlet) : pr.label) + " ";
        Lines* lines = &lines_;
        std::string (*time_text)(double) = options_.exactTimes ? &rt::double_text : &ms_text;
        rt::listen(x, int(pr.outlet), [lines, head, time_text](mx::Symbol* sel, int32_t argc, const mx::Atom* argv) {
            std::string s = time_text(rt::now()) + head;
            s += sel && sel->name ? quote_symbol(sel->name) : std::string("list");
            for (int32_t i = 0; i < argc; ++i) s += " " + atom_text(argv[i]);
            lines->write(std::move(s));
        });
        return std::nullopt;
    }

    std::optional<PatchError> timed(const AtDecl& a) {
        if (a.kind == AtDecl::Kind::DspStart) {
            // Switching on audio that is already on leaves the chain as it is.
            rt::schedule(a.ms, [] {
                if (!rt::dsp_running()) rt::dsp_start();
            });
            return std::nullopt;
        }
        if (a.kind == AtDecl::Kind::DspStop) {
            rt::schedule(a.ms, [] { rt::dsp_stop(); });
            return std::nullopt;
        }
        if (a.kind == AtDecl::Kind::Send) {
            mx::Symbol* name = mx::gensym(a.id.c_str());
            mx::Symbol* sel = nullptr;
            std::vector<mx::Atom> atoms;
            if (auto e = message_of(place(a), a.message, sel, atoms)) return e;
            rt::schedule(a.ms, [name, sel, atoms] { rt::send_to_name(name, sel, int32_t(atoms.size()), atoms.data()); });
            return std::nullopt;
        }
        mx::Symbol* sel = nullptr;
        std::vector<mx::Atom> atoms;
        if (a.route >= 0) {
            if (auto e = message_of(place(a), a.message, sel, atoms)) return e;
            if (auto e = live_routes(place(a))) return e;
            std::shared_ptr<const std::vector<LiveRoute>> routes = routes_;
            const int r = a.route;
            rt::schedule(a.ms, [routes, r, sel, atoms] { route_message(*routes, r, sel, int32_t(atoms.size()), atoms.data()); });
            return std::nullopt;
        }
        if (auto e = inlet_exists(place(a), a.id, a.inlet)) return e;
        mx::Object* x = obj(a.id);
        const int inlet = int(a.inlet);
        if (auto e = message_of(place(a), a.message, sel, atoms)) return e;
        rt::schedule(a.ms, [x, inlet, sel, atoms] { rt::send(x, inlet, sel, int32_t(atoms.size()), atoms.data()); });
        return std::nullopt;
    }

    const Patch& p_;
    Lines& lines_;
    Graph& g_;
    const BuildOptions options_;
    // Each object by its ID, with its place in the order made.
    struct Made {
        mx::Object* x;
        size_t index;
    };
    std::unordered_map<std::string, Made> objects_;
    mx::Object* obj(const std::string& id) const {
        auto it = objects_.find(id);
        return it == objects_.end() ? nullptr : it->second.x;
    }
    std::map<std::tuple<const mx::Object*, int64_t, const mx::Object*, int64_t>, Where> cords_;
    struct SignalCord {
        size_t from, to;
        Where line;
    };
    std::vector<SignalCord> signalCords_;
    std::shared_ptr<const std::vector<LiveRoute>> routes_;
};

}  // namespace

std::optional<PatchError> build(const Patch& p, Lines& lines, Graph& g, const BuildOptions& options) {
    return Builder(p, lines, g, options).run();
}

}  // namespace mote
