// The reference pages and the JSON of `mote info --json`, both written from
// the reference data alone.
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "reference.h"

namespace mote {

namespace {

// A table cell: bars are escaped, new lines become spaces.
std::string cell(const char* s) {
    std::string out;
    // A null pointer is read as an empty text, so an entry may leave a field out and still get an
    // empty cell.
    for (const char* p = s ? s : ""; *p; ++p) {
        // In a Markdown table a bare bar ends the cell, so "a|b" is written "a\|b" and the row
        // keeps its number of columns.
        if (*p == '|') out += "\\|";
        else if (*p == '\n') out += ' ';
        else out += *p;
    }
    return out.empty() ? "" : out;
}

// Null and empty texts give nothing at all, since two backticks with nothing between them would
// show as themselves. Unlike cell, it passes bars and new lines through, so a text shown this way
// must hold neither.
std::string code(const char* s) { return s && *s ? "`" + std::string(s) + "`" : ""; }

// The rows follow the header's five columns in order. An empty list would give a header without
// rows, which is why the caller writes "None." itself.
std::string ports_table(const char* what, const std::vector<RefPort>& ports) {
    std::string s = std::string("| ") + what + " | kind | units | range | what it carries |\n| --- | --- | --- | --- | --- |\n";
    for (const RefPort& p : ports)
        s += "| " + cell(p.index) + " | " + cell(p.kind) + " | " + cell(p.units) + " | " + cell(p.range) + " | " +
             cell(p.meaning) + " |\n";
    return s;
}

std::string json_ports(const std::vector<RefPort>& ports) {
    std::string s = "[";
    for (size_t i = 0; i < ports.size(); ++i) {
        const RefPort& p = ports[i];
        // The separator goes before each element but the first, so no comma trails and an empty
        // list gives "[]".
        s += std::string(i ? ", " : "") + "{\"index\": " + json_string(p.index) + ", \"kind\": " + json_string(p.kind) +
             ", \"units\": " + json_string(p.units) + ", \"range\": " + json_string(p.range) +
             ", \"meaning\": " + json_string(p.meaning) + "}";
    }
    return s + "]";
}

}  // namespace

// The library writes the string (quotes, escapes, control characters as
// \u00XX); the documents around it keep their one-line ", " layout by hand,
// which its dump does not offer. Bytes that are not UTF-8 become U+FFFD.
std::string json_string(std::string_view s) {
    return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The null test has to come first, because a string_view cannot be made from a null pointer. The
// fields of the reference structs are const char*, so they arrive here, and a required argument
// gets null as its default.
std::string json_string(const char* s) { return s ? json_string(std::string_view(s)) : "null"; }

std::string reference_markdown(const Reference& r) {
    std::string s = std::string("# `") + r.cls + "`\n\n" + r.what + "\n\n";
    // The kind is wrapped in a std::string so that == compares the letters; between two const
    // char* it would compare addresses.
    s += std::string(std::string(r.kind) == "plug-in" ? "A plug-in (`" + std::string(r.cls) + ".mxe`)"
                                                      : std::string("A built-in object of the host")) +
         ". Made with: `" + r.usage + "`\n\n";
    s += "## Creation arguments\n\n";
    if (r.args.empty()) {
        s += "None.\n\n";
    } else {
        s += "| argument | kind | default | meaning |\n| --- | --- | --- | --- |\n";
        // A null fallback is what marks an argument as required. An optional one without a value
        // carries a word such as "none", which is printed as its default.
        for (const RefArg& a : r.args)
            s += "| " + code(a.name) + " | " + cell(a.type) + " | " + (a.fallback ? cell(a.fallback) : "required") + " | " +
                 cell(a.meaning) + " |\n";
        s += "\n";
    }
    s += "## Inlets\n\n" + (r.inlets.empty() ? std::string("None.\n") : ports_table("inlet", r.inlets)) + "\n";
    s += "## Outlets\n\n" + (r.outlets.empty() ? std::string("None.\n") : ports_table("outlet", r.outlets)) + "\n";
    s += "## Messages\n\n";
    if (r.messages.empty()) {
        s += "None.\n\n";
    } else {
        s += "| message | inlet | arguments | effect |\n| --- | --- | --- | --- |\n";
        for (const RefMessage& m : r.messages)
            s += "| " + code(m.selector) + " | " + cell(m.inlet) + " | " + code(m.args) + " | " + cell(m.effect) + " |\n";
        s += "\n";
    }
    s += "## Refused, with a console line\n\n";
    if (r.refusals.empty()) {
        s += "Nothing: it takes every message it knows without a word.\n\n";
    } else {
        s += "A refused message leaves the object as it was, unless the line says otherwise.\n\n"
             "| console line | when |\n| --- | --- |\n";
        for (const RefRefusal& f : r.refusals) s += "| " + code(f.line) + " | " + cell(f.when) + " |\n";
        s += "\n";
    }
    // The sentence about examples/sounds depends on the example's text alone, so a patch that
    // opens a file there gets it without a flag in the entry.
    const bool sounds = std::string(r.example).find("sounds/") != std::string::npos;
    // The closing fence is added straight after the example, so the example must end with a
    // newline for the fence to stand on its own line.
    s += "## Example\n\n" + std::string(r.exampleNotes) +
         (sounds ? " Its sounds are those of `examples/sounds`, reached as `sounds/`." : "") +
         " The test suite renders it.\n\n```\n" + r.example + "```\n";
    return s;
}

// The keys come in a fixed order, written by hand around the escaped strings. The summary is not
// among them.
std::string reference_json(const Reference& r) {
    std::string s = "{\"class\": " + json_string(r.cls) + ", \"kind\": " + json_string(r.kind) +
                    ", \"what\": " + json_string(r.what) + ", \"usage\": " + json_string(r.usage) + ", \"arguments\": [";
    for (size_t i = 0; i < r.args.size(); ++i) {
        const RefArg& a = r.args[i];
        // "required" and "default" both come from fallback: a null one gives true and null, a text
        // gives false and that text.
        s += std::string(i ? ", " : "") + "{\"name\": " + json_string(a.name) + ", \"type\": " + json_string(a.type) +
             ", \"required\": " + (a.fallback ? "false" : "true") + ", \"default\": " + json_string(a.fallback) +
             ", \"meaning\": " + json_string(a.meaning) + "}";
    }
    s += "], \"inlets\": " + json_ports(r.inlets) + ", \"outlets\": " + json_ports(r.outlets) + ", \"messages\": [";
    for (size_t i = 0; i < r.messages.size(); ++i) {
        const RefMessage& m = r.messages[i];
        s += std::string(i ? ", " : "") + "{\"selector\": " + json_string(m.selector) + ", \"inlet\": " +
             json_string(m.inlet) + ", \"arguments\": " + json_string(m.args) + ", \"effect\": " + json_string(m.effect) + "}";
    }
    s += "], \"refusals\": [";
    for (size_t i = 0; i < r.refusals.size(); ++i)
        s += std::string(i ? ", " : "") + "{\"line\": " + json_string(r.refusals[i].line) +
             ", \"when\": " + json_string(r.refusals[i].when) + "}";
    s += "], \"example\": " + json_string(r.example) + ", \"exampleNotes\": " + json_string(r.exampleNotes) + "}";
    return s;
}

}  // namespace mote
