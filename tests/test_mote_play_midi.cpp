// `mote play` as a JACK client among others, on a JACK server of its own
// with the dummy driver: MIDI from another client's port reaches notein,
// ctlin and bendin (and moves a parameter); --name names the client and
// --no-connect leaves its outputs alone; --list-devices lists MIDI sources
// and keeps the audio libraries' messages to --verbose. Every wait has a
// deadline that fails the test; nothing here measures time.
#include <jack/midiport.h>

#include <array>
#include <atomic>
#include <string>
#include <vector>

#include "jack_play.h"
#include "mote_cli.h"

namespace {

namespace fs = std::filesystem;
using motetest::Background;
using motetest::DummyJack;
using motetest::Outcome;
using Clock = std::chrono::steady_clock;

// A JACK client with one MIDI output port, "mote_test_keys:out", which
// sends the messages handed to it in its next period, in order.
class Keys {
public:
    explicit Keys(const std::string& server) {
        client_ = motetest::open_client(server, "mote_test_keys");
        if (!client_) return;
        port_ = jack_port_register(client_, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        jack_set_process_callback(client_, &Keys::process, this);
        ok_ = port_ && jack_activate(client_) == 0;
    }
    ~Keys() {
        if (!client_) return;
        jack_deactivate(client_);
        jack_client_close(client_);
    }
    bool ok() const { return ok_; }
    // Whether mote's MIDI input has connected to the port within `seconds`.
    bool wait_connected(double seconds) const {
        const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
        while (Clock::now() < deadline) {
            if (jack_port_connected(port_) > 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    void send(std::vector<uint8_t> bytes) {
        const int n = ready_.load();
        if (n >= int(messages_.size())) return;
        messages_[size_t(n)] = std::move(bytes);
        ready_.store(n + 1, std::memory_order_release);
    }
    // The names of the ports of the server whose names match `pattern`.
    std::vector<std::string> ports(const std::string& pattern, unsigned long flags = 0) const {
        std::vector<std::string> out;
        if (const char** p = jack_get_ports(client_, pattern.c_str(), nullptr, flags)) {
            for (const char** q = p; *q; ++q) out.push_back(*q);
            jack_free(p);
        }
        return out;
    }
    // The ports `port` is connected to.
    std::vector<std::string> connections(const std::string& port) const {
        std::vector<std::string> out;
        jack_port_t* p = jack_port_by_name(client_, port.c_str());
        if (!p) return out;
        if (const char** c = jack_port_get_all_connections(client_, p)) {
            for (const char** q = c; *q; ++q) out.push_back(*q);
            jack_free(c);
        }
        return out;
    }

private:
    static int process(jack_nframes_t n, void* arg) {
        auto* self = static_cast<Keys*>(arg);
        void* buf = jack_port_get_buffer(self->port_, n);
        jack_midi_clear_buffer(buf);
        const int ready = self->ready_.load(std::memory_order_acquire);
        for (; self->sent_ < ready; ++self->sent_) {
            const std::vector<uint8_t>& m = self->messages_[size_t(self->sent_)];
            jack_midi_event_write(buf, 0, m.data(), m.size());
        }
        return 0;
    }

    jack_client_t* client_ = nullptr;
    jack_port_t* port_ = nullptr;
    bool ok_ = false;
    std::array<std::vector<uint8_t>, 64> messages_;
    std::atomic<int> ready_{0};
    int sent_ = 0;  // the process thread's alone
};

// Lines of standard output without their times: "ID OUTLET MESSAGE".
std::vector<std::string> untimed(const fs::path& out) {
    Outcome o;
    o.out = motetest::slurp(out);
    std::vector<std::string> lines;
    for (const std::string& l : o.lines()) lines.push_back(l.substr(l.find(' ') + 1));
    return lines;
}

class MotePlayMidi : public motetest::ScratchTest {};

// Notes, a controller and the bend through a JACK MIDI port reach the MIDI
// objects, right to left, in the order sent; the controller sets a line's
// target. The client is named as asked, its MIDI input beside it; its
// outputs are connected to the playback ports, or not with --no-connect.
TEST_F(MotePlayMidi, MidiFromAJackPortReachesTheMidiObjectsAndTheClientHasTheNameAndConnectionsAskedFor) {
    DummyJack jack(dir_);
    ASSERT_TRUE(jack.ready(60)) << "jackd (Debian: jackd2) did not come up within 60 s";
    Keys keys(jack.name());
    ASSERT_TRUE(keys.ok()) << "cannot open a JACK MIDI port";
    write("p.mote",
          "duration 600000\nobject s sig~ 0\nout 1 s 0\nout 2 s 0\n"
          "object n notein\nprint n 0\nprint n 1\nprint n 2\n"
          "object c ctlin 7\nprint c 0\nprint c 1\n"
          "object b bendin 1\nprint b 0\n"
          "object l line 0\nconnect c 0 l 0\nprint l 0\n");
    struct Case {
        const char* name;
        std::vector<std::string> options;
        bool connected;
    };
    const std::vector<Case> cases{{"connected by default", {}, true}, {"--no-connect", {"--no-connect"}, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"play", path("p.mote").string(), "--device", "system", "--midi", "mote_test_keys",
                                      "--name", "mote_named"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        Background mote(MOTE_BIN_DIR "/mote", args, jack.options().env, path("out.txt"), path("err.txt"));
        ASSERT_TRUE(mote.started());
        ASSERT_TRUE(keys.wait_connected(60)) << motetest::slurp(path("err.txt"));
        keys.send({0x90, 60, 100});  // note on, channel 1
        keys.send({0x80, 60, 0});    // its note off
        keys.send({0xB2, 7, 99});    // controller 7 on channel 3
        keys.send({0xB0, 1, 5});     // controller 1: not for ctlin 7
        keys.send({0xE1, 0, 0x40});  // bend at rest, channel 2: not for bendin 1
        keys.send({0xE0, 0x7F, 0x7F});  // bend up, channel 1
        ASSERT_TRUE(mote.wait_for_output("b 0 int 16383\n", 60)) << motetest::slurp(path("err.txt"));
        EXPECT_EQ(untimed(path("out.txt")),
                  (std::vector<std::string>{"n 2 int 1", "n 1 int 100", "n 0 int 60", "n 2 int 1", "n 1 int 0",
                                            "n 0 int 60", "c 1 int 3", "c 0 int 99", "l 0 float 99.", "b 0 int 16383"}));

        // The client under its name, the MIDI input beside it, connected to the keys.
        const std::vector<std::string> outs = keys.ports("^mote_named:", JackPortIsOutput);
        ASSERT_EQ(outs.size(), 2u) << "the patch's two channels";
        EXPECT_EQ(keys.ports("^PortAudio:"), std::vector<std::string>{});
        EXPECT_EQ(keys.connections("mote_test_keys:out"), std::vector<std::string>{"mote_named-midi:in"});
        for (size_t i = 0; i < outs.size(); ++i) {
            const std::vector<std::string> to = keys.connections(outs[i]);
            if (c.connected) EXPECT_EQ(to, std::vector<std::string>{"system:playback_" + std::to_string(i + 1)});
            else
                EXPECT_EQ(to, std::vector<std::string>{});
        }
        ::kill(mote.pid(), SIGINT);
        const std::optional<int> status = mote.wait_exit(30);
        ASSERT_TRUE(status) << "mote still plays 30 s after Ctrl-C";
        EXPECT_EQ(*status, 0);
        const std::string err = motetest::slurp(path("err.txt"));
        EXPECT_NE(err.find("MIDI from mote_test_keys:out (JACK), channels 1 to 16\n"), std::string::npos) << err;
        EXPECT_EQ(err.find("lost"), std::string::npos) << err;
    }
}

// The device list holds the MIDI sources, and nothing but mote's own lines
// reach standard error without --verbose (ALSA and JACK write dozens of
// lines while PortAudio looks for devices on a machine without a card).
TEST_F(MotePlayMidi, ListDevicesNamesTheMidiSourcesAndStaysQuietWithoutVerbose) {
    DummyJack jack(dir_);
    ASSERT_TRUE(jack.ready(60)) << "jackd (Debian: jackd2) did not come up within 60 s";
    Keys keys(jack.name());
    ASSERT_TRUE(keys.ok()) << "cannot open a JACK MIDI port";
    Outcome list = motetest::run_mote({"play", "--list-devices"}, jack.options());
    ASSERT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.err, "");
    EXPECT_NE(list.out.find("midi 0: mote_test_keys:out (JACK MIDI)\n"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("system (JACK Audio Connection Kit, 4 input channels, 2 output channels, 44100 Hz)  [default output]  [default input]\n"), std::string::npos) << list.out;
    Outcome verbose = motetest::run_mote({"play", "--list-devices", "--verbose"}, jack.options());
    ASSERT_EQ(verbose.status, 0) << verbose.err;
    EXPECT_EQ(verbose.out, list.out);
}

// A source that is not there stops the play before the audio starts, and says so.
TEST_F(MotePlayMidi, AMidiSourceThatIsNotThereStopsThePlayBeforeItStarts) {
    DummyJack jack(dir_);
    ASSERT_TRUE(jack.ready(60)) << "jackd (Debian: jackd2) did not come up within 60 s";
    write("p.mote", "duration 100\nobject s sig~ 0\nout 1 s 0\nobject m metro 10\nprint m 0\nat 0 m 0 1\n");
    struct Case {
        const char* port;
        const char* says;
    };
    const std::vector<Case> cases{{"no such keys", "mote play: no MIDI source named like no such keys (see --list-devices)\n"},
                                  {"7", "mote play: no MIDI source 7 (see --list-devices)\n"},
                                  {"all", "mote play: there is no MIDI source to connect to (see --list-devices)\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        Outcome play = motetest::run_mote({"play", path("p.mote").string(), "--midi", c.port}, jack.options());
        EXPECT_EQ(play.status, 1);
        EXPECT_EQ(play.err, c.says);
        EXPECT_EQ(play.out, "") << "nothing played";
    }
}

}  // namespace
