// mote_validate: every plug-in through what a strict plug-in validator asks
// of it, through the host stand-in as a user gets it:
//  - the matrix of sample rates × block lengths (and block lengths that
//    change from block to block), with the render compared sample for
//    sample across block lengths for the classes whose output does not
//    depend on them;
//  - a message fuzz (every registered message, every argument kind, hostile
//    values, to every inlet, between blocks and, on a paced audio thread,
//    during them) from a fixed seed that is printed;
//  - a signal fuzz (the same hostile values on every signal inlet);
//  - after every block: no NaN, no infinity, no denormal, and the peak
//    within what the class can give (a grain is a table value times a
//    window value, a ramp stays in [0, 1], ...);
//  - tables deleted, emptied, shrunk, grown, reloaded with other channels or
//    rates and rebound by name under the granular players, and each change
//    heard only as it may be (silence for a table that cannot be read, the
//    old table until the next grain start after a rebinding);
//  - three threads: the audio thread plays while one thread sends messages
//    and another changes the tables;
//  - lifecycle: 1000 creations and frees, audio off and on, the rate and the
//    cords changed between compiles;
//  - allocations and mutex locks on the thread that runs the chain, which
//    must be none.
// It ends with one table of figures per class and exits 1 if any check
// failed. The worst block time is a figure, never a failure: on a loaded
// machine (or under a sanitizer) one block can wait for the scheduler far
// longer than any plug-in takes.
//
//   mote_validate [--seed N] [--scale X] [CLASS...]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "mote/runtime.h"
#include "mote_test.h"

