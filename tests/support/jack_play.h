// What the tests of `mote play` share: a program run in the background, a
// JACK server of its own on the dummy driver (real time without a sound
// card), and a JACK client that listens to what reaches its playback port.
// Every wait has a deadline that fails the test.
#pragma once

#include <fcntl.h>
#include <jack/jack.h>
#include <signal.h>
#include <sys/prctl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mote_cli.h"

namespace motetest {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A program started in the background, its output going to files.
class Background {
public:
    // Standard input from `in` (empty: /dev/null).
    // With `endsWithTest`, it gets SIGTERM when the test process ends, however
    // that ends (a crash, ctest's time limit), rather than live on.
    Background(const std::string& exe, std::vector<std::string> args, const std::vector<std::string>& env,
               const fs::path& out, const fs::path& err, const fs::path& in = {}, bool endsWithTest = false)
        : out_(out), err_(err) {
        args.insert(args.begin(), exe);
        std::vector<char*> argv = pointers(args);
        std::vector<std::string> envStore = motetest::environment(env);
        std::vector<char*> envp = pointers(envStore);
        if (endsWithTest) {
            spawn_ending_with_test(argv, envp, in);
            return;
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, in.empty() ? "/dev/null" : in.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Background() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            int ws = 0;
            ::waitpid(pid_, &ws, 0);
        }
    }
    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // Whether standard output holds `text` within `seconds` (false too when the program ends first).
    bool wait_for_output(const std::string& text, double seconds) { return wait_for(out_, text, seconds); }
    // The same on standard error.
    bool wait_for_error(const std::string& text, double seconds) { return wait_for(err_, text, seconds); }
    std::string out() const { return motetest::slurp(out_); }
    std::string err() const { return motetest::slurp(err_); }
    // The exit status (128 + the signal), or nothing when it still runs after `seconds`.
    std::optional<int> wait_exit(double seconds) {
        const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
        while (!ended() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return status_;
    }

private:
    // fork and exec, with only async-signal-safe calls between them.
    void spawn_ending_with_test(std::vector<char*>& argv, std::vector<char*>& envp, const fs::path& in) {
        const pid_t parent = ::getpid();
        const std::string inPath = in.empty() ? "/dev/null" : in.string();
        pid_ = ::fork();
        if (pid_ != 0) return;  // the test, or -1 when no child was made
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(127);  // the test ended already
        const int fd0 = ::open(inPath.c_str(), O_RDONLY);
        const int fd1 = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int fd2 = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd0 < 0 || fd1 < 0 || fd2 < 0 || ::dup2(fd0, 0) < 0 || ::dup2(fd1, 1) < 0 || ::dup2(fd2, 2) < 0) ::_exit(127);
        ::execvpe(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    bool wait_for(const fs::path& file, const std::string& text, double seconds) {
        const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
        while (Clock::now() < deadline) {
            if (motetest::slurp(file).find(text) != std::string::npos) return true;
            if (ended()) return motetest::slurp(file).find(text) != std::string::npos;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    bool ended() {
        if (status_ || pid_ <= 0) return true;
        int ws = 0;
        const pid_t r = ::waitpid(pid_, &ws, WNOHANG);
        if (r == pid_) status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
        else if (r < 0 && errno != EINTR)
            status_ = -1;
        return bool(status_);
    }

    fs::path out_, err_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// A JACK server with the dummy driver, under a name of its own, for as long
// as this lives (and not longer than the test process). Its monitor ports
// carry what reaches its playback ports. A client's calls wait up to 30 s
// for it (500 ms by default, which a loaded machine can miss: then PortAudio
// lists no JACK device at all). It runs asynchronously, as JACK does by
// default: a period whose clients have not finished is written again or left
// out (a listener then counts frames that were never played, or misses some),
// which it says ("Process error", incomplete_periods), and the tests that
// count frames only report them after one of those, an underrun or an xrun. (Run synchronously, -S, each period would wait for every client, but
// one that dies mid-period holds the server for good.)
//
// JACK keeps the servers of a user in a table of 8 (/dev/shm/jack-shm-
// registry), and one that was killed keeps its place there for good: a
// server that finds the table full ("Too many servers already active") is
// started again until `ready`'s deadline, since the servers of other test
// runs end; at the deadline the test fails, saying so.
class DummyJack {
public:
    explicit DummyJack(const fs::path& dir)
        : dir_(dir), name_("mote_test_" + std::to_string(::getpid()) + "_" + std::to_string(++count_)) {
        start();
    }
    ~DummyJack() {
        stop();
        // A failed test shows what its server said, which goes with the scratch folder.
        if (::testing::Test::HasFailure() && server_->started())
            std::fprintf(stderr, "jackd -n %s said:\n%s%s", name_.c_str(), server_->out().c_str(), server_->err().c_str());
        // What the server leaves in the shared-memory folder under its name.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator("/dev/shm", ec)) {
            const std::string f = e.path().filename().string();
            if (f.find("_" + name_ + "_") != std::string::npos) fs::remove(e.path(), ec);
        }
    }
    // Whether the server is there within `seconds`: mote lists its device once
    // it is. When not, what jackd said goes to standard error.
    bool ready(double seconds) {
        const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
        while (Clock::now() < deadline) {
            if (!server_->started()) break;
            if (server_->wait_exit(0)) {
                if (server_->err().find("Too many servers already active") == std::string::npos) break;
                ++restarts_;
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                start();
                continue;
            }
            Outcome list = motetest::run_mote({"play", "--list-devices"}, options());
            if (list.status == 0 && list.out.find("JACK") != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        std::fprintf(stderr, "jackd -n %s (started %d times), not ready after %g s: %s%s\n", name_.c_str(), restarts_ + 1,
                     seconds, server_->started() ? "" : "it could not be started",
                     server_->started() ? (server_->out() + server_->err()).c_str() : "");
        if (server_->err().find("Too many servers already active") != std::string::npos)
            std::fprintf(stderr, "JACK's table of servers (/dev/shm/jack-shm-registry) is full: the servers of other runs, "
                                 "or places that killed servers keep\n");
        return false;
    }
    // Ends the server (SIGTERM, then SIGKILL after 60 s); false when it had to be killed.
    bool stop() {
        if (!server_->started() || stopped_) return true;
        stopped_ = true;
        if (server_->wait_exit(0)) return true;
        ::kill(server_->pid(), SIGTERM);
        if (server_->wait_exit(60)) return true;
        ::kill(server_->pid(), SIGKILL);
        server_->wait_exit(20);
        return false;
    }
    const std::string& name() const { return name_; }
    pid_t server_pid() const { return server_->pid(); }
    // The periods the server says it wrote before its clients had finished
    // them ("Process error"), so far: each may repeat or leave out frames.
    int incomplete_periods() const {
        const std::string said = server_->out() + server_->err();
        int n = 0;
        for (size_t at = said.find("Process error"); at != std::string::npos; at = said.find("Process error", at + 1)) ++n;
        return n;
    }
    // What mote needs to find this server and not start another, with a guard against a hang.
    RunOptions options(double guardSeconds = 60) const {
        RunOptions o;
        o.env = {"JACK_DEFAULT_SERVER=" + name_, "JACK_NO_START_SERVER=1"};
        o.guardSeconds = guardSeconds;
        return o;
    }

private:
    void start() {
        const std::string log = "jackd_" + name_ + "_" + std::to_string(restarts_);
        server_ = std::make_unique<Background>(
            "jackd", std::vector<std::string>{"-n", name_, "-r", "-t", "30000", "-d", "dummy", "-r", "44100", "-p", "2048", "-m"},
            std::vector<std::string>{"JACK_NO_AUDIO_RESERVATION=1"}, dir_ / (log + ".out"), dir_ / (log + ".err"), fs::path{},
            true);
    }

    static inline int count_ = 0;
    fs::path dir_;
    std::string name_;
    int restarts_ = 0;
    std::unique_ptr<Background> server_;
    bool stopped_ = false;
};

// A client of `server` named `name`: the server drops a new client that does
// not answer it within a few seconds (a test process a loaded machine holds
// up), so a refused open is tried again, four times in all.
inline jack_client_t* open_client(const std::string& server, const std::string& name, jack_options_t extra = JackNullOption) {
    for (int tries = 1;; ++tries) {
        jack_status_t status;
        jack_client_t* c = jack_client_open(name.c_str(), jack_options_t(JackNoStartServer | JackServerName | extra), &status,
                                            server.c_str());
        if (c || tries == 4) return c;
        std::this_thread::sleep_for(std::chrono::milliseconds(250 * tries));
    }
}

// A JACK client that counts the frames reaching the server's first playback
// port (through its monitor port) that are not silent, and the xruns.
class Listener {
public:
    explicit Listener(const std::string& server) {
        // Named for this process: JACK names a client's socket by the client's
        // name alone, so that two clients of one name collide even on two servers.
        client_ = open_client(server, "mote_test_listener_" + std::to_string(::getpid()));
        if (!client_) return;
        port_ = jack_port_register(client_, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        jack_set_process_callback(client_, &Listener::process, this);
        jack_set_xrun_callback(client_, &Listener::xrun, this);
        ok_ = port_ && jack_activate(client_) == 0 && jack_connect(client_, "system:monitor_1", jack_port_name(port_)) == 0;
    }
    ~Listener() {
        if (!client_) return;
        jack_deactivate(client_);
        jack_client_close(client_);
    }
    bool ok() const { return ok_; }
    int64_t sounding() const { return sounding_.load(); }
    int64_t frames() const { return frames_.load(); }
    int64_t xruns() const { return xruns_.load(); }
    // Whether `more` frames pass within `seconds`.
    bool wait_frames(int64_t more, double seconds) const {
        const int64_t until = frames() + more;
        const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
        while (frames() < until && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return frames() >= until;
    }

private:
    static int process(jack_nframes_t n, void* arg) {
        auto* self = static_cast<Listener*>(arg);
        const auto* in = static_cast<const float*>(jack_port_get_buffer(self->port_, n));
        int64_t sounding = 0;
        for (jack_nframes_t i = 0; i < n; ++i) sounding += in[i] != 0.f;
        self->sounding_.fetch_add(sounding);
        self->frames_.fetch_add(n);
        return 0;
    }
    static int xrun(void* arg) {
        static_cast<Listener*>(arg)->xruns_.fetch_add(1);
        return 0;
    }

    jack_client_t* client_ = nullptr;
    jack_port_t* port_ = nullptr;
    bool ok_ = false;
    std::atomic<int64_t> sounding_{0}, frames_{0}, xruns_{0};
};

// A JACK client `name` with one output port `out` that carries `value` in
// every frame: to PortAudio, an input device of one channel named `name`.
class ConstantSource {
public:
    ConstantSource(const std::string& server, const std::string& name, float value) : value_(value) {
        client_ = open_client(server, name, JackUseExactName);
        if (!client_) return;
        port_ = jack_port_register(client_, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        jack_set_process_callback(client_, &ConstantSource::process, this);
        ok_ = port_ && jack_activate(client_) == 0;
    }
    ~ConstantSource() {
        if (!client_) return;
        jack_deactivate(client_);
        jack_client_close(client_);
    }
    bool ok() const { return ok_; }

private:
    static int process(jack_nframes_t n, void* arg) {
        auto* self = static_cast<ConstantSource*>(arg);
        auto* out = static_cast<float*>(jack_port_get_buffer(self->port_, n));
        for (jack_nframes_t i = 0; i < n; ++i) out[i] = self->value_;
        return 0;
    }

    float value_;
    jack_client_t* client_ = nullptr;
    jack_port_t* port_ = nullptr;
    bool ok_ = false;
};

// The underruns in the summary line, which must be there.
inline std::optional<long long> underruns(const std::string& err) {
    std::smatch m;
    if (!std::regex_search(err, m, std::regex(R"(; (\d+) underruns?\n)"))) return std::nullopt;
    return std::stoll(m[1]);
}

}  // namespace motetest
