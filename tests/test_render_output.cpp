// Where `mote render` writes: what it never replaces (devices, FIFOs,
// sockets, standard output, the links that lead to them), how it replaces a
// file (behind its links, with its permission bits, all outputs or none) and
// what every way out leaves behind (a signal, a full or closed standard
// output, a file-size limit). Run as root, each case runs both as root and as
// the user nobody; cases that need root are skipped without it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <pwd.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mote_cli.h"

namespace fs = std::filesystem;

namespace {

using motetest::read_sound;
using motetest::slurp;
using motetest::Sound;

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

bool is_root() { return ::geteuid() == 0; }

// ---- running mote with its standard streams as a case needs -----------------------

// Who runs the program: this process's user, or nobody (only when this is root).
enum class As { Self, Nobody };

struct Spawn {
    std::vector<std::string> args;
    enum class Out { Pipe, Closed, Path } out = Out::Pipe;
    std::string outPath;  // Out::Path: opened for writing as standard output
    As as = As::Self;
    rlim_t fileLimit = RLIM_INFINITY;
};

struct Ended {
    int status = -1;  // exit status, or 128 + the signal
    std::string out, err;
};

// A running mote; its standard output and error are pipes read here.
class Child {
public:
    explicit Child(const Spawn& s) {
        int out[2] = {-1, -1}, err[2];
        if (s.out == Spawn::Out::Pipe && ::pipe2(out, O_CLOEXEC) != 0) return;
        if (::pipe2(err, O_CLOEXEC) != 0) return;
        std::vector<std::string> argStore{MOTE_BIN_DIR "/mote"};
        argStore.insert(argStore.end(), s.args.begin(), s.args.end());
        std::vector<char*> argv = motetest::pointers(argStore);
        std::vector<std::string> envStore = motetest::environment({"LD_LIBRARY_PATH"});
        std::vector<char*> envp = motetest::pointers(envStore);
        const passwd* nobody = ::getpwnam("nobody");
        const uid_t uid = nobody ? nobody->pw_uid : 65534;
        const gid_t gid = nobody ? nobody->pw_gid : 65534;
        pid_ = ::fork();
        if (pid_ == 0) {
            int in = ::open("/dev/null", O_RDONLY);
            ::dup2(in, 0);
            if (s.out == Spawn::Out::Pipe) ::dup2(out[1], 1);
            if (s.out == Spawn::Out::Closed) ::close(1);
            if (s.out == Spawn::Out::Path) {
                int fd = ::open(s.outPath.c_str(), O_WRONLY);
                if (fd < 0) ::_exit(125);
                ::dup2(fd, 1);
                if (fd != 1) ::close(fd);
            }
            ::dup2(err[1], 2);
            if (s.fileLimit != RLIM_INFINITY) {
                rlimit lim{s.fileLimit, s.fileLimit};
                ::setrlimit(RLIMIT_FSIZE, &lim);
            }
            if (s.as == As::Nobody && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0))
                ::_exit(124);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        if (s.out == Spawn::Out::Pipe) {
            ::close(out[1]);
            outFd_ = out[0];
        }
        ::close(err[1]);
        errFd_ = err[0];
    }
    ~Child() {
        if (pid_ > 0 && !waited_) {
            ::kill(pid_, SIGKILL);
            finish();
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }

    // Reads standard output up to and including the next line end; empty at its end
    // (or when nothing more comes before the guard, which fails the test).
    std::string line() {
        std::string l;
        char c;
        while (readable(outFd_) && ::read(outFd_, &c, 1) == 1) {
            l += c;
            if (c == '\n') break;
        }
        got_.out += l;
        return l;
    }
    // Reads `n` bytes of standard output, fewer at its end or at the guard.
    std::string bytes(size_t n) {
        std::string b(n, '\0');
        size_t got = 0;
        while (got < n && readable(outFd_)) {
            ssize_t k = ::read(outFd_, b.data() + got, n - got);
            if (k <= 0) break;
            got += size_t(k);
        }
        b.resize(got);
        got_.out += b;
        return b;
    }
    // Stops reading standard output: the program gets SIGPIPE when it writes there.
    void close_output() {
        if (outFd_ >= 0) ::close(outFd_);
        outFd_ = -1;
    }
    // Reads both streams to their ends and waits for the program. A program
    // still running at the guard is killed and the test fails: a hang is a
    // failure, never a wait without end.
    Ended finish() {
        std::vector<pollfd> fds;
        bool killed = false;
        for (;;) {
            fds.clear();
            if (outFd_ >= 0) fds.push_back({outFd_, POLLIN, 0});
            if (errFd_ >= 0) fds.push_back({errFd_, POLLIN, 0});
            if (fds.empty()) break;
            if (!killed && std::chrono::steady_clock::now() > guard_) {
                ADD_FAILURE() << "mote still running after " << kGuardSeconds << " s: killed";
                ::kill(pid_, SIGKILL);
                killed = true;
            }
            const int ready = ::poll(fds.data(), fds.size(), 1000);
            if (ready < 0) {
                if (errno == EINTR) continue;
                break;
            }
            for (const pollfd& p : fds) {
                if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
                char buf[65536];
                ssize_t n = ::read(p.fd, buf, sizeof buf);
                std::string& to = p.fd == outFd_ ? got_.out : got_.err;
                if (n > 0) {
                    to.append(buf, size_t(n));
                } else {
                    ::close(p.fd);
                    (p.fd == outFd_ ? outFd_ : errFd_) = -1;
                }
            }
        }
        int ws = 0;
        while (::waitpid(pid_, &ws, 0) < 0 && errno == EINTR) {
        }
        waited_ = true;
        got_.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
        return got_;
    }

private:
    // A guard against a hang, not a measure of speed: far longer than any
    // render here takes on a loaded machine.
    static constexpr int kGuardSeconds = 240;
    // Waits until `fd` can be read; false at the guard (a failure) or when it is closed.
    bool readable(int fd) {
        while (fd >= 0) {
            pollfd p{fd, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(guard_ - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                ADD_FAILURE() << "nothing more from mote after " << kGuardSeconds << " s";
                return false;
            }
            const int ready = ::poll(&p, 1, int(std::min<int64_t>(left.count(), 1000)));
            if (ready > 0) return true;
            if (ready < 0 && errno != EINTR) return false;
        }
        return false;
    }
    const std::chrono::steady_clock::time_point guard_ = std::chrono::steady_clock::now() + std::chrono::seconds(kGuardSeconds);
    pid_t pid_ = -1;
    int outFd_ = -1, errFd_ = -1;
    bool waited_ = false;
    Ended got_;
};

Spawn mk(std::vector<std::string> args, Spawn::Out out = Spawn::Out::Pipe, std::string outPath = {}, As as = As::Self,
         rlim_t fileLimit = RLIM_INFINITY) {
    Spawn s;
    s.args = std::move(args);
    s.out = out;
    s.outPath = std::move(outPath);
    s.as = as;
    s.fileLimit = fileLimit;
    return s;
}

Ended run(const Spawn& s) { return Child(s).finish(); }

// Reads everything a FIFO or an accepted socket connection gets, on a thread
// of its own, until the writer closes it. Nothing here waits without end: the
// reader is opened before the render starts, the thread polls, and stop()
// (called once the render has ended) takes what is left and ends the thread
// whether a writer ever came or not.
class Drain {
public:
    // A FIFO: opened here, without waiting for a writer, so the render finds its reader.
    explicit Drain(const fs::path& fifo) {
        const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(fd, 0) << fifo << ": " << std::strerror(errno);
        thread_ = std::thread([this, fd] { read_all(fd); });
    }
    // A listening socket: one connection accepted, if one comes before stop().
    explicit Drain(int listening) {
        thread_ = std::thread([this, listening] {
            int fd = -1;
            while (fd < 0 && wait_readable(listening)) fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            read_all(fd);
        });
    }
    ~Drain() { stop(); }
    Drain(const Drain&) = delete;
    Drain& operator=(const Drain&) = delete;
    // The writer has ended: what it wrote, once the thread has read what is left.
    std::string stop() {
        writerEnded_ = true;
        if (thread_.joinable()) thread_.join();
        return got_;
    }

private:
    // True when `fd` has something to read (data, a connection or its end);
    // false once the writer has ended and nothing is left.
    bool wait_readable(int fd) {
        for (;;) {
            const bool last = writerEnded_;  // read before the poll: a final look after the end
            pollfd p{fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, last ? 0 : 100);
            if (ready > 0) return true;
            if (ready < 0 && errno != EINTR) return false;
            if (ready == 0 && last) return false;
        }
    }
    void read_all(int fd) {
        char buf[65536];
        while (fd >= 0 && wait_readable(fd)) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) got_.append(buf, size_t(n));
            else if (n == 0 || (errno != EAGAIN && errno != EINTR)) break;  // the writer closed it
        }
        if (fd >= 0) ::close(fd);
    }
    std::string got_;
    std::atomic<bool> writerEnded_{false};
    std::thread thread_;
};

// A program started with its standard output and error caught in files, as
// this user or as nobody (through setpriv); every wait for it has a deadline.
class Guarded {
public:
    Guarded(const std::vector<std::string>& command, As as = As::Self) {
        std::vector<std::string> argStore;
        if (as == As::Nobody) {
            const passwd* nobody = ::getpwnam("nobody");
            const uid_t uid = nobody ? nobody->pw_uid : 65534;
            const gid_t gid = nobody ? nobody->pw_gid : 65534;
            argStore = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
                        "--clear-groups"};
        }
        argStore.insert(argStore.end(), command.begin(), command.end());
        std::vector<char*> argv = motetest::pointers(argStore);
        std::vector<std::string> envStore = motetest::environment({"LD_LIBRARY_PATH"});
        std::vector<char*> envp = motetest::pointers(envStore);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        EXPECT_GT(pid_, 0) << "cannot start " << argv[0];
    }
    ~Guarded() { finish(0); }
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    pid_t pid() const { return pid_; }
    // Whether it has ended; it is then waited for.
    bool ended() {
        if (pid_ <= 0 || done_) return true;
        int ws = 0;
        if (::waitpid(pid_, &ws, WNOHANG) != pid_) return false;
        record(ws);
        return true;
    }
    // Waits for it at most `seconds`: one still running then has hung, and is
    // killed (status 128 + SIGKILL) with a failure of the test.
    Ended finish(double seconds = 60) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!ended()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                if (seconds > 0) ADD_FAILURE() << "still running after " << seconds << " s: killed";
                ::kill(pid_, SIGKILL);
                int ws = 0;
                while (::waitpid(pid_, &ws, 0) < 0 && errno == EINTR) {
                }
                record(ws);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        got_.out = slurp(out_);
        got_.err = slurp(err_);
        return got_;
    }