namespace {

namespace rt = mx::rt;

// ---- a reproducible generator (the same numbers with every compiler) --------------------

struct Random {
    uint64_t s;
    uint64_t next() {
        uint64_t z = (s += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    size_t below(size_t n) { return n ? size_t(next() % n) : 0; }
    double unit() { return double(next() >> 11) * 0x1.0p-53; }  // [0, 1)
    bool chance(double p) { return unit() < p; }
};

// ---- hostile values ----------------------------------------------------------------------

const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const std::vector<float> kHostileFloats = {0.f,    -0.f,  1.f,     -1.f,  1e-40f, -1e-40f, 1e30f, -1e30f,
                                           kInf,   -kInf, kNaN,    0.5f,  2.f,    1000.f,  -1000.f,
                                           1e-6f,  64.f,  44100.f, 1e9f,  -1e9f};
const std::vector<int32_t> kHostileInts = {0, 1, -1, 2, 7, 64, 256, 257, 1000, -1000, INT32_MIN, INT32_MAX};
const std::vector<const char*> kSymbols = {"snd", "win", "snd2", "nosuch", "", "set", "bang", "list"};

mx::Atom hostile_atom(Random& r) {
    switch (r.below(3)) {
    case 0: return rt::a_int(kHostileInts[r.below(kHostileInts.size())]);
    case 1: return rt::a_float(kHostileFloats[r.below(kHostileFloats.size())]);
    default: return rt::a_sym(kSymbols[r.below(kSymbols.size())]);
    }
}

float hostile_sample(Random& r) {
    if (r.chance(0.5)) return kHostileFloats[r.below(kHostileFloats.size())];
    return float((r.unit() * 2 - 1) * std::pow(10.0, double(r.below(8)) - 3));
}

// ---- what each class is given, and what it may give -------------------------------------

struct Rig {
    std::string cls;
    std::vector<std::string> args;
    // The ordinary signal at each signal inlet at sample k of a render at rate sr.
    std::function<float(int inlet, int64_t k, double sr)> input;
    std::function<void(mx::Object*)> setup;  // messages before the audio starts
    double strikeEveryMs = 0;                // mote.strike~: a bang this often
    float bound = 1.f;                       // the largest magnitude an outlet may give
    bool granular = false;
    bool signal = true;
    std::vector<int> fuzzedInlets;  // signal inlets given hostile values (all when empty)
    std::vector<int> passOutlets;   // signal outlets that pass an input on as it is: not checked
    const char* blockDependence = nullptr;  // why the output depends on the block length, if it does
};

float pulse_every(int64_t k, int64_t period) { return k % period == 0 ? 1.f : 0.f; }

Rig rig(std::string cls, std::vector<std::string> args, std::function<float(int, int64_t, double)> input) {
    Rig r;
    r.cls = std::move(cls);
    r.args = std::move(args);
    r.input = std::move(input);
    return r;
}

std::vector<Rig> rigs() {
    auto constant = [](std::vector<float> v) {
        return [v](int inlet, int64_t, double) { return v[size_t(inlet)]; };
    };
    std::vector<Rig> v;
    v.push_back(rig("mote.flow~", {"snd", "win"}, constant({50.f, 10.f, 1.f})));
    v.push_back(rig("mote.strike~", {"snd", "win"}, constant({0.f, 10.f, 5.f, 1.f})));
    v.back().strikeEveryMs = 7;
    v.back().blockDependence = "a bang takes effect at the start of the block it arrives before";
    v.push_back(rig("mote.sweep~", {"snd", "win"}, [](int inlet, int64_t k, double sr) {
        if (inlet == 0) return float(std::fmod(double(k) * 40.0 / sr, 1.0));
        return inlet == 1 ? 10.f : 1.f;
    }));
    v.push_back(rig("mote.gate~", {"snd", "win"}, [](int inlet, int64_t k, double) {
        if (inlet == 0) return pulse_every(k, 300);
        return inlet == 1 ? 10.f : inlet == 2 ? 4.f : 1.f;
    }));
    v.back().passOutlets = {1};  // the pulse-overflow outlet passes the pulse input on while a grain sounds
    for (size_t i = 0; i < 4; ++i) v[i].granular = true;
    v.push_back(rig("rampfan~", {"4"}, constant({30.f})));
    v.push_back(rig("clickfan~", {"4"}, constant({20.f, 0.3f})));
    v.push_back(rig("arcbal~", {"0.25"}, [](int inlet, int64_t k, double) {
        // A bounded, fixed noise in; the pan sweeps.
        if (inlet == 0) return float(std::sin(double(k) * 0.7) * std::cos(double(k) * 0.013));
        return float(std::fmod(double(k) / 5000.0, 1.0));
    }));
    v.back().fuzzedInlets = {1};  // its input passes through: a hostile input gives a hostile output by design
    for (const char* c : {"spill", "Kgather", "Kstash"}) {
        v.push_back(rig(c, {}, nullptr));
        v.back().signal = false;
        v.back().bound = 0;
    }
    return v;
}

// ---- figures and checks --------------------------------------------------------------------

struct Figures {
    uint64_t matrixCases = 0, matrixIdentical = 0, messages = 0, signalValues = 0, tableChanges = 0, blocks = 0;
    uint64_t nan = 0, inf = 0, denormal = 0, overPeak = 0, allocations = 0, locks = 0, hostCalls = 0;
    uint64_t lifecycles = 0, failures = 0;
    double ordinaryBlock = 0, worstBlock = 0;
};

struct Options {
    uint64_t seed = 1;
    double scale = 1;
};

// FNV-1a: each class its own stream of numbers from one seed.
uint64_t name_hash(const std::string& s) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
    return h;
}

class Validator {
public:
    Validator(const Rig& rig, const Options& o) : rig_(rig), opt_(o), rand_{o.seed ^ name_hash(rig.cls)} {}

    Figures run() {
        phase_ = "matrix";
        matrix();
        phase_ = "fuzz";
        fuzz(false);
        phase_ = "fuzz on the audio thread";
        fuzz(true);
        phase_ = "table changes heard";
        heard_changes();
        phase_ = "three threads";
        three_threads();
        phase_ = "lifecycle";
        lifecycle();
        return f_;
    }

private:
    void fail(const std::string& what) {
        ++f_.failures;
        if (f_.failures <= 10) std::printf("  FAIL %s: %s\n", rig_.cls.c_str(), what.c_str());
    }

    static int64_t scaled(double n, double scale) { return std::max<int64_t>(1, int64_t(n * scale)); }

    std::vector<mx::Atom> args() const {
        std::vector<mx::Atom> a;
        for (const std::string& s : rig_.args) a.push_back(motetest::atom_of(s));
        return a;
    }

