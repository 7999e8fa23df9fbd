// The host's ramps, `line~` and `line`, against the straight lines they
// draw: values on the sample grid at block lengths 1 and 64, ramps that
// straddle blocks and messages that arrive inside one, pairs one after
// another, interruptions, the bang at a ramp's end, and what they refuse.
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "mote_test.h"

namespace {

namespace rt = mx::rt;
using motetest::Recorder;

// At this rate a block of 64 samples lasts about 1.451 ms, so a message at 3.3 ms falls inside the
// third block and waits for the fourth.
constexpr double kRate = 44100;

// A message to line~ at a time: (target, ms) pairs; a jump is a pair with 0 ms.
struct Event {
    double ms;
    std::vector<std::pair<double, double>> pairs;
};

// What line~ should give at sample n: each message takes effect from the
// first block that starts at or after its time, starting from where the line
// stood at that time and reaching each target ms after the one before.
struct Reference {
    double init;
    std::vector<Event> events;
    // Block length in samples. It must be above zero, since at() divides by it.
    int block;

    // The line as one message leaves it: the value `from` at time t0, then a straight stretch to
    // each target in turn. End times are absolute and never decrease, because at() counts a
    // negative time as 0.
    struct Plan {
        double t0, from;
        std::vector<std::pair<double, double>> ends;  // (target, end time)
    };
    // Walks the stretches with s and a as the start time and start value of the current one. For
    // ends 2.5, 3.8, 3.8 and 4.7 with targets 1, 0.5, 4 and 3, t = 3.8 passes the first three and
    // gives 4, the start of the last.
    static double value(const Plan& p, double t) {
        double s = p.t0, a = p.from;
        for (auto [target, end] : p.ends) {
            // A stretch of no length cannot divide by zero: with end equal to s, any t below end
            // is also below s and returns a.
            if (t < end) return t <= s ? a : a + (target - a) * (t - s) / (end - s);
            s = end;
            a = target;
        }
        return a;
    }
    double at(int64_t n) const {
        // Integer division rounds n down to the start of its block: with blocks of 64, sample 100
        // belongs to the block that starts at sample 64.
        const double blockStart = double(n / block * block) * 1000.0 / kRate;
        Plan p{0, init, {}};
        for (const Event& e : events) {
            // Stopping at the first later event relies on `events` being sorted by time.
            if (e.ms > blockStart) break;
            // The new line starts from the old one's value at the message's own time, not at the
            // block start. With 0 to 1 in 1 ms sent at 1.0 and a second message at 1.2, the second
            // ramp starts from 0.2.
            Plan q{e.ms, value(p, e.ms), {}};
            double end = e.ms;
            for (auto [target, ms] : e.pairs) q.ends.push_back({target, end += std::max(ms, 0.0)});
            p = q;
        }
        return value(p, double(n) * 1000.0 / kRate);
    }
};

std::vector<mx::Atom> pair_atoms(const std::vector<std::pair<double, double>>& pairs) {
    std::vector<mx::Atom> a;
    for (auto [target, ms] : pairs) {
        a.push_back(rt::a_float(float(target)));
        a.push_back(rt::a_float(float(ms)));
    }
    return a;
}

class LineSignal : public motetest::HostTest {
protected:
    // Renders `samples` of a line~ that gets `events` (a single pair with no
    // time goes as a number, others as a list), at one block length.
    std::vector<float> render(const Reference& ref, int64_t samples, Recorder** done = nullptr) {
        // A test may render several times, and the event times of each render count from zero.
        rt::reset();
        mx::Object* x = make("line~", {rt::a_float(float(ref.init))});
        motetest::Probe& p = probe(x, 0);
        if (done) *done = &record(x, 1);
        // The events are scheduled before the audio starts, so that one at 0 ms already shapes
        // sample 0. The callback keeps its own copy of the event.
        for (const Event& e : ref.events)
            rt::schedule(e.ms, [x, e] {
                // The comparison with 0 is exact, so a pair with a negative time still goes as a
                // list and tests how the object treats that time.
                if (e.pairs.size() == 1 && e.pairs[0].second == 0)
                    rt::send_float(x, 0, e.pairs[0].first);
                else
                    rt::send_list(x, 0, pair_atoms(e.pairs));
            });
        start(kRate, ref.block);
        // Rounds up to whole blocks: 1400 samples need 22 blocks of 64, which give 1408. The
        // surplus is cut off below so that results at different block lengths have the same size.
        run((samples + ref.block - 1) / ref.block);
        p.samples.resize(size_t(samples));
        return p.samples;
    }

