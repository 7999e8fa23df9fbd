// The host's buses: send/receive (s/r) carry messages to every receiver of a
// name, in creation order; throw~/catch~ sum signals into the one catch~ of
// a name in the same block, bit for bit as cords into one inlet; and the
// `at MS send NAME MESSAGE` line of a patch.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <set>
#include <regex>
#include <string>
#include <vector>

#include "lexer.h"
#include "mote_cli.h"
#include "mote_test.h"

namespace {

namespace rt = mx::rt;
using motetest::Probe;

class Buses : public motetest::HostTest {
protected:
    // Each message a receiver sends on, as "LABEL: MESSAGE", in the order they leave.
    void watch(mx::Object* r, const std::string& label) {
        std::vector<std::string>* log = &log_;
        rt::listen(r, 0, [log, label](mx::Symbol* sel, int32_t argc, const mx::Atom* argv) {
            std::string s = label + ": " + sel->name;
            for (int32_t i = 0; i < argc; ++i) s += " " + mote::atom_text(argv[i]);
            log->push_back(s);
        });
    }
    mx::Object* receiver(const std::string& label, const char* cls, const char* name) {
        mx::Object* r = make(cls, name ? std::vector<mx::Atom>{rt::a_sym(name)} : std::vector<mx::Atom>{});
        if (r) watch(r, label);
        return r;
    }
    mx::Object* named(const char* cls, const char* name) { return make(cls, {rt::a_sym(name)}); }
    std::vector<std::string> log_;
};

mx::Symbol* sym(const char* s) { return mx::gensym(s); }

// ---- messages -------------------------------------------------------------------

struct MessageCase {
    const char* name;
    std::function<void(Buses&)> run;  // makes the objects and sends
    std::vector<std::string> want;    // what the receivers sent on, in order
};

TEST_F(Buses, EveryReceiverOfANameGetsEachMessageInCreationOrder) {
    auto* self = this;
    const MessageCase cases[] = {
        {"one send to three receivers, not to another name",
         [self](Buses&) {
             self->receiver("a", "receive", "x");
             self->receiver("b", "r", "x");
             self->receiver("other", "r", "y");
             self->receiver("c", "receive", "x");
             mx::Object* s = self->named("send", "x");
             rt::send_int(s, 0, 5);
         },
         {"a: int 5", "b: int 5", "c: int 5"}},
        {"every kind of message passes as it is",
         [self](Buses&) {
             self->receiver("a", "r", "x");
             mx::Object* s = self->named("s", "x");
             rt::send_bang(s);
             rt::send_float(s, 0, 2.5);
             rt::send_list(s, 0, {rt::a_int(1), rt::a_float(2.5f), rt::a_sym("z")});
             rt::send(s, 0, "symbol", {rt::a_sym("word")});
             rt::send(s, 0, "foo", {rt::a_int(1), rt::a_sym("bar")});
             rt::send(s, 0, "set", {rt::a_sym("y")});  // a named send forwards set as well
             rt::send(s, 0, "assist", {});
         },
         {"a: bang", "a: float 2.5", "a: list 1 2.5 z", "a: symbol word", "a: foo 1 bar", "a: set y", "a: assist"}},
        {"a name nobody receives is silent", [self](Buses&) { rt::send_int(self->named("send", "nobody"), 0, 1); }, {}},
        {"a send without a name sends nowhere until its right inlet names one",
         [self](Buses&) {
             self->receiver("a", "r", "x");
             mx::Object* s = self->make("send");
             rt::send_int(s, 0, 1);
             rt::send(s, 1, "symbol", {rt::a_sym("x")});
             rt::send_int(s, 0, 2);
             rt::send(s, 1, "symbol", {rt::a_sym("y")});
             rt::send_int(s, 0, 3);
         },
         {"a: int 2"}},
        {"a receive without a name takes one by set or symbol, and keeps its place by creation",
         [self](Buses&) {
             self->receiver("a", "r", "x");
             mx::Object* b = self->receiver("b", "receive", nullptr);
             self->receiver("c", "r", "x");
             mx::Object* s = self->named("s", "x");
             rt::send_int(s, 0, 1);
             rt::send(b, 0, "set", {rt::a_sym("x")});
             rt::send_int(s, 0, 2);
             rt::send(b, 0, "symbol", {rt::a_sym("y")});
             rt::send_int(s, 0, 3);
         },
         {"a: int 1", "c: int 1", "a: int 2", "b: int 2", "c: int 2", "a: int 3", "c: int 3"}},
        {"what the at line uses reaches the same receivers",
         [self](Buses&) {
             self->receiver("a", "r", "x");
             self->receiver("b", "r", "x");
             mx::Atom one = rt::a_int(7);
             rt::send_to_name(sym("x"), sym("int"), 1, &one);
             rt::send_to_name(sym("nobody"), sym("bang"), 0, nullptr);
         },
         {"a: int 7", "b: int 7"}},
        {"a receiver deleted while a message is delivered is passed over",
         [self](Buses&) {
             mx::Object* a = self->receiver("a", "r", "x");
             mx::Object* b = self->receiver("b", "r", "x");
             self->receiver("c", "r", "x");
             rt::listen(a, 0, [b](mx::Symbol*, int32_t, const mx::Atom*) {
                 if (rt::is_live(b)) rt::destroy(b);
             });
             rt::send_int(self->named("s", "x"), 0, 1);
         },
         {"a: int 1", "c: int 1"}},
        {"a receiver made while a message is delivered gets the next one",
         [self](Buses&) {
             mx::Object* a = self->receiver("a", "r", "x");
             bool made = false;
             rt::listen(a, 0, [self, &made](mx::Symbol*, int32_t, const mx::Atom*) {
                 if (!made) self->receiver("late", "r", "x");
                 made = true;
             });
             mx::Object* s = self->named("s", "x");
             rt::send_int(s, 0, 1);
             rt::send_int(s, 0, 2);
         },
         {"a: int 1", "a: int 2", "late: int 2"}},
    };
    for (const MessageCase& c : cases) {
        SCOPED_TRACE(c.name);
        rt::reset();
        log_.clear();
        c.run(*this);
        EXPECT_EQ(log_, c.want);
        EXPECT_EQ(console(), std::vector<std::string>{});
    }
}

TEST_F(Buses, AReceiverThatSendsToItsOwnNameIsCutAsAnyLoopOfMessages) {
    mx::Object* r = named("r", "x");
    mx::Object* s = named("send", "x");
    connect(r, 0, s, 0);
    rt::send_bang(s);
    const auto lines = console();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "error: send: stack overflow: a loop of messages was cut");
}

