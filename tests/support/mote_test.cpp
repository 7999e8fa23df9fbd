#include "mote_test.h"

#include "lexer.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <cstdlib>
#include <regex>
#include <sstream>

namespace motetest {

// The space goes before each atom, so a message without atoms gives the bare selector with nothing
// trailing.
std::string Message::text() const {
    std::string s = sel;
    for (const auto& a : atoms) s += " " + mote::atom_text(a);
    return s;
}

std::vector<std::string> Recorder::texts() const {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m.text());
    return out;
}

// Objects made before start() are created under the 44100 and 64 set here; start() configures
// again with the test's own values.
void HostTest::SetUp() {
    mx::rt::reset();
    mx::rt::set_search_path({MOTE_PLUGIN_DIR});
    mx::rt::configure(44100, 64);
}

// The listeners hold raw pointers into recorders_, so the runtime is reset before the recorders
// are freed.
void HostTest::TearDown() {
    mx::rt::reset();
    mx::rt::set_chain_observer(nullptr);
    recorders_.clear();
    probes_.clear();
}

// A failure is recorded but does not end the test, and the caller gets the null pointer back.
mx::Object* HostTest::make(const std::string& cls, const std::vector<mx::Atom>& args) {
    std::string why;
    mx::Object* x = mx::rt::create(cls, args, &why);
    EXPECT_NE(x, nullptr) << "cannot create " << cls << ": " << why;
    return x;
}

mx::Buffer* HostTest::table(const std::string& name, const std::vector<float>& data, float sampleRate,
                            int channels) {
    mx::Buffer* b = mx::rt::buffer_new(name);
    EXPECT_NE(b, nullptr);
    if (b) mx::rt::buffer_set(b, channels, sampleRate, data);
    return b;
}

Recorder& HostTest::record(mx::Object* x, int outlet) {
    // Each Recorder has an allocation of its own, so the reference returned and the pointer in the
    // callback stay valid as recorders_ grows.
    recorders_.push_back(std::make_unique<Recorder>());
    Recorder* r = recorders_.back().get();
    mx::rt::listen(x, outlet, [r](mx::Symbol* sel, int32_t argc, const mx::Atom* argv) {
        r->messages.push_back(Message{mx::rt::now(), sel->name, std::vector<mx::Atom>(argv, argv + argc)});
    });
    return *r;
}

Probe& HostTest::probe(mx::Object* x, int outlet) {
    probes_.push_back(std::make_unique<Probe>());
    Probe& p = *probes_.back();
    p.sink = mx::rt::add_sink(x, outlet);
    EXPECT_GE(p.sink, 0) << "outlet " << outlet << " is not a signal outlet";
    return p;
}

mx::Object* HostTest::feed_into(mx::Object* x, int inlet, std::vector<float> samples) {
    mx::Object* f = mx::rt::feed(std::move(samples));
    EXPECT_NE(f, nullptr);
    connect(f, 0, x, inlet);
    return f;
}

void HostTest::connect(mx::Object* from, int outlet, mx::Object* to, int inlet) {
    std::string why;
    EXPECT_TRUE(mx::rt::connect(from, outlet, to, inlet, &why)) << why;
}

// ASSERT_TRUE leaves this function alone: after a failed start the calling test still goes on to
// its next statement.
void HostTest::start(double sampleRate, int blockSize) {
    mx::rt::configure(sampleRate, blockSize);
    std::string why;
    ASSERT_TRUE(mx::rt::dsp_start(&why)) << why;
}

void HostTest::run(int64_t blocks) {
    const int n = mx::rt::block_size();
    for (int64_t b = 0; b < blocks; ++b) {
        mx::rt::run_block();
        for (auto& p : probes_) {
            // The sink is read after each block and appended, so run(16) at block size 64 adds
            // 1024 samples to each probe.
            const float* v = mx::rt::sink_block(p->sink);
            p->samples.insert(p->samples.end(), v, v + n);
        }
    }
}