private:
    void record(int ws) {
        done_ = true;
        got_.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    }
    motetest::TempDir capture_{"mote_guarded"};
    const fs::path out_ = capture_.path() / "stdout", err_ = capture_.path() / "stderr";
    pid_t pid_ = -1;
    bool done_ = false;
    Ended got_;
};

// Runs the built mote with `args` as `as`, within a deadline.
Ended guarded(const std::vector<std::string>& args, As as = As::Self) {
    std::vector<std::string> command{MOTE_BIN_DIR "/mote"};
    command.insert(command.end(), args.begin(), args.end());
    return Guarded(command, as).finish();
}

// ---- fixture --------------------------------------------------------------------

const char* const kStereo = "samplerate 8000\nduration 100\nobject a sig~ 0.25\nobject b sig~ -0.5\nout 1 a 0\nout 2 b 0\n";

class RenderOutput : public ::testing::Test {
protected:
    void SetUp() override {
        // Open to the user nobody too.
        fs::permissions(dir_, fs::perms::all, fs::perm_options::replace);
        ::chmod(dir_.c_str(), 0777);
    }
    fs::path path(const std::string& name) const { return dir_ / name; }
    fs::path write(const std::string& name, const std::string& text) const {
        fs::path p = tmp_.write(name, text);
        ::chmod(p.c_str(), 0644);
        return p;
    }
    // The users each case runs as.
    static std::vector<As> users() { return is_root() ? std::vector<As>{As::Self, As::Nobody} : std::vector<As>{As::Self}; }
    // The bytes of a render of `patch` to a plain file.
    std::string reference(const std::string& patch, const std::vector<std::string>& more = {}) {
        fs::path p = write("reference.mote", patch);
        std::vector<std::string> args{"render", p.string(), "-o", path("reference.wav").string(), "-q"};
        args.insert(args.end(), more.begin(), more.end());
        Ended r = run(mk(args));
        EXPECT_EQ(r.status, 0) << r.err;
        std::string bytes = slurp(path("reference.wav"));
        fs::remove(path("reference.wav"));
        fs::remove(p);
        return bytes;
    }
    // Names in the folder that start with a dot: the hidden files of a render.
    std::set<std::string> hidden(const fs::path& dir) const {
        std::set<std::string> s;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().filename().string()[0] == '.') s.insert(e.path().filename().string());
        return s;
    }

    motetest::TempDir tmp_{"mote_out"};
    const fs::path dir_ = tmp_.path();
};

