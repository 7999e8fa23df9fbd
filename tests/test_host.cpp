// The host stand-in itself: symbols, the loader, inlets and handler
// conventions, outlets and re-entry, the console, defer, clocks, the signal
// chain and its two ways of running.
#include <sndfile.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <set>
#include <thread>

#include "mote_cli.h"
#include "mote_test.h"

using motetest::HostTest;
using mx::rt::a_float;
using mx::rt::a_int;
using mx::rt::a_sym;

namespace {

// The console lines of the first load of the probe plug-in in this process.
std::vector<std::string>& first_load_lines() {
    // Each test gets its own fixture object, but the plug-in is loaded by the first test alone, so
    // what the load printed has to outlive that test. A function-local static is built on first
    // use and keeps the lines until the process ends.
    static std::vector<std::string> lines;
    return lines;
}

// Fixture for the tests below: it makes sure the probe class is loaded and hands each test a
// console without the load's output, so that a test can compare the whole console with the exact
// lines it expects.
class Host : public HostTest {
protected:
    // The base set-up comes first, then the search path, which load_class needs to find the file.
    // An ASSERT that fails here ends SetUp, and GoogleTest then skips the test body.
    void SetUp() override {
        HostTest::SetUp();
        mx::rt::set_search_path({MOTE_TEST_PLUGIN_DIR, MOTE_PLUGIN_DIR});
        // The class stays loaded from one test to the next, so just the first test in the process
        // enters this branch. It also works when a filter runs one test alone, since no test
        // depends on another having loaded the probe.
        if (!mx::rt::find_class("hostprobe")) {
            std::string why;
            ASSERT_NE(mx::rt::load_class("hostprobe", &why), nullptr) << why;
            // Copy before clearing: these lines are printed once per process, and the registration
            // test reads them here whichever test happened to run first.
            first_load_lines() = console();
            clear_console();
        }
    }
    // A probe whose perform writes in0 + 2 × in1 + add.
    mx::Object* probe_obj(float add = 0) { return make("hostprobe", {a_float(add)}); }
};

}  // namespace

// ---- symbols and the loader ----------------------------------------------

TEST_F(Host, SymbolsAreInternedOnceWithAValueSlot) {
    // Equal names give the same pointer, which is why the other tests can compare symbols with ==
    // and not by their text.
    mx::Symbol* a = mx::gensym("mote-test-name");
    EXPECT_EQ(a, mx::gensym("mote-test-name"));
    EXPECT_STREQ(a->name, "mote-test-name");
    EXPECT_NE(a, mx::gensym("mote-test-other"));
    // It is never given a value because just its address is used, as something recognisable to put
    // in the slot.
    int marker;
    a->thing = &marker;
    EXPECT_EQ(mx::gensym("mote-test-name")->thing, &marker);
    // The symbol is shared by whoever asks for this name, so the slot must not keep the address of
    // a local variable that ends with this test.
    a->thing = nullptr;
}

// The value slot is an untyped pointer, so code that finds something in it has to ask
// object_classname what it is before using it. Null is the answer for whatever the host did not
// make, null itself included.
TEST_F(Host, ClassNameOfWhatAValueSlotHolds) {
    mx::Buffer* b = table("snd", {1, 2, 3});
    EXPECT_EQ(mx::gensym("snd")->thing, b);
    EXPECT_EQ(mx::object_classname(b), mx::gensym("buffer~"));
    mx::Object* p = probe_obj();
    EXPECT_EQ(mx::object_classname(p), mx::gensym("hostprobe"));
    // A marker, or memory that is no object of the host, has no class.
    EXPECT_EQ(mx::object_classname(mx::gensym("kitbagbanner")), nullptr);
    // A plain stack variable stands for foreign memory: the lookup has to answer null for it and
    // not take its bytes for an object header.
    int local = 0;
    EXPECT_EQ(mx::object_classname(&local), nullptr);
    EXPECT_EQ(mx::object_classname(nullptr), nullptr);
}

// SetUp has the class loaded by now, so both load_class calls must give back the class that
// exists. The probe's own count, asked for with "mains", shows that main was not run again by
// either call, or by the tests before.
TEST_F(Host, LoadingRunsMainOnceAndNamesTheClassAfterTheFile) {
    std::string why;
    mx::Class* c = mx::rt::load_class("hostprobe", &why);
    ASSERT_NE(c, nullptr) << why;
    EXPECT_EQ(mx::rt::load_class("hostprobe"), c);
    EXPECT_STREQ(mx::rt::class_name(c)->name, "hostprobe");
    mx::rt::send(probe_obj(), 0, "mains");
    EXPECT_EQ(console(), std::vector<std::string>{"main ran 1 times"});
}

TEST_F(Host, RegistrationRefusesAHandlerWhoseTypesDoNotMatch) {
    // Read from the saved lines and not from console(), because the complaint was printed at
    // registration, which may have happened in an earlier test.
    EXPECT_EQ(first_load_lines(),
              std::vector<std::string>{"error: hostprobe: the handler of \"mismatch\" does not take the declared arguments"});
    // The listing shows the three outcomes side by side: a refused handler is absent, a private
    // one is absent, and an ordinary one is there exactly once.
    mx::rt::ClassInfo info;
    ASSERT_TRUE(mx::rt::class_info(mx::rt::find_class("hostprobe"), &info));
    EXPECT_EQ(std::count(info.messages.begin(), info.messages.end(), "mismatch"), 0);
    EXPECT_EQ(std::count(info.messages.begin(), info.messages.end(), "dsp"), 0) << "private handlers are not listed";
    EXPECT_EQ(std::count(info.messages.begin(), info.messages.end(), "tick"), 1);
    // One integer inlet, number 2. It is the inlet that truncates 7.9 to 7 and refuses words in
    // the inlet tests below.
    EXPECT_EQ(info.inxInlets, std::vector<int>{2});
}

TEST_F(Host, AMissingClassSaysWhereItWasLookedFor) {
    std::string why;
    // With a why pointer given, the failure comes back as text to the caller. Both the file name
    // and the directory are looked for in it, so that a user can tell a misspelt name from a wrong
    // path.
    EXPECT_EQ(mx::rt::create("no.such~", {}, &why), nullptr);
    EXPECT_NE(why.find("no.such~.mxe"), std::string::npos) << why;
    EXPECT_NE(why.find(MOTE_TEST_PLUGIN_DIR), std::string::npos) << why;
}

TEST_F(Host, CreationArgumentsFollowTheTypeCodes) {
    std::string why;
    // The type is checked before an object is made: the result is null, and the message counts
    // arguments from 1.
    EXPECT_EQ(mx::rt::create("sig~", {a_sym("loud")}, &why), nullptr);
    EXPECT_EQ(why, "sig~: creation argument 1 must be a number");
    mx::Object* s = make("sig~", {a_int(2)});  // an int where a float is declared
    mx::Object* none = make("sig~");         // an optional float defaults to 0
    // The sinks are attached before start, so the one block that runs is recorded for both
    // objects. Sample 0 is enough to tell 2 from 0, since each object gives a constant.
    auto& p = probe(s, 0);
    auto& q = probe(none, 0);
    start();
    run(1);
    EXPECT_EQ(p.samples[0], 2.f);
    EXPECT_EQ(q.samples[0], 0.f);
}

