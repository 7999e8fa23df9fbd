// Splitting a patch line into tokens: ints, floats and symbols.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mx {
struct Atom;
}

namespace mote {

struct Token {
    enum class Kind { Int, Float, Symbol };
    Kind kind = Kind::Symbol;
    std::string text;  // a symbol's name, or a number as it was written
    int64_t i = 0;     // Int only
    double d = 0;      // Int and Float
    bool quoted = false;

    bool is_number() const { return kind != Kind::Symbol; }
    bool is_symbol() const { return kind == Kind::Symbol; }
};

// What a bare word reads as: an int ("-3"), a float ("0.5", "2.", "1e3", ".5")
// or a symbol. Numbers too large for their kind read as symbols with
// `outOfRange` set, so that the caller can refuse them by name.
struct WordReading {
    Token token;
    bool outOfRange = false;
};
WordReading read_word(std::string_view word);

// Splits one line (without its end-of-line) into tokens, dropping a comment.
// On failure returns false and says why.
bool split_line(std::string_view line, std::vector<Token>& out, std::string& why);

// A symbol written so that split_line reads it back as the same symbol: in
// quotes where it needs them, or `always`.
std::string quote_symbol(std::string_view name, bool always = false);

// One atom as a `print` line writes it: a number in its shortest form, a
// symbol as quote_symbol writes it.
std::string atom_text(const mx::Atom& a);

// The lex step of reading a patch: a file's statements as lines of tokens
// (blank and comment lines left out).
struct LexedLine {
    int line = 0;
    std::vector<Token> tokens;
};

// Reads `in` into lines of tokens; a line that cannot be split gives its
// number (`line`) and why (`what`).
struct LexError {
    int line = 0;
    std::string what;
};
std::optional<LexError> lex_lines(std::istream& in, std::vector<LexedLine>& out);

}  // namespace mote
