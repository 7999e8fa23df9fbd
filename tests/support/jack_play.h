// What the tests of `mote play` share: a program run in the background, a
// JACK server of its own on the dummy driver (real time without a sound
// card), and a JACK client that listens to what reaches its playback port.
// Every wait has a deadline that fails the test.
#pragma once

#include <fcntl.h>
#include <jack/jack.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "mote_cli.h"

namespace motetest {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A program started in the background, its output going to files.
class Background {
public:
    // Standard input from `in` (empty: /dev/null).
    Background(const std::string& exe, std::vector<std::string> args, const std::vector<std::string>& env,
               const fs::path& out, const fs::path& err, const fs::path& in = {})
        : out_(out), err_(err) {
        args.insert(args.begin(), exe);
        std::vector<char*> argv = pointers(args);
        std::vector<std::string> envStore = motetest::environment(env);
        std::vector<char*> envp = pointers(envStore);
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
// as this lives. Its monitor ports carry what reaches its playback ports. A
// client's calls wait up to 30 s for it (500 ms by default, which a loaded
// machine can miss: then PortAudio lists no JACK device at all).
class DummyJack {
public:
    explicit DummyJack(const fs::path& dir)
        : name_("mote_test_" + std::to_string(::getpid()) + "_" + std::to_string(++count_)),
          server_("jackd", {"-n", name_, "-r", "-t", "30000", "-d", "dummy", "-r", "44100", "-p", "2048", "-m"},
                  {"JACK_NO_AUDIO_RESERVATION=1"}, dir / ("jackd_" + name_ + ".out"), dir / ("jackd_" + name_ + ".err")) {}
    ~DummyJack() {
        stop();
        // What the server leaves in the shared-memory folder under its name.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator("/dev/shm", ec)) {
            const std::string f = e.path().filename().string();
            if (f.find("_" + name_ + "_") != std::string::npos) fs::remove(e.path(), ec);
        }
    }
    // Whether the server is there within `seconds`: mote lists its device once it is.
    bool ready(double seconds) {
        if (!server_.started()) return false;
        const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
        while (Clock::now() < deadline) {
            Outcome list = motetest::run_mote({"play", "--list-devices"}, options());
            if (list.status == 0 && list.out.find("JACK") != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return false;
    }
    // Ends the server (SIGTERM, then SIGKILL after 20 s); false when it had to be killed.
    bool stop() {
        if (!server_.started() || stopped_) return true;
        stopped_ = true;
        ::kill(server_.pid(), SIGTERM);
        if (server_.wait_exit(20)) return true;
        ::kill(server_.pid(), SIGKILL);
        server_.wait_exit(20);
        return false;
    }
    const std::string& name() const { return name_; }
    // What mote needs to find this server and not start another, with a guard against a hang.
    RunOptions options(double guardSeconds = 60) const {
        RunOptions o;
        o.env = {"JACK_DEFAULT_SERVER=" + name_, "JACK_NO_START_SERVER=1"};
        o.guardSeconds = guardSeconds;
        return o;
    }

private:
    static inline int count_ = 0;
    std::string name_;
    Background server_;
    bool stopped_ = false;
};

// A JACK client that counts the frames reaching the server's first playback
// port (through its monitor port) that are not silent, and the xruns.
class Listener {
public:
    explicit Listener(const std::string& server) {
        jack_status_t status;
        client_ = jack_client_open("mote_test_listener", jack_options_t(JackNoStartServer | JackServerName), &status,
                                   server.c_str());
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
        jack_status_t status;
        client_ = jack_client_open(name.c_str(), jack_options_t(JackNoStartServer | JackServerName | JackUseExactName),
                                   &status, server.c_str());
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
