// A clone's instances on several threads (mote render/play --threads N): the
// same bytes for every N, nothing allocated or locked on any thread that runs
// the chain, and a clone whose instances cannot run apart left on one thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "expand.h"
#include "mote/runtime.h"
#include "mote_cli.h"
#include "mote_test.h"

namespace {

namespace fs = std::filesystem;

const std::string kSounds = std::string(MOTE_SOURCE_DIR) + "/examples/sounds/";

// Five flow~, each scanning from where one line~ outside puts it (a signal
// into every instance) plus its own offset, at its own rate; heard through a
// gain on channel 1 and straight from the clone's outlet on channel 2.
const char* kFlowVoice =
    "object pos inlet~\n"
    "object off +~ $1\n"
    "object g mote.flow~ voice hann\n"
    "object rate spill 11 17 23 29 31\n"
    "object out outlet~\n"
    "connect pos 0 off 0\n"
    "connect off 0 g 1\n"
    "connect rate 0 g 0\n"
    "connect g 0 out 0\n"
    "at 0 rate 0 get $1\n";

std::string flow_patch(int voices, int ms) {
    return "samplerate 44100\nblocksize 64\nduration " + std::to_string(ms) + "\n" +
           "buffer voice " + kSounds + "voice.wav\nbuffer hann " + kSounds + "hann512.wav\n" +
           "object scan line~\n"
           "object c clone " + std::to_string(voices) + " flowvoice\n"
           "object gain *~ 0.3\n"
           "connect scan 0 c 0\n"
           "connect c 0 gain 0\n"
           "out 1 gain 0\n"
           "out 2 c 0\n"
           "at 0 scan 0 0 0 900 " + std::to_string(ms) + "\n";
}

// bench/big-render.mote cut to two seconds: a clone of 64 streams, each a
// flow~ into an arcbal~, its messages at 0 from spill.
std::string big_render(const fs::path& dir) {
    std::ifstream in(std::string(MOTE_SOURCE_DIR) + "/bench/big-render.mote");
    std::ostringstream out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("duration ", 0) == 0) line = "duration 2000";
        else if (line.rfind("at ", 0) == 0) continue;
        else if (line.rfind("buffer ", 0) == 0) line = line.substr(0, line.find("../")) + std::string(MOTE_SOURCE_DIR) + "/" + line.substr(line.find("../") + 3);
        out << line << "\n";
    }
    std::ifstream stream(std::string(MOTE_SOURCE_DIR) + "/bench/stream.mote");
    std::ofstream(dir / "stream.mote") << stream.rdbuf();
    return out.str();
}

// A clone built in the host as the patch's build step makes one: `voices`
// instances, each a +~ of its own offset into a flow~ at its own rate, all fed
// by one signal from outside, summed into a *~ in instance order; a sink on
// the *~ and one on the second instance's flow~.
class Threads : public motetest::HostTest {
protected:
    void TearDown() override {
        motetest::HostTest::TearDown();
        mx::rt::set_threads(1);
    }

    enum class Ties { None, ThrowEach, CordToNext, RecordEach };

    void build(int voices, int threads, Ties ties = Ties::None, int block = 64) {
        mx::rt::reset();
        sinks_.clear();
        mx::rt::configure(44100, block);
        ASSERT_TRUE(mx::rt::set_threads(threads));
        std::vector<float> sound(44100);
        for (size_t i = 0; i < sound.size(); ++i) sound[i] = float((i * 7919) % 2001) / 1000.f - 1.f;
        table("snd", sound);
        std::string why;
        ASSERT_TRUE(mx::rt::buffer_window(mx::rt::buffer_new("win"), "hann", 512, -1, 44100.f, &why)) << why;
        std::vector<float> scan(64 * 400);
        for (size_t i = 0; i < scan.size(); ++i) scan[i] = float(i) * 0.02f;
        mx::Object* from = mx::rt::feed(scan);
        mx::Object* gain = make("*~", {mx::rt::a_float(0.3f)});
        mx::Object* bus = ties == Ties::ThrowEach ? make("catch~", {mx::rt::a_sym("bus")}) : nullptr;
        std::vector<std::vector<mx::Object*>> instances;
        mx::Object* last = nullptr;
        for (int i = 0; i < voices; ++i) {
            mx::Object* off = make("+~", {mx::rt::a_float(float(i) * 37.f)});
            mx::Object* g = make("mote.flow~", {mx::rt::a_sym("snd"), mx::rt::a_sym("win")});
            connect(from, 0, off, 0);
            connect(off, 0, g, 1);
            mx::rt::send_float(g, 0, 11.0 + 6.0 * i);
            connect(g, 0, gain, 0);
            instances.push_back({off, g});
            if (i == 1) sinks_.push_back(mx::rt::add_sink(g, 0));
            if (ties == Ties::ThrowEach) {
                mx::Object* t = make("throw~", {mx::rt::a_sym("bus")});
                connect(g, 0, t, 0);
                instances.back().push_back(t);
            }
            if (ties == Ties::CordToNext && last) connect(last, 0, off, 1);
            if (ties == Ties::RecordEach) {
                mx::Object* r = make("record~", {mx::rt::a_sym("snd")});
                connect(g, 0, r, 0);
                mx::rt::send(r, 0, "start");
                instances.back().push_back(r);
            }
            last = g;
        }
        sinks_.push_back(mx::rt::add_sink(gain, 0));
        if (bus) sinks_.push_back(mx::rt::add_sink(bus, 0));
        mx::rt::add_clone(instances);
        ASSERT_TRUE(mx::rt::dsp_start(&why)) << why;
    }

