// spill through the host stand-in: scripted message sequences with the output
// of both outlets in one ordered log, capacity, atoms of odd kinds, re-entry
// through either outlet, and the assist texts.
#include <functional>
#include <string>
#include <vector>

#include "mote_test.h"
#include "scripts.h"

namespace {

using motetest::ints;

// Turns a message from an outlet into the text the tests compare, such as "int 1" or "float 2.5".
// The atoms are copied, so the log keeps nothing that points into the sender's array.
std::string text_of(mx::Symbol* sel, int32_t argc, const mx::Atom* argv) {
    return motetest::Message{0, sel->name, std::vector<mx::Atom>(argv, argv + argc)}.text();
}

// The listeners append to the log first and call the hook second, while the spiller is still
// inside its send. A hook that sends to the spiller therefore re-enters it, and the output this
// causes lands in the log after the entry that set it off.
class SpillTest : public motetest::HostTest {
protected:
    // A spiller whose two outlets write into one log, in the order of sending:
    // members as sent, the right outlet's bang as "done".
    mx::Object* spill(const std::vector<mx::Atom>& args = {}) {
        mx::Object* x = make("spill", args);
        mx::rt::listen(x, 0, [this](mx::Symbol* s, int32_t n, const mx::Atom* a) {
            log.push_back(text_of(s, n, a));
            // The hook receives a reference into the log, so it must read the text before it sends
            // anything that makes the log grow.
            if (onMember) onMember(log.back());
        });
        mx::rt::listen(x, 1, [this](mx::Symbol* s, int32_t n, const mx::Atom* a) {
            // Anything but a bang is logged with its text behind "done?", so that it matches no
            // expectation and shows what arrived.
            log.push_back(text_of(s, n, a) == "bang" ? "done" : "done? " + text_of(s, n, a));
            if (onDone) onDone();
        });
        // Drops what creation wrote, so that later console checks concern the messages sent by the
        // test.
        clear_console();
        return x;
    }
    // Swapping leaves the log empty, so the next check sees new entries only.
    std::vector<std::string> take() {
        std::vector<std::string> out;
        out.swap(log);
        return out;
    }
    // Bangs the left inlet. The result also holds entries logged earlier and not yet taken, so
    // tests call take first when a list has already sent its first member.
    std::vector<std::string> bangs(mx::Object* x, int n) {
        for (int k = 0; k < n; ++k) mx::rt::send_bang(x);
        return take();
    }