struct Shape {
    const char* cls;
    const char* name;  // nullptr: made without one
    int inlets;
    int signalInlets;
    std::string outlets;  // 's' signal, 'm' messages
};

TEST_F(Buses, EachObjectHasTheInletsAndOutletsPdGivesIt) {
    const Shape shapes[] = {
        {"receive", "x", 0, 0, "m"}, {"r", "x", 0, 0, "m"},      {"receive", nullptr, 1, 0, "m"},
        {"send", "x", 1, 0, ""},     {"s", nullptr, 2, 0, ""},   {"throw~", "x", 1, 1, ""},
        {"throw~", nullptr, 1, 1, ""}, {"catch~", "x", 1, 0, "s"},
    };
    for (const Shape& s : shapes) {
        SCOPED_TRACE(std::string(s.cls) + (s.name ? " named" : " unnamed"));
        rt::reset();
        mx::Object* x = make(s.cls, s.name ? std::vector<mx::Atom>{rt::a_sym(s.name)} : std::vector<mx::Atom>{});
        ASSERT_NE(x, nullptr);
        EXPECT_EQ(rt::class_name(x->cls)->name, std::string(s.cls));
        EXPECT_EQ(rt::inlet_count(x), s.inlets);
        for (int i = 0; i < s.inlets; ++i) EXPECT_EQ(rt::inlet_is_signal(x, i), i < s.signalInlets);
        ASSERT_EQ(rt::outlet_count(x), int(s.outlets.size()));
        for (size_t k = 0; k < s.outlets.size(); ++k) EXPECT_EQ(rt::outlet_is_signal(x, int(k)), s.outlets[k] == 's');
        EXPECT_EQ(console(), std::vector<std::string>{});
    }
}