    // The tables the players read: a sound of peak 1 and a window of peak 1.
    void tables() {
        std::vector<float> snd(22050);
        for (size_t i = 0; i < snd.size(); ++i)
            snd[i] = float(0.6 * std::sin(double(i) * 0.05) + 0.4 * std::sin(double(i) * 0.31));
        snd[100] = 1.f;
        snd[200] = -1.f;
        rt::buffer_set(rt::buffer_new("snd"), 1, 44100, snd);
        rt::buffer_set(rt::buffer_new("snd2"), 1, 22050, std::vector<float>(5000, -1.f));
        mx::Buffer* w = rt::buffer_new("win");
        rt::buffer_window(w, "hann", 512, -1, 44100, nullptr);
    }

    // The object, a feed into each signal inlet and a sink on each signal outlet.
    struct Patch {
        mx::Object* x = nullptr;
        std::vector<int> sinks;
        std::vector<int> signalInlets;
    };

    Patch build(double sr, int64_t samples, bool hostile) {
        Patch p;
        p.x = rt::create(rig_.cls, args());
        if (!p.x) {
            fail("cannot create");
            return p;
        }
        if (!rig_.signal) return p;
        for (int i = 0; i < rt::inlet_count(p.x); ++i) {
            if (!rt::inlet_is_signal(p.x, i)) continue;
            p.signalInlets.push_back(i);
            const bool fuzzed =
                hostile && (rig_.fuzzedInlets.empty() ||
                            std::find(rig_.fuzzedInlets.begin(), rig_.fuzzedInlets.end(), i) != rig_.fuzzedInlets.end());
            std::vector<float> v(static_cast<size_t>(samples));
            for (int64_t k = 0; k < samples; ++k) {
                if (fuzzed && rand_.chance(0.3)) {
                    v[size_t(k)] = hostile_sample(rand_);
                    ++f_.signalValues;
                } else {
                    v[size_t(k)] = rig_.input(i, k, sr);
                }
            }
            mx::Object* src = rt::feed(std::move(v));
            rt::connect(src, 0, p.x, i);
        }
        for (int o = 0; o < rt::outlet_count(p.x); ++o)
            if (rt::outlet_is_signal(p.x, o) &&
                std::find(rig_.passOutlets.begin(), rig_.passOutlets.end(), o) == rig_.passOutlets.end())
                p.sinks.push_back(rt::add_sink(p.x, o));
        if (rig_.setup) rig_.setup(p.x);
        return p;
    }

    void check_block(const Patch& p, int n) {
        for (size_t o = 0; o < p.sinks.size(); ++o) {
            const float* b = rt::sink_block(p.sinks[o]);
            for (int k = 0; k < n; ++k) {
                const float v = b[k];
                const char* bad = nullptr;
                if (std::isnan(v)) ++f_.nan, bad = "NaN";
                else if (std::isinf(v))
                    ++f_.inf, bad = "an infinity";
                else if (std::fpclassify(v) == FP_SUBNORMAL)
                    ++f_.denormal, bad = "a denormal";
                else if (std::fabs(v) > rig_.bound * (1 + 1e-6f))
                    ++f_.overPeak, bad = "over the peak";
                if (bad && ++reported_ <= 3)
                    std::printf("  FAIL %s: %s (%g) at signal outlet %zu, sample %d of block %" PRId64 " (%s)\n",
                                rig_.cls.c_str(), bad, double(v), o, k, rt::block_index() - 1, phase_);
            }
        }
    }

    void schedule_bangs(mx::Object* x, double ms) {
        if (rig_.strikeEveryMs <= 0) return;
        for (double t = 1; t < ms; t += rig_.strikeEveryMs) rt::schedule(t, [x] { rt::send_bang(x, 0); });
    }

    // One render of the rig: its first outlet's samples.
    std::vector<float> render(double sr, const std::vector<int>& blockLengths, int64_t samples) {
        rt::reset();
        tables();
        rt::configure(sr, blockLengths[0]);
        Patch p = build(sr, samples, false);
        std::vector<float> out;
        if (!p.x) return out;
        schedule_bangs(p.x, double(samples) * 1000.0 / sr);
        rt::dsp_start();
        motetest::ChainWatch watch;
        size_t turn = 0;
        while (int64_t(out.size()) < samples) {
            const int n = blockLengths[turn++ % blockLengths.size()];
            if (n != rt::block_size()) rt::configure(sr, n);
            rt::run_block();
            ++f_.blocks;
            check_block(p, n);
            if (!p.sinks.empty()) {
                const float* b = rt::sink_block(p.sinks[0]);
                out.insert(out.end(), b, b + n);
            } else {
                out.resize(out.size() + size_t(n));
            }
        }
        out.resize(size_t(samples));
        f_.allocations += watch.allocations();
        f_.locks += watch.locks();
        return out;
    }

