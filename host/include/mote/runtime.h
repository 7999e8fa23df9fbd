// The host stand-in's control side: what the `mote` program and the tests use
// to load plug-ins, build a patch, deliver messages, run the signal chain and
// read what comes out. Plug-ins never include this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "mote/host.h"

namespace mx::rt {

// ---- atoms ----------------------------------------------------------------
MX_EXPORT Atom a_int(int32_t v);
MX_EXPORT Atom a_float(float v);
MX_EXPORT Atom a_sym(const char* s);
MX_EXPORT Atom a_sym(Symbol* s);
// The shortest decimal that reads back as the same 32-bit float / double.
MX_EXPORT std::string float_text(float f);
MX_EXPORT std::string double_text(double d);

// ---- loading and objects --------------------------------------------------
// Folders searched for CLASS.mxe, in order.
MX_EXPORT void set_search_path(std::vector<std::string> dirs);
MX_EXPORT const std::vector<std::string>& search_path();
// Loads CLASS.mxe once (later calls return the same class); built-in classes
// need no file. On failure returns nullptr and says why.
MX_EXPORT Class* load_class(const std::string& name, std::string* why = nullptr);
MX_EXPORT Class* find_class(const std::string& name);
// Every class name `create` can take now: the built-ins, the classes loaded
// and each CLASS.mxe in the search path; sorted, without repeats.
MX_EXPORT std::vector<std::string> class_names();
MX_EXPORT Symbol* class_name(const Class* c);
// Creates an instance; arguments are converted as the class's type codes say.
MX_EXPORT Object* create(const std::string& cls, const std::vector<Atom>& args = {},
                         std::string* why = nullptr);
MX_EXPORT void destroy(Object* x);
MX_EXPORT bool is_live(const void* x);

MX_EXPORT int inlet_count(const Object* x);
MX_EXPORT int outlet_count(const Object* x);
MX_EXPORT bool inlet_is_signal(const Object* x, int inlet);
MX_EXPORT bool outlet_is_signal(const Object* x, int outlet);
MX_EXPORT bool connect(Object* from, int outlet, Object* to, int inlet, std::string* why = nullptr);

// What a class declares, for `mote info`.
struct ClassInfo {
    std::string name;
    std::vector<Type> args;
    std::vector<std::string> messages;  // selectors a user may send, in registration order
    std::vector<int> inxInlets;         // inlets with an addinx handler
    bool signal = false;
};
MX_EXPORT bool class_info(const Class* c, ClassInfo* out);
// What "assist" writes for inlet (which = 1) or outlet (which = 2) `index`.
MX_EXPORT std::string assist(Object* x, int which, int index);

// ---- messages -------------------------------------------------------------
// Delivers a message to an inlet as a patch cord would.
MX_EXPORT void send(Object* x, int inlet, Symbol* sel, int32_t argc, const Atom* argv);
MX_EXPORT void send(Object* x, int inlet, const char* sel, const std::vector<Atom>& args = {});
MX_EXPORT void send_bang(Object* x, int inlet = 0);
MX_EXPORT void send_int(Object* x, int inlet, int32_t v);
MX_EXPORT void send_float(Object* x, int inlet, double v);
MX_EXPORT void send_list(Object* x, int inlet, const std::vector<Atom>& atoms);

// Delivers a message to every `receive NAME` (and `r NAME`), in the order
// they were made, as a `send NAME` does; nothing happens without one.
MX_EXPORT void send_to_name(Symbol* name, Symbol* sel, int32_t argc, const Atom* argv);
// Whether any `receive NAME` is there now.
MX_EXPORT bool has_receivers(Symbol* name);
// The names that have a `receive` now, sorted.
MX_EXPORT std::vector<std::string> receiver_names();

// A listener sees every message that leaves an outlet, synchronously, as it
// leaves: before the cords carry it on.
using Listener = std::function<void(Symbol* sel, int32_t argc, const Atom* argv)>;
MX_EXPORT void listen(Object* x, int outlet, Listener l);

// ---- console --------------------------------------------------------------
struct ConsoleLine {
    bool isError;
    std::string text;
    // The object that printed it: the one a message was being delivered to,
    // or whose clock, deferred routine or "dsp" was running (see
    // running_object). Null for the host's own lines and a class's set-up
    // (its main, a banner).
    Object* from = nullptr;
};
// The lines printed since the last clear_console while no sink was set.
MX_EXPORT std::vector<ConsoleLine> console();
MX_EXPORT void clear_console();
// Called for each new line, as it is printed (the program writes them out);
// while a sink is set, the host keeps none of them, so that a patch that
// prints without end costs no memory.
MX_EXPORT void set_console_sink(std::function<void(const ConsoleLine&)> sink);
// The object whose code runs on the calling thread, as ConsoleLine::from.
// The host sets it around each delivery of a message (to the receiver),
// each clock routine, each deferred routine and each "dsp" call (to their
// object), and puts the previous one back after; null elsewhere, and on the
// audio thread.
MX_EXPORT Object* running_object();

// ---- finder ---------------------------------------------------------------
struct FinderEntry {
    std::string category, name;
};
MX_EXPORT std::vector<FinderEntry> finder_entries();

// ---- time, signals and the render loop -------------------------------------
MX_EXPORT void configure(double sampleRate, int blockSize);
MX_EXPORT double sample_rate();
MX_EXPORT int block_size();
// Compiles the signal chain (every signal object's "dsp") and switches the
// audio on. A chain that cannot be compiled (a cycle) leaves the audio off.
MX_EXPORT bool dsp_start(std::string* why = nullptr);
MX_EXPORT void dsp_stop();
MX_EXPORT bool dsp_running();

// Voices across cores. A clone's instances may run on `threads` threads of a
// pool made here, once (the chain's own thread is one of them); 1, the
// default, makes none and runs the chain as one list of calls. With more,
// each clone that add_clone named and whose instances feed no other
// instance (no cord, no bus between two of them) runs as one step of the
// block: the sources outside it first, then each thread its share of the
// instances, in instance order, into their own vectors, then, once all are
// done, whatever they feed, which sums their signals in the order it does
// on one thread (a sum of many is cut by samples, each piece summing its
// samples in that order). So the output is the same bytes for every count. Only
// perform routines run on the pool; messages and clocks stay between blocks.
// False, with why, for a count out of 1..kMaxThreads.
inline constexpr int kMaxThreads = 256;
MX_EXPORT bool set_threads(int threads, std::string* why = nullptr);
MX_EXPORT int threads();
// Names a clone: instances[i] holds the objects of its instance i (the
// objects inside an instance's abstractions included). Objects that are no
// signal objects, or are gone, are skipped; an object of an earlier clone
// stays in that one. reset() forgets every clone.
MX_EXPORT void add_clone(const std::vector<std::vector<Object*>>& instances);
// How many clones the chain compiled now runs on the pool.
MX_EXPORT int chain_regions();
// How many of region `region`'s instances each thread's run holds, thread
// after thread (the pool deals each thread a run of pieces, and a thread
// done with its own takes what is left of the others'); empty for no such region.
MX_EXPORT std::vector<size_t> region_runs(int region);

// A sink reads one signal outlet after every block; it counts as a cord.
MX_EXPORT int add_sink(Object* x, int outlet);
// The block just computed at that sink; zeros while the audio is off.
MX_EXPORT const float* sink_block(int sink);
// The blocks of `count` sinks at once, as sink_block gives each (never null).
MX_EXPORT void sink_blocks(const int* sinks, size_t count, const float** blocks);
// Moves whenever the blocks sink_blocks gives may move (a new chain, the
// audio started or stopped): until it does, a caller may keep them.
MX_EXPORT uint64_t sink_serial();

MX_EXPORT double now();              // logical time, ms
MX_EXPORT int64_t block_index();     // blocks run so far
MX_EXPORT double block_time(int64_t k);
// Runs fn at logical time ms (before the block that starts at or after it).
// Events at one time run in the order scheduled, before clocks of that time.
MX_EXPORT void schedule(double ms, std::function<void()> fn);
// One block: due events, the chain (or nothing while the audio is off), then
// the deferred routines at the block's end time.
MX_EXPORT void run_block();
// A render's last block: as run_block, and right after the chain the events
// and clocks due by lastEventMs (those later than the block's start are too
// late to reach the sound but run, each at its own time), then the deferred
// routines at the block's end time.
MX_EXPORT void run_last_block(double lastEventMs);
MX_EXPORT void run_blocks(int64_t n);
// Runs due events and clocks up to ms without computing audio blocks.
MX_EXPORT void advance_to(double ms);
MX_EXPORT void drain_defers();
MX_EXPORT uint64_t dropped_defers();

// Guards against a patch that runs away. One instant (all that runs at one
// logical time) delivers at most kMaxInstantMessages messages and clock
// routines; the next one cuts the rest of the instant, with one error line
// of the object it was for. A loop of messages deeper than the host's stack
// of sends is cut as well, with one error line per object and instant.
inline constexpr uint64_t kMaxInstantMessages = 1000000;
// From now until reset(), no message is delivered and no event, clock or
// deferred routine runs, so that whatever runs returns at once; the signal
// chain still runs. Safe to call from a signal handler and from any thread.
MX_EXPORT void halt();
MX_EXPORT bool halted();

// Threaded mode: the chain runs block after block on an audio thread while
// the calling thread sends messages and drains deferred routines. Messages,
// objects, tables and deferred routines may be driven from more than one
// such thread (a scheduler thread's messages, a main thread's table reloads):
// each call holds one lock of the control side, never taken on the audio
// thread.
MX_EXPORT bool start_audio_thread(std::string* why = nullptr);
// The same, paced by the calling thread, for tests that must say what they
// wait for: the audio thread runs blocks while it has run fewer than `limit`
// since it started, then waits (without spinning) for allow_audio_blocks to
// raise the limit. A main-thread change between blocks still goes through.
MX_EXPORT bool start_paced_audio_thread(uint64_t limit, std::string* why = nullptr);
MX_EXPORT void allow_audio_blocks(uint64_t limit);  // never lowers it
MX_EXPORT uint64_t allowed_audio_blocks();
// Waits until the audio thread has run `count` blocks since it started.
// At once when the thread is not running or, paced, may not reach `count`:
// then whether it has run `count` blocks already; false when `guardSeconds`
// pass first (a guard, 0 for none).
MX_EXPORT bool wait_audio_blocks(uint64_t count, double guardSeconds = 120);
MX_EXPORT void stop_audio_thread();
// Blocks the audio thread has run since it last started.
MX_EXPORT uint64_t audio_thread_blocks();

// Callback mode: an audio API's own thread runs the chain, one block per call
// of run_audio_block() (which allocates nothing and takes no lock), while
// the calling thread delivers events (advance_to) and drains deferred
// routines. A rebuild waits for the block in progress, and a block asked
// for during a rebuild (or while the audio is off) runs nothing and returns
// false. `take` runs right after the chain, inside the block, and may read
// the sinks with audio_sink_block. dsp_stop waits for the block in progress
// as a rebuild does: once it returns, no block runs the chain until the
// audio is switched on again (the API's calls meanwhile run nothing), and
// wait_audio_blocks gives at once. A wait for a block in progress that
// outlasts `guardSeconds` (0: kCallbackGuardSeconds) ends the program with a
// line on standard error that says so: that block is never coming back.
inline constexpr double kCallbackGuardSeconds = 20;
MX_EXPORT bool start_audio_callback(std::string* why = nullptr, double guardSeconds = 0);
MX_EXPORT bool run_audio_block(void (*take)(void* user), void* user);
MX_EXPORT const float* audio_sink_block(int sink);
MX_EXPORT void stop_audio_callback();

// ---- audio input (adc~) ----------------------------------------------------
// Room for `channels` input channels of one block each (of the block length
// configured now), all silent; 0 for none. Main thread, between blocks.
MX_EXPORT void set_input_channels(int channels);
MX_EXPORT int input_channels();
// The highest input channel (from 1) that an adc~ made since the last reset
// names; 0 when there is none: the input a runner should open.
MX_EXPORT int input_channels_wanted();
// The vector of input channel `channel` (from 0) that adc~ gives in the next
// block: the runner writes the block's input there before the chain runs, on
// the thread that runs it. nullptr for a channel beyond input_channels().
MX_EXPORT float* input_block(int channel);

// ---- tables ---------------------------------------------------------------
// A `buffer~` bound to `name` (through its Symbol's value slot).
MX_EXPORT Buffer* buffer_new(const std::string& name);
// Fills from any sound file that libsndfile reads, keeping channels and rate.
MX_EXPORT bool buffer_load(Buffer* b, const std::string& path, std::string* why = nullptr);
// Keeps one channel of a sound file (counted from 1), or with kMixdown the
// mean of all its channels, as a one-channel table at the file's rate.
inline constexpr int kMixdown = -1;
MX_EXPORT bool buffer_load_channel(Buffer* b, const std::string& path, int channel, std::string* why = nullptr);
// Whether `path` is a sound file libsndfile can read. A FIFO, a device or a
// folder is refused at once ("it is a FIFO, not a sound file"), never opened
// for reading.
MX_EXPORT bool check_sound_file(const std::string& path, std::string* why = nullptr);
// Fills a one-channel table with a window of `frames` values: "hann",
// "hamming", "blackman", "gaussian" (param: sigma as a fraction of the half
// width, 0.4 when param is not given), "triangle", "tukey" (param: the tapered
// fraction, 0.5 when not given) or "rectangle". Each is symmetric and, where
// its formula reaches 0, is 0 at both ends. A param < 0 means "not given".
MX_EXPORT bool buffer_window(Buffer* b, const std::string& shape, int frames, double param, float sampleRate,
                             std::string* why = nullptr);
MX_EXPORT std::vector<std::string> window_shapes();
// Fills from data (interleaved by channel); frames = data.size() / channels.
MX_EXPORT void buffer_set(Buffer* b, int channels, float sampleRate, const std::vector<float>& data);
MX_EXPORT Symbol* buffer_name(const Buffer* b);

// ---- MIDI in -----------------------------------------------------------------
// One MIDI channel message (status byte first) from port `port` (0 the first)
// to every notein, ctlin and bendin that takes it, in the order they were
// made; as a message from outside it opens an instant at now(). False for
// bytes that are no channel message; true for one none of them takes.
MX_EXPORT bool midi_in(int port, const uint8_t* bytes, size_t count);

// ---- feeding and recording signals in tests ---------------------------------
// A built-in signal source that plays `samples` from its first block on, then zeros.
MX_EXPORT Object* feed(std::vector<float> samples);

// ---- what the chain does --------------------------------------------------
struct ChainAudit {
    uint64_t hostCalls = 0;   // host operations called from perform routines
    uint64_t defers = 0;      // of them, defer
    const char* lastCall = nullptr;
    uint64_t badReturns = 0;  // perform routines that returned a wrong pointer
};
MX_EXPORT ChainAudit chain_audit();
MX_EXPORT void reset_chain_audit();
// Called with true before and false after each run of the chain, on the
// thread that runs it (tests watch allocations and locks in between).
MX_EXPORT void set_chain_observer(void (*observer)(bool entering));

// Destroys every object, empties the schedule, the chain and the console and
// sets time back to 0. Classes and symbols stay.
MX_EXPORT void reset();

}  // namespace mx::rt