using motetest::Refusal;

TEST_F(Buses, ANumberOrSecondNameOrSecondCatchIsRefusedWithALine) {
    const std::vector<Refusal> refusals{
        {"send", {rt::a_int(5)}, "error: send: a name must be a symbol, not a number"},
        {"r", {rt::a_float(2.5f)}, "error: receive: a name must be a symbol, not a number"},
        {"receive", {rt::a_sym("a"), rt::a_sym("b")}, "error: receive: takes one name, not 2 arguments"},
        {"throw~", {rt::a_sym("a"), rt::a_int(1)}, "error: throw~: takes one name, not 2 arguments"},
        {"catch~", {rt::a_int(1)}, "error: catch~: a name must be a symbol, not a number"},
        {"catch~", {rt::a_sym("bus")},
         "error: catch~ bus: there is a catch~ of that name already; a bus has one catch~ and any number of throw~"},
    };
    mx::Object* first = named("catch~", "bus");
    expect_refused(refusals);
    // Once the first is gone, the name is free again.
    rt::destroy(first);
    clear_console();
    EXPECT_NE(named("catch~", "bus"), nullptr);
    EXPECT_EQ(console(), std::vector<std::string>{});
}

TEST_F(Buses, MessagesAnInletDoesNotTakeAreRefusedWithALine) {
    mx::Object* r = make("receive");
    mx::Object* s = make("send");
    mx::Object* t = named("throw~", "x");
    rt::send_bang(r);
    rt::send(r, 0, "set", {});
    rt::send_int(s, 1, 3);
    rt::send(t, 0, "set", {rt::a_int(1)});
    EXPECT_EQ(console(), (std::vector<std::string>{"receive: the inlet takes only set NAME or symbol NAME, not bang",
                                                   "receive: set takes one name",
                                                   "send: right inlet takes only symbol NAME, the name to send to",
                                                   "throw~: set takes one name"}));
}

// ---- signals ---------------------------------------------------------------------

constexpr int kSamples = 300;  // several blocks of 64 and a part

// Values whose sum depends on the order they are added in: (a + b) + c is
// not (a + c) + b in 32-bit floats.
std::vector<float> wave(int which) {
    std::vector<float> v(kSamples);
    for (int n = 0; n < kSamples; ++n) {
        const float wobble = float((n * (7 + which * 3)) % 23) * 0.125f;
        v[size_t(n)] = which == 0 ? 1.0e8f + wobble : which == 1 ? 1.0f + wobble : -1.0e8f - wobble * 3.0f;
    }
    return v;
}

struct SumCase {
    int throws;       // 2 or 3, fed by wave(0), wave(1), wave(2)
    bool catchFirst;  // the catch~ is made before the throw~ objects
    int block;
};

TEST_F(Buses, ThrowsSumIntoTheirCatchInTheSameBlockBitForBitAsCordsIntoOneInlet) {
    for (const SumCase c : {SumCase{2, false, 64}, SumCase{3, false, 64}, SumCase{3, true, 64}, SumCase{3, true, 1},
                            SumCase{3, false, 1}, SumCase{2, true, 64}}) {
        SCOPED_TRACE(testing::Message() << c.throws << " throws, catch~ made " << (c.catchFirst ? "first" : "last")
                                        << ", block " << c.block);
        rt::reset();
        mx::Object* early = c.catchFirst ? named("catch~", "bus") : nullptr;
        mx::Object* cords = make("*~", {rt::a_float(1.f)});  // the sum of cords into its left inlet, times 1
        std::vector<std::vector<float>> in;
        for (int k = 0; k < c.throws; ++k) {
            in.push_back(wave(k));
            mx::Object* f = rt::feed(in.back());
            mx::Object* t = named("throw~", "bus");
            connect(f, 0, t, 0);
            connect(f, 0, cords, 0);
        }
        mx::Object* bus = early ? early : named("catch~", "bus");
        Probe& fromBus = probe(bus, 0);
        Probe& fromCords = probe(cords, 0);
        start(44100, c.block);
        run((kSamples + c.block - 1) / c.block);
        for (int n = 0; n < kSamples; ++n) {
            float want = in[0][size_t(n)] + in[1][size_t(n)];
            if (c.throws == 3) want += in[2][size_t(n)];
            ASSERT_EQ(fromBus.samples[size_t(n)], want) << "sample " << n;
            ASSERT_EQ(fromBus.samples[size_t(n)], fromCords.samples[size_t(n)]) << "sample " << n;
        }
        EXPECT_EQ(console(), std::vector<std::string>{});
    }
}