    void matrix() {
        if (!rig_.signal) return;
        const double rates[] = {8000, 22050, 44100, 48000, 96000, 192000, 384000};
        const int blocks[] = {1, 2, 3, 7, 64, 100, 1000, 4096, 8192};
        const std::vector<int> changing = {64, 1, 7, 100, 3, 4096, 2, 1000};
        for (double sr : rates) {
            // A block-length change recompiles the chain: at a new length the
            // render goes on from the state the objects keep across "dsp".
            const int64_t samples = scaled(sr * 0.05, opt_.scale);
            const std::vector<float> reference = render(sr, {64}, samples);
            for (int b : blocks) {
                ++f_.matrixCases;
                if (render(sr, {b}, samples) == reference) ++f_.matrixIdentical;
                else if (!rig_.blockDependence)
                    fail("rate " + std::to_string(int(sr)) + ", block " + std::to_string(b) +
                         ": not the samples of block 64");
            }
            ++f_.matrixCases;
            render(sr, changing, samples);
        }
    }

    // Any message the class registers, with any arguments, to any inlet.
    void random_message(mx::Object* x, const rt::ClassInfo& info) {
        random_message(x, rt::inlet_count(x), info, rand_, f_.messages);
    }
    static void random_message(mx::Object* x, int inlets, const rt::ClassInfo& info, Random& rand_, uint64_t& count) {
        const int inlet = int(rand_.below(size_t(std::max(inlets, 1))));
        std::vector<mx::Atom> a(rand_.below(5));
        for (mx::Atom& atom : a) atom = hostile_atom(rand_);
        if (rand_.chance(0.1)) a.resize(300, rt::a_int(1));  // far too many
        std::string sel = info.messages.empty() ? "bang" : info.messages[rand_.below(info.messages.size())];
        if (rand_.chance(0.05)) sel = "nosuchmessage";
        if (sel == "getinfo" && !rand_.chance(0.05)) sel = "bang";  // the banner is long; it is sent now and then
        ++count;
        if (sel == "int" && !a.empty() && a[0].type == mx::T_INT) rt::send_int(x, inlet, a[0].w.i);
        else if (sel == "float" && !a.empty() && a[0].type == mx::T_FLOAT)
            rt::send_float(x, inlet, a[0].w.f);
        else
            rt::send(x, inlet, sel.c_str(), a);
    }

    // A change to the tables under a player: deleted, emptied, shrunk, grown,
    // reloaded with other channels or rate, rebound by name.
    // The kinds: 0-3 and 5 change tables, 4 and 6 rebind the player by name.
    void random_table_change(mx::Object* x) {
        size_t kind = rand_.below(6);
        if (kind == 5 && !rand_.chance(0.5)) kind = 6;
        random_table_change(x, kind, rand_, f_.tableChanges);
    }
    static void random_table_change(mx::Object* x, size_t kind, Random& rand_, uint64_t& count) {
        ++count;
        // Read only by the kinds that change tables (the thread that changes them).
        mx::Buffer* snd = kind <= 3 ? static_cast<mx::Buffer*>(mx::gensym("snd")->thing) : nullptr;
        switch (kind) {
        case 0:  // deleted; a new table takes the name
            if (snd) rt::destroy(&snd->obj);
            if (rand_.chance(0.5)) rt::buffer_set(rt::buffer_new("snd"), 1, 44100, std::vector<float>(3000, 0.5f));
            break;
        case 1:  // emptied
            if (snd) rt::buffer_set(snd, 1, 44100, {});
            break;
        case 2: {  // shrunk or grown
            if (!snd) break;
            std::vector<float> v(1 + rand_.below(40000));
            for (size_t i = 0; i < v.size(); ++i) v[i] = float(std::sin(double(i)));
            rt::buffer_set(snd, 1, float(8000 + rand_.below(96000)), v);
            break;
        }
        case 3:  // another channel count: a player keeps silent on it
            if (snd) rt::buffer_set(snd, 2, 48000, std::vector<float>(2 * (1 + rand_.below(5000)), 0.25f));
            break;
        case 4:  // rebound by name
            rt::send(x, 0, "setSound", {rt::a_sym(rand_.chance(0.5) ? "snd2" : "snd")});
            break;
        case 5: {  // the window reloaded
            mx::Buffer* w = static_cast<mx::Buffer*>(mx::gensym("win")->thing);
            if (w) rt::buffer_window(w, "hann", int(1 + rand_.below(2048)), -1, 44100, nullptr);
            break;
        }
        default:  // the window rebound
            rt::send(x, 0, "setWin", {rt::a_sym(rand_.chance(0.5) ? "win" : "nosuch")});
            break;
        }
    }

