#include "expand.h"

#include <algorithm>
#include <deque>
#include <fstream>
#include <istream>
#include <map>
#include <memory>
#include <set>

namespace mote {

namespace fs = std::filesystem;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<PatchError> lex_patch(std::istream& in, std::vector<LexedLine>& out) {
    if (auto e = lex_lines(in, out)) return PatchError{e->line, e->what, ""};
    return std::nullopt;
}

// The `$` arguments of one instance.
struct Dollars {
    const std::vector<Token>* args;
    int zero;
    std::string owner;  // "the patch", "voice.mote": for messages
};

std::string dollar_text(const Token& t) { return t.text; }

// `$N` in one token. A token that is only `$N` becomes the argument as it is
// (a number stays a number); `$N` inside a longer token is replaced by the
// argument's text, and the token is a symbol. A quoted token is left alone,
// so that a `$` can be written as it is.
std::optional<std::string> substitute(const Token& in, const Dollars& d, Token& out) {
    out = in;
    if (in.quoted || in.text.find('$') == std::string::npos) return std::nullopt;
    std::string text;
    const std::string& s = in.text;
    size_t i = 0;
    int pieces = 0;
    bool whole = false;
    Token wholeToken;
    while (i < s.size()) {
        if (s[i] != '$' || i + 1 >= s.size() || !is_digit(s[i + 1])) {
            text += s[i++];
            continue;
        }
        size_t j = i + 1;
        while (j < s.size() && is_digit(s[j])) ++j;
        const std::string digits = s.substr(i + 1, j - i - 1);
        const size_t n = digits.size() > 6 ? SIZE_MAX : std::stoul(digits);
        Token value;
        if (n == 0) {
            value.kind = Token::Kind::Int;
            value.i = d.zero;
            value.d = d.zero;
            value.text = std::to_string(d.zero);
        } else if (n > d.args->size()) {
            const size_t have = d.args->size();
            return "$" + digits + " is not given: " + d.owner + " has " +
                   (have == 0 ? std::string("no arguments") : std::to_string(have) + (have == 1 ? " argument" : " arguments"));
        } else {
            value = (*d.args)[n - 1];
        }
        whole = i == 0 && j == s.size();
        wholeToken = value;
        text += dollar_text(value);
        ++pieces;
        i = j;
    }
    if (whole && pieces == 1) {
        out = wholeToken;
        return std::nullopt;
    }
    out = Token{};
    out.text = text;
    return std::nullopt;
}

struct Scope;

// An ID of one scope: an object of a class, one of the scope's inlet or
// outlet objects, an abstraction's instance, or a clone.
struct Node {
    enum class Kind { Object, Inlet, Outlet, Instance, Clone } kind = Kind::Object;
    std::string id;      // as its scope writes it
    std::string flatId;  // Object: its ID in the flat patch
    int port = 0;        // Inlet, Outlet: its number among the scope's
    Scope* inner = nullptr;          // Instance
    std::vector<Scope*> instances;   // Clone
    std::string where;
};

// One instance of a patch file (the top patch is one too).
struct Scope {
    Scope* parent = nullptr;
    Node* owner = nullptr;  // in the parent: the Instance, or the Clone of a clone's instance
    std::string prefix;     // "", "v/", "c/3/"
    std::string chain;      // what goes before this file's FILE:LINE: "top.mote:4 > "
    std::string label;      // the file's name as shown
    bool top = false;
    Patch decls;            // its statements, with its own IDs
    std::map<std::string, Node*> nodes;
    std::vector<Node*> inlets, outlets;

    std::string where(int line) const {
        const std::string n = std::to_string(line);
        std::string w;
        w.reserve(chain.size() + label.size() + 1 + n.size());
        return w.append(chain).append(label).append(1, ':').append(n);
    }
};

// Where a cord or a message goes: an object's inlet, or a clone's inlet (a route).
struct Target {
    std::string id;
    int64_t inlet = 0;
    int route = -1;
};

class Expander {
public:
    Expander(const PatchSource& source, Patch& out) : source_(source), out_(out) {}

