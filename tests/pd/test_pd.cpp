// The externals in the real Pure Data: each patch of tests/pd runs in
// `pd -nogui -noaudio -batch` and is compared with `mote render` of its twin
// (NAME.pd beside NAME.mote): sound sample for sample, print lines in order;
// and Pd must print no error. The patches run at 32 kHz, where a block of 64
// lasts 2 ms: each Pd message comes 1 ms after its time in the mote patch, in
// the middle of the block before which both hosts deliver it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mote_cli.h"

namespace fs = std::filesystem;
using motetest::Outcome;
using motetest::Sound;

namespace {

const fs::path kPatches = MOTE_PD_TEST_DIR;

// `timeout` only guards against a patch that never quits; no test counts on speed.
Outcome run_pd(const fs::path& patch, const fs::path& out, bool batch = true) {
    std::vector<std::string> args = {"300", MOTE_PD_EXECUTABLE, "-nogui", "-noaudio", "-r", "32000"};
    if (batch) args.push_back("-batch");
    for (const char* a : {"-path", MOTE_PD_DIR, "-open"}) args.emplace_back(a);
    args.push_back(patch.string());
    args.push_back("-send");
    args.push_back("out symbol " + out.string());
    return motetest::run_program("timeout", args);
}

// A patch that quits by itself, in pd -batch at 32 kHz, with `more` before -open.
Outcome run_pd_batch(const fs::path& patch, const std::string& dir = MOTE_PD_DIR, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"60", MOTE_PD_EXECUTABLE, "-nogui", "-noaudio", "-batch", "-r", "32000", "-path", dir};
    args.insert(args.end(), more.begin(), more.end());
    args.push_back("-open");
    args.push_back(patch.string());
    return motetest::run_program("timeout", args);
}

// A patch that quits Pd `ms` milliseconds of logical time after it opens.
std::string quit_after(int ms) {
    return "#N canvas 0 0 300 200 12;\n#X obj 10 10 loadbang;\n#X obj 10 40 delay " + std::to_string(ms) +
           ";\n#X msg 10 70 \\; pd quit;\n#X connect 0 0 1 0;\n#X connect 1 0 2 0;\n";
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
}

// Pd writes errors as "error: ..." and a failed creation at levels 0 and 1.
std::vector<std::string> pd_errors(const std::string& err) {
    std::vector<std::string> v;
    static const std::regex kError(R"(^(error: |verbose\([01]\): ))");
    for (const auto& l : lines_of(err))
        if (std::regex_search(l, kError)) v.push_back(l);
    return v;
}

// One printed message: where it left (object and outlet) and its atoms
// without the selector that only one host writes ("int", "float", "list").
struct Printed {
    std::string from;
    std::vector<std::string> atoms;
};

std::vector<std::string> words(const std::string& s) {
    std::vector<std::string> v;
    std::istringstream in(s);
    for (std::string w; in >> w;) v.push_back(w);
    return v;
}

Printed printed(std::string from, const std::string& message) {
    std::vector<std::string> atoms = words(message);
    if (!atoms.empty() && (atoms[0] == "int" || atoms[0] == "float" || atoms[0] == "list")) atoms.erase(atoms.begin());
    return Printed{std::move(from), std::move(atoms)};
}

// Pd's [print ID.OUTLET] lines: "ID.OUTLET: message".
std::vector<Printed> pd_prints(const std::string& err) {
    std::vector<Printed> v;
    static const std::regex kLine(R"(^([A-Za-z]\w*)\.(\d+): (.*)$)");
    std::smatch m;
    for (const auto& l : lines_of(err))
        if (std::regex_match(l, m, kLine)) v.push_back(printed(m[1].str() + " " + m[2].str(), m[3]));
    return v;
}

// mote's print lines: "TIME ID OUTLET message".
std::vector<Printed> mote_prints(const std::string& out) {
    std::vector<Printed> v;
    static const std::regex kLine(R"(^[0-9.]+ (\S+) (\d+) (.*)$)");
    std::smatch m;
    for (const auto& l : lines_of(out))
        if (std::regex_match(l, m, kLine)) v.push_back(printed(m[1].str() + " " + m[2].str(), m[3]));
    return v;
}

