/*
 * Fills a file under a temporary name and puts it in place in one step. open() creates the
 * temporary file and registers it with interrupt, the caller writes through the descriptor, and
 * commit() closes and renames it; a failed close or rename ends in abandon(). An empty temp_ means
 * nothing is pending, and -1 in fd_ or slot_ means none is held.
 */
#include "pending_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "interrupt.h"

namespace mote {

namespace {
constexpr size_t kLongestName = 4095;
}  // namespace

std::string PendingFile::failure(const std::string& reason) const {
    return "cannot write " + target_.string() + ": " + reason;
}

bool PendingFile::open(const std::filesystem::path& target, std::string& why) {
    abandon();
    target_ = target;
    std::filesystem::path dir = target.parent_path();
    std::string hidden = ".";
    hidden += target.filename().string();
    hidden += ".XXXXXX";
    std::string pattern = (dir / hidden).string();
    if (pattern.size() > kLongestName) {
        why = failure("the name is too long");
        return false;
    }
    // mkstemp writes the chosen letters over the X's, so it needs a writable, null-terminated
    // copy.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = ::mkstemp(name.data());
    if (fd < 0) {
        why = failure(std::strerror(errno));
        return false;
    }
    fd_ = fd;
    temp_ = name.data();
    slot_ = interrupt::remember_file(name.data());
    // mkstemp makes the file private; the result should get the usual permissions.
    mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    return true;
}

int PendingFile::take_fd() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

bool PendingFile::close(std::string& why) {
    // After take_fd() this succeeds without closing anything, so the new owner must close the
    // descriptor before commit().
    if (fd_ < 0) return true;
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) {
        why = failure(std::strerror(errno));
        return false;
    }
    return true;
}

bool PendingFile::commit(std::string& why) {
    if (temp_.empty()) {
        why = failure("the file is not open");
        return false;
    }
    if (!close(why)) {
        abandon();
        return false;
    }
    if (std::rename(temp_.c_str(), target_.c_str()) != 0) {
        why = failure(std::strerror(errno));
        abandon();
        return false;
    }
    // With temp_ empty, the destructor's abandon() has nothing left to unlink.
    temp_.clear();
    interrupt::forget_file(slot_);
    slot_ = -1;
    return true;
}

void PendingFile::abandon() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!temp_.empty()) {
        ::unlink(temp_.c_str());
        temp_.clear();
    }
    interrupt::forget_file(slot_);
    slot_ = -1;
}

}  // namespace mote