std::vector<std::string> HostTest::console() const {
    std::vector<std::string> out;
    for (const auto& l : mx::rt::console()) out.push_back((l.isError ? "error: " : "") + l.text);
    return out;
}

void HostTest::expect_refused(const std::vector<Refusal>& refusals) {
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.line);
        // Clearing before each creation makes the comparison below exact: one line, and nothing
        // left from the refusal before.
        clear_console();
        std::string why;
        EXPECT_EQ(mx::rt::create(r.cls, r.args, &why), nullptr);
        EXPECT_EQ(console(), std::vector<std::string>{r.line});
    }
}

// Matches a whole line, not a part of it, and an error must be given with its "error: " prefix.
bool HostTest::console_has(const std::string& line) const {
    auto lines = console();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

void HostTest::expect_clean_chain(int64_t blocks, uint64_t allowedDefers) {
    ChainWatch watch;
    mx::rt::reset_chain_audit();
    run(blocks);
    EXPECT_EQ(watch.allocations(), 0u) << "allocations in the signal chain";
    EXPECT_EQ(watch.locks(), 0u) << "locks in the signal chain";
    const mx::rt::ChainAudit audit = mx::rt::chain_audit();
    EXPECT_LE(audit.defers, allowedDefers);
    // Calls of defer are counted among the host calls, so they are taken off first: 3 calls of
    // which 3 are defers leave 0, and another kind of call leaves a remainder.
    EXPECT_EQ(audit.hostCalls - audit.defers, 0u) << "host call from the chain: " << (audit.lastCall ? audit.lastCall : "");
    EXPECT_EQ(audit.badReturns, 0u);
}

void HostTest::expect_signal_shape(mx::Object* x, const SignalShape& shape) {
    mx::rt::ClassInfo info;
    ASSERT_TRUE(mx::rt::class_info(mx::rt::find_class(shape.cls), &info));
    EXPECT_TRUE(info.signal);
    EXPECT_EQ(info.args, shape.args);
    EXPECT_EQ(info.messages, shape.messages);
    EXPECT_EQ(mx::rt::inlet_count(x), shape.signalInlets);
    for (int i = 0; i < shape.signalInlets; ++i) EXPECT_TRUE(mx::rt::inlet_is_signal(x, i)) << "inlet " << i;
    // Fatal on a mismatch, since the loop below uses the same k for the object's outlets and the
    // expected letters.
    ASSERT_EQ(mx::rt::outlet_count(x), int(shape.outlets.size()));
    for (size_t k = 0; k < shape.outlets.size(); ++k)
        EXPECT_EQ(mx::rt::outlet_is_signal(x, int(k)), shape.outlets[k] == 's') << "outlet " << k;
    EXPECT_EQ(reinterpret_cast<mx::SignalHeader*>(x)->noInPlace, 1);
    // Looks at all the console holds, so this check belongs before any message that makes the
    // object print.
    EXPECT_TRUE(console().empty()) << "creation prints nothing";
}

void HostTest::expect_getinfo(mx::Object* x, const std::string& cls) {
    clear_console();
    mx::rt::send(x, 0, "getinfo");
    const auto lines = console();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], cls + " object by Tamberlin");
    EXPECT_TRUE(is_build_date_line(lines[1])) << lines[1];
}

namespace {
// The day of a date in the compiler's "Feb 12 2007" form, if it is one.
std::optional<std::chrono::sys_days> compiler_date(const std::string& d) {
    static const std::string months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    std::smatch m;
    if (!std::regex_match(d, m, std::regex(R"(([A-Z][a-z]{2}) ([ 1-3][0-9]) ([0-9]{4}))"))) return std::nullopt;
    // The position gives the month: "Feb" is found at 3, and 3 / 3 + 1 is 2. A hit that is not a
    // multiple of 3 would straddle two names.
    const size_t month = months.find(m[1].str());
    if (month == std::string::npos || month % 3 != 0) return std::nullopt;
    const std::chrono::year_month_day ymd{std::chrono::year{std::stoi(m[3])}, std::chrono::month{unsigned(month / 3 + 1)},
                                          std::chrono::day{unsigned(std::stoi(m[2]))}};
    // The pattern lets through days that do not exist, such as "Feb 30"; ok() turns them away. A
    // one-digit day is padded with a space, which stoi skips.
    if (!ymd.ok()) return std::nullopt;
    return std::chrono::sys_days{ymd};
}
}  // namespace

