#include "lines.h"

#include <cstdio>
#include <string_view>

namespace mote {

void Lines::put(const std::string& line) const {
    if (before_) before_();
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
}

void Lines::write(std::string line) {
    if (holding_)
        held_.push_back(std::move(line));
    else
        put(line);
}

std::string Lines::joined_since(size_t mark) const {
    std::string s;
    for (size_t i = mark; i < held_.size(); ++i) {
        std::string_view line = held_[i];
        if (line.substr(0, 7) == "error: ") line.remove_prefix(7);
        if (!s.empty()) s += "; ";
        s += line;
    }
    return s;
}

void Lines::release() {
    for (const std::string& line : held_) put(line);
    held_.clear();
    holding_ = false;
}

}  // namespace mote
