// `mote play` as a live instrument, on a JACK server of its own with the
// dummy driver: OSC (from oscsend and from liblo, over UDP and TCP), Pd's
// FUDI messages (from pdsend over TCP and UDP, and from Pd's own netsend)
// and lines on standard input
// reach the patch's `receive`s while it plays; what is malformed or has no
// receiver is refused with a line of its own, and a flood is delivered whole
// over a stream, its queue's overflow counted. Every wait has a deadline;
// nothing here depends on how fast the machine is.
#include <arpa/inet.h>
#include <lo/lo.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "jack_play.h"
#include "lines.h"
#include "live/live.h"
#include "live/message.h"
#include "mote_test.h"

namespace {

namespace fs = std::filesystem;
using motetest::Background;
using motetest::DummyJack;
using motetest::Listener;
using motetest::Outcome;
using motetest::RunOptions;

// A patch that prints what `receive freq` gets and sounds `receive level`'s value.
const char* kPatch =
    "duration 600000\n"
    "object r receive freq\nprint r 0\n"
    "object l receive level\nobject s sig~ 0\nconnect l 0 s 0\nout 1 s 0\nout 2 s 0\n";

// Lines of `text` that hold `part`.
std::vector<std::string> lines_with(const std::string& text, const std::string& part) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        if (line.find(part) != std::string::npos) out.push_back(line);
        at = end + 1;
    }
    return out;
}

// The print lines of `r` without their times.
std::vector<std::string> received(const std::string& out) {
    std::vector<std::string> r;
    const std::regex line(R"(^[0-9.]+ r 0 (.*)$)");
    for (const std::string& l : lines_with(out, " r 0 ")) {
        std::smatch m;
        if (std::regex_match(l, m, line)) r.push_back(m[1]);
    }
    return r;
}

