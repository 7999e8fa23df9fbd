// Opening a sound file to read. Only a regular file goes to libsndfile: a
// FIFO, a device or a folder named as a sound would block the reader for
// ever or never end, so it is refused at once with what it is.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sound_file.h"

#include "internal.h"

namespace mx {
namespace host {
namespace {

const char* kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    return "no regular file";
}

}  // namespace

SNDFILE* open_sound(const std::string& path, SF_INFO* info, std::string* why) {
    std::memset(info, 0, sizeof *info);
    // Without O_NONBLOCK, opening a FIFO would wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (why) *why = std::strerror(errno);
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        if (why) *why = std::strerror(err);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        if (why) *why = std::string("it is ") + kind_of(st.st_mode) + ", not a sound file";
        return nullptr;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    // libsndfile owns the descriptor from here, and closes it when it fails too.
    SNDFILE* f = sf_open_fd(fd, SFM_READ, info, SF_TRUE);
    if (!f && why) *why = sf_strerror(nullptr);
    return f;
}

}  // namespace host

namespace rt {

bool check_sound_file(const std::string& path, std::string* why) {
    SF_INFO info;
    SNDFILE* f = host::open_sound(path, &info, why);
    if (!f) return false;
    sf_close(f);
    return true;
}

}  // namespace rt
}  // namespace mx
