// The reference of every class: each page in docs/objects is what `mote
// info --markdown` writes, its example renders, every message the class
// registers is on it, `mote info` shows the defaults it gives, and `mote
// info --json` carries the same class.
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "mote_cli.h"

namespace {

namespace fs = std::filesystem;
using motetest::Outcome;

// Drives all four tests. A new class needs an entry here as well as its page, since the first test
// compares the number of pages with the size of this list; a duplicate entry would upset that
// count too.
const std::vector<std::string> kClasses = {
    "mote.flow~", "mote.sweep~", "mote.strike~", "mote.gate~", "rampfan~", "clickfan~", "arcbal~", "spill", "Kgather",
    "Kstash",     "sig~",        "sfplay~",      "metro",      "line~",    "line",      "*~",      "+~",    "-~",
    "cycle~",     "noise~",      "send",         "receive",    "throw~",   "catch~",    "notein",
    "ctlin",      "bendin",      "buffer~",
};

// Three operator classes have their page under a spelled-out name, so "*~" is read from times~.md;
// any other class uses its own name unchanged. Only the file name is mapped: the heading inside
// the page still carries cls.
std::string page_of(const std::string& cls) {
    const std::string name = cls == "*~" ? "times~" : cls == "+~" ? "plus~" : cls == "-~" ? "minus~" : cls;
    return motetest::slurp(fs::path(MOTE_SOURCE_DIR) / "docs/objects" / (name + ".md"));
}

// The lines of one "## " section of a page.
std::string section(const std::string& page, const std::string& title) {
    // The newlines on both sides make the title match a whole heading line, so "Example" does not
    // match "Examples". A missing section gives an empty string, which rows() turns into no rows.
    const size_t at = page.find("\n## " + title + "\n");
    if (at == std::string::npos) return {};
    // Starting at + 4 steps past the newline of this heading, otherwise the search would find the
    // same heading again. The last section runs to the end of the page.
    const size_t end = page.find("\n## ", at + 4);
    return page.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The cells of the table rows of a section (header and rule left out).
std::vector<std::vector<std::string>> rows(const std::string& text) {
    std::vector<std::vector<std::string>> out;
    std::istringstream in(text);
    int seen = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("| ", 0) != 0) continue;
        // Counts table lines over the whole text, so just the first two are dropped. The rule line
        // must also start with "| " to be counted as one of them.
        if (seen++ < 2) continue;
        std::vector<std::string> cells;
        std::string cell;
        // Starts after the leading "| ". For "| 1 | a \| b |" the cells are "1" and "a | b": an
        // escaped bar is text, a bare one ends the cell.
        for (size_t i = 2; i < line.size(); ++i) {
            if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '|') {
                cell += '|';
                ++i;
            } else if (line[i] == '|') {
                // Trims the padding before the bar. For a blank cell find_last_not_of gives npos,
                // and npos + 1 wraps to 0, leaving an empty string.
                cells.push_back(cell.substr(0, cell.find_last_not_of(' ') + 1));
                cell.clear();
                // Skips the space after the bar, so the next cell starts at its text.
                ++i;
            } else {
                cell += line[i];
            }
        }
        out.push_back(cells);
    }
    return out;
}

class ObjectPages : public motetest::ScratchTest {};

TEST_F(ObjectPages, EachPageIsTheReferenceThatMoteInfoWrites) {
    std::set<std::string> pages;
    for (const auto& e : fs::directory_iterator(fs::path(MOTE_SOURCE_DIR) / "docs/objects"))
        if (e.path().filename() != "README.md") pages.insert(e.path().filename().string());
    // The loop below ties each class to its page; the count catches a page left behind for a class
    // not in the list.
    EXPECT_EQ(pages.size(), kClasses.size()) << "one page per class, and no other";
    const std::string index = motetest::slurp(fs::path(MOTE_SOURCE_DIR) / "docs/objects/README.md");
    for (const std::string& cls : kClasses) {
        SCOPED_TRACE(cls);
        // The "--" ends the options, so that "-~" is taken as a class name.
        Outcome r = motetest::run_mote({"info", "--markdown", "--", cls});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string page = page_of(cls);
        EXPECT_EQ(r.out, page) << "docs/objects is written by scripts/object-pages";
        EXPECT_NE(page.find("# `" + cls + "`\n"), std::string::npos);
        EXPECT_NE(index.find("`" + cls + "`"), std::string::npos) << "docs/objects/README.md lists it";
    }
}