    std::optional<PatchError> run(const std::vector<LexedLine>& top) {
        Scope* s = new_scope();
        s->top = true;
        s->label = source_.label;
        Dollars d{&source_.args, kFirstDollarZero, "the patch"};
        nextZero_ = kFirstDollarZero + 1;
        std::vector<fs::path> files;
        if (!source_.file.empty()) {
            std::error_code ec;
            fs::path canonical = fs::weakly_canonical(source_.file, ec);
            files.push_back(ec ? source_.file : canonical);
        }
        if (auto e = make(*s, top, source_.folder, d, files)) return e;
        out_.folder = source_.folder;
        out_.sampleRate = s->decls.sampleRate;
        out_.blockSize = s->decls.blockSize;
        out_.durationMs = s->decls.durationMs;
        out_.sampleRateLine = s->decls.sampleRateLine;
        out_.blockSizeLine = s->decls.blockSizeLine;
        out_.durationLine = s->decls.durationLine;
        out_.sampleRateWhere = s->decls.sampleRateLine ? s->where(s->decls.sampleRateLine) : "";
        out_.durationWhere = s->decls.durationLine ? s->where(s->decls.durationLine) : "";
        if (auto e = emit(*s)) return e;
        return check_patch(out_);
    }

private:
    Scope* new_scope() {
        scopes_.push_back(std::make_unique<Scope>());
        return scopes_.back().get();
    }
    Node* new_node(Scope& s, Node::Kind kind, const ObjectDecl& o) {
        nodes_.push_back(std::make_unique<Node>());
        Node* n = nodes_.back().get();
        n->kind = kind;
        n->id = o.id;
        n->where = s.where(o.line);
        s.nodes[o.id] = n;
        return n;
    }

    static PatchError at(const Scope& s, int line, std::string what) {
        return PatchError{line, std::move(what), s.where(line)};
    }
    static PatchError placed(const Scope& s, PatchError e) {
        if (e.where.empty()) e.where = s.where(e.line);
        return e;
    }

    // ---- making the scopes ----------------------------------------------------------

    // Substitutes, parses and makes the objects of one instance, its
    // abstractions' instances within it (in the order of their lines).
    std::optional<PatchError> make(Scope& s, const std::vector<LexedLine>& lines, const fs::path& folder,
                                   const Dollars& d, std::vector<fs::path>& files, const Patch* parsed = nullptr) {
        if (parsed) {
            if (auto e = substitute_parsed(s, *parsed, d)) return e;
            for (const ObjectDecl& o : s.decls.objects)
                if (auto e = object(s, o, folder, files)) return e;
            return std::nullopt;
        }
        std::vector<LexedLine> done;
        done.reserve(lines.size());
        for (const LexedLine& l : lines) {
            LexedLine m{l.line, {}};
            m.tokens.reserve(l.tokens.size());
            for (size_t k = 0; k < l.tokens.size(); ++k) {
                Token t;
                // The statement's word is never an argument.
                if (k == 0) t = l.tokens[0];
                else if (auto why = substitute(l.tokens[k], d, t))
                    return at(s, l.line, *why);
                m.tokens.push_back(std::move(t));
            }
            done.push_back(std::move(m));
        }
        if (auto e = parse_statements(done, folder, s.top, s.decls)) return placed(s, *e);
        for (const ObjectDecl& o : s.decls.objects)
            if (auto e = object(s, o, folder, files)) return e;
        return std::nullopt;
    }

    // An abstraction whose every `$` is in an object's arguments or in the
    // words of an `at` line's message (which the statements take as they
    // are) reads the same whatever its arguments: its lines are parsed once,
    // as written, and each instance gets that parse with its `$`s put in, in
    // the order of the lines, as substituting before parsing would (the same
    // first fault, at the same line). Null when it cannot be (a `$` elsewhere,
    // or lines that do not parse as written: each instance then substitutes
    // and parses its own, and says what is wrong as always).
    static bool dollars_only_in_words(const std::vector<LexedLine>& lines) {
        for (const LexedLine& l : lines) {
            const std::vector<Token>& t = l.tokens;
            size_t first = t.size();  // the first token that may hold a `$`
            if (!t.empty() && t[0].is_symbol() && !t[0].quoted) {
                if (t[0].text == "object") first = 3;
                else if (t[0].text == "at" && t.size() > 2 && t[2].text != "dsp" && t[2].text != "buffer" && t[2].text != "free")
                    first = 4;
            }
            for (size_t k = 1; k < std::min(first, t.size()); ++k)
                if (t[k].text.find('$') != std::string::npos) return false;
        }
        return true;
    }

