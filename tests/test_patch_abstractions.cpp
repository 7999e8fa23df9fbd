// Abstractions and clones: each patch that uses them renders the same bytes
// (and prints the same lines) as the same patch written out by hand; `$`
// arguments, `$0` and instance numbers as the format's page gives them;
// mistakes inside abstractions said with their chain of FILE:LINE; patches
// from standard input and with arguments on the command line.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <regex>
#include <string>
#include <vector>

#include "expand.h"
#include "mote_cli.h"

namespace fs = std::filesystem;

namespace {

using mote::Token;
using motetest::Outcome;
using motetest::TempDir;
using motetest::slurp;

// Fixture for the tests that run the mote command as a whole. Patches and abstractions are written
// as files into one scratch folder per test, and results are read back from there, so a file
// written early in a test stays in place for its later renders.
class Abstractions : public motetest::ScratchTest {
protected:
    Outcome mote(const std::vector<std::string>& args, const motetest::RunOptions& o = {}) const {
        return motetest::run_mote(args, o);
    }
    // Renders `name` (already written) to `out`, expecting success; returns the print lines.
    std::vector<std::string> render(const std::string& name, const std::string& out,
                                    const std::vector<std::string>& more = {}) {
        // A patch with no out is rendered for its print lines: asking it for a sound is refused.
        std::vector<std::string> args{"render", path(name).string(), "-q"};
        // Matches a line whose first word is exactly `out`: `out 1 v 0` does, while `object out
        // outlet~` does not, since there the word comes second. The patch's own text is searched,
        // so an `out` inside an abstraction does not count as one of the patch.
        if (std::regex_search(motetest::slurp(path(name)), std::regex(R"((^|\n)\s*out\s)"))) {
            args.push_back("-o");
            args.push_back(path(out).string());
        }
        args.insert(args.end(), more.begin(), more.end());
        Outcome r = mote(args);
        // EXPECT and not ASSERT, because a fatal gtest assertion returns without a value and so
        // cannot stand in a function that returns lines. After a failed render the caller still
        // goes on, with whatever was printed.
        EXPECT_EQ(r.status, 0) << name << ": " << r.err;
        EXPECT_EQ(r.err, "");
        std::vector<std::string> lines;
        // rfind with position 0 can match at the start alone, so it asks whether the line begins
        // with the word; a print line with it further in is kept.
        for (const std::string& l : r.lines())
            if (l.rfind("Kitbag", 0) != 0) lines.push_back(l);  // the list objects' banner
        return lines;
    }
};

// One row of kSame. In a clone the instance number is $1 and the arguments given start at $2:
// `clone 3 voice 440` makes `cycle~ $2` a `cycle~ 440` in the three instances, and `clone 3 step`
// makes `sig~ $1` into `sig~ 0`, `sig~ 1` and `sig~ 2`. The number at the head of a message is cut
// to a whole one, so `at 40 c 0 1.9 -1` stands for `at 40 g1 1 -1`.
struct SameAsWrittenOut {
    const char* name;
    std::map<std::string, std::string> files;  // abstractions beside the patch
    const char* patch;
    const char* writtenOut;
};

// Each case: a patch through abstractions, and what a patcher would write without them.
const SameAsWrittenOut kSame[] = {
    {"an abstraction's $1, inlet~ and outlet~",
     {{"gain.mote", "object in inlet~\nobject g *~ $1\nobject out outlet~\nconnect in 0 g 0\nconnect g 0 out 0\n"}},
     "samplerate 1000\nduration 50\nobject n noise~\nobject v gain 0.25\nconnect n 0 v 0\nout 1 v 0\n",
     "samplerate 1000\nduration 50\nobject n noise~\nobject v *~ 0.25\nconnect n 0 v 0\nout 1 v 0\n"},
    {"nested abstractions, arguments passed on",
     {{"outer.mote", "object i inlet~\nobject a inner $1 $2\nobject o outlet~\nconnect i 0 a 0\nconnect a 0 o 0\n"},
      {"inner.mote", "object i inlet~\nobject m *~ $1\nobject p +~ $2\nobject o outlet~\n"
                     "connect i 0 m 0\nconnect m 0 p 0\nconnect p 0 o 0\n"}},
     "samplerate 1000\nduration 50\nobject n noise~\nobject v outer 0.5 0.125\nconnect n 0 v 0\nout 1 v 0\n",
     "samplerate 1000\nduration 50\nobject n noise~\nobject m *~ 0.5\nobject p +~ 0.125\nconnect n 0 m 0\n"
     "connect m 0 p 0\nout 1 p 0\n"},
    {"a message inlet, and at reaching inside",
     {{"level.mote", "object s sig~ 1\nobject l inlet\nobject g *~ 0\nobject o outlet~\n"
                     "connect s 0 g 0\nconnect l 0 g 1\nconnect g 0 o 0\n"}},
     "samplerate 1000\nduration 50\nobject v level\nout 1 v 0\nat 0 v 0 0.5\nat 20 v/s 0 3\nat 30 v 0 0.25\n",
     "samplerate 1000\nduration 50\nobject s sig~ 1\nobject g *~ 0\nconnect s 0 g 0\nout 1 g 0\n"
     "at 0 g 1 0.5\nat 20 s 0 3\nat 30 g 1 0.25\n"},
    {"a clone: a signal to every instance, its outlet~ summed in instance order",
     {{"voice.mote", "object i inlet~\nobject c cycle~ $2\nobject m *~\nobject o outlet~\n"
                     "connect i 0 m 1\nconnect c 0 m 0\nconnect m 0 o 0\n"}},
     "samplerate 8000\nduration 40\nobject n noise~\nobject c clone 3 voice 440\nconnect n 0 c 0\nout 1 c 0\n",
     "samplerate 8000\nduration 40\nobject n noise~\n"
     "object c0 cycle~ 440\nobject m0 *~\nconnect n 0 m0 1\nconnect c0 0 m0 0\n"
     "object c1 cycle~ 440\nobject m1 *~\nconnect n 0 m1 1\nconnect c1 0 m1 0\n"
     "object c2 cycle~ 440\nobject m2 *~\nconnect n 0 m2 1\nconnect c2 0 m2 0\n"
     "out 1 m0 0\nout 1 m1 0\nout 1 m2 0\n"},
    {"a clone's messages: an instance by its number, or all",
     {{"step.mote", "object s sig~ $1\nobject l inlet\nobject g *~ 1\nobject o outlet~\n"
                    "connect s 0 g 0\nconnect l 0 g 1\nconnect g 0 o 0\n"}},
     "samplerate 1000\nduration 60\nobject c clone 3 step\nobject sum *~ 1\nconnect c 0 sum 0\nout 1 sum 0\n"
     "at 10 c 0 2 0.5\nat 20 c 0 all 3\nat 30 c/1/s 0 7\nat 40 c 0 1.9 -1\n",
     "samplerate 1000\nduration 60\nobject sum *~ 1\n"
     "object s0 sig~ 0\nobject g0 *~ 1\nconnect s0 0 g0 0\nconnect g0 0 sum 0\n"
     "object s1 sig~ 1\nobject g1 *~ 1\nconnect s1 0 g1 0\nconnect g1 0 sum 0\n"
     "object s2 sig~ 2\nobject g2 *~ 1\nconnect s2 0 g2 0\nconnect g2 0 sum 0\n"
     "out 1 sum 0\nat 10 g2 1 0.5\nat 20 g0 1 3\nat 20 g1 1 3\nat 20 g2 1 3\nat 30 s1 0 7\nat 40 g1 1 -1\n"},
    {"a message through a cord to the instance it names; message outlets send from each instance in turn",
     {{"tick.mote", "object l inlet\nobject s spill $1 $2\nobject o outlet\nconnect l 0 s 0\nconnect s 0 o 0\n"}},
     "samplerate 1000\nduration 30\nobject z sig~\nout 1 z 0\nobject pick spill 1 0\nobject c clone 2 tick 5\n"
     "connect pick 0 c 0\nprint c 0\nat 0 pick 0 get 0\nat 10 pick 0 get 1\nat 20 c 0 all bang\n",
     "samplerate 1000\nduration 30\nobject z sig~\nout 1 z 0\nobject s0 spill 0 5\nobject s1 spill 1 5\n"
     "print s0 0\nprint s1 0\nat 0 s1 0 bang\nat 10 s0 0 bang\nat 20 s0 0 bang\nat 20 s1 0 bang\n"},
    {"an abstraction's samplerate, duration and out are its own only on its own",
     {{"alone.mote", "samplerate 8000\nduration 5\nobject s sig~ $1\nobject o outlet~\nconnect s 0 o 0\nout 2 s 0\n"}},
     "samplerate 1000\nduration 20\nobject v alone 0.5\nout 1 v 0\n",
     "samplerate 1000\nduration 20\nobject s sig~ 0.5\nout 1 s 0\n"},
};

// Each row renders twice in the same scratch folder, through.mote and written.mote being
// overwritten from row to row. The comparison is exact, and float sums depend on their order, so
// the written-out patches must list their cords and outs in the order in which the instances are
// summed.
TEST_F(Abstractions, RenderTheSameBytesAsThePatchWrittenOut) {
    for (const SameAsWrittenOut& c : kSame) {
        SCOPED_TRACE(c.name);
        for (const auto& [name, text] : c.files) write(name, text);
        write("through.mote", c.patch);
        write("written.mote", c.writtenOut);
        std::vector<std::string> through = render("through.mote", "through.wav");
        std::vector<std::string> written = render("written.mote", "written.wav");
        const std::string a = slurp(path("through.wav")), b = slurp(path("written.wav"));
        // Two renders without any sound in them could be equal too, so the written-out one must
        // hold more than 44 bytes before the comparison means anything.
        ASSERT_GT(b.size(), 44u);
        // Compared as a bool, so that a failure prints a sentence and not the bytes of two sound
        // files.
        EXPECT_TRUE(a == b) << "the two renders differ";
        // The print lines name the outlet the patch names; their times and messages agree.
        ASSERT_EQ(through.size(), written.size());
        // The two patches name their objects differently, so the ID and outlet are cut out of each
        // line: `0 one 0 int 7` is compared as `0` and ` int 7`. A row that prints nothing has no
        // lines and skips the loop.
        for (size_t i = 0; i < through.size(); ++i) {
            std::istringstream x(through[i]), y(written[i]);
            std::string tx, ty, skip;
            std::getline(x, tx, ' ');
            std::getline(y, ty, ' ');
            // Drops the ID and the outlet number. Reading with >> stops before the next space, so
            // the remainder taken below starts with that space and the time cannot run together
            // with the message.
            x >> skip >> skip;
            y >> skip >> skip;
            std::string rx, ry;
            std::getline(x, rx);
            std::getline(y, ry);
            EXPECT_EQ(tx + rx, ty + ry) << through[i] << " | " << written[i];
        }
    }
}

// The lists of bench/stream.mote, by the name of their spill.
std::map<std::string, std::vector<std::string>> stream_lists() {
    // Keyed by the object's ID: a line `object rate spill 1 2` would give lists["rate"] the words
    // 1 and 2. They stay text, so they go into the written-out patch character for character, with
    // no rounding from a trip through a number.
    std::map<std::string, std::vector<std::string>> lists;
    std::istringstream in(slurp(MOTE_SOURCE_DIR "/bench/stream.mote"));
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string object, id, cls, w;
        // A blank or short line leaves the later strings empty, so it fails the test below and is
        // passed over.
        words >> object >> id >> cls;
        if (object != "object" || cls != "spill") continue;
        while (words >> w) lists[id].push_back(w);
    }
    return lists;
}