// Pd prints numbers with six significant digits, mote in full.
bool same_atom(const std::string& a, const std::string& b) {
    if (a == b) return true;
    char *ea = nullptr, *eb = nullptr;
    const double x = std::strtod(a.c_str(), &ea), y = std::strtod(b.c_str(), &eb);
    if (*ea || *eb || a.empty() || b.empty()) return false;
    return std::fabs(x - y) <= 5e-6 * std::max(std::fabs(x), std::fabs(y));
}

void expect_same_prints(const std::vector<Printed>& pd, const std::vector<Printed>& mote) {
    ASSERT_EQ(pd.size(), mote.size()) << "print lines";
    for (size_t i = 0; i < pd.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "print line " << i << " from " << mote[i].from);
        EXPECT_EQ(pd[i].from, mote[i].from);
        ASSERT_EQ(pd[i].atoms.size(), mote[i].atoms.size());
        for (size_t k = 0; k < pd[i].atoms.size(); ++k)
            EXPECT_TRUE(same_atom(pd[i].atoms[k], mote[i].atoms[k])) << pd[i].atoms[k] << " vs " << mote[i].atoms[k];
    }
}

// Every channel of the mote render against the same channel recorded in Pd.
void expect_same_sound(const Sound& pd, const Sound& mote) {
    ASSERT_TRUE(pd.ok && mote.ok);
    ASSERT_GE(pd.channels, mote.channels);
    ASSERT_EQ(pd.frames, mote.frames);
    for (int c = 0; c < mote.channels; ++c) {
        int64_t differ = 0, first = -1;
        for (int64_t k = 0; k < mote.frames; ++k)
            if (pd.at(k, c) != mote.at(k, c)) {
                if (first < 0) first = k;
                ++differ;
            }
        EXPECT_EQ(differ, 0) << "channel " << c + 1 << ": first difference at frame " << first << ": Pd "
                             << (first >= 0 ? pd.at(first, c) : 0.f) << ", mote " << (first >= 0 ? mote.at(first, c) : 0.f);
        EXPECT_GT(mote.peak(), 0.0f) << "a silent render proves nothing";
    }
}

struct Twin {
    const char* name;
    bool sound;   // the mote patch has `out` channels
    bool prints;  // and print lines
};

// The hosts give the objects the same inputs, so the renders agree sample
// for sample and message for message.
const Twin kTwins[] = {
    {"flow", true, false},    // mote.flow~ with and without interpolation, numbers at its right inlets
    {"strike", true, true},   // mote.strike~ from metro bangs; overflow bangs (deferred) printed
    {"gate", true, true},     // mote.gate~ from clickfan~ pulses; its reports printed
    {"sweep", true, false},   // mote.sweep~ timed by rampfan~
    {"arcbal", true, false},  // arcbal~ with a position signal and with a number
    {"lists", false, true},   // spill, Kgather, Kstash with print
    {"buses", true, true},    // throw~/catch~ summing, with set; send/receive, one to many, named by an inlet
    {"denormal", true, false},  // mote.sweep~'s values too small for a normal float leave it as 0 in both
    {"firstnumber", true, false},  // a first 0 at right signal inlets: arcbal~, clickfan~, flow~, sweep~
    {"leftfloat", true, false},    // numbers at a signal-only left inlet, refused and never played
    {"chain", true, false},  // players in a block~ subpatch, with a cord into one inlet, across a recompile
};

class PdTwin : public motetest::ScratchTest, public testing::WithParamInterface<Twin> {};

TEST_P(PdTwin, RendersAsMoteDoesAndPrintsNoError) {
    const Twin& t = GetParam();
    const fs::path pdPatch = kPatches / (std::string(t.name) + ".pd");
    const fs::path motePatch = kPatches / (std::string(t.name) + ".mote");
    // A patch without sound asks for no output.
    std::vector<std::string> args{"render", "-q", motePatch.string()};
    if (t.sound) args.insert(args.end(), {"-o", path("mote.wav").string()});
    const Outcome m = motetest::run_mote(args);
    ASSERT_EQ(m.status, 0) << m.err;
    const Outcome p = run_pd(pdPatch, path("pd.wav"));
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(pd_errors(p.err), std::vector<std::string>{}) << p.err;
    if (t.sound) expect_same_sound(motetest::read_sound(path("pd.wav")), motetest::read_sound(path("mote.wav")));
    if (t.prints) {
        const auto pd = pd_prints(p.err);
        EXPECT_FALSE(pd.empty());
        expect_same_prints(pd, mote_prints(m.out));
    }
}

