// The `mote` program as a tool people use: the picture of a render, the
// progress and summary lines, `mote info`, renders that give the same bytes
// every time, an installed copy that finds its own pieces, and memory that
// stays flat however long the render.
#include <cairo.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "mote_cli.h"
#include "render/plot_layout.h"

namespace fs = std::filesystem;
namespace plot = mote::plot;

namespace {

// The mote of the build tree. The tests of an installed copy run another one by its own path, so a
// test that names this constant says nothing about an installation.
const std::string kMote = MOTE_BIN_DIR "/mote";

using motetest::Outcome;
using motetest::pointers;
using motetest::read_sound;
using motetest::slurp;
using motetest::Sound;

// An empty `part` is found in every string, so a case table can give "" as the expected text where
// the exit status is what counts.
bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Nothing in the environment may lead a program to the build tree's
// plug-ins or libraries.
const std::vector<std::string> kClean = {"LD_LIBRARY_PATH"};

// Also runs cmake, ldd and the installed mote, so the same environment changes hold for them as
// for the mote of the build tree.
Outcome run(const std::string& exe, const std::vector<std::string>& args, const fs::path& cwd = {}) {
    return motetest::run_program(exe, args, {cwd, kClean});
}

// Runs mote with standard input, output and error on a new pseudo-terminal
// 100 columns wide; `out` gets everything the terminal was sent.
Outcome run_on_terminal(const std::vector<std::string>& args, const fs::path& cwd) {
    // The strings live in argStore and argv points into them, so argStore must be complete before
    // pointers() is called and must outlive the exec. All of this is built before the fork, which
    // leaves the child nothing to do but change folder and exec.
    std::vector<std::string> argStore{kMote};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv = pointers(argStore);
    std::vector<std::string> changes = kClean;
    changes.push_back("TERM=xterm");
    // envStore owns the text that envp points to, as argStore does for argv. TERM is set here so
    // that the outcome does not depend on the terminal, if there is one, that the tests were
    // started from.
    std::vector<std::string> envStore = motetest::environment(changes);
    std::vector<char*> envp = pointers(envStore);
    struct winsize ws {};
    ws.ws_row = 24;
    ws.ws_col = 100;
    int master = -1;
    Outcome r;
    // The child gets the new terminal as its standard input, output and error, and the parent
    // keeps the master end. Standard output and standard error therefore arrive in one stream, in
    // the order written. No terminal settings are passed, so the default ones hold, with which the
    // tests see each newline as "\r\n".
    pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
    if (pid < 0) {
        r.err = std::string("forkpty: ") + std::strerror(errno);
        return r;
    }
    // The child leaves with _exit, not exit, so that it neither flushes the test program's
    // buffered output a second time nor runs its exit handlers. 126 and 127 are the shell's
    // statuses for a command that cannot be run and one that is not found; they come back in
    // r.status.
    if (pid == 0) {
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    char buf[4096];
    // A guard against a hang, not a measure of speed.
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    // Collects output until the terminal closes. The poll gives up after one second so that a
    // silent child still lets the loop look at the guard; once the guard has passed, the child is
    // killed and the loop goes on to the read, which then meets the closed terminal.
    for (;;) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 1000) == 0) {
            if (std::chrono::steady_clock::now() < guard) continue;
            ADD_FAILURE() << "mote still running on the terminal after 240 s: killed";
            ::kill(pid, SIGKILL);
        }
        // What is left in the terminal's buffer is still delivered after the child has ended, so
        // the loop stops at a failed or empty read and not at the child's exit. An interrupted
        // read is tried again, as it says nothing about the child.
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n > 0) {
            r.out.append(buf, size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;  // EIO once the child has gone and the terminal is closed
    }
    // The child is waited for after its output has been drained: the other way round, a child
    // blocked on a full terminal buffer would never exit.
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(master);
    // A child ended by a signal gets the shell's status, 128 plus the signal number: SIGKILL,
    // which is 9, gives 137. Such a status cannot be taken for the 0, 1 or 2 that the tests
    // expect.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

// The channels are ints from 0 to 255, not bytes, so that sums such as `c.r + 60` in is_wave_ink
// cannot wrap round.
struct Rgb {
    int r, g, b;
    // The weights are the usual ones for the brightness of red, green and blue and add up to 1, so
    // black gives 0 and white 255. The limits in the spectrogram checks are on this scale.
    double luminance() const { return 0.299 * r + 0.587 * g + 0.114 * b; }
};

// An image as rows of 32-bit pixels without padding, top row first. As long as `ok` is false there
// are no pixels, so a test asserts `ok` before it calls at(), which does not check its
// coordinates.
struct Picture {
    bool ok = false;
    int width = 0, height = 0;
    std::vector<uint32_t> pixels;
    Rgb at(int x, int y) const {
        // Red is in bits 16 to 23, green in 8 to 15 and blue in 0 to 7; the top byte is ignored.
        // 0x00204080 gives 32, 64, 128, which is_wave_ink accepts, since 128 is above both 32 + 60
        // and 120.
        uint32_t p = pixels[size_t(y) * size_t(width) + size_t(x)];
        return {int(p >> 16 & 0xff), int(p >> 8 & 0xff), int(p & 0xff)};
    }
};

// A file that is missing or is not a PNG gives a Picture with `ok` false and size 0. Cairo returns
// a surface in an error state then, not a null pointer, so the surface is destroyed on both paths.
Picture read_png(const fs::path& p) {
    Picture pic;
    cairo_surface_t* s = cairo_image_surface_create_from_png(p.c_str());
    if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
        // Cairo asks for a flush before the pixels of a surface are read directly.
        cairo_surface_flush(s);
        pic.width = cairo_image_surface_get_width(s);
        pic.height = cairo_image_surface_get_height(s);
        // The stride is in bytes and may be more than four times the width. Rows are therefore
        // found by stride and copied one by one, which drops the padding and lets at() compute its
        // index from the width alone.
        const int stride = cairo_image_surface_get_stride(s);
        const unsigned char* data = cairo_image_surface_get_data(s);
        for (int y = 0; y < pic.height; ++y) {
            const auto* line = reinterpret_cast<const uint32_t*>(data + size_t(y) * size_t(stride));
            pic.pixels.insert(pic.pixels.end(), line, line + pic.width);
        }
        pic.ok = true;
    }
    cairo_surface_destroy(s);
    return pic;
}