// ---- inlets and handler conventions ----------------------------------------

struct InletCase {
    // Counted from 0, like the inlet numbers in the console messages.
    int inlet;
    const char* sel;
    std::vector<mx::Atom> args;
    std::string expected;  // what the probe echoes, or the console line
};

TEST_F(Host, EachKindOfInletDeliversAsDeclared) {
    // The probe answers out of outlet 1. Its number handlers send a list of handler name, inlet
    // and value, so 7.9 at inlet 2 comes back as "in2 2 7.": the float handler was not used, and
    // the fraction is gone. The value returns as a float, hence the dot after a whole number,
    // while the inlet is an int and has none.
    const InletCase cases[] = {
        {0, "int", {a_int(4)}, "list int 0 4."},
        {1, "float", {a_float(2.5f)}, "list float 1 2.5"},     // a signal inlet takes numbers, its number in the header
        {2, "float", {a_float(7.9f)}, "list in2 2 7."},        // an integer inlet truncates a float
        {2, "int", {a_int(-3)}, "list in2 2 -3."},
        {3, "int", {a_int(5)}, "list int 3 5."},               // a proxy: proxy_getinlet tells the inlet
        {0, "list", {a_float(1.5f)}, "list float 0 1.5"},      // a one-number list is that number
        {0, "foo", {a_int(1), a_sym("bar")}, "foo 1 bar"},    // unbound selectors go to "anything"
        {3, "foo", {}, "foo"},
        {0, "bang", {}, "bang"},
    };
    for (const auto& c : cases) {
        // A new probe for each case, so the record holds the answer to this message and nothing
        // from the case before.
        mx::Object* p = probe_obj();
        auto& r = record(p, 1);
        mx::rt::send(p, c.inlet, c.sel, c.args);
        EXPECT_EQ(r.texts(), std::vector<std::string>{c.expected}) << c.sel << " at inlet " << c.inlet;
    }
}

// Six messages are sent but five lines come back, in sending order: "dsp" leaves no complaint
// since the catch-all handler takes it. Each complaint names the class, and none of them stops the
// next message from being delivered.
TEST_F(Host, MessagesNoHandlerTakesAreComplaintsNotCrashes) {
    mx::Object* p = probe_obj();
    mx::Object* s = make("sig~");
    mx::rt::send(p, 9, "int", {a_int(1)});
    mx::rt::send(p, 2, "foo", {});
    mx::rt::send(p, 0, "tick", {a_sym("soon")});
    mx::rt::send(p, 0, "dsp", {});  // private: reaches "anything" as any other word
    mx::rt::send(s, 0, "foo", {});
    mx::rt::send_bang(s);
    auto lines = console();
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "error: hostprobe: no inlet 9",
                         "error: hostprobe: inlet 2 takes only numbers",
                         "error: hostprobe: bad arguments for message \"tick\"",
                         "error: sig~: no method for \"foo\"",
                         "error: sig~: no method for \"bang\"",
                     }));
}

TEST_F(Host, IntAndFloatReachAClassThatHasOnlyTheOther) {
    mx::Object* s = make("sig~");  // float handler only
    auto& p = probe(s, 0);
    start();
    // The int 3 has to be converted to 3.0 on the way to the float handler. The result is read
    // from the signal, which shows that the object took the value and that the message was more
    // than accepted.
    mx::rt::send_int(s, 0, 3);
    run(1);
    EXPECT_EQ(p.samples[0], 3.f);
}

TEST_F(Host, AssistTextIsBoundedByTheHostsSprintf) {
    mx::Object* p = probe_obj();
    // 31 characters and the terminator fit in the probe's 32-byte buffer.
    EXPECT_EQ(mx::rt::assist(p, 1, 1), "(in) number 1 of the probe, pad");
    EXPECT_EQ(mx::rt::assist(make("sig~"), 1, 0), "") << "a class without assist writes nothing";
}

// ---- outlets, cords and re-entry -------------------------------------------

TEST_F(Host, AnOutletSendsToEveryCordAndListenerSynchronously) {
    mx::Object* a = probe_obj();
    mx::Object* b = probe_obj();
    mx::Object* c = probe_obj();
    // Outlet 1 of the probe carries messages and outlet 0 carries its signal. The two cords end at
    // different inlets, one of them a proxy, to show that the fan-out does not depend on the kind
    // of inlet.
    connect(a, 1, b, 3);
    connect(a, 1, c, 0);
    auto& rb = record(b, 1);
    auto& rc = record(c, 1);
    auto& ra = record(a, 1);
    mx::rt::send(a, 0, "hello", {a_int(1)});
    // The records are read straight after send with no drain or block in between: send returns
    // once the receivers have run.
    EXPECT_EQ(ra.texts(), std::vector<std::string>{"hello 1"});
    EXPECT_EQ(rb.texts(), std::vector<std::string>{"hello 1"});
    EXPECT_EQ(rc.texts(), std::vector<std::string>{"hello 1"});
    std::string why;
    // Three reasons to refuse a cord, each with its own text: the same pair of ends a second time,
    // an outlet number the class does not have, and a signal outlet led to an inlet that takes no
    // signal. Refusing gives false and leaves the cords as they are.
    EXPECT_FALSE(mx::rt::connect(a, 1, b, 3, &why));
    EXPECT_EQ(why, "these two are connected already");
    EXPECT_FALSE(mx::rt::connect(a, 5, b, 0, &why));
    EXPECT_EQ(why, "hostprobe has no outlet 5");
    EXPECT_FALSE(mx::rt::connect(a, 0, b, 2, &why));
    EXPECT_EQ(why, "inlet 2 of hostprobe takes no signal");
}

TEST_F(Host, AReceiverMaySendStraightBackIntoTheSender) {
    mx::Object* p = probe_obj();
    std::vector<std::string> seen;
    // The listener runs inside the probe's outlet call, so the three messages nest: "first" comes
    // in at inlet 0 and its echo sends "second" to inlet 3, whose echo sends 7 to inlet 1, which
    // is echoed as "list". That selector matches neither branch, so the recursion ends there.
    mx::rt::listen(p, 1, [&](mx::Symbol* sel, int32_t argc, const mx::Atom* argv) {
        seen.push_back(sel->name);
        if (std::string(sel->name) == "first") mx::rt::send(p, 3, "second", {});
        if (std::string(sel->name) == "second") mx::rt::send_int(p, 1, 7);
        (void)argc;
        (void)argv;
    });
    mx::rt::send(p, 0, "first", {});
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "second", "list"}));
    // After the re-entry the inlet of the outer message is back in place.
    auto& r = record(p, 1);
    // The nested messages used inlets 3 and 1. If the inlet number they set had stayed behind,
    // this echo would name one of those and not 0.
    mx::rt::send_int(p, 0, 1);
    EXPECT_EQ(r.texts().back(), "list int 0 1.");
}

TEST_F(Host, AFeedbackLoopOfMessagesIsCutWithAComplaint) {
    mx::Object* p = probe_obj();
    mx::Object* q = probe_obj();
    // The two cords make a ring: each probe echoes the bang into the other, so without a limit in
    // the host the calls would nest until the real stack ran out. The send has to return normally,
    // with the complaint as the last line.
    connect(p, 1, q, 0);
    connect(q, 1, p, 0);
    mx::rt::send_bang(p);
    auto lines = console();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "error: hostprobe: stack overflow: a loop of messages was cut");
}

