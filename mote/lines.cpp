/*
 * Queues lines while holding and passes them straight to the stream after release. Both ways end
 * in put, which keeps only the first failure.
 */
#include "lines.h"

#include <cerrno>
#include <cstdio>
#include <string_view>

namespace mote {

void Lines::put(const std::string& line) {
    if (before_) before_();
    if (closed_) {
        if (!failure_) failure_ = EBADF;
        return;
    }
    // Cleared so that an older errno is not taken for this write's; if none is set, EIO stands in.
    errno = 0;
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fputc('\n', out_);
    if (std::ferror(out_) && !failure_) failure_ = errno ? errno : EIO;
}

void Lines::write(std::string line) {
    if (holding_)
        held_.push_back(std::move(line));
    else
        put(line);
}

std::string Lines::joined_since(size_t mark, std::string_view head) const {
    std::string s;
    for (size_t i = mark; i < held_.size(); ++i) {
        std::string_view line = held_[i];
        // Only one prefix goes: with head "a: ", the line "a: error: x" becomes "error: x".
        if (line.substr(0, head.size()) == head) line.remove_prefix(head.size());
        else if (line.substr(0, 7) == "error: ")
            line.remove_prefix(7);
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
