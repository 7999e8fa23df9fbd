#include "pending_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "interrupt.h"

namespace mote {

namespace {

constexpr size_t kLongestName = 4095;
// The bytes of the target's name that the hidden name keeps: enough to tell
// whose it is, few enough that with its 8 more it is shorter than most names.
constexpr size_t kNameKept = 32;

// The first bytes of `name`, at most `most`, not cutting a UTF-8 character in two.
std::string cut(const std::string& name, size_t most) {
    if (name.size() <= most) return name;
    size_t n = most;
    while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
    return name.substr(0, n);
}

int rename_flags(const std::filesystem::path& from, const std::filesystem::path& to, unsigned flags) {
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags);
}

// How a target took its new file, so that it can be undone.
enum class Done { Created, Exchanged, Replaced };

// A target that is there is swapped with the new file in one step, which can
// be undone; one that is not is made, never put over a file made meanwhile.
// Returns 0 or the error.
int put_in_place(const std::filesystem::path& temp, const std::filesystem::path& target, Done& how) {
    for (int tries = 0; tries < 4; ++tries) {
        how = Done::Created;
        if (rename_flags(temp, target, RENAME_NOREPLACE) == 0) return 0;
        int err = errno;
        if (err == EEXIST) {
            how = Done::Exchanged;
            if (rename_flags(temp, target, RENAME_EXCHANGE) == 0) return 0;
            err = errno;
            if (err == ENOENT) continue;  // gone meanwhile: make it
        }
        // A file system that swaps no names: the target is replaced outright, and
        // cannot be given back should a later file fail.
        if (err != EINVAL && err != ENOSYS) return err;
        how = Done::Replaced;
        return std::rename(temp.c_str(), target.c_str()) == 0 ? 0 : errno;
    }
    return EBUSY;
}

}  // namespace

std::string PendingFile::failure(const std::string& reason) const { return "cannot write " + name_ + ": " + reason; }

bool PendingFile::open(const Target& target, std::string& why) {
    abandon();
    name_ = target.name;
    target_ = target.path;
    std::filesystem::path dir = target_.parent_path();
    std::string hidden = ".";
    hidden += cut(target_.filename().string(), kNameKept);
    hidden += ".XXXXXX";
    std::string pattern = (dir / hidden).string();
    if (pattern.size() > kLongestName) {
        why = failure("the name is too long");
        return false;
    }
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        why = failure(std::strerror(errno));
        return false;
    }
    fd_ = fd;
    temp_ = name.data();
    slot_ = interrupt::remember_file(name.data());
    if (target.exists) {
        // The file keeps its owner where this user may give it (root may), and its
        // permission bits, less set-user and set-group, which belong to the old owner.
        if (::fchown(fd, target.old.st_uid, target.old.st_gid) != 0) {
            int ignored = ::fchown(fd, uid_t(-1), target.old.st_gid);
            (void)ignored;
        }
        ::fchmod(fd, target.old.st_mode & 0777);
    } else {
        // mkstemp makes the file private; a new file gets the usual permissions.
        mode_t mask = ::umask(0);
        ::umask(mask);
        ::fchmod(fd, 0666 & ~mask);
    }
    return true;
}

bool PendingFile::close(std::string& why) {
    if (fd_ < 0) return true;
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) {
        why = failure(std::strerror(errno));
        return false;
    }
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

bool commit_together(std::initializer_list<PendingFile*> files, std::string& why) {
    std::vector<PendingFile*> todo;
    for (PendingFile* f : files)
        if (f && f->is_open()) todo.push_back(f);
    for (PendingFile* f : todo) {
        if (!f->close(why)) {
            for (PendingFile* g : todo) g->abandon();
            return false;
        }
    }

    std::vector<Done> done;
    interrupt::SignalsHeld held;
    auto undo = [&] {
        for (size_t j = done.size(); j-- > 0;) {
            PendingFile* f = todo[j];
            if (done[j] == Done::Created) ::unlink(f->target_.c_str());
            // The old file is back under its name and the new one under the temporary name.
            if (done[j] == Done::Exchanged) rename_flags(f->temp_, f->target_, RENAME_EXCHANGE);
        }
        for (PendingFile* f : todo) f->abandon();
    };
    for (PendingFile* f : todo) {
        Done how = Done::Created;
        if (int err = put_in_place(f->temp_, f->target_, how)) {
            why = f->failure(std::strerror(err));
            undo();
            return false;
        }
        done.push_back(how);
    }
    // A signal that came during the renames ends the render, which leaves the
    // targets as they were: the renames are undone (unless a file system that
    // swaps no names made that impossible, and the render stands).
    if (interrupt::SignalsHeld::waiting() && std::find(done.begin(), done.end(), Done::Replaced) == done.end()) {
        why.clear();
        undo();
        return false;
    }
    for (size_t j = 0; j < todo.size(); ++j) {
        PendingFile* f = todo[j];
        // After a swap the temporary name holds the old file.
        if (done[j] == Done::Exchanged) ::unlink(f->temp_.c_str());
        f->temp_.clear();
        interrupt::forget_file(f->slot_);
        f->slot_ = -1;
    }
    return true;
}

}  // namespace mote