INSTANTIATE_TEST_SUITE_P(Pd, PdTwin, testing::ValuesIn(kTwins),
                         [](const testing::TestParamInfo<Twin>& i) { return std::string(i.param.name); });

// Pd 0.53 runs its DSP with results too small for a normal float flushed
// to zero, as the stand-in runs its chain, so the adapter adds no flush of
// its own: mote.sweep~'s grain values of about 1e-39 (denormal.pd, channel 1,
// scaled by 1e30) leave it as 0, while the same path at a phase 100 times
// larger sounds (channel 2). Unflushed, channel 1 would hold channel 2 / 100.
using PdDenormals = motetest::ScratchTest;

TEST_F(PdDenormals, GrainValuesTooSmallForANormalFloatLeaveAPlayerAsZero) {
    const Outcome p = run_pd(kPatches / "denormal.pd", path("pd.wav"));
    ASSERT_EQ(p.status, 0) << p.err;
    const Sound s = motetest::read_sound(path("pd.wav"));
    ASSERT_TRUE(s.ok);
    ASSERT_GE(s.channels, 3);
    float louder = 0;
    for (int64_t k = 0; k < s.frames; ++k) {
        ASSERT_EQ(s.at(k, 0), 0.f) << "frame " << k;
        louder = std::max(louder, std::fabs(s.at(k, 1)));
        for (int c = 0; c < s.channels; ++c) ASSERT_NE(std::fpclassify(s.at(k, c)), FP_SUBNORMAL) << "frame " << k;
    }
    EXPECT_GT(louder, 0.f) << "the louder path sounds";
    // So every value of the quiet path, unscaled, would be a denormal.
    EXPECT_LT(double(louder) / 1e30 / 100, double(std::numeric_limits<float>::min()));
}

// Pd's real scheduler, not -batch: the metro's bangs come on Pd's clock in
// real time, on no audio device; the render is still the mote one.
using PdRealTime = motetest::ScratchTest;

TEST_F(PdRealTime, RendersAsMoteDoesWithMetroBangsOnPdsClock) {
    const Outcome m = motetest::run_mote(
        {"render", "-q", (kPatches / "strike.mote").string(), "-o", path("mote.wav").string()});
    ASSERT_EQ(m.status, 0) << m.err;
    const Outcome p = run_pd(kPatches / "strike.pd", path("pd.wav"), false);
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(pd_errors(p.err), std::vector<std::string>{}) << p.err;
    expect_same_sound(motetest::read_sound(path("pd.wav")), motetest::read_sound(path("mote.wav")));
    expect_same_prints(pd_prints(p.err), mote_prints(m.out));
}