class MoteLive : public motetest::ScratchTest {
protected:
    // `mote play` of kPatch with `options` on `jack`; stdin from `in` when given.
    std::unique_ptr<Background> play(const DummyJack& jack, std::vector<std::string> options, const fs::path& in = {}) {
        write("p.mote", kPatch);
        std::vector<std::string> args{"play", path("p.mote").string(), "--device", "system", "--times"};
        args.insert(args.end(), options.begin(), options.end());
        return std::make_unique<Background>(MOTE_BIN_DIR "/mote", args, jack.options().env, path("out.txt"),
                                            path("err.txt"), in);
    }
    // The port the play says it takes for `what` ("OSC on UDP", "FUDI on TCP and UDP").
    static int port(Background& b, const std::string& what) {
        if (!b.wait_for_error("mote play: " + what + " port ", 60)) return -1;
        // The line is whole once its newline is there.
        std::smatch m;
        const auto deadline = motetest::Clock::now() + std::chrono::seconds(10);
        while (motetest::Clock::now() < deadline) {
            const std::string err = b.err();
            if (std::regex_search(err, m, std::regex("mote play: " + what + " port ([0-9]+)\n"))) return std::stoi(m[1]);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }
    // Ends the play with Ctrl-C; its standard error then.
    static std::string stop(Background& b) {
        ::kill(b.pid(), SIGINT);
        const std::optional<int> status = b.wait_exit(60);
        EXPECT_TRUE(status) << "still playing 60 s after Ctrl-C";
        EXPECT_EQ(status.value_or(-1), 0) << b.err();
        return b.err();
    }
};

Outcome run(const std::string& exe, const std::vector<std::string>& args, const fs::path& input = {}) {
    RunOptions o;
    o.guardSeconds = 60;
    o.input = input;
    return motetest::run_program(exe, args, o);
}

// OSC from oscsend (UDP) and from liblo (TCP) moves sig~'s value mid-play:
// silence before, sound once the message is logged; numbers, strings and no
// arguments arrive as a message box makes them, in the order sent.
TEST_F(MoteLive, OscMessagesReachTheReceiversMidPlay) {
    DummyJack jack(dir_);
    ASSERT_TRUE(jack.ready(60)) << "jackd (Debian: jackd2) did not come up within 60 s";
    for (bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "TCP" : "UDP");
        Listener listener(jack.name());
        ASSERT_TRUE(listener.ok());
        std::vector<std::string> opts{"--osc", "0"};
        if (tcp) opts.push_back("--osc-tcp");
        auto mote = play(jack, opts);
        const int p = port(*mote, tcp ? "OSC on TCP" : "OSC on UDP");
        ASSERT_GT(p, 0) << mote->err();
        // A second of sound has reached the server: all of it silent.
        ASSERT_TRUE(listener.wait_frames(44100, 60));
        EXPECT_EQ(listener.sounding(), 0);

        const std::string url = std::string(tcp ? "osc.tcp" : "osc.udp") + "://127.0.0.1:" + std::to_string(p) + "/";
        if (tcp) {
            lo_address a = lo_address_new_from_url(url.c_str());
            ASSERT_TRUE(a);
            EXPECT_GT(lo_send(a, "/level", "f", 0.25f), 0) << lo_address_errstr(a);
            EXPECT_GT(lo_send(a, "/freq", "i", 7), 0);
            EXPECT_GT(lo_send(a, "/freq", "sif", "set", 3, 1.5f), 0);
            EXPECT_GT(lo_send(a, "/freq", ""), 0);
            EXPECT_GT(lo_send(a, "/freq", "ii", 1, 2), 0);
            lo_address_free(a);
        } else {
            for (const std::vector<std::string>& m :
                 std::vector<std::vector<std::string>>{{"/level", "f", "0.25"}, {"/freq", "i", "7"},
                                                       {"/freq", "sif", "set", "3", "1.5"}, {"/freq"}, {"/freq", "ii", "1", "2"}}) {
                std::vector<std::string> args{url};
                args.insert(args.end(), m.begin(), m.end());
                Outcome o = run("oscsend", args);
                ASSERT_EQ(o.status, 0) << "oscsend (Debian: liblo-tools): " << o.err;
            }
        }
        ASSERT_TRUE(mote->wait_for_output("r 0 list 1 2\n", 60)) << mote->out() << mote->err();
        const std::vector<std::string> expected{"int 7", "set 3 1.5", "bang", "list 1 2"};
        EXPECT_EQ(received(mote->out()), expected);
        // Each logged with its time as it arrived.
        EXPECT_EQ(lines_with(mote->out(), " osc: ").size(), 5u) << mote->out();
        EXPECT_TRUE(std::regex_search(mote->out(), std::regex(R"((^|\n)[0-9.]+ osc: level 0\.25\n)"))) << mote->out();
        // The level is heard once it arrived: sound before a deadline, not by a time.
        const auto deadline = motetest::Clock::now() + std::chrono::seconds(60);
        while (listener.sounding() == 0 && motetest::Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_GT(listener.sounding(), 0) << "sig~ never sounded its new level";
        const std::string err = stop(*mote);
        EXPECT_NE(err.find("live input: 5 messages delivered, 0 refused\n"), std::string::npos) << err;
    }
}

// A change sent while the play runs is heard from the block it was
// delivered at, as logged under --times: in the --record'ed output, the
// first frame of each new level is within one block (64 frames) of the
// logged delivery, for oscsend and for liblo inside the test. (A delivery
// the audio thread overlapped, which mote says, is not compared.)
TEST_F(MoteLive, AnOscChangeIsRecordedAtTheBlockItWasDeliveredAt) {
    DummyJack jack(dir_);
    ASSERT_TRUE(jack.ready(60)) << "jackd (Debian: jackd2) did not come up within 60 s";
    for (bool fromLiblo : {false, true}) {
        SCOPED_TRACE(fromLiblo ? "liblo" : "oscsend");
        Listener listener(jack.name());
        ASSERT_TRUE(listener.ok());
        auto mote = play(jack, {"--osc", "0", "--record", path("take.wav").string()});
        const int p = port(*mote, "OSC on UDP");
        ASSERT_GT(p, 0) << mote->err();
        std::vector<double> loggedMs;
        for (const char* level : {"0.5", "0.75"}) {
            // Some audio has passed since the play began, or since the last change.
            ASSERT_TRUE(listener.wait_frames(8192, 60));
            if (fromLiblo) {
                lo_address a = lo_address_new("127.0.0.1", std::to_string(p).c_str());
                EXPECT_GT(lo_send(a, "/level", "f", std::stof(level)), 0) << lo_address_errstr(a);
                lo_address_free(a);
            } else {
                Outcome o = run("oscsend", {"127.0.0.1", std::to_string(p), "/level", "f", level});
                ASSERT_EQ(o.status, 0) << "oscsend (Debian: liblo-tools): " << o.err;
            }
            const std::string logged = std::string(" osc: level ") + level + "\n";
            ASSERT_TRUE(mote->wait_for_output(logged, 60)) << mote->out() << mote->err();
            std::smatch m;
            const std::string out = mote->out();
            ASSERT_TRUE(std::regex_search(out, m, std::regex(std::string(R"((^|\n)([0-9.]+) osc: level )") + level + "\n")));
            loggedMs.push_back(std::stod(m[2]));
        }
        // The blocks after the last change are played before the play is stopped.
        ASSERT_TRUE(listener.wait_frames(8192, 60));
        const std::string err = stop(*mote);
        if (mote->out().find(" live: the audio ran ") != std::string::npos || err.find(" lost ") != std::string::npos) {
            std::cout << "not compared: " << mote->out() << err;
            continue;
        }
        const motetest::Sound take = motetest::read_sound(path("take.wav"));
        ASSERT_GT(take.frames, 0);
        const float levels[] = {0.5f, 0.75f};
        for (size_t i = 0; i < 2; ++i) {
            SCOPED_TRACE(levels[i]);
            int64_t first = 0;
            while (first < take.frames && take.at(first, 0) != levels[i]) ++first;
            ASSERT_LT(first, take.frames) << "the recording never took the level; logged at " << loggedMs[i] << "\n"
                                          << mote->out() << err;
            const int64_t due = std::llround(loggedMs[i] * 44.1);
            EXPECT_LE(std::llabs(first - due), 64) << "logged at " << loggedMs[i] << " ms (frame " << due << "), heard from frame "
                                                   << first;
            // Before it, the level before; the change is one step, not a ramp.
            EXPECT_EQ(take.at(first - 1, 0), i == 0 ? 0.f : levels[0]);
        }
    }
}

// FUDI from pdsend over TCP and over UDP, and lines on standard input, to
// the same receivers; several messages in one line, and a ',' that sends the
// rest to the same name.
TEST_F(MoteLive, FudiFromPdsendAndStandardInputReachTheReceivers) {
    DummyJack jack(dir_);
    ASSERT_TRUE(jack.ready(60)) << "jackd (Debian: jackd2) did not come up within 60 s";
    const std::string messages = "freq 1;\nfreq 2.5 x; freq hello 3\nfreq 4, 5;\nfreq;\n";
    const std::vector<std::string> expected{"int 1", "list 2.5 x", "hello 3 freq 4", "int 5", "bang"};
    write("messages.txt", messages);
    for (const char* via : {"tcp", "udp", "stdin"}) {
        SCOPED_TRACE(via);
        const bool fromStdin = std::string(via) == "stdin";
        auto mote = fromStdin ? play(jack, {"--stdin"}, path("messages.txt")) : play(jack, {"--fudi", "0"});
        if (!fromStdin) {
            const int p = port(*mote, "FUDI on TCP and UDP");
            ASSERT_GT(p, 0) << mote->err();
            // pdsend sends its standard input as it is, line by line (a datagram a line over UDP).
            Outcome o = run("pdsend", {std::to_string(p), "127.0.0.1", via}, path("messages.txt"));
            ASSERT_EQ(o.status, 0) << "pdsend (Debian: puredata-utils): " << o.err;
        }
        ASSERT_TRUE(mote->wait_for_output("r 0 bang\n", 60)) << mote->out() << mote->err();
        if (std::string(via) == "udp") {
            // One datagram a line: "freq hello 3" is cut off by its datagram's end.
            EXPECT_EQ(received(mote->out()), (std::vector<std::string>{"int 1", "list 2.5 x", "int 4", "int 5", "bang"}));
            EXPECT_EQ(lines_with(mote->out(), "error: fudi: a message without ';' at its end was refused: freq hello 3").size(), 1u)
                << mote->out();
        } else if (fromStdin) {
            // Standard input too is read a line at a time.
            EXPECT_EQ(received(mote->out()), (std::vector<std::string>{"int 1", "list 2.5 x", "int 4", "int 5", "bang"}));
            EXPECT_EQ(lines_with(mote->out(), "error: stdin: a message without ';' at its end was refused: freq hello 3").size(), 1u)
                << mote->out();
        } else {
            // A stream runs on across lines: the message ends at the next ';'.
            EXPECT_EQ(received(mote->out()), expected);
        }
        const std::string err = stop(*mote);
        EXPECT_TRUE(std::regex_search(err, std::regex(R"(live input: [45] messages delivered, [01] refused\n)"))) << err;
    }
}

// From Pd itself: a message box through [netsend] (FUDI over TCP), and
// [oscformat] through [netsend -u -b] (OSC over UDP); Pd quits once sent.
TEST_F(MoteLive, PdsNetsendAndOscformatReachTheReceivers) {
    DummyJack jack(dir_);
    ASSERT_TRUE(jack.ready(60)) << "jackd (Debian: jackd2) did not come up within 60 s";
    auto mote = play(jack, {"--osc", "0", "--fudi", "0"});
    const int osc = port(*mote, "OSC on UDP"), fudi = port(*mote, "FUDI on TCP and UDP");
    ASSERT_GT(osc, 0) << mote->err();
    ASSERT_GT(fudi, 0) << mote->err();
    // loadbang: connect both, send both, then quit (each step after the one before, by trigger order).
    write("send.pd",
          "#N canvas 0 0 450 300 12;\n"
          "#X obj 10 10 loadbang;\n"                                        // 0
          "#X obj 10 40 t b b b b;\n"                                       // 1
          "#X msg 10 70 connect 127.0.0.1 " + std::to_string(fudi) + ";\n"  // 2
          "#X obj 10 100 netsend;\n"                                        // 3
          "#X msg 10 130 send freq 2.5 pd;\n"                               // 4
          "#X msg 200 70 connect 127.0.0.1 " + std::to_string(osc) + ";\n"  // 5
          "#X msg 200 100 7;\n"                                             // 6
          "#X obj 200 130 oscformat freq;\n"                                // 7
          "#X obj 200 160 list prepend send;\n"                             // 8
          "#X obj 200 190 list trim;\n"                                     // 9
          "#X obj 200 220 netsend -u -b;\n"                                 // 10
          "#X msg 10 250 \\; pd quit;\n"                                  // 11
          "#X connect 0 0 1 0;\n#X connect 1 3 2 0;\n#X connect 2 0 3 0;\n#X connect 1 2 4 0;\n#X connect 4 0 3 0;\n"
          "#X connect 1 3 5 0;\n#X connect 5 0 10 0;\n#X connect 1 1 6 0;\n#X connect 6 0 7 0;\n#X connect 7 0 8 0;\n"
          "#X connect 8 0 9 0;\n#X connect 9 0 10 0;\n#X connect 1 0 11 0;\n");
    Outcome pd = run("pd", {"-nogui", "-noaudio", "-nomidi", "-nrt", path("send.pd").string()});
    ASSERT_EQ(pd.status, 0) << "pd (Debian: puredata-core): " << pd.err;
    ASSERT_TRUE(mote->wait_for_output("r 0 float 7.\n", 60)) << mote->out() << pd.err;
    ASSERT_TRUE(mote->wait_for_output("r 0 list 2.5 pd\n", 60)) << mote->out() << pd.err;
    EXPECT_EQ(lines_with(mote->out(), "fudi: freq 2.5 pd").size(), 1u) << mote->out();
    EXPECT_EQ(lines_with(mote->out(), "osc: freq 7.").size(), 1u) << mote->out();
    const std::string err = stop(*mote);
    EXPECT_NE(err.find("live input: 2 messages delivered, 0 refused\n"), std::string::npos) << err;
}

// What cannot be delivered is refused with a line saying why, and the valid
// messages around it all arrive: a malformed OSC packet, an OSC argument of a
// type not taken, a receiver the patch does not have (the nearest one it has
// suggested when one is near), a FUDI message left
// without its ';' when its sender closes.
TEST_F(MoteLive, WhatCannotBeDeliveredIsRefusedAndNothingValidIsLost) {
    DummyJack jack(dir_);
    ASSERT_TRUE(jack.ready(60)) << "jackd (Debian: jackd2) did not come up within 60 s";
    auto mote = play(jack, {"--osc", "0", "--fudi", "0"});
    const int osc = port(*mote, "OSC on UDP"), fudi = port(*mote, "FUDI on TCP and UDP");
    ASSERT_GT(osc, 0) << mote->err();
    ASSERT_GT(fudi, 0) << mote->err();

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int u = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(u, 0);
    struct Datagram {
        std::string bytes;
        const char* refusal;  // null: delivered
    };
    using namespace std::string_literals;
    const std::vector<Datagram> osc_cases{
        {"garbage"s, "error: osc: a malformed OSC packet was refused"},
        {"/freq\0\0\0,i\0\0"s, "error: osc: a malformed OSC packet was refused"},  // its int is missing
        {"/freq\0\0\0,b\0\0\0\0\0\2ab\0\0"s, "error: osc: /freq: an argument of OSC type 'b' is not taken"},
        {"/nosuch\0,i\0\0\0\0\0\1"s, "error: osc: no receive nosuch in the patch; the message was dropped"},
        {"/levle\0\0,i\0\0\0\0\0\1"s, "error: osc: no receive levle in the patch (did you mean level?); the message was dropped"},
        {"/freq\0\0\0,i\0\0\0\0\0\x0b"s, nullptr},
    };
    // One at a time, each seen before the next, so that a datagram the kernel drops cannot hide.
    for (const Datagram& d : osc_cases) {
        SCOPED_TRACE(d.refusal ? d.refusal : "valid");
        to.sin_port = htons(uint16_t(osc));
        ASSERT_EQ(::sendto(u, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  ssize_t(d.bytes.size()));
        EXPECT_TRUE(mote->wait_for_output(d.refusal ? d.refusal : "r 0 int 11\n", 60)) << mote->out();
    }
    ::close(u);
    // Over TCP: a message to nobody, a valid one, and one cut off by the sender's close.
    write("cut.txt", "nobody 1;\nfreq 12;\nfreq 13\n");
    Outcome o = run("pdsend", {std::to_string(fudi), "127.0.0.1", "tcp"}, path("cut.txt"));
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(mote->wait_for_output("error: fudi: a message without ';' at its end was refused: freq 13\n", 60))
        << mote->out();
    EXPECT_EQ(lines_with(mote->out(), "error: fudi: no receive nobody in the patch").size(), 1u) << mote->out();
    EXPECT_EQ(received(mote->out()), (std::vector<std::string>{"int 11", "int 12"}));
    const std::string err = stop(*mote);
    EXPECT_NE(err.find("live input: 2 messages delivered, 7 refused\n"), std::string::npos) << err;
}

// 100,000 messages as fast as a sender can write them: over TCP every one
// arrives, in order, however often the queue filled (the sender is held
// back); over UDP those the full queue drops are counted, and what arrives
// and what was dropped never add up to more than was sent.
TEST_F(MoteLive, AFloodIsDeliveredWholeOverAStreamAndItsOverflowIsCounted) {
    DummyJack jack(dir_);
    ASSERT_TRUE(jack.ready(60)) << "jackd (Debian: jackd2) did not come up within 60 s";
    constexpr int kFlood = 100000;
    {
        auto mote = play(jack, {"--fudi", "0"});
        const int p = port(*mote, "FUDI on TCP and UDP");
        ASSERT_GT(p, 0) << mote->err();
        std::string all;
        for (int i = 1; i <= kFlood; ++i) all += "freq " + std::to_string(i) + ";\n";
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(uint16_t(p));
        ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        size_t sent = 0;
        while (sent < all.size()) {
            const ssize_t n = ::send(s, all.data() + sent, all.size() - sent, MSG_NOSIGNAL);
            ASSERT_GT(n, 0) << std::strerror(errno);
            sent += size_t(n);
        }
        ::close(s);
        ASSERT_TRUE(mote->wait_for_output("r 0 int " + std::to_string(kFlood) + "\n", 120)) << mote->err();
        const std::vector<std::string> got = received(mote->out());
        ASSERT_EQ(got.size(), size_t(kFlood));
        bool inOrder = true;
        for (int i = 0; i < kFlood && inOrder; ++i) inOrder = got[size_t(i)] == "int " + std::to_string(i + 1);
        EXPECT_TRUE(inOrder);
        const std::string err = stop(*mote);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(err, m, std::regex(R"(live input: 100000 messages delivered, 0 refused(; the queue of 4096 was full: 0 datagrams dropped, streams held back (\d+) times?)?\n)")))
            << err;
        std::cout << "TCP flood: the queue was full " << (m[2].matched ? m[2].str() : "0") << " times\n";
    }
    {
        auto mote = play(jack, {"--osc", "0"});
        const int p = port(*mote, "OSC on UDP");
        ASSERT_GT(p, 0) << mote->err();
        lo_address a = lo_address_new("127.0.0.1", std::to_string(p).c_str());
        for (int i = 1; i <= kFlood; ++i) lo_send(a, "/freq", "i", i);
        // The end is a message sent once the flood has been taken in.
        lo_address_free(a);
        const auto deadline = motetest::Clock::now() + std::chrono::seconds(120);
        std::string err;
        // Ctrl-C once the output has stopped growing for a while is not a
        // condition; the marker is: the ring drains, then a last message after it.
        a = lo_address_new("127.0.0.1", std::to_string(p).c_str());
        bool seen = false;
        long long endsSent = 0;
        while (!seen && motetest::Clock::now() < deadline) {
            lo_send(a, "/freq", "s", "end");
            ++endsSent;
            seen = mote->wait_for_output("r 0 end\n", 1);
        }
        lo_address_free(a);
        ASSERT_TRUE(seen) << "the play never took a message after the flood";
        err = stop(*mote);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(err, m, std::regex(R"(live input: (\d+) messages? delivered, 0 refused(; the queue of 4096 was full: (\d+) datagrams? dropped)?)")))
            << err;
        const std::vector<std::string> got = received(mote->out());
        const long long delivered = std::stoll(m[1]), dropped = m[3].matched ? std::stoll(m[3]) : 0;
        EXPECT_EQ(size_t(delivered), got.size());
        const size_t ends = size_t(std::count(got.begin(), got.end(), "end"));
        // An end sent while the queue was still full is dropped and counted
        // with the flood's: nothing is delivered or dropped that was not sent.
        EXPECT_GE(endsSent, (long long)ends);
        EXPECT_LE(delivered + dropped, kFlood + endsSent);
        EXPECT_LE(delivered - (long long)ends, kFlood);
        // What arrived came in the order sent.
        int last = 0;
        for (const std::string& g : got)
            if (g != "end") {
                const int v = std::stoi(g.substr(4));
                EXPECT_GT(v, last);
                last = v;
            }
        std::cout << "UDP flood: " << delivered - (long long)ends << " of " << kFlood << " delivered, " << dropped
                  << " dropped by the full queue (the rest, if any, by the network)\n";
    }
}