// ---- defer ---------------------------------------------------------------

namespace {
// A view of the probe that has just the header in front. defer works with a pointer of the type
// the routine takes, and count_deferred never touches what it is given, so the probe's other
// fields need not be known here.
struct Counted {
    mx::SignalHeader header;
};
// A deferred routine receives nothing but its object, so the count lives outside the tests. It
// keeps its value from one test to the next, and each test that uses it must first set it to 0.
std::atomic<int> g_deferred{0};
void count_deferred(Counted*) { g_deferred.fetch_add(1); }
}  // namespace

TEST_F(Host, DeferredRoutinesQueuedFromManyThreadsAllRunOnTheMainThread) {
    auto* x = reinterpret_cast<Counted*>(probe_obj());
    g_deferred = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([x] {
            for (int i = 0; i < 500; ++i) mx::defer<&count_deferred>(x);
        });
    // Join before looking at the count: only then are all 4 × 500 = 2000 entries known to be
    // queued. That is below the 4096 the queue holds, so none may be dropped.
    for (auto& t : threads) t.join();
    EXPECT_EQ(g_deferred.load(), 0) << "nothing runs before the main thread drains";
    mx::rt::drain_defers();
    EXPECT_EQ(g_deferred.load(), 2000);
}

TEST_F(Host, AFullDeferQueueDropsAndCountsInsteadOfBlocking) {
    auto* x = reinterpret_cast<Counted*>(probe_obj());
    g_deferred = 0;
    // The drop counter is compared with its value before the loop, so drops counted earlier do not
    // matter. 5000 entries into a queue of 4096 leave 904 dropped, and the ones that got in still
    // run.
    uint64_t before = mx::rt::dropped_defers();
    // Nothing drains the queue during this loop, and it runs on the thread that would have to. A
    // defer that waited for room would therefore never return.
    for (int i = 0; i < 5000; ++i) mx::defer<&count_deferred>(x);
    EXPECT_EQ(mx::rt::dropped_defers() - before, 5000u - 4096u);
    mx::rt::drain_defers();
    EXPECT_EQ(g_deferred.load(), 4096);
}

TEST_F(Host, ARoutineDeferredForAnObjectThatIsGoneNeverRuns) {
    auto* x = reinterpret_cast<Counted*>(probe_obj());
    g_deferred = 0;
    mx::defer<&count_deferred>(x);
    // The order matters: queue, destroy, then make another probe. If the queue knew its target by
    // address alone and the new probe sat at the same one, the routine would run for an object
    // that never asked for it, and the count would be 1.
    mx::rt::destroy(&x->header.obj);
    probe_obj();  // may reuse the memory
    mx::rt::drain_defers();
    EXPECT_EQ(g_deferred.load(), 0);
}

// ---- clocks and logical time ------------------------------------------------

TEST_F(Host, ClocksFireAtTheirLogicalTimeBeforeTheBlockThatReachesIt) {
    mx::Object* p = probe_obj();
    auto& r = record(p, 1);
    start(44100, 64);
    mx::rt::send(p, 0, "tick", {a_float(10)});
    // A block is 64 / 44100 s, about 1.45 ms, so 20 blocks cover about 29 ms. The tick falls
    // between the block starts at 8.71 and 10.16 ms, yet its recorded time must be 10.0 exactly:
    // logical time is not rounded to blocks.
    run(20);
    ASSERT_EQ(r.texts(), std::vector<std::string>{"tick"});
    EXPECT_DOUBLE_EQ(r.messages[0].time, 10.0);
}

TEST_F(Host, ClockDelayReArmsAndUnsetCancels) {
    mx::Object* p = probe_obj();
    mx::Object* q = probe_obj();
    auto& r = record(p, 1);
    auto& rq = record(q, 1);
    mx::rt::send(p, 0, "tick", {a_float(10)});
    // At 0 ms the clock is set for 10 ms. At 5 ms it is set again with a delay of 10, which moves
    // it to 15 ms and does not add a second firing. The other probe's clock is due at 3 ms and is
    // cancelled at 2 ms.
    mx::rt::schedule(5, [p] { mx::rt::send(p, 0, "tick", {a_float(10)}); });
    mx::rt::send(q, 0, "tick", {a_float(3)});
    mx::rt::schedule(2, [q] { mx::rt::send(q, 0, "untick", {}); });
    // Time can be moved without audio: no start comes before this, and clocks and scheduled calls
    // still run up to 100 ms.
    mx::rt::advance_to(100);
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_DOUBLE_EQ(r.messages[0].time, 15.0);
    EXPECT_TRUE(rq.messages.empty());
}

TEST_F(Host, AtOneTimeScheduledMessagesComeBeforeClocksEachInTheirOrder) {
    mx::Object* p = probe_obj();
    std::vector<std::string> order;
    mx::rt::listen(p, 1, [&](mx::Symbol* s, int32_t, const mx::Atom*) { order.push_back(s->name); });
    // The clock is armed before the two messages are scheduled and is still heard last, so the
    // kind decides first and the order of arrival only within a kind. advance_to(5) includes what
    // is due at exactly 5.
    mx::rt::send(p, 0, "tick", {a_float(5)});
    mx::rt::schedule(5, [&] { order.push_back("at-1"); });
    mx::rt::schedule(5, [&] { order.push_back("at-2"); });
    mx::rt::advance_to(5);
    EXPECT_EQ(order, (std::vector<std::string>{"at-1", "at-2", "tick"}));
}

TEST_F(Host, AClockOfADestroyedObjectNeverFires) {
    mx::Object* p = probe_obj();
    bool fired = false;
    // The listener writes to a local variable through a reference, so a tick delivered after
    // destroy would show up here as fired.
    mx::rt::listen(p, 1, [&](mx::Symbol*, int32_t, const mx::Atom*) { fired = true; });
    mx::rt::send(p, 0, "tick", {a_float(1)});
    mx::rt::destroy(p);
    mx::rt::advance_to(10);
    EXPECT_FALSE(fired);
}

TEST_F(Host, BlocksStartAtTheirLogicalTimeAndDefersRunAtTheBlockEnd) {
    mx::Object* p = probe_obj();
    start(48000, 96);  // 2 ms blocks
    mx::rt::send(p, 0, "later", {});
    // The routine that "later" defers runs although the test never calls drain_defers: run does it
    // at the end of a block. Three blocks of 2 ms end at 6 ms. block_time counts blocks from 0, so
    // block 5 starts at 5 × 2 = 10 ms.
    run(3);
    EXPECT_DOUBLE_EQ(mx::rt::now(), 6.0);
    EXPECT_DOUBLE_EQ(mx::rt::block_time(5), 10.0);
    EXPECT_EQ(console(), std::vector<std::string>{"deferred, audio on"});
}

// ---- the signal chain --------------------------------------------------------

