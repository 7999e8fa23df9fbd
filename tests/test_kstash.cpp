// Kstash through the host stand-in: scripted sequences of messages at both
// inlets, member access with clamped and non-finite indices, capacity, the
// one-step delay under re-entry, and the assist texts.
#include <string>
#include <vector>

#include "mote_test.h"
#include "scripts.h"

namespace {

using motetest::ints;

// Joins head and n consecutive integers with single spaces, the form in which the recorder gives a
// message back: ints_text("list", 1000, 3) is "list 1000 1001 1002". With n at 0 the head stands
// alone.
std::string ints_text(const char* head, int from, int n) {
    std::string s = head;
    for (int k = 0; k < n; ++k) s += " " + std::to_string(from + k);
    return s;
}

// A test calls stash() first, since it both makes the object and points rec at the recorder of
// outlet 0. take() reads through rec, so it needs stash() to have run.
class KstashTest : public motetest::HostTest {
protected:
    // The recorder is attached before the object gets its first message and ahead of a listener
    // the test adds later. Clearing the console drops what creation posted, so a later console
    // check sees just what the messages caused.
    mx::Object* stash(const std::vector<mx::Atom>& args = {}) {
        mx::Object* x = make("Kstash", args);
        rec = &record(x, 0);
        clear_console();
        return x;
    }
    // The texts are copied out before the recorder is emptied, so an expectation covers what was
    // sent since the last take() and not the whole history.
    std::vector<std::string> take() {
        std::vector<std::string> out = rec->texts();
        rec->clear();
        return out;
    }
    motetest::Recorder* rec = nullptr;
};

using motetest::Script;

// Each script has a name, the creation arguments and its steps: a message, led by L or R for the
// inlet, and the texts that step must send. The held list carries over from step to step, so their
// order matters. In the first script "L float 1.9" truncates to index 1 and gives 20, while "L
// float -0.7" truncates to 0 and gives 10.
const Script kScripts[] = {
    {"bang sends the list; int and float pick a member with clamped indices",
     {"10", "20", "30"},
     {{"L bang", {"list 10 20 30"}},
      {"L int 1", {"int 20"}},
      {"L int 5", {"int 30"}},
      {"L int -3", {"int 10"}},
      {"L float 1.9", {"int 20"}},
      {"L float -0.7", {"int 10"}},
      {"L bang", {"list 10 20 30"}}}},
    {"a left list sends the held list, then is held itself",
     {"10", "20", "30"},
     {{"L list 1 2", {"list 10 20 30"}}, {"L bang", {"list 1 2"}}, {"L list 3.5 4", {"list 1 2"}},
      {"L int 0", {"float 3.5"}}}},
    {"a right list is held silently",
     {"10", "20", "30"},
     {{"R list 4 5 6", {}}, {"L bang", {"list 4 5 6"}}, {"L int 2", {"int 6"}}}},
    {"a selector message: held list out, then bang sends it back as that message",
     {"10", "20", "30"},
     {{"L foo 1 2", {"list 10 20 30"}},
      {"L bang", {"foo 1 2"}},
      {"L int 0", {"list foo"}},
      {"L int 2", {"int 2"}},
      {"R bar 3", {}},
      {"L bang", {"bar 3"}}}},
    {"clear holds the int 0; restore brings back the creation list",
     {"10", "20", "30"},
     {{"L clear", {}},
      {"L bang", {"int 0"}},
      {"L int 4", {"int 0"}},
      {"L restore", {}},
      {"L bang", {"list 10 20 30"}},
      {"R clear", {}},
      {"R bang", {"int 0"}},
      {"R restore", {}},
      {"R bang", {"list 10 20 30"}}}},
    {"a right int is held silently; restore still has the creation list",
     {"10", "20", "30"},
     {{"R int 7", {}}, {"L bang", {"int 7"}}, {"L int 3", {"int 7"}}, {"L restore", {}},
      {"L bang", {"list 10 20 30"}}}},
    {"a right float is truncated toward zero and held as an int",
     {"10"},
     {{"R float 3.9", {}}, {"L bang", {"int 3"}}, {"R float -2.5", {}}, {"L bang", {"int -2"}}}},
    {"created empty: bang and member access send nothing, restore keeps it empty",
     {},
     {{"L bang", {}}, {"L int 0", {}}, {"L float 1.5", {}}, {"L restore", {}}, {"L bang", {}},
      {"L list 1 2", {}}, {"L bang", {"list 1 2"}}, {"L restore", {}}, {"L bang", {}}}},
    {"one member goes out bare by its kind; a picked symbol as a one-member list",
     {},
     {{"R list 2.5", {}},
      {"L bang", {"float 2.5"}},
      {"R bar", {}},
      {"L bang", {"bar"}},
      {"L int 0", {"list bar"}},
      {"R list 9", {}},
      {"L bang", {"int 9"}}}},
    {"a list whose first member is not a symbol goes out as a list",
     {},
     {{"R list 1 foo 2.5", {}}, {"L bang", {"list 1 foo 2.5"}}, {"L int 1", {"list foo"}}}},
    {"created with a symbol first: bang sends it as that message",
     {"go", "1"},
     {{"L bang", {"go 1"}}, {"L list 2", {"go 1"}}, {"L restore", {}}, {"L int 9", {"int 1"}}}},
    // Non-finite and huge float indices saturate; NaN picks and stores nothing.
    {"float indices that are huge, infinite or NaN",
     {"10", "20", "30"},
     {{"L float inf", {"int 30"}},
      {"L float -inf", {"int 10"}},
      {"L float 3e9", {"int 30"}},
      {"L float nan", {}},
      {"R float nan", {}},
      {"L bang", {"list 10 20 30"}},
      {"R float 1e20", {}},
      {"L bang", {"int 2147483647"}},
      {"R float -inf", {}},
      {"L bang", {"int -2147483648"}}}},
    {"int extremes are clamped to the first and last member",
     {"10", "20", "30"},
     {{"L int 2147483647", {"int 30"}}, {"L int -2147483648", {"int 10"}}}},
    // The proxy marks only messages at the right inlet: a left-inlet number
    // after any right-inlet message still picks a member.
    {"left numbers after right-inlet bang, clear and restore pick members",
     {"10", "20", "30"},
     {{"R bang", {"list 10 20 30"}},
      {"L int 1", {"int 20"}},
      {"L bang", {"list 10 20 30"}},
      {"R restore", {}},
      {"L float 2", {"int 30"}},
      {"R clear", {}},
      {"L int 0", {"int 0"}},
      {"R restore", {}},
      {"L list 5", {"list 10 20 30"}},
      {"L bang", {"int 5"}}}},
};

// The test framework builds a new fixture for each script, so what one script leaves held cannot
// reach the next.
class KstashScript : public KstashTest, public ::testing::WithParamInterface<Script> {};

TEST_P(KstashScript, SendsWhatItHolds) {
    mx::Object* x = stash(motetest::atoms_of(GetParam().create));
    ASSERT_NE(x, nullptr);
    // play_script gets take() as a callback, which lets it fetch and empty the output between
    // steps.
    motetest::play_script(x, GetParam(), [this] { return take(); });
    // The text after << is evaluated only when the check fails, so front() is not called on an
    // empty console.
    EXPECT_TRUE(console().empty()) << console().front();
}

INSTANTIATE_TEST_SUITE_P(Cases, KstashScript, ::testing::ValuesIn(kScripts), motetest::script_case_name);

// ---- capacity ----------------------------------------------------------------------

TEST_F(KstashTest, ListsAndArgumentsAreCutTo256) {
    // 300 arguments, 1000 to 1299, leave 1000 to 1255 held. The right-inlet list 0 to 299 is cut
    // the same way, so index 400 is clamped to 255 and picks the value 255.
    mx::Object* x = stash(ints(1000, 300));
    mx::rt::send_bang(x);
    EXPECT_EQ(take(), (std::vector<std::string>{ints_text("list", 1000, 256)}));
    mx::rt::send_list(x, 1, ints(0, 300));
    mx::rt::send_bang(x);
    EXPECT_EQ(take(), (std::vector<std::string>{ints_text("list", 0, 256)}));
    mx::rt::send_int(x, 0, 400);
    EXPECT_EQ(take(), (std::vector<std::string>{"int 255"}));
    // The creation list is kept in its cut form too: after restore, index 255 is the last member,
    // 1000 + 255 = 1255.
    mx::rt::send(x, 0, "restore");
    mx::rt::send_int(x, 0, 255);
    EXPECT_EQ(take(), (std::vector<std::string>{"int 1255"}));
}

TEST_F(KstashTest, SelectorWithThreeHundredArgumentsHoldsSelectorAnd255) {
    mx::Object* x = stash();
    // The selector takes one of the 256 places, which leaves room for the arguments 0 to 254. The
    // object was created empty, so this left-inlet message sends nothing before it is held.
    mx::rt::send(x, 0, "foo", ints(0, 300));
    mx::rt::send_bang(x);
    EXPECT_EQ(take(), (std::vector<std::string>{ints_text("foo", 0, 255)}));
    mx::rt::send_int(x, 0, 1000);
    EXPECT_EQ(take(), (std::vector<std::string>{"int 254"}));
}

TEST_F(KstashTest, OddAtomKindsAreHeldButSendNothingAlone) {
    mx::Atom odd{};
    // A kind the object has no message for. It still takes up a place in the list: index 1 sends
    // nothing and index 2 still finds the 3. Held alone, it makes bang silent as well.
    odd.type = 7;
    odd.w.i = 42;
    mx::Object* x = stash();
    mx::rt::send_list(x, 1, {mx::rt::a_int(1), odd, mx::rt::a_int(3)});
    mx::rt::send_int(x, 0, 1);
    EXPECT_EQ(take(), (std::vector<std::string>{}));
    mx::rt::send_int(x, 0, 2);
    EXPECT_EQ(take(), (std::vector<std::string>{"int 3"}));
    mx::rt::send_list(x, 1, {odd});
    mx::rt::send_bang(x);
    EXPECT_EQ(take(), (std::vector<std::string>{}));
}

// ---- re-entry and feedback ------------------------------------------------------------

// While a left list sends the held one, a handler reached through the outlet
// still finds the old list held; the new one is stored after the send returns.
TEST_F(KstashTest, HandlerReachedDuringTheDelaySendFindsTheOldList) {
    mx::Object* x = stash(ints(10, 3));
    // The handler's own send_int makes the outlet send again and so calls the handler again; the
    // flag ends that after one round.
    bool once = true;
    mx::rt::listen(x, 0, [x, &once](mx::Symbol*, int32_t, const mx::Atom*) {
        if (!once) return;
        once = false;
        // Index 2 tells the two lists apart. In 10 11 12 it picks 12; had 1 2 been stored first,
        // the index would be clamped to 1 and give 2.
        mx::rt::send_int(x, 0, 2);
    });
    mx::rt::send_list(x, 0, ints(1, 2));
    EXPECT_EQ(take(), (std::vector<std::string>{"list 10 11 12", "int 12"}));
    mx::rt::send_bang(x);
    EXPECT_EQ(take(), (std::vector<std::string>{"list 1 2"}));
}

TEST_F(KstashTest, ListStoredDuringTheDelaySendIsReplacedByTheIncomingOne) {
    mx::Object* x = stash(ints(10, 3));
    bool once = true;
    mx::rt::listen(x, 0, [x, &once](mx::Symbol*, int32_t, const mx::Atom*) {
        if (!once) return;
        once = false;
        // The right inlet stores 7 8 without sending it, in the middle of the outer send. The
        // outer call then stores 1 2 over it, so 7 8 does not appear in the output.
        mx::rt::send_list(x, 1, ints(7, 2));
    });
    mx::rt::send_list(x, 0, ints(1, 2));
    mx::rt::send_bang(x);
    EXPECT_EQ(take(), (std::vector<std::string>{"list 10 11 12", "list 1 2"}));
}

// The outlet feeding the object's own right inlet holds whatever it sends,
// in the form it was sent: a picked symbol comes back as a one-member list.
TEST_F(KstashTest, OutletIntoOwnRightInletHoldsTheSameList) {
    mx::Object* x = stash({mx::rt::a_sym("foo"), mx::rt::a_int(1), mx::rt::a_int(2)});
    // The cord makes no endless loop because the right inlet holds what arrives without sending.
    // Index 0 sends "list foo", which comes back as a list with the one member foo, and the last
    // bang therefore sends just "foo".
    connect(x, 0, x, 1);
    mx::rt::send_bang(x);
    mx::rt::send_bang(x);
    mx::rt::send_int(x, 0, 0);
    mx::rt::send_bang(x);
    EXPECT_EQ(take(), (std::vector<std::string>{"foo 1 2", "foo 1 2", "list foo", "foo"}));
    EXPECT_TRUE(console().empty()) << console().front();
}

TEST_F(KstashTest, AssistTextsAndInlets) {
    mx::Object* x = stash();
    // The second argument is 1 for an inlet and 2 for an outlet, the third its index. The texts
    // are compared exactly, down to the double space and the capitals.
    EXPECT_EQ(mx::rt::assist(x, 1, 0), "List to store  or member to access");
    EXPECT_EQ(mx::rt::assist(x, 1, 1), "List to Store");
    EXPECT_EQ(mx::rt::assist(x, 2, 0), "current member or previous list");
    EXPECT_EQ(mx::rt::inlet_count(x), 2);
    EXPECT_EQ(mx::rt::outlet_count(x), 1);
}

}  // namespace
