// What the tests of the `mote` program share: sound files written and read
// back, the built program run as a user runs it, and a folder of their own.
#pragma once

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace motetest {

// A sound file as read back: every channel on its own.
struct Sound {
    bool ok = false;  // read to its end
    int rate = 0;
    int channels = 0;
    int64_t frames = 0;
    int format = 0;  // libsndfile's SF_FORMAT_* code
    std::vector<std::vector<float>> channel;
    float at(int64_t frame, int c) const { return channel[size_t(c)][size_t(frame)]; }
    // The largest magnitude in any channel.
    float peak() const;
};

// Adds a failure naming the file when it cannot be read whole.
Sound read_sound(const std::filesystem::path& p);

// Writes `interleaved` (frames of `channels` samples) and makes the folders
// it needs; adds a failure when it cannot.
void write_sound(const std::filesystem::path& p, int channels, int rate, const std::vector<float>& interleaved,
                 int format = SF_FORMAT_WAV | SF_FORMAT_FLOAT);

// The whole file, byte for byte; empty when it cannot be read.
std::string slurp(const std::filesystem::path& p);

// A fresh folder under the system's temporary folder, removed with all it
// holds when this goes.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "mote_test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Writes `text` to `name` inside, making the folders it needs.
    std::filesystem::path write(const std::string& name, const std::string& text) const;
    // The names directly inside.
    std::set<std::string> files() const;

private:
    std::filesystem::path path_;
};

// What a sound file may turn out to be instead: names made in `dir` by
// special_files(), each with the word a refusal uses for it. The device is
// made with mknod where that is allowed (as root), else it is /dev/zero,
// which is only ever looked at, never read.
struct SpecialFile {
    std::filesystem::path path;
    const char* kind;  // "a FIFO", "a device", "a folder"
};
std::vector<SpecialFile> special_files(const std::filesystem::path& dir);

// A test with a fresh folder of its own.
class ScratchTest : public ::testing::Test {
protected:
    std::filesystem::path path(const std::string& name) const { return dir_ / name; }
    std::filesystem::path write(const std::string& name, const std::string& text) const {
        return tmp_.write(name, text);
    }
    std::set<std::string> files() const { return tmp_.files(); }

    TempDir tmp_;
    const std::filesystem::path dir_ = tmp_.path();
};

// How a program ended: its exit status (128 + the signal when one ended it,
// -1 when it could not be started), what it wrote, and its peak resident memory.
struct Outcome {
    int status = -1;
    std::string out, err;
    long peakRssKb = 0;
    // With RunOptions::signal: seconds from the signal to the end, -1 when it was never sent.
    double secondsAfterSignal = -1;
    // Standard output, line by line.
    std::vector<std::string> lines() const;
};

struct RunOptions {
    std::filesystem::path cwd;     // where it runs; empty: where the test runs
    std::vector<std::string> env;  // "NAME=value" sets NAME, a bare "NAME" removes it
    // A guard against a hang, not a measure of speed: a program still running
    // after this many seconds is killed (status 128 + SIGKILL) and the test fails.
    double guardSeconds = 240;
    std::filesystem::path input = {};  // standard input read from this file; empty: /dev/null
    // > 0: the program may use at most this many MiB (its address space,
    // set with setrlimit in the child; under the sanitizers, whose shadow
    // memory takes address space of its own, its resident memory).
    size_t memoryLimitMb = 0;
    // `signal` is sent once standard output holds `signalWhen`.
    int signal = 0;
    std::string signalWhen{};
};

// The strings as the null-ended array of pointers exec takes (`v` outlives it).
std::vector<char*> pointers(std::vector<std::string>& v);

// This process's environment without MOTE_PATH, then `changes` as RunOptions::env.
std::vector<std::string> environment(const std::vector<std::string>& changes = {});

// Runs `exe` (looked for on PATH when it has no slash) with standard input
// from /dev/null (or RunOptions::input) and standard output and error caught.
Outcome run_program(const std::string& exe, const std::vector<std::string>& args, const RunOptions& options = {});
// Runs the built `mote`.
Outcome run_mote(const std::vector<std::string>& args, const RunOptions& options = {});

// One row of docs/objects/README.md's table of classes, as written: the
// tests of the pages and of `mote info --list` take the list of classes from
// here, and check it against what `mote` carries.
struct ClassRow {
    std::string cls;   // "mote.flow~", "*~"
    std::string page;  // the page's file in docs/objects: "mote.flow~.md", "times~.md"
    std::string what;  // "an unbroken grain stream", without the backquotes and " (built-in)"
    bool builtin = false;  // no folder objects/CLASS: the host's own
};
std::vector<ClassRow> class_table();

}  // namespace motetest
