/*
 * Prints a plain-text reference for one class on standard output and gives reasons for failure on
 * standard error. The class is loaded through the host, its declared argument types and messages
 * are read, and a throwaway instance is made so that its real inlets and outlets can be counted
 * and asked to describe themselves. Where the host's own classes have no such descriptions, a
 * built-in table of notes fills the gaps. The host's console is one shared log, so it is emptied
 * after loading, after creation and after getinfo, which keeps the lines of the three stages
 * apart.
 */
#include "info.h"

#include <sys/stat.h>

#include <cfloat>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "lexer.h"
#include "mote/runtime.h"
#include "plugin_path.h"

namespace mote {

namespace rt = mx::rt;

namespace {

// Also the status when the class loads but no instance of it can be made; the rest of the page is
// still printed then.
constexpr int kNotFound = 1;
// Returned here for a creation argument whose number does not fit the host's 32-bit atoms.
constexpr int kMisuse = 2;

// The host's own classes answer no "assist"; this is what they would say.
struct BuiltinNotes {
    const char* cls;
    const char* usage;
    std::vector<const char*> args;  // empty: as the type codes say
    // Indexed by inlet number; an inlet past the end of this list is printed as "(no
    // description)".
    std::vector<const char*> inlets;
    // Copied into a std::string, so it must not be null; "" leaves the outlet without a
    // description.
    const char* outlet;  // every outlet
    // Its newlines are the line breaks of the page; print_indented adds the margin.
    const char* about;
    bool needsArgs;      // no instance is made without arguments
};

// The table is built on the first call and lives until the program ends, so the pointers notes_of
// returns into it stay valid.
const std::vector<BuiltinNotes>& builtin_notes() {
    static const std::vector<BuiltinNotes> notes = {
        {"sig~", "object ID sig~ [VALUE]", {}, {"(float) the value of the signal"}, "(signal) the value, in every sample",
         "A constant signal, 0 unless VALUE is given; a number at its inlet sets it.", false},
        {"sfplay~", "object ID sfplay~ FILE [QUALITY]",
         {"symbol: FILE, a sound file, relative to the patch's folder",
          "symbol, optional: QUALITY of the rate conversion, best, medium, fast, linear or raw (best when left out)"},
         {"(nothing) takes no messages"}, "(signal) one channel of FILE",
         "Plays FILE from time 0 at its own pitch (converted to the patch's rate with\n"
         "libsamplerate; raw plays one file frame per sample), then zeros; one signal\n"
         "outlet per channel of FILE (1 to 64).",
         true},
        {"metro", "object ID metro [MS]", {"number, optional: the interval in milliseconds (5 when left out)"}, {}, "",
         "A bang every interval of logical time, the first one at once, from a bang or a\n"
         "nonzero number at its left inlet until 0 or stop.",
         false},
        {"line~", "object ID line~ [VALUE]", {"number, optional: the starting value (0 when left out)"}, {}, "",
         "A signal in straight lines: TARGET TIME pairs run one after another, a number\n"
         "jumps (or ramps over the time given at inlet 1), placed on the sample grid by\n"
         "the message's logical time; outlet 1 bangs when a ramp reaches its last target.",
         false},
        {"line", "object ID line [VALUE] [GRAIN]",
         {"number, optional: the starting value (0 when left out)",
          "number, optional: the grain, milliseconds between numbers (20 when left out)"},
         {}, "",
         "A ramp of numbers: TARGET TIME [GRAIN] sends the start at once, a number every\n"
         "grain and the target at the end time, when outlet 1 bangs.",
         false},
        {"*~", "object ID *~ [VALUE]", {"number, optional: the right operand (0 when left out)"}, {}, "",
         "The left inlet times the right one, sample by sample (signals or numbers).", false},
        {"+~", "object ID +~ [VALUE]", {"number, optional: the right operand (0 when left out)"}, {}, "",
         "The left inlet plus the right one, sample by sample (signals or numbers).", false},
        {"-~", "object ID -~ [VALUE]", {"number, optional: the right operand (0 when left out)"}, {}, "",
         "The left inlet minus the right one, sample by sample (signals or numbers).", false},
        {"cycle~", "object ID cycle~ [HZ]", {"number, optional: the frequency in hertz (0 when left out)"}, {}, "",
         "A cosine oscillator (1 at phase 0); a signal at inlet 1 offsets its phase,\n"
         "a number there sets it.",
         false},
        {"noise~", "object ID noise~ [SEED]",
         {"int, optional: the seed (1, 2, 3... in the order noise~ objects are made)"}, {}, "",
         "White noise in [-1, 1) from a seeded xorshift32 generator: the same patch\n"
         "gives the same samples every time; seed N starts it again.",
         false},
        {"buffer~", "buffer NAME FILE [CHANNEL|mix], or buffer NAME window SHAPE FRAMES [PARAM]",
         {"symbol: NAME, under which players find the table", "symbol: FILE, a sound file"}, {}, "",
         "A patch statement, not an object line: holds a sound file (all its channels,\n"
         "one of them, or their mix) or a computed window as a table that the granular\n"
         "players find by NAME.",
         true},
    };
    return notes;
}

// Null when the class has no notes; callers test for that before they use the result.
const BuiltinNotes* notes_of(const std::string& cls) {
    for (const BuiltinNotes& n : builtin_notes())
        if (cls == n.cls) return &n;
    return nullptr;
}

// Serves the classes whose notes list no arguments. A default other than 0 has to be written in
// the notes, as metro's 5 is, since the type code cannot tell it.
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
    // Optional arguments and T_ANY add nothing, so they are left out of the instance. Types
    // symbol, int, symbol give name1 0 name2: the counter moves on symbols alone, which keeps the
    // made-up names distinct.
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
    // Stops at the first number that does not fit, leaving the earlier words in `atoms`; the
    // caller gives up then and does not use them.
    for (const std::string& w : words) {
        WordReading r = read_word(w);
        const Token& t = r.token;
        // Checked before the casts below narrow the value: 2147483647 passes and 2147483648 is
        // refused, as is a float such as 1e39, beyond FLT_MAX.
        if (r.outOfRange || (t.kind == Token::Kind::Int && (t.i < INT32_MIN || t.i > INT32_MAX)) ||
            (t.kind == Token::Kind::Float && (t.d < -FLT_MAX || t.d > FLT_MAX))) {
            why = "number out of range for an argument: " + w;
            return false;
        }
        // A word that reads as neither an int nor a float becomes a symbol.
        if (t.kind == Token::Kind::Int)
            atoms.push_back(rt::a_int(int32_t(t.i)));
        else if (t.kind == Token::Kind::Float)
            atoms.push_back(rt::a_float(float(t.d)));
        else
            atoms.push_back(rt::a_sym(t.text.c_str()));
    }
    return true;
}

// The first folder in search order that has the file wins; empty when none has it. It reads the
// path info_command set earlier.
std::string file_of(const std::string& cls) {
    for (const std::string& dir : rt::search_path()) {
        std::string path = dir + "/" + cls + ".mxe";
        struct stat sb;
        if (::stat(path.c_str(), &sb) == 0) return path;
    }
    return {};
}

// Copies the lines before clearing the host's log, so the next call returns just what was posted
// in between. The "error: " put before error lines is what info_command strips again when it folds
// them into one reason.
std::vector<std::string> take_console() {
    std::vector<std::string> lines;
    for (const rt::ConsoleLine& l : rt::console()) lines.push_back(l.isError ? "error: " + l.text : l.text);
    rt::clear_console();
    return lines;
}

// Without lines even the heading is left out, so callers need not test for an empty list.
void print_lines(const char* heading, const std::vector<std::string>& lines) {
    if (lines.empty()) return;
    std::printf("\n%s\n", heading);
    for (const std::string& l : lines) std::printf("  %s\n", l.c_str());
}

// Words on lines of at most 78 characters, each line indented by two.
void print_wrapped(const std::vector<std::string>& words) {
    // The line starts as one space and each word brings another, which makes the indent of two. A
    // size of 1 thus means no word yet.
    std::string line = " ";
    for (const std::string& w : words) {
        // Counts the space before the word: a line of 4 characters takes a word of 73 (78 in all),
        // while one of 74 starts a new line. A word too long for any line is not split but stands
        // alone.
        if (line.size() > 1 && line.size() + 1 + w.size() > 78) {
            std::printf("%s\n", line.c_str());
            line = " ";
        }
        line += " " + w;
    }
    // Prints the last, unfinished line; an empty list prints nothing.
    if (line.size() > 1) std::printf("%s\n", line.c_str());
}

// The arguments as an object line would write them.
std::string joined(const std::vector<mx::Atom>& atoms) {
    // Each atom brings its own leading space, so the result goes straight after the class name:
    // 440 gives " 440", and no atoms give an empty string.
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

void print_indented(const std::string& text) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::printf("  %s\n", text.substr(start, end - start).c_str());
        // Steps over the newline. Text that ends in one gets no extra blank line, because the loop
        // stops once `start` reaches the size.
        start = end + 1;
    }
}