    std::vector<std::string> log;
    // Skipped while empty. The tests set them to a lambda for the stretch under test and to
    // nullptr when later sends must run undisturbed.
    std::function<void(const std::string&)> onMember;
    std::function<void()> onDone;
};

using motetest::Script;

// Each script has a name, the creation arguments, and steps that pair a message to the left (L) or
// right (R) inlet with the log it must produce. Creation arguments decide the mode. Without them
// the spiller is immediate: a left list sends its first member at once, and the bang after the
// last member gives "done" alone. With them it is cycling: a left list only rewinds, and that bang
// gives "done" and the first member together, unless once is set or the list is empty.
const Script kScripts[] = {
    {"immediate list: first member at once, then one per bang, done, start over",
     {},
     {{"L list 1 2.5 foo", {"int 1"}},
      {"L bang", {"float 2.5"}},
      {"L bang", {"foo"}},
      {"L bang", {"done"}},
      {"L bang", {"int 1"}}}},
    {"once: every bang after the last member is one done bang; get 0 resumes",
     {},
     {{"L once", {}},
      {"L list 1 2.5 foo", {"int 1"}},
      {"L bang", {"float 2.5"}},
      {"L bang", {"foo"}},
      {"L bang", {"done"}},
      {"L bang", {"done"}},
      {"L bang", {"done"}},
      {"L get 0", {"int 1"}},
      {"L bang", {"float 2.5"}}}},
    {"once 0 clears once_only and the next pass starts over",
     {},
     {{"L once 3", {}},
      {"L list 1 2", {"int 1"}},
      {"L bang", {"int 2"}},
      {"L bang", {"done"}},
      {"L once 0", {}},
      {"L bang", {"done"}},
      {"L bang", {"int 1"}}}},
    {"once with a symbol is refused; a nonzero float sets it",
     {},
     {{"L once foo", {}},
      {"L list 1", {"int 1"}},
      {"L bang", {"done"}},
      {"L bang", {"int 1"}},
      {"L once 0.5", {}},
      {"L bang", {"done"}},
      {"L bang", {"done"}}}},
    {"cycling: the done bang is followed by the first member; a left list only rewinds",
     {"4", "5", "6"},
     {{"L bang", {"int 4"}},
      {"L bang", {"int 5"}},
      {"L bang", {"int 6"}},
      {"L bang", {"done", "int 4"}},
      {"L list 7 8", {}},
      {"L bang", {"int 7"}},
      {"L bang", {"int 8"}},
      {"L bang", {"done", "int 7"}}}},
    {"immediate: a left int goes out at once, the next bang is only done",
     {},
     {{"L int 9", {"int 9"}}, {"L bang", {"done"}}, {"L bang", {"int 9"}}}},
    {"cycling: a left int goes out at once, the next bang is done and the int again",
     {"4", "5", "6"},
     {{"L bang", {"int 4"}}, {"L int 9", {"int 9"}}, {"L bang", {"done", "int 9"}}}},
    {"a left float goes out at once as a 32-bit float",
     {},
     {{"L float 0.1", {"float 0.1"}}, {"L bang", {"done"}}, {"L float -inf", {"float -inf"}}}},
    {"right list keeps the position: third member of the new list",
     {},
     {{"L list 1 2 3 4", {"int 1"}},
      {"L bang", {"int 2"}},
      {"R list 7 8 9", {}},
      {"L bang", {"int 9"}},
      {"L bang", {"done"}}}},
    {"right list shorter than the position, cycling: done then its first member",
     {"1", "2", "3"},
     {{"L bang", {"int 1"}}, {"L bang", {"int 2"}}, {"R list 7 8", {}}, {"L bang", {"done", "int 7"}}}},
    {"right list shorter than the position, immediate: done only",
     {},
     {{"L list 1 2 3", {"int 1"}},
      {"L bang", {"int 2"}},
      {"R list 7 8", {}},
      {"L bang", {"done"}},
      {"L bang", {"int 7"}}}},
    {"right int, float, symbol and other selectors are stored silently",
     {},
     {{"R int 5", {}},
      {"L bang", {"int 5"}},
      {"R float 1.5", {}},
      {"L bang", {"float 1.5"}},
      {"R symbol bar", {}},
      {"L bang", {"done"}},
      {"L bang", {"bar"}},
      {"R foo 1 2", {}},
      {"L bang", {"int 1"}},
      {"L bang", {"int 2"}},
      {"L bang", {"done"}},
      {"L bang", {"foo"}}}},
    {"bang, once, set, get act at the right inlet as at the left",
     {"4", "5", "6"},
     {{"R bang", {"int 4"}}, {"R get 2", {"int 6"}}, {"R set 1", {}}, {"R bang", {"int 5"}}, {"R once", {}},
      {"R bang", {"int 6"}}, {"R bang", {"done"}}, {"R access 0", {"int 4"}}}},
    {"get sends the member at its index and moves past it; set past the end makes a done bang",
     {"4", "5", "6"},
     {{"L get 2", {"int 6"}},
      {"L bang", {"done", "int 4"}},
      {"L access 1", {"int 5"}},
      {"L bang", {"int 6"}},
      {"L set 10", {}},
      {"L bang", {"done", "int 4"}}}},
    {"empty spiller, immediate: bangs are done bangs only",
     {},
     {{"L bang", {"done"}}, {"L bang", {"done"}}, {"L get 0", {"done"}}}},
    {"emptied spiller, cycling: bangs are done bangs only",
     {"1"},
     {{"L list", {}}, {"L bang", {"done"}}, {"L bang", {"done"}}}},
    {"other selectors are stored with the selector as first member",
     {},
     {{"L clear 3", {"clear"}}, {"L bang", {"int 3"}}, {"L bang", {"done"}}, {"L bang", {"clear"}}}},
    {"a bare symbol message stores an empty list",
     {"4"},
     {{"L symbol", {}}, {"L bang", {"done"}}}},
    // Position arguments: no argument, a symbol or NaN refuses the message; a
    // float is truncated toward zero; negative means 0; huge means past the end.
    {"set, get and access without a usable integer leave the position alone",
     {},
     {{"L list 1 2 3", {"int 1"}},
      {"L set", {}},
      {"L get", {}},
      {"L access foo", {}},
      {"L get nan", {}},
      {"L bang", {"int 2"}},
      {"L set 0.9", {}},
      {"L bang", {"int 1"}},
      {"L get 2.7", {"int 3"}},
      {"L get -5", {"int 1"}},
      {"L get -inf", {"int 1"}},
      {"L set 1e30", {}},
      {"L bang", {"done"}},
      {"L set 2147483647", {}},
      {"L bang", {"done"}},
      {"L bang", {"int 1"}}}},
    {"huge positions in cycling mode end the pass and start over",
     {"4", "5"},
     {{"L get inf", {"done", "int 4"}}, {"L bang", {"int 5"}}, {"L set -2147483648", {}}, {"L bang", {"int 4"}}}},
    // The proxy marks only messages at the right inlet: a left-inlet number
    // after any right-inlet message must still go out.
    {"a left int after a right-inlet bang goes out",
     {},
     {{"L list 1 2", {"int 1"}}, {"R bang", {"int 2"}}, {"L int 7", {"int 7"}}}},
    {"a left list after right-inlet set and once goes out",
     {},
     {{"R set 0", {}}, {"L list 3 4", {"int 3"}}, {"R once 0", {}}, {"L float 2.5", {"float 2.5"}}}},
};

// Joins the logging fixture with a script as parameter, so every script runs as a test of its own
// with a fresh log.
class SpillScript : public SpillTest, public ::testing::WithParamInterface<Script> {};

TEST_P(SpillScript, SendsInOrder) {
    mx::Object* x = spill(motetest::atoms_of(GetParam().create));
    ASSERT_NE(x, nullptr);
    // The lambda hands over the log on request, which lets the player collect what one step
    // produced apart from the next.
    motetest::play_script(x, GetParam(), [this] { return take(); });
    // This covers the refused messages too: "once foo" or "set" without an argument must leave the
    // console silent. The first line is read only when the check fails, and then there is one.
    EXPECT_TRUE(console().empty()) << console().front();
}

INSTANTIATE_TEST_SUITE_P(Cases, SpillScript, ::testing::ValuesIn(kScripts), motetest::script_case_name);

// ---- capacity ----------------------------------------------------------------

std::vector<std::string> int_texts(int from, int n) {
    // Consecutive numbers as the log spells them: from 1000, 256 of them run from "int 1000" to
    // "int 1255".
    std::vector<std::string> v;
    for (int k = 0; k < n; ++k) v.push_back("int " + std::to_string(from + k));
    return v;
}

TEST_F(SpillTest, ListOfThreeHundredKeepsTheFirst256) {
    mx::Object* x = spill();
    // The list sends its first member itself, so 256 bangs bring the other 255 members and then
    // "done". Had a 257th member been kept, the last bang would give "int 256" instead.
    mx::rt::send_list(x, 0, ints(0, 300));
    std::vector<std::string> out = take();
    std::vector<std::string> more = bangs(x, 256);
    out.insert(out.end(), more.begin(), more.end());
    std::vector<std::string> want = int_texts(0, 256);
    want.push_back("done");
    EXPECT_EQ(out, want);
}

TEST_F(SpillTest, SelectorWithThreeHundredArgumentsKeepsSelectorAnd255) {
    mx::Object* x = spill();
    // The selector takes one of the 256 places, so the arguments 0 to 254 remain. "foo" leaves at
    // once, and the last of the 256 bangs is again the one that gives "done".
    mx::rt::send(x, 0, "foo", ints(0, 300));
    std::vector<std::string> out = take();
    std::vector<std::string> more = bangs(x, 256);
    out.insert(out.end(), more.begin(), more.end());
    std::vector<std::string> want{"foo"};
    for (const auto& t : int_texts(0, 255)) want.push_back(t);
    want.push_back("done");
    EXPECT_EQ(out, want);
}

TEST_F(SpillTest, CreationArgumentsBeyond256AreDropped) {
    // Creation arguments make a cycling spiller, which sends nothing until the first bang. The
    // 257th bang brings both "done" and "int 1000", so 257 bangs log 258 entries.
    mx::Object* x = spill(ints(1000, 300));
    std::vector<std::string> want = int_texts(1000, 256);
    want.push_back("done");
    want.push_back("int 1000");
    EXPECT_EQ(bangs(x, 257), want);
}

// An atom of another kind is counted and stepped over without output.
TEST_F(SpillTest, OddAtomKindsCountButSendNothing) {
    mx::Atom odd{};
    odd.type = 7;
    odd.w.i = 42;
    mx::Object* x = spill();
    mx::rt::send_list(x, 0, {mx::rt::a_int(1), odd, mx::rt::a_int(3)});
    EXPECT_EQ(take(), (std::vector<std::string>{"int 1"}));
    // The position stands on the odd atom at index 1. This bang moves past it in silence, so the
    // next one reaches the 3.
    EXPECT_EQ(bangs(x, 1), (std::vector<std::string>{}));
    EXPECT_EQ(bangs(x, 2), (std::vector<std::string>{"int 3", "done"}));
    mx::rt::send_list(x, 0, {odd});
    EXPECT_EQ(take(), (std::vector<std::string>{}));
    // The list itself already stepped over its single odd member, so the first bang is "done" and
    // rewinds, and the second steps over the atom again without output.
    EXPECT_EQ(bangs(x, 2), (std::vector<std::string>{"done"}));
}

// ---- re-entry through the outlets ---------------------------------------------

// The position is reset before the done bang and read again after it.
TEST_F(SpillTest, DoneListenerMovingThePositionIsHonoured) {
    mx::Object* x = spill(ints(4, 3));
    // Uses up 4, 5 and 6 so that the next bang ends the pass; the members themselves are thrown
    // away.
    bangs(x, 3);
    onDone = [x] { mx::rt::send(x, 0, "set", {mx::rt::a_int(1)}); };
    // Without the listener the member after "done" would be "int 4", at position 0. The set to 1
    // made during the bang selects "int 5".
    EXPECT_EQ(bangs(x, 1), (std::vector<std::string>{"done", "int 5"}));
    onDone = [x] { mx::rt::send(x, 0, "set", {mx::rt::a_int(10)}); };
    // The first bang sends the 6 left over from the step before. During the second the listener
    // moves the position to 10, past the end, so no member follows and no further "done" either.
    EXPECT_EQ(bangs(x, 2), (std::vector<std::string>{"int 6", "done"}));
}

TEST_F(SpillTest, DoneListenerReplacingTheListSendsTheNewFirstMember) {
    mx::Object* x = spill(ints(4, 2));
    bangs(x, 2);
    // Goes to the right inlet, which stores without output. The position was already reset to 0,
    // so the pass goes on with 70, the new first member.
    onDone = [x] { mx::rt::send_list(x, 1, ints(70, 3)); };
    EXPECT_EQ(bangs(x, 1), (std::vector<std::string>{"done", "int 70"}));
    onDone = nullptr;
    EXPECT_EQ(bangs(x, 2), (std::vector<std::string>{"int 71", "int 72"}));
}

// The position advances from whatever it holds once the member's send returns.
TEST_F(SpillTest, MemberListenerSettingThePositionAdvancesFromIt) {
    mx::Object* x = spill();
    mx::rt::send_list(x, 0, ints(1, 3));
    take();
    onMember = [x](const std::string& m) {
        // The spiller is sending index 1 when this sets the position to 0. The advance that
        // follows makes it 1, not 2, so the next bang repeats "int 2".
        if (m == "int 2") mx::rt::send(x, 0, "set", {mx::rt::a_int(0)});
    };
    EXPECT_EQ(bangs(x, 1), (std::vector<std::string>{"int 2"}));
    onMember = nullptr;
    EXPECT_EQ(bangs(x, 1), (std::vector<std::string>{"int 2"}));
}

TEST_F(SpillTest, BangThroughTheMemberOutletRepeatsTheMemberAndSkipsOne) {
    mx::Object* x = spill();
    mx::rt::send_list(x, 0, ints(1, 3));
    take();
    // Lets the listener answer the first member only; without it each nested bang would trigger
    // another.
    bool once = true;
    onMember = [x, &once](const std::string&) {
        if (once) {
            once = false;
            mx::rt::send_bang(x);
        }
    };
    // The outer bang sends index 1 and has not advanced yet when the nested bang reads the same
    // index, hence "int 2" twice. Both then advance, from 1 to 2 and from 2 to 3, so the 3 is
    // passed over and the next bang is "done".
    EXPECT_EQ(bangs(x, 1), (std::vector<std::string>{"int 2", "int 2"}));
    EXPECT_EQ(bangs(x, 1), (std::vector<std::string>{"done"}));
}

// After a Store the position becomes 1 once the first member's send returns.
TEST_F(SpillTest, StoreSetsPositionAfterTheFirstMemberReturns) {
    mx::Object* x = spill();
    onMember = [x](const std::string& m) {
        // Unlike a bang, which advances from the position it finds, a store writes 1 outright. The
        // 2 set here is lost, and the next bang gives "int 2" rather than "int 3".
        if (m == "int 1") mx::rt::send(x, 0, "set", {mx::rt::a_int(2)});
    };
    mx::rt::send_list(x, 0, ints(1, 3));
    onMember = nullptr;
    EXPECT_EQ(take(), (std::vector<std::string>{"int 1"}));
    EXPECT_EQ(bangs(x, 1), (std::vector<std::string>{"int 2"}));
}

// A right-inlet bang whose member makes a listener send a left int: the int
// arrives at the left inlet and must go out, not be stored silently.
TEST_F(SpillTest, LeftIntSentBackDuringARightInletBangGoesOut) {
    mx::Object* x = spill();
    mx::rt::send_list(x, 0, ints(1, 2));
    take();
    onMember = [x](const std::string& m) {
        // The 9 arrives while the right inlet's bang is still sending. It goes out and becomes the
        // whole list, so after both sends have returned the position is past its single member and
        // the next bang is "done".
        if (m == "int 2") mx::rt::send_int(x, 0, 9);
    };
    mx::rt::send_bang(x, 1);
    onMember = nullptr;
    EXPECT_EQ(take(), (std::vector<std::string>{"int 2", "int 9"}));
    EXPECT_EQ(bangs(x, 1), (std::vector<std::string>{"done"}));
}

// A spiller whose member outlet feeds its own right inlet stores each member
// it sends as the new list; position bookkeeping stays inside the list.
TEST_F(SpillTest, MemberOutletIntoOwnRightInlet) {
    mx::Object* x = spill(ints(1, 3));
    // The first bang sends 1, which comes back as the list of one member while the send is under
    // way. The position then advances to 1, the end of that list, so each later bang gives "done",
    // rewinds and sends 1 again.
    connect(x, 0, x, 1);
    EXPECT_EQ(bangs(x, 1), (std::vector<std::string>{"int 1"}));
    EXPECT_EQ(bangs(x, 2), (std::vector<std::string>{"done", "int 1", "done", "int 1"}));
}

// ---- assist -------------------------------------------------------------------

TEST_F(SpillTest, AssistTexts) {
    // In `which`, 1 asks for an inlet's text and 2 for an outlet's. The right outlet's text is the
    // one that differs between the modes, because a cycling spiller sends its bang together with
    // the next member.
    struct Case {
        bool immediate;
        int which, index;
        const char* text;
    } cases[] = {
        {true, 1, 0, "Bang to spill"},         {true, 1, 1, "Input list without output"},
        {true, 2, 0, "Members of list"},       {true, 2, 1, "bang when finished"},
        {false, 1, 0, "Bang to spill"},        {false, 1, 1, "Input list without output"},
        {false, 2, 0, "Members of list"},      {false, 2, 1, "bang with last item"},
    };
    // The modes come from the creation arguments alone: none for the immediate spiller, two
    // numbers for the cycling one.
    mx::Object* immediate = spill();
    mx::Object* cycling = spill(ints(1, 2));
    for (const Case& c : cases)
        EXPECT_EQ(mx::rt::assist(c.immediate ? immediate : cycling, c.which, c.index), c.text)
            << (c.immediate ? "immediate " : "cycling ") << c.which << "/" << c.index;
}

TEST_F(SpillTest, InletsAndOutlets) {
    mx::Object* x = spill();
    EXPECT_EQ(mx::rt::inlet_count(x), 2);
    EXPECT_EQ(mx::rt::outlet_count(x), 2);
}

}  // namespace
