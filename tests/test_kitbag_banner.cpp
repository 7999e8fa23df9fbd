// The Kitbag collection banner and finder entries, and the shared list
// kernels. A class loads once per process and the flag Symbol lives as long as
// the process, so every banner check runs in a forked child that starts with
// no list object loaded; the child reports what it saw through a pipe and the
// parent asserts on it.
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "objects/kitbag.h"
#include "mote_test.h"

namespace {

// Runs `body` in a child process and returns the lines it reported.
std::vector<std::string> in_child(const std::function<std::vector<std::string>()>& body) {
    int fds[2];
    if (pipe(fds) != 0) return {"pipe failed"};
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string out;
        for (const auto& l : body()) out += l + "\n";
        for (size_t done = 0; done < out.size();) {
            const ssize_t n = write(fds[1], out.data() + done, out.size() - done);
            if (n <= 0) _exit(2);
            done += size_t(n);
        }
        _exit(0);
    }
    close(fds[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    std::vector<std::string> lines;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) lines.push_back("child failed");
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// Loads each class in turn; reports "<class>: <line>" for every console line
// that its load posted, or why it could not load.
std::vector<std::string> load_in_order(const std::vector<std::string>& classes) {
    std::vector<std::string> report;
    for (const auto& c : classes) {
        if (mx::rt::find_class(c)) report.push_back(c + ": was loaded before the child started");
        mx::rt::clear_console();
        std::string why;
        if (!mx::rt::load_class(c, &why)) report.push_back(c + ": cannot load: " + why);
        for (const auto& l : mx::rt::console()) report.push_back(c + ": " + (l.isError ? "error: " : "") + l.text);
    }
    return report;
}

bool flag_holds_marker() { return mx::gensym("kitbagonce")->thing == mx::gensym("kitbagbanner"); }

class KitbagBanner : public motetest::HostTest {};

TEST_F(KitbagBanner, FirstListObjectLoadedPostsTheOnlyBanner) {
    struct Case {
        std::vector<std::string> order;
    } cases[] = {
        {{"spill", "Kgather", "Kstash"}},
        {{"Kgather", "spill", "Kstash"}},
        {{"Kstash", "Kgather", "spill"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("first " + c.order[0]);
        const std::vector<std::string> report = in_child([&] {
            std::vector<std::string> r = load_in_order(c.order);
            r.push_back(flag_holds_marker() ? "marker stored" : "marker missing");
            return r;
        });
        ASSERT_EQ(report.size(), 2u) << ::testing::PrintToString(report);
        const std::string head = c.order[0] + ": Kitbag";
        EXPECT_EQ(report[0].substr(0, head.size()), head) << report[0];
        EXPECT_NE(report[0].find("loaded first: " + c.order[0]), std::string::npos) << report[0];
        EXPECT_EQ(report[1], "marker stored");
    }
}

TEST_F(KitbagBanner, SpillThenKgatherPostsOnceFromSpill) {
    const std::vector<std::string> report = in_child([] { return load_in_order({"spill", "Kgather"}); });
    ASSERT_EQ(report.size(), 1u) << ::testing::PrintToString(report);
    EXPECT_EQ(report[0], "spill: Kitbag list objects: spill, Kgather, Kstash (loaded first: spill)");
}

// The flag outlives every library: a marker already in place keeps all silent.
TEST_F(KitbagBanner, MarkerAlreadyInPlaceKeepsEveryObjectSilent) {
    const std::vector<std::string> report = in_child([] {
        mx::gensym("kitbagonce")->thing = mx::gensym("kitbagbanner");
        return load_in_order({"spill", "Kgather", "Kstash"});
    });
    EXPECT_TRUE(report.empty()) << ::testing::PrintToString(report);
}

// Only the marker counts; any other value in the slot is not a posted banner.
TEST_F(KitbagBanner, OtherValueInTheSlotIsNotTheMarker) {
    const std::vector<std::string> report = in_child([] {
        mx::gensym("kitbagonce")->thing = mx::gensym("something else");
        std::vector<std::string> r = load_in_order({"Kgather", "spill"});
        r.push_back(flag_holds_marker() ? "marker stored" : "marker missing");
        return r;
    });
    ASSERT_EQ(report.size(), 2u) << ::testing::PrintToString(report);
    EXPECT_EQ(report[0].rfind("Kgather: Kitbag", 0), 0u) << report[0];
    EXPECT_EQ(report[1], "marker stored");
}

// All three list objects are listed under "Lists", each once.
TEST_F(KitbagBanner, FinderListsAllThreeUnderLists) {
    const std::vector<std::string> report = in_child([] {
        load_in_order({"spill", "Kgather", "Kstash"});
        std::vector<std::string> r;
        for (const auto& e : mx::rt::finder_entries())
            if (e.name == "spill" || e.name == "Kgather" || e.name == "Kstash") r.push_back(e.category + "/" + e.name);
        return r;
    });
    EXPECT_EQ(report, (std::vector<std::string>{"Lists/spill", "Lists/Kgather", "Lists/Kstash"}));
}

// ---- the shared kernels, header-only ---------------------------------------------

namespace kitbag = mote::kitbag;

TEST(KitbagKernels, TruncateToInt32) {
    constexpr float kInf = std::numeric_limits<float>::infinity();
    struct Case {
        double in;
        int32_t out;
    } cases[] = {
        {1.9, 1},
        {-0.7, 0},
        {-2.5, -2},
        {2147483646.5, 2147483646},
        {2147483647.0, INT32_MAX},
        {3e9, INT32_MAX},
        {kInf, INT32_MAX},
        {-2147483648.0, INT32_MIN},
        {-2147483648.9, INT32_MIN},
        {-1e300, INT32_MIN},
        {-kInf, INT32_MIN},
    };
    for (const Case& c : cases) {
        const std::optional<int32_t> got = kitbag::truncate_to_int32(c.in);
        ASSERT_TRUE(got.has_value()) << c.in;
        EXPECT_EQ(*got, c.out) << c.in;
    }
    EXPECT_FALSE(kitbag::truncate_to_int32(std::nan("")).has_value());
}

TEST(KitbagKernels, ToFloat32SaturatesToInfinity) {
    constexpr float kMax = std::numeric_limits<float>::max();
    EXPECT_EQ(kitbag::to_float32(2.5), 2.5f);
    EXPECT_EQ(kitbag::to_float32(double(kMax)), kMax);
    EXPECT_EQ(kitbag::to_float32(1e300), std::numeric_limits<float>::infinity());
    EXPECT_EQ(kitbag::to_float32(-1e300), -std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isnan(kitbag::to_float32(std::nan(""))));
}

std::vector<int32_t> values(const mx::Atom* a, int32_t n) {
    std::vector<int32_t> v;
    for (int32_t k = 0; k < n; ++k) v.push_back(a[k].type == mx::T_INT ? a[k].w.i : -1);
    return v;
}

TEST(KitbagKernels, StoreAtomsCutsAtCapacityAndSurvivesOverlap) {
    std::vector<mx::Atom> src;
    for (int k = 0; k < 300; ++k) src.push_back(kitbag::int_atom(k));
    mx::Atom dst[kitbag::kCapacity + 1];
    dst[kitbag::kCapacity] = kitbag::int_atom(-7);
    EXPECT_EQ(kitbag::store_atoms(dst, 300, src.data()), 256);
    EXPECT_EQ(dst[255].w.i, 255);
    EXPECT_EQ(dst[kitbag::kCapacity].w.i, -7) << "wrote past the capacity";
    EXPECT_EQ(kitbag::store_atoms(dst, -3, src.data()), 0);
    EXPECT_EQ(kitbag::store_atoms(dst, 0, nullptr), 0);
    EXPECT_EQ(kitbag::store_atoms(dst, 3, dst), 3);
    EXPECT_EQ(values(dst, 3), (std::vector<int32_t>{0, 1, 2}));
    EXPECT_EQ(kitbag::store_atoms(dst, 3, dst + 1), 3);
    EXPECT_EQ(values(dst, 3), (std::vector<int32_t>{1, 2, 3}));
}

// A message sent back into its own store arrives as the very atoms it is
// stored over, shifted by the selector: the arguments must move intact.
TEST(KitbagKernels, StoreMessagePutsTheSelectorFirstAndSurvivesOverlap) {
    mx::Symbol* foo = mx::gensym("foo");
    std::vector<mx::Atom> src;
    for (int k = 0; k < 300; ++k) src.push_back(kitbag::int_atom(k));
    mx::Atom dst[kitbag::kCapacity + 1];
    dst[kitbag::kCapacity] = kitbag::int_atom(-7);
    EXPECT_EQ(kitbag::store_message(dst, foo, 300, src.data()), 256);
    EXPECT_EQ(dst[0].type, mx::T_SYM);
    EXPECT_EQ(dst[0].w.s, foo);
    EXPECT_EQ(values(dst + 1, 3), (std::vector<int32_t>{0, 1, 2}));
    EXPECT_EQ(dst[255].w.i, 254);
    EXPECT_EQ(dst[kitbag::kCapacity].w.i, -7) << "wrote past the capacity";
    EXPECT_EQ(kitbag::store_message(dst, foo, 3, dst + 1), 4);
    EXPECT_EQ(values(dst + 1, 3), (std::vector<int32_t>{0, 1, 2}));
    EXPECT_EQ(kitbag::store_message(dst, foo, 3, dst), 4);
    EXPECT_EQ(dst[0].w.s, foo);
    EXPECT_EQ(values(dst + 1, 3), (std::vector<int32_t>{-1, 0, 1})) << "the old selector moves as a member";
    EXPECT_EQ(kitbag::store_message(dst, foo, 0, nullptr), 1);
}

}  // namespace
