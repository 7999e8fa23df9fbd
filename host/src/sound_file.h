// Opening a sound file to read, for the host's tables and players.
#pragma once

#include <sndfile.h>

#include <string>

namespace mx::host {

// libsndfile's handle on `path`, or nullptr with the reason in `why`: what
// the system or libsndfile says, or what the path is when it is no regular
// file ("it is a FIFO, not a sound file").
SNDFILE* open_sound(const std::string& path, SF_INFO* info, std::string* why);

}  // namespace mx::host
