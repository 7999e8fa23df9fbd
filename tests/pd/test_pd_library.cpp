// The Pd library as a Pd user gets it: the deken package made from this
// build, unpacked into a scratch folder as deken does, and every object
// created from it in the real Pd, as [NAME] with the folder on Pd's path and
// as [mote/NAME] with only its parent there; and the help patches' reference.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "mote_cli.h"

namespace fs = std::filesystem;

namespace {

using motetest::Outcome;
using motetest::slurp;

const std::vector<std::string> kClasses = {"mote.flow~", "mote.sweep~", "mote.strike~", "mote.gate~", "rampfan~",
                                           "clickfan~",  "arcbal~",     "spill",        "Kgather",    "Kstash"};

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
}

Outcome run(const std::string& exe, const std::vector<std::string>& args, const fs::path& cwd = {}) {
    motetest::RunOptions o;
    o.cwd = cwd;
    o.guardSeconds = 120;
    return motetest::run_program(exe, args, o);
}

class PdLibrary : public motetest::ScratchTest {
protected:
    // The deken package of this build, made into dir_/deken; its name.
    fs::path make_deken() {
        Outcome v = motetest::run_mote({"--version"});
        version_ = v.out.substr(5, v.out.size() - 6);
        Outcome r = run(MOTE_CMAKE_COMMAND, {"-DBUILD_DIR=" MOTE_BINARY_DIR, "-DOUT_DIR=" + path("deken").string(),
                                             "-DVERSION_FILE=" MOTE_BINARY_DIR "/version/version.cmake",
                                             "-DPD_INSTALL_DIR=" MOTE_PD_INSTALL_DIR, "-DARCH=Linux-amd64-32", "-P",
                                             MOTE_SOURCE_DIR "/cmake/MoteDeken.cmake"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return path("deken/mote[v" + version_ + "](Linux-amd64-32).dek");
    }

    // Pd in batch mode, with `dir` on its path, opening `patch`; it quits once the patch has loaded.
    Outcome pd(const fs::path& patch, const fs::path& dir) {
        return run(MOTE_PD_EXECUTABLE, {"-nogui", "-noaudio", "-batch", "-stderr", "-noprefs", "-nostdpath", "-path", dir.string(),
                                        "-open", patch.string()});
    }

    std::string version_;
};

// Every object of the library, each as `prefix`NAME with the arguments it needs, then a quit.
std::string every_object(const std::string& prefix) {
    std::string p = "#N canvas 0 0 400 400 12;\n#X obj 10 10 loadbang;\n#X msg 10 40 \\; pd quit;\n";
    int y = 70;
    for (const std::string& c : kClasses) {
        const bool player = c.rfind("mote.", 0) == 0;
        p += "#X obj 10 " + std::to_string(y) + " " + prefix + c + (player ? " voice hann512" : "") + ";\n";
        y += 30;
    }
    return p + "#X connect 0 0 1 0;\n";
}

std::vector<std::string> pd_failures(const std::string& err) {
    std::vector<std::string> v;
    for (const std::string& l : lines_of(err))
        if (contains(l, "couldn't create") || contains(l, "error") || contains(l, "can't load")) v.push_back(l);
    return v;
}

TEST_F(PdLibrary, TheDekenPackageInstallsAndEveryObjectIsCreatedFromItByNameAndAsMoteSlashName) {
    const fs::path dek = make_deken();
    ASSERT_TRUE(fs::exists(dek)) << dek;
    // Its digest and its description beside it.
    Outcome sum = run("sha256sum", {dek.string()});
    ASSERT_EQ(sum.status, 0);
    EXPECT_EQ(slurp(dek.string() + ".sha256"), sum.out.substr(0, 64) + "\n");
    EXPECT_TRUE(contains(slurp(dek.string() + ".txt"), "mote " + version_));

    // Installed as deken installs: the zip unpacked into a folder of Pd's path (here a scratch folder).
    const fs::path extra = path("extra");
    fs::create_directories(extra);
    Outcome unzip = run(MOTE_CMAKE_COMMAND, {"-E", "tar", "xf", dek.string()}, extra);
    ASSERT_EQ(unzip.status, 0) << unzip.err;
    const fs::path lib = extra / "mote";
    for (const char* f : {"mote-meta.pd", "mote-overview.pd", "LICENSE.txt", "README.txt", "libmote-pd.so"})
        EXPECT_TRUE(fs::is_regular_file(lib / f)) << f;
    for (const std::string& c : kClasses) {
        EXPECT_TRUE(fs::is_regular_file(lib / (c + ".pd_linux"))) << c;
        EXPECT_TRUE(fs::is_regular_file(lib / (c + "-help.pd"))) << c;
    }
    EXPECT_TRUE(contains(slurp(lib / "mote-meta.pd"), "VERSION " + version_ + ";"));
    for (const char* field : {"NAME mote;", "AUTHOR ", "LICENSE ", "DESCRIPTION "}) EXPECT_TRUE(contains(slurp(lib / "mote-meta.pd"), field));

    // [NAME], with the library's folder on the path.
    const fs::path plain = write("plain.pd", every_object(""));
    Outcome a = pd(plain, lib);
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(pd_failures(a.err), std::vector<std::string>{}) << a.err;
    // [mote/NAME], with only the folder that holds the library on the path.
    const fs::path slashed = write("slashed.pd", every_object("mote/"));
    Outcome b = pd(slashed, extra);
    EXPECT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(pd_failures(b.err), std::vector<std::string>{}) << b.err;
    // The overview patch creates every object too.
    Outcome o = pd(write("overview.pd", "#N canvas 0 0 400 400 12;\n#X obj 10 10 loadbang;\n#X msg 10 40 \\; pd quit;\n"
                                        "#X obj 10 70 mote-overview;\n#X connect 0 0 1 0;\n"),
                   lib);
    EXPECT_EQ(pd_failures(o.err), std::vector<std::string>{}) << o.err;
    const std::string overview = slurp(lib / "mote-overview.pd");
    for (const std::string& c : kClasses) EXPECT_TRUE(contains(overview, "#X obj 10 ")) << c;
    for (const std::string& c : kClasses) EXPECT_TRUE(std::regex_search(overview, std::regex("#X obj \\d+ \\d+ " + std::regex_replace(c, std::regex(R"([.~])"), "\\$&") + "[ ;]"))) << c;
}

// The ordinal Pd's help uses for a count from 1.
std::string ordinal(int n) {
    const char* s = (n % 100 >= 11 && n % 100 <= 13) ? "th" : n % 10 == 1 ? "st" : n % 10 == 2 ? "nd" : n % 10 == 3 ? "rd" : "th";
    return std::to_string(n) + s;
}

// The lines of the [pd reference] subpatch of a help patch, between its
// "Inlets:" and "Outlets:" (or "Outlets:" and "Messages:") texts.
std::vector<std::string> reference_part(const std::string& help, const std::string& from, const std::string& to) {
    std::vector<std::string> part;
    bool in = false;
    for (const std::string& l : lines_of(help)) {
        if (contains(l, " " + from + ";")) in = true;
        else if (contains(l, " " + to + ";")) in = false;
        else if (in) part.push_back(l);
    }
    return part;
}

TEST(PdLibraryHelp, EachHelpPatchHasAReferenceCountedAsPdCountsASeeAlsoAndOnlyMessagesTheObjectAnswers) {
    for (const std::string& c : kClasses) {
        SCOPED_TRACE(c);
        const std::string help = slurp(fs::path(MOTE_PD_TEST_DIR) / "../../host/pd/help" / (c + "-help.pd"));
        ASSERT_FALSE(help.empty());
        EXPECT_TRUE(contains(help, "\n#N canvas ") && contains(help, " reference 0;\n")) << "a subpatch named reference";
        EXPECT_TRUE(contains(help, "\n#X restore ") && contains(help, " pd reference;\n"));
        EXPECT_TRUE(contains(help, " see also: ["));
        EXPECT_TRUE(contains(help, "BSD 3-Clause"));
        // The reference's inlets and outlets, numbered 1st, 2nd ... as Pd's own help numbers them, as many as the object has.
        Outcome info = motetest::run_mote({"info", c});
        ASSERT_EQ(info.status, 0) << info.err;
        // The live ports of the instance mote info makes ("  inlet 0   signal  ..."), not its reference's.
        int inlets = 0, outlets = 0;
        static const std::regex kIn(R"(^  inlet \d+ +(signal|message|int) )"), kOut(R"(^  outlet \d+ +(signal|message) )");
        for (const std::string& l : lines_of(info.out)) {
            inlets += std::regex_search(l, kIn);
            outlets += std::regex_search(l, kOut);
        }
        const bool fan = c == "rampfan~" || c == "clickfan~";
        const auto ins = reference_part(help, "Inlets:", "Outlets:");
        const auto outs = reference_part(help, "Outlets:", "Messages:");
        ASSERT_EQ(int(ins.size()), inlets);
        for (int i = 0; i < inlets; ++i) EXPECT_TRUE(contains(ins[size_t(i)], " " + ordinal(i + 1) + ": (")) << ins[size_t(i)];
        if (fan) {
            ASSERT_EQ(outs.size(), 1u);
            EXPECT_TRUE(contains(outs[0], " 1st to Nth: (")) << outs[0];
        } else {
            ASSERT_EQ(int(outs.size()), outlets);
            for (int i = 0; i < outlets; ++i) EXPECT_TRUE(contains(outs[size_t(i)], " " + ordinal(i + 1) + ": (")) << outs[size_t(i)];
        }
        // Every message box sends a selector the object answers (numbers, lists and bangs aside).
        std::string messages;
        for (const std::string& l : lines_of(info.out.substr(info.out.find("\nMessages:\n")))) messages += " " + l + " ";
        static const std::regex kMsg(R"(^#X msg \d+ \d+ ([A-Za-z][A-Za-z0-9_]*))");
        for (const std::string& l : lines_of(help)) {
            std::smatch m;
            if (!std::regex_search(l, m, kMsg) || m[1] == "bang" || l.find("\\;") != std::string::npos) continue;
            if (contains(messages, " anything ")) continue;  // it answers every selector
            EXPECT_TRUE(contains(messages, " " + std::string(m[1]) + " ")) << l << " is a message " << c << " does not answer";
        }
    }
}

}  // namespace