void chown_to_nobody(const fs::path& p) {
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ASSERT_EQ(::lchown(p.c_str(), nobody->pw_uid, nobody->pw_gid), 0) << p;
}

struct stat status_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
}

// ---- streams: never replaced, written through --------------------------------------

TEST_F(RenderOutput, StandardOutputGetsTheSameBytesAsAFileAndTheLinesGoToStandardError) {
    const std::string patch = std::string(kStereo) + "object l spill 7\nprint l 0\nat 5 l 0 bang\n";
    const std::string expected = reference(patch);
    ASSERT_GT(expected.size(), 44u);
    // A link in the scratch folder to this process's standard output, as /dev/stdout is.
    fs::create_symlink("/proc/self/fd/1", path("stdout-link"));
    const fs::path p = write("p.mote", patch);
    for (As as : users()) {
        for (const char* name : {"-", "stdout-link"}) {
            SCOPED_TRACE(std::string(name) + (as == As::Nobody ? " as nobody" : ""));
            const std::string target = name[0] == '-' ? std::string(name) : path(name).string();
            Ended r = run(mk({"render", p.string(), "-o", target}, Spawn::Out::Pipe, "", as));
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(r.out == expected) << "standard output carries the WAV file alone";
            EXPECT_TRUE(contains(r.err, "5 l 0 int 7\n")) << r.err;
            EXPECT_TRUE(contains(r.err, "rendered 0.100 s of audio")) << r.err;
            EXPECT_TRUE(fs::is_symlink(path("stdout-link")));
            EXPECT_EQ(hidden(dir_), std::set<std::string>{});
        }
    }
}

TEST_F(RenderOutput, AFifoAndASocketAreWrittenThroughAndStayWhatTheyWere) {
    const std::string expected = reference(kStereo);
    const fs::path p = write("p.mote", kStereo);
    for (As as : users()) {
        SCOPED_TRACE(as == As::Nobody ? "as nobody" : "as this user");
        const fs::path fifo = path("fifo"), sock = path("sock"), link = path("to-fifo");
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
        ::chmod(fifo.c_str(), 0666);
        fs::create_symlink("fifo", link);
        for (const fs::path& target : {fifo, link}) {
            Drain drain(fifo);
            Ended r = run(mk({"render", p.string(), "-o", target.string(), "-q"}, Spawn::Out::Pipe, "", as));
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(drain.stop() == expected) << target;
            EXPECT_TRUE(S_ISFIFO(status_of(fifo).st_mode));
        }
        EXPECT_TRUE(fs::is_symlink(link));

        int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << sock;
        ::chmod(sock.c_str(), 0666);
        ASSERT_EQ(::listen(listening, 1), 0);
        {
            Drain drain(listening);
            Ended r = run(mk({"render", p.string(), "-o", sock.string(), "-q"}, Spawn::Out::Pipe, "", as));
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(drain.stop() == expected);
        }
        ::close(listening);
        EXPECT_TRUE(S_ISSOCK(status_of(sock).st_mode));
        EXPECT_EQ(hidden(dir_), std::set<std::string>{});
        fs::remove(fifo);
        fs::remove(sock);
        fs::remove(link);
    }
}

