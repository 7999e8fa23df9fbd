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
};

// Returns the exit status: 0, 1 for a class that cannot be found or made, 2 for misuse.
int info_command(const InfoArgs& a);

}  // namespace mote