TEST_F(ObjectPages, EveryRegisteredMessageIsOnThePageAndTheJsonNamesTheClass) {
    for (const std::string& cls : kClasses) {
        SCOPED_TRACE(cls);
        Outcome r = motetest::run_mote({"info", "--json", "--", cls});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.rfind("{\"class\": \"" + cls + "\", ", 0), 0u) << r.out;
        EXPECT_EQ(r.out.back(), '\n');
        const std::smatch m = [&] {
            std::smatch s;
            // Anchored to the end of the output: selectors must be the last key, followed by the
            // closing brace and one newline.
            std::regex_search(r.out, s, std::regex(R"("selectors": \[([^\]]*)\]\}\n$)"));
            return s;
        }();
        ASSERT_FALSE(m.empty()) << r.out;
        const std::string messages = section(page_of(cls), "Messages");
        // A named copy, because the regex iterators below point into it and need it to outlive the
        // loop.
        std::string list = m[1];
        // The pattern itself contains )" and so needs the longer raw string delimiter.
        std::regex word(R"re("([^"]+)")re");
        for (auto it = std::sregex_iterator(list.begin(), list.end(), word); it != std::sregex_iterator(); ++it) {
            const std::string sel = (*it)[1];
            EXPECT_NE(messages.find(sel), std::string::npos) << sel << " is registered but not on the page";
        }
    }
}

TEST_F(ObjectPages, MoteInfoShowsTheDefaultsOfThePage) {
    for (const std::string& cls : kClasses) {
        SCOPED_TRACE(cls);
        const std::vector<std::string> args =
            cls == "sfplay~" ? std::vector<std::string>{"info", "--", cls, MOTE_SOURCE_DIR "/examples/sounds/voice.wav"}
                             : std::vector<std::string>{"info", "--", cls};
        Outcome r = motetest::run_mote(args);
        ASSERT_EQ(r.status, 0) << r.err;
        for (const auto& row : rows(section(page_of(cls), "Creation arguments"))) {
            ASSERT_EQ(row.size(), 4u);
            // A row "1, freq, 440, pitch" must appear as "freq, optional: pitch (440 when left
            // out)"; with "required" in the third cell it is "freq: pitch".
            const std::string want = row[2] == "required" ? row[1] + ": " + row[3]
                                                          : row[1] + ", optional: " + row[3] + " (" + row[2] + " when left out)";
            EXPECT_NE(r.out.find(want), std::string::npos) << want << " in\n" << r.out;
        }
        for (const auto& row : rows(section(page_of(cls), "Messages")))
            EXPECT_NE(r.out.find(row[3]), std::string::npos) << row[3] << " in\n" << r.out;
    }
}

TEST_F(ObjectPages, EachExampleRenders) {
    // Made once, before the loop, since creating a link that already exists throws.
    fs::create_directory_symlink(fs::path(MOTE_SOURCE_DIR) / "examples/sounds", path("sounds"));
    for (const std::string& cls : kClasses) {
        SCOPED_TRACE(cls);
        const std::string example = section(page_of(cls), "Example");
        // The opening fence must be bare, with no language name. For "```\nabc\n```" open is 0 and
        // close is 8, so the four characters "abc\n" are written.
        const size_t open = example.find("```\n"), close = example.rfind("```");
        ASSERT_TRUE(open != std::string::npos && close > open);
        write("example.mote", example.substr(open + 4, close - open - 4));
        // An output is asked for only where there is a sound to write.
        const bool sounds = example.find("\nout ") != std::string::npos;
        std::vector<std::string> args{"render", "-q", path("example.mote").string()};
        if (sounds) args.insert(args.end(), {"-o", path("example.wav").string()});
        Outcome r = motetest::run_mote(args);
        EXPECT_EQ(r.status, 0) << r.err;
        // Even a warning on stderr fails the example, whatever the exit status.
        EXPECT_EQ(r.err, "");
        if (sounds) {
            motetest::Sound s = motetest::read_sound(path("example.wav"));
            EXPECT_TRUE(s.ok);
            EXPECT_GT(s.peak(), 0.f) << "the example makes a sound";
            // Removed so that the next class can't pass on the sound of this one.
            fs::remove(path("example.wav"));
        } else {
            EXPECT_FALSE(r.out.empty()) << "an example without sound prints";
        }
    }
}

}  // namespace