    void expect_follows(const Reference& ref, int64_t samples) {
        const std::vector<float> out = render(ref, samples);
        for (int64_t n = 0; n < samples; ++n) {
            const double want = ref.at(n);
            // The tolerance is absolute up to a magnitude of 1 and relative above it, so 10 may be
            // off by 1e-4. A failed ASSERT leaves this helper at the first bad sample, while the
            // caller goes on to its next case.
            ASSERT_NEAR(out[size_t(n)], want, 1e-5 * std::max(1.0, std::fabs(want))) << "sample " << n;
        }
    }
};

TEST_F(LineSignal, DrawsItsRampsOnTheSampleGridAtBlockLengthsOneAndSixtyFour) {
    struct Case {
        const char* name;
        double init;
        std::vector<Event> events;
    };
    // The interrupted ramp stands at 3.7 after 7.4 of its 20 ms and falls from there to 0. Two
    // messages at 1.0 and 1.2 ms both wait for the 64-sample block at 1.451 ms, where the
    // reference applies them in order.
    const Case cases[] = {
        {"one ramp from the initial value", 0.25, {{0, {{1, 10}}}}},
        {"a ramp that starts inside a block and straddles several", 0, {{3.3, {{-2, 7.77}}}}},
        {"pairs one after another, with a jump among them", 0,
         {{0, {{1, 2.5}, {0.5, 1.3}, {4, 0}, {3, 0.9}}}}},
        {"a ramp interrupted halfway starts from where it stands", 0, {{0, {{10, 20}}}, {7.4, {{0, 3}}}}},
        {"a number jumps, also in the middle of a ramp", 1, {{0, {{5, 10}}}, {2.2, {{-1, 0}}}, {6, {{2, 1}}}}},
        {"two messages for one block: the later one holds, from the earlier's value", 0,
         {{1.0, {{1, 1}}}, {1.2, {{3, 4}}}}},
        {"a negative time counts as none", 0, {{0.5, {{2, -4}}}}},
    };
    for (const Case& c : cases)
        for (int block : {1, 64}) {
            SCOPED_TRACE(std::string(c.name) + ", block " + std::to_string(block));
            // 1400 samples are about 31.7 ms, well past the last ramp's end in each case, so the
            // flat stretch after it is checked too.
            expect_follows(Reference{c.init, c.events, block}, 1400);
        }
    EXPECT_TRUE(console().empty());
}

TEST_F(LineSignal, MessagesOnBlockBoundariesGiveTheSameSamplesAtEveryBlockLength) {
    // 64 samples of 44100 Hz are a boundary at block lengths 1, 16 and 64.
    const double b = 64 * 1000.0 / kRate;
    // The second message comes at sample 256, about 5.8 ms, and cuts the ramp to -1 that would end
    // at 8.5 ms. The third comes at sample 576, after the second ramp has ended, and jumps to 2
    // before it falls to 0.
    const Reference ref{0, {{0, {{1, 3}, {-1, 5.5}}}, {4 * b, {{0.5, 2}}}, {9 * b, {{2, 0}, {0, 7}}}}, 64};
    const std::vector<float> at64 = render(ref, 1600);
    for (int block : {1, 16}) {
        Reference r = ref;
        r.block = block;
        // The samples must be equal to the last bit, so the object's rounding may not depend on
        // how the time is cut into blocks.
        EXPECT_EQ(render(r, 1600), at64) << "block " << block;
    }
}

TEST_F(LineSignal, BangsWhenARampReachesItsLastTargetAndNotWhenInterrupted) {
    Recorder* done = nullptr;
    // The ramp begun at 20 is cut at 25 and gives no bang; its successor ends at 35. The jump at
    // 40 gives none, and the two pairs sent at 50 give a single bang at 50 + 1 + 2 = 53.
    const Reference ref{0, {{0, {{1, 10}}}, {20, {{0, 10}}}, {25, {{3, 10}}}, {40, {{1, 0}}}, {50, {{2, 1}, {3, 2}}}}, 64};
    render(ref, int64_t(60 * kRate / 1000), &done);
    std::vector<double> times;
    for (const auto& m : done->messages) times.push_back(m.time);
    // The times are compared exactly, so a bang carries the ramp's own end time and not that of a
    // block edge.
    EXPECT_EQ(times, (std::vector<double>{10, 35, 53}));
}

TEST_F(LineSignal, TheRightInletSetsTheTimeOfTheNextNumberOnly) {
    rt::reset();
    mx::Object* x = make("line~");
    motetest::Probe& p = probe(x, 0);
    // The time has to arrive before the target, because the number at the left inlet starts the
    // ramp and uses the time up.
    rt::send_float(x, 1, 1000.0 * 100 / kRate);  // 100 samples
    rt::send_float(x, 0, 1);
    start(kRate, 64);
    run(4);  // 256 samples: the ramp is over
    rt::send_float(x, 0, 0);  // no time left over: a jump
    run(1);
    // Sample 50 is halfway through the 100-sample ramp. Sample 256 is the first one after the
    // second number, and it is already 0.
    EXPECT_NEAR(p.samples[50], 0.5f, 1e-6);
    EXPECT_FLOAT_EQ(p.samples[200], 1.f);
    EXPECT_FLOAT_EQ(p.samples[256], 0.f);
}

TEST_F(LineSignal, StopHoldsTheValueWhereTheRampStands) {
    mx::Object* x = make("line~");
    motetest::Probe& p = probe(x, 0);
    rt::send_list(x, 0, pair_atoms({{1, 1000.0 * 128 / kRate}}));
    start(kRate, 64);
    run(1);
    rt::send(x, 0, "stop");
    run(2);
    // One block of 64 is half of the 128-sample ramp, so the value stands at 0.5 when stop
    // arrives, and the next two blocks must keep it.
    for (size_t n = 64; n < 192; ++n) ASSERT_NEAR(p.samples[n], 0.5f, 1e-6) << n;
}

TEST_F(LineSignal, RefusedMessagesLeaveTheRampAsItWas) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::function<void(mx::Object*)> send;
        const char* says;
    };
    // Each case is one bad message and the exact line it must print. The 130 numbers make 65
    // pairs, one over the limit.
    const Case cases[] = {
        {[nan](mx::Object* x) { rt::send_float(x, 0, nan); }, "line~: target must be a finite number"},
        {[inf](mx::Object* x) { rt::send_float(x, 1, inf); }, "line~: ramp time must be a finite number of milliseconds"},
        {[](mx::Object* x) { rt::send_list(x, 0, {rt::a_float(1), rt::a_sym("slow")}); },
         "line~: a list is target-time pairs of numbers"},
        {[inf](mx::Object* x) { rt::send_list(x, 0, {rt::a_float(float(inf)), rt::a_float(3)}); },
         "line~: targets and times must be finite numbers"},
        {[](mx::Object* x) { rt::send_list(x, 0, motetest::ints(1, 130)); },
         "line~: a list holds at most 64 target-time pairs"},
        {[](mx::Object* x) { rt::send_list(x, 1, {rt::a_float(1), rt::a_float(3)}); },
         "line~: right inlet takes only the ramp time"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        rt::reset();
        mx::Object* x = make("line~");
        motetest::Probe& p = probe(x, 0);
        p.samples.clear();
        // The ramp lasts four blocks and the test renders two, so it is still rising when the bad
        // message arrives and when the samples are checked.
        rt::send_list(x, 0, pair_atoms({{1, 1000.0 * 256 / kRate}}));
        start(kRate, 64);
        run(1);
        clear_console();
        c.send(x);
        EXPECT_EQ(console(), std::vector<std::string>{c.says});
        run(1);
        EXPECT_NEAR(p.samples[100], 100.0 / 256, 1e-6);
        // Sample 100 lies in the block after the refusal, and its value shows that the ramp kept
        // its slope. The order check catches a drop at any other sample, such as a restart from 0.
        EXPECT_TRUE(std::is_sorted(p.samples.begin(), p.samples.end()));
    }
}