// The benchmark's top patch is copied with its times shortened, then the same music is built as
// text with 64 separate streams, from the same lists and the same change times. Both are rendered
// and compared byte for byte. Settings that appear in both, such as the duration and the two
// buffers, have to be changed together.
TEST_F(Abstractions, TheBenchmarkThroughCloneRendersTheSameBytesAsItsStreamsWrittenOut) {
    // Its changes every 75 s come every second here, so that a short render hears them all.
    const std::string bench = slurp(MOTE_SOURCE_DIR "/bench/big-render.mote");
    std::istringstream in(bench);
    std::string top;
    int lines = 0;
    // The shortened times, in file order. The written-out streams take their changes from here, so
    // both patches change at the same moments.
    std::vector<int> changes;
    for (std::string line; std::getline(in, line);) {
        ++lines;
        // Must equal the duration in the text built below, or the two files differ in length.
        if (line.rfind("duration ", 0) == 0) line = "duration 8500";
        // The copy lies in the scratch folder, where a path starting at ../ would lead elsewhere,
        // so that part becomes the source folder. A buffer line without ../ ends the test with
        // std::out_of_range, as replace is then given npos.
        if (line.rfind("buffer ", 0) == 0) line.replace(line.find("../"), 3, MOTE_SOURCE_DIR "/");
        if (line.rfind("at ", 0) == 0) {
            // stoi stops at the space after the time, so the rest of the line does no harm.
            const int ms = std::stoi(line.substr(3));
            // Checked first because the division by 75 is in whole numbers: 75000 gives 1000 and
            // 150000 gives 2000, while a time off this grid could be rounded.
            ASSERT_EQ(ms % 75000, 0) << line;
            changes.push_back(ms / 75);
            // The search starts at 3, past `at `, and so finds the space after the time;
            // everything from that space on is kept: `at 75000 x` becomes `at 1000 x`.
            line = "at " + std::to_string(ms / 75) + line.substr(line.find(' ', 3));
        }
        top += line + "\n";
    }
    // Holds the top patch to a short text: with its 64 streams written out one by one it would be
    // far longer, and this test would no longer go through a clone.
    EXPECT_LT(lines, 30);
    ASSERT_EQ(changes.size(), 7u);
    write("big.mote", top);
    write("stream.mote", slurp(MOTE_SOURCE_DIR "/bench/stream.mote"));

    auto lists = stream_lists();
    // operator[] makes an empty list for a missing name, so a renamed spill fails here on its
    // size. With 64 words in each, the indexes below, i and next, stay in range.
    for (const char* k : {"rate", "begin", "pitch", "place"}) ASSERT_EQ(lists[k].size(), 64u) << k;
    std::string out = "samplerate 44100\nblocksize 64\nduration 8500\n";
    out += "buffer voice " MOTE_SOURCE_DIR "/examples/sounds/voice.wav\n";
    out += "buffer hann " MOTE_SOURCE_DIR "/examples/sounds/hann512.wav\n";
    out += "object gainL *~ 0.125\nobject gainR *~ 0.125\nout 1 gainL 0\nout 2 gainR 0\n";
    // The streams are written in the order 0 to 63, which is also the order of their cords into
    // gainL and gainR. A clone sums its instances in that order, and adding floats in another
    // could change the last bits.
    for (int i = 0; i < 64; ++i) {
        const std::string g = "g" + std::to_string(i), p = "p" + std::to_string(i);
        out += "object " + g + " mote.flow~ voice hann\nobject " + p + " arcbal~ " + lists["place"][size_t(i)] + "\n";
        out += "connect " + g + " 0 " + p + " 0\nconnect " + p + " 0 gainL 0\nconnect " + p + " 1 gainR 0\n";
        // Inlets 0, 1 and 2 of the stream get its rate, begin and pitch at time 0; the changes
        // further down touch 1 and 2, so the rate stays as set here.
        out += "at 0 " + g + " 0 " + lists["rate"][size_t(i)] + "\nat 0 " + g + " 1 " + lists["begin"][size_t(i)] +
               "\nat 0 " + g + " 2 " + lists["pitch"][size_t(i)] + "\n";
        // Each change moves the stream on to the next one's begin and pitch (the last to the first's).
        for (size_t k = 0; k < changes.size(); ++k) {
            // At change k stream i takes entry i + k + 1, round the end of the list: stream 5 at
            // the first change takes entry 6, and stream 63 takes entry 0.
            const size_t next = (size_t(i) + k + 1) % 64;
            out += "at " + std::to_string(changes[k]) + " " + g + " 1 " + lists["begin"][next] + "\n";
            out += "at " + std::to_string(changes[k]) + " " + g + " 2 " + lists["pitch"][next] + "\n";
        }
    }
    write("written.mote", out);
    render("big.mote", "big.wav");
    render("written.mote", "written.wav");
    const std::string a = slurp(path("big.wav")), b = slurp(path("written.wav"));
    // Lengths first, so that a difference in duration or channels is told apart from a difference
    // in the samples.
    ASSERT_EQ(a.size(), b.size());
    EXPECT_TRUE(a == b) << "the clone and the written-out streams differ";
}