TEST_F(RenderOutput, ADeviceIsWrittenThroughAndAFullOneFailsTheRender) {
    if (!is_root()) GTEST_SKIP() << "making devices needs root";
    const fs::path p = write("p.mote", kStereo);
    const fs::path null = path("null"), full = path("full");
    ASSERT_EQ(::mknod(null.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    ASSERT_EQ(::mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)), 0);
    ::chmod(null.c_str(), 0666);
    ::chmod(full.c_str(), 0666);
    for (As as : users()) {
        SCOPED_TRACE(as == As::Nobody ? "as nobody" : "as root");
        Ended r = run(mk({"render", p.string(), "-o", null.string()}, Spawn::Out::Pipe, "", as));
        EXPECT_EQ(r.status, 0) << r.err;
        r = run(mk({"render", p.string(), "-o", full.string()}, Spawn::Out::Pipe, "", as));
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, "cannot write " + full.string() + ": No space left on device")) << r.err;
        for (const fs::path& d : {null, full}) {
            struct stat st = status_of(d);
            EXPECT_TRUE(S_ISCHR(st.st_mode)) << d;
            EXPECT_EQ(st.st_rdev, makedev(1, d == null ? 3 : 7)) << d;
        }
        EXPECT_EQ(hidden(dir_), std::set<std::string>{});
    }
}

// ---- files: behind their links, with their permission bits ---------------------------

TEST_F(RenderOutput, ALinkIsFollowedAndTheFileItLeadsToIsReplacedWithItsPermissionBits) {
    const std::string expected = reference(kStereo);
    const fs::path p = write("p.mote", kStereo);
    fs::create_directories(path("real"));
    ::chmod(path("real").c_str(), 0777);
    struct Case {
        const char* link;  // the name given to -o: a chain of links or none
        const char* file;  // the file it leads to, made beforehand unless `fresh`
        mode_t mode;
        bool fresh;
    };
    const Case cases[] = {
        {"", "plain.wav", 0640, false},
        {"", "new.wav", 0, true},
        {"one.wav", "real/one.wav", 0600, false},
        {"dangling.wav", "real/dangling.wav", 0, true},  // a link to a file not there yet
        {"two.wav", "real/two.wav", 0755, false},        // through a second link
    };
    for (As as : users()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.link) + " -> " + c.file + (as == As::Nobody ? " as nobody" : ""));
            const fs::path file = path(c.file);
            if (!c.fresh) {
                write(c.file, "old");
                ::chmod(file.c_str(), c.mode);
                if (as == As::Nobody) chown_to_nobody(file);
            }
            std::string name = c.file;
            if (c.link[0]) {
                name = c.link;
                if (std::string(c.link) == "two.wav") {
                    fs::create_symlink("real/two-step", path(c.link));
                    fs::create_symlink("two.wav", path("real/two-step"));
                } else {
                    fs::create_symlink(std::string("real/") + c.link, path(c.link));
                }
            }
            Ended r = run(mk({"render", p.string(), "-o", path(name).string(), "-q"}, Spawn::Out::Pipe, "", as));
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(slurp(file) == expected);
            struct stat st = status_of(file);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            // A new file gets 0666 less the umask (the test's own, 022 or stricter).
            mode_t mask = ::umask(0);
            ::umask(mask);
            EXPECT_EQ(st.st_mode & 07777, c.fresh ? (0666 & ~mask) : c.mode);
            if (c.link[0]) {
                EXPECT_TRUE(fs::is_symlink(path(name)));
            }
            EXPECT_EQ(hidden(dir_), std::set<std::string>{});
            EXPECT_EQ(hidden(path("real")), std::set<std::string>{});
            fs::remove(file);
            if (c.link[0]) fs::remove(path(name));
            if (std::string(c.link) == "two.wav") fs::remove(path("real/two-step"));
        }
    }
}

