// Standard output of a render: console lines and `print` lines, in the order
// they happen. Held back while the patch is built, so that a patch that turns
// out bad prints nothing there.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace mote {

class Lines {
public:
    void write(std::string line);
    // Writes what was held and lets later lines through at once.
    void release();
    // Forgets what was held (the patch was bad).
    void drop() { held_.clear(); }
    size_t held() const { return held_.size(); }
    // The lines held since held() was `mark`, joined by "; ", each without
    // `head` (or else "error: ") it begins with.
    std::string joined_since(size_t mark, std::string_view head = "error: ") const;
    // Runs before each line reaches standard output (the progress line steps aside).
    void before_each(std::function<void()> f) { before_ = std::move(f); }
    // Where the lines go: standard output unless the sound goes there.
    void to(std::FILE* f, bool closed) {
        out_ = f;
        closed_ = closed;
    }
    // The error that kept a line from its stream (EBADF for a stream closed
    // when the program started), or 0.
    int failure() const { return failure_; }

private:
    void put(const std::string& line);

    std::function<void()> before_;
    std::FILE* out_ = stdout;
    bool closed_ = false;
    int failure_ = 0;
    bool holding_ = true;
    std::vector<std::string> held_;
};

}  // namespace mote