TEST_F(Host, TheChainRunsInSignalFlowOrderNotCreationOrder) {
    // Created last to first on purpose. Run in creation order, c and b would read vectors not yet
    // written in this block. In signal order each probe adds 1, so sample 5 comes out as 5 + 3 =
    // 8, in the second block as in the first.
    mx::Object* c = probe_obj(1);
    mx::Object* b = probe_obj(1);
    mx::Object* a = probe_obj(1);
    mx::Object* f = feed_into(a, 0, motetest::ramp(16, 0, 1));
    connect(a, 0, b, 0);
    connect(b, 0, c, 0);
    auto& out = probe(c, 0);
    start(44100, 8);
    run(2);
    ASSERT_EQ(out.samples.size(), 16u);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(out.samples[size_t(i)], float(i) + 3.f) << i;
    (void)f;
}

TEST_F(Host, SeveralCordsIntoOneInletAreSummedAndAnUnconnectedInletIsZero) {
    mx::Object* p = probe_obj();
    feed_into(p, 1, std::vector<float>(4, 1.f));
    feed_into(p, 1, std::vector<float>(4, 0.25f));
    auto& out = probe(p, 0);
    start(44100, 4);
    run(1);
    EXPECT_EQ(out.samples, std::vector<float>(4, 2.5f));  // 2 × (1 + 0.25)
    // The report reflects the cords just made: 0 for the first signal inlet, which has none, and 2
    // for the second, where the two feeds meet.
    mx::rt::send(p, 0, "report", {});
    EXPECT_EQ(console().back(), "dsp 1, connected 0 2 1, sr 44100");
}

TEST_F(Host, ASignalLoopIsRefusedAndTheAudioStaysOff) {
    mx::Object* a = probe_obj();
    mx::Object* b = probe_obj();
    connect(a, 0, b, 0);
    connect(b, 0, a, 1);
    std::string why;
    // Messages may go round in a ring and are cut while they run, but a signal ring has no valid
    // order of routines. It is therefore refused when the chain is built, and the audio state
    // reads as off from both the host's side and the plug-in's.
    EXPECT_FALSE(mx::rt::dsp_start(&why));
    EXPECT_EQ(why, "the signal cords form a loop through hostprobe hostprobe");
    EXPECT_FALSE(mx::rt::dsp_running());
    EXPECT_EQ(mx::sys_getdspstate(), 0);
}

TEST_F(Host, AnyBlockLengthAndSampleRate) {
    // One sample, an odd length, a usual one and a length that is no power of two. reset clears
    // the objects of the round before, so each length gets a chain of its own.
    for (int block : {1, 7, 64, 1000}) {
        mx::rt::reset();
        mx::Object* p = probe_obj();
        feed_into(p, 0, motetest::ramp(block * 3, 1, 1));
        auto& out = probe(p, 0);
        start(22050, block);
        run(3);
        ASSERT_EQ(out.samples.size(), size_t(block) * 3) << block;
        // The ramp starts at 1 with step 1, so its last sample equals its length: with blocks of
        // 7, the 21st sample is 21. A block skipped or run twice would move it.
        EXPECT_EQ(out.samples.back(), float(block * 3)) << block;
        EXPECT_EQ(mx::sys_getsr(), 22050.f);
    }
}

TEST_F(Host, SinkBlocksGiveEachAskedSinksBlockAndZerosForNoneOrWhileTheAudioIsOff) {
    mx::Object* p = probe_obj(0.5f);
    mx::Object* q = probe_obj(0.25f);
    const int sp = probe(p, 0).sink;
    const int sq = probe(q, 0).sink;
    start(1000, 10);
    run(1);
    // The list holds a sink asked for twice, one number that is not in use and one that is
    // negative. The answers keep the order of the question, and an unknown sink gets a readable
    // block of zeros and not a null pointer, so a caller need not check.
    const int asked[] = {sq, sp, sq, 999, -1};
    const float* got[5] = {};
    mx::rt::sink_blocks(asked, 5, got);
    const float want[] = {0.25f, 0.5f, 0.25f, 0.f, 0.f};
    for (int i = 0; i < 5; ++i) {
        ASSERT_NE(got[i], nullptr) << i;
        EXPECT_EQ(got[i], mx::rt::sink_block(asked[i])) << i;
        for (int k = 0; k < 10; ++k) ASSERT_EQ(got[i][k], want[i]) << i << " " << k;
    }
    mx::rt::dsp_stop();
    // The sinks are asked again after a block has passed with the audio off. The pointers taken
    // before the stop are not reused.
    run(1);
    mx::rt::sink_blocks(asked, 5, got);
    for (int i = 0; i < 5; ++i)
        for (int k = 0; k < 10; ++k) ASSERT_EQ(got[i][k], 0.f) << i << " " << k;
}

// The render loop keeps the sink blocks it was given while the serial stays.
TEST_F(Host, TheSinkSerialMovesWheneverTheSinkBlocksMay) {
    mx::Object* p = probe_obj(0.5f);
    const int sp = probe(p, 0).sink;
    start(1000, 10);
    run(1);
    const uint64_t first = mx::rt::sink_serial();
    const float* block = mx::rt::sink_block(sp);
    run(3);
    EXPECT_EQ(mx::rt::sink_serial(), first) << "blocks of one chain";
    EXPECT_EQ(mx::rt::sink_block(sp), block);
    // A new cord: the next block runs a new chain, whose vectors the sink reads.
    mx::Object* q = probe_obj(0.25f);
    // A cord added while the audio is on takes effect at the next block without a new start. The
    // sink then reads 0.25 from the new probe plus 0.5, which is 0.75.
    connect(q, 0, p, 0);
    run(1);
    const uint64_t rebuilt = mx::rt::sink_serial();
    EXPECT_NE(rebuilt, first);
    EXPECT_EQ(mx::rt::sink_block(sp)[0], 0.75f);
    mx::rt::dsp_stop();
    run(1);
    const uint64_t stopped = mx::rt::sink_serial();
    EXPECT_NE(stopped, rebuilt) << "zeros while the audio is off";
    EXPECT_EQ(mx::rt::sink_block(sp)[0], 0.f);
    // A longer block than before. Reading index 19 below is valid just because the sink's block
    // now has 20 samples, which is what a caller holding on to the old block would get wrong.
    start(1000, 20);
    run(1);
    // Compared with both earlier values: going back to the same graph must not bring back an old
    // serial, or a caller would take pointers into a chain that is gone for current ones.
    EXPECT_NE(mx::rt::sink_serial(), stopped);
    EXPECT_NE(mx::rt::sink_serial(), rebuilt);
    EXPECT_EQ(mx::rt::sink_block(sp)[19], 0.75f);
}

TEST_F(Host, WhileTheAudioIsOffTimeGoesOnAndSinksGiveZeros) {
    mx::Object* p = probe_obj(0.5f);
    auto& out = probe(p, 0);
    auto& r = record(p, 1);
    start(1000, 10);  // 10 ms blocks
    run(1);
    mx::rt::dsp_stop();
    mx::rt::send(p, 0, "tick", {a_float(5)});  // due at 15 ms, while the audio is off
    mx::rt::send(p, 0, "later", {});
    // The clock goes from 10 to 30 ms in these two blocks and passes the tick at 15. The recorder
    // keeps adding samples, so samples 0 to 9 come from the running chain and 10 onwards are the
    // zeros.
    run(2);
    EXPECT_EQ(out.samples[0], 0.5f);
    EXPECT_EQ(out.samples[10], 0.f);
    EXPECT_EQ(r.texts(), std::vector<std::string>{"tick"});
    EXPECT_EQ(console(), std::vector<std::string>{"deferred, audio off"});
}

