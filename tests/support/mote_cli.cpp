/*
 * Gives tests sound file reading and writing, scratch folders, child processes with captured
 * output, and a table parsed from the object documentation. A run goes from run_mote through
 * run_program, which builds argv and an environment, starts the child, polls it to its end and
 * returns an Outcome read back from files in a TempDir. Most trouble with files or a hung child is
 * recorded as a non-fatal gtest failure, so the caller goes on and gets whatever result there is.
 */
#include "mote_cli.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char** environ;

namespace fs = std::filesystem;

namespace motetest {

// ---- sound files ------------------------------------------------------------------

float Sound::peak() const {
    // Starting at 0 makes a sound without samples report a peak of 0.
    float p = 0;
    for (const auto& c : channel)
        for (float v : c) p = std::max(p, std::fabs(v));
    return p;
}

Sound read_sound(const fs::path& p) {
    Sound s;
    SF_INFO info{};
    SNDFILE* f = sf_open(p.c_str(), SFM_READ, &info);
    if (!f) {
        ADD_FAILURE() << "cannot read sound file " << p << ": " << sf_strerror(nullptr);
        return s;
    }
    // libsndfile delivers interleaved frames, so this holds frames times channels values, zero
    // until read.
    std::vector<float> all(size_t(info.frames) * size_t(info.channels));
    const sf_count_t got = sf_readf_float(f, all.data(), info.frames);
    sf_close(f);
    // A short read clears ok but the fields are still filled in; the frames that were not read
    // stay zero.
    s.ok = got == info.frames;
    if (!s.ok) ADD_FAILURE() << "sound file " << p << " ends after " << got << " of its " << info.frames << " frames";
    s.rate = info.samplerate;
    s.channels = info.channels;
    s.frames = info.frames;
    s.format = info.format;
    // Splits the interleaved data into one vector per channel. In a stereo file, frame 3 of
    // channel 1 comes from all[3 * 2 + 1], index 7.
    s.channel.assign(size_t(info.channels), std::vector<float>(size_t(info.frames)));
    for (size_t k = 0; k < size_t(info.frames); ++k)
        for (size_t c = 0; c < size_t(info.channels); ++c) s.channel[c][k] = all[k * size_t(info.channels) + c];
    return s;
}

void write_sound(const fs::path& p, int channels, int rate, const std::vector<float>& interleaved, int format) {
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
    if (!f) {
        ADD_FAILURE() << "cannot write sound file " << p << ": " << sf_strerror(nullptr);
        return;
    }
    // sf_writef_float counts frames, not samples: 6 values in 2 channels are 3 frames. channels
    // must not be 0.
    const sf_count_t frames = sf_count_t(interleaved.size()) / channels;
    EXPECT_EQ(sf_writef_float(f, interleaved.data(), frames), frames) << "writing " << p;
    sf_close(f);
}

// A file that cannot be opened gives an empty string and no failure, so callers can poll for
// output that is not there yet.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// ---- a folder of the test's own -----------------------------------------------------

TempDir::TempDir(const std::string& prefix) {
    // mkdtemp replaces the X characters in place, hence the mutable string; afterwards pattern
    // holds the name of the folder it made.
    std::string pattern = (fs::temp_directory_path() / (prefix + "_XXXXXX")).string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("cannot make a temporary folder " + pattern + ": " + std::strerror(errno));
    path_ = pattern;
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

fs::path TempDir::write(const std::string& name, const std::string& text) const {
    fs::path p = path_ / name;
    // name may itself contain folders, which are made here.
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p;
}

std::set<std::string> TempDir::files() const {
    std::set<std::string> s;
    // Looks at the top level only: a subfolder appears by its name, its contents do not.
    for (const auto& e : fs::directory_iterator(path_)) s.insert(e.path().filename().string());
    return s;
}

// ---- running programs ------------------------------------------------------------------

std::vector<std::string> Outcome::lines() const {
    // Empty lines in the middle are kept, but a final newline adds none: "a\n\nb\n" gives three
    // entries.
    std::vector<std::string> v;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
}

namespace {

// Without a '=', find returns npos and the whole entry is the name; environment relies on this for
// changes that only remove a variable.
std::string name_of(const std::string& entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

// The pointers borrow the strings' storage, so v must outlive the result and stay unmodified. The
// closing null is what exec and posix_spawn need to find the end.
std::vector<char*> pointers(std::vector<std::string>& v) {
    std::vector<char*> p;
    for (auto& s : v) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

// Starts from the test's own environment without MOTE_PATH, so a user's setting cannot affect a
// run; a change can still set it. Changes apply in order, each first removing entries of the same
// name: "A=1" then "A=2" leaves only "A=2", and a bare "A" leaves none.
std::vector<std::string> environment(const std::vector<std::string>& changes) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (name_of(*e) != "MOTE_PATH") env.emplace_back(*e);
    for (const std::string& change : changes) {
        const std::string name = name_of(change);
        env.erase(std::remove_if(env.begin(), env.end(), [&](const std::string& e) { return name_of(e) == name; }),
                  env.end());
        if (change.find('=') != std::string::npos) env.push_back(change);
    }
    return env;
}

// The folder must not already hold these names, since the calls that create the entries fail on
// existing ones.
std::vector<SpecialFile> special_files(const fs::path& dir) {
    std::vector<SpecialFile> v;
    const fs::path fifo = dir / "fifo.wav", device = dir / "device.wav", folder = dir / "folder.wav",
                   link = dir / "link.wav";
    if (::mkfifo(fifo.c_str(), 0600) != 0) ADD_FAILURE() << "cannot make " << fifo;
    v.push_back({fifo, "a FIFO"});
    fs::create_symlink(fifo, link);
    v.push_back({link, "a FIFO"});  // followed to what it names
    // Making a device node usually needs privileges. Numbers 1, 5 are those of /dev/zero on Linux,
    // so the fallback names the same kind of device.
    if (::mknod(device.c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0) v.push_back({device, "a device"});
    else
        v.push_back({"/dev/zero", "a device"});
    fs::create_directory(folder);
    v.push_back({folder, "a folder"});
    return v;
}

Outcome run_program(const std::string& exe, const std::vector<std::string>& args, const RunOptions& options) {
    std::vector<std::string> argStore{exe};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv = pointers(argStore);
    std::vector<std::string> changes = options.env;
#if defined(MOTE_SANITIZE)
    // Sanitizers reserve a huge address range, which an RLIMIT_AS limit would refuse, so their own
    // resident memory limit is used. It is appended to options already set: "a=1" becomes
    // "a=1:hard_rss_limit_mb=512" for a limit of 512.
    if (options.memoryLimitMb > 0)
        for (const char* name : {"ASAN_OPTIONS", "TSAN_OPTIONS"}) {
            const char* had = std::getenv(name);
            changes.push_back(std::string(name) + "=" + (had && *had ? std::string(had) + ":" : "") +
                              "hard_rss_limit_mb=" + std::to_string(options.memoryLimitMb));
        }
#endif
    // envStore and argStore own the text that envp and argv point to, and so must live until the
    // child has started.
    std::vector<std::string> envStore = environment(changes);
    std::vector<char*> envp = pointers(envStore);

    // Files rather than pipes: nothing to drain while the program runs.
    const TempDir capture("mote_run");
    const fs::path outFile = capture.path() / "stdout", errFile = capture.path() / "stderr";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, options.input.empty() ? "/dev/null" : options.input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // File actions run in the order they were added, so a relative input path is resolved before
    // the folder changes.
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.cwd.c_str());
    Outcome r;
    pid_t pid = 0;
    int rc = 0;
#if !defined(MOTE_SANITIZE)
    if (options.memoryLimitMb > 0) {
        // posix_spawn sets no limits: fork, and set it in the child.
        pid = ::fork();
        // The child leaves only through exec or _exit, so it never runs the test's exit handlers
        // or destructors. Status 125 means the setup failed, 127 that exec did.
        if (pid == 0) {
            const int in = ::open("/dev/null", O_RDONLY), out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644),
                      err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0)
                ::_exit(125);
            if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(125);
            // Mebibytes to bytes: 64 becomes 67108864. The limit survives exec, so it binds the
            // program itself.
            const rlim_t bytes = rlim_t(options.memoryLimitMb) << 20;
            const rlimit lim{bytes, bytes};
            if (::setrlimit(RLIMIT_AS, &lim) != 0) ::_exit(125);
            ::execvpe(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        if (pid < 0) rc = errno;
    } else
#endif
    {
        // posix_spawnp returns its error number rather than setting errno, so both ways of
        // starting report through rc.
        rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    }
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        r.err = "cannot start " + exe + ": " + std::strerror(rc);
        return r;
    }
    int ws = 0;
    struct rusage ru {};
    // The cast turns fractional seconds into the clock's own ticks, which does not happen
    // implicitly.
    const auto guard = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(options.guardSeconds));
    std::chrono::steady_clock::time_point signalled{};
    bool sent = false;
    for (;;) {
        // WNOHANG keeps the loop free to check for the signal and the guard; wait4 also yields the
        // resource usage of this one child.
        const pid_t done = ::wait4(pid, &ws, WNOHANG, &ru);
        if (done == pid || (done < 0 && errno != EINTR)) break;
        // The signal goes out once, and only after the awaited text has reached standard output,
        // so the program is known to have got that far.
        if (options.signal && !sent && slurp(outFile).find(options.signalWhen) != std::string::npos) {
            ::kill(pid, options.signal);
            signalled = std::chrono::steady_clock::now();
            sent = true;
        }
        if (std::chrono::steady_clock::now() > guard) {
            // After SIGKILL the blocking wait reaps the child, leaving no zombie and giving ws a
            // real result: status 128 + 9 = 137.
            ADD_FAILURE() << exe << " still running after " << options.guardSeconds << " s: killed";
            ::kill(pid, SIGKILL);
            ::wait4(pid, &ws, 0, &ru);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Accurate only to about the 10 ms polling step.
    if (sent) r.secondsAfterSignal = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
    // Follows the shell's convention: an exit code as it is, a death by SIGTERM (15) as 143.
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    r.peakRssKb = ru.ru_maxrss;
    r.out = slurp(outFile);
    r.err = slurp(errFile);
    return r;
}

Outcome run_mote(const std::vector<std::string>& args, const RunOptions& options) {
    return run_program(MOTE_BIN_DIR "/mote", args, options);
}

// Reads the Markdown table of classes: a row such as "| `x` | [y](z) | text |" gives x, z and
// text. Lines of another shape, headings included, are skipped.
std::vector<ClassRow> class_table() {
    std::vector<ClassRow> rows;
    static const std::regex kRow(R"(^\| `([^`]+)` \| \[[^\]]+\]\(([^)]+)\) \| (.+) \|$)");
    static const std::regex kBuiltin(" \\(built-in\\)$");
    std::istringstream in(slurp(std::filesystem::path(MOTE_SOURCE_DIR) / "docs/objects/README.md"));
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        if (!std::regex_match(l, m, kRow)) continue;
        ClassRow row{m[1], m[2], m[3]};
        // Whether a class is built in is decided by the absence of a folder under objects, not by
        // the "(built-in)" ending, which is only cut from the description.
        row.builtin = !std::filesystem::is_directory(std::filesystem::path(MOTE_SOURCE_DIR) / "objects" / row.cls);
        row.what = std::regex_replace(row.what, kBuiltin, "");
        row.what.erase(std::remove(row.what.begin(), row.what.end(), '`'), row.what.end());
        rows.push_back(row);
    }
    return rows;
}

}  // namespace motetest