    const Patch* parsed_once(const fs::path& canonical, const std::vector<LexedLine>& lines, const fs::path& folder) {
        // By folder too: a file reached through a link elsewhere finds its files from there.
        auto [it, added] = parsed_.try_emplace(std::make_pair(canonical, folder));
        if (added && dollars_only_in_words(lines)) {
            auto p = std::make_unique<Patch>();
            if (!parse_statements(lines, folder, false, *p)) it->second = std::move(p);
        }
        return it->second.get();
    }

    std::optional<PatchError> substitute_parsed(Scope& s, const Patch& parsed, const Dollars& d) {
        s.decls = parsed;
        // Each object's arguments and each message's words, in the order of their lines.
        std::vector<std::pair<int, std::vector<Token>*>> words;
        words.reserve(s.decls.objects.size() + s.decls.ats.size());
        for (ObjectDecl& o : s.decls.objects) words.emplace_back(o.line, &o.args);
        for (AtDecl& a : s.decls.ats) words.emplace_back(a.line, &a.message);
        std::stable_sort(words.begin(), words.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
        for (auto& [line, tokens] : words)
            for (Token& t : *tokens) {
                if (t.quoted || t.text.find('$') == std::string::npos) continue;
                Token out;
                if (auto why = substitute(t, d, out)) return at(s, line, *why);
                t = std::move(out);
            }
        return std::nullopt;
    }

    std::optional<PatchError> object(Scope& s, const ObjectDecl& o, const fs::path& folder, std::vector<fs::path>& files) {
        if (o.id.find('/') != std::string::npos)
            return at(s, o.line, "an ID cannot hold a /: it is how objects inside abstractions are named");
        // Inlets and outlets are counted in the order they are written.
        if (o.cls == "inlet" || o.cls == "inlet~" || o.cls == "outlet" || o.cls == "outlet~") {
            const bool in = o.cls.rfind("inlet", 0) == 0;
            if (!o.args.empty()) return at(s, o.line, o.cls + " takes no arguments");
            Node* n = new_node(s, in ? Node::Kind::Inlet : Node::Kind::Outlet, o);
            std::vector<Node*>& ports = in ? s.inlets : s.outlets;
            n->port = int(ports.size());
            ports.push_back(n);
            return std::nullopt;
        }
        if (o.cls == "clone") return clone(s, o, folder, files);
        fs::path file;
        if (auto e = find_abstraction(s, o.line, o.cls, folder, file)) return e;
        if (file.empty()) {
            Node* n = new_node(s, Node::Kind::Object, o);
            n->flatId = s.prefix + o.id;
            out_.objects.push_back(ObjectDecl{o.line, n->flatId, o.cls, o.args, folder, n->where});
            return std::nullopt;
        }
        Node* n = new_node(s, Node::Kind::Instance, o);
        return instance(s, o, file, o.args, s.prefix + o.id + "/", n, n->inner, files);
    }

    std::optional<PatchError> clone(Scope& s, const ObjectDecl& o, const fs::path& folder, std::vector<fs::path>& files) {
        const char* usage = "expected: object ID clone N NAME ARG...";
        if (o.args.size() < 2) return at(s, o.line, usage);
        const Token& count = o.args[0];
        if (count.kind != Token::Kind::Int) return at(s, o.line, "N must be an integer, got " + count.text);
        if (count.i < 1 || count.i > kMaxCloneInstances)
            return at(s, o.line, "a clone has from 1 to " + std::to_string(kMaxCloneInstances) + " instances");
        const Token& name = o.args[1];
        if (!name.is_symbol()) return at(s, o.line, "NAME must be a name, got " + name.text);
        fs::path file;
        if (auto e = find_abstraction(s, o.line, name.text, folder, file)) return e;
        if (file.empty()) {
            if (source_.isClass && source_.isClass(name.text))
                return at(s, o.line, "clone makes instances of an abstraction, and " + quote_symbol(name.text) + " is a class");
            return at(s, o.line, "no abstraction " + quote_symbol(name.text) + " (" + looked_for(name.text, folder) + ")");
        }
        Node* n = new_node(s, Node::Kind::Clone, o);
        // The objects of each instance, for the threads that may run them
        // apart; a clone inside an instance runs within that instance.
        CloneDecl objects;
        ++cloneDepth_;
        // Each instance gets its number, from 0, as $1; the arguments after NAME follow it.
        for (int64_t i = 0; i < count.i; ++i) {
            const size_t from = out_.objects.size();
            std::vector<Token> args;
            args.reserve(o.args.size() - 1);
            Token number;
            number.kind = Token::Kind::Int;
            number.i = i;
            number.d = double(i);
            number.text = std::to_string(i);
            args.push_back(number);
            args.insert(args.end(), o.args.begin() + 2, o.args.end());
            Scope* inner = nullptr;
            if (auto e = instance(s, o, file, args, s.prefix + o.id + "/" + std::to_string(i) + "/", n, inner, files))
                return e;
            n->instances.push_back(inner);
            auto& ids = objects.instances.emplace_back();
            for (size_t k = from; k < out_.objects.size(); ++k) ids.push_back(out_.objects[k].id);
        }
        if (--cloneDepth_ == 0) out_.clones.push_back(std::move(objects));
        return std::nullopt;
    }

    std::string looked_for(const std::string& name, const fs::path& folder) const {
        std::string s = "looked for " + (folder / (name + ".mote")).lexically_normal().string();
        for (const fs::path& p : source_.searchPath) s += ", " + (p / (name + ".mote")).lexically_normal().string();
        return s;
    }

    // The file of the abstraction NAME, or empty when NAME is a class (or
    // is neither: the builder then says there is no such class). A name
    // ending in .mote is a path, from the folder of the patch that names it.
    std::optional<PatchError> find_abstraction(const Scope& s, int line, const std::string& name, const fs::path& folder,
                                               fs::path& file) {
        std::error_code ec;
        const bool path = name.size() > 5 && name.compare(name.size() - 5, 5, ".mote") == 0;
        if (path) {
            fs::path p = folder / name;
            if (!fs::is_regular_file(p, ec)) return at(s, line, "cannot read the abstraction " + p.lexically_normal().string());
            file = p.lexically_normal();
            return std::nullopt;
        }
        if (name.find('/') != std::string::npos || name.empty()) return std::nullopt;
        if (auto it = classes_.find(name); it != classes_.end()) {
            if (it->second) return std::nullopt;
        } else {
            const bool known = source_.isClass && source_.isClass(name);
            classes_[name] = known;
            if (known) return std::nullopt;
        }
        std::vector<fs::path> where{folder};
        where.insert(where.end(), source_.searchPath.begin(), source_.searchPath.end());
        for (const fs::path& dir : where) {
            fs::path p = dir / (name + ".mote");
            if (fs::is_regular_file(p, ec)) {
                file = p.lexically_normal();
                return std::nullopt;
            }
        }
        return std::nullopt;
    }

    // One instance of the abstraction `file`, made with `args`.
    std::optional<PatchError> instance(Scope& s, const ObjectDecl& o, const fs::path& file, const std::vector<Token>& args,
                                       const std::string& prefix, Node* owner, Scope*& inner, std::vector<fs::path>& files) {
        const fs::path& canonical = canonical_of(file);
        if (auto first = std::find(files.begin(), files.end(), canonical); first != files.end()) {
            std::string chain;
            for (auto f = first; f != files.end(); ++f) chain += f->filename().string() + " > ";
            return at(s, o.line, file.filename().string() + " includes itself: " + chain + file.filename().string());
        }
        const std::vector<LexedLine>* lines = nullptr;
        if (auto e = lexed(s, o.line, file, canonical, lines)) return e;
        Scope* c = new_scope();
        c->parent = &s;
        c->owner = owner;
        c->prefix = prefix;
        c->chain = s.where(o.line) + " > ";
        c->label = file.string();
        inner = c;
        const int zero = nextZero_++;
        Dollars d{&args, zero, file.filename().string()};
        files.push_back(canonical);
        auto e = make(*c, *lines, file.parent_path(), d, files, parsed_once(canonical, *lines, file.parent_path()));
        files.pop_back();
        if (e) return e;
        if (owner->kind == Node::Kind::Instance) owner->inner = c;
        return std::nullopt;
    }

    // An abstraction's file as the includes-itself check and the lexed files
    // know it, found once (each path's links are read then) however many
    // instances it has.
    const fs::path& canonical_of(const fs::path& file) {
        auto [it, added] = canonical_.try_emplace(file);
        if (added) {
            std::error_code ec;
            it->second = fs::weakly_canonical(file, ec);
            if (ec) it->second = file;
        }
        return it->second;
    }

    // An abstraction's file is lexed once, however many instances it has.
    std::optional<PatchError> lexed(const Scope& s, int line, const fs::path& file, const fs::path& canonical,
                                    const std::vector<LexedLine>*& lines) {
        if (auto it = files_.find(canonical); it != files_.end()) {
            lines = &it->second;
            return std::nullopt;
        }
        std::ifstream in(file, std::ios::binary);
        if (!in) return at(s, line, "cannot read the abstraction " + file.string());
        std::vector<LexedLine> l;
        if (auto e = lex_patch(in, l)) {
            e->where = s.where(line) + " > " + file.string() + ":" + std::to_string(e->line);
            return e;
        }
        lines = &(files_[canonical] = std::move(l));
        return std::nullopt;
    }

    // ---- joining them ------------------------------------------------------------

    struct Step {
        const Node* node;
        int64_t port;
        bool operator<(const Step& o) const { return node != o.node ? node < o.node : port < o.port; }
    };

    static std::string count_text(size_t n, const char* what) {
        if (n == 0) return std::string("it has no ") + what + "s";
        return "it has " + std::to_string(n) + " " + what + (n == 1 ? "" : "s");
    }

    static size_t inlet_count(const Node& n) {
        switch (n.kind) {
        case Node::Kind::Instance: return n.inner->inlets.size();
        case Node::Kind::Clone: return n.instances.front()->inlets.size();
        case Node::Kind::Outlet: return 1;
        default: return 0;
        }
    }
    static size_t outlet_count(const Node& n) {
        switch (n.kind) {
        case Node::Kind::Instance: return n.inner->outlets.size();
        case Node::Kind::Clone: return n.instances.front()->outlets.size();
        case Node::Kind::Inlet: return 1;
        default: return 0;
        }
    }

    // Where a cord into `inlet` of `n` (of scope `s`) ends up: the inlets of
    // objects, through the inlets and outlets of instances on the way.
    std::optional<PatchError> targets(const Scope& s, const Node& n, int64_t inlet, const std::string& where,
                                      std::vector<Target>& out) {
        if (n.kind == Node::Kind::Object) {
            out.push_back({n.flatId, inlet, -1});
            return std::nullopt;
        }
        const size_t count = inlet_count(n);
        if (inlet < 0 || size_t(inlet) >= count)
            return PatchError{0, quote_symbol(n.id) + " has no inlet " + std::to_string(inlet) + "; " + count_text(count, "inlet"), where};
        if (!path_.insert({&n, inlet}).second)
            return PatchError{0, "this cord closes a loop through the inlets and outlets of abstractions", where};
        std::optional<PatchError> e;
        switch (n.kind) {
        case Node::Kind::Instance:
            e = from_port(*n.inner, *n.inner->inlets[size_t(inlet)], 0, out);
            break;
        case Node::Kind::Clone: {
            const int r = route(s, n, inlet, e);
            if (!e) out.push_back({"", 0, r});
            break;
        }
        case Node::Kind::Outlet:
            // Out of the instance, to where the instance's outlet goes.
            if (s.owner) e = from_port(*s.parent, *s.owner, n.port, out);
            break;
        default: break;
        }
        path_.erase({&n, inlet});
        return e;
    }

    // The targets of every cord from `outlet` of `n` in scope `s`.
    std::optional<PatchError> from_port(const Scope& s, const Node& n, int64_t outlet, std::vector<Target>& out) {
        for (const CordDecl& c : s.decls.cords)
            if (c.from == n.id && c.outlet == outlet)
                if (auto e = targets(s, *s.nodes.at(c.to), c.inlet, s.where(c.line), out)) return e;
        return std::nullopt;
    }

    // A clone's inlet: a route whose parts are its instances' targets. A
    // signal into it reaches every instance; a message goes to the instance
    // its first number names, or to every one after `all`.
    int route(const Scope& s, const Node& n, int64_t inlet, std::optional<PatchError>& e) {
        const auto key = std::make_pair(&n, inlet);
        if (auto it = routes_.find(key); it != routes_.end()) return it->second;
        RouteDecl r;
        r.id = s.prefix + n.id;
        r.where = n.where;
        r.parts.resize(n.instances.size());
        for (size_t i = 0; i < n.instances.size() && !e; ++i) {
            std::vector<Target> t;
            e = from_port(*n.instances[i], *n.instances[i]->inlets[size_t(inlet)], 0, t);
            for (const Target& x : t) r.parts[i].push_back({x.id, x.inlet, x.route});
        }
        if (e) return -1;
        out_.routes.push_back(std::move(r));
        const int k = int(out_.routes.size()) - 1;
        routes_[key] = k;
        return k;
    }

    // The outlets of objects whose messages or signals leave `outlet` of `n`,
    // in order (a clone's instance after instance).
    std::optional<PatchError> sources(const Scope& s, const Node& n, int64_t outlet, const std::string& where,
                                      std::vector<std::pair<std::string, int64_t>>& out) {
        if (n.kind == Node::Kind::Object) {
            out.push_back({n.flatId, outlet});
            return std::nullopt;
        }
        const size_t count = outlet_count(n);
        if (outlet < 0 || size_t(outlet) >= count)
            return PatchError{0, quote_symbol(n.id) + " has no outlet " + std::to_string(outlet) + "; " + count_text(count, "outlet"), where};
        if (!path_.insert({&n, -1 - outlet}).second)
            return PatchError{0, "this cord closes a loop through the inlets and outlets of abstractions", where};
        std::optional<PatchError> e;
        switch (n.kind) {
        case Node::Kind::Instance: e = into_port(*n.inner, *n.inner->outlets[size_t(outlet)], 0, out); break;
        case Node::Kind::Clone:
            for (const Scope* i : n.instances)
                if (!e) e = into_port(*i, *i->outlets[size_t(outlet)], 0, out);
            break;
        case Node::Kind::Inlet:
            if (s.owner) e = into_port(*s.parent, *s.owner, n.port, out);
            break;
        default: break;
        }
        path_.erase({&n, -1 - outlet});
        return e;
    }

    std::optional<PatchError> into_port(const Scope& s, const Node& n, int64_t inlet,
                                        std::vector<std::pair<std::string, int64_t>>& out) {
        for (const CordDecl& c : s.decls.cords)
            if (c.to == n.id && c.inlet == inlet)
                if (auto e = sources(s, *s.nodes.at(c.from), c.outlet, s.where(c.line), out)) return e;
        return std::nullopt;
    }

    // An ID as `at` and `print` write it: "g", or "v/g", "c/3/g" for an object inside.
    std::optional<PatchError> find(const Scope& s, const std::string& id, const std::string& where, const Scope*& scope,
                                   const Node*& node) {
        const Scope* here = &s;
        size_t pos = 0;
        for (;;) {
            const size_t slash = id.find('/', pos);
            const std::string part = id.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
            auto it = here->nodes.find(part);
            if (it == here->nodes.end()) return PatchError{0, "no object " + quote_symbol(id), where};
            const Node* n = it->second;
            if (slash == std::string::npos) {
                scope = here;
                node = n;
                return std::nullopt;
            }
            pos = slash + 1;
            if (n->kind == Node::Kind::Instance) {
                here = n->inner;
            } else if (n->kind == Node::Kind::Clone) {
                const size_t next = id.find('/', pos);
                const std::string number = id.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
                WordReading w = read_word(number);
                if (w.token.kind != Token::Kind::Int || w.token.i < 0 || size_t(w.token.i) >= n->instances.size())
                    return PatchError{0, quote_symbol(n->id) + " has no instance " + quote_symbol(number) + "; it has " +
                                             std::to_string(n->instances.size()) + ", from 0",
                                      where};
                const Scope* inner = n->instances[size_t(w.token.i)];
                if (next == std::string::npos) {
                    // "c/3" is the instance itself: its inlets are the clone's, for that instance alone.
                    scope = here;
                    node = nullptr;
                    instanceScope_ = inner;
                    return std::nullopt;
                }
                here = inner;
                pos = next + 1;
            } else {
                return PatchError{0, "no object " + quote_symbol(id) + ": " + quote_symbol(n->id) + " is not an abstraction", where};
            }
        }
    }

    // ---- the flat statements, in the order the written-out patch would have them --------

    std::optional<PatchError> emit(const Scope& s) {
        // The scope's statements in the order of their lines, an instance's
        // statements in the place of its object's line.
        enum class What { Object, Cord, Out, At, TableAt, Print, Buffer };
        std::vector<std::tuple<int, int, What, size_t>> order;
        const Patch& p = s.decls;
        int k = 0;
        for (size_t i = 0; i < p.objects.size(); ++i) order.emplace_back(p.objects[i].line, k++, What::Object, i);
        for (size_t i = 0; i < p.cords.size(); ++i) order.emplace_back(p.cords[i].line, k++, What::Cord, i);
        for (size_t i = 0; i < p.outs.size(); ++i) order.emplace_back(p.outs[i].line, k++, What::Out, i);
        for (size_t i = 0; i < p.ats.size(); ++i) order.emplace_back(p.ats[i].line, k++, What::At, i);
        for (size_t i = 0; i < p.tableAts.size(); ++i) order.emplace_back(p.tableAts[i].line, k++, What::TableAt, i);
        for (size_t i = 0; i < p.prints.size(); ++i) order.emplace_back(p.prints[i].line, k++, What::Print, i);
        for (size_t i = 0; i < p.buffers.size(); ++i) order.emplace_back(p.buffers[i].line, k++, What::Buffer, i);
        std::sort(order.begin(), order.end());
        for (const auto& [line, n, what, i] : order) {
            std::optional<PatchError> e;
            switch (what) {
            case What::Object: {
                const Node* node = s.nodes.at(p.objects[i].id);
                if (node->kind == Node::Kind::Instance) e = emit(*node->inner);
                if (node->kind == Node::Kind::Clone)
                    for (const Scope* c : node->instances)
                        if (!e) e = emit(*c);
                break;
            }
            case What::Cord: e = cord(s, p.cords[i]); break;
            case What::Out: e = out(s, p.outs[i]); break;
            case What::At: e = message(s, p.ats[i]); break;
            case What::TableAt: {
                TableAtDecl t = p.tableAts[i];
                t.where = t.table.where = s.where(t.line);
                t.seq = seq_++;
                out_.tableAts.push_back(std::move(t));
                break;
            }
            case What::Print: e = print(s, p.prints[i]); break;
            case What::Buffer: e = buffer(s, p.buffers[i]); break;
            }
            if (e) return e;
        }
        return std::nullopt;
    }

    std::optional<PatchError> cord(const Scope& s, const CordDecl& c) {
        const std::string where = s.where(c.line);
        const Node& from = *s.nodes.at(c.from);
        const Node& to = *s.nodes.at(c.to);
        // A cord from an instance or an inlet object is made from the objects
        // that feed it; here it is only checked.
        if (from.kind != Node::Kind::Object) {
            const size_t count = outlet_count(from);
            if (c.outlet < 0 || size_t(c.outlet) >= count)
                return PatchError{c.line, quote_symbol(from.id) + " has no outlet " + std::to_string(c.outlet) + "; " +
                                              count_text(count, "outlet"),
                                  where};
            std::vector<Target> ignored;
            return targets(s, to, c.inlet, where, ignored);
        }
        std::vector<Target> t;
        if (auto e = targets(s, to, c.inlet, where, t)) return e;
        for (const Target& x : t) {
            CordDecl flat = c;
            flat.from = from.flatId;
            flat.to = x.id;
            flat.inlet = x.inlet;
            flat.route = x.route;
            flat.where = where;
            out_.cords.push_back(std::move(flat));
        }
        return std::nullopt;
    }

    std::optional<PatchError> out(const Scope& s, const OutDecl& o) {
        const std::string where = s.where(o.line);
        std::vector<std::pair<std::string, int64_t>> from;
        if (auto e = sources(s, *s.nodes.at(o.id), o.outlet, where, from)) return e;
        // An outlet~ that nothing feeds is silence, and the channel is still there.
        if (from.empty()) out_.outs.push_back({o.line, o.channel, "", 0, where});
        for (const auto& [id, outlet] : from) out_.outs.push_back({o.line, o.channel, id, outlet, where});
        return std::nullopt;
    }

    std::optional<PatchError> message(const Scope& s, const AtDecl& a) {
        AtDecl flat = a;
        flat.where = s.where(a.line);
        flat.seq = seq_++;
        if (a.kind != AtDecl::Kind::Message) {
            out_.ats.push_back(std::move(flat));
            return std::nullopt;
        }
        const Scope* scope = nullptr;
        const Node* node = nullptr;
        instanceScope_ = nullptr;
        if (auto e = find(s, a.id, flat.where, scope, node)) return e;
        std::vector<Target> t;
        if (instanceScope_) {
            // To one instance of a clone: its own inlet's objects.
            const Scope& inner = *instanceScope_;
            if (a.inlet < 0 || size_t(a.inlet) >= inner.inlets.size())
                return PatchError{a.line, quote_symbol(a.id) + " has no inlet " + std::to_string(a.inlet) + "; " +
                                              count_text(inner.inlets.size(), "inlet"),
                                  flat.where};
            if (auto e = from_port(inner, *inner.inlets[size_t(a.inlet)], 0, t)) return e;
        } else {
            if (node->kind == Node::Kind::Clone)
                if (auto e = clone_message(*node, a, flat.where)) return e;
            if (auto e = targets(*scope, *node, a.inlet, flat.where, t)) return e;
        }
        for (const Target& x : t) {
            AtDecl one = flat;
            one.id = x.id;
            one.inlet = x.inlet;
            one.route = x.route;
            out_.ats.push_back(std::move(one));
        }
        return std::nullopt;
    }

    // A message to a clone is checked when the patch is read: it names its instance.
    static std::optional<PatchError> clone_message(const Node& n, const AtDecl& a, const std::string& where) {
        const Token& head = a.message.front();
        if (head.is_symbol() && !head.quoted && head.text == "all") return std::nullopt;
        const size_t count = n.instances.size();
        if (!head.is_number())
            return PatchError{a.line, "a message to the clone " + quote_symbol(n.id) +
                                          " begins with an instance number (from 0) or all",
                              where};
        if (head.d < 0 || head.d >= double(count))
            return PatchError{a.line, quote_symbol(n.id) + " has no instance " + head.text + "; it has " +
                                          std::to_string(count) + ", from 0",
                              where};
        return std::nullopt;
    }

    std::optional<PatchError> print(const Scope& s, const PrintDecl& pr) {
        const std::string where = s.where(pr.line);
        const Scope* scope = nullptr;
        const Node* node = nullptr;
        instanceScope_ = nullptr;
        if (auto e = find(s, pr.id, where, scope, node)) return e;
        if (!node) return PatchError{pr.line, "print takes an object's outlet; " + quote_symbol(pr.id) + " is an instance", where};
        std::vector<std::pair<std::string, int64_t>> from;
        if (auto e = sources(*scope, *node, pr.outlet, where, from)) return e;
        for (const auto& [id, outlet] : from) {
            PrintDecl flat = pr;
            flat.id = id;
            flat.outlet = outlet;
            // The line shows the outlet the patch names.
            flat.label = s.prefix + pr.id + " " + std::to_string(pr.outlet);
            flat.where = where;
            out_.prints.push_back(std::move(flat));
        }
        return std::nullopt;
    }

    std::optional<PatchError> buffer(const Scope& s, const BufferDecl& b) {
        const std::string where = s.where(b.line);
        // Tables are the whole patch's: an abstraction names its own with $0.
        if (auto it = buffers_.find(b.name); it != buffers_.end())
            return PatchError{b.line, "buffer " + quote_symbol(b.name) + " is already made at " + it->second, where};
        buffers_[b.name] = where;
        BufferDecl flat = b;
        flat.where = where;
        out_.buffers.push_back(std::move(flat));
        return std::nullopt;
    }

    const PatchSource& source_;
    Patch& out_;
    std::deque<std::unique_ptr<Scope>> scopes_;
    std::deque<std::unique_ptr<Node>> nodes_;
    std::map<fs::path, std::vector<LexedLine>> files_;
    std::map<fs::path, fs::path> canonical_;
    std::map<std::pair<fs::path, fs::path>, std::unique_ptr<Patch>> parsed_;  // each abstraction parsed once, when it can be (parsed_once)
    std::map<std::string, bool> classes_;
    std::map<std::pair<const Node*, int64_t>, int> routes_;
    std::set<std::pair<const Node*, int64_t>> path_;
    std::map<std::string, std::string> buffers_;
    const Scope* instanceScope_ = nullptr;
    int nextZero_ = kFirstDollarZero;
    int64_t seq_ = 0;
    int cloneDepth_ = 0;  // clones being made around the statement read now
};

}  // namespace

std::optional<PatchError> expand(const std::vector<LexedLine>& top, const PatchSource& source, Patch& out) {
    return Expander(source, out).run(top);
}

std::optional<PatchError> read_patch(std::istream& in, const PatchSource& source, Patch& out) {
    std::vector<LexedLine> lines;
    if (auto e = lex_patch(in, lines)) {
        e->where = source.label + ":" + std::to_string(e->line);
        return e;
    }
    return expand(lines, source, out);
}

std::string error_text(const std::string& label, const PatchError& e) {
    return (e.where.empty() ? label + ":" + std::to_string(e.line) : e.where) + ": " + e.what;
}

}  // namespace mote