TEST_F(Host, APerformRoutineThatReturnsTheWrongPointerIsCountedNotFollowed) {
    mx::Object* p = probe_obj(1);
    mx::Object* q = probe_obj(1);
    connect(p, 0, q, 0);
    auto& out = probe(q, 0);
    mx::rt::send_int(p, 0, 0);
    mx::rt::send(p, 0, "badreturn", {a_int(1)});
    start(44100, 4);
    // The audit is cleared after start and just before the blocks that count, so building the
    // chain leaves nothing in it.
    mx::rt::reset_chain_audit();
    run(2);
    // One bad return in each of the 2 blocks. The probe still wrote its 1 before returning, so the
    // next one gives 1 + 1 = 2 for all 8 samples.
    EXPECT_EQ(mx::rt::chain_audit().badReturns, 2u);
    EXPECT_EQ(out.samples, std::vector<float>(8, 2.f)) << "the next routine still runs";
}

TEST_F(Host, TheChainAllocatesNothingTakesNoLockAndCallsNoHostOperation) {
    mx::Object* p = probe_obj(1);
    feed_into(p, 0, motetest::ramp(512, 0, 1));
    feed_into(p, 1, std::vector<float>(512, 1.f));
    probe(p, 0);
    start(44100, 64);
    // One block runs before the watch begins, so that work done once for a new chain is not
    // counted against the steady state.
    run(1);
    motetest::ChainWatch watch;
    mx::rt::reset_chain_audit();
    // These 8 blocks start at sample 64 and the feeds hold 512 samples, so the last block lies
    // past their end. Running out of input must not allocate or lock either.
    run(8);
    EXPECT_EQ(watch.allocations(), 0u);
    EXPECT_EQ(watch.locks(), 0u);
    EXPECT_EQ(mx::rt::chain_audit().hostCalls, 0u);
}

TEST_F(Host, TheWatchSeesAllocationsLocksAndHostCallsWhereThereAreSome) {
    mx::Object* p = probe_obj();
    probe(p, 0);
    mx::rt::send(p, 0, "misbehave", {a_int(1)});
    start(44100, 4);
    motetest::ChainWatch watch;
    mx::rt::reset_chain_audit();
    run(3);
    // The counterpart of the test above: without it, a watch that counted nothing would let that
    // test pass. A misbehaving routine may allocate or lock more than once in a block, so those
    // are lower bounds, while its host call is counted exactly, once in each of 3 blocks.
    EXPECT_GE(watch.allocations(), 3u);
    EXPECT_GE(watch.locks(), 3u);
    EXPECT_EQ(mx::rt::chain_audit().hostCalls, 3u);
    EXPECT_STREQ(mx::rt::chain_audit().lastCall, "sys_getsr");
}

TEST_F(Host, DestroyingAnObjectInTheRunningChainTakesItOutFirst) {
    mx::Object* a = probe_obj(1);
    mx::Object* b = probe_obj(1);
    connect(a, 0, b, 0);
    auto& out = probe(b, 0);
    start(44100, 4);
    run(1);
    // No stop is needed before destroying an object whose routine is in use. In the next block the
    // second probe's inlet has no cord and reads as zero, so its output drops from 1 + 1 to 1.
    mx::rt::destroy(a);
    run(1);
    EXPECT_EQ(out.samples, (std::vector<float>{2, 2, 2, 2, 1, 1, 1, 1}));
}

TEST_F(Host, DestroyingAnObjectTakesAwayTheCordsIntoAndOutOfIt) {
    // Message outlet 1 of each probe passes a bang on.
    mx::Object* a = probe_obj();
    mx::Object* b = probe_obj();
    mx::Object* c = probe_obj();
    connect(a, 1, b, 0);
    connect(a, 1, c, 0);
    connect(b, 1, c, 0);
    int heard = 0;
    mx::rt::listen(c, 1, [&](mx::Symbol*, int32_t, const mx::Atom*) { ++heard; });
    mx::rt::send_bang(a);
    // One bang reaches c by two ways, directly and through b. Destroying b must end just the
    // second, so the next bang adds 1 and the total is 3.
    EXPECT_EQ(heard, 2);
    mx::rt::destroy(b);
    mx::rt::send_bang(a);
    EXPECT_EQ(heard, 3) << "only the cord from a is left";
    mx::rt::destroy(c);
    mx::rt::send_bang(a);  // its cords lead nowhere now
    // The new probe may be given the memory that c had. Had a's old cord stayed in place, it could
    // lead there too, and one bang would be heard twice. The exact count of 1 rules that out.
    mx::Object* d = probe_obj();
    connect(a, 1, d, 0);
    int dHeard = 0;
    mx::rt::listen(d, 1, [&](mx::Symbol*, int32_t, const mx::Atom*) { ++dHeard; });
    mx::rt::send_bang(a);
    EXPECT_EQ(dHeard, 1);
    mx::rt::destroy(a);
    mx::rt::destroy(d);
}

TEST_F(Host, TheChainFlushesResultsTooSmallForANormalFloatToZero) {
    // in0 + 2 × in1 + add: 1.5e-38 - 1.4e-38 is 1e-39, a denormal, unless flushed.
    const volatile float a = 1.5e-38f, b = -1.4e-38f;
    // The operands are volatile so that the addition is done at run time, in the floating-point
    // mode of this thread at this moment, and is not worked out by the compiler.
    ASSERT_EQ(std::fpclassify(a + b), FP_SUBNORMAL) << "outside the chain the arithmetic is IEEE's";
    mx::Object* p = probe_obj(float(b));
    feed_into(p, 0, std::vector<float>(64, float(a)));
    auto& out = probe(p, 0);
    start(44100, 64);
    run(1);
    EXPECT_EQ(out.samples[0], 0.f) << out.samples[0];
    // The same sum as before the block. A flush mode left on would turn it into zero and change
    // the arithmetic of whatever runs later on this thread.
    EXPECT_EQ(std::fpclassify(a + b), FP_SUBNORMAL) << "the main thread's mode is back after the block";
}

// ---- threaded mode ---------------------------------------------------------

TEST_F(Host, TheAudioThreadRunsWhileTheMainThreadSendsAndDrains) {
    mx::Object* p = probe_obj();
    feed_into(p, 1, std::vector<float>(64, 1.f));
    probe(p, 0);
    std::string why;
    // No start call comes first: starting the thread turns the audio on by itself, as the first
    // deferred line confirms. The thread has no limit on its blocks, so the loop below truly
    // overlaps with it.
    ASSERT_TRUE(mx::rt::start_audio_thread(&why)) << why;
    for (int i = 0; i < 2000; ++i) {
        mx::rt::send(p, 0, "add", {a_float(float(i))});
        // Sent when i is a multiple of 100, so 20 times in 2000 rounds, with a drain following in
        // the same round since 100 is a multiple of 50. The 20 console lines show that none was
        // lost or run twice.
        if (i % 100 == 0) mx::rt::send(p, 0, "later", {});
        if (i % 50 == 0) mx::rt::drain_defers();
    }
    // The send loop might be over before the thread has done much. Waiting for 100 blocks makes
    // sure it is running beside the main thread and has not been stalled by the messages.
    ASSERT_TRUE(mx::rt::wait_audio_blocks(100));
    mx::rt::drain_defers();
    mx::rt::stop_audio_thread();
    auto lines = console();
    EXPECT_EQ(lines.size(), 20u);
    EXPECT_EQ(lines.front(), "deferred, audio on");
}

