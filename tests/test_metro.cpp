// The host's `metro` on the logical clock: when it bangs, what starts and
// stops it, how a new interval takes over, and what it refuses.
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "lexer.h"
#include "mote_test.h"

namespace {

using motetest::Recorder;
namespace rt = mx::rt;

// Both the right inlet and the creation argument are refused with this same line, and the tests
// compare whole console lines, so a change in its wording must be made here too.
const char* const kNotAnInterval = "metro: interval must be a number of milliseconds greater than 0";

// Events queued with at() share the logical clock with the metro's ticks, and nothing runs until
// advance_to (or a block) moves that clock. A message sent directly before the first advance
// therefore counts as time 0.
class Metro : public motetest::HostTest {
protected:
    // The interval passes through a float, as in a message, so a value such as 0.1 reaches the
    // metro slightly changed; 100 or 12.5 arrive exactly.
    mx::Object* metro(double ms) { return make("metro", {rt::a_float(float(ms))}); }

    // Runs fn at logical time ms.
    void at(double ms, std::function<void()> fn) { rt::schedule(ms, std::move(fn)); }

    // A message other than bang fails the test, yet its time is still kept, so the list compared
    // afterwards has one entry per message.
    static std::vector<double> times(const Recorder& r) {
        std::vector<double> t;
        for (const auto& m : r.messages) {
            EXPECT_EQ(m.text(), "bang");
            t.push_back(m.time);
        }
        return t;
    }
};

// One message under test with its label for the trace; the stop cases use this type as well.
struct StartCase {
    const char* name;
    std::function<void(mx::Object*)> send;
};

TEST_F(Metro, StartsWithItsFirstBangAtOnceThenBangsEveryInterval) {
    const StartCase cases[] = {
        {"bang", [](mx::Object* x) { rt::send_bang(x, 0); }},
        {"int 1", [](mx::Object* x) { rt::send_int(x, 0, 1); }},
        {"int -3", [](mx::Object* x) { rt::send_int(x, 0, -3); }},
        {"float 2.5", [](mx::Object* x) { rt::send_float(x, 0, 2.5); }},
    };
    for (const StartCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case expects the same absolute times, so the clock has to begin at 0 again and no
        // metro of an earlier case may still be ticking.
        rt::reset();
        mx::Object* x = metro(100);
        Recorder& r = record(x, 0);
        at(150, [&] { c.send(x); });
        rt::advance_to(460);
        EXPECT_EQ(times(r), (std::vector<double>{150, 250, 350, 450}));
    }
    EXPECT_TRUE(console().empty());
}

TEST_F(Metro, StopsOnZeroOrStopAndStartsAfreshLater) {
    const StartCase stops[] = {
        {"int 0", [](mx::Object* x) { rt::send_int(x, 0, 0); }},
        {"stop", [](mx::Object* x) { rt::send(x, 0, "stop"); }},
        {"float 0.7", [](mx::Object* x) { rt::send_float(x, 0, 0.7); }},  // truncated to 0, as a toggle sends it
    };
    for (const StartCase& c : stops) {
        SCOPED_TRACE(c.name);
        rt::reset();
        mx::Object* x = metro(10);
        Recorder& r = record(x, 0);
        rt::send_int(x, 0, 1);
        // The tick due at 40 must not come. The start at 103 then sets a new phase: 103, 113, 123,
        // not the old grid's 110 and 120.
        at(35, [&] { c.send(x); });
        at(37, [&] { c.send(x); });  // stopping a stopped metro changes nothing
        at(103, [&] { rt::send_bang(x, 0); });
        rt::advance_to(125);
        EXPECT_EQ(times(r), (std::vector<double>{0, 10, 20, 30, 103, 113, 123}));
    }
}

TEST_F(Metro, StartingARunningMetroRestartsItFromThatMoment) {
    mx::Object* x = metro(100);
    Recorder& r = record(x, 0);
    rt::send_bang(x, 0);
    // The restart bangs at once and drops the tick that was due at 100; a leftover one would show
    // as an extra time between 50 and 150.
    at(50, [&] { rt::send_int(x, 0, 1); });
    rt::advance_to(260);
    EXPECT_EQ(times(r), (std::vector<double>{0, 50, 150, 250}));
}

TEST_F(Metro, ANumberAtTheRightInletSetsTheIntervalFromTheNextTickOn) {
    mx::Object* x = metro(100);
    Recorder& r = record(x, 0);
    rt::send_bang(x, 0);
    // A new interval counts from the tick after the pending one. 30 arrives at 150, so 200 stays,
    // then 230 and 260. 50 arrives at 265, when 290 is already set, so 340 and 390 follow. The
    // stop at 400 cancels 440.
    at(150, [&] { rt::send_float(x, 1, 30); });    // the tick at 200 stays where it was
    at(265, [&] { rt::send_int(x, 1, 50); });      // an int too
    at(400, [&] { rt::send(x, 0, "stop"); });
    at(400, [&] { rt::send_float(x, 1, 12.5); });  // kept while stopped, used by the next start
    at(500, [&] { rt::send_bang(x, 0); });
    rt::advance_to(530);
    EXPECT_EQ(times(r), (std::vector<double>{0, 100, 200, 230, 260, 290, 340, 390, 500, 512.5, 525}));
    EXPECT_TRUE(console().empty());
}

TEST_F(Metro, AnIntervalThatIsNoNumberAboveZeroIsRefusedAndTheOldOneKept) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    mx::Object* x = metro(20);
    Recorder& r = record(x, 0);
    rt::send_bang(x, 0);
    at(5, [&] {
        for (double v : {0.0, -5.0, nan, inf, -inf}) rt::send_float(x, 1, v);
        rt::send_int(x, 1, 0);
        rt::send_int(x, 1, -40);
    });
    rt::advance_to(65);
    EXPECT_EQ(times(r), (std::vector<double>{0, 20, 40, 60}));
    // Five floats and two ints are refused, with one line for each.
    EXPECT_EQ(console(), std::vector<std::string>(7, kNotAnInterval));
}