// Misuse of the live options, and a port that cannot be had, say why before
// any audio starts (no server is needed to see it).
TEST_F(MoteLive, MisuseAndATakenPortSayWhy) {
    write("p.mote", kPatch);
    const std::string p = path("p.mote").string();
    // A port this test holds, over TCP and UDP.
    const int tcp = ::socket(AF_INET, SOCK_STREAM, 0), udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(tcp, 1), 0);
    socklen_t n = sizeof a;
    ::getsockname(tcp, reinterpret_cast<sockaddr*>(&a), &n);
    const std::string held = std::to_string(ntohs(a.sin_port));
    ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "the same port over UDP";
    struct Misuse {
        std::vector<std::string> args;
        int status;
        std::string says;
    };
    const std::vector<Misuse> misuses{
        {{"play", p, "--osc", "65536"}, 2, "--osc: Value 65536 not in range 0 to 65535"},
        {{"play", p, "--fudi", "-1"}, 2, "--fudi: Value -1 not in range 0 to 65535"},
        {{"play", p, "--osc", "x"}, 2, "--osc"},
        {{"play", p, "--osc-tcp"}, 2, "--osc-tcp requires --osc"},
        {{"play", "-", "--stdin"}, 2, "mote play: --stdin takes messages from standard input, so the patch cannot come from it"},
        {{"play", p, "--fudi", held}, 1, "mote play: cannot take FUDI port " + held + ": Address already in use"},
        {{"play", p, "--osc", held}, 1, "mote play: cannot take OSC UDP port " + held + ": "},
        {{"play", p, "--osc", held, "--osc-tcp"}, 1, "mote play: cannot take OSC TCP port " + held + ": "},
    };
    const RunOptions noServer{{}, {"JACK_NO_START_SERVER=1"}, 60};
    for (const Misuse& m : misuses) {
        SCOPED_TRACE(m.says);
        Outcome o = motetest::run_mote(m.args, noServer);
        EXPECT_EQ(o.status, m.status) << o.err;
        EXPECT_NE(o.err.find(m.says), std::string::npos) << o.err;
        EXPECT_EQ(o.out, "");
    }
    ::close(tcp);
    ::close(udp);
}

