// Logical times as the program's output lines show them.
#pragma once

#include <string>

namespace mote {

// Milliseconds rounded to the microsecond, without trailing zeros or a bare
// point: 476.0090702947846 gives "476.009", 12 gives "12", 0.5 gives "0.5".
std::string ms_text(double ms);

}  // namespace mote
