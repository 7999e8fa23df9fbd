// The host's console lines as the program prints them. A complaint (every
// `error` line, and every line an object posts that begins with its class's
// name and a colon) is placed in the patch:
//
//   error: p.mote:7: s (mote.strike~) at 250 ms: mote.strike~: left inlet does not accept floats
//
// FILE:LINE (through abstractions, the chain of them), the object's ID and
// class, the logical time, then the object's own text as it printed it and,
// where mote knows how to mend it, a note of mote's own after it. Other lines
// (banners) are printed as they are.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "mote/runtime.h"
#include "patch.h"

namespace mote {

// What the console says of an object or a statement.
struct Place {
    std::string where;  // FILE:LINE, or its chain
    std::string id;     // empty for a statement that makes no object
    std::string cls;
};

// Where everything that prints was made, filled in as the patch is built.
struct Places {
    std::unordered_map<const mx::Object*, Place> objects;
    // The statement the program carries out itself at the moment (an object
    // being made, a table filled at a time): lines printed then, with no
    // object running, are placed there.
    Place doing;
};

struct ConsoleText {
    std::string text;
    bool complaint = false;
};

// The line as printed, at logical time `ms` written by `time_text`; `patch`
// gives the tables that a note may name.
ConsoleText console_text(const mx::rt::ConsoleLine& line, const Places& places, const Patch& patch, double ms,
                         std::string (*time_text)(double));

// What a complaint placed at `place` begins with: "error: FILE:LINE: ID (CLASS) at MS ms: ".
std::string complaint_head(const Place& place, double ms, std::string (*time_text)(double));

// The known name nearest to `word` (by edits, case aside) when it is near
// enough to be the one meant, else empty.
std::string nearest_name(const std::string& word, const std::vector<std::string>& known);

}  // namespace mote
