// What the host stand-in keeps behind the records it hands out.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/delivery.h"
#include "mote/runtime.h"

namespace mx {

struct Class {
    Symbol* name = nullptr;
    Constructor ctor;
    VoidThunk dtor = nullptr;
    size_t size = 0;
    std::vector<Type> args;
    std::vector<MethodEntry> methods;  // registration order
    std::map<int32_t, Method> inx;
    bool signal = false;
    bool keepRecord = false;  // records outlive their objects (buffer~)
    const MethodEntry* find(Symbol* sel, bool includePrivate = false) const;
};

enum class InletKind : uint8_t { Absent, Own, Signal, Int, Proxy };

struct Inlet {
    InletKind kind = InletKind::Absent;
    int32_t* slot = nullptr;  // proxies write their number here
};

struct Cord {
    ObjectHost* to;
    int inlet;
};

struct Outlet {
    ObjectHost* owner;
    bool signal;
    std::vector<Cord> cords;
    std::vector<std::shared_ptr<rt::Listener>> listeners;
};

struct Proxy {
    ObjectHost* owner;
    int32_t number;
};

struct Clock {
    ObjectHost* owner;
    VoidThunk routine;
    bool armed = false;
    double when = 0;
    uint64_t seq = 0;
};

struct ObjectHost {
    Object* obj = nullptr;
    Class* cls = nullptr;
    uint64_t serial = 0;
    int signalInlets = 0;
    bool dspSetup = false;
    std::vector<Inlet> inlets;
    std::deque<std::unique_ptr<Outlet>> outlets;  // left to right
    std::vector<Outlet*> feeders;                 // the outlet of each cord into this object
    std::vector<std::unique_ptr<Proxy>> proxies;
    std::vector<std::unique_ptr<Clock>> clocks;
    int32_t currentInlet = 0;
    uint64_t trippedInstant = 0;  // the last instant whose loop of messages it cut (the guard spoke then)
    // host-side data of built-in classes (the samples a source plays, ...)
    std::shared_ptr<void> builtin;

    int outlet_index(const Outlet* o) const;
};

namespace host {

// Everything below is touched by the main thread only, unless it says so.
struct State {
    std::unordered_map<std::string, std::unique_ptr<Class>> classes;
    Class* settingUp = nullptr;
    const char* loadingName = nullptr;
    std::vector<std::string> searchPath;
    std::vector<rt::FinderEntry> finder;
    std::unordered_map<std::string, void*> libraries;

    std::map<uint64_t, std::unique_ptr<ObjectHost>> objects;  // by serial: creation order
    std::unordered_map<const void*, ObjectHost*> live;         // record -> host side
    std::vector<ObjectHost*> constructing;
    uint64_t nextSerial = 1;
    int sendDepth = 0;