TEST_F(LineSignal, ItsPerformRoutineAllocatesNothingAndTakesNoLock) {
    mx::Object* x = make("line~");
    probe(x, 0);
    start(kRate, 64);
    // The stretches end after about 44, 132 and 154 samples, none of them on a block edge, so the
    // routine has to change stretch inside a block.
    rt::send_list(x, 0, pair_atoms({{1, 1}, {0, 2}, {5, 0.5}}));
    expect_clean_chain(8);
    rt::send_float(x, 0, 3);
    expect_clean_chain(2);
}

// ---- line --------------------------------------------------------------------

class LineControl : public motetest::HostTest {
protected:
    static std::vector<std::pair<double, float>> points(const Recorder& r) {
        std::vector<std::pair<double, float>> v;
        for (const auto& m : r.messages) {
            // The numbers must go out as floats, even where the test sends ints. A message without
            // exactly one atom is left out, and the caller's comparison then fails on the missing
            // point.
            EXPECT_EQ(m.sel, "float");
            if (m.atoms.size() == 1) v.push_back({m.time, m.atoms[0].w.f});
        }
        return v;
    }
};

TEST_F(LineControl, SendsTheStartAtOnceThenANumberEveryGrainAndTheTargetAtTheEnd) {
    struct Case {
        const char* name;
        std::vector<mx::Atom> args;
        std::function<void(mx::Object*)> send;
        double from, to, start, ms, grain;
    };
    const Case cases[] = {
        {"default grain, list", {}, [](mx::Object* x) { rt::send_list(x, 0, {rt::a_int(10), rt::a_int(50)}); }, 0, 10, 0, 50,
         20},
        {"grain argument, time at the middle inlet", {rt::a_float(2), rt::a_float(5)},
         [](mx::Object* x) {
             // The time goes in first, because the number at the left inlet starts the ramp.
             rt::send_float(x, 1, 12);
             rt::send_float(x, 0, -4);
         },
         2, -4, 0, 12, 5},
        {"grain in the list", {}, [](mx::Object* x) { rt::send_list(x, 0, motetest::atoms_of({"1", "7.5", "2.5"})); }, 0, 1,
         0, 7.5, 2.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rt::reset();
        mx::Object* x = make("line", c.args);
        // Both recorders are attached before the message is sent, since the first number goes out
        // at once, at time 0.
        Recorder& r = record(x, 0);
        Recorder& done = record(x, 1);
        c.send(x);
        rt::advance_to(200);
        std::vector<std::pair<double, float>> want;
        // The strict comparison keeps the end out of the loop, so the target is expected once even
        // if it falls on the grain: 7.5 ms with grain 2.5 gives 0, 2.5, 5 and then 7.5. With 50 ms
        // and grain 20 the last gap is shorter: 0, 20, 40, 50.
        for (double t = 0; t < c.ms; t += c.grain) want.push_back({t, float(c.from + (c.to - c.from) * t / c.ms)});
        want.push_back({c.ms, float(c.to)});
        const auto got = points(r);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_DOUBLE_EQ(got[i].first, want[i].first) << i;
            EXPECT_NEAR(got[i].second, want[i].second, 1e-5) << i;
        }
        ASSERT_EQ(done.messages.size(), 1u);
        EXPECT_DOUBLE_EQ(done.messages[0].time, c.ms);
    }
}