TEST_F(Buses, ACatchWithoutThrowsIsSilentAndAThrowWithoutCatchGoesNowhere) {
    mx::Object* lonely = named("catch~", "empty");
    mx::Object* t = named("throw~", "nowhere");
    feed_into(t, 0, wave(1));
    Probe& p = probe(lonely, 0);
    start();
    run(3);
    EXPECT_EQ(p.samples, std::vector<float>(3 * 64, 0.f));
    EXPECT_EQ(console(), std::vector<std::string>{});
}

// `set NAME` at block 2 moves a throw~ (fed 1, 2, 3...) from bus a to bus b,
// at block 4 to a name without catch~, at block 6 back to a. Bus b also
// has a throw~ of its own, fed -0.5. Whether the chain already runs b's
// catch~ after the throw~ or has to be compiled again, each block hears it
// where it was sent before that block.
TEST_F(Buses, SetMovesAThrowToAnotherBusFromTheNextBlock) {
    for (const bool bBeforeThrow : {false, true}) {
        SCOPED_TRACE(bBeforeThrow ? "b's catch~ made before the throw~" : "b's catch~ made after it");
        rt::reset();
        // b's throw~ and catch~ made first run before the moving throw~, and after it when made last.
        mx::Object* cb = nullptr;
        auto makeB = [&] {
            cb = named("catch~", "b");
            feed_into(named("throw~", "b"), 0, std::vector<float>(8 * 64, -0.5f));
        };
        if (bBeforeThrow) makeB();
        mx::Object* ca = named("catch~", "a");
        mx::Object* t = named("throw~", "a");
        std::vector<float> counting(8 * 64);
        for (size_t n = 0; n < counting.size(); ++n) counting[n] = float(n + 1);
        feed_into(t, 0, counting);
        if (!bBeforeThrow) makeB();
        Probe& pa = probe(ca, 0);
        Probe& pb = probe(cb, 0);
        start();
        run(2);
        const uint64_t serial = rt::sink_serial();
        rt::send(t, 0, "set", {rt::a_sym("b")});
        run(2);
        // Moving it in front of a catch~ that runs after it needs no new chain; behind one, it does.
        EXPECT_EQ(rt::sink_serial() != serial, bBeforeThrow);
        rt::send(t, 0, "set", {rt::a_sym("none")});
        run(2);
        rt::send(t, 0, "set", {rt::a_sym("a")});
        run(2);
        for (int n = 0; n < 8 * 64; ++n) {
            const int block = n / 64;
            const float mine = float(n + 1);
            const bool onA = block < 2 || block >= 6, onB = block == 2 || block == 3;
            ASSERT_EQ(pa.samples[size_t(n)], onA ? mine : 0.f) << "sample " << n;
            ASSERT_EQ(pb.samples[size_t(n)], onB ? -0.5f + mine : -0.5f) << "sample " << n;
        }
        EXPECT_EQ(console(), std::vector<std::string>{});
    }
}

