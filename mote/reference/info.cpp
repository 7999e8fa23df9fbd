/*
 * Prints what is known of an object class, joining three sources: what the class registered with
 * the runtime, a live instance made just to be asked about its ports, and the built-in reference
 * pages. info_command() checks the options, loads the class and then either hands over to
 * reference_command() for JSON or Markdown or prints the text report itself. The runtime's console
 * is shared state: it is emptied after each stage, so that lines can be attributed to loading,
 * creation or getinfo. With --list no class is loaded; the reference entries are merged with the
 * plug-in file names on the search path. Paths that have set up the runtime end with rt::reset().
 */
#include "info.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string_view>

#include "command.h"
#include "lexer.h"
#include "mote/runtime.h"
#include "plugin_path.h"
#include "reference.h"

#ifndef MOTE_INSTALL_DOC_DIR
// Relative, so it is joined to the install prefix; an absolute path defined by the build would
// replace the prefix, as std::filesystem's / operator does.
#define MOTE_INSTALL_DOC_DIR "share/doc/mote"
#endif

namespace mote {

namespace rt = mx::rt;
namespace fs = std::filesystem;

namespace {

// The exit status for an unknown class, a missing reference page and an instance that could not be
// made.
constexpr int kNotFound = 1;

std::string type_text(mx::Type t) {
    switch (t) {
    case mx::T_INT:
        return "int";
    case mx::T_FLOAT:
        return "float";
    case mx::T_SYM:
        return "symbol";
    case mx::T_OPTINT:
        return "int, optional (0 when left out)";
    case mx::T_OPTFLOAT:
        return "float, optional (0 when left out)";
    case mx::T_ANY:
        return "any atoms (ints, floats, symbols), all optional";
    default:
        return "(private)";
    }
}

// The instance described when no arguments are given: what a patcher could
// write without knowing anything, with made-up names for symbols.
std::vector<mx::Atom> placeholder_args(const rt::ClassInfo& ci) {
    // Optional and free-form arguments are left out, so types symbol, int, optional int, symbol
    // give "name1 0 name2".
    std::vector<mx::Atom> atoms;
    int names = 0;
    for (mx::Type t : ci.args) {
        if (t == mx::T_SYM)
            atoms.push_back(rt::a_sym(("name" + std::to_string(++names)).c_str()));
        else if (t == mx::T_INT)
            atoms.push_back(rt::a_int(0));
        else if (t == mx::T_FLOAT)
            atoms.push_back(rt::a_float(0.f));
    }
    return atoms;
}

// Command-line words read as a patch line reads them.
bool given_args(const std::vector<std::string>& words, std::vector<mx::Atom>& atoms, std::string& why) {
    for (const std::string& w : words) {
        WordReading r = read_word(w);
        const Token& t = r.token;
        // The lexer's numbers are wider than an atom's, so they are checked here, before the casts
        // below: an Int of 2147483647 passes and 2147483648 is refused. Whatever is neither Int
        // nor Float becomes a symbol.
        if (r.outOfRange || (t.kind == Token::Kind::Int && (t.i < INT32_MIN || t.i > INT32_MAX)) ||
            (t.kind == Token::Kind::Float && (t.d < -FLT_MAX || t.d > FLT_MAX))) {
            why = "number out of range for an argument: " + w;
            return false;
        }
        if (t.kind == Token::Kind::Int)
            atoms.push_back(rt::a_int(int32_t(t.i)));
        else if (t.kind == Token::Kind::Float)
            atoms.push_back(rt::a_float(float(t.d)));
        else
            atoms.push_back(rt::a_sym(t.text.c_str()));
    }
    return true;
}

// The first folder in search order that has the file wins; the result is empty when none has it.
std::string file_of(const std::string& cls) {
    for (const std::string& dir : rt::search_path()) {
        std::string path = dir + "/" + cls + ".mxe";
        struct stat sb;
        if (::stat(path.c_str(), &sb) == 0) return path;
    }
    return {};
}

// Takes the lines and clears the console, so each call returns only what was posted since the last
// one. Errors get a prefix that info_command() strips again when it builds its failure message.
std::vector<std::string> take_console() {
    std::vector<std::string> lines;
    for (const rt::ConsoleLine& l : rt::console()) lines.push_back(l.isError ? "error: " + l.text : l.text);
    rt::clear_console();
    return lines;
}

void print_lines(const char* heading, const std::vector<std::string>& lines) {
    if (lines.empty()) return;
    std::printf("\n%s\n", heading);
    for (const std::string& l : lines) std::printf("  %s\n", l.c_str());
}

// Words on lines of at most 78 characters, each line indented by two.
void print_wrapped(const std::vector<std::string>& words) {
    // The line starts as one space and each word brings another, which makes the indent of two. A
    // size above 1 therefore means the line holds something. A word too long for a line is printed
    // whole on its own.
    std::string line = " ";
    for (const std::string& w : words) {
        if (line.size() > 1 && line.size() + 1 + w.size() > 78) {
            std::printf("%s\n", line.c_str());
            line = " ";
        }
        line += " " + w;
    }
    if (line.size() > 1) std::printf("%s\n", line.c_str());
}

// The arguments as an object line would write them.
std::string joined(const std::vector<mx::Atom>& atoms) {
    // Each atom is preceded by a space, so the result can follow the class name directly and is
    // empty when there are no atoms.
    std::string s;
    for (const mx::Atom& a : atoms) {
        s += " ";
        if (a.type == mx::T_INT)
            s += std::to_string(a.w.i);
        else if (a.type == mx::T_FLOAT)
            s += rt::float_text(a.w.f);
        else if (a.type == mx::T_SYM && a.w.s)
            s += quote_symbol(a.w.s->name);
    }
    return s;
}

// A newline at the very end of the text does not produce an extra blank line.
void print_indented(const std::string& text) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::printf("  %s\n", text.substr(start, end - start).c_str());
        start = end + 1;
    }
}

