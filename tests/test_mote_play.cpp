// `mote play` on a JACK server of its own with the dummy driver, which
// keeps real time without a sound card: the blocks run for as long as the
// patch lasts, the printed lines are those of `mote render` of the same
// patch, the sound stops at the duration's frame, and a server that goes
// away mid-play ends the play with a message. Every wait on jackd or on mote
// has a deadline that fails the test; underruns are reported, not asserted,
// since a loaded machine may cause them.
#include <fcntl.h>
#include <jack/jack.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "jack_play.h"
#include "mote_cli.h"

namespace {

namespace fs = std::filesystem;
using motetest::Outcome;
using motetest::RunOptions;
using motetest::Background;
using motetest::Clock;
using motetest::DummyJack;
using motetest::Listener;
using motetest::underruns;

class MotePlay : public motetest::ScratchTest {};

TEST_F(MotePlay, PlaysInRealTimeOnJacksDummyDriverAndPrintsWhatARenderPrints) {
    DummyJack jack(dir_);
    ASSERT_TRUE(jack.ready(60)) << "jackd (Debian: jackd2) did not come up within 60 s";

    // Two seconds: a tone, and bangs and ramp values printed as they happen.
    write("p.mote",
          "duration 2000\n"
          "object c cycle~ 440\nobject g *~ 0.1\nconnect c 0 g 0\nout 1 g 0\nout 2 g 0\n"
          "object m metro 250\nobject l line 0 100\nprint m 0\nprint l 0\nprint l 1\n"
          "at 0 m 0 1\nat 500 l 0 1 600\nat 1900 m 0 stop\n");
    const auto started = Clock::now();
    Outcome play = motetest::run_mote({"play", path("p.mote").string(), "--device", "system"}, jack.options());
    const double wall = std::chrono::duration<double>(Clock::now() - started).count();
    ASSERT_EQ(play.status, 0) << play.err;
    Outcome render = motetest::run_mote({"render", "-q", path("p.mote").string(), "-o", path("p.wav").string()},
                                        RunOptions{{}, {}, 60});
    ASSERT_EQ(render.status, 0) << render.err;

    EXPECT_EQ(play.lines(), render.lines());
    EXPECT_EQ(render.lines().size(), 16u);  // 8 bangs, 7 numbers and the ramp's end
    std::smatch m;
    ASSERT_TRUE(std::regex_search(play.err, m, std::regex(R"(played ([0-9.]+) s of audio \((\d+) blocks\) on .* in ([0-9.]+) s; (\d+) underruns?\n$)")))
        << play.err;
    EXPECT_EQ(m[1], "2.000") << "88200 frames at 44100 Hz";
    EXPECT_EQ(std::stoll(m[2]), 1379) << "2000 ms in blocks of 64 at 44100 Hz";
    std::cout << "underruns reported: " << m[4] << "\n";
    // Real time cannot be faster than the sound it plays.
    EXPECT_GE(wall, 1.9);
}

// Blocks of exactly 10 ms; events on the last block's start, inside it, at
// the duration and at the block's end; a metro whose clock falls inside it.
// Every event before the end is delivered, by play as by render (those after
// the last block's start once it is computed), one at the end never (and a
// render refuses one past it); the
// sound stops at the duration's frame, the last block cut.
TEST_F(MotePlay, PlaysAndPrintsUpToTheDurationAsARenderDoes) {
    DummyJack jack(dir_);
    ASSERT_TRUE(jack.ready(60)) << "jackd (Debian: jackd2) did not come up within 60 s";
    const std::string body =
        "samplerate 44100\nblocksize 441\n"
        "object a sig~ 0.5\nout 1 a 0\n"
        "object m metro 31\nobject l line 0\nprint m 0\nprint l 0\n"
        "at 0 m 0 1\n";
    // Events on and around the last block's bounds; a render refuses those
    // past the duration, so each case has those up to it (one at it included).
    const std::vector<std::pair<double, std::string>> events{
        {85, "at 85 l 0 1\n"}, {90, "at 90 l 0 2\n"}, {94.99, "at 94.99 l 0 3\n"}, {95, "at 95 l 0 4\n"}};
    struct Case {
        const char* duration;
        std::vector<std::string> lines;
        int64_t frames;  // ceil(duration x 44.1)
        const char* played;
    };
    const std::vector<Case> cases{
        // the last block starts at 90 and is cut at 95
        {"95",
         {"0 m 0 bang", "31 m 0 bang", "62 m 0 bang", "85 l 0 float 1.", "90 l 0 float 2.", "93 m 0 bang",
          "94.99 l 0 float 3."},
         4190, "played 0.095 s of audio (10 blocks)"},
        // the end on a block boundary: the last block starts at 80, the event at 90 is at the end
        {"90", {"0 m 0 bang", "31 m 0 bang", "62 m 0 bang", "85 l 0 float 1."}, 3969, "played 0.090 s of audio (9 blocks)"},
        {"50", {"0 m 0 bang", "31 m 0 bang"}, 2205, "played 0.050 s of audio (5 blocks)"},
        // nothing at all, as a render of no frames: not even the events at 0
        {"0", {}, 0, "played 0.000 s of audio (0 blocks)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("duration ") + c.duration);
        std::string patch = std::string("duration ") + c.duration + "\n" + body;
        for (const auto& [ms, line] : events)
            if (ms <= std::stod(c.duration)) patch += line;
        write("p.mote", patch);
        Outcome render = motetest::run_mote({"render", "-q", path("p.mote").string(), "-o", path("p.wav").string()},
                                            RunOptions{{}, {}, 60});
        ASSERT_EQ(render.status, 0) << render.err;
        EXPECT_EQ(render.lines(), c.lines);

        Listener listener(jack.name());
        ASSERT_TRUE(listener.ok()) << "cannot listen to system:monitor_1";
        const int incomplete = jack.incomplete_periods();
        Outcome play = motetest::run_mote({"play", path("p.mote").string(), "--device", "system"}, jack.options());
        ASSERT_EQ(play.status, 0) << play.err;
        EXPECT_EQ(play.lines(), c.lines);
        EXPECT_NE(play.err.find(c.played), std::string::npos) << play.err;
        // What the play sent has reached the server once three more periods have passed.
        ASSERT_TRUE(listener.wait_frames(3 * 2048, 30)) << "the server stopped running";
        const std::optional<long long> under = underruns(play.err);
        ASSERT_TRUE(under) << play.err;
        // A period the server wrote unfinished (a late client) repeats or leaves out frames, and
        // neither the play nor the listener need hear of it as an underrun or an xrun.
        const int unfinished = jack.incomplete_periods() - incomplete;
        if (*under == 0 && listener.xruns() == 0 && unfinished == 0)
            EXPECT_EQ(listener.sounding(), c.frames) << "frames that sounded";
        else
            std::cout << "duration " << c.duration << ": " << *under << " underruns, " << listener.xruns() << " xruns and "
                      << unfinished << " periods written unfinished, so the " << listener.sounding()
                      << " frames that sounded (of " << c.frames << ") are only reported\n";
    }
}

// The server ends while mote plays: mote says so and ends with status 1,
// its lines those of the play up to there.
TEST_F(MotePlay, EndsWithAMessageWhenTheServerGoesAway) {
    DummyJack jack(dir_);
    ASSERT_TRUE(jack.ready(60)) << "jackd (Debian: jackd2) did not come up within 60 s";
    write("long.mote", "duration 600000\nobject a sig~ 0.5\nout 1 a 0\nobject m metro 100\nprint m 0\nat 0 m 0 1\n");
    Background mote(MOTE_BIN_DIR "/mote", {"play", path("long.mote").string(), "--device", "system"}, jack.options().env,
                    path("out.txt"), path("err.txt"));
    ASSERT_TRUE(mote.started());
    // The audio has run for half a second (of logical time) when its bang is printed.
    ASSERT_TRUE(mote.wait_for_output("500 m 0 bang\n", 60)) << motetest::slurp(path("err.txt"));
    EXPECT_TRUE(jack.stop()) << "jackd had to be killed";
    // A guard, not a measure: mote ends about a second after the server.
    const std::optional<int> status = mote.wait_exit(30);
    ASSERT_TRUE(status) << "mote still plays 30 s after the server ended";
    EXPECT_EQ(*status, 1);
    const std::string err = motetest::slurp(path("err.txt"));
    EXPECT_TRUE(std::regex_search(err, std::regex(R"(mote play: system went away after [0-9.]+ s of audio \(its audio server ended or the device was lost\)\n$)")))
        << err;
    EXPECT_TRUE(underruns(err)) << "the summary line comes first:\n" << err;
    Outcome out;
    out.out = motetest::slurp(path("out.txt"));
    const std::vector<std::string> lines = out.lines();
    ASSERT_GE(lines.size(), 6u);
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], std::to_string(i * 100) + " m 0 bang");
}

