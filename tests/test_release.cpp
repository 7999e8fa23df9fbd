// What a release holds and says: the version, the man page against the
// program's own --help, mote info's list and reference paths, and the Debian
// package as Debian expects it (built here with cpack, into a scratch folder).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mote_cli.h"

namespace fs = std::filesystem;

namespace {

using motetest::Outcome;
using motetest::slurp;

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Starts a program by name or path: the tools (git, readelf, gzip, cpack) and the installed mote.
// The tests start mote through run_mote elsewhere.
Outcome run(const std::string& exe, const std::vector<std::string>& args, const fs::path& cwd = {}) {
    motetest::RunOptions o;
    o.cwd = cwd;
    return motetest::run_program(exe, args, o);
}

// A final newline adds no empty line, but blank lines in between are kept: "a\n\nb\n" gives "a",
// "" and "b". Empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
}

// The version without the program's name and the newline: "mote 1.2.3\n" gives "1.2.3". The checks
// are EXPECT because gtest's ASSERT macros can't be used in a function that returns a value.
std::string version_of_mote() {
    Outcome v = motetest::run_mote({"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out.rfind("mote ", 0), 0u) << v.out;
    // 5 is the length of "mote ". The size test matters because a failed EXPECT above doesn't stop
    // the function, and substr throws when it starts past the end.
    std::string s = v.out.size() > 5 ? v.out.substr(5) : "";
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

// The man page as text: groff's escapes for the minus and the fonts taken out.
std::string man_text() {
    std::string s = slurp(MOTE_SOURCE_DIR "/docs/mote.1");
    EXPECT_FALSE(s.empty());
    std::string out;
    // `\fB\-\-osc\fR` comes out as `--osc`, the form the program's --help uses, so the two can be
    // compared.
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '-') {
            out += '-';
            ++i;
        } else if (s[i] == '\\' && i + 2 < s.size() && s[i + 1] == 'f') {
            // Skips the f and a one-letter font name; the loop's own ++i then steps past the last
            // of the three characters.
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The lines of a man page section, from ".SH NAME" to the next ".SH".
std::string man_section(const std::string& man, const std::string& name) {
    // The newline after the name makes the whole heading match, not just its beginning. A missing
    // section gives an empty string, which the caller asserts against.
    size_t at = man.find(".SH " + name + "\n");
    if (at == std::string::npos) return {};
    // The search starts after this section's own heading. The last section has no heading after it
    // and runs to the end of the page.
    size_t end = man.find("\n.SH ", at + 1);
    return man.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The options a --help lists in its "Options:" part (each with its other
// name, as in "-o,--output"), and the commands of its "Subcommands:" part.
struct Help {
    // One entry for each option row, never empty, with the short name before the long one. So
    // back() is the long name wherever there is one.
    std::vector<std::vector<std::string>> options;
    std::vector<std::string> commands;
};

// Walks the help line by line. A line that starts without a space names the part that follows;
// blank lines and indented lines leave the part as it is.
Help parse_help(const std::string& text) {
    Help h;
    std::string part;
    // Both names are optional: "  -o,--output" gives both groups, "  --json" only the second. The
    // pattern therefore also matches two bare spaces, as at the start of a more deeply indented
    // line, which is why the loop asks whether either group matched.
    static const std::regex kOption(R"(^  (-[A-Za-z])?,?(--[a-z][a-z0-9-]*)?)");
    static const std::regex kCommand(R"(^  ([a-z]+) )");
    for (const std::string& l : lines_of(text)) {
        if (!l.empty() && l[0] != ' ') part = l;
        std::smatch m;
        if (part == "Options:" && std::regex_search(l, m, kOption) && (m[1].matched || m[2].matched)) {
            h.options.emplace_back();
            if (m[1].matched) h.options.back().push_back(m[1]);
            if (m[2].matched) h.options.back().push_back(m[2]);
        }
        if (part == "Subcommands:" && std::regex_search(l, m, kCommand)) h.commands.push_back(m[1]);
    }
    return h;
}

// `word` in `text`, not as part of a longer option.
bool has_option(const std::string& text, const std::string& word) {
    // The character on either side may not be a letter, digit or hyphen, so "--output" isn't found
    // in "--output-dir", nor "-o" in "--o". Each hyphen of the word is escaped for the regex.
    const std::regex r("(^|[^A-Za-z0-9-])" + std::regex_replace(word, std::regex("-"), "\\-") + "($|[^A-Za-z0-9-])");
    return std::regex_search(text, r);
}

TEST(Release, ManPageHasEveryCommandAndOptionOfTheProgramsOwnHelpOnce) {
    const std::string man = man_text();
    const std::string synopsis = man_section(man, "SYNOPSIS"), options = man_section(man, "OPTIONS");
    ASSERT_FALSE(synopsis.empty());
    ASSERT_FALSE(options.empty());
    Outcome top = motetest::run_mote({"--help"});
    ASSERT_EQ(top.status, 0);
    const Help main = parse_help(top.out);
    // Compares the order as well as the names, so a new or moved command has to be changed here
    // too.
    EXPECT_EQ(main.commands, (std::vector<std::string>{"render", "info", "play"})) << top.out;
    for (const auto& names : main.options)
        for (const std::string& o : names) EXPECT_TRUE(has_option(options, o)) << o << " of mote --help";
    for (const std::string& c : main.commands) {
        SCOPED_TRACE(c);
        EXPECT_TRUE(contains(synopsis, ".B mote " + c)) << "the synopsis shows mote " << c;
        Outcome r = motetest::run_mote({c, "--help"});
        ASSERT_EQ(r.status, 0);
        const Help h = parse_help(r.out);
        // A floor on the count: had parse_help found no options, the loop below would check
        // nothing and still pass.
        EXPECT_GE(h.options.size(), 3u) << r.out;
        for (const auto& names : h.options) {
            for (const std::string& o : names)
                EXPECT_TRUE(has_option(options, o)) << o << " of mote " << c << " --help is not under OPTIONS";
            // The synopsis shows one of its names (all but --help).
            if (names.back() == "--help") continue;
            // One name is enough here, short or long, while OPTIONS must have both.
            EXPECT_TRUE(std::any_of(names.begin(), names.end(), [&](const std::string& o) { return has_option(synopsis, o); }))
                << names.back() << " of mote " << c << " is not in the synopsis";
        }
    }
    // Each option is described once: the tag lines after .TP are all different.
    std::map<std::string, int> tags;
    const std::vector<std::string> lines = lines_of(options);
    // Stops one line early, since a .TP on the last line has no tag line after it.
    for (size_t i = 0; i + 1 < lines.size(); ++i)
        if (lines[i] == ".TP") ++tags[lines[i + 1]];
    EXPECT_FALSE(tags.empty());
    for (const auto& [tag, n] : tags) EXPECT_EQ(n, 1) << tag << " is described " << n << " times";
}

TEST(Release, VersionIsTheCommitsFromGitDescribeEverywhere) {
    const std::string version = version_of_mote();
    // A Debian upstream version: a digit first, then letters, digits and . + ~ only.
    EXPECT_TRUE(std::regex_match(version, std::regex(R"([0-9]+\.[0-9]+\.[0-9]+([+~][0-9A-Za-z.+~]+)?)"))) << version;
    // Decides which rule applies: with a commit hash the version is held against git, without one
    // it must be three plain numbers.
    Outcome hash = run("git", {"-C", MOTE_SOURCE_DIR, "rev-parse", "--short=12", "HEAD"});
    if (hash.status == 0) {
        std::string h = hash.out.substr(0, hash.out.find('\n'));
        Outcome tag = run("git", {"-C", MOTE_SOURCE_DIR, "describe", "--tags", "--exact-match", "--match", "v[0-9]*", "HEAD"});
        // Untracked files don't count as changes, so a build folder inside the source tree doesn't
        // make it dirty.
        Outcome changes = run("git", {"-C", MOTE_SOURCE_DIR, "status", "--porcelain", "--untracked-files=no"});
        // On a clean checkout of tag v1.2.0 the version is exactly 1.2.0; the newline is added
        // because git's output ends in one. In the other cases the version must hold ".g" and the
        // 12-digit hash, as in 1.2.0+3.g0123456789ab.
        if (tag.status == 0 && changes.out.empty())
            EXPECT_EQ("v" + version + "\n", tag.out) << "a tagged commit is its tag";
        else
            EXPECT_TRUE(contains(version, ".g" + h)) << version << " names commit " << h;
        // Checked both ways: "dirty" must be there with changes to tracked files and absent
        // without them.
        EXPECT_EQ(contains(version, "dirty"), !changes.out.empty()) << version;
    } else {
        EXPECT_TRUE(std::regex_match(version, std::regex(R"([0-9]+\.[0-9]+\.[0-9]+)"))) << "without git, the project's";
    }
    // The patch is checked only if the build folder has one; the test doesn't fail for lack of it.
    const fs::path meta = fs::path(MOTE_BINARY_DIR) / "pd/mote-meta.pd";
    if (fs::exists(meta)) {
        EXPECT_TRUE(contains(slurp(meta), "#X text 12 50 VERSION " + version + ";")) << slurp(meta);
    }
}

// For the tests that write files: path() gives places in the scratch folder, and dir_ serves as a
// working directory.
class ReleaseScratch : public motetest::ScratchTest {};

TEST_F(ReleaseScratch, InfoListsEveryClassWithWhatItIs) {
    const auto rows = motetest::class_table();
    ASSERT_FALSE(rows.empty());
    // A plug-in found through --path, without a reference, is listed as well.
    fs::create_directories(path("extra"));
    // The same plug-in under a new file name is listed as a class of that name, Kpocket, for which
    // there is no reference page.
    fs::copy_file(MOTE_PLUGIN_DIR "/Kstash.mxe", path("extra/Kpocket.mxe"));
    Outcome r = motetest::run_mote({"info", "--list", "--path", path("extra").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> got;
    // Runs of spaces that pad the columns become one space, so the widths of the columns don't
    // matter to the comparison.
    for (const std::string& l : lines_of(r.out)) got.push_back(std::regex_replace(l, std::regex(" +"), " "));
    std::vector<std::string> want;
    for (const auto& row : rows) want.push_back(row.cls + (row.builtin ? " built-in " : " plug-in ") + row.what);
    want.push_back("Kpocket plug-in (no reference page)");
    // Compares whole lists, so order and duplicates count: first the rows of the class table, then
    // the plug-in from --path.
    EXPECT_EQ(got, want) << r.out;

    Outcome j = motetest::run_mote({"info", "--list", "--json"});
    ASSERT_EQ(j.status, 0) << j.err;
    EXPECT_EQ(j.out.front(), '[');
    for (const auto& [cls, page, what, builtin] : rows) {
        std::smatch m;
        // Characters of a class name that mean something in a regex get a backslash, so "*~"
        // becomes `\*\~`. The groups catch the summary and the page's path.
        const std::regex entry("\\{\"class\": \"" + std::regex_replace(cls, std::regex(R"([*+.~-])"), "\\$&") +
                               "\", \"kind\": \"[a-z-]+\", \"summary\": \"([^\"]*)\", \"page\": \"([^\"]+)\"\\}");
        ASSERT_TRUE(std::regex_search(j.out, m, entry)) << cls << " in\n" << j.out;
        EXPECT_EQ(m[1], what);
        EXPECT_TRUE(fs::is_regular_file(std::string(m[2]))) << m[2];
        EXPECT_EQ(fs::path(std::string(m[2])).filename(), page) << "the README links the page mote names";
    }
    // Three wrong uses: a class together with --list, --markdown together with --list, and neither
    // a class nor --list. Each must exit with 2 and say so on stderr.
    for (const auto& args : {std::vector<std::string>{"info", "--list", "spill"}, {"info", "--list", "--markdown"}, {"info"}}) {
        Outcome bad = motetest::run_mote(args);
        EXPECT_EQ(bad.status, 2) << args.back();
        EXPECT_TRUE(contains(bad.err, "mote info: ")) << bad.err;
    }
}

// A plug-in's name is its file's: whatever bytes it holds, the JSON stays
// JSON (control characters escaped, bytes that are not UTF-8 as U+FFFD).
TEST_F(ReleaseScratch, InfoJsonEscapesEveryClassName) {
    // The name the plug-in's file gets, without .mxe, and the class name expected once the JSON is
    // parsed.
    struct Case {
        std::string file, cls;
    };
    // The literals are split after the hex escapes because an escape takes in every hex digit that
    // follows: "\x01et" would read as \x01e and a t.
    const std::vector<Case> cases = {
        {"K\tpo\"ck\x01" "et", "K\tpo\"ck\x01" "et"},
        {"K\\back\nline", "K\\back\nline"},
        {"K\xff" "bad", "K\xef\xbf\xbd" "bad"},
    };
    fs::create_directories(path("extra"));
    for (const Case& c : cases) fs::copy_file(MOTE_PLUGIN_DIR "/Kstash.mxe", path("extra/" + c.file + ".mxe"));
    Outcome r = motetest::run_mote({"info", "--list", "--json", "--path", path("extra").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // With false as the third argument, bad JSON gives a discarded value instead of an exception.
    // That value isn't an array, so the next line fails and shows the output.
    const nlohmann::json list = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_TRUE(list.is_array()) << r.out;
    std::set<std::string> got;
    for (const auto& e : list) got.insert(e.at("class").get<std::string>());
    for (const Case& c : cases) EXPECT_EQ(got.count(c.cls), 1u) << c.cls << " in\n" << r.out;
}

// The README's links into docs/ (pictures and pages), as written.
std::vector<std::string> readme_links() {
    std::vector<std::string> links;
    const std::string readme = slurp(MOTE_SOURCE_DIR "/README.md");
    // Takes `](docs/a.png)` as docs/a.png. A link with an anchor, such as `](docs/b.md#x)`,
    // doesn't match and is left out.
    static const std::regex kLink(R"(\]\((docs/[^)#]+)\))");
    for (std::sregex_iterator it(readme.begin(), readme.end(), kLink), end; it != end; ++it) links.push_back((*it)[1]);
    return links;
}

TEST_F(ReleaseScratch, InfoNamesTheReferencePageWhereItIsAndTheReadmeFindsItsPictures) {
    // Before installation the page named is the one in the source tree; the installed mote below
    // must name the one under its own prefix.
    Outcome built = motetest::run_mote({"info", "spill"});
    ASSERT_EQ(built.status, 0) << built.err;
    EXPECT_TRUE(contains(built.out, "\nReference page: " MOTE_SOURCE_DIR "/docs/objects/spill.md\n")) << built.out;

    const fs::path prefix = path("prefix");
    Outcome install = run(MOTE_CMAKE_COMMAND, {"--install", MOTE_BINARY_DIR, "--prefix", prefix.string()});
    ASSERT_EQ(install.status, 0) << install.out << install.err;
    for (const char* cls : {"spill", "*~", "mote.flow~"}) {
        SCOPED_TRACE(cls);
        // The "--" ends the options, so whatever follows is taken as a class name.
        Outcome r = run((prefix / "bin/mote").string(), {"info", "--", cls}, dir_);
        ASSERT_EQ(r.status, 0) << r.err;
        // The page of "*~" is stored as times~.md; the other two are stored under the class's own
        // name.
        const std::string page = std::string(cls) == "*~" ? "times~" : cls;
        const fs::path want = prefix / "share/doc/mote/docs/objects" / (page + ".md");
        EXPECT_TRUE(contains(r.out, "\nReference page: " + want.string() + "\n")) << r.out;
        EXPECT_TRUE(fs::is_regular_file(want));
    }
    const auto links = readme_links();
    // Guards the loop below, which would pass without checking anything if the pattern found no
    // links.
    EXPECT_GE(links.size(), 10u);
    size_t pictures = 0;
    for (const std::string& l : links) {
        EXPECT_TRUE(fs::is_regular_file(prefix / "share/doc/mote" / l)) << l << " beside the installed README";
        // Adds 1 for each .png. The length is tested first because size() is unsigned and size() -
        // 4 would wrap around for a shorter link.
        pictures += l.size() > 4 && l.substr(l.size() - 4) == ".png";
    }
    EXPECT_EQ(pictures, 3u);
}

// Whether an ELF file still has its symbol table.
bool has_symtab(const fs::path& file) {
    // -W keeps each section on one line, and the spaces around .symtab in the search make it match
    // as a whole name.
    Outcome r = run("readelf", {"-S", "-W", file.string()});
    EXPECT_EQ(r.status, 0) << file;
    return contains(r.out, " .symtab ");
}

// Gives the rest of the field's first line: "Version: 1.2.0-1" gives "1.2.0-1", the 2 being the
// colon and the space. A missing field gives an empty string, so the checks on it fail.
std::string control_field(const std::string& control, const std::string& name) {
    for (const std::string& l : lines_of(control))
        if (l.rfind(name + ": ", 0) == 0) return l.substr(name.size() + 2);
    return {};
}

TEST_F(ReleaseScratch, TheDebianPackageIsAsDebianExpectsIt) {
    // -B sends the package to the scratch folder. The configuration comes from the build folder,
    // which must therefore be configured already.
    Outcome pack = run(MOTE_CPACK_COMMAND, {"-G", "DEB", "--config", MOTE_BINARY_DIR "/CPackConfig.cmake", "-B", path("out").string()});
    ASSERT_EQ(pack.status, 0) << pack.out << pack.err;
    const std::string version = version_of_mote();
    // The file name holds the upstream version, Debian revision 1 and the architecture, so this
    // test expects an amd64 build.
    const fs::path deb = path("out/mote_" + version + "-1_amd64.deb");
    ASSERT_TRUE(fs::exists(deb)) << pack.out;
    ASSERT_EQ(run("dpkg-deb", {"-x", deb.string(), path("root").string()}).status, 0);
    // -x above unpacked the files to be installed; -e unpacks the control data, kept apart so that
    // the two trees can be checked separately.
    ASSERT_EQ(run("dpkg-deb", {"-e", deb.string(), path("control").string()}).status, 0);
    const fs::path root = path("root");

    const std::string control = slurp(path("control/control"));
    EXPECT_EQ(control_field(control, "Version"), version + "-1");
    EXPECT_TRUE(contains(control_field(control, "Depends"), "libsndfile1")) << control;
    EXPECT_TRUE(contains(control_field(control, "Depends"), "fonts-dejavu-core")) << control;
    EXPECT_TRUE(contains(control_field(control, "Depends"), "liblo7")) << control;  // mote play --osc
    // No maintainer scripts: no public library, so no ldconfig to run.
    for (const char* script : {"postinst", "postrm", "preinst", "prerm"}) EXPECT_FALSE(fs::exists(path("control") / script)) << script;

    // libmote-host.so private beside the plug-ins, found through RUNPATH.
    EXPECT_TRUE(fs::exists(root / "usr/lib/mote/libmote-host.so"));
    EXPECT_FALSE(fs::exists(root / "usr/lib/libmote-host.so"));
    // The loader replaces $ORIGIN with the folder of the file itself: usr/bin/../lib/mote for the
    // program, and usr/lib/mote/plugins/.. for a plug-in. Both lead to usr/lib/mote, wherever the
    // tree is unpacked.
    Outcome dyn = run("readelf", {"-d", (root / "usr/bin/mote").string()});
    EXPECT_TRUE(contains(dyn.out, "Library runpath: [$ORIGIN/../lib/mote]")) << dyn.out;
    dyn = run("readelf", {"-d", (root / "usr/lib/mote/plugins/spill.mxe").string()});
    EXPECT_TRUE(contains(dyn.out, "Library runpath: [$ORIGIN/..]")) << dyn.out;

    // Every binary stripped; every page of documentation that Debian compresses, compressed without a time in it.
    int elves = 0;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        const std::string head = slurp(e.path()).substr(0, 4);
        // The four bytes that open an ELF file tell binaries apart whatever their name. The
        // literal is split because E is a hex digit and would join the \x7f.
        if (head == "\x7f" "ELF") {
            ++elves;
            EXPECT_FALSE(has_symtab(e.path())) << e.path();
        }
    }
    // Without a minimum, a package with no binaries in it would pass the loop above.
    EXPECT_GE(elves, 12);
    const fs::path doc = root / "usr/share/doc/mote";
    for (const fs::path& gz : {root / "usr/share/man/man1/mote.1.gz", doc / "changelog.gz", doc / "changelog.Debian.gz"}) {
        SCOPED_TRACE(gz.string());
        const std::string bytes = slurp(gz);
        // A gzip header has 10 fixed bytes: the first two mark the format, and bytes 4 to 7 hold
        // the time. A time there would make each build's file differ.
        ASSERT_GE(bytes.size(), 10u);
        EXPECT_EQ(bytes.substr(0, 2), "\x1f\x8b");
        EXPECT_EQ(bytes.substr(4, 4), std::string(4, '\0')) << "no time in the gzip header";
    }
    EXPECT_FALSE(fs::exists(root / "usr/share/man/man1/mote.1"));
    Outcome changelog = run("gzip", {"-dc", (doc / "changelog.Debian.gz").string()});
    EXPECT_EQ(changelog.out.rfind("mote (" + version + "-1) unstable; urgency=medium\n", 0), 0u) << changelog.out;
    // The trailer line of a Debian changelog: a space and two hyphens, name and address, two
    // spaces, then the date, here required to be in UTC.
    EXPECT_TRUE(std::regex_search(changelog.out, std::regex(R"(\n -- .+ <.+>  \w{3}, \d{2} \w{3} \d{4} \d{2}:\d{2}:\d{2} \+0000\n$)")))
        << changelog.out;

    // The copyright in the machine-readable format, naming what the binaries carry and link.
    const std::string copyright = slurp(doc / "copyright");
    EXPECT_EQ(copyright.rfind("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n", 0), 0u);
    for (const char* dep : {"CLI11", "nlohmann-json", "m_pd.h", "libsndfile", "libsamplerate", "PortAudio", "liblo", "cairo", "fontconfig", "KissFFT",
                            "\nFiles: *\n", "\nLicense: BSD-3-clause\n"})
        EXPECT_TRUE(contains(copyright, dep)) << dep;
    EXPECT_TRUE(fs::exists(root / "usr/share/lintian/overrides/mote"));
    // The links begin with docs/, so they're looked up from the folder of the package's
    // documentation, as a reader of the README there would follow them.
    for (const std::string& l : readme_links()) EXPECT_TRUE(fs::is_regular_file(doc / l)) << l;
}

}  // namespace