// An array changed while the player reads it, and the player following it:
// - resized, deleted with its subpatch and made again (tables.pd): silent
//   while it is gone; Pd's recompile without the array is the one line it prints;
// - renamed away while another array is renamed to its name, which Pd does
//   without a recompile, and that array then resized (renamed.pd): the player
//   reads the array that bears the name, and after its resize the resized one,
//   not the words the resize freed (0.75 there).
TEST_F(PdRealTime, APlayerFollowsItsArrayThroughResizeDeleteRenameAndRemake) {
    struct Span {
        int64_t from, to;
        float peak;  // the array's constant: the window peaks at 1
    };
    const struct {
        const char* patch;
        std::vector<std::string> errors;
        std::vector<Span> spans;  // 32 frames a millisecond; each leaves out the block of its change
    } cases[] = {
        {"tables.pd",
         {"error: mote.flow~: no buffer~ * snd * found"},
         {{0, 16000, 0.5f}, {16064, 32000, 0.25f}, {32064, 48000, 0.0f}, {48064, 64000, 0.75f}}},
        {"renamed.pd", {}, {{0, 16000, 0.5f}, {16064, 32000, 0.75f}, {32064, 64000, 0.25f}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.patch);
        const fs::path wav = path(std::string(c.patch) + ".wav");
        const Outcome p = run_pd(kPatches / c.patch, wav);
        ASSERT_EQ(p.status, 0) << p.err;
        EXPECT_EQ(pd_errors(p.err), c.errors) << p.err;
        const Sound s = motetest::read_sound(wav);
        ASSERT_TRUE(s.ok);
        ASSERT_EQ(s.frames, 64000);
        for (const Span& span : c.spans) {
            SCOPED_TRACE(testing::Message() << "frames " << span.from << " to " << span.to);
            float peak = 0.0f;
            for (int64_t k = span.from; k < span.to; ++k) peak = std::max(peak, std::fabs(s.at(k, 0)));
            EXPECT_NEAR(peak, span.peak, 1e-3f);
        }
    }
}

// What Pd's window shows for the messages a Pd user sends: each object's
// banner and getinfo lines, its complaints (errors as Pd's "error: " lines),
// and a Pd number that reaches an int-only inlet or argument as an int.
struct Said {
    const char* object;   // the box, with its arguments
    const char* message;  // sent to its left inlet at load
    const char* line;     // a line Pd must print
};
const Said kSaid[] = {
    {"mote.flow~ voice hann", "getinfo", "mote.flow~ object by Tamberlin"},
    {"mote.strike~ voice hann", "getinfo", "mote.strike~ object by Tamberlin"},
    {"mote.gate~ voice hann", "getinfo", "mote.gate~ object by Tamberlin"},
    {"mote.sweep~ voice hann", "getinfo", "mote.sweep~ object by Tamberlin"},
    {"rampfan~ 3", "getinfo", "rampfan~ object by Tamberlin"},
    {"clickfan~ 2", "getinfo", "clickfan~ object by Tamberlin"},
    {"arcbal~", "getinfo", "arcbal~ object by Tamberlin"},
    {"spill", "bang", "Kitbag list objects: spill, Kgather, Kstash (loaded first: spill)"},
    {"Kgather", "bang", "Kitbag list objects: spill, Kgather, Kstash (loaded first: spill)"},
    {"Kstash", "bang", "Kitbag list objects: spill, Kgather, Kstash (loaded first: spill)"},
    {"mote.flow~ voice hann", "reverse 2", "error: mote.flow~: reverse was not understood"},
    {"mote.flow~ voice hann", "sndInterp 3", "error: mote.flow~: sndInterp message was not understood"},
    {"mote.strike~ voice hann", "setSound nosuch", "error: mote.strike~: no buffer~ * nosuch * found"},
    {"mote.gate~ voice hann", "setWin nosuch", "error: mote.gate~: no buffer~ > nosuch < found"},
    {"mote.sweep~ voice hann", "bogus 1", "error: mote.sweep~: no method for \"bogus\""},
    {"arcbal~", "0.5", "arcbal~: left inlet does not accept floats"},
    {"mote.sweep~ voice hann", "0.5", "mote.sweep~: left inlet does not accept floats"},
    {"clickfan~ 2", "0.01", "clickfan~: pulse interval must be greater than 0.062500"},
    {"Kgather", "foo", "error: Kgather: no method for \"foo\""},
    {"mote.flow~", "getinfo", "error: mote.flow~: creation argument 1 must be a symbol"},
};

TEST_F(PdRealTime, PrintsWhatEachObjectSaysAndNoOtherError) {
    std::ostringstream patch;
    patch << "#N canvas 0 0 800 600 12;\n#X obj 10 10 loadbang;\n";
    int n = 1;
    for (const Said& s : kSaid) {
        patch << "#X obj 10 " << 40 * n << " " << s.object << ";\n#X msg 300 " << 40 * n << " " << s.message << ";\n";
        n += 2;
    }
    patch << "#X msg 10 20 \\; pd quit;\n";
    for (int k = 0; k < int(std::size(kSaid)); ++k)
        patch << "#X connect 0 0 " << 2 + 2 * k << " 0;\n#X connect " << 2 + 2 * k << " 0 " << 1 + 2 * k << " 0;\n";
    patch << "#X connect 0 0 " << 1 + 2 * int(std::size(kSaid)) << " 0;\n";  // quit last: Pd serves the newest cord first
    const fs::path file = write("said.pd", patch.str());
    const Outcome p = run_pd_batch(file);
    ASSERT_EQ(p.status, 0) << p.err;
    const std::vector<std::string> lines = lines_of(p.err);
    size_t expectedErrors = 0;
    for (const Said& s : kSaid) {
        SCOPED_TRACE(testing::Message() << "[" << s.object << "] <- " << s.message);
        EXPECT_NE(std::find(lines.begin(), lines.end(), s.line), lines.end()) << p.err;
        if (std::string(s.line).starts_with("error: ")) ++expectedErrors;
    }
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string(kSaid[7].line)), 1) << "the banner comes once";
    // The box without arguments is also not created, which Pd says at level 1.
    EXPECT_EQ(pd_errors(p.err).size(), expectedErrors + 2) << p.err;
}

