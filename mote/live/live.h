// Live input for `mote play`: OSC (UDP or TCP, through liblo), Pd's FUDI
// messages (TCP and UDP on one port) and FUDI lines on standard input. Each
// reader runs on a thread of its own and parses what arrives into one
// fixed-size lock-free queue (ring.h); the control side takes everything
// queued at each block boundary, in arrival order, and delivers it to the
// patch's `receive NAME`s as an `at MS send NAME ...` line does. The audio
// thread never sees any of it.
#pragma once

#include <atomic>
#include <memory>
#include <string>

namespace CLI {
class App;
}

namespace mote {
class Lines;
}

namespace mote::live {

struct Options {
    int oscPort = -1;   // below 0: none; 0: any free port (the one taken is printed)
    bool oscTcp = false;
    int fudiPort = -1;  // TCP and UDP both
    bool readStdin = false;
    bool any() const { return oscPort >= 0 || fudiPort >= 0 || readStdin; }
};

// Adds --osc, --osc-tcp, --fudi and --stdin to `mote play`.
void add_options(CLI::App* play, Options& options);

// The queue holds this many messages. A stream (TCP, standard input) that
// finds it full waits until the control side has taken some (its sender is
// slowed, nothing is lost); a datagram (UDP) that finds it full is dropped,
// as the network would drop it, and counted.
inline constexpr size_t kQueueMessages = 4096;

class Inputs {
public:
    Inputs();
    ~Inputs();  // stops every reader
    Inputs(const Inputs&) = delete;
    Inputs& operator=(const Inputs&) = delete;

    // Opens what `options` asks for, printing on standard error what it
    // listens on; false (and `why`) when a port cannot be had.
    bool open(const Options& options, std::string& why);
    // Control side, at a block boundary: delivers what is queued at the
    // current logical time, printing refusals (and each message with `times`).
    // Returns how many were delivered.
    size_t deliver(Lines& lines, bool times);
    // One line of what arrived, or empty when nothing was opened.
    std::string summary() const;
    // The ports taken (those asked for, or the free ones found for 0); -1 for none.
    int osc_port() const;
    int fudi_port() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace mote::live