    // Every sink's samples over `blocks` blocks, sink after sink.
    std::vector<std::vector<float>> render(int64_t blocks) {
        std::vector<std::vector<float>> out(sinks_.size());
        for (int64_t b = 0; b < blocks; ++b) {
            mx::rt::run_block();
            for (size_t s = 0; s < sinks_.size(); ++s) {
                const float* v = mx::rt::sink_block(sinks_[s]);
                out[s].insert(out[s].end(), v, v + mx::rt::block_size());
            }
        }
        return out;
    }

    std::vector<int> sinks_;
};

float peak(const std::vector<std::vector<float>>& s) {
    float p = 0;
    for (const auto& v : s)
        for (float x : v) p = std::max(p, std::abs(x));
    return p;
}

void expect_same(const std::vector<std::vector<float>>& many, const std::vector<std::vector<float>>& one) {
    ASSERT_EQ(many.size(), one.size());
    for (size_t s = 0; s < one.size(); ++s) {
        ASSERT_EQ(many[s].size(), one[s].size());
        EXPECT_EQ(0, std::memcmp(many[s].data(), one[s].data(), one[s].size() * sizeof(float))) << "sink " << s;
    }
}

TEST_F(Threads, EveryThreadCountGivesTheSameSamples) {
    // 70: a sum of 64 sources or more is cut by samples too.
    for (int voices : {5, 70}) {
        SCOPED_TRACE(std::to_string(voices) + " voices");
        build(voices, 1);
        EXPECT_EQ(mx::rt::chain_regions(), 0);
        const auto one = render(400);
        ASSERT_GT(peak(one), 0.01f);
        for (int n : {2, 3, 8}) {
            SCOPED_TRACE(std::to_string(n) + " threads");
            build(voices, n);
            EXPECT_EQ(mx::rt::chain_regions(), 1);
            expect_same(render(400), one);
        }
    }
}

// Many signals into one inlet, or into one bus, add in groups of 64 in
// order, each group from its first signal on, and then the groups' sums in
// order; 64 or fewer add one after the other. Instance i is a *~ of its own factor on one signal
// from outside, so that the two ways round differ in their last bits: the
// sum the host must give is worked out here, float by float.
class ManySums : public Threads {
protected:
    enum class Way { ByHand, Clone, Bus };
    // `voices` *~ into a *~ 1 (a sink on it): cords wired by hand, a clone's
    // instances, or each through a throw~ into one catch~ that feeds the *~.
    void build_sum(int voices, int threads, Way way) {
        mx::rt::reset();
        sinks_.clear();
        mx::rt::configure(44100, 64);
        ASSERT_TRUE(mx::rt::set_threads(threads));
        mx::Object* from = mx::rt::feed(input());
        mx::Object* gain = make("*~", {mx::rt::a_float(1.f)});
        if (way == Way::Bus) connect(make("catch~", {mx::rt::a_sym("sum")}), 0, gain, 0);
        std::vector<std::vector<mx::Object*>> instances;
        for (int i = 0; i < voices; ++i) {
            mx::Object* m = make("*~", {mx::rt::a_float(factor(i))});
            connect(from, 0, m, 0);
            if (way == Way::Bus) connect(m, 0, make("throw~", {mx::rt::a_sym("sum")}), 0);
            else
                connect(m, 0, gain, 0);
            instances.push_back({m});
        }
        sinks_.push_back(mx::rt::add_sink(gain, 0));
        if (way == Way::Clone) mx::rt::add_clone(instances);
        std::string why;
        ASSERT_TRUE(mx::rt::dsp_start(&why)) << why;
    }
    static float factor(int i) { return 1.f + float(i % 7) * 0.37f + float(i) * 1e-3f; }
    static std::vector<float> input() {
        std::vector<float> x(64 * 20);
        for (size_t t = 0; t < x.size(); ++t) x[t] = float((t * 7919) % 2001) / 1000.f - 1.f;
        return x;
    }
    static std::vector<float> expected(int voices, bool grouped) {
        const std::vector<float> x = input();
        std::vector<float> out(x.size());
        for (size_t t = 0; t < x.size(); ++t) {
            float sum = 0, group = 0;
            for (int i = 0; i < voices; ++i) {
                const float v = x[t] * factor(i);
                if (!grouped) {
                    sum = i == 0 ? v : sum + v;
                    continue;
                }
                group = i % 64 == 0 ? v : group + v;
                if (i % 64 == 63 || i == voices - 1) sum = i < 64 ? group : sum + group;
            }
            out[t] = sum;
        }
        return out;
    }
};