// Each class's help patch, from the folder Pd loads the externals from,
// opens and plays half a second with the audio on without an error.
class PdHelp : public motetest::ScratchTest, public testing::WithParamInterface<const char*> {};

TEST_P(PdHelp, OpensAndPlaysWithoutAnError) {
    const fs::path help = fs::path(MOTE_PD_DIR) / (std::string(GetParam()) + "-help.pd");
    ASSERT_TRUE(fs::exists(help)) << help;
    const fs::path quit = write("quit.pd", quit_after(500));
    const Outcome p = run_pd_batch(quit, MOTE_PD_DIR, {"-open", help.string(), "-send", "pd dsp 1"});
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(pd_errors(p.err), std::vector<std::string>{}) << p.err;
}

INSTANTIATE_TEST_SUITE_P(Pd, PdHelp,
                         testing::Values("mote.flow~", "mote.strike~", "mote.sweep~", "mote.gate~", "rampfan~",
                                         "clickfan~", "arcbal~", "spill", "Kgather", "Kstash"),
                         [](const testing::TestParamInfo<const char*>& i) {
                             std::string n;
                             for (const char* c = i.param; *c; ++c)
                                 if (std::isalnum(static_cast<unsigned char>(*c))) n += *c;
                             return n;
                         });

// `cmake --install` puts the externals, libmote-pd.so, the help patches and
// their sounds in one folder under the prefix, where Pd (Debian's puts
// <prefix>/lib/pd/extra on its path) loads them with nothing else around.
TEST_F(PdRealTime, AnInstalledCopyLoadsFromItsOwnFolder) {
    const fs::path prefix = path("prefix");
    const Outcome install = motetest::run_program(MOTE_CMAKE_COMMAND, {"--install", MOTE_BINARY_DIR, "--prefix", prefix.string()});
    ASSERT_EQ(install.status, 0) << install.out << install.err;
    const fs::path dir = prefix / MOTE_PD_INSTALL_DIR;
    std::vector<std::string> want = {"libmote-pd.so", "voice.wav", "hann512.wav", "pulses.wav"};
    for (const char* c : {"mote.flow~", "mote.strike~", "mote.sweep~", "mote.gate~", "rampfan~", "clickfan~", "arcbal~",
                          "spill", "Kgather", "Kstash"}) {
        want.push_back(std::string(c) + ".pd_linux");
        want.push_back(std::string(c) + "-help.pd");
    }
    for (const auto& f : want) EXPECT_TRUE(fs::exists(dir / f)) << f;
    const Outcome elf = motetest::run_program("readelf", {"-d", (dir / "mote.gate~.pd_linux").string()});
    EXPECT_NE(elf.out.find("[$ORIGIN]"), std::string::npos) << elf.out;
    const fs::path quit = write("quit.pd", quit_after(100));
    const Outcome p = run_pd_batch(quit, dir.string(), {"-open", (dir / "mote.gate~-help.pd").string(), "-send", "pd dsp 1"});
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(pd_errors(p.err), std::vector<std::string>{}) << p.err;
}

// Where Pd cannot carry the Max-style rule. A number at a right signal inlet
// is Pd's value for that inlet; the object gets it before the next block: not
// while the audio is off, and a number sent twice in a row only once. Any
// other message there is refused by Pd itself.
TEST_F(PdRealTime, NumbersAtARightSignalInletReachTheObjectBeforeTheNextBlock) {
    const fs::path file = write("right.pd",
                                "#N canvas 0 0 600 400 12;\n"
                                "#X obj 10 200 arcbal~;\n"                      // 0
                                "#X obj 10 10 loadbang;\n"                      // 1
                                "#X msg 10 40 2 \\, 2;\n"                       // 2: audio off, twice
                                "#X msg 100 40 \\; pd dsp 1;\n"                 // 3
                                "#X obj 200 40 delay 10;\n"                     // 4
                                "#X msg 200 70 3 \\, 3 \\, 4;\n"                // 5: audio on
                                "#X obj 300 40 delay 20;\n"                     // 6
                                "#X msg 300 70 reverse 1;\n"                    // 7
                                "#X obj 400 40 delay 30;\n"                     // 8
                                "#X msg 400 70 \\; pd quit;\n"                  // 9
                                "#X obj 10 10 t b b b b b;\n"                   // 10
                                "#X connect 1 0 10 0;\n#X connect 10 4 2 0;\n#X connect 10 3 3 0;\n"
                                "#X connect 10 2 4 0;\n#X connect 10 1 6 0;\n#X connect 10 0 8 0;\n"
                                "#X connect 2 0 0 1;\n#X connect 4 0 5 0;\n#X connect 5 0 0 1;\n"
                                "#X connect 6 0 7 0;\n#X connect 7 0 0 1;\n#X connect 8 0 9 0;\n");
    const Outcome p = run_pd_batch(file);
    ASSERT_EQ(p.status, 0) << p.err;
    const std::vector<std::string> lines = lines_of(p.err);
    // 2 (once, when the audio starts), then 4: the last of 3, 3, 4 before the block.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("arcbal~: pan value is out of range")), 2) << p.err;
    const auto errors = pd_errors(p.err);
    ASSERT_EQ(errors.size(), 1u) << p.err;
    EXPECT_NE(errors[0].find("reverse"), std::string::npos) << errors[0];
}