// One row of kRefusals: `patch` is written as p.mote, with `files` beside it under their own
// names.
struct Refusal {
    const char* name;
    std::map<std::string, std::string> files;
    const char* patch;
    const char* said;  // the whole first line on standard error
};

// The chains read from the outside in, ending at the line with the mistake. Counts of arguments
// include the instance number: `clone 2 v 5` gives v.mote two, the number as $1 and 5 as $2, so $3
// is the first not given. A chain does not say which instance it is about, which is why the table
// made twice shows the same chain on both sides.
const Refusal kRefusals[] = {
    {"a patch that includes itself", {{"a.mote", "object x b\n"}, {"b.mote", "object y a\n"}},
     "object v a\n", "p.mote:1 > a.mote:1 > b.mote:1: a.mote includes itself: a.mote > b.mote > a.mote"},
    {"a missing abstraction file", {}, "object v parts/missing.mote\n",
     "p.mote:1: cannot read the abstraction parts/missing.mote"},
    {"a $ index past the arguments", {{"v.mote", "object s sig~ $1\nobject t sig~ $2\n"}}, "object v v 1\n",
     "p.mote:1 > v.mote:2: $2 is not given: v.mote has 1 argument"},
    // An instance's `$`s are put in line after line, wherever they are: the first one past the arguments is said.
    {"a $ past the arguments in a message of a clone's instance", {{"v.mote", "object s sig~\nat 0 s 0 $3\n"}},
     "object c clone 2 v 5\n", "p.mote:1 > v.mote:2: $3 is not given: v.mote has 2 arguments"},
    {"a $ past the arguments in an object's arguments before one in a message",
     {{"v.mote", "object s sig~\nobject t sig~ $4\nat 0 s 0 $5\n"}}, "object c clone 2 v\n",
     "p.mote:1 > v.mote:2: $4 is not given: v.mote has 1 argument"},
    {"a $ past the arguments in a message before one in an object's arguments",
     {{"v.mote", "object s sig~\nat 0 s 0 $5\nobject t sig~ $4\n"}}, "object c clone 2 v\n",
     "p.mote:1 > v.mote:2: $5 is not given: v.mote has 1 argument"},
    {"a $ past the arguments before a line that does not parse", {{"v.mote", "object s sig~ $4\nconnect a 0\n"}},
     "object c clone 2 v\n", "p.mote:1 > v.mote:1: $4 is not given: v.mote has 1 argument"},
    {"a $ past the arguments in an ID", {{"v.mote", "object s sig~\nat 0 $2 0 1\n"}}, "object c clone 2 v\n",
     "p.mote:1 > v.mote:2: $2 is not given: v.mote has 1 argument"},
    {"a $ argument in the top patch without arguments", {}, "object s sig~ $1\n",
     "p.mote:1: $1 is not given: the patch has no arguments"},
    {"a parse error inside a clone's abstraction", {{"v.mote", "\n\nconnect a 0\n"}}, "duration 5\nobject c clone 2 v\n",
     "p.mote:2 > v.mote:3: wrong number of tokens, expected: connect ID OUTLET ID INLET"},
    {"a lexing error inside an abstraction", {{"v.mote", "object s sig~ \"open\n"}}, "object v v\n",
     "p.mote:1 > v.mote:1: missing closing quote"},
    {"an inlet the abstraction lacks", {{"v.mote", "object i inlet\n"}}, "object s sig~\nobject v v\nconnect s 0 v 1\n",
     "p.mote:3: v has no inlet 1; it has 1 inlet"},
    {"an outlet the clone lacks", {{"v.mote", "object s sig~\n"}}, "object c clone 2 v\nout 1 c 0\n",
     "p.mote:2: c has no outlet 0; it has no outlets"},
    {"a message to a clone without its instance", {{"v.mote", "object i inlet\n"}}, "object c clone 2 v\nat 0 c 0 bang\n",
     "p.mote:2: a message to the clone c begins with an instance number (from 0) or all"},
    {"an instance the clone lacks", {{"v.mote", "object i inlet\n"}}, "object c clone 2 v\nat 0 c 0 2 bang\n",
     "p.mote:2: c has no instance 2; it has 2, from 0"},
    {"an inner object the instance lacks", {{"v.mote", "object s sig~\n"}}, "object c clone 2 v\nat 0 c/1/t 0 1\n",
     "p.mote:2: no object c/1/t"},
    {"a clone of a class", {}, "object c clone 2 sig~\n", "p.mote:1: clone makes instances of an abstraction, and sig~ is a class"},
    {"a clone of no abstraction", {}, "object c clone 2 nothing\n",
     "p.mote:1: no abstraction nothing (looked for nothing.mote)"},
    {"a clone of no instances", {{"v.mote", ""}}, "object c clone 0 v\n", "p.mote:1: a clone has from 1 to 65536 instances"},
    {"an ID with a slash", {}, "object a/b sig~\n",
     "p.mote:1: an ID cannot hold a /: it is how objects inside abstractions are named"},
    {"a table two instances make", {{"v.mote", "buffer w window hann 8\n"}}, "object c clone 2 v\n",
     "p.mote:1 > v.mote:1: buffer w is already made at p.mote:1 > v.mote:1"},
    {"a build error inside an abstraction", {{"v.mote", "object s sig~\nobject t sig~\nconnect s 0 t 0\n"}},
     "object v v\n", "p.mote:1 > v.mote:3: inlet 0 of v/t takes no signal"},
};