// The waveform's own blue, not the panel's grey or the grid's.
bool is_wave_ink(const Rgb& c) { return c.b > c.r + 60 && c.b > 120; }

// The base fixture supplies the scratch folder behind path(), write(), files() and dir_; this
// class adds a short way to run the mote of the build tree.
class MoteTool : public motetest::ScratchTest {
protected:
    // The counterpart of run_on_terminal: standard output and standard error come back apart, and
    // neither is a terminal, which the tests of the progress line depend on.
    Outcome mote(const std::vector<std::string>& args, const fs::path& cwd = {}) const { return run(kMote, args, cwd); }
};

// ---- the picture ------------------------------------------------------------------

TEST_F(MoteTool, PlotDrawsEachChannelsWaveformAndSpectrogramOnOneTimeAxis) {
    // Channel 1: 0 for the first half, 0.5 for the second; channel 2: a
    // 1 kHz ramp; channel 3: silence. 10 frames to each of the 1008 columns.
    write("p.mote",
          "samplerate 10080\nblocksize 10\nduration 1000\n"
          "object a sig~ 0\nobject r rampfan~\nobject z sig~ 0\n"
          "out 1 a 0\nout 2 r 0\nout 3 z 0\n"
          "at 500 a 0 0.5\nat 0 r 0 1000\n");
    // No -o is given, so the sound goes beside the patch under the patch's name, p.wav, which is
    // read back below.
    Outcome r = mote({"render", path("p.mote").string(), "--plot", path("p.png").string(), "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_sound(path("p.wav")).ok) << "the sound is written as well";
    Picture pic = read_png(path("p.png"));
    ASSERT_TRUE(pic.ok);
    EXPECT_EQ(pic.width, plot::kWidth);
    EXPECT_EQ(pic.height, plot::image_height(3));
    static_assert(plot::kColumns == 1008, "the patch gives each column 10 frames");

    // The step at 500 ms is in column 504 of 1008.
    const plot::Rect wave = plot::wave_rect(0);
    // The rows where samples of 0.5 and 0.85 belong, counted from the top of the picture. The
    // first must be inked once the signal is at 0.5; the second lies above the signal and must
    // stay free of ink.
    const int half = wave.y + int(std::lround(plot::wave_row(0.5, 1, wave.h)));
    const int high = wave.y + int(std::lround(plot::wave_row(0.85, 1, wave.h)));
    // The step comes at frame 5040, half of 10080, and 5040 / 10 is column 504. It also falls on a
    // block boundary, as blocks are 10 frames long. If no ink is found the value stays -1, which
    // cannot pass for a column.
    int firstInk = -1;
    for (int c = 0; c < wave.w; ++c) {
        if (is_wave_ink(pic.at(wave.x + c, half))) {
            firstInk = c;
            break;
        }
    }
    EXPECT_EQ(firstInk, 504);
    // Starts 16 columns after the step, clear of its edge, and looks at every 37th column as a
    // sample of the rest.
    for (int c = 520; c < wave.w; c += 37) {
        EXPECT_TRUE(is_wave_ink(pic.at(wave.x + c, half))) << "column " << c;
        EXPECT_FALSE(is_wave_ink(pic.at(wave.x + c, high))) << "column " << c << " above the signal";
    }

    // The ramp's fundamental is the brightest row of its spectrogram.
    const plot::Rect band = plot::spectrogram_rect(1);
    const plot::FreqAxis axis = plot::freq_axis(10080);
    // Picture rows count downwards while the axis counts its rows from the bottom, so axis row 0
    // is the band's last pixel row. With a band at y 200 that is 100 high, axis row 30 would be at
    // 200 + 100 - 1 - 30 = 269.
    const int want = band.y + band.h - 1 - int(std::floor(axis.row_of(1000)));
    // Three columns well inside the render, away from the start and the end. The search for the
    // brightest row covers the whole height of the band, so a stronger overtone would be found and
    // fail the test; two rows of tolerance allow for rounding.
    for (int c : {100, 500, 900}) {
        int brightest = band.y;
        for (int y = band.y; y < band.y + band.h; ++y)
            if (pic.at(band.x + c, y).luminance() > pic.at(band.x + c, brightest).luminance()) brightest = y;
        EXPECT_NEAR(brightest, want, 2) << "column " << c;
    }

    // Silence is the darkest colour everywhere.
    const plot::Rect quiet = plot::spectrogram_rect(2);
    // A grid of every third row and seventh column stands for the whole panel. The maximum is
    // kept, so a single light point on the grid is enough to fail.
    double lightest = 0;
    for (int y = quiet.y; y < quiet.y + quiet.h; y += 3)
        for (int c = 0; c < quiet.w; c += 7) lightest = std::max(lightest, pic.at(quiet.x + c, y).luminance());
    EXPECT_LT(lightest, 8);
}

// Renders whose length or level is at an extreme still have to give a picture of the full size:
// its width does not depend on the duration, and its height follows from the number of channels
// drawn.
TEST_F(MoteTool, PlotHandlesEmptyShortAndWideRenders) {
    struct Case {
        const char* patch;
        int channels;  // in the picture
    };
    // At 1000 Hz, 3 ms are 3 frames for 1008 columns; at 8 Hz, one second is 8 frames. 3e38 is
    // still a finite float, whose largest value is about 3.4e38, but its square is not. `out 20`
    // makes more channels than a picture shows, so the height is that of kMaxChannels.
    const Case cases[] = {
        {"duration 0\nobject a sig~ 0.5\nout 1 a 0\n", 1},
        {"samplerate 1000\nduration 3\nobject a sig~ 0.5\nout 1 a 0\n", 1},  // fewer frames than columns
        {"samplerate 8\nduration 1000\nobject a sig~ 0.5\nout 1 a 0\n", 1},   // a transform longer than the render
        {"duration 50\nobject a sig~ 3e38\nout 1 a 0\nout 2 a 0\n", 2},      // far past full scale
        {"duration 20\nobject a sig~ 0.5\nout 20 a 0\n", plot::kMaxChannels},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.patch);
        write("p.mote", c.patch);
        // Without this, a render that wrote no picture would be judged by the one the case before
        // it left behind.
        fs::remove(path("p.png"));
        Outcome r = mote({"render", path("p.mote").string(), "--plot", path("p.png").string(), "-q"});
        ASSERT_EQ(r.status, 0) << r.err;
        Picture pic = read_png(path("p.png"));
        ASSERT_TRUE(pic.ok);
        EXPECT_EQ(pic.width, plot::kWidth);
        EXPECT_EQ(pic.height, plot::image_height(c.channels));
    }
}

// Refused command lines give status 2, and files that cannot be written give 1. In both cases
// neither a sound nor a picture may be left, not even the one of the two that could have been
// written.
TEST_F(MoteTool, PlotMisuseAndFailuresWriteNothing) {
    const std::string patch = write("p.mote", "duration 5\nobject a sig~ 1\nout 1 a 0\n").string();
    const std::string silent = write("silent.mote", "duration 5\nobject a sig~ 1\n").string();
    fs::create_directories(path("folder"));
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* error;
    };
    // The first case clashes without -o because the sound of p.mote goes to p.wav by default. In
    // the last one the picture's own path is good and the sound's is not, so it shows that a
    // failure with one file leaves nothing of the other.
    const Case cases[] = {
        {{"render", patch, "--plot", path("p.wav").string()}, 2, "the picture and the sound cannot both be"},
        {{"render", patch, "-o", path("x.png").string(), "--plot", path("x.png").string()}, 2, "cannot both be"},
        {{"render", patch, "--plot", patch}, 2, "would overwrite the patch"},
        {{"render", patch, "--plot", path("folder").string()}, 2, "is a folder"},
        {{"render", patch, "--plot"}, 2, ""},
        {{"render", silent, "--plot", path("s.png").string()}, 2, "has no out, so there is no sound to draw"},
        {{"render", patch, "--plot", path("no/such/p.png").string()}, 1, "cannot write"},
        {{"render", patch, "--plot", path("folder/p.png").string(), "-o", path("no/such/p.wav").string()}, 1,
         "cannot write"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        Outcome r = mote(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(contains(r.err, c.error)) << r.err;
        EXPECT_EQ(r.out, "");
        // The folder is compared after each case, so a stray file is reported under the case that
        // made it. `folder` is looked into as well, because the last case names a picture inside
        // it.
        EXPECT_EQ(files(), std::set<std::string>({"p.mote", "silent.mote", "folder"}));
        EXPECT_TRUE(fs::is_empty(path("folder")));
    }
}

// ---- progress and summary ------------------------------------------------------------

const std::regex kSummary(R"(rendered (\d+\.\d{3}) s of audio in (\d+\.\d{3}) s \((\d+\.\d)x real time\)(.*))");

// The levels are compared exactly and the times only for consistency, since how long a render
// takes depends on the machine.
TEST_F(MoteTool, EveryRenderEndsWithOneSummaryLineOnStandardError) {
    struct Case {
        const char* patch;
        const char* seconds;
        const char* levels;  // what follows the times
    };
    // A peak of 0.5 is 20 log10(0.5) = -6.02, shown as -6.0 dBFS, and a render without samples has
    // a peak of -inf. At 1000 Hz, 1500.5 ms are 1500.5 samples, which become 1501 whole ones,
    // hence 1.501 s. A patch without `out` has no level to report.
    const Case cases[] = {
        {"duration 2000\nobject a sig~ 0.5\nout 1 a 0\n", "2.000", "; peak -6.0 dBFS"},
        {"samplerate 1000\nduration 1500.5\nobject a sig~ 0.5\nout 1 a 0\n", "1.501", "; peak -6.0 dBFS"},  // whole samples
        {"duration 250\nobject a sig~ 0.5\n", "0.250", ""},                                 // no file written
        {"duration 0\nobject a sig~ 0.5\nout 1 a 0\n", "0.000", "; peak -inf dBFS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.patch);
        write("p.mote", c.patch);
        Outcome r = mote({"render", path("p.mote").string()});
        ASSERT_EQ(r.status, 0) << r.err;
        // One newline in all, and that one at the end, means exactly one line. The count also
        // guarantees that the text is not empty before back() is called.
        ASSERT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        ASSERT_EQ(r.err.back(), '\n');
        std::string line = r.err.substr(0, r.err.size() - 1);
        std::smatch m;
        // The whole line has to match. Group 1 is the length of the audio, 2 the time taken, 3 the
        // speed and 4 whatever follows, which is empty when there is no sound.
        ASSERT_TRUE(std::regex_match(line, m, kSummary)) << line;
        EXPECT_EQ(m[1].str(), c.seconds);
        EXPECT_EQ(m[4].str(), c.levels);
        double wall = std::stod(m[2].str()), factor = std::stod(m[3].str());
        EXPECT_GE(wall, 0);
        // The time is printed to a millisecond, so for very short renders rounding swamps the
        // quotient, and 0.000 could not be divided by at all. From 0.05 s on, rounding is within 1
        // percent: 2.000 s in 0.050 s is 40.0x, and the tolerance there is 40 * 0.02 + 0.1 = 0.9.
        if (wall >= 0.05) {
            EXPECT_NEAR(factor, std::stod(m[1].str()) / wall, factor * 0.02 + 0.1);
        }
        EXPECT_EQ(r.err.find('\r'), std::string::npos) << "no progress line when standard error is a file";
    }
}

// Goes through each kind of outcome with both spellings of the option: a good render, a patch with
// an error, a refused command line and a missing patch. Only the first may leave standard error
// empty.
TEST_F(MoteTool, QuietSilencesProgressAndSummaryButNotErrors) {
    const std::string good = write("good.mote", "duration 2000\nobject l spill 7\nprint l 0\nat 5 l 0 bang\n").string();
    const std::string bad = write("bad.mote", "duration 5\nobject a nosuch~\nout 1 a 0\n").string();
    for (const char* quiet : {"-q", "--quiet"}) {
        SCOPED_TRACE(quiet);
        Outcome r = mote({"render", good, quiet});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(contains(r.out, "5 l 0 int 7")) << "standard output is as it was";

        r = mote({"render", bad, quiet});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind(bad + ":2: no class nosuch~", 0), 0u) << r.err;
        EXPECT_EQ(r.out, "");

        r = mote({"render", good, quiet, "--volume", "11"});
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err, "");

        r = mote({"render", path("missing.mote").string(), quiet});
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(contains(r.err, "cannot read the patch")) << r.err;
    }
}

// Renders one patch on a terminal, on a terminal with --quiet, and with no terminal, so that the
// differences come from the output and the option alone. A shorter patch shows where the progress
// line is left out altogether.
TEST_F(MoteTool, ProgressLineAppearsOnlyOnATerminalAndIsErasedAtTheEnd) {
    write("long.mote",
          "duration 3000\nobject a sig~ 0.5\nobject l spill 1\nprint l 0\nat 1000 l 0 bang\nout 1 a 0\n");
    write("short.mote", "duration 900\nobject a sig~ 0.5\nout 1 a 0\n");
    // A carriage return to the start of the line, then the terminal's code to clear from the
    // cursor to the end of the line: four bytes in all.
    const std::string erase = "\r\x1b[K";

    Outcome term = run_on_terminal({"render", "long.mote"}, dir_);
    ASSERT_EQ(term.status, 0) << term.out;
    const std::string& t = term.out;
    // "% [" occurs in the progress line and not in the summary or the patch's own output, so it
    // marks each redraw.
    size_t bar = t.find("% [");
    ASSERT_NE(bar, std::string::npos) << t;
    EXPECT_TRUE(contains(t, " of 3.0 s")) << t;
    // A line of standard output takes the progress line off the terminal first.
    EXPECT_TRUE(contains(t, erase + "1000 l 0 int 1\r\n")) << t;
    // It is erased before the summary, which ends the output.
    size_t summary = t.rfind("rendered 3.000 s of audio in ");
    ASSERT_NE(summary, std::string::npos) << t;
    EXPECT_GT(summary, bar);
    // The four bytes right before the summary must be the erasing sequence; otherwise the remains
    // of the last progress line would show on the same line.
    EXPECT_EQ(t.compare(summary - erase.size(), erase.size(), erase), 0) << t;
    EXPECT_EQ(t.substr(t.size() - 2), "\r\n");
    // The first newline after the start of the summary is the last byte of the output, so nothing
    // is printed after that line.
    EXPECT_EQ(t.find('\n', summary), t.size() - 1);
    // Visits each redraw, which runs from a carriage return to the code that clears the rest of
    // the line. With the return at byte 10 and the code at byte 90, the text is 90 - 10 - 1 = 79
    // bytes. At most 99 of the 100 columns may be used: text that wrapped could not be taken back
    // with a carriage return.
    for (size_t at = bar; at != std::string::npos; at = t.find("% [", at + 1)) {
        size_t start = t.rfind('\r', at), end = t.find("\x1b[K", at);
        ASSERT_NE(end, std::string::npos);
        EXPECT_LE(end - start - 1, 99u) << "each redraw fits the terminal's width";
    }

    Outcome shortRun = run_on_terminal({"render", "short.mote"}, dir_);
    ASSERT_EQ(shortRun.status, 0) << shortRun.out;
    EXPECT_FALSE(contains(shortRun.out, "% [")) << "less than a second of audio shows no progress";
    EXPECT_TRUE(contains(shortRun.out, "rendered 0.900 s of audio")) << shortRun.out;

    Outcome quiet = run_on_terminal({"render", "long.mote", "--quiet"}, dir_);
    ASSERT_EQ(quiet.status, 0) << quiet.out;
    // The "\r\n" in front ends the line printed before this one, the banner of the list objects.
    // It shows that the message starts on a fresh line with no erasing code before it.
    EXPECT_TRUE(contains(quiet.out, "\r\n1000 l 0 int 1\r\n")) << quiet.out;
    EXPECT_FALSE(contains(quiet.out, "\x1b")) << quiet.out;
    EXPECT_FALSE(contains(quiet.out, "rendered")) << quiet.out;

    Outcome file = mote({"render", "long.mote"}, dir_);
    ASSERT_EQ(file.status, 0) << file.err;
    EXPECT_FALSE(contains(file.err, "%")) << file.err;
    EXPECT_EQ(std::count(file.err.begin(), file.err.end(), '\n'), 1) << file.err;
}

// Both kinds of binary output to "-" are refused when standard output is a terminal. The message
// is looked for in r.out because the terminal receives standard error too, and the patch must
// remain the only file.
TEST_F(MoteTool, NoSoundOrPictureIsPouredOntoATerminal) {
    const std::string patch = write("p.mote", "duration 5\nobject a sig~ 0.5\nout 1 a 0\n").string();
    for (const std::vector<std::string>& args : {std::vector<std::string>{"render", patch, "-o", "-"},
                                                std::vector<std::string>{"render", patch, "--plot", "-"}}) {
        SCOPED_TRACE(args.back());
        Outcome r = run_on_terminal(args, dir_);
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(contains(r.out, "to a terminal; send standard output to a file or a pipe")) << r.out;
        EXPECT_EQ(files(), std::set<std::string>({"p.mote"}));
    }
}

// ---- help and info ---------------------------------------------------------------------

TEST_F(MoteTool, HelpNamesEveryCommandAndOption) {
    struct Case {
        std::vector<std::string> args;
        std::vector<const char*> words;
    };
    // The words are looked for anywhere in the help text, so its layout and wording can change
    // freely as long as each command, option and example class is still named.
    const Case cases[] = {
        {{"--help"}, {"render", "info", "MOTE_PATH"}},
        {{"render", "--help"}, {"PATCH", "--output", "--plot", "FILE.png", "--quiet", "--path", "DIR"}},
        {{"info", "--help"}, {"CLASS", "ARG", "--path", "sig~", "sfplay~", "metro", "buffer~"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        Outcome r = mote(c.args);
        EXPECT_EQ(r.status, 0);
        for (const char* w : c.words) EXPECT_TRUE(contains(r.out, w)) << w << " in\n" << r.out;
    }
    // Checks the form alone: `mote 1.2.3` and `mote 1.2.3+4.gabc` both pass, while more text or a
    // second line does not.
    Outcome v = mote({"--version"});
    EXPECT_EQ(v.status, 0);
    // The version itself, from git describe, is checked by Release.VersionIsTheCommitsFromGitDescribeEverywhere.
    EXPECT_TRUE(std::regex_match(v.out, std::regex(R"(mote \d+\.\d+\.\d+([+~][0-9A-Za-z.+~]+)?\n)"))) << v.out;
}

// The two lists are compared differently. An entry of `shown` must equal a whole line once its
// leading spaces are gone; an entry of `notShown` is sought in the raw output, so its spaces and
// newlines count.
struct InfoCase {
    std::vector<std::string> args;
    std::vector<std::string> shown;    // lines (after trimming) that must be there
    std::vector<std::string> notShown; // parts that must not be anywhere
};

// Only leading spaces go. The spacing inside a line stays, so the expected lines also fix how the
// columns are aligned, and a line of nothing but spaces becomes an empty string.
std::vector<std::string> trimmed_lines(const std::string& s) {
    std::vector<std::string> v;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) {
        size_t a = l.find_first_not_of(' ');
        v.push_back(a == std::string::npos ? "" : l.substr(a));
    }
    return v;
}

TEST_F(MoteTool, InfoDescribesArgumentsInletsOutletsMessagesAndBanners) {
    // Arguments after the class shape the object described: rampfan~ has 2 outlets without one, 8
    // with 8, and 64 with 100, the last being outlet 63. The space at the end of "outlet 2 " keeps
    // it from matching outlets 20 to 29. sfplay~ without its FILE has no inlets and outlets to
    // list; with a sound of one channel it has one outlet.
    const InfoCase cases[] = {
        {{"mote.flow~"},
         {"mote.flow~: a signal object", "from " MOTE_PLUGIN_DIR "/mote.flow~.mxe",
          "1  symbol: the name of the buffer~ holding the sound (one channel), looked up when the audio starts",
          "2  symbol: the name of the buffer~ holding the window (one channel), read once per grain",
          "Inlets and outlets of: object ID mote.flow~ name1 name2",
          "inlet 0   signal   (signal/float) frequency, in hertz",
          "inlet 1   signal   (signal/float) sound begin, in milliseconds",
          "inlet 2   signal   (signal/float) grain pitch multiplier, 1.0 = unchanged",
          "outlet 0  signal   (signal) grain output", "setSound setWin float int reverse sndInterp winInterp getinfo",
          "Posted on getinfo:", "mote.flow~ object by Tamberlin"},
         {"inlet 3", "outlet 1", "Posted when the class was loaded"}},
        {{"rampfan~"},
         {"1  int, optional: the number of ramps, 2 to 64 (fewer give 2, more 64, without a word) (2 when left out)",
          "Inlets and outlets of: object ID rampfan~",
          "outlet 0  signal   (signal) phasor output 1 of 2", "outlet 1  signal   (signal) phasor output 2 of 2",
          "float int getinfo", "rampfan~ object by Tamberlin"},
         {"outlet 2 "}},
        {{"rampfan~", "8"}, {"Inlets and outlets of: object ID rampfan~ 8", "outlet 7  signal   (signal) phasor output 8 of 8"}, {"outlet 8 "}},
        {{"rampfan~", "100"}, {"outlet 63 signal   (signal) phasor output 64 of 64"}, {"outlet 64"}},
        {{"spill"},
         {"spill: a message object",
          "1  atoms, optional: the list to cycle through (at most 256); with it, the object cycles (none when left out)",
          "inlet 0   message  Bang to spill",
          "inlet 1   message  Input list without output", "outlet 0  message  Members of list",
          "outlet 1  message  bang when finished", "bang int float list anything once symbol access get set",
          "Posted when the class was loaded:", "Kitbag list objects: spill, Kgather, Kstash (loaded first: spill)"},
         {"signal", "Posted on getinfo", "inlet 2"}},
        {{"spill", "1", "2.5", "foo"}, {"Inlets and outlets of: object ID spill 1 2.5 foo", "outlet 1  message  bang with last item"}, {}},
        {{"Kgather"}, {"inlet 1   int      Timeout time", "int at inlet 1"}, {}},
        {{"arcbal~", "7"}, {"Posted when it was made:", "arcbal~: pan value is out of range"}, {}},
        {{"sig~"},
         {"sig~: a built-in signal object", "made with: object ID sig~ [VALUE]",
          "1  number, optional: the value of every sample (0 when left out)",
          "inlet 0   message  (float) the value of the signal", "outlet 0  signal   (signal) the value, in every sample"},
         {"\n  from "}},
        {{"sfplay~"}, {"sfplay~: a built-in signal object", "made with: object ID sfplay~ FILE [QUALITY]"}, {"Inlets and outlets of"}},
        {{"sfplay~", MOTE_SOURCE_DIR "/examples/sounds/voice.wav"}, {"outlet 0  signal   (signal) one channel of FILE"}, {"outlet 1"}},
        {{"buffer~"}, {"made with: buffer NAME FILE [CHANNEL|mix], buffer NAME window SHAPE FRAMES [PARAM], or buffer NAME empty MS [CHANNELS]"}, {"inlet 0"}},
        {{"metro"},
         {"metro: a built-in message object", "1  number, optional: the interval in milliseconds (5 when left out)",
          "inlet 1   message  (float) interval, in milliseconds", "outlet 0  message  (bang) a bang every interval",
          "bang int float stop"},
         {}},
    };
    for (const InfoCase& c : cases) {
        std::vector<std::string> args{"info"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        Outcome r = mote(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        std::vector<std::string> lines = trimmed_lines(r.out);
        for (const std::string& want : c.shown)
            EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want << " in\n" << r.out;
        for (const std::string& part : c.notShown) EXPECT_FALSE(contains(r.out, part)) << part << " in\n" << r.out;
    }
}

// Status 1 is for a class that is not found or an object that cannot be made, and 2 for a command
// line that is refused. Where the expected beginning is "", the check that standard error is not
// empty does the work.
TEST_F(MoteTool, InfoErrorsFollowTheConventions) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* error;  // the beginning of standard error
    };
    // 3000000000 is above 2147483647, the largest signed 32-bit integer, so it is refused as a
    // number before rampfan~ can limit it to 64.
    const Case cases[] = {
        {{"info", "nosuch~"}, 1, "mote info: no class nosuch~ (looked for nosuch~.mxe in "},
        {{"info", "../plugins/spill"}, 1, "mote info: unknown class ../plugins/spill"},
        {{"info", "sfplay~", "missing.wav"}, 1, "mote info: sfplay~: the object could not be created"},
        {{"info"}, 2, ""},
        {{"info", "spill", "--path", "/nonexistent/folder"}, 2, ""},
        {{"info", "--colour", "spill"}, 2, ""},
        {{"info", "rampfan~", "3000000000"}, 2, "mote info: number out of range for an argument: 3000000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        Outcome r = mote(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err, "");
        EXPECT_EQ(r.err.rfind(c.error, 0), 0u) << r.err;
        // Two arguments and status 1 pick out the first two cases, where the class itself is
        // unknown. With sfplay~ and a missing file the class is known, so standard output is left
        // unchecked there.
        if (c.status == 1 && c.args.size() == 2) {
            EXPECT_EQ(r.out, "") << "nothing is known of a class that is not found";
        }
    }
    // A plug-in found through --path is described like any other.
    fs::create_directories(path("extra"));
    // A copy of Kstash.mxe under a new name: the name Kpocket can be found only through the extra
    // folder, and the "from" line then proves which file was used.
    fs::copy_file(MOTE_PLUGIN_DIR "/Kstash.mxe", path("extra/Kpocket.mxe"));
    Outcome found = mote({"info", "Kpocket", "--path", path("extra").string()});
    EXPECT_EQ(found.status, 0) << found.err;
    EXPECT_TRUE(contains(found.out, "from " + path("extra/Kpocket.mxe").string())) << found.out;
}

// ---- the same bytes every time ------------------------------------------------------------

TEST_F(MoteTool, EveryExampleRendersToTheSameBytesEveryTime) {
    std::vector<fs::path> patches;
    for (const auto& e : fs::recursive_directory_iterator(MOTE_SOURCE_DIR "/examples"))
        // An abstraction (a patch with outlets) is rendered through the patch that uses it.
        if (e.is_regular_file() && e.path().extension() == ".mote" && !contains(slurp(e.path()), " outlet~\n"))
            patches.push_back(e.path());
    // A directory is listed in no particular order; sorting makes every run go through the
    // examples in the same one.
    std::sort(patches.begin(), patches.end());
    ASSERT_FALSE(patches.empty());
    for (const fs::path& p : patches) {
        SCOPED_TRACE(p.string());
        // Looks for `out ` at the start of a line, so the same letters later in a line do not
        // count.
        if (!std::regex_search(slurp(p), std::regex("(^|\n)out "))) {
            // A patch without `out` has no sound to write or draw: its standard output is what it gives.
            Outcome plain = mote({"render", p.string(), "-q"});
            ASSERT_EQ(plain.status, 0) << plain.err;
            Outcome again = mote({"render", p.string(), "-q"});
            ASSERT_EQ(again.status, 0) << again.err;
            EXPECT_EQ(plain.out, again.out);
            continue;
        }
        // Three renders answer two questions. The first has no picture and the second has one, so
        // a and b show whether drawing affects the sound; the second and third are alike, so b and
        // c show whether a render repeats itself.
        Outcome plain = mote({"render", p.string(), "-o", path("a.wav").string(), "-q"});
        ASSERT_EQ(plain.status, 0) << plain.err;
        Outcome first = mote({"render", p.string(), "-o", path("b.wav").string(), "--plot", path("b.png").string(), "-q"});
        ASSERT_EQ(first.status, 0) << first.err;
        Outcome second = mote({"render", p.string(), "-o", path("c.wav").string(), "--plot", path("c.png").string(), "-q"});
        ASSERT_EQ(second.status, 0) << second.err;
        EXPECT_EQ(plain.out, first.out);
        EXPECT_EQ(first.out, second.out);
        const std::string a = slurp(path("a.wav")), b = slurp(path("b.wav")), c = slurp(path("c.wav"));
        EXPECT_FALSE(a.empty());
        // Compared inside EXPECT_TRUE so that a difference does not print two whole binary files,
        // as EXPECT_EQ would.
        EXPECT_TRUE(a == b) << "drawing the picture changes nothing in the sound";
        EXPECT_TRUE(b == c);
        const std::string pb = slurp(path("b.png")), pc = slurp(path("c.png"));
        // The eight bytes that begin every PNG file. Two files that were equal but empty or of
        // another kind would pass the comparison after this one, but not this check.
        EXPECT_EQ(pb.substr(0, 8), "\x89PNG\r\n\x1a\n");
        EXPECT_TRUE(pb == pc) << "the picture is the same bytes as well";
        // Removed so that the next example cannot be compared with files left by this one, and so
        // that the sounds do not pile up.
        for (const char* f : {"a.wav", "b.wav", "c.wav", "b.png", "c.png"}) fs::remove(path(f));
    }
}

// ---- an installed copy ----------------------------------------------------------------------

TEST_F(MoteTool, AnInstalledMoteFindsItsLibraryAndPluginsByItself) {
    // Installs into the scratch folder, then runs that copy from a working folder of its own, so
    // whatever it loads it must find from where it is installed.
    const fs::path prefix = path("prefix");
    Outcome install = run(MOTE_CMAKE_COMMAND, {"--install", MOTE_BINARY_DIR, "--prefix", prefix.string()});
    ASSERT_EQ(install.status, 0) << install.out << install.err;

    const fs::path lib = prefix / MOTE_INSTALL_LIBDIR;
    const fs::path bin = prefix / "bin" / "mote";
    EXPECT_TRUE(fs::exists(bin));
    // libmote-host.so is private to mote, beside its plug-in folder.
    EXPECT_TRUE(fs::exists(lib / "mote/libmote-host.so"));
    EXPECT_FALSE(fs::exists(lib / "libmote-host.so"));
    EXPECT_TRUE(fs::exists(prefix / "share/man/man1/mote.1.gz"));
    EXPECT_TRUE(fs::exists(prefix / "share/doc/mote/docs/patch-format.md"));
    // From the build folder only the .mxe files count, since other files may lie there. From the
    // installed folder every name is taken, so a file too many fails the comparison just as a
    // missing one does.
    std::set<std::string> built, installed;
    for (const auto& e : fs::directory_iterator(MOTE_PLUGIN_DIR))
        if (e.path().extension() == ".mxe") built.insert(e.path().filename().string());
    for (const auto& e : fs::directory_iterator(lib / "mote/plugins")) installed.insert(e.path().filename().string());
    EXPECT_FALSE(built.empty());
    EXPECT_EQ(installed, built);

    // The loader finds libmote-host.so in the prefix, for the program and for each plug-in.
    for (const fs::path& file : {bin, lib / "mote/plugins/mote.flow~.mxe", lib / "mote/plugins/spill.mxe"}) {
        SCOPED_TRACE(file.string());
        Outcome ldd = run("ldd", {file.string()});
        ASSERT_EQ(ldd.status, 0) << ldd.err;
        EXPECT_FALSE(contains(ldd.out, "not found")) << ldd.out;
        // A line of ldd reads `libmote-host.so => PATH (ADDRESS)`; the path is cut out between the
        // arrow and the " (" that follows it.
        const std::string arrow = "libmote-host.so => ";
        size_t at = ldd.out.find(arrow);
        ASSERT_NE(at, std::string::npos) << ldd.out;
        at += arrow.size();
        fs::path found = ldd.out.substr(at, ldd.out.find(" (", at) - at);
        // The loader may report a path with `..` in it, so both sides are resolved before they are
        // compared. weakly_canonical is used for the reported path because it accepts one that
        // does not exist, which then shows as a mismatch and not as an exception.
        EXPECT_EQ(fs::weakly_canonical(found), fs::canonical(lib / "mote/libmote-host.so")) << ldd.out;
    }

    // No --path, no MOTE_PATH, nothing of the build tree in the environment.
    write("work/p.mote",
          "samplerate 1000\nblocksize 10\nduration 100\n"
          "object r rampfan~ 4\nobject p arcbal~ 0.5\nobject l spill 5\n"
          "connect r 3 p 0\nout 1 p 0\nout 2 p 1\nprint l 0\nat 0 r 0 50\nat 20 l 0 bang\n");
    // The patch uses three plug-ins, rampfan~, arcbal~ and spill, so status 0 already means that
    // all of them were found. The bang at 20 ms has to come back as spill's 5.
    Outcome r = run(bin.string(), {"render", "p.mote"}, path("work"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "20 l 0 int 5")) << r.out;
    Sound w = read_sound(path("work/p.wav"));
    ASSERT_TRUE(w.ok);
    // 100 ms at 1000 Hz are 100 frames.
    EXPECT_EQ(w.frames, 100);
    // A level above 0.1 shows that the ramp really went through rampfan~ and arcbal~ to the file,
    // which the frame count alone would not.
    float highest = 0;
    for (const auto& c : w.channel) highest = std::max(highest, *std::max_element(c.begin(), c.end()));
    EXPECT_GT(highest, 0.1f);

    Outcome info = run(bin.string(), {"info", "mote.flow~"}, path("work"));
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_TRUE(contains(info.out, "from " + (lib / "mote/plugins/mote.flow~.mxe").lexically_normal().string()))
        << info.out;
}

// ---- a long render ----------------------------------------------------------------------------

// The 64-stream patch of bench/, with another duration and with its sounds
// found from anywhere (its stream.mote is found with --path).
std::string big_render(int seconds) {
    // Rewrites the patch line by line and copies what it does not know unchanged. For 20 seconds
    // the duration becomes 20000, an event at 20000 stays and one at 20001 is dropped. In buffer
    // lines the `../` before `examples/` gives way to the source folder, as the patch is rendered
    // from the scratch folder, where the relative path would lead nowhere.
    std::string text = slurp(MOTE_SOURCE_DIR "/bench/big-render.mote");
    std::istringstream in(text);
    std::string out;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("duration ", 0) == 0) line = "duration " + std::to_string(seconds * 1000);
        // What comes after the end would never happen, and is refused.
        if (line.rfind("at ", 0) == 0 && std::stod(line.substr(3)) > seconds * 1000.0) continue;
        size_t up = line.find("../examples/");
        if (line.rfind("buffer ", 0) == 0 && up != std::string::npos)
            line.replace(up, 3, std::string(MOTE_SOURCE_DIR) + "/");
        out += line + "\n";
    }
    return out;
}

TEST_F(MoteTool, MemoryStaysFlatInTheLengthOfTheRender) {
    // The longer render has at least 20 MB more samples than the shorter (stereo
    // float at 44.1 kHz is 353 kB a second), well beyond the margin below.
#ifdef MOTE_SANITIZE
    const int shortSeconds = 3, longSeconds = 60;  // the sanitizers make the render about ten times slower
#else
    // Stereo float is 44100 * 2 * 4 = 352800 bytes a second, so 100 seconds more are about 35 MB.
    // A render that kept its samples in memory would exceed the margin of 12 MB clearly. New
    // lengths must keep that distance.
    const int shortSeconds = 20, longSeconds = 120;
#endif
    // kB: the allocator, the loader and the font caches vary the peak by a few
    // MB from run to run, more on a loaded machine.
    const long margin = 12 * 1024;
    const std::string patch = slurp(MOTE_SOURCE_DIR "/bench/big-render.mote");
    // Makes sure that the patch has the duration line big_render replaces, and that both lengths
    // used here are cuts of a longer piece.
    ASSERT_TRUE(contains(patch, "duration 600000")) << "ten minutes";
    long peak[2] = {0, 0};
    const int seconds[2] = {shortSeconds, longSeconds};
    // Each render is a process of its own, so the two peaks do not influence each other. All the
    // checks on the sound and the picture come first, because a low peak means little if the
    // render did not do its work.
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(seconds[i]);
        write("big.mote", big_render(seconds[i]));
        Outcome r = mote({"render", path("big.mote").string(), "--path", MOTE_SOURCE_DIR "/bench", "-o",
                          path("big.wav").string(), "--plot", path("big.png").string(), "-q"});
        ASSERT_EQ(r.status, 0) << r.err;
        // Only the list objects' banner: its streams pick their settings with spill.
        EXPECT_EQ(r.lines().size(), 1u) << r.out;
        // The whole sound is read into the memory of the test program, after mote has ended, so it
        // does not count towards the peak measured for mote.
        Sound w = read_sound(path("big.wav"));
        ASSERT_TRUE(w.ok);
        EXPECT_EQ(w.channels, 2);
        // The product is taken in 64 bits; for 120 seconds it is 5292000 frames.
        EXPECT_EQ(w.frames, int64_t(seconds[i]) * 44100);
        const float loudest = w.peak();
        EXPECT_GT(loudest, 0.05f);
        EXPECT_LT(loudest, 1.f) << "the mix stays below full scale";
        EXPECT_TRUE(read_png(path("big.png")).ok);
        peak[i] = r.peakRssKb;
        fs::remove(path("big.wav"));
    }
    // Compares in one direction only: the longer render may use less than the shorter, but not
    // more than the margin above it.
    EXPECT_LT(peak[1], peak[0] + margin) << "peak resident memory " << peak[0] << " kB for " << shortSeconds
                                              << " s, " << peak[1] << " kB for " << longSeconds << " s";
}

}  // namespace
