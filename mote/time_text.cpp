#include "time_text.h"

#include <charconv>
#include <cmath>

#include "mote/runtime.h"

namespace mote {

std::string ms_text(double ms) {
    if (!std::isfinite(ms)) return mx::rt::double_text(ms);
    // Room for the largest double written out in full, with its three decimals.
    char buf[330];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, ms, std::chars_format::fixed, 3);
    if (ec != std::errc()) return mx::rt::double_text(ms);
    std::string s(buf, end);
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    return s == "-0" ? "0" : s;
}

}  // namespace mote