// A catch~ whose output comes back to a throw~ of its own name: no loop
// error; that throw~ runs after the catch~ and is heard a block later, as
// in Pd: y[n] = x[n] + 0.5 y[n - 64].
TEST_F(Buses, AThrowFedByItsOwnCatchIsHeardOneBlockLater) {
    mx::Object* c = named("catch~", "loop");
    mx::Object* in = named("throw~", "loop");
    const std::vector<float> x = wave(1);
    feed_into(in, 0, x);
    mx::Object* half = make("*~", {rt::a_float(0.5f)});
    mx::Object* back = named("throw~", "loop");
    connect(c, 0, half, 0);
    connect(half, 0, back, 0);
    Probe& p = probe(c, 0);
    start();
    run((kSamples + 63) / 64);
    std::vector<float> y(kSamples);
    for (int n = 0; n < kSamples; ++n) y[size_t(n)] = (n >= 64 ? 0.5f * y[size_t(n - 64)] : 0.f) + x[size_t(n)];
    p.samples.resize(kSamples);
    EXPECT_EQ(p.samples, y);
    EXPECT_EQ(console(), std::vector<std::string>{});
}

TEST_F(Buses, ADeletedCatchSilencesItsBusUntilAnotherTakesTheName) {
    mx::Object* c = named("catch~", "bus");
    mx::Object* t = named("throw~", "bus");
    feed_into(t, 0, std::vector<float>(6 * 64, 0.25f));
    Probe& p = probe(c, 0);
    start();
    run(2);
    rt::destroy(c);
    run(2);
    mx::Object* again = named("catch~", "bus");
    Probe& q = probe(again, 0);
    run(2);
    ASSERT_EQ(p.samples.size(), size_t(6 * 64));
    for (int n = 0; n < 6 * 64; ++n) EXPECT_EQ(p.samples[size_t(n)], n < 2 * 64 ? 0.25f : 0.f) << "sample " << n;
    EXPECT_EQ(q.samples, std::vector<float>(2 * 64, 0.25f)) << "heard from the block after it was made";
    EXPECT_EQ(console(), std::vector<std::string>{});
}

TEST_F(Buses, ThrowAndCatchAllocateNothingAndCallNoHostInTheChain) {
    mx::Object* c = named("catch~", "bus");
    for (int k = 0; k < 3; ++k) feed_into(named("throw~", "bus"), 0, wave(k));
    probe(c, 0);
    start();
    expect_clean_chain(4);
}

// The audio thread runs blocks while this thread moves a throw~ between two
// buses, a move through a new chain or between two blocks: the block run
// after each move hears it on the bus it was sent to, and on that one only.
TEST_F(Buses, SetWhileTheAudioThreadRunsMovesTheThrowBetweenBlocks) {
    mx::Object* ca = named("catch~", "a");
    mx::Object* t = named("throw~", "a");
    mx::Object* cb = named("catch~", "b");
    mx::Object* src = make("sig~", {rt::a_float(1.f)});
    connect(src, 0, t, 0);
    mx::Object* sum = make("+~");
    connect(ca, 0, sum, 0);
    connect(cb, 0, sum, 1);
    Probe& total = probe(sum, 0);
    Probe& onA = probe(ca, 0);
    start();
    run(1);
    std::string why;
    ASSERT_TRUE(rt::start_paced_audio_thread(0, &why)) << why;
    for (uint64_t round = 1; round <= 100; ++round) {
        const bool toA = round % 3 == 0;
        rt::allow_audio_blocks(2 * round - 1);
        rt::send(t, 0, "set", {rt::a_sym(toA ? "a" : round % 3 == 1 ? "b" : "c")});  // while that block may run
        ASSERT_TRUE(rt::wait_audio_blocks(2 * round - 1));
        rt::allow_audio_blocks(2 * round);  // a block after the move
        ASSERT_TRUE(rt::wait_audio_blocks(2 * round));
        SCOPED_TRACE(testing::Message() << "round " << round);
        ASSERT_EQ(rt::sink_block(total.sink)[63], round % 3 == 2 ? 0.f : 1.f);
        ASSERT_EQ(rt::sink_block(onA.sink)[0], toA ? 1.f : 0.f);
    }
    rt::send(t, 0, "set", {rt::a_sym("b")});
    motetest::finish_paced(2);
    EXPECT_EQ(rt::sink_block(onA.sink)[0], 0.f) << "the last set holds";
    EXPECT_EQ(rt::sink_block(total.sink)[0], 1.f);
    EXPECT_EQ(console(), std::vector<std::string>{});
}