TEST_F(Abstractions, MistakesAreSaidWithTheirChainOfFileAndLine) {
    for (const Refusal& c : kRefusals) {
        SCOPED_TRACE(c.name);
        // A fresh folder for each row, since many rows reuse the name v.mote with other contents
        // and some depend on a file not being there.
        TempDir each("mote_refusal");
        for (const auto& [name, text] : c.files) each.write(name, text);
        each.write("p.mote", c.patch);
        motetest::RunOptions o;
        // Run inside the folder with a bare file name, so that the messages say `p.mote:1` and not
        // the path of a temporary folder.
        o.cwd = each.path();
        Outcome r = mote({"render", "p.mote"}, o);
        EXPECT_EQ(r.status, 1);
        // With no newline in the text find gives npos, and substr then takes all of it. Further
        // lines on standard error are not checked.
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.said);
        EXPECT_FALSE(fs::exists(each.path() / "p.wav"));
    }
}

// One abstraction file reached through a link in another folder finds its
// sound files from that folder, for each instance, however often it is read.
TEST_F(Abstractions, AFileReachedThroughALinkFindsItsSoundsFromTheLinksFolder) {
    fs::create_directories(path("real"));
    fs::create_directories(path("link"));
    // The table is filled by an `at` message, which the objects a and b can both send. With a
    // plain `buffer` line the second would be refused as already made, as in kRefusals.
    write("real/v.mote", "at 0 buffer t s.wav\n");
    fs::copy_file(MOTE_SOURCE_DIR "/examples/sounds/voice.wav", path("real/s.wav"));
    // A relative link is resolved from the folder that holds it, hence the ../ to get from link to
    // real.
    fs::create_symlink("../real/v.mote", path("link/v.mote"));
    write("p.mote", "duration 10\nobject a real/v.mote\nobject b link/v.mote\nobject s sig~ 0\nout 1 s 0\n");
    motetest::RunOptions o;
    o.cwd = dir_;
    Outcome r = mote({"render", "p.mote", "-q", "-o", "out.wav"}, o);
    EXPECT_EQ(r.status, 1);
    // If the link were followed before the folder is taken, b would read real/s.wav and the render
    // would succeed; the message naming link/s.wav shows that it is not.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')),
              "p.mote:3 > link/v.mote:1: cannot read sound file link/s.wav: No such file or directory");
    // With the sound beside the link too, both read.
    fs::copy_file(MOTE_SOURCE_DIR "/examples/sounds/voice.wav", path("link/s.wav"));
    EXPECT_EQ(mote({"render", "p.mote", "-q", "-o", "out.wav"}, o).status, 0);
}