TEST_F(Metro, TheRightInletTakesNothingButTheInterval) {
    mx::Object* x = metro(20);
    Recorder& r = record(x, 0);
    rt::send_bang(x, 1);  // does not start it
    // A start bangs immediately, so an empty record here already shows that the metro was not
    // started, without advancing the clock.
    EXPECT_TRUE(r.messages.empty());
    rt::send_bang(x, 0);
    rt::send(x, 1, "stop");  // does not stop it
    rt::advance_to(45);
    EXPECT_EQ(times(r), (std::vector<double>{0, 20, 40}));
    EXPECT_EQ(console(), (std::vector<std::string>{"metro: right inlet takes only the interval, not bang",
                                                   "metro: right inlet takes only the interval, not stop"}));
}

TEST_F(Metro, AnIntervalBelowAHundredthOfAMillisecondIsRaisedToIt) {
    mx::Object* x = metro(0.001);
    Recorder& r = record(x, 0);
    rt::send_bang(x, 0);
    // The end lies midway between the ticks at 0.03 and 0.04, so rounding of 0.01, which has no
    // exact binary value, cannot change the count.
    rt::advance_to(0.035);
    EXPECT_EQ(r.messages.size(), 4u);  // 0, 0.01, 0.02, 0.03
    rt::send_float(x, 1, 1e-30);       // would hardly move the clock on
    rt::send_float(x, 1, 1);
    rt::advance_to(2.5);
    EXPECT_EQ(r.messages.size(), 7u);  // 0.04, then 1.04 and 2.04
    // One line comes from the creation argument 0.001, the other from 1e-30.
    EXPECT_EQ(console(), std::vector<std::string>(2, "metro: interval must be at least 0.01 ms"));
}

// The interval is the one the metro ends up running with, which for a refused argument is the
// fallback and not the argument.
struct ArgCase {
    std::vector<mx::Atom> args;
    double interval;
    bool complains;
};

TEST_F(Metro, ACreationArgumentSetsTheIntervalAndABadOneFallsBackToFiveMilliseconds) {
    const ArgCase cases[] = {
        {{}, 5, false},
        {{rt::a_int(20)}, 20, false},
        {{rt::a_float(2.5f)}, 2.5, false},
        {{rt::a_int(0)}, 5, true},
        {{rt::a_int(-1)}, 5, true},
        {{rt::a_sym("fast")}, 5, true},
    };
    for (const ArgCase& c : cases) {
        SCOPED_TRACE(c.args.empty() ? std::string("none") : mote::atom_text(c.args[0]));
        rt::reset();
        mx::Object* x = make("metro", c.args);
        // A bad argument still gives a working object, unlike adc~ or record~, whose creation
        // fails.
        ASSERT_NE(x, nullptr);
        EXPECT_EQ(console(), c.complains ? std::vector<std::string>{kNotAnInterval} : std::vector<std::string>{});
        Recorder& r = record(x, 0);
        rt::send_bang(x, 0);
        // The small excess keeps the third tick inside the run: for 2.5 the clock goes to 7.501,
        // giving 0, 2.5, 5 and 7.5.
        rt::advance_to(3 * c.interval + 0.001);
        EXPECT_EQ(times(r), (std::vector<double>{0, c.interval, 2 * c.interval, 3 * c.interval}));
    }
}