    // The rig at 44.1 kHz, blocks of 64, its tables made anew, the chain compiled.
    Patch playing(int64_t samples, bool hostile, rt::ClassInfo& info) {
        rt::reset();
        tables();
        rt::configure(44100, 64);
        Patch p = build(44100, samples, hostile);
        if (!p.x) return p;
        rt::class_info(rt::find_class(rig_.cls), &info);
        rt::dsp_start();
        return p;
    }

    // What the chain did while watched: allocations, locks, host calls beyond defer.
    void tally(const motetest::ChainWatch& watch) {
        f_.allocations += watch.allocations();
        f_.locks += watch.locks();
        const rt::ChainAudit audit = rt::chain_audit();
        f_.hostCalls += audit.hostCalls - audit.defers;
        if (audit.badReturns) fail("a perform routine returned a wrong pointer");
    }

    // Messages, hostile signals and table changes between blocks or, on a
    // paced audio thread, while a block may be running.
    void fuzz(bool threaded) {
        const int block = 64;
        const int64_t blocks = scaled(threaded ? 300 : 1500, opt_.scale);
        rt::ClassInfo info;
        Patch p = playing(blocks * block, rig_.signal, info);
        if (!p.x) return;
        motetest::ChainWatch watch;
        rt::reset_chain_audit();
        using clock = std::chrono::steady_clock;
        std::vector<double> ordinary;
        if (threaded && !rt::start_paced_audio_thread(0)) {
            fail("the audio thread does not start");
            return;
        }
        for (int64_t b = 0; b < blocks; ++b) {
            const bool quiet = b < blocks / 10;  // the first blocks give the ordinary block time
            if (!quiet) {
                for (size_t m = rand_.below(4); m > 0; --m) random_message(p.x, info);
                if (rig_.granular && rand_.chance(0.05)) random_table_change(p.x);
                if (rand_.chance(0.02)) rt::drain_defers();
            }
            if (threaded) {
                rt::allow_audio_blocks(uint64_t(b + 1));
                if (rand_.chance(0.5) || b + 1 == blocks) {
                    if (!rt::wait_audio_blocks(uint64_t(b + 1))) fail("the audio thread stopped");
                    check_block(p, block);
                    rt::drain_defers();
                }
                continue;
            }
            const auto t0 = clock::now();
            rt::run_block();
            const double dt = std::chrono::duration<double>(clock::now() - t0).count();
            ++f_.blocks;
            check_block(p, block);
            if (quiet) ordinary.push_back(dt);
            else
                f_.worstBlock = std::max(f_.worstBlock, dt);
        }
        if (threaded) {
            rt::stop_audio_thread();
            f_.blocks += uint64_t(blocks);
        }
        rt::drain_defers();
        tally(watch);
        if (!ordinary.empty()) {
            std::nth_element(ordinary.begin(), ordinary.begin() + ordinary.size() / 2, ordinary.end());
            f_.ordinaryBlock = std::max(f_.ordinaryBlock, ordinary[ordinary.size() / 2]);
        }
    }