// In a folder with the sticky bit that anyone may write to (as /tmp), a link
// is followed only where the kernel's fs.protected_symlinks would follow it:
// when it is the renderer's own or the folder owner's. Anyone else's link
// there may have been planted to make root replace a file of its choosing.
TEST_F(RenderOutput, ALinkInAStickyFolderIsFollowedOnlyWhereTheKernelWould) {
    if (!is_root()) GTEST_SKIP() << "links and folders of other users need root";
    const std::string expected = reference(kStereo);
    const fs::path p = write("p.mote", kStereo);
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    enum Who { Root, Nobody, Other };  // Other: a third user, uid 1
    auto uid = [&](Who w) { return w == Root ? uid_t(0) : w == Nobody ? nobody->pw_uid : uid_t(1); };
    struct Case {
        As runner;
        Who link, folder;
        mode_t mode;  // the folder's
        bool followed;
        bool dangling;  // the link leads to no file yet
    };
    const Case cases[] = {
        {As::Self, Nobody, Root, 01777, false, false},  // planted for root
        {As::Self, Nobody, Root, 01777, false, true},   // would make a file where it points
        {As::Self, Root, Root, 01777, true, false},     // root's own
        {As::Self, Nobody, Nobody, 01777, true, false}, // the folder owner's
        {As::Self, Nobody, Root, 01775, true, false},   // not writable by anyone
        {As::Self, Nobody, Root, 00777, true, false},   // not sticky
        {As::Nobody, Other, Root, 01777, false, false},
        {As::Nobody, Root, Root, 01777, true, false},
        {As::Nobody, Nobody, Root, 01777, true, false},
    };
    const fs::path sticky = path("sticky"), link = sticky / "x.wav", file = path("theirs.wav");
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "link of uid " << uid(c.link) << " in a folder of uid " << uid(c.folder)
                                        << ", mode " << std::oct << c.mode << (c.runner == As::Nobody ? ", as nobody" : ""));
        fs::create_directories(sticky);
        ASSERT_EQ(::chown(sticky.c_str(), uid(c.folder), 0), 0);
        ::chmod(sticky.c_str(), c.mode);
        if (!c.dangling) {
            write("theirs.wav", "old");
            ::chmod(file.c_str(), 0666);  // writable by all: only the link stands in the way
        }
        fs::create_symlink(file, link);
        ASSERT_EQ(::lchown(link.c_str(), uid(c.link), 0), 0);
        Ended r = guarded({"render", p.string(), "-o", link.string(), "-q"}, c.runner);
        if (c.followed) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(slurp(file) == expected);
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_TRUE(contains(r.err, "mote render: cannot write " + link.string() +
                                            ": it is a symbolic link of another user in " + sticky.string() +
                                            ", a folder with the sticky bit that anyone may write to; such a link is "
                                            "not followed"))
                << r.err;
            EXPECT_EQ(fs::exists(file), !c.dangling);
            if (!c.dangling) {
                EXPECT_EQ(slurp(file), "old");
            }
        }
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_EQ(hidden(dir_), std::set<std::string>{});
        EXPECT_EQ(hidden(sticky), std::set<std::string>{});
        fs::remove_all(sticky);
        fs::remove(file);
    }
}

TEST_F(RenderOutput, RootReplacingSomeonesFileLeavesItTheirs) {
    if (!is_root()) GTEST_SKIP() << "giving a file away needs root";
    const fs::path p = write("p.mote", kStereo);
    const fs::path file = write("theirs.wav", "old");
    ::chmod(file.c_str(), 0604);
    chown_to_nobody(file);
    Ended r = run(mk({"render", p.string(), "-o", file.string(), "-q"}));
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st = status_of(file);
    EXPECT_EQ(st.st_uid, ::getpwnam("nobody")->pw_uid);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    EXPECT_NE(slurp(file), "old");
}

TEST_F(RenderOutput, WhatCannotBeWrittenIsRefusedAndLeftAsItWas) {
    const fs::path p = write("p.mote", kStereo);
    write("readonly.wav", "old");
    ::chmod(path("readonly.wav").c_str(), 0444);
    fs::create_symlink("loop-b", path("loop-a"));
    fs::create_symlink("loop-a", path("loop-b"));
    struct Case {
        const char* name;
        const char* error;
        bool rootMay;  // root replaces it
    };
    const Case cases[] = {
        {"readonly.wav", "cannot write " "READONLY: Permission denied", true},
        {"loop-a", "Too many levels of symbolic links", false},
        {"no/such/folder/x.wav", "No such file or directory", false},
    };
    for (As as : users()) {
        for (const Case& c : cases) {
            const bool root = as == As::Self && is_root();
            SCOPED_TRACE(std::string(c.name) + (root ? " as root" : ""));
            if (root && c.rootMay) continue;
            Ended r = run(mk({"render", p.string(), "-o", path(c.name).string()}, Spawn::Out::Pipe, "", as));
            EXPECT_EQ(r.status, 1);
            std::string error = c.error;
            if (auto at = error.find("READONLY"); at != std::string::npos) error.replace(at, 8, path(c.name).string());
            EXPECT_TRUE(contains(r.err, error)) << r.err;
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(slurp(path("readonly.wav")), "old");
            EXPECT_TRUE(fs::is_symlink(path("loop-a")) && fs::is_symlink(path("loop-b")));
            EXPECT_EQ(hidden(dir_), std::set<std::string>{});
        }
    }
}

