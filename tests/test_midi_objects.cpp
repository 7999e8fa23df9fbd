// The host's MIDI inputs, notein, ctlin and bendin, fed through
// rt::midi_in as `mote play --midi` feeds them: the outlets Pd gives each
// (arguments take the channel's and the controller's away), values right to
// left, channels counted from 1 and 16 more for each further port, and
// what they do not take left alone.
#include <string>
#include <vector>

#include "lexer.h"
#include "mote_test.h"

namespace {

namespace rt = mx::rt;

// Builds MIDI input objects in a test host, pushes raw MIDI bytes at them through rt::midi_in, and
// compares what leaves their outlets with expected text. watched() makes an object and puts a
// listener on each of its outlets, and these listeners all append to the one log_. A line's place
// in log_ therefore shows both the outlet order within an object and the order in which objects
// were reached. Other tests look at the outlet counts, at refused arguments, and at objects
// destroyed while an event is being delivered.
class MidiObjects : public motetest::HostTest {
protected:
    // Every outlet of `x` logged as "LABEL OUTLET: MESSAGE", in the order they leave.
    mx::Object* watched(const std::string& label, const char* cls, std::vector<mx::Atom> args = {}) {
        mx::Object* x = make(cls, args);
        if (!x) return nullptr;
        // The listeners run long after this call returns, so they hold copies of the label and
        // outlet number and a pointer to the fixture's log, never references to locals.
        std::vector<std::string>* log = &log_;
        for (int o = 0; o < rt::outlet_count(x); ++o)
            rt::listen(x, o, [log, label, o](mx::Symbol* sel, int32_t argc, const mx::Atom* argv) {
                // Label, outlet, selector, then the atoms: velocity 90 from outlet 1 of n2 reads
                // "n2 1: int 90".
                std::string s = label + " " + std::to_string(o) + ": " + sel->name;
                for (int32_t i = 0; i < argc; ++i) s += " " + mote::atom_text(argv[i]);
                log->push_back(s);
            });
        return x;
    }
    std::vector<std::string> log_;
};

struct Event {
    // Counted from 0. The channel an object reports is port * 16 + the status byte's low four bits
    // + 1, so port 1 with 0x9F gives 16 + 15 + 1 = 32.
    int port;
    std::vector<uint8_t> bytes;
};

struct Case {
    const char* name;
    std::vector<Event> events;
    // The exact lines in exact order; an empty list means that nothing may leave any outlet.
    std::vector<std::string> want;
};

TEST_F(MidiObjects, EachInputTakesItsMessagesAndSendsThemRightToLeft) {
    // One of each shape, made in this order: each event reaches them in it.
    ASSERT_TRUE(watched("n", "notein"));
    // A channel argument both filters and removes the channel outlet, so this object's first line
    // comes from outlet 1, not 2.
    ASSERT_TRUE(watched("n2", "notein", {rt::a_int(2)}));
    ASSERT_TRUE(watched("c", "ctlin"));
    ASSERT_TRUE(watched("c7", "ctlin", {rt::a_int(7)}));
    ASSERT_TRUE(watched("c7ch3", "ctlin", {rt::a_int(7), rt::a_int(3)}));
    ASSERT_TRUE(watched("b", "bendin"));
    ASSERT_TRUE(watched("b17", "bendin", {rt::a_int(17)}));
    // Bend values join two 7-bit bytes, low one first: 0x00, 0x40 is 64 * 128 = 8192, and 0x01,
    // 0x40 is 8193. Masking to 7 bits turns 0xBC (188) into 60 and 0xFF into 127.
    const std::vector<Case> cases{
        {"note on, channel 1", {{0, {0x90, 60, 100}}}, {"n 2: int 1", "n 1: int 100", "n 0: int 60"}},
        {"note on, channel 2: the channel's own notein too",
         {{0, {0x91, 61, 90}}},
         {"n 2: int 2", "n 1: int 90", "n 0: int 61", "n2 1: int 90", "n2 0: int 61"}},
        {"note off is velocity 0", {{0, {0x80, 60, 64}}}, {"n 2: int 1", "n 1: int 0", "n 0: int 60"}},
        {"note on at velocity 0 stays 0", {{0, {0x90, 62, 0}}}, {"n 2: int 1", "n 1: int 0", "n 0: int 62"}},
        {"controller 7 on channel 3",
         {{0, {0xB2, 7, 99}}},
         {"c 2: int 3", "c 1: int 7", "c 0: int 99", "c7 1: int 3", "c7 0: int 99", "c7ch3 0: int 99"}},
        {"controller 7 on channel 4: not the channel 3 one",
         {{0, {0xB3, 7, 5}}},
         {"c 2: int 4", "c 1: int 7", "c 0: int 5", "c7 1: int 4", "c7 0: int 5"}},
        {"controller 1", {{0, {0xB0, 1, 127}}}, {"c 2: int 1", "c 1: int 1", "c 0: int 127"}},
        {"pitch bend at rest", {{0, {0xE0, 0x00, 0x40}}}, {"b 1: int 1", "b 0: int 8192"}},
        {"pitch bend, lowest and highest", {{0, {0xE0, 0, 0}}, {0, {0xE0, 0x7F, 0x7F}}},
         {"b 1: int 1", "b 0: int 0", "b 1: int 1", "b 0: int 16383"}},
        {"the second port's first channel is 17",
         {{1, {0xE0, 0x01, 0x40}}, {1, {0x9F, 1, 2}}},
         {"b 1: int 17", "b 0: int 8193", "b17 0: int 8193", "n 2: int 32", "n 1: int 2", "n 0: int 1"}},
        {"data bytes keep their low 7 bits", {{0, {0x90, 0xBC, 0xFF}}}, {"n 2: int 1", "n 1: int 127", "n 0: int 60"}},
        {"program change, aftertouch and a short message go nowhere",
         {{0, {0xC0, 5}}, {0, {0xD0, 5}}, {0, {0xA0, 60, 5}}, {0, {0x90, 60}}},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The objects live through all the cases, so without this each case would also see the
        // lines of those before it.
        log_.clear();
        for (const Event& e : c.events) rt::midi_in(e.port, e.bytes.data(), e.bytes.size());
        EXPECT_EQ(log_, c.want);
        // Messages that no object takes must also be dropped without a console line.
        EXPECT_EQ(console(), std::vector<std::string>{});
    }
}

TEST_F(MidiObjects, OnlyChannelMessagesAreTaken) {
    ASSERT_TRUE(watched("n", "notein"));
    const uint8_t data[] = {60, 100, 0};
    const uint8_t sysex[] = {0xF0, 0x7E, 0xF7};
    const uint8_t on[] = {0x90, 60, 100};
    EXPECT_FALSE(rt::midi_in(0, data, 3)) << "no status byte";
    EXPECT_FALSE(rt::midi_in(0, sysex, 3));
    // The array holds three bytes but the length says two: the length alone must decide.
    EXPECT_FALSE(rt::midi_in(0, on, 2)) << "cut short";
    EXPECT_FALSE(rt::midi_in(-1, on, 3));
    // Ports run from 0 to 255. The last one's first channel is 255 * 16 + 1 = 4081, as the
    // accepted call below shows.
    EXPECT_FALSE(rt::midi_in(256, on, 3));
    EXPECT_FALSE(rt::midi_in(0, nullptr, 3));
    // Checked before the accepted call, so that any output from a refused one would show here.
    EXPECT_EQ(log_, std::vector<std::string>{});
    EXPECT_TRUE(rt::midi_in(255, on, 3));
    EXPECT_EQ(log_, (std::vector<std::string>{"n 2: int 4081", "n 1: int 100", "n 0: int 60"}));
}

TEST_F(MidiObjects, EachHasTheOutletsPdGivesItAndNoInlet) {
    struct Shape {
        const char* cls;
        std::vector<mx::Atom> args;
        int outlets;
    };
    // An argument of 0 stands for every channel and keeps the channel outlet, so it gives the same
    // count as no argument. A float is accepted when it is whole, as 16.0 is.
    const std::vector<Shape> shapes{
        {"notein", {}, 3},        {"notein", {rt::a_int(1)}, 2}, {"notein", {rt::a_int(0)}, 3},
        {"ctlin", {}, 3},         {"ctlin", {rt::a_int(7)}, 2},  {"ctlin", {rt::a_int(7), rt::a_int(1)}, 1},
        {"ctlin", {rt::a_int(7), rt::a_int(0)}, 2}, {"bendin", {}, 2}, {"bendin", {rt::a_float(16.f)}, 1},
    };
    for (const Shape& s : shapes) {
        SCOPED_TRACE(std::string(s.cls) + " with " + std::to_string(s.args.size()) + " arguments");
        mx::Object* x = make(s.cls, s.args);
        ASSERT_NE(x, nullptr);
        EXPECT_EQ(rt::inlet_count(x), 0);
        EXPECT_EQ(rt::outlet_count(x), s.outlets);
        EXPECT_EQ(console(), std::vector<std::string>{});
    }
}

TEST_F(MidiObjects, BadArgumentsAreRefusedWithALine) {
    // The bound of 4096 is 256 ports of 16 channels; 4097 is the first value past it.
    const std::vector<motetest::Refusal> refusals{
        {"notein", {rt::a_sym("x")}, "error: notein: a channel must be a whole number from 0 to 4096"},
        {"notein", {rt::a_int(-1)}, "error: notein: a channel must be a whole number from 0 to 4096"},
        {"notein", {rt::a_float(1.5f)}, "error: notein: a channel must be a whole number from 0 to 4096"},
        {"notein", {rt::a_int(1), rt::a_int(2)}, "error: notein: takes at most 1 argument, not 2"},
        {"ctlin", {rt::a_int(128)}, "error: ctlin: a controller must be a whole number from 0 to 127"},
        {"ctlin", {rt::a_int(1), rt::a_int(2), rt::a_int(3)}, "error: ctlin: takes at most 2 arguments, not 3"},
        {"bendin", {rt::a_int(4097)}, "error: bendin: a channel must be a whole number from 0 to 4096"},
    };
    expect_refused(refusals);
}

// An input deleted while an event is being delivered gets nothing more
// (under the sanitizer, a freed input read would fail it).
TEST_F(MidiObjects, AnInputDeletedByAnEarlierOneIsSkipped) {
    // Creation order is delivery order, so this one must be made before the object it will
    // destroy.
    mx::Object* first = make("notein");
    mx::Object* second = watched("second", "notein");
    ASSERT_TRUE(first && second);
    mx::Object* victim = second;
    // Outlet 0 is the last to send, so the first object has finished its own output when the
    // second is destroyed, before its turn. This listener stays attached and fires again for the
    // later event, when the null victim keeps it from destroying anything.
    rt::listen(first, 0, [&victim](mx::Symbol*, int32_t, const mx::Atom*) {
        if (victim) rt::destroy(victim);
        victim = nullptr;  // its record may be the next object's
    });
    const uint8_t on[] = {0x90, 60, 100};
    rt::midi_in(0, on, 3);
    EXPECT_EQ(log_, std::vector<std::string>{});
    // Asked before the next object is made, since that one could reuse the record and make the old
    // pointer look live.
    EXPECT_FALSE(rt::is_live(second));
    // One that deletes itself from its channel outlet sends nothing more.
    mx::Object* self = make("notein");
    ASSERT_TRUE(self);
    bool gone = false;
    // Outlet 2 sends first, so the object is destroyed with its velocity and pitch still to go.
    rt::listen(self, 2, [self, &gone](mx::Symbol*, int32_t, const mx::Atom*) {
        rt::destroy(self);
        gone = true;
    });
    rt::midi_in(0, on, 3);
    // Shows that the listener really ran, so the object died during delivery.
    EXPECT_TRUE(gone);
    EXPECT_FALSE(rt::is_live(self));
}

}  // namespace