    // Three threads, as a host runs them: the audio thread plays, a
    // scheduler thread sends messages (the players' "setSound"/"setWin"
    // rebinding among them) and the main thread's part, here a thread of its
    // own, reloads, resizes, deletes and re-creates the tables. The two
    // senders move in step with the blocks checked (never more than a few
    // apart), so they overlap the audio thread however busy the machine is.
    void three_threads() {
        if (!rig_.signal) return;
        const int block = 64;
        const int64_t blocks = scaled(600, opt_.scale);
        const int64_t rounds = blocks * 2;  // rounds of each sender
        rt::ClassInfo info;
        Patch p = playing(blocks * block, false, info);
        if (!p.x) return;
        motetest::ChainWatch watch;
        rt::reset_chain_audit();
        if (!rt::start_paced_audio_thread(0)) {
            fail("the audio thread does not start");
            return;
        }
        std::atomic<int64_t> checked{0}, messagesDone{0}, tablesDone{0};
        std::atomic<bool> quit{false};
        // Round i of a sender waits until the blocks before i / 2 - 2 are checked.
        auto keep_step = [&](int64_t i) {
            for (int64_t c = checked.load(); c < i / 2 - 2 && !quit.load(); c = checked.load()) checked.wait(c);
        };
        auto done = [](std::atomic<int64_t>& n) {
            n.fetch_add(1);
            n.notify_all();
        };
        const int inlets = rt::inlet_count(p.x);
        uint64_t messages = 0, rebinds = 0, changes = 0;  // each written by one sender
        std::thread sender([&, r = Random{rand_.next()}]() mutable {
            for (int64_t i = 0; i < rounds; ++i) {
                keep_step(i);
                if (rig_.granular && r.chance(0.1)) random_table_change(p.x, r.chance(0.5) ? 4 : 6, r, rebinds);
                else
                    random_message(p.x, inlets, info, r, messages);
                if (r.chance(0.05)) rt::drain_defers();
                done(messagesDone);
            }
        });
        std::thread reloader([&, r = Random{rand_.next()}]() mutable {
            const size_t kinds[] = {0, 1, 2, 3, 5};
            for (int64_t i = 0; i < rounds; ++i) {
                keep_step(i);
                if (rig_.granular && r.chance(0.3)) random_table_change(p.x, kinds[r.below(5)], r, changes);
                done(tablesDone);
            }
        });
        auto wait_for_sender = [&](std::atomic<int64_t>& n, int64_t need) {
            for (int64_t c = n.load(); c < need; c = n.load()) n.wait(c);
        };
        for (int64_t b = 0; b < blocks; ++b) {
            wait_for_sender(messagesDone, 2 * b);
            wait_for_sender(tablesDone, 2 * b);
            rt::allow_audio_blocks(uint64_t(b + 1));
            if (!rt::wait_audio_blocks(uint64_t(b + 1))) {
                fail("the audio thread stopped");
                break;
            }
            check_block(p, block);
            checked.store(b + 1);
            checked.notify_all();
        }
        quit.store(true);
        checked.notify_all();
        sender.join();
        reloader.join();
        rt::stop_audio_thread();
        rt::drain_defers();
        f_.blocks += uint64_t(blocks);
        f_.messages += messages;
        f_.tableChanges += rebinds + changes;
        tally(watch);
    }

    // One run of a player in the deterministic mode, its first outlet's
    // samples; `change` (if any) comes before block `at`. With `ones` the
    // sound is all 1s, so the output is the window itself: 0 on the first
    // sample of each grain (a grain reads the window from frame 0), above 0
    // on the next.
    std::vector<float> heard(int64_t blocks, int64_t at, const std::function<void(mx::Object*)>& change,
                             bool ones = false) {
        rt::reset();
        tables();
        if (ones) rt::buffer_set(static_cast<mx::Buffer*>(mx::gensym("snd")->thing), 1, 44100, std::vector<float>(22050, 1.f));
        rt::configure(44100, 64);
        Patch p = build(44100, blocks * 64, false);
        std::vector<float> out;
        if (!p.x || p.sinks.empty()) return out;
        schedule_bangs(p.x, double(blocks * 64) * 1000.0 / 44100);
        rt::dsp_start();
        for (int64_t b = 0; b < blocks; ++b) {
            if (b == at && change) change(p.x);
            rt::run_block();
            ++f_.blocks;
            check_block(p, 64);
            const float* s = rt::sink_block(p.sinks[0]);
            out.insert(out.end(), s, s + 64);
        }
        return out;
    }