TEST_F(Host, APacedAudioThreadRunsTheBlocksItIsLetRunThenWaits) {
    mx::Object* p = probe_obj();
    feed_into(p, 0, motetest::ramp(64 * 40, 0, 1));
    const int sink = probe(p, 0).sink;
    start(44100, 64);
    // This block on the main thread uses up samples 0 to 63 of the ramp. The thread's tenth block
    // therefore starts at 64 × 10 = 640.
    run(1);
    // Checks the whole block and not just its start, so a block mixed from two positions is
    // caught. The ASSERT leaves the lambda only; the test goes on after a failure.
    auto last_block_starts_at = [&](float first, float add) {
        const float* b = mx::rt::sink_block(sink);
        for (int k = 0; k < 64; ++k) ASSERT_EQ(b[k], first + float(k) + add) << k;
    };
    std::string why;
    ASSERT_TRUE(mx::rt::start_paced_audio_thread(10, &why)) << why;
    ASSERT_TRUE(mx::rt::wait_audio_blocks(10));
    EXPECT_FALSE(mx::rt::wait_audio_blocks(11)) << "the limit is 10: false at once, no wait";
    last_block_starts_at(64 * 10, 0);
    // While it waits, a message and a recompile (a new rate) both go through.
    mx::rt::send(p, 0, "add", {a_float(1000)});
    mx::rt::configure(48000, 64);
    // The rate changed while the thread was waiting, and the count must not move: rebuilding the
    // chain neither runs a block nor starts the count over.
    EXPECT_EQ(mx::rt::audio_thread_blocks(), 10u);
    mx::rt::allow_audio_blocks(15);
    mx::rt::allow_audio_blocks(12);  // never lowers the limit
    EXPECT_EQ(mx::rt::allowed_audio_blocks(), 15u);
    ASSERT_TRUE(mx::rt::wait_audio_blocks(15));
    mx::rt::stop_audio_thread();
    EXPECT_EQ(mx::rt::audio_thread_blocks(), 15u);
    // Five more blocks, so the last starts at 64 × 15 = 960, and the 1000 sent while the thread
    // waited is added. The feed kept its place through the change of rate.
    last_block_starts_at(64 * 15, 1000);
    EXPECT_FALSE(mx::rt::wait_audio_blocks(16)) << "no thread: false at once";
    // A new start counts from 0 again.
    ASSERT_TRUE(mx::rt::start_paced_audio_thread(3, &why)) << why;
    ASSERT_TRUE(mx::rt::wait_audio_blocks(3));
    mx::rt::stop_audio_thread();
    EXPECT_EQ(mx::rt::audio_thread_blocks(), 3u);
    // The count went back to 0 but the feed did not: 15 + 3 = 18, so this block starts at sample
    // 1152.
    last_block_starts_at(64 * 18, 1000);
}

// The blocks an audio API asks for run between start_audio_callback and
// stop_audio_callback only; the two audio modes keep out of each other's
// way, and each counts its blocks from its own start. The test thread
// stands for the audio API's thread: no other thread runs blocks meanwhile.
TEST_F(Host, CallbackBlocksRunOnlyWhileTheCallbackModeIsOnAndCountFromItsStart) {
    mx::Object* p = probe_obj();
    feed_into(p, 0, motetest::ramp(64 * 40, 0, 1));
    const int sink = probe(p, 0).sink;
    start(44100, 64);
    auto block_starts_at = [&](float first) {
        const float* b = mx::rt::audio_sink_block(sink);
        for (int k = 0; k < 64; ++k) ASSERT_EQ(b[k], first + float(k)) << k;
    };
    EXPECT_FALSE(mx::rt::run_audio_block(nullptr, nullptr)) << "no callback mode yet: the render loop owns the chain";
    // The last sample is the one to look at: the first block of the ramp would hold 63 here, while
    // its first sample would be 0 whether the block had run or not.
    EXPECT_EQ(mx::rt::audio_sink_block(sink)[63], 0.f) << "no block ran";
    // A paced thread's blocks first, so that the callback's count has something to start over from.
    std::string why;
    ASSERT_TRUE(mx::rt::start_paced_audio_thread(2, &why)) << why;
    ASSERT_TRUE(mx::rt::wait_audio_blocks(2));
    // Refused while the thread exists, even though it has used up its 2 blocks and is only
    // waiting. stop_audio_thread has to come first.
    EXPECT_FALSE(mx::rt::start_audio_callback(&why));
    EXPECT_EQ(why, "the chain already runs on an audio thread");
    mx::rt::stop_audio_thread();
    EXPECT_EQ(mx::rt::audio_thread_blocks(), 2u);

    ASSERT_TRUE(mx::rt::start_audio_callback(&why)) << why;
    EXPECT_EQ(mx::rt::audio_thread_blocks(), 0u) << "the callback counts from its own start";
    int taken = 0;
    // The function passed in is called once for each block that runs, which makes taken a second
    // count to compare with the host's. It takes its state through a void pointer, so the lambda
    // may not capture.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(mx::rt::run_audio_block([](void* n) { ++*static_cast<int*>(n); }, &taken));
    EXPECT_EQ(taken, 3);
    EXPECT_EQ(mx::rt::audio_thread_blocks(), 3u);
    EXPECT_TRUE(mx::rt::wait_audio_blocks(3, 10));
    block_starts_at(64 * 4);  // the thread's 2 blocks, then 3 more
    // Emptied so that the text checked below can only come from the call that follows.
    why.clear();
    EXPECT_FALSE(mx::rt::start_audio_thread(&why)) << "a thread beside the callback would run the chain twice at once";
    EXPECT_EQ(why, "the chain already runs in an audio callback");
    // This fourth block shows that the refused thread did not disturb the callback mode. It is
    // also why the count below is 4 and the last block starts at 64 × 5 while taken is still 3.
    EXPECT_TRUE(mx::rt::run_audio_block(nullptr, nullptr)) << "the callback mode is still on";

    mx::rt::stop_audio_callback();
    // Refusal means the function passed in is not called either, so a caller cannot take what it
    // fills in for new samples when this gives false.
    EXPECT_FALSE(mx::rt::run_audio_block([](void* n) { ++*static_cast<int*>(n); }, &taken))
        << "a block asked for after the stop runs nothing";
    EXPECT_EQ(taken, 3);
    EXPECT_EQ(mx::rt::audio_thread_blocks(), 4u);
    block_starts_at(64 * 5);
}