// Two type parameters let a vector of strings be searched for a literal without building a string
// first.
template <class T, class U>
bool has(const std::vector<T>& v, const U& item) {
    for (const T& x : v)
        if (x == item) return true;
    return false;
}

// Needs a live instance, as the number and kind of ports are asked of the object and not of the
// class. The object's own answer comes first, then the notes, then "(no description)".
void print_ports(mx::Object* x, const rt::ClassInfo& ci, const BuiltinNotes* notes) {
    const int inlets = rt::inlet_count(x), outlets = rt::outlet_count(x);
    for (int i = 0; i < inlets; ++i) {
        // The three words are padded to one width so that the descriptions line up.
        const char* kind = rt::inlet_is_signal(x, i) ? "signal " : has(ci.inxInlets, i) ? "int    " : "message";
        // The second argument picks the side: 1 asks about an inlet, 2 below about an outlet.
        std::string text = rt::assist(x, 1, i);
        if (text.empty() && notes && size_t(i) < notes->inlets.size()) text = notes->inlets[size_t(i)];
        std::printf("  inlet %-3d %s  %s\n", i, kind, text.empty() ? "(no description)" : text.c_str());
    }
    for (int i = 0; i < outlets; ++i) {
        const char* kind = rt::outlet_is_signal(x, i) ? "signal " : "message";
        std::string text = rt::assist(x, 2, i);
        if (text.empty() && notes) text = notes->outlet;
        std::printf("  outlet %-2d %s  %s\n", i, kind, text.empty() ? "(no description)" : text.c_str());
    }
    if (inlets == 0 && outlets == 0) std::printf("  none\n");
}

}  // namespace