// ---- in a patch ------------------------------------------------------------------

class BusPatches : public motetest::ScratchTest {
protected:
    // A patch with no out is rendered for its print lines: asking it for a sound is refused.
    motetest::Outcome render(const std::string& patch, const std::string& out = "out.wav") {
        std::vector<std::string> args{"render", "-q", write("p.mote", patch).string()};
        if (std::regex_search(patch, std::regex(R"((^|\n)\s*out\s)"))) {
            args.push_back("-o");
            args.push_back(path(out).string());
        }
        return motetest::run_mote(args);
    }
};

TEST_F(BusPatches, AtSendReachesEveryReceiveAndAnObjectCalledSendStillGetsItsMessages) {
    const motetest::Outcome r = render(
        "duration 10\n"
        "object one r x\nobject two receive x\nobject s send x\nobject send metro 100\n"
        "print one 0\nprint two 0\nprint send 0\n"
        "at 1 send x 5\nat 2 send nobody 3\nat 3 send x foo 1 bar\nat 4 s 0 bang\nat 5 send 0 bang\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "1 one 0 int 5\n1 two 0 int 5\n3 one 0 foo 1 bar\n3 two 0 foo 1 bar\n4 one 0 bang\n4 two 0 bang\n"
              "5 send 0 bang\n");
}

// The same voices into one catch~ (written before its throw~ objects) and
// by cords into one inlet: the same bytes.
TEST_F(BusPatches, ABusRendersTheSameBytesAsCordsIntoOneInlet) {
    const std::string head = "samplerate 32000\nduration 200\nobject a rampfan~ 2\nobject b rampfan~ 3\n"
                             "at 0 a 0 110\nat 0 b 0 -73\n";
    ASSERT_EQ(render(head +
                         "object mix catch~ voices\nobject t1 throw~ voices\nobject t2 throw~ voices\n"
                         "object t3 throw~ voices\nconnect a 1 t1 0\nconnect b 0 t2 0\nconnect b 2 t3 0\nout 1 mix 0\n",
                     "bus.wav")
                  .status,
              0);
    ASSERT_EQ(render(head + "object mix *~ 1\nconnect a 1 mix 0\nconnect b 0 mix 0\nconnect b 2 mix 0\nout 1 mix 0\n",
                     "cords.wav")
                  .status,
              0);
    const std::string bus = motetest::slurp(path("bus.wav"));
    EXPECT_GT(bus.size(), 6000u);
    EXPECT_EQ(bus, motetest::slurp(path("cords.wav")));
}

TEST_F(BusPatches, ABadBusLineStopsWithFileLine) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"object c catch~ bus\nobject d catch~ bus\n",
         "p.mote:3: catch~: the object could not be created (catch~ bus: there is a catch~ of that name "
         "already; a bus has one catch~ and any number of throw~)"},
        {"object r receive 5\n",
         "p.mote:2: receive: the object could not be created (receive: a name must be a symbol, not a number)"},
        {"object r receive x\nobject s send x\nconnect s 0 r 0\n", "p.mote:4: s has no outlet 0; it has no outlets"},
        {"object r receive x\nat 5 r 0 bang\n", "p.mote:3: r has no inlet 0; it has no inlets"},
        {"at 5 send x\n", "p.mote:2: wrong number of tokens, expected: at MS send NAME MESSAGE..."},
        {"at 5 send 0 bang\n", "p.mote:2: no object send"},
        {"at 5 send 2.5 bang\n", "p.mote:2: NAME must be a name, got 2.5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const motetest::Outcome r = render(std::string("duration 10\n") + c.text);
        EXPECT_EQ(r.status, 1);
        const std::string err = r.err.substr(0, r.err.find('\n'));
        EXPECT_EQ(err.substr(err.size() - std::min(err.size(), std::string(c.error).size())), c.error) << r.err;
        EXPECT_EQ(files(), std::set<std::string>{"p.mote"});
    }
}

}  // namespace