// The audio switched off in the callback mode keeps what it keeps with an
// audio thread: once dsp_stop returns, no block is running the chain (the one
// in progress has ended), the API's calls run nothing and a wait for blocks
// gives at once; switched on again, the API's next call runs the chain. The
// test's second thread stands for the audio API's; the block it runs waits
// a second for dsp_stop to return, which a stop that waits for it never does.
TEST_F(Host, CallbackModeSwitchedOffWaitsForTheBlockInProgressAndRunsNoMore) {
    probe(probe_obj(), 0);
    start(44100, 64);
    std::string why;
    ASSERT_TRUE(mx::rt::start_audio_callback(&why)) << why;
    ASSERT_TRUE(mx::rt::run_audio_block(nullptr, nullptr));

    // The block in progress waits for the test thread to call dsp_stop, then
    // a while for dsp_stop to return: it must not (it waits for this block).
    struct InBlock {
        // The two threads talk through these flags alone. entered says the block has begun,
        // stopping that dsp_stop is about to be called, stopReturned that it came back.
        // sawStopReturn and ended are the block's own findings, read by the test thread.
        std::atomic<bool> entered{false}, stopping{false}, stopReturned{false}, sawStopReturn{false}, ended{false};
    } b;
    std::thread api([&] {
        mx::rt::run_audio_block(
            [](void* u) {
                auto& b = *static_cast<InBlock*>(u);
                b.entered = true;
                // The long deadline is there so that a failure ends the test with a message and
                // not in a hang. It is not expected to pass.
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                while (!b.stopping && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
                const auto a_while = std::chrono::steady_clock::now() + std::chrono::seconds(1);
                while (!b.stopReturned && std::chrono::steady_clock::now() < a_while) std::this_thread::yield();
                // Taken before ended is set. Had dsp_stop come back early, the flag would have
                // gone up during the second of waiting and been caught here.
                b.sawStopReturn = b.stopReturned.load();
                b.ended = true;
            },
            &b);
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!b.entered && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_TRUE(b.entered) << "the block never started";
    // Must be set before the call. dsp_stop waits for the block and the block waits for this flag,
    // so in the other order both would stand still until the block's deadline.
    b.stopping = true;
    mx::rt::dsp_stop();
    // Read at once after dsp_stop returns and before the block is told so. Looked at later, it
    // would be true in any case, since the block ends on its own after a while.
    const bool endedAtReturn = b.ended;
    b.stopReturned = true;
    api.join();
    EXPECT_FALSE(mx::rt::dsp_running());
    EXPECT_TRUE(endedAtReturn) << "dsp_stop returned while a block was still running the chain";
    EXPECT_FALSE(b.sawStopReturn) << "dsp_stop returned while a block was still running the chain";
    EXPECT_EQ(mx::rt::audio_thread_blocks(), 2u);

    int taken = 0;
    auto count = [](void* n) { ++*static_cast<int*>(n); };
    EXPECT_FALSE(mx::rt::run_audio_block(count, &taken)) << "the audio is off: the call runs nothing";
    EXPECT_EQ(taken, 0);
    // The wait is allowed 120 seconds but must take less than 60, so a wait that simply ran out of
    // time fails the test although it also gives false.
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_FALSE(mx::rt::wait_audio_blocks(3, 120)) << "no block comes while the audio is off";
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(60)) << "the wait did not give at once";
    // Two blocks have been counted already, so this wait has nothing to wait for and succeeds even
    // with the audio off.
    EXPECT_TRUE(mx::rt::wait_audio_blocks(2, 120));

    // dsp_stop switched the audio off but did not end the callback mode: no new
    // start_audio_callback is needed, and the count goes on from 2 to 3.
    ASSERT_TRUE(mx::rt::dsp_start(&why)) << why;
    EXPECT_TRUE(mx::rt::run_audio_block(count, &taken)) << "switched on again, the API's next call runs the chain";
    EXPECT_EQ(taken, 1);
    EXPECT_EQ(mx::rt::audio_thread_blocks(), 3u);
    mx::rt::stop_audio_callback();
}

// A block that never comes back leaves nothing safe to change: the next
// boundary waits for it for the guard given at the start, then ends the
// program with a line that says why, rather than hang without a word.
TEST_F(Host, CallbackBlockThatNeverReturnsEndsTheProgramAtTheNextBoundaryWithAReason) {
    // In this style the child starts the test program afresh and does not just fork, which matters
    // here because the statement makes a thread of its own. The lines before EXPECT_DEATH run
    // again in the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    probe_obj();
    start(44100, 64);
    // The test passes when the child ends with an error and its error output matches the pattern.
    // Each way out that is not the guard leaves with status 0, which counts as a failure. The 0.2
    // in the pattern is the guard given to start_audio_callback. The thread is detached because
    // its block never ends and a join would hang.
    EXPECT_DEATH(
        {
            std::string why;
            if (!mx::rt::start_audio_callback(&why, 0.2)) std::_Exit(0);  // not the death looked for
            std::atomic<bool> entered{false};
            std::thread api([&] {
                mx::rt::run_audio_block(
                    [](void* u) {
                        static_cast<std::atomic<bool>*>(u)->store(true);
                        // Stuck: longer than anything below waits (the child ends first).
                        std::this_thread::sleep_for(std::chrono::seconds(120));
                    },
                    &entered);
            });
            api.detach();
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!entered && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
            if (!entered) std::_Exit(0);
            mx::rt::dsp_stop();  // a boundary
            std::_Exit(0);
        },
        "the audio callback has not come back from its block in 0.2 s \\(a perform routine that never returns\\?\\); "
        "ending the program");
}

// ---- buffer~ ------------------------------------------------------------------

TEST_F(Host, BufferReadsAnySoundFileKeepingChannelsAndRate) {
    // Three frames of two channels, interleaved. The values are powers of two, which 16-bit
    // samples can hold without rounding.
    const std::vector<float> stereo = {0.5f, -0.5f, 0.25f, -0.25f, 0.125f, -0.125f};
    const struct {
        const char* name;
        int format;
    } files[] = {
        {"two.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT},
        {"two.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
        {"two.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
    };
    for (const auto& f : files) {
        const std::string path = std::string(MOTE_TEST_DATA_DIR) + "/" + f.name;
        motetest::write_sound(path, 2, 48000, stereo, f.format);
        mx::Buffer* b = mx::rt::buffer_new("snd");
        std::string why;
        ASSERT_TRUE(mx::rt::buffer_load(b, path, &why)) << why;
        EXPECT_EQ(b->channels, 2) << f.name;
        EXPECT_EQ(b->frames, 3) << f.name;
        EXPECT_EQ(b->sampleRate, 48000.f) << f.name;
        // Derived from the rate: 48000 / 1000 = 48 frames in a millisecond.
        EXPECT_EQ(b->framesPerMs, 48.f) << f.name;
        EXPECT_EQ(b->valid, 1);
        // The tolerance is a little over three steps of a 16-bit sample, 1 / 32768 or about
        // 0.00003, so one bound serves the float file and the two integer ones.
        for (size_t i = 0; i < stereo.size(); ++i) EXPECT_NEAR(b->samples[i], stereo[i], 1e-4) << f.name << " " << i;
    }
}

TEST_F(Host, AnUnreadableSoundFileIsRefusedAndTheTableKeepsItsData) {
    mx::Buffer* b = table("snd", {1, 2, 3});
    std::string why;
    // A failed load must be decided before the table is touched. The last sample is checked as
    // well as the length, since the length alone would not show overwritten data.
    EXPECT_FALSE(mx::rt::buffer_load(b, "/nonexistent/x.wav", &why));
    EXPECT_NE(why.find("cannot read /nonexistent/x.wav"), std::string::npos) << why;
    EXPECT_EQ(b->frames, 3);
    EXPECT_EQ(b->samples[2], 3.f);
}

TEST_F(Host, ASoundFileThatIsNoRegularFileIsRefusedAtOnceAndTheTableKeepsItsData) {
    const motetest::TempDir dir;
    for (const motetest::SpecialFile& f : motetest::special_files(dir.path())) {
        SCOPED_TRACE(f.path);
        const std::string path = f.path.string();
        const std::string reason = std::string("it is ") + f.kind + ", not a sound file";
        mx::Buffer* b = table("snd", {1, 2, 3});
        // Single channels and the mixdown must be refused alike, with the same text, whichever way
        // the channels were going to be read.
        for (int channel : {0, 1, mx::rt::kMixdown}) {
            std::string why;
            EXPECT_FALSE(mx::rt::buffer_load_channel(b, path, channel, &why));
            EXPECT_EQ(why, "cannot read " + path + ": " + reason);
            EXPECT_EQ(b->frames, 3);
            EXPECT_EQ(b->samples[2], 3.f);
        }
        std::string why;
        // The check alone gives the bare reason. Loading puts "cannot read", the path and a colon
        // in front of it.
        EXPECT_FALSE(mx::rt::check_sound_file(path, &why));
        EXPECT_EQ(why, reason);
        clear_console();
        // No why pointer is given this time, so the reason goes to the console behind "error:" and
        // the class name. The console is cleared first so that the line found belongs to this
        // round.
        EXPECT_EQ(mx::rt::create("sfplay~", {a_sym(path.c_str())}), nullptr);
        EXPECT_TRUE(console_has("error: sfplay~: cannot read " + path + ": " + reason)) << ::testing::PrintToString(console());
        // The next round makes a table of the same name, so this one is taken away first.
        mx::rt::destroy(&b->obj);
    }
}

TEST_F(Host, ATableInUseKeepsItsOldMemoryWhenItIsReloaded) {
    mx::Buffer* b = table("snd", std::vector<float>(1000, 0.75f));
    // A player reads through a pointer like this one for the length of a block. With inUse set,
    // buffer_set has to give the table new memory and leave the old in place, so index 999 stays
    // readable although the table now has 1 frame.
    const float* old = b->samples;
    b->inUse = 1;  // as a player holds it during a block
    mx::rt::buffer_set(b, 1, 44100, {0.5f});
    EXPECT_EQ(b->frames, 1);
    EXPECT_EQ(old[999], 0.75f) << "the memory a reader holds is still there";
    b->inUse = 0;
}

TEST_F(Host, ADeletedBufferUnbindsItsNameAndStaysReadableAsInvalid) {
    mx::Buffer* b = table("gone", {1, 2});
    // Destroying takes the table out of the host's books but leaves the struct readable, because a
    // player may still hold the pointer. It finds valid and frames at 0 and so has nothing to
    // read.
    mx::rt::destroy(&b->obj);
    EXPECT_EQ(mx::gensym("gone")->thing, nullptr);
    EXPECT_EQ(b->valid, 0);
    EXPECT_EQ(b->frames, 0);
    EXPECT_EQ(mx::object_classname(b), nullptr);
}

// ---- the plug-ins' exports -------------------------------------------------------

TEST(PluginExports, EveryPluginExportsMainAlone) {
    // Symbols a toolchain may add by itself to a shared library's table.
    const std::set<std::string> toolchain = {"_init", "_fini", "_edata", "_end", "__bss_start"};
    // Counts the plug-ins examined. Without the check at the end, missing or empty directories
    // would let the test pass without having looked at anything.
    int seen = 0;
    for (const char* dir : {MOTE_PLUGIN_DIR, MOTE_TEST_PLUGIN_DIR}) {
        if (!std::filesystem::exists(dir)) continue;
        for (const auto& e : std::filesystem::directory_iterator(dir)) {
            if (e.path().extension() != ".mxe") continue;
            ++seen;
            // Lists the dynamic symbols the library itself defines, which are the ones other
            // modules could bind to. The quotes keep a path with spaces in one piece.
            std::string cmd = "nm -D --defined-only '" + e.path().string() + "'";
            FILE* p = popen(cmd.c_str(), "r");
            ASSERT_NE(p, nullptr);
            char line[1024];
            std::vector<std::string> names;
            while (std::fgets(line, sizeof line, p)) {
                std::string s(line);
                while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
                // nm writes address, type and name separated by spaces, so the name is what
                // follows the last one. A line without a space is taken whole.
                auto sp = s.find_last_of(' ');
                names.push_back(sp == std::string::npos ? s : s.substr(sp + 1));
            }
            // pclose gives the exit status of the command. Checked before the names are, so a
            // failed nm is reported as such and not as a plug-in without main.
            ASSERT_EQ(pclose(p), 0) << cmd;
            EXPECT_EQ(std::count(names.begin(), names.end(), "main"), 1) << e.path();
            for (const auto& n : names) {
                if (n == "main") continue;
                EXPECT_TRUE(toolchain.count(n)) << e.path() << " exports " << n;
            }
        }
    }
    EXPECT_GE(seen, 1);
}

TEST_F(Host, TablesReloadedResizedAndDeletedWhileAPlayerReadsThemOnTheAudioThread) {
    // Under the sanitizers this shows that a player never reads freed memory.
    mx::Buffer* snd = table("snd", motetest::ramp(4096, 0, 1.f / 4096));
    table("win", std::vector<float>(256, 1.f));
    mx::Object* flow = make("mote.flow~", {a_sym("snd"), a_sym("win")});
    mx::rt::send_float(flow, 0, 200);
    probe(flow, 0);
    std::string why;
    // Each change is made while the audio thread may be in a block it was let
    // run, and the next waits until that block is done.
    ASSERT_TRUE(mx::rt::start_paced_audio_thread(0, &why)) << why;
    // At most one block is outstanding: it is allowed, the table is changed at once, and the wait
    // at the end closes the round. The change may land before, during or after the block, and 300
    // rounds give many chances for an overlap.
    for (int i = 0; i < 300; ++i) {
        mx::rt::allow_audio_blocks(uint64_t(i + 1));
        // The factor makes the length jump about between 1 and 8192: 1 at i = 0, 978 at i = 1,
        // 7817 at i = 8, then 602 at i = 9. The player therefore meets tables that have shrunk as
        // well as grown under it.
        mx::rt::buffer_set(snd, 1, 44100, motetest::ramp(1 + (i * 977) % 8192, 0, 0.0001f));
        if (i % 50 == 25) {  // delete the table, then make a new one under the same name
            mx::rt::destroy(&snd->obj);
            // snd must follow the new table, since the next round writes through it. Until then
            // the new table has not been filled, so the player also meets one without data. This
            // branch is taken 6 times, at i = 25, 75 and so on up to 275.
            snd = mx::rt::buffer_new("snd");
            mx::rt::send(flow, 0, "setSound", {a_sym("snd")});
        }
        ASSERT_TRUE(mx::rt::wait_audio_blocks(uint64_t(i + 1)));
    }
    mx::rt::stop_audio_thread();
    EXPECT_EQ(mx::rt::audio_thread_blocks(), 300u);
    // Read after the thread has stopped, so no block can be holding the table. A flag left set
    // would make later reloads treat it as still being read.
    EXPECT_EQ(snd->inUse, 0) << "every block put the flag back";
}
