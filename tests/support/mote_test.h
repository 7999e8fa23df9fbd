// The test fixture over the host stand-in: every test drives the built .mxe
// files exactly as the host would (load, create, send, compile, run, read).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mote/runtime.h"

namespace motetest {

// One message that left an outlet; text() is what the patch format's `print`
// writes after the time and label ("int 4", "list 1 2 3.5", "bang", "foo 1"),
// through the same atom_text.
struct Message {
    double time;
    std::string sel;
    std::vector<mx::Atom> atoms;
    std::string text() const;
};

struct Recorder {
    std::vector<Message> messages;
    std::vector<std::string> texts() const;
    void clear() { messages.clear(); }
};

// Collects every block of one signal outlet while HostTest::run() runs.
struct Probe {
    int sink = -1;
    std::vector<float> samples;
};

// What a signal class declares and what an instance of it has: its
// creation argument codes, its messages in registration order, its signal
// inlets, and its outlets left to right ('s' signal, 'm' messages).
// A creation a class refuses: its name, its arguments and the one console
// line it must say (errors with "error: " in front).
struct Refusal {
    const char* cls;
    std::vector<mx::Atom> args;
    const char* line;
};

struct SignalShape {
    std::string cls;
    std::vector<mx::Type> args;
    std::vector<std::string> messages;
    int signalInlets;
    std::string outlets;
};

class HostTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Creates an object (loading its plug-in) and fails the test if it cannot.
    mx::Object* make(const std::string& cls, const std::vector<mx::Atom>& args = {});
    // A buffer~ named `name` holding `data` (interleaved by channel).
    mx::Buffer* table(const std::string& name, const std::vector<float>& data, float sampleRate = 44100.f,
                      int channels = 1);
    Recorder& record(mx::Object* x, int outlet);
    Probe& probe(mx::Object* x, int outlet);
    // A built-in source that plays `samples` into inlet `inlet` of x.
    mx::Object* feed_into(mx::Object* x, int inlet, std::vector<float> samples);
    void connect(mx::Object* from, int outlet, mx::Object* to, int inlet);
    void start(double sampleRate = 44100, int blockSize = 64);  // configure + dsp_start
    void run(int64_t blocks);                                  // run blocks, filling probes

    // Runs `blocks` blocks with the chain watched and expects no allocation,
    // no lock and no host call beyond `allowedDefers` calls of defer.
    void expect_clean_chain(int64_t blocks, uint64_t allowedDefers = 0);
    // Expects x to have the shape, the no-in-place flag set, and its
    // creation to have printed nothing.
    void expect_signal_shape(mx::Object* x, const SignalShape& shape);
    // Expects each creation to make no object and to say exactly its line.
    void expect_refused(const std::vector<Refusal>& refusals);
    // Sends "getinfo" and expects the two banner lines of class `cls`.
    void expect_getinfo(mx::Object* x, const std::string& cls);

    // Console lines, errors written with "error: " in front as the program does.
    std::vector<std::string> console() const;
    bool console_has(const std::string& line) const;
    void clear_console() { mx::rt::clear_console(); }

private:
    std::vector<std::unique_ptr<Recorder>> recorders_;
    std::vector<std::unique_ptr<Probe>> probes_;
};

// Watches the thread that runs the signal chain, while it runs it: counts
// allocations (malloc, new) and mutex locks. Installed by constructing it.
class ChainWatch {
public:
    ChainWatch();
    ~ChainWatch();
    uint64_t allocations() const;
    uint64_t locks() const;
    void reset();
};

std::vector<float> ramp(int n, float from, float step);
// Whether `line` is a banner's "Last updated on DATE - ADDRESS" with DATE in
// the compiler's form ("Feb 12 2007") and no more than a day from the tests'
// own build date: a plug-in and the tests may be compiled either side of a midnight.
bool is_build_date_line(const std::string& line);

// A storm of messages while the audio plays: starts the paced audio thread
// and runs round(0) ... round(rounds - 1) on this thread, letting the audio
// thread on one block every two rounds, so the two overlap however busy the
// machine is; every fifty rounds it waits until the audio thread has caught
// up. finish_paced then lets it run `more` blocks, waits for them and stops
// it: what the last block shows follows from the last round alone.
// Each adds a test failure when the audio thread does not start or keep up
// within a generous guard.
void storm_while_paced(int rounds, const std::function<void(int)>& round);
void finish_paced(uint64_t more);

// "4" -> int, "2.5" / "nan" / "inf" -> float, anything else a symbol.
mx::Atom atom_of(const std::string& word);
std::vector<mx::Atom> atoms_of(const std::vector<std::string>& words);
// Ints from, from + 1, ... (n of them).
std::vector<mx::Atom> ints(int from, int n);
// Delivers "L list 1 2.5 foo": the inlet (L = 0, R = 1), the selector, its arguments.
void send_line(mx::Object* x, const std::string& line);

}  // namespace motetest
