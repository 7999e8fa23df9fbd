// Standard output of a render: console lines and `print` lines, in the order
// they happen. Held back while the patch is built, so that a patch that turns
// out bad prints nothing there.
#pragma once

#include <functional>
#include <string>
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
    // The lines held since held() was `mark`, joined by "; ", without their "error: ".
    std::string joined_since(size_t mark) const;
    // Runs before each line reaches standard output (the progress line steps aside).
    void before_each(std::function<void()> f) { before_ = std::move(f); }

private:
    void put(const std::string& line) const;

    std::function<void()> before_;
    bool holding_ = true;
    std::vector<std::string> held_;
};

}  // namespace mote
