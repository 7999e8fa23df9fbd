// `mote info CLASS`: what a patcher needs to know about a class, taken from
// the class itself: creation arguments, inlets, outlets, messages, banners.
#pragma once

#include <string>
#include <vector>

namespace mote {

struct InfoArgs {
    std::string cls;
    std::vector<std::string> args;   // creation arguments of the instance described
    std::vector<std::string> paths;  // --path folders
    bool json = false;                // --json: the reference as JSON, for editors and scripts
    bool markdown = false;            // --markdown: the reference page of docs/objects
    bool list = false;                // --list: every class with its summary (with --json, as JSON)
};

// Returns the exit status: 0, 1 for a class that cannot be found or made, 2 for misuse.
int info_command(const InfoArgs& a);

// Where the reference page of a class is, for `mote info` to name: where the
// package put it beside the program (<prefix>/share/doc/mote/docs/objects),
// else in the source tree of the build the program runs from, else its path
// within a source tree (docs/objects/PAGE.md).
std::string reference_page_path(const std::string& cls);

}  // namespace mote