// The item's type may differ from the element's, so a string literal can be looked up among
// strings.
template <class T, class U>
bool has(const std::vector<T>& v, const U& item) {
    for (const T& x : v)
        if (x == item) return true;
    return false;
}

// The reference's port for a live inlet or outlet: the one of its index, or
// the one that stands for a run of them ("0 to N-1").
const RefPort* port_of(const std::vector<RefPort>& ports, int i) {
    // Exact indices get a pass of their own, so a port with its own entry wins even if a run is
    // listed before it. The bounds of a run are not checked: it answers for any index without an
    // exact entry.
    for (const RefPort& p : ports)
        if (std::to_string(i) == p.index) return &p;
    for (const RefPort& p : ports)
        if (std::string_view(p.index).find(" to ") != std::string_view::npos) return &p;
    return nullptr;
}

std::string port_text(const RefPort* p) {
    if (!p) return {};
    return std::string("(") + p->kind + ") " + p->meaning;
}

// The counts and kinds come from the instance, not from the reference. The object's own assist
// text (1 asks for inlets, 2 for outlets) comes first, and the reference fills in only where that
// is empty.
void print_ports(mx::Object* x, const rt::ClassInfo& ci, const Reference* ref) {
    const int inlets = rt::inlet_count(x), outlets = rt::outlet_count(x);
    for (int i = 0; i < inlets; ++i) {
        const char* kind = rt::inlet_is_signal(x, i) ? "signal " : has(ci.inxInlets, i) ? "int    " : "message";
        std::string text = rt::assist(x, 1, i);
        if (text.empty() && ref) text = port_text(port_of(ref->inlets, i));
        std::printf("  inlet %-3d %s  %s\n", i, kind, text.empty() ? "(no description)" : text.c_str());
    }
    for (int i = 0; i < outlets; ++i) {
        const char* kind = rt::outlet_is_signal(x, i) ? "signal " : "message";
        std::string text = rt::assist(x, 2, i);
        if (text.empty() && ref) text = port_text(port_of(ref->outlets, i));
        std::printf("  outlet %-2d %s  %s\n", i, kind, text.empty() ? "(no description)" : text.c_str());
    }
    if (inlets == 0 && outlets == 0) std::printf("  none\n");
}

