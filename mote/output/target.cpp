#include "target.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <regex>
#include <vector>

namespace fs = std::filesystem;

namespace mote {

namespace {

// The names of a descriptor of this process (/dev/stdout, /dev/fd/3,
// /proc/self/fd/1) lead to whatever that descriptor is, which a link's text
// cannot tell: they are written through that descriptor. -1 for other names.
int descriptor_of(const fs::path& p) {
    const std::string s = p.lexically_normal().string();
    // Only a name under /dev or /proc can be one; the pattern is made (which
    // costs a render of a short patch a few milliseconds) only for those.
    if (s.rfind("/dev/", 0) != 0 && s.rfind("/proc/", 0) != 0) return -1;
    static const std::regex kNames(R"(/dev/std(in|out|err)|/dev/fd/(\d+)|/proc/(self|thread-self|\d+)/fd/(\d+))");
    std::smatch m;
    if (!std::regex_match(s, m, kNames)) return -1;
    if (m[1].matched) return m[1] == "in" ? 0 : m[1] == "out" ? 1 : 2;
    if (m[3].matched && m[3] != "self" && m[3] != "thread-self" && std::stol(m[3]) != long(::getpid())) return -1;
    const std::string n = m[2].matched ? m[2].str() : m[4].str();
    return n.size() > 9 ? -1 : std::stoi(n);
}

std::string read_link(const fs::path& p, int& err) {
    std::vector<char> buf(256);
    for (;;) {
        ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
        if (n < 0) {
            err = errno;
            return {};
        }
        if (size_t(n) < buf.size()) return std::string(buf.data(), size_t(n));
        buf.resize(buf.size() * 2);
    }
}

// A link in a folder that anyone may write to and only owners may rename in
// (the sticky bit, as /tmp has) is followed only where the kernel's
// fs.protected_symlinks would follow it: the link is this user's or the
// folder owner's. mote reads links itself, so it applies the rule whether or
// not the kernel is set to. False with the reason.
bool may_follow(const fs::path& link, const struct stat& st, std::string& why) {
    const fs::path dir = link.has_parent_path() ? link.parent_path() : fs::path(".");
    struct stat d;
    if (::stat(dir.c_str(), &d) != 0) {
        why = std::strerror(errno);
        return false;
    }
    const bool shared = (d.st_mode & S_ISVTX) && (d.st_mode & S_IWOTH);
    if (!shared || st.st_uid == ::geteuid() || st.st_uid == d.st_uid) return true;
    why = "it is a symbolic link of another user in " + dir.string() +
          ", a folder with the sticky bit that anyone may write to; such a link is not followed";
    return false;
}

constexpr int kMostLinks = 40;  // as the kernel's own limit on a chain of links

bool g_closed[3] = {false, false, false};

}  // namespace

bool write_all(int fd, const void* data, size_t n, int& err) {
    auto* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t k = ::write(fd, p, n);
        if (k < 0) {
            if (errno == EINTR) continue;
            err = errno;
            return false;
        }
        p += k;
        n -= size_t(k);
    }
    return true;
}

bool read_all(int fd, void* data, size_t n, int& err) {
    auto* p = static_cast<char*>(data);
    while (n > 0) {
        ssize_t k = ::read(fd, p, n);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) {
            err = k < 0 ? errno : EIO;
            return false;
        }
        p += k;
        n -= size_t(k);
    }
    return true;
}

void reserve_standard_descriptors() {
    for (int fd = 0; fd < 3; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        g_closed[fd] = true;
        int got = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (got >= 0 && got != fd) {
            ::dup2(got, fd);
            ::close(got);
        }
    }
}

bool standard_closed(int fd) { return fd >= 0 && fd < 3 && g_closed[fd]; }

std::string Target::extension() const {
    if (name == "-") return {};
    std::string e = fs::path(name).extension().string();
    if (!e.empty()) e.erase(0, 1);
    for (char& c : e) c = char(std::tolower(static_cast<unsigned char>(c)));
    return e;
}

bool Target::same_as(const Target& other) const {
    if (ino != 0 && other.ino != 0) return dev == other.dev && ino == other.ino;
    if (ino != 0 || other.ino != 0) return false;
    std::error_code ec;
    return fs::absolute(path, ec).lexically_normal() == fs::absolute(other.path, ec).lexically_normal();
}

bool Target::is(const fs::path& file) const {
    struct stat st;
    if (::stat(file.c_str(), &st) == 0) return ino != 0 && st.st_dev == dev && st.st_ino == ino;
    // Neither there yet: the same name, once the folders' links are followed.
    if (ino != 0 || name == "-") return false;
    std::error_code ea, eb;
    const fs::path a = fs::weakly_canonical(path, ea), b = fs::weakly_canonical(file, eb);
    return !ea && !eb && a == b;
}

bool resolve_target(const std::string& name, Target& t, std::string& why) {
    t = Target{};
    t.name = name;
    auto fail = [&](const std::string& reason) {
        why = "cannot write " + name + ": " + reason;
        return false;
    };
    if (name.empty()) return fail("the name is empty");
    auto through_descriptor = [&](int fd) {
        t.kind = Target::Kind::Stream;
        t.fd = fd;
        if (::fstat(fd, &t.old) != 0) return fail(std::strerror(errno));
        t.dev = t.old.st_dev;
        t.ino = t.old.st_ino;
        return true;
    };
    if (name == "-") return through_descriptor(STDOUT_FILENO);

    // Links are followed one by one, so that a link to a file not there yet
    // still leads to the name where it will be made.
    fs::path p = name;
    for (int links = 0;; ++links) {
        if (int fd = descriptor_of(p); fd >= 0) return through_descriptor(fd);
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0) {
            if (errno != ENOENT) return fail(std::strerror(errno));
            t.path = p;
            return true;
        }
        if (S_ISLNK(st.st_mode)) {
            if (links == kMostLinks) return fail(std::strerror(ELOOP));
            if (std::string why_not; !may_follow(p, st, why_not)) return fail(why_not);
            int err = 0;
            fs::path to = read_link(p, err);
            if (err) return fail(std::strerror(err));
            p = to.is_absolute() ? to : p.parent_path() / to;
            continue;
        }
        if (S_ISDIR(st.st_mode)) return fail("it is a folder");
        t.path = p;
        t.old = st;
        t.dev = st.st_dev;
        t.ino = st.st_ino;
        if (!S_ISREG(st.st_mode)) {
            t.kind = Target::Kind::Stream;
            return true;
        }
        t.exists = true;
        // A file its owner made read-only is not replaced behind their back.
        if (::faccessat(AT_FDCWD, p.c_str(), W_OK, AT_EACCESS) != 0) return fail(std::strerror(errno));
        return true;
    }
}

int open_stream(const Target& t, std::string& why) {
    auto fail = [&](int err) {
        why = "cannot write " + t.name + ": " + std::strerror(err);
        return -1;
    };
    if (t.fd >= 0) {
        if (standard_closed(t.fd)) return fail(EBADF);
        int fd = ::fcntl(t.fd, F_DUPFD_CLOEXEC, 3);
        return fd < 0 ? fail(errno) : fd;
    }
    if (S_ISSOCK(t.old.st_mode)) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string s = t.path.string();
        if (s.size() >= sizeof addr.sun_path) return fail(ENAMETOOLONG);
        std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return fail(errno);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            int err = errno;
            ::close(fd);
            return fail(err);
        }
        return fd;
    }
    int fd;
    do fd = ::open(t.path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return fd < 0 ? fail(errno) : fd;
}

}  // namespace mote