// PortAudio leaves JACK out without a word when its client's open fails,
// as it does when a loaded machine's server does not hear the new client in
// time. With a JACK server there, mote starts PortAudio again until it has
// JACK (here the first opens are refused, by a library preloaded for the
// test), and says so when it never gets it.
TEST_F(MotePlay, TriesJackAgainWhenPortAudiosClientMissesARunningServer) {
    DummyJack jack(dir_);
    ASSERT_TRUE(jack.ready(60)) << "jackd (Debian: jackd2) did not come up within 60 s";
    struct Case {
        const char* refused;
        bool listed;
    };
    for (const Case c : {Case{"1", true}, Case{"3", true}, Case{"4", false}, Case{"100", false}}) {
        SCOPED_TRACE(std::string("opens refused: ") + c.refused);
        RunOptions o = jack.options();
        o.env.push_back(std::string("LD_PRELOAD=") + MOTE_TEST_JACK_REFUSE_LIB);
        o.env.push_back(std::string("MOTE_TEST_JACK_REFUSE=") + c.refused);
        o.env.push_back("ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0");
        Outcome list = motetest::run_mote({"play", "--list-devices"}, o);
        ASSERT_EQ(list.status, 0) << list.err;
        const std::string missed =
            "mote play: a JACK server is running, but PortAudio's client could not connect to it in 4 tries: its "
            "devices are left out\n";
        if (c.listed) {
            EXPECT_NE(list.out.find("system (JACK Audio Connection Kit"), std::string::npos) << list.out << list.err;
            EXPECT_EQ(list.err.find(missed), std::string::npos) << list.err;
        } else {
            EXPECT_EQ(list.out.find("JACK"), std::string::npos) << list.out;
            EXPECT_NE(list.err.find(missed), std::string::npos) << list.err;
        }
    }
    // Without a server nothing is tried again, and nothing is said.
    Outcome none = motetest::run_mote({"play", "--list-devices"},
                                      RunOptions{{}, {"JACK_DEFAULT_SERVER=" + jack.name() + "_none", "JACK_NO_START_SERVER=1"}, 60});
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(none.err.find("JACK server"), std::string::npos) << none.err;
}