    // Whether a grain starts at sample k (of a run whose sound is all 1s).
    bool grain_starts(const std::vector<float>& ones, size_t k) const {
        if (rig_.cls == "mote.sweep~")  // its window follows the phase at inlet 0: a grain starts where it wraps
            return k > 0 && rig_.input(0, int64_t(k), 44100) < rig_.input(0, int64_t(k) - 1, 44100);
        return k + 1 < ones.size() && ones[k] == 0.f && ones[k + 1] > 0.f;
    }

    // Each table change heard only as it may be: a sound table deleted,
    // emptied or reloaded with two channels silences the player from the
    // next block on (exactly 0, while the unchanged run sounds); a
    // "setSound" to another table keeps the old one until the next grain
    // start, to the sample, and the new one is heard from there.
    void heard_changes() {
        if (!rig_.granular) return;
        const int64_t blocks = 120;
        const std::vector<float> ref = heard(blocks, -1, nullptr);
        const std::vector<float> ones = heard(blocks, -1, nullptr, true);
        if (ref.size() != size_t(blocks * 64) || ones.size() != ref.size()) {
            fail("a player run gave no samples");
            return;
        }
        auto snd = [] { return static_cast<mx::Buffer*>(mx::gensym("snd")->thing); };
        const std::vector<std::pair<const char*, std::function<void(mx::Object*)>>> changes = {
            {"deleted", [&](mx::Object*) { rt::destroy(&snd()->obj); }},
            {"emptied", [&](mx::Object*) { rt::buffer_set(snd(), 1, 44100, {}); }},
            {"reloaded with two channels", [&](mx::Object*) { rt::buffer_set(snd(), 2, 44100, std::vector<float>(8000, 0.5f)); }},
            {"rebound", [](mx::Object* x) { rt::send(x, 0, "setSound", {rt::a_sym("snd2")}); }},
        };
        const int64_t trials = scaled(8, opt_.scale);
        for (int64_t t = 0; t < trials; ++t) {
            const auto& [what, change] = changes[size_t(t) % changes.size()];
            const int64_t at = 20 + int64_t(rand_.below(60));
            const size_t from = size_t(at * 64);
            const std::vector<float> out = heard(blocks, at, change);
            ++f_.tableChanges;
            const std::string where = std::string("sound table ") + what + " before block " + std::to_string(at);
            if (out.size() != ref.size() || !std::equal(ref.begin(), ref.begin() + long(from), out.begin())) {
                fail(where + ": the blocks before it changed");
                continue;
            }
            size_t d = from;
            while (d < ref.size() && out[d] == ref[d]) ++d;
            if (std::string(what) != "rebound") {
                if (std::all_of(ref.begin() + long(from), ref.end(), [](float v) { return v == 0.f; }))
                    fail(where + ": the unchanged run is silent there, so silence proves nothing");
                else if (auto it = std::find_if(out.begin() + long(from), out.end(), [](float v) { return v != 0.f; });
                         it != out.end())
                    fail(where + ": sample " + std::to_string(it - out.begin()) + " is not silent");
                continue;
            }
            size_t g = from;
            while (g < ones.size() && !grain_starts(ones, g)) ++g;
            // The grain's first sample reads window frame 0, which is 0 in a
            // hann window: the new table is heard from that sample or the next.
            if (g >= ones.size()) fail(where + ": no grain starts after it in the unchanged run");
            else if (d < g || d > g + 1)
                fail(where + ": the new table is first heard at sample " + std::to_string(d) +
                     ", not at the next grain start, sample " + std::to_string(g));
        }
    }