// The first number at a right signal inlet arrives whatever it is, 0 too:
// a first length of 0 is refused with the players' complaint.
struct FirstNumber {
    const char* object;  // the box, with its arguments
    int inlet;
    const char* number;
    const char* line;  // what Pd must print, once
};
const FirstNumber kFirstNumbers[] = {
    {"mote.strike~ voice hann", 2, "0", "mote.strike~: grain length must be greater than zero"},
    {"mote.gate~ voice hann", 2, "0", "mote.gate~: grain length must be greater than zero"},
};

TEST_F(PdRealTime, TheFirstNumberAtARightSignalInletArrivesEvenWhenItIs0) {
    std::ostringstream patch;
    patch << "#N canvas 0 0 800 600 12;\n#X obj 10 10 loadbang;\n#X msg 10 40 \\; pd dsp 1;\n"
             "#X obj 10 70 delay 10;\n#X msg 10 100 \\; pd quit;\n#X obj 10 130 array define voice 100;\n"
             "#X obj 10 160 array define hann 100;\n";
    int n = 6;
    for (const FirstNumber& f : kFirstNumbers) {
        patch << "#X obj 300 " << 40 * n << " " << f.object << ";\n#X msg 200 " << 40 * n << " " << f.number << ";\n";
        n += 2;
    }
    patch << "#X connect 0 0 1 0;\n#X connect 0 0 2 0;\n#X connect 2 0 3 0;\n";
    for (int k = 0; k < int(std::size(kFirstNumbers)); ++k)
        patch << "#X connect 0 0 " << 7 + 2 * k << " 0;\n#X connect " << 7 + 2 * k << " 0 " << 6 + 2 * k << " "
              << kFirstNumbers[k].inlet << ";\n";
    const Outcome p = run_pd_batch(write("first.pd", patch.str()));
    ASSERT_EQ(p.status, 0) << p.err;
    const std::vector<std::string> lines = lines_of(p.err);
    for (const FirstNumber& f : kFirstNumbers)
        EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string(f.line)), 1) << f.object << "\n" << p.err;
    EXPECT_EQ(pd_errors(p.err), std::vector<std::string>{}) << p.err;
}