TEST_F(Abstractions, InstanceNumbersAndDollarZero) {
    // Each instance's $1 is its number from 0; $0 differs from instance to instance.
    write("n.mote", "object s spill $1 $0-x $2\nobject o outlet\nconnect s 0 o 0\nat 0 s 0 get 0\nat 0 s 0 get 1\n");
    // Three instances of the clone and one plain abstraction, printing two lines each, make the
    // eight lines expected. With no out in the patch, render asks for no sound file.
    write("p.mote", "duration 1\nobject c clone 3 n extra\nprint c 0\nobject one n 7 also\nprint one 0\n");
    std::vector<std::string> lines = render("p.mote", "out.wav");
    ASSERT_EQ(lines.size(), 8u);
    std::vector<std::string> zeros;
    for (int i = 0; i < 3; ++i) {
        // The lines come instance by instance: 2i holds the answer to `get 0`, the number, and 2i
        // + 1 the answer to `get 1`, the symbol with $0 in it.
        EXPECT_EQ(lines[size_t(2 * i)], "0 c 0 int " + std::to_string(i));
        const std::string z = lines[size_t(2 * i + 1)];
        ASSERT_EQ(z.rfind("0 c 0 ", 0), 0u) << z;
        // Cuts the six characters of `0 c 0 `, which leaves the symbol itself, such as `1001-x`.
        zeros.push_back(z.substr(6));
    }
    EXPECT_EQ(lines[6], "0 one 0 int 7");
    // Eight characters here, as `one` is two longer than `c`. The plain abstraction's $0 joins the
    // list, so it must differ from those of the clone's instances too.
    zeros.push_back(lines[7].substr(8));
    for (size_t i = 0; i < zeros.size(); ++i) {
        ASSERT_EQ(zeros[i].substr(zeros[i].size() - 2), "-x") << zeros[i];
        // stoi reads up to the `-`, so `1001-x` counts as 1001.
        EXPECT_GE(std::stoi(zeros[i]), 1000) << zeros[i];
        for (size_t j = 0; j < i; ++j) EXPECT_NE(zeros[i], zeros[j]);
    }
}

