// The reference of every class a patch can use: what it does, its creation
// arguments and defaults, its inlets and outlets with units and ranges,
// its messages and what they do, what it prints when it refuses one, and a
// patch that shows it. `mote info` prints it, `mote info --json` gives it to
// editors, and the pages of docs/objects are written from it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mote {

struct RefArg {
    const char* name;      // as the usage line writes it
    const char* type;      // "symbol", "int", "number", "atoms"
    const char* fallback;  // nullptr: the argument is required
    const char* meaning;
};

struct RefPort {
    const char* index;  // "0", "1 to N-1"
    const char* kind;   // "signal", "signal/float", "bang", "list", ...
    const char* units;  // "Hz", "ms", "" for none
    const char* range;  // what values mean and which are taken
    const char* meaning;
};

struct RefMessage {
    const char* selector;
    const char* inlet;  // "0", "1", "any"
    const char* args;
    const char* effect;
};

struct RefRefusal {
    const char* line;  // the console line, "error: " in front when it goes through error
    const char* when;
};

struct Reference {
    const char* cls;
    const char* kind;  // "plug-in" or "built-in"
    const char* summary;  // what it is, in a few words, as `mote info --list` and docs/objects/README.md give it
    const char* what;  // two lines, joined by a newline
    const char* usage;
    std::vector<RefArg> args;
    std::vector<RefPort> inlets;
    std::vector<RefPort> outlets;
    std::vector<RefMessage> messages;
    std::vector<RefRefusal> refusals;
    const char* example;       // a whole patch; its sounds are in examples/sounds, reached as sounds/
    const char* exampleNotes;  // what it does
};

const std::vector<Reference>& references();
// The file name of the class's page in docs/objects, without ".md": the
// class's name, with the arithmetic signs spelt out (times~, plus~, minus~).
std::string page_name(const std::string& cls);
const Reference* reference_of(const std::string& cls);

// The page of docs/objects/CLASS.md.
std::string reference_markdown(const Reference& r);
// One JSON object.
std::string reference_json(const Reference& r);
// A JSON string literal of `s`, quotes included; `null` for a null pointer.
std::string json_string(std::string_view s);
std::string json_string(const char* s);

}  // namespace mote