TEST_F(Metro, LongRunsStayOnTheGridOfTheirInterval) {
    // A tick k intervals after the start lands on k × interval, not near it.
    const double interval = double(0.1f);  // what a message carries
    // Narrowing back to float loses nothing here, so the metro runs at exactly the interval the
    // expected times use. With plain 0.1 they would be about 0.000015 ms off at the last tick, far
    // more than ASSERT_DOUBLE_EQ allows.
    mx::Object* x = metro(interval);
    Recorder& r = record(x, 0);
    rt::send_bang(x, 0);
    rt::advance_to(1000.05);
    // 10000 intervals end just after 1000 ms and the next tick would be near 1000.1, so the count
    // is 10000 plus the bang at 0.
    ASSERT_EQ(r.messages.size(), 10001u);
    for (size_t k = 0; k < r.messages.size(); ++k) ASSERT_DOUBLE_EQ(r.messages[k].time, double(k) * interval) << k;
}

TEST_F(Metro, WhatItsBangReachesMayStopItOrChangeItsInterval) {
    mx::Object* x = metro(10);
    int seen = 0;
    rt::listen(x, 0, [&](mx::Symbol*, int32_t, const mx::Atom*) {
        ++seen;
        if (seen == 2) rt::send_float(x, 1, 25);  // the tick at 20 is already set
        // The fourth bang is the one at 45, the first tick spaced by 25. Stopping from inside it
        // must also keep the tick at 70 from coming.
        if (seen == 4) rt::send(x, 0, "stop");
    });
    Recorder& r = record(x, 0);
    rt::send_bang(x, 0);
    rt::advance_to(200);
    EXPECT_EQ(times(r), (std::vector<double>{0, 10, 20, 45}));
}

TEST_F(Metro, ADeletedMetroBangsNoMore) {
    mx::Object* x = metro(10);
    Recorder& r = record(x, 0);
    rt::send_bang(x, 0);
    // The tick for 30 is pending when the object goes away, and it must go with it. The recorder
    // is still read after the object is destroyed.
    at(25, [&] { rt::destroy(x); });
    rt::advance_to(100);
    EXPECT_EQ(times(r), (std::vector<double>{0, 10, 20}));
}

TEST_F(Metro, TicksComeBeforeTheBlockAtOrAfterTheirTime) {
    // 1000 Hz, 10 samples a block: the tick at 15 ms runs before the block at 20 ms, at its own time.
    mx::Object* x = metro(15);
    Recorder& r = record(x, 0);
    start(1000, 10);
    rt::send_bang(x, 0);
    // A block lasts 10 ms, so these two stand at 0 and 10 and the tick at 15 is not yet due. The
    // third block, at 20, lets it run first, stamped 15 and not 20.
    run(2);
    EXPECT_EQ(times(r), (std::vector<double>{0}));
    run(1);
    EXPECT_EQ(times(r), (std::vector<double>{0, 15}));
}

TEST_F(Metro, HasTwoInletsOneBangOutletAndSaysWhatTheyTake) {
    mx::Object* x = metro(10);
    EXPECT_EQ(rt::inlet_count(x), 2);
    EXPECT_EQ(rt::outlet_count(x), 1);
    EXPECT_FALSE(rt::outlet_is_signal(x, 0));
    EXPECT_FALSE(rt::inlet_is_signal(x, 1));
    // The second argument picks the side, 1 for inlets and 2 for outlets, and the third is the
    // index on that side. The last call asks for an outlet beyond the only one.
    EXPECT_EQ(rt::assist(x, 1, 0), "(bang/int) bang or nonzero starts, 0 or stop stops");
    EXPECT_EQ(rt::assist(x, 1, 1), "(float) interval, in milliseconds");
    EXPECT_EQ(rt::assist(x, 2, 0), "(bang) a bang every interval");
    EXPECT_EQ(rt::assist(x, 2, 1), "");
}

}  // namespace
