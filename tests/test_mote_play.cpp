// `mote play` on a JACK server of its own with the dummy driver, which
// keeps real time without a sound card: the blocks run for as long as the
// patch lasts, no underrun is reported, and the printed lines are those of
// `mote render` of the same patch.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "mote_cli.h"

namespace {

using motetest::Outcome;
using motetest::RunOptions;

// A JACK server with the dummy driver, under a name of its own, for as long as this lives.
class DummyJack {
public:
    DummyJack() : name_("mote_test_" + std::to_string(::getpid())) {
        std::vector<std::string> args{"jackd", "-n", name_, "-r", "-d", "dummy", "-r", "44100", "-p", "2048"};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> envStore = motetest::environment({"JACK_NO_AUDIO_RESERVATION=1"});
        std::vector<char*> envp;
        for (std::string& e : envStore) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid_, "jackd", &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~DummyJack() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int ws = 0;
        ::waitpid(pid_, &ws, 0);
    }
    bool started() const { return pid_ > 0; }
    // What a client needs to find this server and not start another.
    std::vector<std::string> env() const { return {"JACK_DEFAULT_SERVER=" + name_, "JACK_NO_START_SERVER=1"}; }

private:
    std::string name_;
    pid_t pid_ = -1;
};

class MotePlay : public motetest::ScratchTest {};

TEST_F(MotePlay, PlaysInRealTimeOnJacksDummyDriverAndPrintsWhatARenderPrints) {
    DummyJack jack;
    ASSERT_TRUE(jack.started()) << "jackd (Debian: jackd2) is needed";
    RunOptions opts;
    opts.env = jack.env();
    // The server takes a moment to come up: its device is listed once it is there.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string devices;
    while (std::chrono::steady_clock::now() < deadline) {
        Outcome list = motetest::run_mote({"play", "--list-devices"}, opts);
        devices = list.out;
        if (list.status == 0 && devices.find("JACK") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_NE(devices.find("JACK"), std::string::npos) << "no JACK device listed:\n" << devices;

    // Two seconds: a tone, and bangs and ramp values printed as they happen.
    write("p.mote",
          "duration 2000\n"
          "object c cycle~ 440\nobject g *~ 0.1\nconnect c 0 g 0\nout 1 g 0\nout 2 g 0\n"
          "object m metro 250\nobject l line 0 100\nprint m 0\nprint l 0\nprint l 1\n"
          "at 0 m 0 1\nat 500 l 0 1 600\nat 1900 m 0 stop\n");
    const auto started = std::chrono::steady_clock::now();
    Outcome play = motetest::run_mote({"play", path("p.mote").string(), "--device", "system"}, opts);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_EQ(play.status, 0) << play.err;
    Outcome render = motetest::run_mote({"render", "-q", path("p.mote").string(), "-o", path("p.wav").string()});
    ASSERT_EQ(render.status, 0) << render.err;

    EXPECT_EQ(play.lines(), render.lines());
    EXPECT_EQ(render.lines().size(), 16u);  // 8 bangs, 7 numbers and the ramp's end
    std::smatch m;
    ASSERT_TRUE(std::regex_search(play.err, m, std::regex(R"(played ([0-9.]+) s of audio \((\d+) blocks\) on .* in ([0-9.]+) s; (\d+) underruns?\n$)")))
        << play.err;
    EXPECT_EQ(std::stoll(m[2]), 1379) << "2000 ms in blocks of 64 at 44100 Hz";
    EXPECT_EQ(m[4], "0") << "underruns";
    // Real time cannot be faster than the sound it plays.
    EXPECT_GE(wall, 1.9);
}

TEST_F(MotePlay, MisuseAndABadDeviceSayWhy) {
    write("p.mote", "duration 100\nobject a sig~ 0\nout 1 a 0\n");
    Outcome none = motetest::run_mote({"play"});
    EXPECT_EQ(none.status, 2);
    Outcome bad = motetest::run_mote({"play", path("p.mote").string(), "--device", "no such device at all"},
                                     RunOptions{{}, {"JACK_NO_START_SERVER=1"}});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("mote play: no output device named like no such device at all"), std::string::npos) << bad.err;
    write("bad.mote", "object x nosuch~\n");
    Outcome patch = motetest::run_mote({"play", path("bad.mote").string()});
    EXPECT_EQ(patch.status, 1);
    EXPECT_NE(patch.err.find("bad.mote:1: "), std::string::npos) << patch.err;
}

// A patch whose every instant runs to the host's bound of messages, so that
// the messages lag ever further behind the audio: Ctrl-C and SIGTERM still
// end the play at once. The guard is against a play that never ends.
TEST_F(MotePlay, ASignalEndsAPlayWhateverThePatchDoes) {
    DummyJack jack;
    ASSERT_TRUE(jack.started()) << "jackd (Debian: jackd2) is needed";
    RunOptions opts;
    opts.env = jack.env();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (bool listed = false; !listed && std::chrono::steady_clock::now() < deadline;) {
        Outcome list = motetest::run_mote({"play", "--list-devices"}, opts);
        listed = list.status == 0 && list.out.find("JACK") != std::string::npos;
        if (!listed) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    write("p.mote",
          "duration 60000\nobject m metro 1\nobject a Kstash 1 2\nobject b Kstash 3\n"
          "connect m 0 a 0\nconnect a 0 b 0\nconnect b 0 a 0\nconnect a 0 a 0\n"
          "object z sig~\nout 1 z 0\nout 2 z 0\nat 0 m 0 bang\n");
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        RunOptions run = opts;
        run.guardSeconds = 60;
        run.signal = sig;
        run.signalWhen = "error: ";  // the patch is running away
        Outcome play = motetest::run_mote({"play", path("p.mote").string(), "--device", "system"}, run);
        EXPECT_NE(play.status, 128 + SIGKILL) << "still playing when the guard ran out";
        EXPECT_GE(play.secondsAfterSignal, 0) << play.err;
        EXPECT_NE(play.err.find("played "), std::string::npos) << play.err;
    }
}

}  // namespace