// A test process that is killed (a crash, ctest's time limit) takes its
// JACK server with it: a server left running would hold one of the 8 places
// in JACK's table of servers for good. Here a child process starts one and
// kills itself; the server must end (a zombie counts as ended).
TEST_F(MotePlay, TheServerOfAKilledTestEndsWithIt) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(fds[0]);
        DummyJack jack(dir_);
        const pid_t server = jack.ready(60) ? jack.server_pid() : -1;
        if (::write(fds[1], &server, sizeof server) != sizeof server) ::_exit(1);
        ::raise(SIGKILL);
    }
    ::close(fds[1]);
    pid_t server = -1;
    pollfd pfd{fds[0], POLLIN, 0};
    const bool told = ::poll(&pfd, 1, 120000) == 1 && ::read(fds[0], &server, sizeof server) == sizeof server;
    ::close(fds[0]);
    int ws = 0;
    ::waitpid(child, &ws, 0);  // it has written, or the poll's guard passed: it ends now or was killed
    ASSERT_TRUE(told) << "the child said nothing within 120 s";
    ASSERT_GT(server, 0) << "the child's jackd did not come up";
    auto running = [](pid_t p) {
        const std::string stat = motetest::slurp("/proc/" + std::to_string(p) + "/stat");
        const size_t paren = stat.rfind(')');
        return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
    };
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (running(server) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const bool stillRunning = running(server);
    if (stillRunning) ::kill(server, SIGTERM);  // the test's own leftover
    EXPECT_FALSE(stillRunning) << "jackd " << server << " outlived its test by 60 s";
    // What the child's DummyJack would have taken away (its name holds the child's pid).
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/dev/shm", ec))
        if (e.path().filename().string().find("_mote_test_" + std::to_string(child) + "_") != std::string::npos)
            fs::remove(e.path(), ec);
}