void print_reference_ports(const char* heading, const char* word, const std::vector<RefPort>& ports) {
    if (ports.empty()) return;
    std::printf("\n%s\n", heading);
    for (const RefPort& p : ports) {
        // Units and range are empty strings when there are none, never null, as their first
        // character is read here. Kind "float", units "Hz" and range "0 to 100" give "float, Hz; 0
        // to 100".
        std::string detail = std::string(p.kind) + (*p.units ? std::string(", ") + p.units : "") +
                             (*p.range ? std::string("; ") + p.range : "");
        std::printf("  %s %s  %s\n      %s\n", word, p.index, p.meaning, detail.c_str());
    }
}

// What the reference adds to what the class says of itself.
void print_reference(const Reference& r) {
    print_reference_ports("Inlets, units and ranges:", "inlet", r.inlets);
    print_reference_ports("Outlets, units and ranges:", "outlet", r.outlets);
    if (!r.messages.empty()) {
        std::printf("\nWhat the messages do:\n");
        for (const RefMessage& m : r.messages)
            std::printf("  %s%s%s (inlet %s)\n      %s\n", m.selector, *m.args ? " " : "", m.args, m.inlet, m.effect);
    }
    // Unlike the sections above, this heading is printed even when its list is empty, because
    // refusing nothing is itself worth telling.
    std::printf("\nRefused, with a console line:\n");
    if (r.refusals.empty()) std::printf("  nothing: it takes every message it knows without a word\n");
    for (const RefRefusal& f : r.refusals) std::printf("  %s\n      %s\n", f.line, f.when);
    std::printf("\nReference page: %s\n", reference_page_path(r.cls).c_str());
}

// --json: the reference and what the class registered; --markdown: its page.
int reference_command(const InfoArgs& a, const rt::ClassInfo& ci, bool builtin, const Reference* ref) {
    // Makes no instance, so it needs no creation arguments. It resets the runtime itself, as the
    // caller returns its status directly.
    int status = 0;
    if (a.markdown) {
        if (ref) std::fputs(reference_markdown(*ref).c_str(), stdout);
        else {
            std::fprintf(stderr, "mote info: %s has no reference page\n", quote_symbol(a.cls).c_str());
            status = kNotFound;
        }
    } else {
        std::string s = ref ? reference_json(*ref) : "{\"class\": " + json_string(ci.name) + "}";
        // Drops the closing brace so that the registered facts can be added to the same object.
        // This relies on reference_json() ending in the brace, with no newline after it.
        s.pop_back();
        s += std::string(", \"builtin\": ") + (builtin ? "true" : "false") + ", \"signal\": " + (ci.signal ? "true" : "false") +
             ", \"selectors\": [";
        for (size_t i = 0; i < ci.messages.size(); ++i) s += (i ? ", " : "") + json_string(ci.messages[i]);
        s += "]}\n";
        std::fputs(s.c_str(), stdout);
    }
    std::fflush(stdout);
    rt::reset();
    return status;
}

// The error_code form does not throw: a path that is missing or cannot be examined counts as no
// file.
bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// The plug-ins (CLASS.mxe) in the folders of the search path, by name.
std::set<std::string> plugins_on_path() {
    // A set, so a plug-in found in several folders is listed once and the names come out sorted.
    std::set<std::string> found;
    for (const std::string& dir : rt::search_path()) {
        std::error_code ec;
        // A folder that cannot be opened, or fails midway, ends its own loop only; the remaining
        // folders are still searched.
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().extension() == ".mxe" && is_file(it->path())) found.insert(it->path().stem().string());
    }
    return found;
}