TEST_F(Abstractions, APatchFromStandardInputWithArgumentsFromTheCommandLine) {
    // Its files are found from the current folder.
    fs::create_directory(path("here"));
    // level.mote goes into this folder and the patch into the one above it. The render can
    // therefore find level.mote through the current folder, but not by looking beside the file
    // that feeds standard input.
    const fs::path folder = path("here");
    // The unnamed stream is closed at the end of the statement, so the file is complete before the
    // command runs.
    std::ofstream(folder / "level.mote") << "object s sig~ $1\nobject o outlet~\nconnect s 0 o 0\n";
    const fs::path patch = write("in.mote", "samplerate 1000\nduration 10\nobject v level $1\nobject w level $2\n"
                                            "out 1 v 0\nout 2 w 0\n");
    motetest::RunOptions o;
    o.cwd = folder;
    o.input = patch;
    // `-` stands for standard input, and the two numbers become $1 and $2 of the patch. The second
    // starts with a minus sign and must still be taken as an argument, not as an option. The
    // output path is a full one because the command runs in another folder.
    Outcome r = mote({"render", "-", "0.5", "-0.25", "-o", path("out.wav").string(), "-q"}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    motetest::Sound w = motetest::read_sound(path("out.wav"));
    ASSERT_TRUE(w.ok);
    // 10 ms at 1000 samples a second.
    ASSERT_EQ(w.frames, 10);
    // Both values are exact in binary, so the last frame can be compared for equality; `out 1` is
    // channel 0 and `out 2` channel 1.
    EXPECT_EQ(w.at(9, 0), 0.5f);
    EXPECT_EQ(w.at(9, 1), -0.25f);

    // A mistake in it is said as <stdin>:LINE.
    const fs::path bad = write("bad.mote", "duration 5\nobject v level\n");
    o.input = bad;
    r = mote({"render", "-", "-o", path("bad.wav").string()}, o);
    EXPECT_EQ(r.status, 1);
    // The whole of standard error is compared here, so the message must be its one line.
    // level.mote is found from the current folder again, and v gives it no argument for its $1.
    EXPECT_EQ(r.err, "<stdin>:2 > level.mote:1: $1 is not given: level.mote has no arguments\n");
}

// ---- the expand step on its own -------------------------------------------------------------

struct Substitution {
    // The text put in the patch as the object's one argument; `kind` and `text` are what the token
    // read from it must have.
    const char* written;
    Token::Kind kind;
    const char* text;
};

TEST(ExpandStep, DollarArgumentsAreReplacedAsThePageSays) {
    // The first argument is a number with all its fields filled in by hand, as no lexer has run
    // over it. The second sets its text alone, and the `$2` row relies on a token's default kind
    // being Symbol.
    std::vector<Token> args(2);
    args[0].kind = Token::Kind::Int;
    args[0].i = 3;
    args[0].d = 3;
    args[0].text = "3";
    args[1].text = "name";
    const Substitution cases[] = {
        {"$1", Token::Kind::Int, "3"},         // the argument as it is: a number stays one
        {"$2", Token::Kind::Symbol, "name"},
        {"x$1", Token::Kind::Symbol, "x3"},    // within a longer token, its text
        {"$1$2", Token::Kind::Symbol, "3name"},
        {"$0", Token::Kind::Int, "1000"},      // the top patch's $0
        {"$0-tab", Token::Kind::Symbol, "1000-tab"},
        {"\"$1\"", Token::Kind::Symbol, "$1"}, // quoted: as written
        {"$", Token::Kind::Symbol, "$"},
        {"$x", Token::Kind::Symbol, "$x"},
    };
    for (const Substitution& c : cases) {
        SCOPED_TRACE(c.written);
        // Made anew for each row, so the top patch's $0 starts at 1000 every time.
        mote::PatchSource source;
        source.label = "p.mote";
        source.args = args;
        // Says yes to any name, so `thing` passes as a class and no abstraction file is looked
        // for.
        source.isClass = [](const std::string&) { return true; };
        std::istringstream in(std::string("object a thing ") + c.written + "\n");
        mote::Patch p;
        auto e = mote::read_patch(in, source, p);
        // read_patch gives back an error that tests false on success; its text is shown if there
        // is one.
        ASSERT_FALSE(e) << e->what;
        ASSERT_EQ(p.objects.size(), 1u);
        // One argument in, one out: `$1$2` must join into a single token and not become two.
        ASSERT_EQ(p.objects[0].args.size(), 1u);
        EXPECT_EQ(p.objects[0].args[0].kind, c.kind);
        EXPECT_EQ(p.objects[0].args[0].text, c.text);
        // Made of the source's label and the line number, the same form that begins the chains in
        // the refusals above.
        EXPECT_EQ(p.objects[0].where, "p.mote:1");
    }
}

}  // namespace