    // The instant: what runs at one logical time. Messages delivered and
    // clocks run in it are counted; past kMaxInstantMessages the rest of it
    // is cut. A message from outside the scheduler (a test, a live input)
    // that starts no cascade of its own opens an instant of its own.
    uint64_t instant = 0;  // serial of the current instant, from 1
    double instantTime = 0;
    uint64_t instantRuns = 0;
    bool instantCut = false;
    int scheduling = 0;  // > 0 while the scheduler runs events, clocks or deferred routines
};
State& state();
// The control side (messages, objects, tables, deferred routines) may be
// driven from more than one thread, as a host's scheduler thread sends
// messages while its main thread reloads tables. Each entry point that
// touches it holds this lock; the audio thread never takes it (a change that
// needs the chain quiet still waits at the block boundary, lock held).
std::recursive_mutex& control_mutex();
struct ControlLock {
    std::lock_guard<std::recursive_mutex> held{control_mutex()};
};

ObjectHost* host_of(const void* x);  // nullptr unless a live object
// What a record's class is called; nullptr for anything else.
Symbol* classname_of(const void* thing);

// Console.
void console_line(bool isError, std::string text);

// Who speaks: the object whose code runs on this thread (a message being
// delivered to it, its clock or deferred routine, its "dsp"), or null while
// the host runs on its own. Each console line carries it. Set for as long as
// a RunningAs lives; the previous one comes back after.
ObjectHost* running();
class RunningAs {
public:
    explicit RunningAs(ObjectHost* h);
    ~RunningAs();
    RunningAs(const RunningAs&) = delete;
    RunningAs& operator=(const RunningAs&) = delete;

private:
    ObjectHost* saved_;
};

// The run-time guards against a patch that runs away.
using rt::kMaxInstantMessages;
// Whether `o` may run now (a message to it, its clock): counts it in the
// instant at the scheduler's time; false once the instant is cut or the host halted.
bool instant_admits(ObjectHost* o);
// Starts a new instant at the scheduler's time (a message from outside).
void open_instant();
// Whether the rest of the instant at `ms` was cut.
bool instant_cut_at(double ms);
// No instant, no halt (rt::reset).
void guards_reset();
// Whether rt::halt was called.
bool halted();

// Audit of host calls made from the signal chain (any thread).
void note_call(const char* name);
bool in_chain();

// The first sample of the block the chain is computing (or computes next),
// for built-ins that place events on the sample grid. Read in perform routines.
const std::atomic<int64_t>* chain_sample_clock();
// True while an audio thread runs the chain: messages then reach an object at
// no sample the main thread can know, and take effect from the next block.
bool audio_thread_running();

// Messages.
void deliver(ObjectHost* o, int inlet, Symbol* sel, int32_t argc, const Atom* argv);
// Cords into o (before its destructor runs), then cords out of it (after).
void drop_cords_into(ObjectHost* o);
void drop_cords_from(ObjectHost* o);

// Scheduler.
void clocks_forget(ObjectHost* o);
void clock_arm(Clock* c, double when);
void clock_disarm(Clock* c);
void scheduler_reset();
void defer_forget_all();

// Signals.
void chain_changed();                 // a cord or object was added
void chain_remove(ObjectHost* o);     // o is about to go: rebuild without it
void dsp_reset();
float* zero_block();

// Stops the audio thread between two blocks for the duration of `fn`.
void at_block_boundary(const std::function<void()>& fn);

// Buses. While the chain compiles: each throw~ in it is joined to the
// catch~ of its name if that is in it too, and each such pair is added to
// `edges` (throw~, catch~), in the throw~ objects' creation order, for the
// catch~ to run after it. Then, once the order is known, where each is.
void compile_order_buses(const std::function<bool(const ObjectHost*)>& inChain,
                         std::vector<std::pair<ObjectHost*, ObjectHost*>>& edges);
void compiled_buses(const std::vector<ObjectHost*>& order);

// Tables.
void buffers_reset();
// Every table record alive now (the chain raises their in-use flags around a
// block whose clone instances run on several threads).
void buffer_records(std::vector<Buffer*>& out);
// A table record was made: a chain run across threads must learn of it.
void tables_changed();

// Built-in classes, registered once when the host starts.
void register_builtins();
int builtin_buffer_main();
int builtin_sig_main();
int builtin_sfplay_main();
int builtin_feed_main();
int builtin_metro_main();
int builtin_line_main();
int builtin_line_control_main();
int builtin_times_main();
int builtin_plus_main();
int builtin_minus_main();
int builtin_cycle_main();
int builtin_noise_main();
int builtin_send_main();
int builtin_receive_main();
int builtin_throw_main();
int builtin_catch_main();
int builtin_adc_main();
int builtin_record_main();
// No input channels (rt::reset).
void input_reset();
int builtin_notein_main();
int builtin_ctlin_main();
int builtin_bendin_main();
// Sets the built-ins' per-patch state (the noise~ seed count) back.
void builtins_reset();

// What a built-in's "assist" writes: `s` cut to the host's text size; nothing for nullptr.
void fill_assist(char* text, const char* s);

// Float-to-int as a number inlet does it: truncate toward zero, clamp, NaN is 0.
int32_t to_int32(double v);
// Double to 32-bit float as IEEE arithmetic does it: out of range is infinite.
float to_float32(double v);

}  // namespace host
}  // namespace mx
