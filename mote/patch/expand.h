// The expand step of reading a patch: abstractions and clones made into one
// flat patch. Each instance's statements get its `$` arguments and its `$0`,
// its objects' IDs the instance's path ("v/g", "c/3/g"), and each statement
// the chain of FILE:LINE it came through. Inlet and outlet objects, and a
// clone's summing outlets, are resolved away here: a cord through them is
// made from the object before to the object after, in the order the
// written-out patch would make it. So the signal chain, and the order in which
// the host sums the cords into one inlet (or the sinks of one channel), are
// exactly those of the patch written out by hand, and the bytes the same; a
// host object in between would add a copy and could add in another order.
// Only a message into a clone's inlet through a cord needs something at run
// time: it is routed by its first number as it leaves the outlet (before that
// outlet's other cords are served). `read_patch` runs the
// whole pipeline (lex, parse, expand) that `mote render`, `mote play` and the
// tests share; `build` and the render loop take its flat patch from there.
#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "lexer.h"
#include "patch.h"

namespace mote {

struct PatchSource {
    // The patch's name in FILE:LINE, as the user gave it ("songs/tune.mote"; "<stdin>").
    std::string label;
    // Where its sound files and abstractions are found from.
    std::filesystem::path folder;
    // Its file (empty for standard input): no abstraction may include it.
    std::filesystem::path file;
    // The top patch's $1, $2...
    std::vector<Token> args;
    // Folders searched for NAME.mote after the folder of the patch that names it.
    std::vector<std::filesystem::path> searchPath;
    // Whether a class of that name exists (a plug-in or a built-in): a class
    // always wins over an abstraction of the same name.
    std::function<bool(const std::string&)> isClass;
};

// The first `$0` handed out: the top patch's (as in Pd, a number no patch
// would write by hand).
inline constexpr int kFirstDollarZero = 1000;

// The most instances a clone may have.
inline constexpr int64_t kMaxCloneInstances = 65536;

// Expands the top patch's statements (lexed from `source`) into `out`.
std::optional<PatchError> expand(const std::vector<LexedLine>& top, const PatchSource& source, Patch& out);

// Lex, parse and expand: the patch read from `in` into `out`.
std::optional<PatchError> read_patch(std::istream& in, const PatchSource& source, Patch& out);

// A PatchError as the program prints it: "FILE:LINE: what" (the chain
// through abstractions in the place of FILE:LINE).
std::string error_text(const std::string& label, const PatchError& e);

}  // namespace mote