// Pd users name an object with its library's folder in front, [mote/spill],
// with the folder above the library on Pd's path; with the library's own
// folder on the path too, [spill] loads it first. Every class is created
// both ways, in both orders, and each signal object answers "getinfo" under
// either name.
TEST_F(PdRealTime, EveryClassIsCreatedByItsNameAndWithItsLibrarysFolder) {
    static const std::pair<const char*, const char*> kClasses[] = {
        {"mote.flow~", " voice hann"}, {"mote.strike~", " voice hann"}, {"mote.sweep~", " voice hann"},
        {"mote.gate~", " voice hann"}, {"rampfan~", " 3"}, {"clickfan~", " 2"}, {"arcbal~", ""},
        {"spill", ""}, {"Kgather", " 50"}, {"Kstash", ""}};
    const fs::path extra = path("extra");
    fs::create_directories(extra / "mote");
    for (const auto& f : fs::directory_iterator(MOTE_PD_DIR))
        if (f.path().extension() == ".pd_linux" || f.path().filename() == "libmote-pd.so")
            fs::copy_file(f.path(), extra / "mote" / f.path().filename());
    struct Run {
        const char* name;
        bool folderOnPath;  // the library's own folder on the path too
        bool plainFirst;    // [NAME] before [mote/NAME]
    };
    for (const Run& r : {Run{"prefixed first", false, false}, Run{"plain first", true, true}}) {
        SCOPED_TRACE(r.name);
        std::ostringstream patch;
        patch << "#N canvas 0 0 800 600 12;\n#X obj 10 10 loadbang;\n#X msg 10 40 getinfo;\n";
        int n = 2;
        for (int pass = 0; pass < 2; ++pass)
            for (const auto& [cls, args] : kClasses) {
                const bool plain = (pass == 0) == r.plainFirst;
                patch << "#X obj 10 " << 30 * n << " " << (plain ? "" : "mote/") << cls << args << ";\n";
                ++n;
            }
        patch << "#X msg 10 20 \\; pd quit;\n#X connect 0 0 1 0;\n";
        for (int k = 0; k < 2 * int(std::size(kClasses)); ++k)
            if (k % int(std::size(kClasses)) < 7) patch << "#X connect 1 0 " << 2 + k << " 0;\n";
        patch << "#X connect 0 0 " << n << " 0;\n";  // quit last: Pd serves the newest cord first
        std::vector<std::string> more;
        if (r.folderOnPath) more = {"-path", (extra / "mote").string()};
        const Outcome p = run_pd_batch(write("names.pd", patch.str()), extra.string(), more);
        ASSERT_EQ(p.status, 0) << p.err;
        EXPECT_EQ(pd_errors(p.err), std::vector<std::string>{}) << p.err;
        const std::vector<std::string> lines = lines_of(p.err);
        for (const auto& c : kClasses) {
            const std::string cls = c.first;
            if (cls.ends_with("~")) {
                EXPECT_EQ(std::count(lines.begin(), lines.end(), cls + " object by Tamberlin"), 2) << cls << "\n" << p.err;
            }
        }
        EXPECT_EQ(std::count(lines.begin(), lines.end(),
                             std::string("Kitbag list objects: spill, Kgather, Kstash (loaded first: spill)")),
                  1)
            << p.err;
    }
}

// Two arrays of one name (and a receive of it): Pd's "multiply defined"
// warning comes once, when the chain is compiled, not before every block.
TEST_F(PdRealTime, ANameOfTwoArraysIsWarnedAboutOnceNotEveryBlock) {
    const fs::path file = write("twice.pd",
                                "#N canvas 0 0 450 300 12;\n#X obj 10 10 mote.flow~ snd snd;\n"
                                "#X obj 10 40 array define snd 100;\n#X obj 10 70 array define snd 100;\n"
                                "#X obj 200 10 loadbang;\n#X msg 200 40 \\; pd dsp 1;\n#X obj 200 70 delay 1000;\n"
                                "#X msg 200 100 \\; pd quit;\n#X obj 10 100 dac~;\n#X obj 200 130 r snd;\n"
                                "#X connect 3 0 4 0;\n#X connect 3 0 5 0;\n#X connect 5 0 6 0;\n#X connect 0 0 7 0;\n");
    const Outcome p = run_pd_batch(file);
    ASSERT_EQ(p.status, 0) << p.err;
    const std::vector<std::string> lines = lines_of(p.err);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("warning: snd: multiply defined")), 1) << p.err;
    EXPECT_EQ(pd_errors(p.err), std::vector<std::string>{}) << p.err;
}

// An object deleted with a deferred routine queued (strike~'s overflow bang)
// and a clock armed (Kgather's timeout): neither runs afterwards.
TEST_F(PdRealTime, ADeletedObjectsDeferredRoutineAndClockNeverRun) {
    const fs::path file = write("gone.pd",
                                "#N canvas 0 0 450 300 12;\n#N canvas 0 0 300 200 sub 0;\n"
                                "#X obj 10 10 r hit;\n#X obj 10 40 mote.strike~ snd snd;\n#X obj 10 70 print overflow;\n"
                                "#X obj 10 100 dac~;\n#X obj 150 10 Kgather 5;\n#X obj 150 40 r num;\n"
                                "#X obj 150 70 print gathered;\n"
                                "#X connect 0 0 1 0;\n#X connect 1 1 2 0;\n#X connect 1 0 3 0;\n#X connect 5 0 4 0;\n"
                                "#X connect 4 0 6 0;\n#X restore 10 10 pd sub;\n"
                                "#X obj 10 40 array define snd 1000;\n#X obj 200 10 loadbang;\n"
                                "#X msg 200 40 \\; snd const 0.5 \\; pd dsp 1;\n#X obj 200 70 delay 10;\n"
                                "#X msg 200 100 \\; hit bang \\; hit bang \\; num 1 \\; pd-sub clear;\n"
                                "#X obj 200 130 delay 50;\n#X msg 200 160 \\; pd quit;\n"
                                "#X connect 2 0 3 0;\n#X connect 2 0 4 0;\n#X connect 4 0 5 0;\n#X connect 2 0 6 0;\n"
                                "#X connect 6 0 7 0;\n");
    const Outcome p = run_pd_batch(file);
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.err.find("overflow:"), std::string::npos) << p.err;
    EXPECT_EQ(p.err.find("gathered:"), std::string::npos) << p.err;
    EXPECT_EQ(pd_errors(p.err), std::vector<std::string>{}) << p.err;
}