bool is_build_date_line(const std::string& line) {
    std::smatch m;
    if (!std::regex_match(line, m, std::regex(R"(Last updated on (.{11}) - \S+)"))) return false;
    const auto day = compiler_date(m[1]);
    const auto ours = compiler_date(__DATE__);
    if (!day || !ours) return false;
    // Counted in calendar days and without sign, so December 31 and the next January 1 are one day
    // apart whichever side was built first.
    const auto apart = *day > *ours ? *day - *ours : *ours - *day;
    return apart <= std::chrono::days{1};
}

// The whole word must be used up by a conversion, tried as integer first: "4" is an int, while
// "2.5" and "1e3" stop strtol early and become floats. An empty word becomes a symbol.
mx::Atom atom_of(const std::string& t) {
    char* end = nullptr;
    const long v = std::strtol(t.c_str(), &end, 10);
    if (!t.empty() && *end == '\0') return mx::rt::a_int(int32_t(v));
    const double d = std::strtod(t.c_str(), &end);
    if (!t.empty() && *end == '\0') return mx::rt::a_float(float(d));
    return mx::rt::a_sym(t.c_str());
}

std::vector<mx::Atom> atoms_of(const std::vector<std::string>& words) {
    std::vector<mx::Atom> v;
    for (const auto& w : words) v.push_back(atom_of(w));
    return v;
}

std::vector<mx::Atom> ints(int from, int n) {
    std::vector<mx::Atom> v;
    for (int k = 0; k < n; ++k) v.push_back(mx::rt::a_int(from + k));
    return v;
}

// A first word other than "R" means inlet 0. Words are split at white space, so a symbol sent this
// way cannot contain a space.
void send_line(mx::Object* x, const std::string& line) {
    std::istringstream in(line);
    std::string side, sel, word;
    in >> side >> sel;
    std::vector<mx::Atom> args;
    while (in >> word) args.push_back(atom_of(word));
    mx::rt::send(x, side == "R" ? 1 : 0, sel.c_str(), args);
}

std::vector<float> ramp(int n, float from, float step) {
    std::vector<float> v(static_cast<size_t>(n));
    // Computed from the index instead of by repeated adding, so rounding does not build up along
    // the ramp.
    for (int i = 0; i < n; ++i) v[size_t(i)] = from + step * float(i);
    return v;
}

}  // namespace motetest

namespace motetest {

void storm_while_paced(int rounds, const std::function<void(int)>& round) {
    std::string why;
    ASSERT_TRUE(mx::rt::start_paced_audio_thread(0, &why)) << why;
    for (int i = 0; i < rounds; ++i) {
        // The allowance is a running total, not an increment: rounds 0 and 1 allow 1 block, rounds
        // 48 and 49 allow 25, and round 49 then waits for those 25.
        mx::rt::allow_audio_blocks(uint64_t(i / 2 + 1));
        round(i);
        if (i % 50 == 49) {
            ASSERT_TRUE(mx::rt::wait_audio_blocks(uint64_t(i / 2 + 1)));
        }
    }
}

// With `more` at least 1, the last block begins after the allowance is raised here, and so after
// the messages this thread sent before the call. The wait comes before the stop so that the count
// can match exactly.
void finish_paced(uint64_t more) {
    const uint64_t blocks = mx::rt::allowed_audio_blocks() + more;
    mx::rt::allow_audio_blocks(blocks);
    EXPECT_TRUE(mx::rt::wait_audio_blocks(blocks));
    mx::rt::stop_audio_thread();
    EXPECT_EQ(mx::rt::audio_thread_blocks(), blocks);
}

}  // namespace motetest
