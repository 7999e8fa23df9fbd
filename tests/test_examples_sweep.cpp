// The mote.sweep~ example rendered by the built `mote` program: one grain per
// ramp cycle in each channel, faded out where its ramp wraps.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace {

struct Wav {
    SF_INFO info{};
    std::vector<float> samples;  // interleaved
    float at(int64_t frame, int channel) const { return samples[size_t(frame * info.channels + channel)]; }
};

bool read_wav(const fs::path& p, Wav& w) {
    SNDFILE* f = sf_open(p.c_str(), SFM_READ, &w.info);
    if (!f) return false;
    w.samples.resize(size_t(w.info.frames * w.info.channels));
    const sf_count_t got = sf_readf_float(f, w.samples.data(), w.info.frames);
    sf_close(f);
    return got == w.info.frames;
}

// Runs `mote` with args, its standard error into `err`; returns its exit status.
int run_mote(std::vector<std::string> args, const fs::path& err) {
    args.insert(args.begin(), MOTE_BIN_DIR "/mote");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int ws = 0;
    ::waitpid(pid, &ws, 0);
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class SweepExample : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "mote_sweep_example_XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

// The patch's ramps: 4096 samples a cycle, the right one half a cycle ahead.
constexpr int64_t kCycle = 4096;

TEST_F(SweepExample, EachChannelPlaysOneGrainPerRampCycle) {
    const fs::path out = dir_ / "turns.wav";
    const fs::path err = dir_ / "stderr.txt";
    ASSERT_EQ(run_mote({"render", MOTE_SOURCE_DIR "/examples/sweep/turns.mote", "--path", MOTE_PLUGIN_DIR, "-o",
                        out.string()},
                       err),
              0)
        << slurp(err);
    Wav w;
    ASSERT_TRUE(read_wav(out, w));
    ASSERT_EQ(w.info.channels, 2);
    ASSERT_EQ(w.info.samplerate, 48000);
    ASSERT_EQ(w.info.frames, 4 * 48000);
    const int64_t firstWrap[] = {0, kCycle / 2};
    for (int ch = 0; ch < 2; ++ch) {
        SCOPED_TRACE(ch == 0 ? "left" : "right");
        int cycles = 0;
        for (int64_t wrap = firstWrap[ch]; wrap < w.info.frames; wrap += kCycle) {
            // Around its wrap a grain ends and the next begins, both at the
            // window's silent ends: a few frames of the Hann window from 0.
            float edge = 0.f;
            for (int64_t k = std::max<int64_t>(0, wrap - 16); k <= std::min(w.info.frames - 1, wrap + 16); ++k)
                edge = std::max(edge, std::fabs(w.at(k, ch)));
            EXPECT_LT(edge, 1e-3f) << "wrap at " << wrap;
            // In the middle of the cycle the grain sounds.
            if (wrap + kCycle > w.info.frames) continue;
            float middle = 0.f;
            for (int64_t k = wrap + kCycle / 4; k < wrap + 3 * kCycle / 4; ++k)
                middle = std::max(middle, std::fabs(w.at(k, ch)));
            EXPECT_GT(middle, 0.05f) << "cycle from " << wrap;
            EXPECT_LE(middle, 1.f) << "cycle from " << wrap;
            ++cycles;
        }
        EXPECT_EQ(cycles, 46);
    }
}

}  // namespace