TEST_F(ManySums, ManySignalsAddInGroupsOfSixtyFourForEveryThreadCount) {
    for (int voices : {64, 130, 300}) {
        const auto grouped = expected(voices, true), inTurn = expected(voices, false);
        // 64 are one group; past that the two ways round must differ, or this proves nothing.
        EXPECT_EQ(voices == 64, grouped == inTurn) << voices << " voices";
        for (Way way : {Way::ByHand, Way::Clone, Way::Bus})
            for (int n : {1, 2, 3, 8}) {
                SCOPED_TRACE(std::to_string(voices) + " voices, way " + std::to_string(int(way)) + ", " +
                             std::to_string(n) + " threads");
                build_sum(voices, n, way);
                EXPECT_EQ(mx::rt::chain_regions(), way == Way::Clone && n > 1 ? 1 : 0);
                const auto got = render(20);
                ASSERT_EQ(got[0].size(), grouped.size());
                EXPECT_EQ(0, std::memcmp(got[0].data(), grouped.data(), grouped.size() * sizeof(float)));
            }
    }
}

// The pieces add into a sum a stretch of whole cache lines (16 samples) at a
// time, at most 8 stretches a block: blocks shorter than a line, with a part
// line at the end, of one line a stretch and of two.
TEST_F(Threads, EveryBlockLengthGivesTheSameSamples) {
    const struct {
        int block, voices;
    } cases[] = {{8, 40}, {50, 70}, {64, 100}, {256, 70}};
    for (const auto& c : cases) {
        SCOPED_TRACE("block " + std::to_string(c.block) + ", " + std::to_string(c.voices) + " voices");
        const int64_t blocks = 64 * 400 / c.block;
        build(c.voices, 1, Ties::None, c.block);
        ASSERT_EQ(mx::rt::block_size(), c.block);
        const auto one = render(blocks);
        ASSERT_GT(peak(one), 0.01f);
        for (int n : {2, 3, 8}) {
            SCOPED_TRACE(std::to_string(n) + " threads");
            build(c.voices, n, Ties::None, c.block);
            EXPECT_EQ(mx::rt::chain_regions(), 1);
            expect_same(render(blocks), one);
        }
    }
}

TEST_F(Threads, NoThreadOfTheChainAllocatesOrLocks) {
    build(6, 4);
    ASSERT_EQ(mx::rt::chain_regions(), 1);
    render(2);
    mx::rt::reset_chain_audit();
    {
        // The render loop's thread and the workers.
        motetest::ChainWatch watch;
        render(100);
        EXPECT_EQ(watch.allocations(), 0u);
        EXPECT_EQ(watch.locks(), 0u);
    }
    // An audio thread, as `mote play` runs the chain.
    motetest::ChainWatch watch;
    std::string why;
    ASSERT_TRUE(mx::rt::start_audio_thread(&why)) << why;
    EXPECT_TRUE(mx::rt::wait_audio_blocks(200, 120));
    mx::rt::stop_audio_thread();
    EXPECT_EQ(watch.allocations(), 0u);
    EXPECT_EQ(watch.locks(), 0u);
    const mx::rt::ChainAudit audit = mx::rt::chain_audit();
    EXPECT_EQ(audit.hostCalls, 0u) << (audit.lastCall ? audit.lastCall : "");
    EXPECT_EQ(audit.badReturns, 0u);
}

// Each thread's run of a clone holds as many instances as the next one's, to
// one: a thread with more would finish its block last every block.
TEST_F(Threads, EachThreadRunsAnEvenShareOfTheInstances) {
    const struct {
        int voices, threads;
    } cases[] = {{1024, 15}, {1024, 8}, {1024, 3}, {1000, 7}, {40, 15}, {5, 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.voices) + " voices on " + std::to_string(c.threads) + " threads");
        build(c.voices, c.threads);
        ASSERT_EQ(mx::rt::chain_regions(), 1);
        const std::vector<size_t> runs = mx::rt::region_runs(0);
        ASSERT_EQ(runs.size(), size_t(c.threads));
        size_t total = 0;
        for (size_t n : runs) total += n;
        EXPECT_EQ(total, size_t(c.voices));
        const auto [least, most] = std::minmax_element(runs.begin(), runs.end());
        EXPECT_LE(*most - *least, 1u) << "the largest run holds " << *most << " instances, the smallest " << *least;
    }
    EXPECT_TRUE(mx::rt::region_runs(1).empty());
}

