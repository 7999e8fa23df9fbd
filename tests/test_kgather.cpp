// Kgather on the logical clock: timelines of data in and lists out, the
// creation arguments, the timeout inlet, dump/clear/bang during a burst,
// re-entry through the outlet (directly and through a spill) and a
// destructor that leaves no clock behind.
#include <cstdlib>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "mote_test.h"

namespace {

using motetest::atom_of;
using motetest::ints;
using motetest::atoms_of;

std::string list_text(const std::vector<mx::Atom>& atoms) {
    return motetest::Message{0, "list", atoms}.text();
}

// "18 list 1 2 3.5": the logical time in ms, then the message.
std::vector<std::string> timeline(const motetest::Recorder& r) {
    std::vector<std::string> out;
    for (const auto& m : r.messages) {
        std::ostringstream s;
        s << m.time << ' ' << m.text();
        out.push_back(s.str());
    }
    return out;
}

class KgatherTest : public motetest::HostTest {
protected:
    mx::Object* gather(const std::vector<mx::Atom>& args = {}) {
        mx::Object* x = make("Kgather", args);
        clear_console();
        return x;
    }
    void at(double ms, mx::Object* x, const std::string& line) {
        mx::rt::schedule(ms, [x, line] { motetest::send_line(x, line); });
    }
};

struct Event {
    double ms;
    std::string send;
};
struct Timeline {
    const char* name;
    std::vector<std::string> create;
    std::vector<Event> events;
    std::vector<std::string> out;
};
void PrintTo(const Timeline& c, std::ostream* os) { *os << c.name; }

const Timeline kTimelines[] = {
    {"a burst leaves as one list, timeout after its last datum",
     {},
     {{0, "L int 1"}, {4, "L int 2"}, {8, "L float 3.5"}},
     {"18 list 1 2 3.5"}},
    {"a pause of the timeout or more ends a list",
     {},
     {{0, "L int 1"}, {9, "L int 2"}, {18, "L int 3"}, {29.5, "L int 4"}},
     {"28 list 1 2 3", "39.5 list 4"}},
    {"a full list goes out with its last datum, an empty one a timeout later",
     {"50", "3"},
     {{0, "L int 1"}, {1, "L int 2"}, {2, "L int 3"}},
     {"2 list 1 2 3", "52 list"}},
    {"data after a full list start the next one",
     {"50", "3"},
     {{0, "L int 1"}, {1, "L int 2"}, {2, "L int 3"}, {30, "L int 4"}},
     {"2 list 1 2 3", "80 list 4"}},
    {"a list message is split at the limit",
     {"10", "2"},
     {{0, "L list 1 2 3 4 5"}},
     {"0 list 1 2", "0 list 3 4", "10 list 5"}},
    {"limit 1: every datum goes out at once, an empty list after the pause",
     {"10", "1"},
     {{0, "L int 1"}, {3, "L symbol foo"}, {5, "L float 2.5"}},
     {"0 list 1", "3 list foo", "5 list 2.5", "15 list"}},
    {"timeout 0 at the right inlet means 10",
     {"30"},
     {{0, "R int 0"}, {1, "L int 1"}},
     {"11 list 1"}},
    {"a negative timeout at the right inlet means 10",
     {"30"},
     {{0, "R int -5"}, {1, "L int 1"}},
     {"11 list 1"}},
    {"a float at the right inlet is truncated by the integer inlet",
     {},
     {{0, "R float 25.7"}, {1, "L int 1"}},
     {"26 list 1"}},
    {"a new timeout applies from the next datum, not to the wait under way",
     {},
     {{0, "L int 1"}, {2, "R int 50"}, {20, "L int 2"}},
     {"10 list 1", "70 list 2"}},
    {"bang with nothing gathered sends an empty list and nothing follows",
     {},
     {{0, "L bang"}},
     {"0 list"}},
    {"bang sends the burst and cancels its timeout",
     {},
     {{0, "L int 1"}, {3, "L int 2"}, {5, "L bang"}},
     {"5 list 1 2"}},
    {"dump sends the burst; the pending timeout sends what came after",
     {},
     {{0, "L int 1"}, {2, "L int 2"}, {4, "L dump"}, {6, "L int 3"}},
     {"4 list 1 2", "16 list 3"}},
    {"dump leaves the timeout running: an empty list follows",
     {},
     {{0, "L int 1"}, {4, "L dump"}},
     {"4 list 1", "10 list"}},
    {"clear discards the burst; the pending timeout sends an empty list",
     {},
     {{0, "L int 1"}, {2, "L int 2"}, {4, "L clear"}},
     {"12 list"}},
    {"clear then more data: only the later data go out",
     {},
     {{0, "L int 1"}, {2, "L clear"}, {5, "L int 2"}},
     {"15 list 2"}},
    {"a symbol message with several atoms gathers all of them",
     {},
     {{0, "L symbol a b c"}, {1, "L int 4"}},
     {"11 list a b c 4"}},
    {"a bare symbol message gathers nothing and does not restart the wait",
     {},
     {{0, "L int 1"}, {5, "L symbol"}},
     {"10 list 1"}},
    {"floats are gathered as 32-bit floats",
     {},
     {{0, "L float 0.1"}, {1, "L float inf"}, {2, "L float nan"}},
     {"12 list 0.1 inf nan"}},
};

class KgatherTimeline : public KgatherTest, public ::testing::WithParamInterface<Timeline> {
protected:
    // Plays the timeline's events into x and expects its lists, and a silent console.
    void expect_timeline(mx::Object* x) {
        motetest::Recorder& r = record(x, 0);
        for (const Event& e : GetParam().events) at(e.ms, x, e.send);
        mx::rt::advance_to(500);
        EXPECT_EQ(timeline(r), GetParam().out);
        EXPECT_TRUE(console().empty()) << console().front();
    }
};

std::string timeline_name(const ::testing::TestParamInfo<Timeline>& i) { return "case" + std::to_string(i.index); }

TEST_P(KgatherTimeline, ListsLeaveWhenTheInputPauses) {
    mx::Object* x = gather(atoms_of(GetParam().create));
    ASSERT_NE(x, nullptr);
    expect_timeline(x);
}

INSTANTIATE_TEST_SUITE_P(Cases, KgatherTimeline, ::testing::ValuesIn(kTimelines), timeline_name);

// ---- creation arguments ---------------------------------------------------------

struct Creation {
    std::vector<std::string> args;
    int timeout;
    int limit;
};

// Sends `limit` data at time 0: a list of exactly that many must leave at
// once, and an empty list exactly one timeout later.
TEST_F(KgatherTest, CreationArgumentsSetTimeoutAndLimit) {
    const Creation cases[] = {
        {{}, 10, 256},
        {{"50", "3"}, 50, 3},
        {{"20"}, 20, 256},
        {{"0", "20"}, 10, 256},
        {{"-3", "5"}, 10, 256},
        {{"0"}, 10, 256},
        {{"25.5", "8"}, 10, 8},
        {{"foo", "4"}, 10, 4},
        {{"20", "300"}, 20, 256},
        {{"20", "0"}, 20, 256},
        {{"20", "4.0"}, 20, 256},
        {{"7", "bar"}, 7, 256},
        {{"1", "1"}, 1, 1},
        {{"7", "256"}, 7, 256},
        {{"20", "4", "99"}, 20, 4},
    };
    for (const Creation& c : cases) {
        std::string name;
        for (const auto& a : c.args) name += a + " ";
        SCOPED_TRACE("Kgather " + name);
        mx::rt::reset();
        mx::rt::configure(44100, 64);
        mx::Object* x = gather(atoms_of(c.args));
        ASSERT_NE(x, nullptr);
        motetest::Recorder& r = record(x, 0);
        for (const auto& a : ints(0, c.limit)) mx::rt::send(x, 0, "int", {a});
        mx::rt::advance_to(600);
        ASSERT_EQ(r.messages.size(), 2u) << ::testing::PrintToString(timeline(r));
        EXPECT_EQ(r.messages[0].time, 0.0);
        EXPECT_EQ(r.messages[0].text(), list_text(ints(0, c.limit)));
        EXPECT_EQ(r.messages[1].time, double(c.timeout));
        EXPECT_EQ(r.messages[1].text(), "list");
    }
}

// ---- what is gathered -------------------------------------------------------------

TEST_F(KgatherTest, AtomsOfOtherKindsInAListAreSkipped) {
    mx::Atom odd{};
    odd.type = 7;
    odd.w.i = 42;
    mx::Object* x = gather();
    motetest::Recorder& r = record(x, 0);
    mx::rt::send_list(x, 0, {mx::rt::a_int(1), odd, mx::rt::a_sym("a"), odd});
    mx::rt::advance_to(100);
    EXPECT_EQ(timeline(r), (std::vector<std::string>{"10 list 1 a"}));
}

TEST_F(KgatherTest, ThreeHundredAtomsFillOneListAndStartAnother) {
    mx::Object* x = gather();
    motetest::Recorder& r = record(x, 0);
    mx::rt::send_list(x, 0, ints(0, 300));
    mx::rt::advance_to(100);
    ASSERT_EQ(r.messages.size(), 2u);
    EXPECT_EQ(r.messages[0].time, 0.0);
    EXPECT_EQ(r.messages[0].text(), list_text(ints(0, 256)));
    EXPECT_EQ(r.messages[1].time, 10.0);
    EXPECT_EQ(r.messages[1].text(), list_text(ints(256, 44)));
}

// ---- re-entry through the outlet ----------------------------------------------------

// A list goes out from the store itself, which is emptied only when the send
// returns. A datum sent back while a full list goes out finds no room: it is
// dropped and restarts the wait, so an empty list follows a timeout later
// (at limit 256 it would otherwise land past the array).
TEST_F(KgatherTest, DatumSentBackDuringAFullListIsDroppedAndRestartsTheWait) {
    for (int limit : {3, 256}) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        mx::rt::reset();
        mx::rt::configure(44100, 64);
        mx::Object* x = gather({mx::rt::a_int(10), mx::rt::a_int(limit)});
        motetest::Recorder& r = record(x, 0);
        mx::rt::listen(x, 0, [x](mx::Symbol*, int32_t argc, const mx::Atom*) {
            if (argc > 0) mx::rt::send_int(x, 0, 1000);
        });
        for (const auto& a : ints(0, limit)) mx::rt::send(x, 0, "int", {a});
        mx::rt::advance_to(100);
        EXPECT_EQ(timeline(r), (std::vector<std::string>{"0 " + list_text(ints(0, limit)), "10 list"}));
    }
}