TEST_F(LineControl, ANewTargetStartsFromWhereTheRampStandsAndANumberAloneJumps) {
    mx::Object* x = make("line");
    Recorder& r = record(x, 0);
    Recorder& done = record(x, 1);
    rt::send_list(x, 0, {rt::a_int(100), rt::a_int(100)});
    rt::schedule(50, [x] { rt::send_list(x, 0, {rt::a_int(0), rt::a_int(25)}); });
    rt::schedule(90, [x] { rt::send_int(x, 0, 7); });
    rt::advance_to(300);
    // At 50 ms the ramp stands at 50 although the last number sent was 40, and the new one starts
    // from 50. It passes 10 at 70 ms and reaches 0 at 75; its grain counts from its own start. The
    // jump to 7 at 90 gives no bang.
    const std::vector<std::pair<double, float>> want{{0, 0}, {20, 20}, {40, 40}, {50, 50}, {70, 10}, {75, 0}, {90, 7}};
    EXPECT_EQ(points(r), want);
    EXPECT_EQ(done.messages.size(), 1u);  // the first ramp was cut short
}

TEST_F(LineControl, StopAndSetHoldTheValueAndSendNothing) {
    mx::Object* x = make("line");
    Recorder& r = record(x, 0);
    rt::send_list(x, 0, {rt::a_int(10), rt::a_int(100)});
    rt::schedule(30, [x] { rt::send(x, 0, "stop"); });
    rt::schedule(60, [x] { rt::send_list(x, 0, {rt::a_int(0), rt::a_int(30)}); });  // from 3
    rt::schedule(70, [x] { rt::send(x, 0, "set", {rt::a_int(5)}); });
    rt::schedule(80, [x] { rt::send_list(x, 0, {rt::a_int(6), rt::a_int(10)}); });  // from 5
    rt::advance_to(300);
    // Stop at 30 ms holds 3, although 2 was the last number sent, so the next ramp begins with 3.
    // Set at 70 ends that ramp before its first grain at 80 and puts the value at 5 without
    // sending it.
    const std::vector<std::pair<double, float>> want{{0, 0}, {20, 2}, {60, 3}, {80, 5}, {90, 6}};
    EXPECT_EQ(points(r), want);
}