// --list: the classes of the reference, then any other plug-in on the path.
int list_command(const InfoArgs& a) {
    rt::set_search_path(plugin_path(a.paths));
    struct Entry {
        std::string cls, kind, summary, page;
    };
    std::vector<Entry> entries;
    std::set<std::string> plugins = plugins_on_path();
    for (const Reference& r : references()) {
        entries.push_back({r.cls, r.kind, r.summary, reference_page_path(r.cls)});
        // What is left after this loop are the plug-ins without a reference entry, which are added
        // after the documented classes.
        plugins.erase(r.cls);
    }
    for (const std::string& p : plugins) entries.push_back({p, "plug-in", "", ""});
    if (a.json) {
        std::string s = "[";
        for (size_t i = 0; i < entries.size(); ++i) {
            const Entry& e = entries[i];
            // A class without a page gets null rather than an empty string.
            s += std::string(i ? ",\n " : "") + "{\"class\": " + json_string(e.cls) + ", \"kind\": " + json_string(e.kind) +
                 ", \"summary\": " + json_string(e.summary) + ", \"page\": " + (e.page.empty() ? "null" : json_string(e.page)) + "}";
        }
        std::fputs((s + "]\n").c_str(), stdout);
    } else {
        size_t width = 0;
        for (const Entry& e : entries) width = std::max(width, e.cls.size());
        for (const Entry& e : entries) {
            std::string summary = e.summary.empty() ? "(no reference page)" : e.summary;
            std::printf("%-*s  %-8s  %s\n", int(width), e.cls.c_str(), e.kind.c_str(), summary.c_str());
        }
    }
    std::fflush(stdout);
    rt::reset();
    return 0;
}

}  // namespace

// Tries the installed page, then the one in the source tree of a build, and otherwise returns the
// relative path without checking that it exists.
std::string reference_page_path(const std::string& cls) {
    const std::string page = "docs/objects/" + page_name(cls) + ".md";
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        // Two steps up from the executable: /usr/local/bin/mote gives /usr/local, where the
        // default documentation folder is share/doc/mote.
        const fs::path prefix = exe.parent_path().parent_path();
        const fs::path installed = prefix / MOTE_INSTALL_DOC_DIR / page;
        if (is_file(installed)) return installed.lexically_normal().string();
        // A build writes the folder of its source tree beside bin/ (cmake/MotePackage.cmake).
        std::ifstream in(prefix / "mote-source-dir");
        std::string source;
        if (std::getline(in, source) && !source.empty() && is_file(fs::path(source) / page))
            return (fs::path(source) / page).lexically_normal().string();
    }
    return page;
}