// Instances that feed each other, add into one bus in the order they run or
// write a table the others read stay on the chain's thread: no region, the
// same samples.
TEST_F(Threads, InstancesThatCannotRunApartStayOnOneThread) {
    for (Ties ties : {Ties::ThrowEach, Ties::CordToNext, Ties::RecordEach}) {
        SCOPED_TRACE(int(ties));
        build(4, 1, ties);
        const auto one = render(300);
        ASSERT_GT(peak(one), 0.01f);
        build(4, 4, ties);
        EXPECT_EQ(mx::rt::chain_regions(), 0);
        expect_same(render(300), one);
    }
}

TEST_F(Threads, AThreadCountOutsideOneToTheMostIsRefused) {
    for (int n : {0, -1, mx::rt::kMaxThreads + 1}) {
        std::string why;
        EXPECT_FALSE(mx::rt::set_threads(n, &why));
        EXPECT_EQ(why, "the thread count must be from 1 to " + std::to_string(mx::rt::kMaxThreads));
        EXPECT_EQ(mx::rt::threads(), 1);
    }
}

// The patch names each clone's instances, each with every object inside it
// (its abstractions' and inner clones' too); an inner clone is no clone of its own.
TEST(ThreadsPatch, AClonesInstancesAreNamedWithEveryObjectInside) {
    motetest::TempDir dir;
    dir.write("inner.mote", "object y *~ 2\n");
    dir.write("part.mote", "object x +~ 1\n");
    dir.write("voice.mote", "object g *~ $1\nobject v part\nobject n clone 2 inner\n");
    mote::PatchSource source;
    source.label = "top.mote";
    source.folder = dir.path();
    source.isClass = [](const std::string& c) { return c == "*~" || c == "+~"; };
    std::istringstream in("object a *~ 1\nobject c clone 3 voice\nobject b *~ 1\n");
    mote::Patch p;
    auto e = mote::read_patch(in, source, p);
    ASSERT_FALSE(e) << e->what;
    ASSERT_EQ(p.clones.size(), 1u);
    const std::vector<std::vector<std::string>> expected = {
        {"c/0/g", "c/0/v/x", "c/0/n/0/y", "c/0/n/1/y"},
        {"c/1/g", "c/1/v/x", "c/1/n/0/y", "c/1/n/1/y"},
        {"c/2/g", "c/2/v/x", "c/2/n/0/y", "c/2/n/1/y"},
    };
    EXPECT_EQ(p.clones[0].instances, expected);
}

class ThreadsCli : public motetest::ScratchTest {};

TEST_F(ThreadsCli, RenderWritesTheSameBytesForEveryThreadCount) {
    write("flowvoice.mote", kFlowVoice);
    const fs::path patches[] = {write("flow.mote", flow_patch(5, 1000)), write("big.mote", big_render(dir_))};
    for (const fs::path& file : patches) {
        SCOPED_TRACE(file.filename().string());
        std::map<int, std::string> bytes;
        for (int n : {1, 2, 3, 8}) {
            const fs::path out = path("out" + std::to_string(n) + ".wav");
            const auto r = motetest::run_mote({"render", file.string(), "-o", out.string(), "-q", "--threads", std::to_string(n)});
            ASSERT_EQ(r.status, 0) << r.err;
            bytes[n] = motetest::slurp(out);
            ASSERT_GT(bytes[n].size(), 44100u * 4);
        }
        ASSERT_GT(motetest::read_sound(path("out1.wav")).peak(), 0.01f);
        for (int n : {2, 3, 8}) EXPECT_TRUE(bytes[n] == bytes[1]) << n << " threads";
    }
}

TEST_F(ThreadsCli, AThreadCountThatIsNoWholeNumberFromOneIsMisuse) {
    write("flowvoice.mote", kFlowVoice);
    const fs::path file = write("flow.mote", flow_patch(5, 100));
    for (const char* command : {"render", "play"})
        for (const char* n : {"0", "-1", "two", "1.5", "", "257"}) {
            SCOPED_TRACE(std::string(command) + " --threads '" + n + "'");
            const auto r = motetest::run_mote({command, file.string(), "--threads", n});
            EXPECT_EQ(r.status, 2);
            EXPECT_NE(r.err.find("--threads"), std::string::npos) << r.err;
            EXPECT_EQ(r.out, "");
        }
    EXPECT_EQ(files(), (std::set<std::string>{"flowvoice.mote", "flow.mote"}));  // nothing written
}

}  // namespace