// "dump" through the outlet while a list goes out finds that list still in
// the store, and sends it again.
TEST_F(KgatherTest, DumpSentBackDuringASendSendsTheListAgain) {
    mx::Object* x = gather();
    motetest::Recorder& r = record(x, 0);
    bool once = true;
    mx::rt::listen(x, 0, [x, &once](mx::Symbol*, int32_t, const mx::Atom*) {
        if (once) {
            once = false;
            mx::rt::send(x, 0, "dump");
        }
    });
    mx::rt::send_list(x, 0, ints(1, 2));
    mx::rt::send_bang(x);
    mx::rt::advance_to(100);
    EXPECT_EQ(timeline(r), (std::vector<std::string>{"0 list 1 2", "0 list 1 2"}));
}

// A gatherer whose outlet feeds its own input: what comes back while a list
// goes out is dropped (a full list has no room; after the timeout's list the
// store is emptied as the send returns), and the wait it restarted sends an
// empty list, which ends it. A full list of 256 sent back must stay inside the array.
TEST_F(KgatherTest, OutletIntoOwnInletEndsWithAnEmptyList) {
    struct Case {
        std::vector<mx::Atom> data;
        std::vector<std::string> out;
    };
    const Case cases[] = {
        {ints(1, 2), {"10 list 1 2", "20 list"}},
        {ints(0, 256), {"0 " + list_text(ints(0, 256)), "10 list"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data.size());
        mx::rt::reset();
        mx::rt::configure(44100, 64);
        mx::Object* x = gather();
        motetest::Recorder& r = record(x, 0);
        connect(x, 0, x, 0);
        mx::rt::send_list(x, 0, c.data);
        mx::rt::advance_to(100);
        EXPECT_EQ(timeline(r), c.out);
        EXPECT_TRUE(console().empty()) << console().front();
    }
}

// The gatherer's lists go into a spill (immediate mode: it sends a list's
// first member at once) whose outlet feeds the gatherer again.
const Timeline kFeedback[] = {
    {"a full list", {"10", "2"}, {{0, "L list 1 2"}}, {"0 list 1 2", "10 list"}},
    {"a bang", {}, {{0, "L list 1 2"}, {0, "L bang"}}, {"0 list 1 2", "10 list"}},
    {"a dump", {}, {{0, "L list 1 2"}, {0, "L dump"}}, {"0 list 1 2", "10 list"}},
    {"the timeout", {}, {{0, "L list 1 2"}}, {"10 list 1 2", "20 list"}},
};

class KgatherFeedback : public KgatherTimeline {};

TEST_P(KgatherFeedback, AListFedBackThroughASpillEndsWithAnEmptyList) {
    mx::Object* x = gather(atoms_of(GetParam().create));
    ASSERT_NE(x, nullptr);
    mx::Object* s = make("spill");
    clear_console();
    connect(x, 0, s, 0);
    connect(s, 0, x, 0);
    expect_timeline(x);
}

INSTANTIATE_TEST_SUITE_P(Cases, KgatherFeedback, ::testing::ValuesIn(kFeedback), timeline_name);

// ---- lifecycle --------------------------------------------------------------------------

TEST_F(KgatherTest, DestroyedWhileWaitingLeavesNoClockThatFires) {
    mx::Object* x = gather();
    mx::Object* other = gather();
    motetest::Recorder& rx = record(x, 0);
    motetest::Recorder& ro = record(other, 0);
    mx::rt::send_int(x, 0, 1);
    mx::rt::send_int(other, 0, 2);
    mx::rt::advance_to(5);
    mx::rt::destroy(x);
    EXPECT_FALSE(mx::rt::is_live(x));
    mx::rt::advance_to(100);
    EXPECT_TRUE(rx.messages.empty());
    EXPECT_EQ(timeline(ro), (std::vector<std::string>{"10 list 2"}));
    EXPECT_TRUE(console().empty()) << console().front();
}

TEST_F(KgatherTest, AssistTextsAndInlets) {
    mx::Object* x = gather();
    EXPECT_EQ(mx::rt::assist(x, 1, 0), "Data to gather");
    EXPECT_EQ(mx::rt::assist(x, 1, 1), "Timeout time");
    EXPECT_EQ(mx::rt::assist(x, 2, 0), "Lists demarcated by timeout");
    EXPECT_EQ(mx::rt::inlet_count(x), 2);
    EXPECT_EQ(mx::rt::outlet_count(x), 1);
}

// Only the bound selectors are understood; anything else is the host's complaint.
TEST_F(KgatherTest, UnboundSelectorIsNotGathered) {
    mx::Object* x = gather();
    motetest::Recorder& r = record(x, 0);
    mx::rt::send(x, 0, "foo", {mx::rt::a_int(1)});
    mx::rt::advance_to(100);
    EXPECT_TRUE(r.messages.empty());
    EXPECT_FALSE(console().empty());
}

}  // namespace