// A port no one listens on now, from the system (a test of its own each run).
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0;
    if (fd >= 0) ::close(fd);
    return ok ? ntohs(a.sin_port) : 0;
}

// Pd left running while the test talks to it; what it prints goes to a file
// the test reads as it goes.
class RunningPd {
public:
    RunningPd(const std::vector<std::string>& args, const fs::path& errFile) : errFile_(errFile) {
        std::vector<std::string> all = {"timeout", "300", MOTE_PD_EXECUTABLE};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        started_ = posix_spawnp(&pid_, "timeout", &fa, nullptr, argv.data(), environ) == 0;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~RunningPd() {
        if (started_ && !finished_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return started_; }
    std::string err() const { return motetest::slurp(errFile_); }
    // Waits for a line of Pd's window; the deadline only guards a Pd that hangs.
    bool wait_for(const std::string& line) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (std::chrono::steady_clock::now() < deadline) {
            const auto lines = lines_of(err());
            if (std::find(lines.begin(), lines.end(), line) != lines.end()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    int finish() {
        int ws = 0;
        ::waitpid(pid_, &ws, 0);
        finished_ = true;
        return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    }

private:
    fs::path errFile_;
    pid_t pid_ = 0;
    bool started_ = false, finished_ = false;
};

Outcome pdsend(int port, const std::string& messages) {
    return motetest::run_program("sh", {"-c", "printf '" + messages + "' | pdsend " + std::to_string(port) + " 127.0.0.1 tcp"});
}

// Pd's real scheduler with messages from pdsend arriving while the audio
// runs (rt.pd: strike.pd held open, and a netreceive): the object answers
// them, the one bad message is the one error, and the render is still mote's.
TEST_F(PdRealTime, MessagesFromPdsendArriveWhileTheAudioRuns) {
    const Outcome m = motetest::run_mote(
        {"render", "-q", (kPatches / "strike.mote").string(), "-o", path("mote.wav").string()});
    ASSERT_EQ(m.status, 0) << m.err;
    const int port = free_port();
    ASSERT_GT(port, 0);
    RunningPd pd({"-nogui", "-noaudio", "-r", "32000", "-path", MOTE_PD_DIR, "-open", (kPatches / "rt.pd").string(),
                  "-send", "port " + std::to_string(port), "-send", "out symbol " + path("pd.wav").string()},
                 path("pd.err"));
    ASSERT_TRUE(pd.started());
    ASSERT_TRUE(pd.wait_for("ready: bang")) << pd.err();
    const Outcome sent = pdsend(port, "getinfo;\\nbogus 1;\\n");
    EXPECT_EQ(sent.status, 0) << sent.err;
    ASSERT_TRUE(pd.wait_for("recorded: bang")) << pd.err();
    EXPECT_EQ(pdsend(port, "done;\\n").status, 0);
    ASSERT_EQ(pd.finish(), 0) << pd.err();
    const std::string err = pd.err();
    EXPECT_NE(err.find("mote.flow~ object by Tamberlin"), std::string::npos) << err;
    EXPECT_EQ(pd_errors(err), std::vector<std::string>{"error: mote.flow~: no method for \"bogus\""}) << err;
    expect_same_sound(motetest::read_sound(path("pd.wav")), motetest::read_sound(path("mote.wav")));
    // The metro goes on while the test answers "recorded" with "done", for
    // as long as a loaded machine takes to: what counts is what Pd printed
    // before the recording ended.
    expect_same_prints(pd_prints(err.substr(0, err.find("recorded: bang"))), mote_prints(m.out));
}
}  // namespace