TEST_F(MotePlay, MisuseAndABadDeviceSayWhy) {
    write("p.mote", "duration 100\nobject a sig~ 0\nout 1 a 0\n");
    const std::string p = path("p.mote").string();
    const RunOptions noServer{{}, {"JACK_NO_START_SERVER=1"}, 60};
    struct Misuse {
        std::vector<std::string> args;
        std::string says;
    };
    const std::vector<Misuse> misuses{
        {{"play"}, "a patch is needed"},
        {{"play", p, "--duration", "nan"}, "the duration must be a number of ms, 0 or more: nan"},
        {{"play", p, "--duration", "inf"}, "the duration must be a number of ms, 0 or more: inf"},
        {{"play", p, "--duration", "-1"}, "the duration must be a number of ms, 0 or more: -1"},
        {{"play", p, "--duration", "0x10"}, "the duration must be a number of ms, 0 or more: 0x10"},
        {{"play", p, "--duration", "1e300"}, "mote play: --duration 1e+300 is too long"},
        {{"play", p, "--duration", "100", "--forever"}, "--duration excludes --forever"},
        {{"play", p, "--forever", "--duration", "100"}, "--duration excludes --forever"},
        {{"play", p, "--record", "/dev/null"}, "mote play: --record /dev/null is not a plain file"},
        {{"play", p, "--record", p + ".nosuch"}, "mote play: --record " + p + ".nosuch needs the extension of a format mote writes (wav, "},
    };
    for (const Misuse& m : misuses) {
        SCOPED_TRACE(m.args.back());
        Outcome o = motetest::run_mote(m.args, noServer);
        EXPECT_EQ(o.status, 2);
        EXPECT_NE(o.err.find(m.says), std::string::npos) << o.err;
        EXPECT_EQ(o.out, "");
    }
    Outcome bad = motetest::run_mote({"play", p, "--device", "no such device at all"}, noServer);
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("mote play: no output device named like no such device at all"), std::string::npos) << bad.err;
    write("bad.mote", "object x nosuch~\n");
    Outcome patch = motetest::run_mote({"play", path("bad.mote").string()}, noServer);
    EXPECT_EQ(patch.status, 1);
    EXPECT_NE(patch.err.find("bad.mote:1: "), std::string::npos) << patch.err;
}