// The hidden file's name has a bounded length: every name the file system
// takes (255 bytes here) can be written, the sound's and the picture's.
TEST_F(RenderOutput, NamesAsLongAsTheFileSystemTakesAreWritten) {
    const fs::path p = write("p.mote", kStereo);
    // "é" is two bytes: a name of them is cut, if at all, between characters.
    std::string accents;
    for (int i = 0; i < 125; ++i) accents += "\xc3\xa9";
    const std::vector<std::string> stems = {std::string(200, 'a'), std::string(243, 'b'), std::string(244, 'c'),
                                            std::string(251, 'd'), accents + "e"};
    for (const std::string& stem : stems) {
        const std::string sound = stem + ".wav", picture = stem + ".png";
        SCOPED_TRACE(std::to_string(sound.size()) + " bytes");
        ASSERT_LE(sound.size(), 255u);
        write(sound, "old");
        Ended r = guarded({"render", p.string(), "-o", path(sound).string(), "--plot", path(picture).string(), "-q"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(slurp(path(sound)), "old");
        EXPECT_EQ(slurp(path(picture)).substr(1, 3), "PNG");
        EXPECT_EQ(hidden(dir_), std::set<std::string>{});
        fs::remove(path(sound));
        fs::remove(path(picture));
    }
    // One byte more is a name no file can have.
    const std::string over = std::string(252, 'f') + ".wav";
    Ended r = guarded({"render", p.string(), "-o", path(over).string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "File name too long")) << r.err;
    EXPECT_EQ(hidden(dir_), std::set<std::string>{});
}

// ---- all outputs or none ----------------------------------------------------------------

// In a folder with the sticky bit, only a file's owner may rename it: the user
// nobody can make its hidden file there but not put it over root's file. The
// other output, in nobody's own folder, must then keep its old file too.
TEST_F(RenderOutput, TheSoundAndThePictureTakeTheirNamesTogetherOrNotAtAll) {
    if (!is_root()) GTEST_SKIP() << "a file of another user in a sticky folder needs root";
    const fs::path p = write("p.mote", kStereo);
    const fs::path sticky = path("sticky"), own = path("own");
    fs::create_directories(sticky);
    fs::create_directories(own);
    ::chmod(sticky.c_str(), 01777);
    chown_to_nobody(own);
    // The output whose old file nobody may not replace.
    for (const char* blocked : {"sound", "picture"}) {
        SCOPED_TRACE(std::string("the ") + blocked + " cannot be renamed");
        const bool soundBlocked = std::string(blocked) == "sound";
        const fs::path sound = (soundBlocked ? sticky : own) / "out.wav";
        const fs::path picture = (soundBlocked ? own : sticky) / "out.png";
        write(fs::relative(sound, dir_).string(), "old sound");
        write(fs::relative(picture, dir_).string(), "old picture");
        for (const fs::path& f : {sound, picture}) ::chmod(f.c_str(), 0666);
        chown_to_nobody(soundBlocked ? picture : sound);
        Ended r = run(mk({"render", p.string(), "-o", sound.string(), "--plot", picture.string()},
                       Spawn::Out::Pipe,
                       "",
                       As::Nobody));
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, "cannot write " + (soundBlocked ? sound : picture).string() +
                                        ": Operation not permitted"))
            << r.err;
        EXPECT_EQ(slurp(sound), "old sound");
        EXPECT_EQ(slurp(picture), "old picture");
        EXPECT_EQ(hidden(sticky), std::set<std::string>{});
        EXPECT_EQ(hidden(own), std::set<std::string>{});
        fs::remove(sound);
        fs::remove(picture);
    }
}

// ---- every way out ----------------------------------------------------------------------

// A metro prints a line every millisecond for a minute: far more than a pipe
// holds, so a render whose standard output is not read waits, mid-render,
// until a signal ends it.
const char* const kTalkative =
    "samplerate 8000\nduration 60000\nobject m metro 1\nprint m 0\nat 0 m 0 bang\nobject a sig~ 0.5\nout 1 a 0\n";

TEST_F(RenderOutput, ASignalMidRenderLeavesTheOldFileAndNoHiddenOne) {
    const fs::path p = write("p.mote", kTalkative);
    // (Not SIGPIPE: a reader that goes away fails the render with a message, below.)
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM}) {
        SCOPED_TRACE(strsignal(sig));
        write("out.wav", "old");
        Child c(mk({"render", p.string(), "-o", path("out.wav").string(), "-q"}));
        // The first line: the hidden file is open and the render under way.
        ASSERT_EQ(c.line(), "0 m 0 bang\n");
        // Standard output stays open until the program has died: closing it
        // first could end a program not yet scheduled by SIGPIPE instead.
        ::kill(c.pid(), sig);
        Ended r = c.finish();
        EXPECT_EQ(r.status, 128 + sig) << r.err;
        EXPECT_EQ(slurp(path("out.wav")), "old");
        EXPECT_EQ(hidden(dir_), std::set<std::string>{});
    }
}

TEST_F(RenderOutput, AFileSizeLimitEndsTheRenderWithoutLeavingAHiddenFile) {
    // About 64 kB of sound against a limit of 16 kB.
    const fs::path p = write("p.mote", "samplerate 8000\nduration 1000\nobject a sig~ 0.5\nout 1 a 0\nout 2 a 0\n");
    write("out.wav", "old");
    Ended r = run(mk({"render", p.string(), "-o", path("out.wav").string(), "-q"}, Spawn::Out::Pipe, "", As::Self, 16384));
    EXPECT_EQ(r.status, 128 + SIGXFSZ) << r.err;
    EXPECT_EQ(slurp(path("out.wav")), "old");
    EXPECT_EQ(hidden(dir_), std::set<std::string>{});
}

