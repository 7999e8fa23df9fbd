#include "midi_in.h"

#include <RtMidi.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mote/runtime.h"
#include "quiet_stderr.h"

namespace mote::live {

namespace {

// One channel message and the source it came from.
struct Event {
    uint8_t port;
    uint8_t size;
    uint8_t bytes[3];
};

// A bounded queue for many writers (each source's reader thread) and one
// reader (the control side), lock-free: each cell carries a sequence number
// that says whether it is free, being written or ready. Messages leave in
// the order their writers claimed cells, that is, the order they arrived.
class Ring {
public:
    static constexpr size_t kCells = 4096;  // some seconds of a busy controller between two blocks
    Ring() {
        for (size_t i = 0; i < kCells; ++i) cells_[i].seq.store(i, std::memory_order_relaxed);
    }
    bool push(const Event& e) {
        size_t pos = head_.load(std::memory_order_relaxed);
        for (;;) {
            Cell& c = cells_[pos % kCells];
            const size_t seq = c.seq.load(std::memory_order_acquire);
            const auto dif = static_cast<std::ptrdiff_t>(seq - pos);
            if (dif == 0) {
                if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                    c.event = e;
                    c.seq.store(pos + 1, std::memory_order_release);
                    return true;
                }
            } else if (dif < 0) {
                return false;  // full
            } else {
                pos = head_.load(std::memory_order_relaxed);
            }
        }
    }
    bool pop(Event& e) {
        Cell& c = cells_[tail_ % kCells];
        if (c.seq.load(std::memory_order_acquire) != tail_ + 1) return false;
        e = c.event;
        c.seq.store(tail_ + kCells, std::memory_order_release);
        ++tail_;
        return true;
    }

private:
    struct Cell {
        std::atomic<size_t> seq;
        Event event;
    };
    std::array<Cell, kCells> cells_;
    alignas(64) std::atomic<size_t> head_{0};
    alignas(64) size_t tail_ = 0;  // the reader's alone
};

// The APIs tried, JACK's first: on a machine with both, a JACK user's sources are there.
std::vector<RtMidi::Api> apis() {
    std::vector<RtMidi::Api> compiled;
    RtMidi::getCompiledApi(compiled);
    std::vector<RtMidi::Api> out;
    for (RtMidi::Api a : {RtMidi::UNIX_JACK, RtMidi::LINUX_ALSA})
        for (RtMidi::Api c : compiled)
            if (c == a) out.push_back(a);
    return out;
}

const char* api_text(RtMidi::Api a) { return a == RtMidi::UNIX_JACK ? "JACK" : "ALSA"; }

// RtMidi's warnings, which it would print itself: only with --verbose.
bool g_verbose = true;  // its address, as the callback's user data, lets the warnings through
void on_error(RtMidiError::Type, const std::string& text, void* verbose) {
    if (verbose) std::fprintf(stderr, "mote play: MIDI: %s\n", text.c_str());
}

// An input of `api`, or null when the system is not there (no JACK server,
// no ALSA sequencer).
std::unique_ptr<RtMidiIn> make_input(RtMidi::Api api, const std::string& clientName, bool verbose) {
    QuietStderr quiet(verbose);
    try {
        auto in = std::make_unique<RtMidiIn>(api, clientName);
        in->setErrorCallback(&on_error, verbose ? &g_verbose : nullptr);
        return in;
    } catch (const RtMidiError& e) {
        if (verbose) std::fprintf(stderr, "mote play: MIDI (%s): %s\n", api_text(api), e.getMessage().c_str());
        return nullptr;
    }
}

struct Listed {
    MidiPort port;
    RtMidi::Api api;
    unsigned index;  // among its API's ports
};

std::vector<Listed> list_all(const std::string& clientName, bool verbose) {
    std::vector<Listed> out;
    for (RtMidi::Api api : apis()) {
        std::unique_ptr<RtMidiIn> probe = make_input(api, clientName, verbose);
        if (!probe) continue;
        QuietStderr quiet(verbose);
        const unsigned n = probe->getPortCount();
        for (unsigned i = 0; i < n; ++i) {
            const std::string name = probe->getPortName(i);
            if (!name.empty()) out.push_back({{name, api_text(api)}, api, i});
        }
    }
    return out;
}

}  // namespace