// A patch whose every instant runs to the host's bound of messages, so that
// the messages lag ever further behind the audio: Ctrl-C and SIGTERM still
// end the play at once. The guard is against a play that never ends.
TEST_F(MotePlay, ASignalEndsAPlayWhateverThePatchDoes) {
    DummyJack jack(dir_);
    ASSERT_TRUE(jack.ready(60)) << "jackd (Debian: jackd2) did not come up within 60 s";
    const RunOptions opts = jack.options();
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

// `--record FILE` keeps what the chain gave the device: a play to its end
// gives the render's samples, and one cut by SIGINT a complete file of whole
// blocks that is the render's up to the cut. The chain's samples do not
// depend on the device's timing; only a ring that overflowed (reported on
// standard error) may leave blocks out, and then the samples are reported,
// not compared.
TEST_F(MotePlay, RecordsWhatItPlaysCompleteUpToACut) {
    DummyJack jack(dir_);
    ASSERT_TRUE(jack.ready(60)) << "jackd (Debian: jackd2) did not come up within 60 s";
    // Noise and a tone: no two blocks alike. The metro's lines say how far the play has gone.
    const std::string body =
        "object c cycle~ 440\nobject n noise~\nobject g *~ 0.1\nconnect c 0 g 0\nconnect n 0 g 0\n"
        "out 1 g 0\nout 2 c 0\nobject m metro 500\nprint m 0\nat 0 m 0 1\n";
    write("p.mote", "duration 1500\n" + body);
    Outcome render = motetest::run_mote({"render", "-q", path("p.mote").string(), "-o", path("r.wav").string()},
                                        RunOptions{{}, {}, 60});
    ASSERT_EQ(render.status, 0) << render.err;
    const motetest::Sound expected = motetest::read_sound(path("r.wav"));
    ASSERT_EQ(expected.frames, 66150);

    auto lost_blocks = [](const std::string& err) { return err.find("lost ") != std::string::npos; };
    auto same_prefix = [](const motetest::Sound& got, const motetest::Sound& want) {
        ASSERT_EQ(got.channels, 2);
        ASSERT_LE(got.frames, want.frames);
        for (int c = 0; c < 2; ++c)
            for (int64_t i = 0; i < got.frames; ++i)
                ASSERT_EQ(got.at(i, c), want.at(i, c)) << "frame " << i << " channel " << c;
    };
    // Nothing left under a hidden name.
    auto hidden_files = [this] {
        int n = 0;
        for (const auto& e : fs::directory_iterator(dir_)) n += e.path().filename().string()[0] == '.';
        return n;
    };
    {
        SCOPED_TRACE("to the end");
        Outcome play = motetest::run_mote(
            {"play", path("p.mote").string(), "--device", "system", "--record", path("whole.wav").string()}, jack.options());
        ASSERT_EQ(play.status, 0) << play.err;
        const motetest::Sound got = motetest::read_sound(path("whole.wav"));
        EXPECT_EQ(got.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
        EXPECT_EQ(got.frames, expected.frames);
        if (lost_blocks(play.err)) std::cout << "not compared: " << play.err;
        else
            same_prefix(got, expected);
    }
    // Cut by SIGINT: mote's own WAV writer (its header rewritten) and libsndfile's FLAC (24 bits).
    write("long.mote", "duration 60000\n" + body);
    for (const std::string ext : {".wav", ".flac"}) {
        SCOPED_TRACE("cut by SIGINT, " + ext);
        RunOptions run = jack.options();
        run.signal = SIGINT;
        run.signalWhen = "500 m 0 bang";
        Outcome play = motetest::run_mote(
            {"play", path("long.mote").string(), "--device", "system", "--record", path("cut" + ext).string()}, run);
        ASSERT_EQ(play.status, 0) << play.err;
        ASSERT_GE(play.secondsAfterSignal, 0) << play.err;
        const motetest::Sound got = motetest::read_sound(path("cut" + ext));
        // At least the blocks before the line at 500 ms, in whole blocks, and far fewer than the minute.
        EXPECT_GE(got.frames, 22050 - 64);
        EXPECT_LT(got.frames, 44100 * 59);
        EXPECT_EQ(got.frames % 64, 0);
        EXPECT_EQ(hidden_files(), 0);
        if (ext == ".wav") {
            // The header's sizes (RIFF's and the data chunk's) are those of the samples there.
            const std::string bytes = motetest::slurp(path("cut.wav"));
            auto u32 = [&bytes](size_t at) {
                uint32_t v = 0;
                for (int b = 3; b >= 0; --b) v = (v << 8) | uint8_t(bytes[at + size_t(b)]);
                return v;
            };
            const size_t data = bytes.find("data");
            ASSERT_NE(data, std::string::npos);
            EXPECT_EQ(u32(4) + 8u, bytes.size());
            EXPECT_EQ(u32(data + 4), uint64_t(got.frames) * 8);
            EXPECT_EQ(bytes.size(), data + 8 + uint64_t(got.frames) * 8);
        }
        // Compared with the render of the same patch in the same format.
        Outcome again = motetest::run_mote({"render", "-q", path("long.mote").string(), "-o", path("long" + ext).string()},
                                           RunOptions{{}, {}, 120});
        ASSERT_EQ(again.status, 0) << again.err;
        if (lost_blocks(play.err)) std::cout << "not compared: " << play.err;
        else
            same_prefix(got, motetest::read_sound(path("long" + ext)));
    }
}

// adc~ opens the device's inputs beside its outputs: the dummy driver's
// capture ports are silent, so the recording is the render's without --input.
TEST_F(MotePlay, AdcTakesTheDevicesInputs) {
    DummyJack jack(dir_);
    ASSERT_TRUE(jack.ready(60)) << "jackd (Debian: jackd2) did not come up within 60 s";
    write("p.mote", "duration 500\nobject a adc~ 1 2 3\nobject c cycle~ 440\nobject g *~ 0.1\nconnect c 0 g 0\n"
                    "connect a 0 g 0\nout 1 g 0\nout 2 a 1\n");
    Outcome play = motetest::run_mote(
        {"play", path("p.mote").string(), "--device", "system", "--record", path("p.wav").string()}, jack.options());
    ASSERT_EQ(play.status, 0) << play.err;
    EXPECT_EQ(play.err.find("no input channels"), std::string::npos) << play.err;
    Outcome render = motetest::run_mote({"render", "-q", path("p.mote").string(), "-o", path("r.wav").string()},
                                        RunOptions{{}, {}, 60});
    ASSERT_EQ(render.status, 0) << render.err;
    if (play.err.find("lost ") != std::string::npos) {
        std::cout << "not compared: " << play.err;
        return;
    }
    EXPECT_EQ(motetest::slurp(path("p.wav")), motetest::slurp(path("r.wav")));
    EXPECT_FALSE(motetest::slurp(path("p.wav")).empty());
}

// The inputs are chosen apart from the outputs: by default the output
// device's own (the dummy driver's capture ports, silent), with
// --input-device another device by part of its name or its number in
// --list-devices (here a client whose port carries 0.25 in every frame);
// a device that is not there stops the play before it starts.
TEST_F(MotePlay, InputDeviceIsChosenApartFromTheOutputs) {
    DummyJack jack(dir_);
    ASSERT_TRUE(jack.ready(60)) << "jackd (Debian: jackd2) did not come up within 60 s";
    motetest::ConstantSource source(jack.name(), "mote_test_const", 0.25f);
    ASSERT_TRUE(source.ok()) << "cannot open a JACK client";
    Outcome list = motetest::run_mote({"play", "--list-devices"}, jack.options());
    ASSERT_EQ(list.status, 0) << list.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(list.out, m, std::regex(R"((^|\n)(\d+): mote_test_const \(JACK Audio Connection Kit, 1 input channel, 0 output channels, 44100 Hz\)\n)")))
        << list.out;
    const std::string number = m[2];
    EXPECT_TRUE(std::regex_search(list.out, std::regex(R"((^|\n)\d+: system \(JACK Audio Connection Kit, [1-9]\d* input channels, 2 output channels, 44100 Hz\)  \[default output\]  \[default input\]\n)")))
        << list.out;

    write("p.mote", "duration 500\nobject a adc~ 1\nout 1 a 0\n");
    struct Case {
        std::vector<std::string> options;
        bool hearsSource;
    };
    const std::vector<Case> cases{{{}, false}, {{"--input-device", "test_const"}, true}, {{"--input-device", number}, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options.empty() ? "default" : c.options[1]);
        std::vector<std::string> args{"play", path("p.mote").string(), "--device", "system", "--record", path("in.wav").string()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        Outcome play = motetest::run_mote(args, jack.options());
        ASSERT_EQ(play.status, 0) << play.err;
        EXPECT_EQ(play.err.find("adc~ takes the input of mote_test_const") != std::string::npos, c.hearsSource) << play.err;
        const motetest::Sound got = motetest::read_sound(path("in.wav"));
        ASSERT_EQ(got.frames, 22050);
        // Each frame is the source's or, before its port is connected, silence; the last one is the source's.
        int64_t other = 0;
        for (int64_t f = 0; f < got.frames; ++f) other += got.at(f, 0) != 0.f && got.at(f, 0) != 0.25f;
        EXPECT_EQ(other, 0);
        EXPECT_EQ(got.at(got.frames - 1, 0), c.hearsSource ? 0.25f : 0.f);
    }

    struct Bad {
        std::string device;
        std::string says;
    };
    const std::vector<Bad> bads{{"no such input", "mote play: no input device named like no such input (see --list-devices)\n"},
                                {"99", "mote play: no input device 99 (see --list-devices)\n"}};
    for (const Bad& b : bads) {
        SCOPED_TRACE(b.device);
        Outcome play = motetest::run_mote({"play", path("p.mote").string(), "--device", "system", "--input-device", b.device,
                                           "--record", path("bad.wav").string()},
                                          jack.options());
        EXPECT_EQ(play.status, 1);
        EXPECT_EQ(play.err, b.says);
        EXPECT_FALSE(fs::exists(path("bad.wav")));
    }
}

}  // namespace