TEST_F(RenderOutput, LinesThatCannotBeWrittenFailTheRenderAndWriteNothing) {
    const std::string talking = std::string(kStereo) + "object l spill 7\nprint l 0\nat 5 l 0 bang\n";
    const fs::path p = write("p.mote", talking);
    const fs::path silent = write("silent.mote", kStereo);
    std::vector<std::pair<Spawn::Out, std::string>> outs = {{Spawn::Out::Closed, "Bad file descriptor"}};
    if (is_root()) {
        ASSERT_EQ(::mknod(path("full").c_str(), S_IFCHR | 0666, makedev(1, 7)), 0);
        outs.push_back({Spawn::Out::Path, "No space left on device"});
    }
    for (const auto& [how, error] : outs) {
        SCOPED_TRACE(error);
        write("out.wav", "old");
        Ended r = run(mk({"render", p.string(), "-o", path("out.wav").string()}, how, path("full").string()));
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, "cannot write the console lines: " + error)) << r.err;
        EXPECT_EQ(slurp(path("out.wav")), "old");
        EXPECT_EQ(hidden(dir_), std::set<std::string>{});
        // Nothing to say, nothing lost: the render succeeds.
        r = run(mk({"render", silent.string(), "-o", path("out.wav").string()}, how, path("full").string()));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(slurp(path("out.wav")), "old");
        // The sound itself for standard output.
        if (how == Spawn::Out::Closed) {
            r = run(mk({"render", silent.string(), "-o", "-"}, how));
            EXPECT_EQ(r.status, 1);
            EXPECT_TRUE(contains(r.err, "cannot write -: Bad file descriptor")) << r.err;
        }
    }
}

// A reader that stops reading (head, a player that quits) fails the render
// with a message and status 1, as a full disk does, and the file a render
// was making keeps its old contents.
TEST_F(RenderOutput, AReaderThatGoesAwayFailsTheRenderWithAMessage) {
    // Ten seconds of stereo float, far more than a pipe holds.
    const fs::path big = write("big.mote", "samplerate 48000\nduration 10000\nobject a sig~ 0.5\nout 1 a 0\nout 2 a 0\n");
    const fs::path talk = write("talk.mote", kTalkative);
    struct Case {
        const char* what;
        std::string pipeline;  // mote's status is the last line it prints
        const char* error;
    };
    const std::string mote = MOTE_BIN_DIR "/mote";
    const std::string err = path("err").string();
    const Case cases[] = {
        {"the sound", mote + " render " + big.string() + " -o - -q 2>" + err + " | head -c 100 >/dev/null",
         "mote render: cannot write -: Broken pipe\n"},
        {"the lines", mote + " render " + talk.string() + " -o " + path("out.wav").string() + " -q 2>" + err +
                          " | head -n 1 >/dev/null",
         "mote render: cannot write the console lines: Broken pipe\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write("out.wav", "old");
        Ended r = Guarded({"/bin/bash", "-c", c.pipeline + "; echo ${PIPESTATUS[0]}"}).finish();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "1\n") << "mote's exit status";
        EXPECT_EQ(slurp(err), c.error);
        EXPECT_EQ(slurp(path("out.wav")), "old");
        EXPECT_EQ(hidden(dir_), std::set<std::string>{});
    }
}

// A signal that comes while the sound and the picture take their names
// (here: as soon as the first has its name) either ends the render, which
// then leaves both old files, or comes too late to, and the render succeeds
// with both new ones: the exit status always tells which.
TEST_F(RenderOutput, ASignalDuringTheCommitLeavesBothOldFilesOrEndsInSuccess) {
    const fs::path p = write("p.mote", kStereo);
    const fs::path sound = path("out.wav"), picture = path("out.png");
    int rounds[2] = {0, 0};  // ended by the signal, succeeded
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        write("out.wav", "old sound");
        write("out.png", "old picture");
        const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        ASSERT_GE(watch, 0);
        ASSERT_GE(::inotify_add_watch(watch, dir_.c_str(), IN_MOVED_TO), 0);
        Guarded g({MOTE_BIN_DIR "/mote", "render", p.string(), "-o", sound.string(), "--plot", picture.string(), "-q"});
        // Waits for either target to take a new file, the program watched all along.
        bool renamed = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!renamed && !g.ended() && std::chrono::steady_clock::now() < deadline) {
            pollfd pf{watch, POLLIN, 0};
            if (::poll(&pf, 1, 10) <= 0) continue;
            alignas(inotify_event) char buf[4096];
            for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;) {
                for (ssize_t at = 0; at < n;) {
                    const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                    const std::string name = e->len ? e->name : "";
                    renamed = renamed || name == "out.wav" || name == "out.png";
                    at += ssize_t(sizeof(inotify_event) + e->len);
                }
            }
        }
        ::close(watch);
        ASSERT_TRUE(renamed) << "no target was renamed";
        ::kill(g.pid(), SIGINT);
        Ended r = g.finish();
        const std::string s = slurp(sound), q = slurp(picture);
        if (r.status == 128 + SIGINT) {
            ++rounds[0];
            EXPECT_EQ(s, "old sound");
            EXPECT_EQ(q, "old picture");
        } else {
            ++rounds[1];
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(s.substr(0, 4), "RIFF");
            EXPECT_EQ(q.substr(1, 3), "PNG");
        }
        EXPECT_EQ(hidden(dir_), std::set<std::string>{});
    }
    std::printf("ended by the signal %d times, succeeded %d times\n", rounds[0], rounds[1]);
}