struct MidiInput::Impl {
    struct Source {
        Impl* impl;
        uint8_t port;
    };
    Ring ring;
    std::atomic<uint64_t> dropped{0};
    std::vector<std::unique_ptr<Source>> sources;
    std::vector<std::unique_ptr<RtMidiIn>> inputs;
    std::vector<MidiPort> opened;

    // RtMidi's thread (JACK's process thread for a JACK source): no lock, no allocation.
    static void on_message(double, std::vector<unsigned char>* message, void* user) {
        auto* s = static_cast<Source*>(user);
        if (!message || message->empty() || message->size() > 3) return;  // channel messages only
        const uint8_t status = (*message)[0];
        if (status < 0x80 || status >= 0xF0) return;
        Event e{s->port, uint8_t(message->size()), {0, 0, 0}};
        std::memcpy(e.bytes, message->data(), message->size());
        if (!s->impl->ring.push(e)) s->impl->dropped.fetch_add(1, std::memory_order_relaxed);
    }

    void close() {
        for (auto& in : inputs) in->cancelCallback();
        inputs.clear();
        sources.clear();
        opened.clear();
    }
};

std::vector<MidiPort> midi_ports(const std::string& clientName, bool verbose) {
    std::vector<MidiPort> out;
    for (Listed& l : list_all(clientName, verbose)) out.push_back(l.port);
    return out;
}

MidiInput::MidiInput() : impl_(std::make_unique<Impl>()) {}

MidiInput::~MidiInput() { impl_->close(); }

const std::vector<MidiPort>& MidiInput::opened() const { return impl_->opened; }

uint64_t MidiInput::dropped() const { return impl_->dropped.load(std::memory_order_relaxed); }

bool MidiInput::open(const std::vector<std::string>& wants, const std::string& clientName, bool verbose, std::string& why) {
    impl_->close();
    if (wants.empty()) return true;
    const std::vector<Listed> all = list_all(clientName, verbose);
    std::vector<size_t> chosen;
    auto choose = [&chosen](size_t i) {
        for (size_t c : chosen)
            if (c == i) return;
        chosen.push_back(i);
    };
    for (const std::string& want : wants) {
        if (want == "all") {
            if (all.empty()) {
                why = "there is no MIDI source to connect to (see --list-devices)";
                return false;
            }
            for (size_t i = 0; i < all.size(); ++i) choose(i);
            continue;
        }
        char* end = nullptr;
        const long number = std::strtol(want.c_str(), &end, 10);
        if (!want.empty() && end && *end == '\0') {
            if (number < 0 || size_t(number) >= all.size()) {
                why = "no MIDI source " + want + " (see --list-devices)";
                return false;
            }
            choose(size_t(number));
            continue;
        }
        size_t found = all.size();
        for (size_t i = 0; i < all.size() && found == all.size(); ++i)
            if (all[i].port.name.find(want) != std::string::npos) found = i;
        if (found == all.size()) {
            why = "no MIDI source named like " + want + " (see --list-devices)";
            return false;
        }
        choose(found);
    }
    if (chosen.size() > 256) {
        why = "more than 256 MIDI sources";
        return false;
    }
    for (size_t c : chosen) {
        const Listed& l = all[c];
        std::unique_ptr<RtMidiIn> in = make_input(l.api, clientName, verbose);
        if (!in) {
            why = "cannot open the MIDI source " + l.port.name;
            impl_->close();
            return false;
        }
        auto source = std::make_unique<Impl::Source>(Impl::Source{impl_.get(), uint8_t(impl_->opened.size())});
        in->setCallback(&Impl::on_message, source.get());
        in->ignoreTypes(true, true, true);  // system exclusive, clock and active sensing
        {
            QuietStderr quiet(verbose);
            in->openPort(l.index, "in");
        }
        if (!in->isPortOpen()) {
            why = "cannot connect to the MIDI source " + l.port.name;
            impl_->close();
            return false;
        }
        impl_->sources.push_back(std::move(source));
        impl_->inputs.push_back(std::move(in));
        impl_->opened.push_back(l.port);
    }
    return true;
}

size_t MidiInput::drain() {
    size_t n = 0;
    Event e;
    while (impl_->ring.pop(e)) {
        mx::rt::midi_in(e.port, e.bytes, e.size);
        ++n;
    }
    return n;
}

}  // namespace mote::live