// The name and the arguments are checked before the host is touched, so those two returns need no
// reset; the later ones reset it. A failed creation does not cut the page short: it sets `status`,
// and the reason is printed at the end.
int info_command(const InfoArgs& a) {
    // A class is a name in the plug-in folders, never a path to elsewhere.
    if (a.cls.empty() || a.cls.find('/') != std::string::npos) {
        std::fprintf(stderr, "mote info: unknown class %s\n", quote_symbol(a.cls).c_str());
        return kNotFound;
    }
    std::vector<mx::Atom> atoms;
    std::string why;
    if (!given_args(a.args, atoms, why)) {
        std::fprintf(stderr, "mote info: %s\n", why.c_str());
        return kMisuse;
    }
    rt::set_search_path(plugin_path(a.paths));
    // Asked before load_class, so that it tells what the host knew before this command loaded
    // anything. The answer decides the heading, the "from" line and whether notes are looked up.
    const bool builtin = rt::find_class(a.cls) != nullptr;
    mx::Class* c = rt::load_class(a.cls, &why);
    if (!c) {
        std::fprintf(stderr, "mote info: %s\n", why.empty() ? ("unknown class " + quote_symbol(a.cls)).c_str() : why.c_str());
        rt::reset();
        return kNotFound;
    }
    // Taken now, before an instance exists, so that the class's banners do not mix with what the
    // instance posts; they are printed further down.
    const std::vector<std::string> loaded = take_console();
    rt::ClassInfo ci;
    rt::class_info(c, &ci);
    const BuiltinNotes* notes = builtin ? notes_of(a.cls) : nullptr;

    std::printf("%s: %s %s object\n", ci.name.c_str(), builtin ? "a built-in" : "a", ci.signal ? "signal" : "message");
    if (!builtin) std::printf("  from %s\n", file_of(a.cls).c_str());
    if (notes) {
        std::printf("  made with: %s\n", notes->usage);
        print_indented(notes->about);
    }

    std::printf("\nCreation arguments:\n");
    if (notes && !notes->args.empty()) {
        for (size_t i = 0; i < notes->args.size(); ++i) std::printf("  %zu  %s\n", i + 1, notes->args[i]);
    } else {
        if (ci.args.empty()) std::printf("  none\n");
        for (size_t i = 0; i < ci.args.size(); ++i) std::printf("  %zu  %s\n", i + 1, type_text(ci.args[i]).c_str());
    }

    // Stays 0 when no instance is tried for want of arguments: that counts as a complete
    // description.
    int status = 0;
    mx::Object* x = nullptr;
    std::vector<std::string> made;
    // The host's tables and players need a real name or file; without one the notes say what they would have.
    if (!(notes && notes->needsArgs && a.args.empty())) {
        // Arguments from the command line are used as given; made-up ones stand in only when there
        // are none.
        if (a.args.empty()) atoms = placeholder_args(ci);
        std::printf("\nInlets and outlets of: object ID %s%s\n", ci.name.c_str(), joined(atoms).c_str());
        // Emptied so that an empty `why` after the call means that create gave no reason, which
        // the fallback below relies on.
        why.clear();
        x = rt::create(a.cls, atoms, &why);
        made = take_console();
        if (x) {
            print_ports(x, ci, notes);
        } else {
            std::printf("  (no instance could be made)\n");
            std::string said;
            // Joins the console lines into one reason: "error: a" and "b" become "a; b", and the
            // message then ends in "(a; b)". The views point into `made`, so it is cleared only
            // after the loop.
            for (std::string_view l : made) {
                if (l.substr(0, 7) == "error: ") l.remove_prefix(7);
                said += (said.empty() ? "" : "; ") + std::string(l);
            }
            if (why.empty()) why = "cannot create " + a.cls;
            if (!said.empty()) why += " (" + said + ")";
            // The lines are now part of `why`; clearing them keeps print_lines from showing them a
            // second time.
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
    // Sent only to a class that lists the message. The console was emptied after creation, so what
    // is taken here is the answer to getinfo.
    if (x && has(ci.messages, "getinfo")) {
        rt::send(x, 0, "getinfo");
        print_lines("Posted on getinfo:", take_console());
    }
    if (x) rt::destroy(x);
    // Pushes the page out before the reason goes to standard error, so that the two keep their
    // order when both go to the same terminal.
    std::fflush(stdout);
    if (status != 0) std::fprintf(stderr, "mote info: %s\n", why.c_str());
    rt::reset();
    return status;
}

}  // namespace mote