// ---- the header -------------------------------------------------------------------------

uint32_t le32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | uint8_t(s[at + size_t(i)]);
    return v;
}
uint64_t le64(const std::string& s, size_t at) { return uint64_t(le32(s, at)) | uint64_t(le32(s, at + 4)) << 32; }

// Near 4 GiB of float samples: just below, RIFF sizes that fit; just above,
// RF64 with its 64-bit sizes. Only the header is read: the render fails
// when the pipe is closed after it.
TEST_F(RenderOutput, AWavPast4GiBIsWrittenAsRf64) {
    // 64 channels of 32-bit floats: 256 bytes a frame. A float WAV header is
    // 58 bytes: RIFF (12), fmt with cbSize (26), fact (12), data (8); the RIFF
    // size counts all but the first 8, so 50 bytes plus the samples must fit in 32 bits.
    const uint64_t most = (0xffffffffull - 50) / 256;
    struct Case {
        uint64_t frames;
        bool rf64;
    };
    for (const Case& c : {Case{most, false}, Case{most + 1, true}}) {
        SCOPED_TRACE(c.frames);
        const fs::path p = write("big.mote", "samplerate 1000\nduration " + std::to_string(c.frames) +
                                                 "\nobject a sig~ 0.5\nout 64 a 0\n");
        Child child(mk({"render", p.string(), "-o", "-", "-q"}));
        const std::string head = child.bytes(100);
        child.close_output();
        Ended r = child.finish();
        EXPECT_EQ(r.status, 1) << r.err;
        ASSERT_GE(head.size(), 100u);
        const uint64_t data = c.frames * 256;
        if (!c.rf64) {
            EXPECT_EQ(head.substr(0, 4), "RIFF");
            EXPECT_EQ(le32(head, 4), 50 + data);
            EXPECT_EQ(head.substr(50, 4), "data");
            EXPECT_EQ(le32(head, 54), data);
        } else {
            EXPECT_EQ(head.substr(0, 4), "RF64");
            EXPECT_EQ(le32(head, 4), 0xffffffffu);
            EXPECT_EQ(head.substr(12, 4), "ds64");
            EXPECT_EQ(le64(head, 20), 36 + 50 + data);  // the RIFF size, with ds64's own 36 bytes
            EXPECT_EQ(le64(head, 28), data);
            EXPECT_EQ(le64(head, 36), c.frames);
            EXPECT_EQ(head.substr(86, 4), "data");
            EXPECT_EQ(le32(head, 90), 0xffffffffu);
        }
    }
}

// sox reads every WAV mote writes without a warning; so does libsndfile.
TEST_F(RenderOutput, SoxReadsTheFilesWithoutAWarning) {
    struct Case {
        const char* outs;
        int channels;
        const char* bits;  // --bits, or none
        const char* encoding;
    };
    const Case cases[] = {
        {"out 1 a 0\n", 1, nullptr, "32-bit Floating Point PCM"},
        {"out 1 a 0\nout 2 a 0\n", 2, nullptr, "32-bit Floating Point PCM"},
        {"out 3 a 0\n", 3, nullptr, "32-bit Floating Point PCM"},
        {"out 1 a 0\nout 2 a 0\n", 2, "16", "16-bit Signed Integer PCM"},
        {"out 2 a 0\n", 2, "24", "24-bit Signed Integer PCM"},  // WAVE_FORMAT_EXTENSIBLE
        {"out 1 a 0\n", 1, "24", "24-bit Signed Integer PCM"},  // an odd data chunk and its pad byte
        {"out 6 a 0\n", 6, "16", "16-bit Signed Integer PCM"},
        {"out 1 a 0\n", 1, "32", "32-bit Signed Integer PCM"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.outs) + (c.bits ? c.bits : ""));
        const fs::path p =
            write("p.mote", std::string("samplerate 8000\nduration 100.125\nobject a sig~ 0.25\n") + c.outs);
        std::vector<std::string> args{"render", p.string(), "-o", path("x.wav").string(), "-q"};
        if (c.bits) args.insert(args.end(), {"--bits", c.bits, "--no-dither"});
        Ended r = run(mk(args));
        ASSERT_EQ(r.status, 0) << r.err;
        motetest::Outcome info = motetest::run_program("sox", {"--i", path("x.wav").string()});
        ASSERT_EQ(info.status, 0) << "sox --i failed: " << info.err;
        EXPECT_EQ(info.err, "");
        EXPECT_TRUE(contains(info.out, "Channels       : " + std::to_string(c.channels))) << info.out;
        EXPECT_TRUE(contains(info.out, "Sample Rate    : 8000")) << info.out;
        EXPECT_TRUE(contains(info.out, std::string("Sample Encoding: ") + c.encoding)) << info.out;
        motetest::Outcome soxi = motetest::run_program("soxi", {"-s", path("x.wav").string()});
        EXPECT_EQ(soxi.status, 0);
        EXPECT_EQ(soxi.err, "");
        EXPECT_EQ(soxi.out, "801\n");
        Sound s = read_sound(path("x.wav"));
        ASSERT_TRUE(s.ok);
        EXPECT_EQ(s.channels, c.channels);
        EXPECT_EQ(s.frames, 801);
        EXPECT_EQ(s.at(800, c.channels - 1), 0.25f);
    }
}

}  // namespace