    void lifecycle() {
        rt::reset();
        tables();
        const int64_t n = scaled(1000, std::min(1.0, opt_.scale));
        for (int64_t i = 0; i < n; ++i) {
            mx::Object* x = rt::create(rig_.cls, args());
            if (!x) {
                fail("creation " + std::to_string(i) + " failed");
                break;
            }
            rt::destroy(x);
            ++f_.lifecycles;
        }
        if (!rig_.signal) return;
        // Audio off and on, the rate and the cords changed between compiles.
        const double rates[] = {44100, 8000, 384000, 48000};
        Patch p = build(44100, 64 * 400, false);
        if (!p.x) return;
        motetest::ChainWatch watch;
        for (int round = 0; round < 8; ++round) {
            rt::configure(rates[round % 4], 64);
            rt::dsp_start();
            for (int b = 0; b < 10; ++b) {
                rt::run_block();
                ++f_.blocks;
                check_block(p, 64);
            }
            if (round % 2) {
                // A new source into inlet 0 and a sink more: both recompile the chain.
                if (!p.signalInlets.empty()) rt::connect(rt::feed(std::vector<float>(640, 0.f)), 0, p.x, p.signalInlets[0]);
                p.sinks.push_back(rt::add_sink(p.x, 0));
            }
            rt::dsp_stop();
            rt::run_block();  // the audio off: zeros
            check_block(p, 64);
        }
        f_.allocations += watch.allocations();
        f_.locks += watch.locks();
        rt::reset();
    }

    const Rig& rig_;
    Options opt_;
    Random rand_;
    Figures f_;
    int reported_ = 0;
    const char* phase_ = "";
};

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    std::vector<std::string> only;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seed" && i + 1 < argc) opt.seed = std::strtoull(argv[++i], nullptr, 10);
        else if (a == "--scale" && i + 1 < argc)
            opt.scale = std::strtod(argv[++i], nullptr);
        else if (a == "--help" || a == "-h" || a[0] == '-') {
            std::printf("usage: mote_validate [--seed N] [--scale X] [CLASS...]\n");
            return a[0] == '-' && a != "--help" && a != "-h" ? 2 : 0;
        } else {
            only.push_back(a);
        }
    }
    if (!(opt.scale > 0)) opt.scale = 1;
    rt::set_search_path({MOTE_PLUGIN_DIR});
    rt::set_console_sink([](const rt::ConsoleLine&) {});  // the fuzz makes many; they are kept, not printed
    std::printf("mote_validate: seed %" PRIu64 ", scale %g\n", opt.seed, opt.scale);
#if defined(MOTE_SANITIZE)
    const char* sanitizers = "0";  // a sanitizer report ends the run with a failure
#else
    const char* sanitizers = "n/a";
#endif
    std::vector<std::pair<std::string, Figures>> all;
    uint64_t failures = 0;
    for (const Rig& rig : rigs()) {
        if (!only.empty() && std::find(only.begin(), only.end(), rig.cls) == only.end()) continue;
        std::string why;
        if (!rt::load_class(rig.cls, &why)) {
            std::printf("  FAIL %s: %s\n", rig.cls.c_str(), why.c_str());
            ++failures;
            continue;
        }
        std::printf("%s ...\n", rig.cls.c_str());
        std::fflush(stdout);
        Figures f = Validator(rig, opt).run();
        if (f.nan || f.inf || f.denormal || f.overPeak || f.allocations || f.locks || f.hostCalls) ++f.failures;
        failures += f.failures;
        all.push_back({rig.cls, f});
        if (rig.blockDependence) std::printf("  %s: output depends on the block length: %s\n", rig.cls.c_str(), rig.blockDependence);
    }
    std::printf("\n| class | rate x block cases (identical) | messages | signal values | table changes | blocks "
                "| NaN / inf / denormal / over peak | sanitizer reports | allocations / locks | worst block |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
    for (const auto& [cls, f] : all) {
        char worst[32] = "-";
        if (f.ordinaryBlock > 0) std::snprintf(worst, sizeof worst, "%.0fx", f.worstBlock / f.ordinaryBlock);
        std::printf("| %s | %" PRIu64 " (%" PRIu64 ") | %" PRIu64 " | %" PRIu64 " | %" PRIu64 " | %" PRIu64
                    " | %" PRIu64 " / %" PRIu64 " / %" PRIu64 " / %" PRIu64 " | %s | %" PRIu64 " / %" PRIu64 " | %s |\n",
                    cls.c_str(), f.matrixCases, f.matrixIdentical, f.messages, f.signalValues, f.tableChanges, f.blocks,
                    f.nan, f.inf, f.denormal, f.overPeak, sanitizers, f.allocations, f.locks, worst);
    }
    std::printf("\n%s\n", failures ? "mote_validate: FAILED" : "mote_validate: every check passed");
    return failures ? 1 : 0;
}