// The readers inside a host whose chain runs on a thread of its own, as the
// audio API's would: a flood of 20,000 messages over TCP reaches sig~ through
// `receive`, the last value is heard, and the chain's thread meanwhile
// allocates nothing and takes no lock.
class LiveInHost : public motetest::HostTest {};

struct Heard {
    int sink = -1;
    std::atomic<float> last{0};
};
void take_heard(void* user) {
    auto* h = static_cast<Heard*>(user);
    h->last.store(mx::rt::audio_sink_block(h->sink)[0], std::memory_order_relaxed);
}

TEST_F(LiveInHost, AFloodReachesTheReceiversWhileTheChainAllocatesNothingAndTakesNoLock) {
    namespace rt = mx::rt;
    mx::Object* r = make("receive", {rt::a_sym("level")});
    mx::Object* s = make("sig~", {rt::a_float(0)});
    connect(r, 0, s, 0);
    Heard heard;
    heard.sink = rt::add_sink(s, 0);
    start(44100, 64);
    std::string why;
    ASSERT_TRUE(rt::start_audio_callback(&why)) << why;
    mote::live::Inputs inputs;
    mote::live::Options o;
    o.fudiPort = 0;
    ASSERT_TRUE(inputs.open(o, why)) << why;
    ASSERT_GT(inputs.fudi_port(), 0);

    motetest::ChainWatch watch;
    std::atomic<bool> done{false};
    std::atomic<int64_t> blocks{0};
    std::thread audio([&] {
        while (!done.load()) {
            if (rt::run_audio_block(&take_heard, &heard)) blocks.fetch_add(1);
            std::this_thread::yield();
        }
    });
    constexpr int kFlood = 20000;
    std::thread sender([&] {
        std::string all;
        for (int i = 1; i <= kFlood; ++i) all += "level " + std::to_string(i) + ";\n";
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(uint16_t(inputs.fudi_port()));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0)
            for (size_t sent = 0; sent < all.size();) {
                const ssize_t n = ::send(fd, all.data() + sent, all.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += size_t(n);
            }
        ::close(fd);
    });
    // The control side, as mote play runs it: what is queued, at each pass.
    mote::Lines lines;
    lines.release();
    const auto deadline = motetest::Clock::now() + std::chrono::seconds(120);
    while (heard.last.load() != float(kFlood) && motetest::Clock::now() < deadline) {
        inputs.deliver(lines, false);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    sender.join();
    // A few more blocks, so that the chain runs after the last message too.
    const int64_t until = blocks.load() + 8;
    while (blocks.load() < until && motetest::Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    done.store(true);
    audio.join();
    rt::stop_audio_callback();
    EXPECT_EQ(heard.last.load(), float(kFlood)) << "the last message was never heard";
    EXPECT_GT(blocks.load(), 8);
    EXPECT_EQ(watch.allocations(), 0u);
    EXPECT_EQ(watch.locks(), 0u);
    EXPECT_NE(inputs.summary().find("live input: 20000 messages delivered, 0 refused"), std::string::npos) << inputs.summary();
}

// The FUDI reading itself: words, numbers, escapes, ',' and the end of the text.
TEST(FudiMessages, AreReadAsPdWritesThem) {
    using mote::live::FudiSplitter;
    using mote::live::LiveMessage;
    using mote::live::Source;
    auto text_of = [](const LiveMessage& m) {
        if (m.kind == LiveMessage::Complaint) return std::string("! ") + m.text;
        std::string s = m.name();
        for (int i = 0; i < m.argc; ++i) {
            const auto& a = m.args[i];
            s += a.type == mote::live::Arg::Int     ? " i" + std::to_string(a.i)
                 : a.type == mote::live::Arg::Float ? " f" + std::to_string(a.f)
                                                    : std::string(" s") + m.symbol(a);
        }
        return s;
    };
    struct Case {
        std::string bytes;
        std::vector<std::string> messages;
    };
    const std::vector<Case> cases{
        {"freq 440;", {"freq i440"}},
        {"  freq\t-2.5e1 ; amp 0.5;", {"freq f-25.000000", "amp f0.500000"}},
        {"freq;", {"freq"}},
        {";;  ;", {}},
        {"a 1, 2 x, ;", {"a i1", "a i2 sx", "a"}},
        {"a b\\;c \\1 \\ d;", {"a sb;c s1 s d"}},
        {"a 99999999999;", {"a f99999997952.000000"}},
        {"a 1e999 nan inf;", {"a s1e999 snan sinf"}},
        {"a 1;b 2", {"a i1", "! a message without ';' at its end was refused: b 2"}},
        {", a;", {"! a message must start with a receiver's name, not ','"}},
        {"a " + std::string(2000, 'x') + ";", {"! more than 64 arguments or 1024 bytes of text: a " + std::string(198, 'x')}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes.substr(0, 60));
        FudiSplitter split;
        std::vector<std::string> got;
        // Fed a byte at a time, as a stream may cut it anywhere.
        for (char ch : c.bytes) split.feed(std::string_view(&ch, 1), Source::Fudi, [&](const LiveMessage& m) { got.push_back(text_of(m)); });
        LiveMessage rest;
        if (split.finish(Source::Fudi, rest)) got.push_back(text_of(rest));
        EXPECT_EQ(got, c.messages);
    }
}

}  // namespace
