// The symbol table, the console and the text forms of atoms.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <unordered_map>

#include "internal.h"

namespace mx {

namespace {
// One Symbol for each distinct spelling, owned by the map and never erased, so equal names give
// the same pointer and callers may compare symbols by address. The lock is held for every lookup
// and insertion.
struct SymbolTable {
    std::mutex lock;
    std::unordered_map<std::string, std::unique_ptr<Symbol>> table;
};
SymbolTable& symbols() {
    static SymbolTable* t = new SymbolTable;  // lives as long as the process: Symbols never go away
    return *t;
}

// The lock guards both fields. Lines gather here only while no sink is set.
struct Console {
    std::mutex lock;
    std::vector<rt::ConsoleLine> lines;
    std::function<void(const rt::ConsoleLine&)> sink;
};
Console& console_state() {
    static Console* c = new Console;
    return *c;
}

// The first pass runs on a copy, since vsnprintf uses up the list it is given and a long text
// needs a second pass over `ap`. The length `n` leaves out the terminator: 1023 characters still
// fit in `small`, while 1024 take a buffer of 1025 bytes whose last one is then cut off.
std::string vformat(const char* fmt, va_list ap) {
    char small[1024];
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n < 0) return std::string("(unprintable console line)");
    if (size_t(n) < sizeof small) return std::string(small, size_t(n));
    std::string big(size_t(n) + 1, '\0');
    std::vsnprintf(big.data(), big.size(), fmt, ap);
    big.resize(size_t(n));
    return big;
}
}  // namespace

// A null name is read as the empty one.
Symbol* gensym(const char* name) {
    host::note_call("gensym");
    if (!name) name = "";
    auto& t = symbols();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.table.find(name);
    if (it != t.table.end()) return it->second.get();
    auto s = std::make_unique<Symbol>();
    auto ins = t.table.emplace(std::string(name), std::move(s));
    Symbol* sym = ins.first->second.get();
    sym->name = ins.first->first.c_str();  // node-based map: the key never moves
    sym->thing = nullptr;
    return sym;
}

Symbol* object_classname(const void* thing) {
    host::note_call("object_classname");
    return host::classname_of(thing);
}

void post(const char* fmt, ...) {
    host::note_call("post");
    va_list ap;
    va_start(ap, fmt);
    std::string s = vformat(fmt, ap);
    va_end(ap);
    host::console_line(false, std::move(s));
}

void error(const char* fmt, ...) {
    host::note_call("error");
    va_list ap;
    va_start(ap, fmt);
    std::string s = vformat(fmt, ap);
    va_end(ap);
    host::console_line(true, std::move(s));
}

namespace detail {
// Returns the characters stored, not the length the text wanted: ten characters into a `size` of 8
// store seven and a terminator, and return 7. With a `size` of 0, `dst` is not touched.
int vsprintf_bounded(char* dst, size_t size, const char* fmt, va_list ap) {
    host::note_call("sprintf");
    if (size == 0) return 0;
    int n = std::vsnprintf(dst, size, fmt, ap);
    if (n < 0) {
        dst[0] = '\0';
        return 0;
    }
    return n < int(size) ? n : int(size) - 1;
}
}  // namespace detail

namespace host {
// The sink is copied under the lock and called after its release: the mutex is not recursive, so a
// sink that itself prints or replaces the sink would otherwise deadlock. A sink just replaced may
// therefore still get a line already on its way.
void console_line(bool isError, std::string text) {
    auto& c = console_state();
    std::function<void(const rt::ConsoleLine&)> sink;
    const ObjectHost* speaker = running();
    rt::ConsoleLine line{isError, std::move(text), speaker ? speaker->obj : nullptr};
    {
        std::lock_guard<std::mutex> g(c.lock);
        sink = c.sink;
        // A sink takes the line on; kept as well, a patch that prints
        // without end would fill the memory.
        if (!sink) c.lines.push_back(line);
    }
    if (sink) sink(line);
}

// Converting a double beyond float's range is undefined in C++, so such values become infinities
// before the cast. NaN fails both comparisons and passes through as NaN.
float to_float32(double v) {
    constexpr double kMax = 3.4028234663852886e38;
    if (v > kMax) return std::numeric_limits<float>::infinity();
    if (v < -kMax) return -std::numeric_limits<float>::infinity();
    return float(v);
}

int32_t to_int32(double v) { return delivery::to_int32(v); }
}  // namespace host

namespace rt {

// Hands out a copy, so the caller can walk it while other threads print.
std::vector<ConsoleLine> console() {
    auto& c = console_state();
    std::lock_guard<std::mutex> g(c.lock);
    return c.lines;
}

void clear_console() {
    auto& c = console_state();
    std::lock_guard<std::mutex> g(c.lock);
    c.lines.clear();
}

// An empty function goes back to storing lines. Lines stored earlier stay in the list and are not
// replayed to a new sink.
void set_console_sink(std::function<void(const ConsoleLine&)> sink) {
    auto& c = console_state();
    std::lock_guard<std::mutex> g(c.lock);
    c.sink = std::move(sink);
}

Atom a_int(int32_t v) {
    Atom a{};
    a.type = T_INT;
    a.w.i = v;
    return a;
}
Atom a_float(float v) {
    Atom a{};
    a.type = T_FLOAT;
    a.w.f = v;
    return a;
}
Atom a_sym(Symbol* s) {
    Atom a{};
    a.type = T_SYM;
    a.w.s = s;
    return a;
}
Atom a_sym(const char* s) { return a_sym(gensym(s)); }

// to_chars gives the shortest text that reads back as the same float: 0.5 stays "0.5", 2 becomes
// "2." and 1e10 stays "1e+10", its exponent already marking it as a float.
std::string float_text(float f) {
    if (std::isnan(f)) return "nan";
    if (std::isinf(f)) return f > 0 ? "inf" : "-inf";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, f);
    std::string s(buf, r.ptr);
    // "2" would read back as an int: a float keeps its point.
    if (s.find_first_of(".e") == std::string::npos) s += '.';
    return s;
}

// Unlike float_text, adds no point: 2.0 gives "2".
std::string double_text(double d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    return std::string(buf, r.ptr);
}

}  // namespace rt
}  // namespace mx