TEST_F(LineControl, RefusesWhatIsNoRampAndKeepsItsGrain) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    mx::Object* x = make("line");
    Recorder& r = record(x, 0);
    rt::send_float(x, 2, 0);
    rt::send_float(x, 2, -3);
    rt::send_float(x, 0, nan);
    rt::send_list(x, 0, motetest::atoms_of({"1", "fast"}));
    rt::send_list(x, 0, motetest::atoms_of({"1", "2", "3", "4"}));
    rt::send(x, 1, "stop");
    // One line for each of the six messages, in the order sent. The two bad lists fail for
    // different reasons, a word in place of the time and a fourth number, but get the same line.
    EXPECT_EQ(console(), (std::vector<std::string>{"line: grain must be a number of milliseconds greater than 0",
                                                   "line: grain must be a number of milliseconds greater than 0",
                                                   "line: numbers must be finite", "line: a list is TARGET TIME [GRAIN]",
                                                   "line: a list is TARGET TIME [GRAIN]", "line: stop goes to the left inlet"}));
    // A refused message must not even send the starting value, which a good one sends at once.
    EXPECT_TRUE(r.messages.empty());
    rt::send_list(x, 0, {rt::a_int(1), rt::a_int(40)});
    rt::advance_to(100);
    EXPECT_EQ(points(r).size(), 3u);  // 0, 20, 40: the grain is still 20
}

}  // namespace