int info_command(const InfoArgs& a) {
    if (a.list) {
        if (!a.cls.empty() || a.markdown) {
            std::fprintf(stderr, "mote info: --list takes no CLASS and no --markdown\n");
            return kMisuse;
        }
        return list_command(a);
    }
    if (a.cls.empty()) {
        std::fprintf(stderr, "mote info: a CLASS is required (or --list)\n");
        return kMisuse;
    }
    // A class is a name in the plug-in folders, never a path to elsewhere.
    if (a.cls.find('/') != std::string::npos) {
        std::fprintf(stderr, "mote info: unknown class %s\n", quote_symbol(a.cls).c_str());
        return kNotFound;
    }
    std::vector<mx::Atom> atoms;
    std::string why;
    // Read before any class is loaded, so a bad number is reported as misuse whether or not the
    // class exists.
    if (!given_args(a.args, atoms, why)) {
        std::fprintf(stderr, "mote info: %s\n", why.c_str());
        return kMisuse;
    }
    rt::set_search_path(plugin_path(a.paths));
    // Must be asked before load_class(): a class the runtime already knows at this point is taken
    // for a built-in, the others for plug-ins.
    const bool builtin = rt::find_class(a.cls) != nullptr;
    mx::Class* c = rt::load_class(a.cls, &why);
    if (!c) {
        std::fprintf(stderr, "mote info: %s\n", why.empty() ? ("unknown class " + quote_symbol(a.cls)).c_str() : why.c_str());
        rt::reset();
        return kNotFound;
    }
    // Taken now to keep the load's lines apart from those of the creation; they are printed
    // further down, after the messages.
    const std::vector<std::string> loaded = take_console();
    rt::ClassInfo ci;
    rt::class_info(c, &ci);
    const Reference* ref = reference_of(a.cls);
    if (a.json || a.markdown) return reference_command(a, ci, builtin, ref);

    std::printf("%s: %s %s object\n", ci.name.c_str(), builtin ? "a built-in" : "a", ci.signal ? "signal" : "message");
    if (!builtin) std::printf("  from %s\n", file_of(a.cls).c_str());
    if (ref) {
        std::printf("  made with: %s\n", ref->usage);
        print_indented(ref->what);
    }

    std::printf("\nCreation arguments:\n");
    // The reference is preferred because it has meanings and defaults, where the class registered
    // only types. A null fallback marks an argument that must be given.
    if (ref) {
        if (ref->args.empty()) std::printf("  none\n");
        for (size_t i = 0; i < ref->args.size(); ++i) {
            const RefArg& g = ref->args[i];
            if (g.fallback)
                std::printf("  %zu  %s, optional: %s (%s when left out)\n", i + 1, g.type, g.meaning, g.fallback);
            else
                std::printf("  %zu  %s: %s\n", i + 1, g.type, g.meaning);
        }
    } else {
        if (ci.args.empty()) std::printf("  none\n");
        for (size_t i = 0; i < ci.args.size(); ++i) std::printf("  %zu  %s\n", i + 1, type_text(ci.args[i]).c_str());
    }

    int status = 0;
    mx::Object* x = nullptr;
    std::vector<std::string> made;
    // The host's tables and players need a real name or file; without one the reference says what they would have.
    const bool needsArgs = builtin && ref && !ref->args.empty() && !ref->args[0].fallback;
    if (!(needsArgs && a.args.empty())) {
        if (a.args.empty()) atoms = placeholder_args(ci);
        std::printf("\nInlets and outlets of: object ID %s%s\n", ci.name.c_str(), joined(atoms).c_str());
        // Cleared because the failure branch below tests whether create() left a reason of its
        // own.
        why.clear();
        x = rt::create(a.cls, atoms, &why);
        made = take_console();
        if (x) {
            print_ports(x, ci, ref);
        } else {
            std::printf("  (no instance could be made)\n");
            std::string said;
            // Joins what the console said into the reason, giving for example "cannot create foo
            // (bad size; no such table)". The prefix removed is the 7 characters that
            // take_console() added.
            for (std::string_view l : made) {
                if (l.substr(0, 7) == "error: ") l.remove_prefix(7);
                said += (said.empty() ? "" : "; ") + std::string(l);
            }
            if (why.empty()) why = "cannot create " + a.cls;
            if (!said.empty()) why += " (" + said + ")";
            // These lines are now part of the reason, so they must not appear again under "Posted
            // when it was made". The rest of the report is still printed, and the reason follows
            // on standard error at the end.
            made.clear();
            status = kNotFound;
        }
    }
    print_lines("Posted when it was made:", made);

    std::printf("\nMessages:\n");
    if (ci.messages.empty()) std::printf("  none\n");
    print_wrapped(ci.messages);
    for (int n : ci.inxInlets) std::printf("  int at inlet %d\n", n);
    print_lines("Posted when the class was loaded:", loaded);
    // Sent only if the class lists the message and an instance exists. The console was emptied
    // after the creation, so the reply is not mixed with earlier lines.
    if (x && has(ci.messages, "getinfo")) {
        rt::send(x, 0, "getinfo");
        print_lines("Posted on getinfo:", take_console());
    }
    if (ref) print_reference(*ref);
    // The instance is destroyed while the runtime is still up; the reset comes last.
    if (x) rt::destroy(x);
    // Standard output is buffered, so it is flushed first to keep the error after the report when
    // both go to the same place.
    std::fflush(stdout);
    if (status != 0) std::fprintf(stderr, "mote info: %s\n", why.c_str());
    rt::reset();
    return status;
}

}  // namespace mote
