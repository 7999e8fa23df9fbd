// Where the program looks for plug-ins (CLASS.mxe).
#pragma once

#include <string>
#include <vector>

namespace mote {

// The --path folders, then those of MOTE_PATH (separated by colons), then the
// plug-in folders beside this program (a build tree's, then an install's).
std::vector<std::string> plugin_path(const std::vector<std::string>& given);

}  // namespace mote
