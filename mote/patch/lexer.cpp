/*
 * Turns patch text into tokens, and symbols and atoms back into text. `lex_lines` strips each
 * line's ending and hands it to `split_line`, which cuts it into quoted symbols and bare words;
 * `read_word` then decides whether a bare word is a number. `number_shape` holds the number
 * grammar for both directions, so `quote_symbol` quotes just those names that reading would
 * otherwise take for a number or break apart. Reading stops at the first fault, and no state is
 * kept between calls.
 */
#include "lexer.h"

#include <charconv>
#include <cmath>
#include <istream>

#include "mote/runtime.h"

namespace mote {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Length of the run of digits at `pos`.
size_t digit_run(std::string_view s, size_t pos) {
    size_t n = 0;
    while (pos + n < s.size() && is_digit(s[pos + n])) ++n;
    return n;
}

enum class Shape { Int, Float, None };

// The number grammar of the patch format; anything else is a symbol.
Shape number_shape(std::string_view s) {
    // Only a minus counts as a sign: "+5" is a symbol, and so is a lone "-", which has no digits.
    size_t pos = (!s.empty() && s[0] == '-') ? 1 : 0;
    size_t whole = digit_run(s, pos);
    pos += whole;
    if (pos == s.size()) return whole > 0 ? Shape::Int : Shape::None;
    bool point = false;
    size_t fraction = 0;
    if (s[pos] == '.') {
        point = true;
        ++pos;
        fraction = digit_run(s, pos);
        pos += fraction;
    }
    // A digit on either side of the point is enough: "5." and ".5" are floats, "." and "-."
    // symbols.
    if (whole + fraction == 0) return Shape::None;
    if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
        ++pos;
        if (pos < s.size() && (s[pos] == '-' || s[pos] == '+')) ++pos;
        size_t exponent = digit_run(s, pos);
        // An exponent without digits makes the whole word a symbol, as in "1e" or "2.5e+".
        if (exponent == 0) return Shape::None;
        pos += exponent;
    } else if (!point) {
        return Shape::None;
    }
    return pos == s.size() ? Shape::Float : Shape::None;
}

}  // namespace

// The token keeps the word's spelling whatever its kind. A word shaped like a number that doesn't
// fit sets `outOfRange` instead of passing for a symbol.
WordReading read_word(std::string_view word) {
    WordReading r;
    r.token.text = std::string(word);
    const char* first = word.data();
    const char* last = word.data() + word.size();
    switch (number_shape(word)) {
    case Shape::Int: {
        int64_t v = 0;
        auto res = std::from_chars(first, last, v);
        if (res.ec == std::errc() && res.ptr == last) {
            r.token.kind = Token::Kind::Int;
            r.token.i = v;
            r.token.d = double(v);
        } else {
            // 9223372036854775808, one past the int64_t maximum, ends here; it is not turned into
            // a float.
            r.outOfRange = true;
        }
        break;
    }
    case Shape::Float: {
        double v = 0;
        auto res = std::from_chars(first, last, v);
        if (res.ec == std::errc() && res.ptr == last && std::isfinite(v)) {
            r.token.kind = Token::Kind::Float;
            r.token.d = v;
        } else {
            r.outOfRange = true;
        }
        break;
    }
    case Shape::None:
        break;
    }
    return r;
}

// A blank or comment line succeeds with `out` empty. On failure `why` is set and `out` may still
// hold the tokens before the fault.
bool split_line(std::string_view line, std::vector<Token>& out, std::string& why) {
    out.clear();
    size_t pos = 0;
    while (pos < line.size()) {
        char c = line[pos];
        if (is_blank(c)) {
            ++pos;
            continue;
        }
        // A `#` also ends a bare word, so `a#b` gives just `a`; inside quotes it is an ordinary
        // character.
        if (c == '#') break;
        if (c == '"') {
            // Only `\"` and `\\` are escapes, so Windows-style paths read as written.
            Token t;
            // Quoted text never goes through `read_word`, so "12" in quotes is not read as a
            // number.
            t.quoted = true;
            ++pos;
            bool closed = false;
            while (pos < line.size()) {
                char q = line[pos];
                if (q == '"') {
                    closed = true;
                    ++pos;
                    break;
                }
                // `"C:\dir"` keeps its backslash, but in `"C:\dir\"` the last quote is escaped and
                // the symbol stays open.
                if (q == '\\' && pos + 1 < line.size() && (line[pos + 1] == '"' || line[pos + 1] == '\\')) {
                    t.text += line[pos + 1];
                    pos += 2;
                    continue;
                }
                // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is
                // signed, and be refused as control characters.
                if (static_cast<unsigned char>(q) < 0x20 && q != '\t') {
                    why = "control character in a quoted symbol";
                    return false;
                }
                t.text += q;
                ++pos;
            }
            if (!closed) {
                why = "missing closing quote";
                return false;
            }
            if (pos < line.size() && !is_blank(line[pos]) && line[pos] != '#') {
                why = "a closing quote must end its token";
                return false;
            }
            out.push_back(std::move(t));
            continue;
        }
        size_t start = pos;
        while (pos < line.size() && !is_blank(line[pos]) && line[pos] != '#') {
            char w = line[pos];
            if (w == '"') {
                why = "a quote may only begin a token";
                return false;
            }
            if (static_cast<unsigned char>(w) < 0x20) {
                why = "control character in the line";
                return false;
            }
            ++pos;
        }
        WordReading r = read_word(line.substr(start, pos - start));
        if (r.outOfRange) {
            why = "number out of range: " + r.token.text;
            return false;
        }
        out.push_back(std::move(r.token));
    }
    return true;
}

std::string quote_symbol(std::string_view name, bool always) {
    // An empty name needs quotes to be a token at all, and a name such as `12` to stay a symbol.
    bool plain = !name.empty() && number_shape(name) == Shape::None;
    for (char c : name) {
        if (is_blank(c) || c == '"' || c == '#' || c == '\\' || static_cast<unsigned char>(c) < 0x20) plain = false;
    }
    if (plain && !always) return std::string(name);
    std::string s = "\"";
    for (char c : name) {
        if (c == '"' || c == '\\') s += '\\';
        s += c;
    }
    s += '"';
    return s;
}

std::string atom_text(const mx::Atom& a) {
    switch (a.type) {
    case mx::T_INT:
        return std::to_string(a.w.i);
    case mx::T_FLOAT:
        return mx::rt::float_text(a.w.f);
    case mx::T_SYM:
        return a.w.s ? quote_symbol(a.w.s->name) : std::string("\"\"");
    default:
        return "?";
    }
}

// Blank lines are counted but not stored, so each stored number matches the line in the source.
// `out` keeps the lines before an error.
std::optional<LexError> lex_lines(std::istream& in, std::vector<LexedLine>& out) {
    out.clear();
    std::string text;
    std::vector<Token> tokens;
    int line = 0;
    while (std::getline(in, text)) {
        ++line;
        // Patches edited on Windows end their lines with CR LF.
        if (!text.empty() && text.back() == '\r') text.pop_back();
        // So do some editors' UTF-8 files begin with a byte order mark.
        if (line == 1 && text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
        std::string why;
        if (!split_line(text, tokens, why)) return LexError{line, why};
        if (tokens.empty()) continue;
        out.push_back({line, tokens});
    }
    // `getline` ends the loop at end of input and on a read error alike; only `bad()` tells a
    // broken stream from a finished one.
    if (in.bad()) return LexError{line, "cannot read the patch"};
    return std::nullopt;
}

}  // namespace mote
